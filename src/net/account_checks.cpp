/*
 * Parses a server's leaf certificate with a small strict DER reader and judges it against a
 * public-key pin, the time, the host name and the server purpose. checkLeaf drives it: readLeaf
 * walks the certificate in its fixed field order and fills a LeafFacts, then each check reads
 * those facts. Faults up to the public key make readLeaf fail, while later ones only clear a
 * Readable flag or leave a time absent, so that the matching check reports them. There is no
 * shared mutable state. Readers and facts hold views into the caller's bytes, which must stay
 * alive while they are used.
 */
#include "net/account_checks.h"

#include <algorithm>
#include <array>

#include "base/text.h"
#include "crypto/sha256.h"
#include "net/account_http.h"

namespace alpha::errors {

const Error kCertPin = Error::make("certificado del servicio: pin SPKI incorrecto; contacta al administrador");
const Error kCertExpired = Error::make("certificado fuera de vigencia");
const Error kCertName = Error::make("certificado con nombre incorrecto");
const Error kCertUsage = Error::make("certificado sin serverAuth");
const Error kRedirectRefused = Error::make("redirect rechazado");

}  // namespace alpha::errors

namespace alpha::account {
namespace {

using Span = std::span<const uint8_t>;

// One DER element: its tag, its contents, and the whole encoding (tag and length too).
struct Element {
  // The identifier byte unchanged, class and constructed bits included, so comparing it with 0x30
  // also insists on the constructed form.
  uint8_t tag = 0;
  Span contents;
  // Needed where the header bytes count too: comparing the two signature algorithms and hashing
  // the public key.
  Span whole;
};

// Reads the elements of a DER string one after the other. Only single-byte tags and
// minimal definite lengths are accepted, as DER requires.
class DER {
 public:
  explicit DER(Span data) : rest_(data) {}

  bool empty() const { return rest_.empty(); }

  // Consumes nothing when it fails, so a malformed rest keeps empty() false. Loops over empty()
  // must therefore leave on a failed read, or they would never end.
  std::optional<Element> next() {
    if (rest_.size() < 2) return std::nullopt;
    const uint8_t tag = rest_[0];
    // Five low bits all set announce a tag number that continues in further bytes.
    if ((tag & 0x1f) == 0x1f) return std::nullopt;
    std::size_t at = 2;
    std::size_t len = rest_[1];
    if (len & 0x80) {
      const std::size_t n = len & 0x7f;
      // Long form: the low seven bits count the length bytes. The bytes 30 82 01 0a give n = 2,
      // len = 0x010a = 266 and contents from offset 4. A count of 0 is the indefinite form, and a
      // leading zero byte is not minimal. At most four bytes keep len within 32 bits.
      if (n == 0 || n > 4 || rest_.size() < 2 + n || rest_[2] == 0) return std::nullopt;
      len = 0;
      for (std::size_t i = 0; i < n; ++i) len = (len << 8) | rest_[2 + i];
      // Lengths below 128 have to use the short form, so 81 7f is refused where plain 7f is
      // accepted.
      if (len < 0x80) return std::nullopt;
      at += n;
    }
    // The checks above keep at within rest_, so this subtraction cannot wrap, whereas at + len
    // could on a 32-bit size_t.
    if (rest_.size() - at < len) return std::nullopt;
    Element e{tag, rest_.subspan(at, len), rest_.first(at + len)};
    rest_ = rest_.subspan(at + len);
    return e;
  }

  // The next element, which must carry tag.
  std::optional<Element> expect(uint8_t tag) {
    // An element with the wrong tag is already consumed here. Callers give up after a failure; to
    // probe for a field that may be missing, use optional.
    auto e = next();
    if (!e || e->tag != tag) return std::nullopt;
    return e;
  }

  // The next element when it carries tag; nothing is consumed otherwise.
  std::optional<Element> optional(uint8_t tag) {
    // Absent and malformed both come back as nothing. A malformed element stays in rest_, though,
    // so the caller's next expect or its final empty() check catches it.
    if (rest_.empty() || rest_[0] != tag) return std::nullopt;
    return next();
  }

