// The checks of "spki" trust on a leaf certificate, away from any network: host names
// against the names a certificate carries, the order of the checks, the exact edges of
// the validity period, and the reading of malformed DER.
#include "net/account_checks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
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
  // The facts are filled in by hand, so these cases test the matching alone, without the DER
  // reader. NamesReadable is left at its default, which has to be true for the first case to
  // match; the next test shows that a false one turns a listed name away.
  LeafFacts facts;
  // Case is folded on both sides: "CUENTAS" is upper case in the host, "Mixed.Example.ORG" in the
  // certificate. The last entry has its star inside a label, so "bad1.example.org" must not match
  // it.
  facts.DNSNames = {"cuentas.example.org", "*.juego.example.org", "Mixed.Example.ORG", "bad*.example.org"};
  // Addresses are raw bytes in network order, four for IPv4 and sixteen for IPv6, so every
  // spelling of 2001:db8::1 below has to be parsed to the same sixteen bytes before it is
  // compared.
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

// Read as text, both entries would match the host: the first letter by letter, the second with its
// star standing for the label "127". False therefore shows that the host is taken as an address
// and compared with IPAddresses, which is empty here.
TEST(AccountChecks, AnIPAddressIsNeverMatchedAgainstDNSNames) {
  LeafFacts facts;
  facts.DNSNames = {"127.0.0.1", "*.0.0.1"};
  EXPECT_FALSE(namesHost(facts, "127.0.0.1"));
  // "localhost" is listed, so the flag alone must make the answer false: names found in a list
  // that could not be read to its end do not count.
  LeafFacts unreadable;
  unreadable.DNSNames = {"localhost"};
  unreadable.NamesReadable = false;
  EXPECT_FALSE(namesHost(unreadable, "localhost"));
}

TEST(AccountChecks, NoCertificateOrNoDERIsThePinError) {
  // The pin has the full 32 bytes, so the error cannot come from its length.
  const Bytes pin(32, 0);
  const auto now = Clock::WallTime{};
  EXPECT_EQ(checkLeaf({}, pin, "localhost", now), errors::kCertPin);
  // Well-formed DER, a SEQUENCE holding one INTEGER, but no certificate. It has to fail on
  // structure, and with the same error as having no certificate at all.
  const Bytes garbage = {0x30, 0x03, 0x02, 0x01, 0x01};
  EXPECT_EQ(checkLeaf(garbage, pin, "localhost", now), errors::kCertPin);
}

// A small certificate written by hand, part by part, so that one part at a time can be
// broken. Each part holds its whole DER encoding.
Bytes lengthOf(std::size_t n) {
  // Short form: up to 127 the length is its own single byte. Zero ends here too, so the loop below
  // sees at least one digit.
  if (n < 0x80) return {static_cast<uint8_t>(n)};
  Bytes digits;
  // Takes the low byte each time and puts it in front, which gives big-endian digits without a
  // leading zero, as DER demands. 300 gives 2c, then 01 2c.
  for (; n > 0; n >>= 8) digits.insert(digits.begin(), static_cast<uint8_t>(n));
  // The first byte is 0x80 plus the count of digits, so 300 becomes 82 01 2c. A size_t has at most
  // eight bytes, so the count cannot run into the high bit.
  digits.insert(digits.begin(), static_cast<uint8_t>(0x80 | digits.size()));
  return digits;
}

// An empty part adds nothing. That is how a HandCert field that is cleared, or empty from the
// start, disappears from the certificate.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Writes the tag, the shortest length and the contents: tlv(0x02, {2}) is 02 01 02. Empty contents
// still give an element, 30 00 for a SEQUENCE, unlike empty Bytes, which give nothing. The tag is
// one byte, so the cases with high tag numbers write their bytes out.
Bytes tlv(uint8_t tag, const Bytes& contents) { return cat({{tag}, lengthOf(contents.size()), contents}); }
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The faulty forms of a length: BER allows them, DER does not.
Bytes indefinite(uint8_t tag, const Bytes& contents) { return cat({{tag, 0x80}, contents, {0, 0}}); }
// Writes two length digits whatever the size, so the length is padded only while the contents stay
// below 256 bytes. The default HandCert has 215 bytes inside its outer element: 82 00 d7 here
// against 81 d7 from tlv. Should the certificate grow to 256 or more, this would equal tlv and the
// "leading zero" case of the certificate would test nothing.
Bytes paddedLength(uint8_t tag, const Bytes& contents) {
  return cat(
      {{tag, 0x82, static_cast<uint8_t>(contents.size() >> 8), static_cast<uint8_t>(contents.size())}, contents});
}

