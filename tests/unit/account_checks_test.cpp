// The checks of "spki" trust on a leaf certificate, away from any network: host names
// against the names a certificate carries, the order of the checks and the exact edges
// of the validity period.
#include "net/account_checks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/bytes.h"
#include "crypto/sha256.h"
#include "net/account_http.h"

#ifndef _WIN32
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "support/test_pki.h"
#endif

namespace alpha::account {
namespace {

TEST(AccountChecks, HostNamesAgainstTheCertificatesNames) {
  LeafFacts facts;
  facts.DNSNames = {"cuentas.example.org", "*.juego.example.org", "Mixed.Example.ORG", "bad*.example.org"};
  facts.IPAddresses = {{127, 0, 0, 1}, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
  struct Case {
    const char* host;
    bool named;
  };
  const Case cases[] = {
      {"cuentas.example.org", true},
      {"CUENTAS.example.org", true},
      {"cuentas.example.org.", true},
      {"mixed.example.org", true},
      {"otra.example.org", false},
      {"example.org", false},
      {"a.juego.example.org", true},
      {"juego.example.org", false},      // a wildcard stands for one label, never none
      {"a.b.juego.example.org", false},  // nor for two
      {"bad1.example.org", false},       // a star inside a label matches nothing
      {"127.0.0.1", true},
      {"127.0.0.2", false},
      {"2001:db8::1", true},
      {"[2001:db8::1]", true},
      {"2001:db8:0:0:0:0:0:1", true},
      {"2001:db8::2", false},
      {"::ffff:127.0.0.1", true},  // the IPv4-mapped form of a listed IPv4 address
      {"localhost", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(namesHost(facts, c.host), c.named);
  }
}

TEST(AccountChecks, AnIPAddressIsNeverMatchedAgainstDNSNames) {
  LeafFacts facts;
  facts.DNSNames = {"127.0.0.1", "*.0.0.1"};
  EXPECT_FALSE(namesHost(facts, "127.0.0.1"));
  LeafFacts unreadable;
  unreadable.DNSNames = {"localhost"};
  unreadable.NamesReadable = false;
  EXPECT_FALSE(namesHost(unreadable, "localhost"));
}

TEST(AccountChecks, NoCertificateOrNoDERIsThePinError) {
  const Bytes pin(32, 0);
  const auto now = Clock::WallTime{};
  EXPECT_EQ(checkLeaf({}, pin, "localhost", now), errors::kCertPin);
  const Bytes garbage = {0x30, 0x03, 0x02, 0x01, 0x01};
  EXPECT_EQ(checkLeaf(garbage, pin, "localhost", now), errors::kCertPin);
}

#ifndef _WIN32

Bytes derOf(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert, &der);
  Bytes out(der, der + len);
  OPENSSL_free(der);
  X509_free(cert);
  return out;
}

Clock::WallTime at(int64_t seconds) { return Clock::WallTime{std::chrono::seconds(seconds)}; }

TEST(AccountChecks, ChecksRunInOrderAndTheFirstFailureDecides) {
  auto& pki = testing::sharedTestPKI();
  const Bytes good = derOf(pki.leaf(testing::LeafKind::Good).CertPEM);
  auto facts = readLeaf(good);
  ASSERT_TRUE(facts);
  ASSERT_TRUE(facts->NotBefore && facts->NotAfter);
  const int64_t from = *facts->NotBefore, until = *facts->NotAfter;
  const Bytes pin = *hexDecode(pki.leafPin());
  Bytes wrongPin = pin;
  wrongPin[31] ^= 1;
  const Bytes expired = derOf(pki.leaf(testing::LeafKind::Expired).CertPEM);
  const Bytes noUsage = derOf(pki.leaf(testing::LeafKind::NoUsage).CertPEM);
  const Bytes clientOnly = derOf(pki.leaf(testing::LeafKind::NoServerAuth).CertPEM);
  const Bytes wrongName = derOf(pki.leaf(testing::LeafKind::WrongName).CertPEM);

  struct Case {
    const char* name;
    const Bytes* der;
    Bytes pin;
    std::string host;
    Clock::WallTime now;
    Error want;
  };
  const Case cases[] = {
      {"good", &good, pin, "localhost", at(from + 60), nullptr},
      {"first second of validity", &good, pin, "localhost", at(from), nullptr},
      {"last second of validity", &good, pin, "localhost", at(until - 1), nullptr},
      {"one second early", &good, pin, "localhost", at(from - 1), errors::kCertExpired},
      {"at the end of validity", &good, pin, "localhost", at(until), errors::kCertExpired},
      {"a pin of 31 bytes", &good, Bytes(pin.begin(), pin.end() - 1), "localhost", at(from + 60), errors::kCertPin},
      {"no pin", &good, Bytes{}, "localhost", at(from + 60), errors::kCertPin},
      {"last bit of the pin", &good, wrongPin, "localhost", at(from + 60), errors::kCertPin},
      // The pin is checked before the dates, the dates before the name, the name before
      // the usage.
      {"wrong pin on an expired leaf", &expired, wrongPin, "wrong.invalid", at(from + 60), errors::kCertPin},
      {"expired leaf of another name", &expired, pin, "wrong.invalid", at(from + 60), errors::kCertExpired},
      {"wrong name", &wrongName, pin, "localhost", at(from + 60), errors::kCertName},
      {"wrong host without usage", &noUsage, pin, "wrong.invalid", at(from + 60), errors::kCertName},
      {"no extended key usage", &noUsage, pin, "localhost", at(from + 60), errors::kCertUsage},
      {"clientAuth only", &clientOnly, pin, "localhost", at(from + 60), errors::kCertUsage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error got = checkLeaf(*c.der, c.pin, c.host, c.now);
    EXPECT_EQ(got, c.want) << (got ? got.text() : "success");
  }
}

TEST(AccountChecks, ThePinIsTheDigestOfTheWholePublicKeyInfo) {
  auto& pki = testing::sharedTestPKI();
  const Bytes der = derOf(pki.leaf(testing::LeafKind::Good).CertPEM);
  auto facts = readLeaf(der);
  ASSERT_TRUE(facts);
  EXPECT_EQ(sha256Hex(facts->SubjectPublicKeyInfo), pki.leafPin());
  // A certificate with bytes after it, or cut short, is not read.
  Bytes longer = der;
  longer.push_back(0);
  EXPECT_FALSE(readLeaf(longer));
  EXPECT_FALSE(readLeaf(std::span<const uint8_t>(der).first(der.size() - 1)));
}

#endif

}  // namespace
}  // namespace alpha::account