 private:
  Span rest_;
};

constexpr uint8_t kSequence = 0x30;
constexpr uint8_t kOID = 0x06;
constexpr uint8_t kBoolean = 0x01;
constexpr uint8_t kInteger = 0x02;
constexpr uint8_t kBitString = 0x03;
constexpr uint8_t kOctetString = 0x04;
constexpr uint8_t kUTCTime = 0x17;
constexpr uint8_t kGeneralizedTime = 0x18;
constexpr uint8_t kDNSName = 0x82;     // [2] IA5String of GeneralName
constexpr uint8_t kIPAddress = 0x87;   // [7] OCTET STRING of GeneralName
constexpr uint8_t kVersion = 0xa0;     // [0] EXPLICIT of TBSCertificate
constexpr uint8_t kExtensions = 0xa3;  // [3] EXPLICIT of TBSCertificate

// Object identifiers are stored as contents only, without tag and length. The first byte packs the
// first two numbers: 2.5 becomes 2 * 40 + 5 = 0x55.
constexpr std::array<uint8_t, 3> kSubjectAltNameOID = {0x55, 0x1d, 0x11};  // 2.5.29.17
constexpr std::array<uint8_t, 3> kExtKeyUsageOID = {0x55, 0x1d, 0x25};     // 2.5.29.37
constexpr std::array<uint8_t, 8> kServerAuthOID = {0x2b, 0x06, 0x01, 0x05,
                                                   0x05, 0x07, 0x03, 0x01};  // 1.3.6.1.5.5.7.3.1
constexpr std::array<uint8_t, 4> kAnyUsageOID = {0x55, 0x1d, 0x25, 0x00};    // 2.5.29.37.0

// Lengths must agree too, which matters because kExtKeyUsageOID is a prefix of kAnyUsageOID.
bool equalBytes(Span a, Span b) { return std::ranges::equal(a, b); }

// The nine choices of a GeneralName, each with its one DER form (primitive or constructed).
bool generalNameTag(uint8_t tag) {
  switch (tag) {
    case 0xa0:  // otherName
    case 0x81:  // rfc822Name
    case kDNSName:
    case 0xa3:  // x400Address
    case 0xa4:  // directoryName
    case 0xa5:  // ediPartyName
    case 0x86:  // uniformResourceIdentifier
    case kIPAddress:
    case 0x88:  // registeredID
      return true;
    default: return false;
  }
}

// An AlgorithmIdentifier: an object identifier and at most one parameter.
bool algorithmShape(const Element& e) {
  DER fields(e.contents);
  if (!fields.expect(kOID)) return false;
  if (!fields.empty() && !fields.next()) return false;
  return fields.empty();
}

// A BIT STRING of whole bytes, as signatures and public keys are.
bool wholeBytes(const Element& e) { return !e.contents.empty() && e.contents[0] == 0; }

// SubjectPublicKeyInfo: an algorithm and the key's bits, nothing else.
bool publicKeyShape(const Element& spki) {
  DER fields(spki.contents);
  auto algorithm = fields.expect(kSequence);
  // The conditional chain stops reading at the first missing field, so a non-null last field
  // proves that the earlier ones were read. readLeaf relies on the same pattern.
  auto key = algorithm ? fields.expect(kBitString) : std::nullopt;
  return key && fields.empty() && algorithmShape(*algorithm) && wholeBytes(*key);
}

// The version, when written, is 2 or 3 (encoded 1 and 2): DER leaves out the default 1.
bool versionShape(const Element& version) {
  DER fields(version.contents);
  auto n = fields.expect(kInteger);
  return n && fields.empty() && n->contents.size() == 1 && (n->contents[0] == 1 || n->contents[0] == 2);
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, which puts the leap day last: January and February belong to the
  // year before.
  y -= m <= 2;
  // Rounds down for negative years as well; January of year 0 arrives here as y = -1 and gets era
  // -1.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Day of the March-based year, from 0. The fraction yields the month starts 0, 31, 61, 92 and so
  // on.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 is the distance from 0000-03-01 to the epoch.
  // For 1970-01-01: era 4, yoe 369, doy 306, doe 135080, and 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

// UTCTime "YYMMDDHHMMSSZ" (years 1950-2049) or GeneralizedTime "YYYYMMDDHHMMSSZ".
std::optional<int64_t> readTime(const Element& e) {
  std::string_view text(reinterpret_cast<const char*>(e.contents.data()), e.contents.size());
  std::size_t yearDigits;
  if (e.tag == kUTCTime) {
    yearDigits = 2;
  } else if (e.tag == kGeneralizedTime) {
    yearDigits = 4;
  } else {
    return std::nullopt;
  }
  // The 11 is ten digits for month to second plus the Z. Zone offsets, fractions and times without
  // seconds are refused by this.
  if (text.size() != yearDigits + 11 || text.back() != 'Z') return std::nullopt;
  // Skips the final Z. After this loop num can convert without checking its characters.
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  auto num = [&](std::size_t at, std::size_t n) {
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) v = v * 10 + (text[at + i] - '0');
    return v;
  };
  int year = num(0, yearDigits);
  // 49 becomes 2049 and 50 becomes 1950.
  if (yearDigits == 2) year += year < 50 ? 2000 : 1900;
  const std::size_t o = yearDigits;
  const int month = num(o, 2), day = num(o + 2, 2), hour = num(o + 4, 2), minute = num(o + 6, 2),
            second = num(o + 8, 2);
  // February allows 29 here; the leap-year test below removes it for common years.
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] || hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && day == 29 && !leap) return std::nullopt;
  // daysFromCivil returns 64 bits, so the product does not overflow for dates after 2038.
  // "700102000000Z" gives 1 * 86400.
  return daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

// Names added before a fault stay in facts; the false result makes readExtensions clear
// NamesReadable, and namesHost then ignores them all. An empty list is readable but matches no
// host.
bool readNames(Span value, LeafFacts& facts) {
  DER outer(value);
  auto names = outer.expect(kSequence);
  if (!names || !outer.empty()) return false;
  DER list(names->contents);
  while (!list.empty()) {
    auto name = list.next();
    if (!name || !generalNameTag(name->tag)) return false;
    if (name->tag == kDNSName) {
      // Copied with its explicit length, so a zero byte inside the name stays part of it instead
      // of ending it early.
      facts.DNSNames.emplace_back(reinterpret_cast<const char*>(name->contents.data()), name->contents.size());
    } else if (name->tag == kIPAddress) {
      if (name->contents.size() != 4 && name->contents.size() != 16) return false;
      facts.IPAddresses.emplace_back(name->contents.begin(), name->contents.end());
    }
  }
  return true;
}

// Returns whether the list could be read, not whether the purpose was found; that goes into
// ServerAuthUsage. Other purposes are passed over.
bool readUsage(Span value, LeafFacts& facts) {
  DER outer(value);
  auto usages = outer.expect(kSequence);
  if (!usages || !outer.empty()) return false;
  DER list(usages->contents);
  while (!list.empty()) {
    auto oid = list.expect(kOID);
    if (!oid) return false;
    if (equalBytes(oid->contents, kServerAuthOID) || equalBytes(oid->contents, kAnyUsageOID)) {
      facts.ServerAuthUsage = true;
    }
  }
  return true;
}

void readExtensions(Span contents, LeafFacts& facts) {
  DER outer(contents);
  auto list = outer.expect(kSequence);
  // A fault in the list's own structure clears both flags, because it is unknown which extension
  // the unreadable part held.
  if (!list || !outer.empty()) {
    facts.NamesReadable = facts.UsageReadable = false;
    return;
  }
  bool sawNames = false;
  DER extensions(list->contents);
  while (!extensions.empty()) {
    auto ext = extensions.expect(kSequence);
    if (!ext) {
      facts.NamesReadable = facts.UsageReadable = false;
      return;
    }
    DER fields(ext->contents);
    auto oid = fields.expect(kOID);
    // DER writes TRUE as 0xff and leaves out the default FALSE; an explicit FALSE is
    // tolerated, as other strict readers do, for issuers that write it.
    if (auto critical = oid ? fields.optional(kBoolean) : std::nullopt) {
      // Dropping oid makes the value below empty too, so a bad boolean ends in the same failure
      // branch as a missing field.
      if (critical->contents.size() != 1 || (critical->contents[0] != 0 && critical->contents[0] != 0xff)) oid.reset();
    }
    auto value = oid ? fields.expect(kOctetString) : std::nullopt;
    if (!value || !fields.empty()) {
      facts.NamesReadable = facts.UsageReadable = false;
      return;
    }
    // A certificate that repeats one of these extensions names nothing certain.
    if (equalBytes(oid->contents, kSubjectAltNameOID)) {
      // sawNames is tested first, so a repeated extension adds no names. Nothing sets the flag
      // back to true, and the order of good and bad copies does not matter.
      if (sawNames || !readNames(value->contents, facts)) facts.NamesReadable = false;
      sawNames = true;
    } else if (equalBytes(oid->contents, kExtKeyUsageOID)) {
      // HasExtendedKeyUsage doubles as the mark that this extension was seen, so it is set even
      // when the contents were unreadable.
      if (facts.HasExtendedKeyUsage || !readUsage(value->contents, facts)) facts.UsageReadable = false;
      facts.HasExtendedKeyUsage = true;
    }
  }
}

// The bytes of an IP literal, or nothing when host is not one. IPv6 in brackets too.
std::optional<std::vector<uint8_t>> ipLiteral(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.find(':') == std::string_view::npos) {
    std::vector<uint8_t> out;
    std::size_t at = 0;
    for (int part = 0; part < 4; ++part) {
      if (part > 0) {
        if (at >= host.size() || host[at] != '.') return std::nullopt;
        ++at;
      }
      const std::size_t from = at;
      int v = 0;
      while (at < host.size() && host[at] >= '0' && host[at] <= '9' && at - from < 3) v = v * 10 + (host[at++] - '0');
      // Refuses an empty part, a value above 255 and a leading zero, since "010" is read as octal
      // by some parsers. A fourth digit is left unread and fails the dot or end test.
      if (at == from || v > 255 || (at - from > 1 && host[from] == '0')) return std::nullopt;
      out.push_back(static_cast<uint8_t>(v));
    }
    if (at != host.size()) return std::nullopt;
    return out;
  }
  // IPv6: groups of up to 4 hex digits, one "::" at most, an IPv4 tail allowed.
  std::vector<uint16_t> head, tail;
  // Groups before the "::" go to head and those after it to tail; the zeros between are filled in
  // once both sizes are known.
  bool gap = false;
  std::size_t at = 0;
  if (host.starts_with("::")) {
    gap = true;
    at = 2;
  }
  while (at < host.size()) {
    auto& groups = gap ? tail : head;
    std::size_t end = at;
    while (end < host.size() && host[end] != ':') ++end;
    std::string_view group = host.substr(at, end - at);
    if (group.find('.') != std::string_view::npos && end == host.size()) {
      auto v4 = ipLiteral(group);
      if (!v4) return std::nullopt;
      groups.push_back(static_cast<uint16_t>((*v4)[0] << 8 | (*v4)[1]));
      groups.push_back(static_cast<uint16_t>((*v4)[2] << 8 | (*v4)[3]));
      at = end;
      break;
    }
    // An empty group comes from a stray colon, as in ":1" or "1:::2".
    if (group.empty() || group.size() > 4) return std::nullopt;
    uint16_t v = 0;
    for (char c : group) {
      const int d = hexDigitValue(c);
      if (d < 0) return std::nullopt;
      v = static_cast<uint16_t>(v << 4 | d);
    }
    groups.push_back(v);
    at = end;
    if (at == host.size()) break;
    if (host.substr(at).starts_with("::")) {
      if (gap) return std::nullopt;
      gap = true;
      at += 2;
    } else {
      ++at;
      // A single colon at the end is refused, while "1::" took the branch above and ends the loop
      // normally.
      if (at == host.size()) return std::nullopt;
    }
  }
  const std::size_t count = head.size() + tail.size();
  // A gap has to stand for at least one zero group, hence at most seven written ones; without a
  // gap all eight are required.
  if (gap ? count > 7 : count != 8) return std::nullopt;
  std::vector<uint16_t> all = head;
  // The count check keeps head within this size, so resize only adds zeros. "2001:db8::1" has two
  // head groups and one tail group: head grows to seven, then the tail follows.
  all.resize(8 - tail.size(), 0);
  all.insert(all.end(), tail.begin(), tail.end());
  std::vector<uint8_t> out;
  for (uint16_t g : all) {
    // High byte first, the order in which certificates store addresses.
    out.push_back(static_cast<uint8_t>(g >> 8));
    out.push_back(static_cast<uint8_t>(g));
  }
  return out;
}