using Encode = std::function<Bytes(uint8_t, const Bytes&)>;

// The whole algorithm element, with its NULL parameters. The last test searches real certificates
// for exactly these bytes and counts back from their end, so the form must stay the one OpenSSL
// writes.
const Bytes kSHA256WithRSA =
    tlv(0x30, cat({tlv(0x06, {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x0b}), {0x05, 0x00}}));
// Differs from the SHA-256 form in the last byte of the identifier alone. The length is the same,
// so exchanging one for the other creates no fault of encoding.
const Bytes kSHA1WithRSA =
    tlv(0x30, cat({tlv(0x06, {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x05}), {0x05, 0x00}}));
// Has no parameters. It serves as the key's algorithm in HandCert and, in one case below, as the
// signature algorithm on both sides.
const Bytes kEd25519 = tlv(0x30, tlv(0x06, {0x2b, 0x65, 0x70}));
const Bytes kServerAuth = tlv(0x06, {0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x01});
const Bytes kClientAuth = tlv(0x06, {0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x02});

// oid is the bare contents of the identifier and is wrapped here; value is the finished DER that
// goes into the OCTET STRING; critical is a finished element, or empty to leave the flag out.
Bytes extension(const Bytes& oid, const Bytes& value, const Bytes& critical = {}) {
  return tlv(0x30, cat({tlv(0x06, oid), critical, tlv(0x04, value)}));
}
// Takes the complete list with its own header, so that a case can pass one whose header or length
// is faulty.
Bytes namesExtension(const Bytes& names) { return extension({0x55, 0x1d, 0x11}, names); }
Bytes usageExtension(const Bytes& usages) { return extension({0x55, 0x1d, 0x25}, usages); }

// The defaults make a certificate that is read whole, and a case changes the field it wants broken
// before der() puts the parts together. Fields built from others are computed once, at
// construction: changing names or usages later does not reach extensions, which is why the cases
// replace entries of extensions instead.
struct HandCert {
  // The number written is one less than the version: 2 is version 3. Version 1 would be 0, which
  // is the default and so must be left out in DER; a case below writes it and is refused.
  Bytes version = tlv(0xa0, tlv(0x02, {2}));
  Bytes serial = tlv(0x02, {0x01, 0x23});
  Bytes algorithm = kSHA256WithRSA;
  Bytes issuer = tlv(0x30, tlv(0x31, tlv(0x30, cat({tlv(0x06, {0x55, 0x04, 0x03}), tlv(0x0c, text("Alpha CA"))}))));
  // One time of each form, a UTCTime with two digits for the year here and a GeneralizedTime with
  // four below, so the unchanged certificate exercises both.
  Bytes notBefore = tlv(0x17, text("270101000000Z"));
  Bytes notAfter = tlv(0x18, text("20280101000000Z"));
  // An empty slot inside the validity. afterExtensions, afterSignature and afterCert are the same
  // for the signed part, the certificate and the bytes behind it.
  Bytes afterTimes;
  // The encoder is a field so that a case can swap in a faulty length while the contents stay
  // good.
  Encode encodeValidity = tlv;
  // An empty subject is still an element, 30 00. Clearing the field takes the element away, which
  // is a different case and is refused.
  Bytes subject = tlv(0x30, {});
  // The 0 before the key bytes is the BIT STRING's count of unused bits; the key itself is filler.
  Bytes spki = tlv(0x30, cat({kEd25519, tlv(0x03, cat({{0}, Bytes(32, 0x5a)}))}));
  Bytes names = tlv(0x30, cat({tlv(0x82, text("localhost")), tlv(0x87, {127, 0, 0, 1})}));
  Bytes usages = tlv(0x30, kServerAuth);
  // The order matters to the cases: index 0 is the names, index 1 the usages.
  std::vector<Bytes> extensions = {namesExtension(names), usageExtension(usages)};
  Bytes afterExtensions;
  Encode encodeTBS = tlv;
  // Must be the same bytes as algorithm inside the signed part. Cases that want another reason for
  // refusal change both together.
  Bytes outerAlgorithm = kSHA256WithRSA;
  // Filler behind the count of unused bits: the reader checks the form of the signature, not its
  // value.
  Bytes signature = tlv(0x03, cat({{0}, Bytes(16, 0xa5)}));
  Bytes afterSignature;
  Encode encodeCert = tlv;
  Bytes afterCert;

