/*
 * Builds throwaway X.509 certificates with OpenSSL for tests that need a TLS server. A TestPKI
 * holds two self-signed CAs; leaf() starts from a template of a good server certificate, changes
 * the fields its kind calls for and hands it to makeCert(), which builds and signs it, and the
 * result leaves as PEM text. The RSA keys are shared by the whole process, while CA names take a
 * number from a counter, so each instance has its own issuer name. The CA reaches disk only when
 * caFile() is first called.
 */
#include "support/test_pki.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <cstdio>

namespace alpha::testing {
namespace {

// Aborts the whole program rather than failing one test, since no test using the PKI could give a
// meaningful result after a failed step.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "test PKI: %s failed\n", what);
    std::abort();
  }
}

struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertDeleter {
  void operator()(X509* c) const { X509_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using CertPtr = std::unique_ptr<X509, CertDeleter>;

// RSA keys are slow to make; three serve every certificate of a process: the test CA,
// the untrusted CA and the leaves. As all test CAs share one key, their names differ
// (process id and a counter), so that one PKI never accepts another's leaves.
struct Keys {
  KeyPtr ca, otherCA, leaf, otherLeaf;
};

const Keys& keys() {
  // Initialising a function-local static is thread-safe and happens once, so concurrent first
  // callers wait for the same keys. The raw pointers taken from it stay valid until static
  // destruction.
  static const Keys k = [] {
    Keys out;
    for (KeyPtr* slot : {&out.ca, &out.otherCA, &out.leaf, &out.otherLeaf}) {
      slot->reset(EVP_RSA_gen(2048));
      check(*slot != nullptr, "RSA key generation");
    }
    return out;
  }();
  return k;
}

std::string toPEM(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  // The data pointer refers to memory owned by the BIO, so the text is copied before BIO_free.
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

std::string toPEM(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // With no cipher and no passphrase the key is written unencrypted, so it loads without a prompt.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  // X509_add_ext stores a copy (-1 appends it), so the extension made here must still be freed.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Below "localhost" (its subdomains included) and the one address 127.0.0.1.
constexpr const char* kCANameConstraints = "critical,permitted;DNS:localhost,permitted;IP:127.0.0.1/255.255.255.255";

// Input of makeCert(). The pointers are borrowed and must outlive the call; issuer and issuerKey
// belong together, and when both are null the certificate is signed with its own key.
struct CertTemplate {
  std::string commonName{};
  EVP_PKEY* key = nullptr;  // subject key
  X509* issuer = nullptr;   // null: self-signed
  EVP_PKEY* issuerKey = nullptr;
  long notBefore = -3600;  // seconds from now
  long notAfter = 7 * 24 * 3600;
  bool ca = false;
  std::string altNames{};
  std::string extendedUsage = "serverAuth";
};

CertPtr makeCert(const CertTemplate& tpl) {
  CertPtr cert(X509_new());
  X509* c = cert.get();
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(c, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the DER integer within 16 bytes; with it set, a leading zero byte
  // would be added to keep the number positive.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(c), tpl.notBefore);
  X509_gmtime_adj(X509_getm_notAfter(c), tpl.notAfter);
  X509_set_pubkey(c, tpl.key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Alpha tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(tpl.commonName.c_str()),
                             -1, -1, 0);
  X509* issuer = tpl.issuer ? tpl.issuer : c;
  // Copies the issuer's subject, so for a self-signed certificate the subject entries must already
  // be in place.
  X509_set_issuer_name(c, X509_get_subject_name(issuer));
  if (tpl.ca) {
    addExt(c, issuer, NID_basic_constraints, "critical,CA:TRUE");
    addExt(c, issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
    // A test CA that ends up trusted beyond its test (a store, a leaked file) can vouch
    // for nothing but this machine.
    addExt(c, issuer, NID_name_constraints, kCANameConstraints);
  } else {
    addExt(c, issuer, NID_basic_constraints, "critical,CA:FALSE");
    addExt(c, issuer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    // An empty extendedUsage leaves the extension out altogether, which differs from listing
    // another usage.
    if (!tpl.extendedUsage.empty()) addExt(c, issuer, NID_ext_key_usage, tpl.extendedUsage.c_str());
    addExt(c, issuer, NID_subject_alt_name, tpl.altNames.c_str());
  }
  // "hash" is computed from the subject's public key, so the key must be set first. The authority
  // identifier below is read from the issuer's own identifier, which each CA gets here.
  addExt(c, issuer, NID_subject_key_identifier, "hash");
  if (tpl.issuer) addExt(c, issuer, NID_authority_key_identifier, "keyid:always");
  // Signing comes last because the signature covers every field and extension above. X509_sign
  // returns the signature's size, or 0 on failure.
  check(X509_sign(c, tpl.issuerKey ? tpl.issuerKey : tpl.key, EVP_sha256()) > 0, "signature");
  return cert;
}

std::atomic<int> pkiCounter{0};

}  // namespace

struct TestPKI::Impl {
  CertPtr ca;
  CertPtr otherCA;
  std::string caPEM;
  // Mutable because the const caFile() fills them lazily; file stays empty until then, which tells
  // the destructor there is nothing to delete.
  mutable std::once_flag fileOnce;
  mutable std::filesystem::path file;
};

TestPKI::TestPKI() : impl_(std::make_unique<Impl>()) {
  const Keys& k = keys();
  const int n = ++pkiCounter;
  impl_->ca = makeCert({.commonName = "Alpha Test CA " + std::to_string(getpid()) + "-" + std::to_string(n),
                        .key = k.ca.get(),
                        .notAfter = 30 * 24 * 3600,
                        .ca = true});
  impl_->otherCA = makeCert({.commonName = "Alpha Untrusted CA " + std::to_string(n),
                             .key = k.otherCA.get(),
                             .notAfter = 30 * 24 * 3600,
                             .ca = true});
  impl_->caPEM = toPEM(impl_->ca.get());
}

TestPKI::~TestPKI() {
  if (!impl_->file.empty()) {
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing out of the destructor.
    std::filesystem::remove(impl_->file, ec);
  }
}

const std::string& TestPKI::caPEM() const { return impl_->caPEM; }

const std::filesystem::path& TestPKI::caFile() const {
  std::call_once(impl_->fileOnce, [this] {
    // Counts across all instances, so two PKIs of one process never share a file name.
    static std::atomic<int> files{0};
    impl_->file = std::filesystem::temp_directory_path() /
                  ("alpha-test-ca-" + std::to_string(getpid()) + "-" + std::to_string(++files) + ".pem");
    std::ofstream out(impl_->file, std::ios::binary | std::ios::trunc);
    out << impl_->caPEM;
    check(out.good(), "writing the CA file");
  });
  return impl_->file;
}

CertAndKey TestPKI::leaf(LeafKind kind) const {
  const Keys& k = keys();
  CertTemplate tpl{.commonName = "localhost",
                   .key = k.leaf.get(),
                   .issuer = impl_->ca.get(),
                   .issuerKey = k.ca.get(),
                   .altNames = "DNS:localhost,IP:127.0.0.1"};
  switch (kind) {
    case LeafKind::Good: break;
    case LeafKind::Expired:
      // Valid from three days ago until one day ago: -259200 to -86400 seconds from now.
      tpl.notBefore = -3 * 24 * 3600;
      tpl.notAfter = -24 * 3600;
      break;
    case LeafKind::WrongName:
      // Inside the CA's name constraints, so that only a name check refuses it.
      tpl.commonName = "wrong.localhost";
      tpl.altNames = "DNS:wrong.localhost";
      break;
    case LeafKind::NoServerAuth: tpl.extendedUsage = "clientAuth"; break;
    case LeafKind::Untrusted:
      // Issuer and signing key change together, so the signature still verifies against the other
      // CA and only trust in that CA is missing.
      tpl.issuer = impl_->otherCA.get();
      tpl.issuerKey = k.otherCA.get();
      break;
    case LeafKind::NotYetValid:
      tpl.notBefore = 24 * 3600;
      tpl.notAfter = 3 * 24 * 3600;
      break;
    case LeafKind::NoUsage: tpl.extendedUsage.clear(); break;
    case LeafKind::OtherKey: tpl.key = k.otherLeaf.get(); break;
    case LeafKind::IPOnly: tpl.altNames = "IP:127.0.0.1"; break;
  }
  CertPtr cert = makeCert(tpl);
  // Takes the key from the template, so for OtherKey too the private key matches the certificate.
  return {toPEM(cert.get()), toPEM(tpl.key)};
}

namespace {
std::string spkiPin(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_PUBKEY allocates the buffer itself, hence the OPENSSL_free below.
  const int len = i2d_PUBKEY(key, &der);
  check(len > 0, "public key encoding");
  unsigned char digest[32];
  SHA256(der, static_cast<std::size_t>(len), digest);
  OPENSSL_free(der);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    // High four bits first: byte 0xAF gives index 10, then 15, so "af"; 32 bytes make 64
    // characters.
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}
}  // namespace

std::string TestPKI::leafPin() const { return spkiPin(keys().leaf.get()); }
std::string TestPKI::otherKeyPin() const { return spkiPin(keys().otherLeaf.get()); }

TestPKI& sharedTestPKI() {
  static TestPKI pki;
  return pki;
}

}  // namespace alpha::testing