// An IPv4 address also matches its IPv4-mapped IPv6 form.
bool sameAddress(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  // Both sides are reduced to four bytes when they carry the mapped prefix, so it does not matter
  // which of them was written in the long form.
  auto v4 = [](const std::vector<uint8_t>& ip) -> std::vector<uint8_t> {
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (ip.size() == 16 && std::equal(ip.begin(), ip.begin() + 12, kMapped)) return {ip.begin() + 12, ip.end()};
    return ip;
  };
  return v4(a) == v4(b);
}

bool matchesName(std::string_view pattern, std::string_view host) {
  if (pattern.empty() || host.empty()) return false;
  // One final dot is dropped on each side, so "example.com." and "example.com" compare equal.
  if (pattern.back() == '.') pattern.remove_suffix(1);
  if (host.back() == '.') host.remove_suffix(1);
  if (pattern.starts_with("*.")) {
    // The host's first label is cut off and the rest compared. "*.example.com" accepts
    // "a.example.com", but not "a.b.example.com", which leaves "b.example.com", nor "example.com",
    // which leaves "com".
    const std::size_t dot = host.find('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    return pattern.size() > 2 && asciiEqualFold(pattern.substr(2), host.substr(dot + 1));
  }
  // A star anywhere else, as in "w*.example.com", matches nothing.
  if (pattern.find('*') != std::string_view::npos) return false;
  return asciiEqualFold(pattern, host);
}

}  // namespace

