// The checks of "spki" trust on the server's leaf certificate, the same on every
// platform: the transports hand over the leaf's DER bytes as the TLS stack received them
// and act on the verdict. Only the leaf is looked at; intermediates are neither required
// nor examined.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace alpha::account {

// What the checks read from a certificate. Views point into the DER they came from.
struct LeafFacts {
  std::span<const uint8_t> SubjectPublicKeyInfo;  // its whole DER encoding
  // Validity, in seconds since the Unix epoch; absent when it could not be read.
  std::optional<int64_t> NotBefore, NotAfter;
  std::vector<std::string> DNSNames;              // subject alternative names, as written
  std::vector<std::vector<uint8_t>> IPAddresses;  // 4 or 16 bytes each
  bool NamesReadable = true;
  // The extended key usage extension: absent, or its purposes as DER object identifiers.
  bool HasExtendedKeyUsage = false;
  bool ServerAuthUsage = false;  // serverAuth or anyExtendedKeyUsage among them
  bool UsageReadable = true;
};

// Reads a DER X.509 certificate strictly: definite minimal lengths, single-byte tags,
// the fields in their fixed order. The certificate is the signed part, a signature
// algorithm equal byte for byte to the one inside it, and a signature, with nothing after
// it. Fails when that outer structure or the signed part's fields up to the public key
// (version, serial, algorithm, issuer, validity, subject, and the key as an algorithm and
// its bits) cannot be read; faults in the later parts show in the facts' Readable flags
// and absent times instead. Signatures are not verified: the pin stands in for the chain.
Result<LeafFacts> readLeaf(std::span<const uint8_t> der);

// True when the certificate names host by the usual rules: an IP literal (IPv6 with or
// without brackets) against the IP addresses, any other host against the DNS names
// without regard to ASCII case, a "*." name standing for exactly one leftmost label.
// The subject's common name is not consulted.
bool namesHost(const LeafFacts& facts, std::string_view host);

// The four checks in order, the first failure ending them: the pin against the SHA-256
// of the public key (errors::kCertPin; also for a missing or unreadable certificate,
// and for a pin that is not 32 bytes long), now within [NotBefore, NotAfter)
// (errors::kCertExpired), host named (errors::kCertName), serverAuth or "any" among the
// extended key usages, an absent extension failing (errors::kCertUsage). The pin is
// compared in constant time. leafDER empty: no certificate.
Error checkLeaf(std::span<const uint8_t> leafDER, std::span<const uint8_t> pin, std::string_view host,
                Clock::WallTime now);

}  // namespace alpha::account