  // Builds from the inside out, so every enclosing length is computed over the parts as edited. A
  // fault thus stays where the case put it and does not upset the lengths around it.
  Bytes der() const {
    Bytes list;
    for (const Bytes& e : extensions) list = cat({list, e});
    // Without extensions the whole [3] element is left out, not written with an empty list.
    const Bytes exts = extensions.empty() ? Bytes{} : tlv(0xa3, tlv(0x30, list));
    const Bytes validity = encodeValidity(0x30, cat({notBefore, notAfter, afterTimes}));
    const Bytes tbs =
        encodeTBS(0x30, cat({version, serial, algorithm, issuer, validity, subject, spki, exts, afterExtensions}));
    // afterCert goes behind the outer element and is not counted in its length, so it stands for
    // stray bytes after a complete certificate.
    return cat({encodeCert(0x30, cat({tbs, outerAlgorithm, signature, afterSignature})), afterCert});
  }
};

// What the reader made of a certificate, in words: "refused", or the parts it could not
// read ("ok" when there are none).
std::string readingOf(std::span<const uint8_t> der) {
  auto facts = readLeaf(der);
  if (!facts) return "refused";
  std::string lost;
  // Joins the parts with ", ". The order is fixed as times, names, usage, and the expected texts
  // of the cases rely on it.
  auto add = [&](const char* what) { lost += lost.empty() ? what : std::string(", ") + what; };
  // One unread time is enough: a validity with a single sound end counts as no validity.
  if (!facts->NotBefore || !facts->NotAfter) add("no times");
  if (!facts->NamesReadable) add("no names");
  if (!facts->UsageReadable) add("no usage");
  return lost.empty() ? "ok" : lost;
}

TEST(AccountChecks, TheHandWrittenCertificateIsReadWhole) {
  const HandCert cert;
  const Bytes der = cert.der();
  auto facts = readLeaf(der);
  ASSERT_TRUE(facts);
  // Compared with the whole element, header included, because the pin is a digest over all of it.
  EXPECT_TRUE(std::ranges::equal(facts->SubjectPublicKeyInfo, cert.spki));
  // 2027-01-01 is day 20819 since 1970, times 86400. notAfter is 365 days, or 31536000 seconds,
  // later.
  EXPECT_EQ(facts->NotBefore, 1798761600);
  EXPECT_EQ(facts->NotAfter, 1830297600);
  EXPECT_EQ(facts->DNSNames, std::vector<std::string>{"localhost"});
  EXPECT_EQ(facts->IPAddresses, (std::vector<Bytes>{{127, 0, 0, 1}}));
  EXPECT_TRUE(facts->NamesReadable && facts->UsageReadable && facts->HasExtendedKeyUsage && facts->ServerAuthUsage);
}