Result<LeafFacts> readLeaf(std::span<const uint8_t> der) {
  const Error unreadable = Error::make("certificate: not a DER X.509 certificate");
  DER top(der);
  auto cert = top.expect(kSequence);
  if (!cert || !top.empty()) return fail(unreadable);
  // The signed part, then the signature's algorithm, which must repeat the one inside the
  // signed part byte for byte, and the signature itself; nothing may follow.
  DER certFields(cert->contents);
  auto tbs = certFields.expect(kSequence);
  auto signatureAlgorithm = tbs ? certFields.expect(kSequence) : std::nullopt;
  auto signatureValue = signatureAlgorithm ? certFields.expect(kBitString) : std::nullopt;
  if (!signatureValue || !certFields.empty() || !wholeBytes(*signatureValue)) return fail(unreadable);
  DER f(tbs->contents);
  if (auto version = f.optional(kVersion); version && !versionShape(*version)) return fail(unreadable);
  auto serial = f.expect(kInteger);
  auto signature = serial ? f.expect(kSequence) : std::nullopt;
  auto issuer = signature ? f.expect(kSequence) : std::nullopt;
  auto validity = issuer ? f.expect(kSequence) : std::nullopt;
  auto subject = validity ? f.expect(kSequence) : std::nullopt;
  auto spki = subject ? f.expect(kSequence) : std::nullopt;
  // A non-null spki means the whole chain above succeeded, which makes the dereferences here
  // valid.
  if (!spki || !algorithmShape(*signature) || !equalBytes(signature->whole, signatureAlgorithm->whole) ||
      !publicKeyShape(*spki)) {
    return fail(unreadable);
  }

  LeafFacts facts;
  // A view into der, tag and length included, because the pin is a hash over the whole encoding.
  facts.SubjectPublicKeyInfo = spki->whole;
  DER times(validity->contents);
  auto notBefore = times.next();
  auto notAfter = notBefore ? times.next() : std::nullopt;
  // When the validity holds anything but two elements, both times stay absent, which checkLeaf
  // reports as expired.
  if (notBefore && notAfter && times.empty()) {
    facts.NotBefore = readTime(*notBefore);
    facts.NotAfter = readTime(*notAfter);
  }
  // The unique identifiers of version 2 certificates come before the extensions, as
  // primitive BIT STRINGs: DER has no constructed form of them.
  f.optional(0x81);
  // Same byte as kDNSName, but here it marks a field of the signed part. The result is dropped:
  // the call only moves past the field so that the extensions come next.
  f.optional(0x82);
  if (auto extensions = f.optional(kExtensions)) readExtensions(extensions->contents, facts);
  // Leftovers mean a field out of order or a malformed one that optional did not consume, so
  // neither names nor usages are relied on.
  if (!f.empty()) facts.NamesReadable = facts.UsageReadable = false;
  return facts;
}

