// Certificates made at test time: a test certificate authority, name-constrained to
// "localhost" and 127.0.0.1, and server certificates ("leaves") for that name and address,
// good or broken in one chosen way. Host only.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace alpha::testing {

enum class LeafKind {
  Good,          // signed by the test CA, valid now, DNS localhost and IP 127.0.0.1, serverAuth
  Expired,       // as Good, but its validity ended yesterday
  WrongName,     // as Good, but for "wrong.localhost" only (within the CA's constraints)
  NoServerAuth,  // as Good, but its extended key usage is clientAuth only
  Untrusted,     // as Good, but signed by another CA that nobody trusts
  NotYetValid,   // as Good, but its validity starts tomorrow
  NoUsage,       // as Good, but without any extended key usage extension
  OtherKey,      // as Good (signed by the test CA), but for another key pair
  IPOnly,        // as Good, but its only name is the IP address 127.0.0.1
};

struct CertAndKey {
  std::string CertPEM;
  std::string KeyPEM;
};

class TestPKI {
 public:
  // A new CA; the RSA keys behind it are made once per process.
  TestPKI();
  ~TestPKI();
  TestPKI(const TestPKI&) = delete;
  TestPKI& operator=(const TestPKI&) = delete;

  const std::string& caPEM() const;
  // The CA certificate as a PEM file, written on first use and removed with the PKI.
  const std::filesystem::path& caFile() const;
  // A new server certificate of the given kind, with its key.
  CertAndKey leaf(LeafKind kind) const;
  // The lower-case hex SHA-256 of the DER SubjectPublicKeyInfo of the leaves' key (every
  // kind but OtherKey), and of OtherKey's: the "spki_sha256" pins of the certificates.
  std::string leafPin() const;
  std::string otherKeyPin() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One PKI for the whole test program.
TestPKI& sharedTestPKI();

}  // namespace alpha::testing