// Every fault of encoding or structure: before the key and around the signed part the
// certificate is refused; in the later parts the reader loses what the fault touches.
TEST(AccountChecks, MalformedDERIsRefusedOrLosesWhatItTouches) {
  using Edit = std::function<void(HandCert&)>;
  struct Case {
    const char* fault;
    Edit edit;
    const char* want;
  };
  // Used by the case with two parameters alone. That lambda captures it by reference, which works
  // because the cases run before this function returns.
  const Bytes unsupported = tlv(0x06, {0x2b, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x0a, 0x03, 0x04});
  const Case cases[] = {
      // Forms that must stay readable.
      {"nothing changed", [](HandCert&) {}, "ok"},
      {"version 1, left out", [](HandCert& c) { c.version.clear(); }, "ok"},
      {"no parameters in either algorithm", [](HandCert& c) { c.algorithm = c.outerAlgorithm = kEd25519; }, "ok"},
      {"critical flag TRUE",
       [](HandCert& c) {
         // The flag is a finished BOOLEAN: tag 1, length 1, value 0xff, the one value DER allows
         // for TRUE.
         c.extensions[0] = extension({0x55, 0x1d, 0x11}, c.names, {1, 1, 0xff});
       },
       "ok"},
      {"critical flag FALSE written out",
       [](HandCert& c) {
         // FALSE is the default and DER would leave it out, yet the reader has to accept it
         // written out.
         c.extensions[1] = extension({0x55, 0x1d, 0x25}, c.usages, {1, 1, 0});
       },
       "ok"},
      {"both unique identifiers",
       [](HandCert& c) {
         // The unique identifiers [1] and [2] stand directly after the key in the signed part, so
         // appending them to spki puts them in the right place without a field of their own.
         c.spki = cat({c.spki, tlv(0x81, {0, 1}), tlv(0x82, {0, 2})});
       },
       "ok"},
      {"an unknown extension",
       [](HandCert& c) {
         // An extension that is neither names nor usages must be passed over without spoiling
         // those two.
         c.extensions.push_back(extension({0x55, 0x1d, 0x0f}, {3, 1, 0}));
       },
       "ok"},

      // Lengths.
      {"indefinite length of the certificate", [](HandCert& c) { c.encodeCert = indefinite; }, "refused"},
      {"indefinite length of the signed part", [](HandCert& c) { c.encodeTBS = indefinite; }, "refused"},
      {"indefinite length of the validity", [](HandCert& c) { c.encodeValidity = indefinite; }, "refused"},
      {"indefinite length of the names",
       [](HandCert& c) { c.extensions[0] = namesExtension(indefinite(0x30, tlv(0x82, text("localhost")))); },
       "no names"},
      {"length of the certificate with a leading zero", [](HandCert& c) { c.encodeCert = paddedLength; }, "refused"},
      {"length of the signed part with a leading zero", [](HandCert& c) { c.encodeTBS = paddedLength; }, "refused"},
      {"long form for a length below 128",
       [](HandCert& c) {
         // The length 1 in long form, 81 01, although it fits the short form.
         c.serial = {0x02, 0x81, 0x01, 0x01};
       },
       "refused"},
      {"long form of five bytes", [](HandCert& c) { c.serial = {0x02, 0x85, 0, 0, 0, 0, 1, 1}; }, "refused"},
      {"padded length of a time", [](HandCert& c) { c.notAfter = paddedLength(0x18, text("20280101000000Z")); },
       "no times"},
      {"padded length of the usages",
       [](HandCert& c) { c.extensions[1] = usageExtension(paddedLength(0x30, kServerAuth)); }, "no usage"},
      {"length past the end of the certificate",
       [](HandCert& c) {
         // The length is computed first and the last byte dropped afterwards, so the header
         // promises one byte more than there is.
         c.encodeCert = [](uint8_t t, const Bytes& b) {
           Bytes out = tlv(t, b);
           out.pop_back();
           return out;
         };
       },
       "refused"},
      {"length of a name past the end of its list",
       [](HandCert& c) {
         // The name claims nine bytes and has three. The list around it has a right length, so the
         // loss stays with the names.
         c.extensions[0] = namesExtension(tlv(0x30, {0x82, 0x09, 'l', 'o', 'c'}));
       },
       "no names"},

      // Tags.
      {"high tag number in place of the serial",
       [](HandCert& c) {
         // All five low bits of the first byte set announce a tag number in the bytes that follow,
         // a form the reader does not take.
         c.serial = {0x1f, 0x02, 0x01, 0x01};
       },
       "refused"},
      {"high tag number for the version",
       [](HandCert& c) {
         // lengthOf(3) is the size of the INTEGER element behind it, so nothing but the two-byte
         // tag is wrong.
         c.version = cat({{0xbf, 0x20}, lengthOf(3), tlv(0x02, {2})});
       },
       "refused"},
      {"high tag number among the names",
       [](HandCert& c) {
         // The sound "localhost" after the odd element does not save the list: it is read whole or
         // not at all.
         c.extensions[0] = namesExtension(tlv(0x30, cat({{0x9f, 0x22, 0x01, 'x'}, tlv(0x82, text("localhost"))})));
       },
       "no names"},
      {"high tag number among the extensions",
       [](HandCert& c) {
         // A fault in the list of extensions itself costs both names and usage, since either could
         // have stood behind it.
         c.extensions.push_back({0x3f, 0x30, 0x00});
       },
       "no names, no usage"},
      {"a name that is no GeneralName",
       [](HandCert& c) {
         c.extensions[0] = namesExtension(tlv(0x30, cat({tlv(0x16, text("evil")), tlv(0x82, text("localhost"))})));
       },
       "no names"},
      {"a constructed DNS name",
       [](HandCert& c) { c.extensions[0] = namesExtension(tlv(0x30, tlv(0xa2, tlv(0x16, text("localhost"))))); },
       "no names"},
      {"a usage that is no object identifier",
       [](HandCert& c) {
         // serverAuth comes first and is sound, yet the usage is lost: one bad entry spoils the
         // list.
         c.extensions[1] = usageExtension(tlv(0x30, cat({kServerAuth, tlv(0x04, {1})})));
       },
       "no usage"},
      {"extensions not in [3]",
       [](HandCert& c) {
         // The right contents under [4] instead of [3]; extensions is emptied so that no proper
         // list remains beside it.
         c.afterExtensions = tlv(0xa4, tlv(0x30, namesExtension(c.names)));
         c.extensions.clear();
       },
       "no names, no usage"},

      // Repeats.
      {"subject alternative names twice",
       [](HandCert& c) { c.extensions.push_back(namesExtension(tlv(0x30, tlv(0x82, text("evil.example"))))); },
       "no names"},
      {"extended key usage twice", [](HandCert& c) { c.extensions.push_back(usageExtension(tlv(0x30, kClientAuth))); },
       "no usage"},

      // Dates.
      {"month 13", [](HandCert& c) { c.notBefore = tlv(0x17, text("271301000000Z")); }, "no times"},
      {"month 0", [](HandCert& c) { c.notBefore = tlv(0x17, text("270001000000Z")); }, "no times"},
      {"day 0", [](HandCert& c) { c.notBefore = tlv(0x17, text("270100000000Z")); }, "no times"},
      {"April 31", [](HandCert& c) { c.notBefore = tlv(0x17, text("270431000000Z")); }, "no times"},
      {"February 29 of a common year", [](HandCert& c) { c.notBefore = tlv(0x17, text("270229000000Z")); }, "no times"},
      {"February 29 of 2100", [](HandCert& c) { c.notAfter = tlv(0x18, text("21000229000000Z")); }, "no times"},
      {"hour 24", [](HandCert& c) { c.notBefore = tlv(0x17, text("270101240000Z")); }, "no times"},
      {"minute 60", [](HandCert& c) { c.notBefore = tlv(0x17, text("270101006000Z")); }, "no times"},
      {"leap second", [](HandCert& c) { c.notBefore = tlv(0x17, text("270101235960Z")); }, "no times"},
      {"no Z", [](HandCert& c) { c.notBefore = tlv(0x17, text("2701010000000")); }, "no times"},
      {"an offset instead of Z", [](HandCert& c) { c.notBefore = tlv(0x17, text("2701010000+0100")); }, "no times"},
      {"no seconds", [](HandCert& c) { c.notBefore = tlv(0x17, text("2701010000Z")); }, "no times"},
      {"fractional seconds", [](HandCert& c) { c.notAfter = tlv(0x18, text("20280101000000.5Z")); }, "no times"},
      {"a four-digit year in a UTCTime", [](HandCert& c) { c.notBefore = tlv(0x17, text("20270101000000Z")); },
       "no times"},
      {"a two-digit year in a GeneralizedTime", [](HandCert& c) { c.notAfter = tlv(0x18, text("280101000000Z")); },
       "no times"},
      {"a sign among the digits", [](HandCert& c) { c.notBefore = tlv(0x17, text("27-101000000Z")); }, "no times"},
      {"a time as a PrintableString", [](HandCert& c) { c.notBefore = tlv(0x13, text("270101000000Z")); }, "no times"},
      {"a third time", [](HandCert& c) { c.afterTimes = tlv(0x17, text("290101000000Z")); }, "no times"},
      {"one time only", [](HandCert& c) { c.notAfter.clear(); }, "no times"},

      // What follows a part.
      {"bytes after the certificate", [](HandCert& c) { c.afterCert = {0}; }, "refused"},
      {"an element after the signature", [](HandCert& c) { c.afterSignature = tlv(0x05, {}); }, "refused"},
      {"a constructed unique identifier",
       [](HandCert& c) {
         c.spki = cat({c.spki, tlv(0xa1, tlv(0x03, {0, 1}))});
       },
       "no names, no usage"},
      {"bytes after the extensions",
       [](HandCert& c) {
         c.afterExtensions = {0x05, 0x00};
       },
       "no names, no usage"},
      {"bytes after the names inside their extension",
       [](HandCert& c) {
         c.extensions[0] = namesExtension(cat({c.names, {0x05, 0x00}}));
       },
       "no names"},
      {"bytes after the key's bits",
       [](HandCert& c) {
         // Stray bytes inside the key's element refuse the certificate, while those behind the
         // extensions cost the extensions alone.
         c.spki = tlv(0x30, cat({kEd25519, tlv(0x03, cat({{0}, Bytes(32, 0x5a)})), {0x05, 0x00}}));
       },
       "refused"},

      // The signature and its algorithm.
      {"nothing after the signed part",
       [](HandCert& c) {
         c.outerAlgorithm.clear();
         c.signature.clear();
       },
       "refused"},
      {"no signature", [](HandCert& c) { c.signature.clear(); }, "refused"},
      {"another signature algorithm outside", [](HandCert& c) { c.outerAlgorithm = kSHA1WithRSA; }, "refused"},
      {"another signature algorithm inside", [](HandCert& c) { c.algorithm = kSHA1WithRSA; }, "refused"},
      {"the outer algorithm without its NULL",
       [](HandCert& c) {
         // Both sides name the same algorithm and differ in the NULL, so agreeing on the
         // identifier is not enough.
         c.outerAlgorithm = tlv(0x30, tlv(0x06, {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x0b}));
       },
       "refused"},
      {"an algorithm without its identifier",
       [](HandCert& c) {
         // Changed on both sides, as in the next case, so that a disagreement between the two
         // cannot be the reason for the refusal.
         c.algorithm = c.outerAlgorithm = tlv(0x30, {0x05, 0x00});
       },
       "refused"},
      {"an algorithm with two parameters",
       [&](HandCert& c) {
         c.algorithm = c.outerAlgorithm = tlv(0x30, cat({unsupported, {0x05, 0x00}, {0x05, 0x00}}));
       },
       "refused"},
      {"the signature as an OCTET STRING", [](HandCert& c) { c.signature = tlv(0x04, Bytes(16, 0xa5)); }, "refused"},
      {"a signature with unused bits",
       [](HandCert& c) {
         // 0xa0 ends in zero bits, so three unused bits are properly padded and the count alone is
         // what is refused.
         c.signature = tlv(0x03, cat({{3}, Bytes(16, 0xa0)}));
       },
       "refused"},
      {"an empty BIT STRING",
       [](HandCert& c) {
         c.signature = {0x03, 0x00};
       },
       "refused"},
      {"a constructed BIT STRING",
       [](HandCert& c) {
         c.signature = tlv(0x23, tlv(0x03, cat({{0}, Bytes(4, 1)})));
       },
       "refused"},

      // The fields up to the key.
      {"version 1 written out", [](HandCert& c) { c.version = tlv(0xa0, tlv(0x02, {0})); }, "refused"},
      {"version 4", [](HandCert& c) { c.version = tlv(0xa0, tlv(0x02, {3})); }, "refused"},
      {"a version that is no INTEGER", [](HandCert& c) { c.version = tlv(0xa0, tlv(0x04, {2})); }, "refused"},
      {"no serial", [](HandCert& c) { c.serial.clear(); }, "refused"},
      {"no subject", [](HandCert& c) { c.subject.clear(); }, "refused"},
      {"no key", [](HandCert& c) { c.spki.clear(); }, "refused"},
      {"a key without its algorithm",
       [](HandCert& c) {
         c.spki = tlv(0x30, tlv(0x03, cat({{0}, Bytes(32, 0x5a)})));
       },
       "refused"},
      {"key bits as an OCTET STRING",
       [](HandCert& c) {
         c.spki = tlv(0x30, cat({kEd25519, tlv(0x04, Bytes(32, 0x5a))}));
       },
       "refused"},
      {"key bits with unused bits",
       [](HandCert& c) {
         c.spki = tlv(0x30, cat({kEd25519, tlv(0x03, cat({{1}, Bytes(32, 0x5a)}))}));
       },
       "refused"},

      // The critical flag.
      {"critical flag of two bytes",
       [](HandCert& c) {
         c.extensions[0] = extension({0x55, 0x1d, 0x11}, c.names, {1, 2, 0, 0xff});
       },
       "no names, no usage"},
      {"critical flag written as 1",
       [](HandCert& c) {
         // BER takes any value but 0 as TRUE, DER takes 0xff alone. The broken entry comes first,
         // and the usages behind it are lost with it.
         c.extensions[0] = extension({0x55, 0x1d, 0x11}, c.names, {1, 1, 1});
       },
       "no names, no usage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    // A fresh certificate for each case, so that edits do not add up.
    HandCert cert;
    c.edit(cert);
    EXPECT_EQ(readingOf(cert.der()), c.want);
  }
}

TEST(AccountChecks, TimesAreReadAsWritten) {
  struct Case {
    uint8_t tag;
    const char* written;
    // Seconds since 1970. -1 is a real time here, so an unread time has to be an empty optional
    // and cannot be marked by a negative number.
    int64_t want;
  };
  const Case cases[] = {
      {0x17, "491231235959Z", 2524607999},    // the last UTCTime year is 2049
      {0x17, "500101000000Z", -631152000},    // and the first 1950
      {0x17, "691231235959Z", -1},            // before the epoch
      {0x18, "20280229120000Z", 1835438400},  // a leap day
      {0x18, "20000229000000Z", 951782400},   // of a year divisible by 400
      {0x18, "20270101000000Z", 1798761600},  // a GeneralizedTime before 2050, as some issuers write
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    HandCert cert;
    // notAfter stays at 2028, so the 2049 case starts after it ends. The reader reports it as
    // written; judging the dates is left to checkLeaf.
    cert.notBefore = tlv(c.tag, text(c.written));
    auto facts = readLeaf(cert.der());
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->NotBefore, c.want);
  }
}