bool namesHost(const LeafFacts& facts, std::string_view host) {
  if (!facts.NamesReadable) return false;
  // An address literal is never tried against the DNS names, even if one of them is spelled the
  // same.
  if (auto ip = ipLiteral(host)) {
    return std::ranges::any_of(facts.IPAddresses, [&](const auto& a) { return sameAddress(a, *ip); });
  }
  return std::ranges::any_of(facts.DNSNames, [&](const std::string& name) { return matchesName(name, host); });
}

Error checkLeaf(std::span<const uint8_t> leafDER, std::span<const uint8_t> pin, std::string_view host,
                Clock::WallTime now) {
  if (leafDER.empty()) return errors::kCertPin;
  auto facts = readLeaf(leafDER);
  // Without readable facts there is no key to compare, so the result is the same as for a wrong
  // pin.
  if (!facts) return errors::kCertPin;
  const Digest digest = sha256(facts->SubjectPublicKeyInfo);
  // A pin of the wrong length starts as a mismatch and skips the loop, which would otherwise read
  // past its end.
  uint8_t diff = pin.size() == digest.size() ? 0 : 1;
  if (pin.size() == digest.size()) {
    // Collects the differences of all bytes without leaving early, so the time taken does not tell
    // where the first one is.
    for (std::size_t i = 0; i < digest.size(); ++i) diff |= static_cast<uint8_t>(digest[i] ^ pin[i]);
  }
  if (diff != 0) return errors::kCertPin;

  const int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // Absent times are tested before they are dereferenced. With NotAfter at 86400, second 86399 is
  // the last one accepted.
  if (!facts->NotBefore || !facts->NotAfter || seconds < *facts->NotBefore || seconds >= *facts->NotAfter) {
    return errors::kCertExpired;
  }
  if (!namesHost(*facts, host)) return errors::kCertName;
  // UsageReadable is needed beside the other two: ServerAuthUsage may have been set before a later
  // entry or a repeated extension turned out bad.
  if (!facts->UsageReadable || !facts->HasExtendedKeyUsage || !facts->ServerAuthUsage) return errors::kCertUsage;
  return nullptr;
}

}  // namespace alpha::account
