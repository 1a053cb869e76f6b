// The certificate reader of "spki" trust on arbitrary bytes, with OpenSSL, the TLS library
// of the host client, as the second opinion. The reader must never crash. Whenever it
// returns a public key and OpenSSL takes the same bytes as a certificate, the key must be
// the one OpenSSL takes from it: otherwise a server could show the pinned key to the pin
// check and prove possession of another in the handshake. Where the reader reads a
// validity time, a name list or the usages, OpenSSL must read the same; an extension
// that OpenSSL finds twice must leave the reader unable to read it. The seeds are
// certificates like the tests' own: RSA leaves of the test PKI (good, IP only, no usage,
// client usage only), an ECDSA and an Ed25519 leaf, and two written by hand at the edges
// of the time formats (the last second of UTCTime, leap days) with names of every kind.
#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crypto/sha256.h"
#include "fuzz_support.h"
#include "net/account_checks.h"
#include "net/account_http.h"

using namespace alpha;

namespace {

template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
using CertPtr = std::unique_ptr<X509, Deleter<X509_free>>;
using PubKeyPtr = std::unique_ptr<X509_PUBKEY, Deleter<X509_PUBKEY_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES_free>>;
using UsagesPtr = std::unique_ptr<EXTENDED_KEY_USAGE, Deleter<EXTENDED_KEY_USAGE_free>>;

// The DER encoding OpenSSL writes for a public key it has read.
std::vector<uint8_t> encoding(X509_PUBKEY* key) {
  unsigned char* der = nullptr;
  const int len = i2d_X509_PUBKEY(key, &der);
  fuzz::require(len > 0, "OpenSSL writes back a public key it has read");
  std::vector<uint8_t> out(der, der + len);
  OPENSSL_free(der);
  return out;
}

std::optional<int64_t> opensslTime(const ASN1_TIME* t) {
  struct tm tm {};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
  return static_cast<int64_t>(timegm(&tm));
}

void compareKeys(const account::LeafFacts& facts, X509* cert) {
  // Read the reader's bytes as a key on their own: they must be exactly one, and the one
  // OpenSSL found in the certificate.
  const std::span<const uint8_t> spki = facts.SubjectPublicKeyInfo;
  const unsigned char* p = spki.data();
  PubKeyPtr readerKey(d2i_X509_PUBKEY(nullptr, &p, static_cast<long>(spki.size())));
  fuzz::require(readerKey != nullptr, "the reader's public key is a SubjectPublicKeyInfo for OpenSSL");
  fuzz::require(p == spki.data() + spki.size(), "OpenSSL reads the whole of the reader's public key");
  fuzz::require(encoding(readerKey.get()) == encoding(X509_get_X509_PUBKEY(cert)),
                "the reader's public key is the certificate's key for OpenSSL");

  // The key the handshake is verified with, where OpenSSL can use one.
  if (EVP_PKEY* used = X509_get0_pubkey(cert)) {
    p = spki.data();
    KeyPtr mine(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())));
    fuzz::require(mine != nullptr, "the reader's public key decodes where the certificate's does");
    fuzz::require(EVP_PKEY_eq(mine.get(), used) == 1, "the reader's public key is the key OpenSSL uses");
  }
}

void compareTimes(const account::LeafFacts& facts, X509* cert) {
  if (facts.NotBefore) {
    fuzz::require(opensslTime(X509_get0_notBefore(cert)) == facts.NotBefore, "NotBefore as OpenSSL reads it");
  }
  if (facts.NotAfter) {
    fuzz::require(opensslTime(X509_get0_notAfter(cert)) == facts.NotAfter, "NotAfter as OpenSSL reads it");
  }
}

void compareNames(const account::LeafFacts& facts, X509* cert) {
  int critical = 0;
  NamesPtr names(static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, &critical, nullptr)));
  if (critical == -2) fuzz::require(!facts.NamesReadable, "repeated subject alternative names are unreadable");
  if (!facts.NamesReadable) return;
  if (critical == -1) {
    fuzz::require(facts.DNSNames.empty() && facts.IPAddresses.empty(), "no names where OpenSSL finds none");
    return;
  }
  if (!names) return;  // OpenSSL refuses an entry that the reader passes over
  std::vector<std::string> dns;
  std::vector<std::vector<uint8_t>> ips;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    if (name->type == GEN_DNS) {
      const ASN1_IA5STRING* s = name->d.dNSName;
      dns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
    } else if (name->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* s = name->d.iPAddress;
      const unsigned char* b = ASN1_STRING_get0_data(s);
      ips.emplace_back(b, b + ASN1_STRING_length(s));
    }
  }
  fuzz::require(dns == facts.DNSNames, "the DNS names OpenSSL reads");
  fuzz::require(ips == facts.IPAddresses, "the IP addresses OpenSSL reads");
}

void compareUsages(const account::LeafFacts& facts, X509* cert) {
  int critical = 0;
  UsagesPtr usages(static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(cert, NID_ext_key_usage, &critical, nullptr)));
  if (critical == -2) fuzz::require(!facts.UsageReadable, "a repeated extended key usage is unreadable");
  if (!facts.UsageReadable) return;
  fuzz::require(facts.HasExtendedKeyUsage == (critical != -1), "an extended key usage where OpenSSL finds one");
  if (!usages) return;
  bool server = false;
  for (int i = 0; i < sk_ASN1_OBJECT_num(usages.get()); ++i) {
    const int nid = OBJ_obj2nid(sk_ASN1_OBJECT_value(usages.get(), i));
    server = server || nid == NID_server_auth || nid == NID_anyExtendedKeyUsage;
  }
  fuzz::require(server == facts.ServerAuthUsage, "serverAuth or any as OpenSSL reads the usages");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  auto facts = account::readLeaf(input);
  if (!facts) {
    fuzz::require(account::checkLeaf(input, std::span<const uint8_t>(), "localhost", fuzz::now()) == errors::kCertPin,
                  "an unreadable certificate fails the pin");
    return 0;
  }
  const std::span<const uint8_t> spki = facts->SubjectPublicKeyInfo;
  fuzz::require(spki.data() >= data && spki.data() + spki.size() <= data + size, "the key lies in the certificate");
  const Digest pin = sha256(spki);
  fuzz::require(account::checkLeaf(input, pin, "localhost", fuzz::now()) != errors::kCertPin,
                "a readable certificate passes the pin of its own key");

  const unsigned char* p = data;
  CertPtr cert(d2i_X509(nullptr, &p, static_cast<long>(size)));
  if (!cert) {
    // The TLS library refuses the certificate, so it uses no key from it.
    ERR_clear_error();
    return 0;
  }
  fuzz::require(p == data + size, "OpenSSL reads the certificate to the same end");
  compareKeys(*facts, cert.get());
  compareTimes(*facts, cert.get());
  compareNames(*facts, cert.get());
  compareUsages(*facts, cert.get());
  ERR_clear_error();
  return 0;
}