#ifndef _WIN32

Bytes derOf(const std::string& pem) {
  // The BIO reads the text in place and does not copy it, so pem has to live until the certificate
  // is parsed.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  unsigned char* der = nullptr;
  // With a null pointer to write to, i2d_X509 allocates the buffer itself; it is copied into out
  // and then released with OPENSSL_free.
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
  // The dates come from the leaf itself, so the edge cases hold whenever the test PKI was made.
  // The period is half open: from is accepted, until - 1 too, until is already expired.
  const int64_t from = *facts->NotBefore, until = *facts->NotAfter;
  const Bytes pin = *hexDecode(pki.leafPin());
  Bytes wrongPin = pin;
  // Flips one bit in the last byte, so a comparison that stopped early would be noticed.
  wrongPin[31] ^= 1;
  // These leaves are checked with the pin of the good one and must get past it to reach their own
  // errors, so they have to carry the same key.
  const Bytes expired = derOf(pki.leaf(testing::LeafKind::Expired).CertPEM);
  const Bytes noUsage = derOf(pki.leaf(testing::LeafKind::NoUsage).CertPEM);
  const Bytes clientOnly = derOf(pki.leaf(testing::LeafKind::NoServerAuth).CertPEM);
  const Bytes wrongName = derOf(pki.leaf(testing::LeafKind::WrongName).CertPEM);

  struct Case {
    const char* name;
    // Points at the certificates above, which outlive the table.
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
  // The digest covers the element with its header and algorithm, not the bare key bits, and is
  // compared as hexadecimal text.
  EXPECT_EQ(sha256Hex(facts->SubjectPublicKeyInfo), pki.leafPin());
  // A certificate with bytes after it, or cut short, is not read.
  Bytes longer = der;
  longer.push_back(0);
  EXPECT_FALSE(readLeaf(longer));
  EXPECT_FALSE(readLeaf(std::span<const uint8_t>(der).first(der.size() - 1)));
}

// The certificates of the test PKI, as OpenSSL writes them: each is read, with the key
// OpenSSL reads from it; the hand-written one is a certificate for OpenSSL too.
TEST(AccountChecks, RealCertificatesAreReadWithTheKeyOpenSSLReads) {
  auto& pki = testing::sharedTestPKI();
  std::vector<std::pair<std::string, Bytes>> certs = {{"hand-written", HandCert{}.der()}};
  for (auto kind : {testing::LeafKind::Good, testing::LeafKind::Expired, testing::LeafKind::WrongName,
                    testing::LeafKind::NoServerAuth, testing::LeafKind::Untrusted, testing::LeafKind::NotYetValid,
                    testing::LeafKind::NoUsage, testing::LeafKind::OtherKey, testing::LeafKind::IPOnly}) {
    certs.emplace_back("kind " + std::to_string(static_cast<int>(kind)), derOf(pki.leaf(kind).CertPEM));
  }
  for (const auto& [name, der] : certs) {
    SCOPED_TRACE(name);
    EXPECT_EQ(readingOf(der), "ok");
    auto facts = readLeaf(der);
    ASSERT_TRUE(facts);
    // d2i_X509 moves the pointer past what it has read, so it gets a copy; below, the copy must
    // stand exactly at the end of the bytes.
    const unsigned char* p = der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(p, der.data() + der.size());
    unsigned char* key = nullptr;
    // OpenSSL's encoding of the key is an independent answer to compare with. The X509_PUBKEY
    // belongs to the certificate and is not freed on its own; the buffer is.
    const int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &key);
    ASSERT_GT(len, 0);
    EXPECT_EQ(Bytes(key, key + len), Bytes(facts->SubjectPublicKeyInfo.begin(), facts->SubjectPublicKeyInfo.end()));
    OPENSSL_free(key);
    X509_free(cert);
  }
}

// Signatures are not verified, but the algorithm named outside the signed part must be
// the one named inside it.
TEST(AccountChecks, ARealCertificatesTwoSignatureAlgorithmsMustAgree) {
  const Bytes der = derOf(testing::sharedTestPKI().leaf(testing::LeafKind::Good).CertPEM);
  std::vector<std::size_t> at;
  // Finds each place where the whole algorithm element occurs, going on one byte after each hit.
  for (auto it = der.begin();
       (it = std::search(it, der.end(), kSHA256WithRSA.begin(), kSHA256WithRSA.end())) != der.end(); ++it) {
    at.push_back(static_cast<std::size_t>(it - der.begin()));
  }
  // Exactly two hits are expected. The signed part comes first in a certificate, so at[0] is the
  // algorithm inside it and at[1] the one outside.
  ASSERT_EQ(at.size(), 2u);
  const std::size_t oidEnd = kSHA256WithRSA.size() - 3;  // the last byte of the identifier: 11 for SHA-256
  auto withSHA1 = [&](std::initializer_list<std::size_t> which) {
    Bytes out = der;
    // Turns SHA-256 into SHA-1 by one byte: the element has 15 bytes, the last two are the NULL,
    // so index 12 ends the identifier. No length changes.
    for (std::size_t i : which) out[at[i] + oidEnd] = 0x05;
    return out;
  };
  EXPECT_EQ(readingOf(withSHA1({1})), "refused");
  EXPECT_EQ(readingOf(withSHA1({0})), "refused");
  // With both changed the signature no longer fits its algorithm, yet the certificate is read:
  // agreement is what counts.
  EXPECT_EQ(readingOf(withSHA1({0, 1})), "ok");
}

#endif

}  // namespace
}  // namespace alpha::account
