#include "launcher/config.h"

#include <cstdint>
#include <set>

#include "base/bytes.h"
#include "base/format.h"
#include "base/utf8.h"
#include "net/url.h"

namespace alpha {

namespace errors {
const Error kPinMismatch = Error::make("certificado del servicio: pin SPKI incorrecto; contacta al administrador");
}  // namespace errors

namespace {

// A line, its carriage return and its line feed must fit in a 64 KiB read buffer, so
// the longest accepted line has 65535 bytes (with or without a final line feed).
constexpr size_t kMaxLineBuffer = 64 * 1024;

// Simple lower-case mapping of Unicode: every code point in [lo, hi] (or every second
// one from lo when stride is 2) maps to itself plus delta.
struct CaseRange {
  uint32_t lo, hi;
  int32_t delta;
  uint8_t stride;
};

constexpr CaseRange kLowerRanges[] = {
    {0x0041, 0x005A, 32, 1}, {0x00C0, 0x00D6, 32, 1}, {0x00D8, 0x00DE, 32, 1}, {0x0100, 0x012E, 1, 2},
    {0x0130, 0x0130, -199, 1}, {0x0132, 0x0136, 1, 2}, {0x0139, 0x0147, 1, 2}, {0x014A, 0x0176, 1, 2},
    {0x0178, 0x0178, -121, 1}, {0x0179, 0x017D, 1, 2}, {0x0181, 0x0181, 210, 1}, {0x0182, 0x0184, 1, 2},
    {0x0186, 0x0186, 206, 1}, {0x0187, 0x0187, 1, 1}, {0x0189, 0x018A, 205, 1}, {0x018B, 0x018B, 1, 1},
    {0x018E, 0x018E, 79, 1}, {0x018F, 0x018F, 202, 1}, {0x0190, 0x0190, 203, 1}, {0x0191, 0x0191, 1, 1},
    {0x0193, 0x0193, 205, 1}, {0x0194, 0x0194, 207, 1}, {0x0196, 0x0196, 211, 1}, {0x0197, 0x0197, 209, 1},
    {0x0198, 0x0198, 1, 1}, {0x019C, 0x019C, 211, 1}, {0x019D, 0x019D, 213, 1}, {0x019F, 0x019F, 214, 1},
    {0x01A0, 0x01A4, 1, 2}, {0x01A6, 0x01A6, 218, 1}, {0x01A7, 0x01A7, 1, 1}, {0x01A9, 0x01A9, 218, 1},
    {0x01AC, 0x01AC, 1, 1}, {0x01AE, 0x01AE, 218, 1}, {0x01AF, 0x01AF, 1, 1}, {0x01B1, 0x01B2, 217, 1},
    {0x01B3, 0x01B5, 1, 2}, {0x01B7, 0x01B7, 219, 1}, {0x01B8, 0x01B8, 1, 1}, {0x01BC, 0x01BC, 1, 1},
    {0x01C4, 0x01C4, 2, 1}, {0x01C5, 0x01C5, 1, 1}, {0x01C7, 0x01C7, 2, 1}, {0x01C8, 0x01C8, 1, 1},
    {0x01CA, 0x01CA, 2, 1}, {0x01CB, 0x01DB, 1, 2}, {0x01DE, 0x01EE, 1, 2}, {0x01F1, 0x01F1, 2, 1},
    {0x01F2, 0x01F4, 1, 2}, {0x01F6, 0x01F6, -97, 1}, {0x01F7, 0x01F7, -56, 1}, {0x01F8, 0x021E, 1, 2},
    {0x0220, 0x0220, -130, 1}, {0x0222, 0x0232, 1, 2}, {0x023A, 0x023A, 10795, 1}, {0x023B, 0x023B, 1, 1},
    {0x023D, 0x023D, -163, 1}, {0x023E, 0x023E, 10792, 1}, {0x0241, 0x0241, 1, 1}, {0x0243, 0x0243, -195, 1},
    {0x0244, 0x0244, 69, 1}, {0x0245, 0x0245, 71, 1}, {0x0246, 0x024E, 1, 2}, {0x0370, 0x0372, 1, 2},
    {0x0376, 0x0376, 1, 1}, {0x037F, 0x037F, 116, 1}, {0x0386, 0x0386, 38, 1}, {0x0388, 0x038A, 37, 1},
    {0x038C, 0x038C, 64, 1}, {0x038E, 0x038F, 63, 1}, {0x0391, 0x03A1, 32, 1}, {0x03A3, 0x03AB, 32, 1},
    {0x03CF, 0x03CF, 8, 1}, {0x03D8, 0x03EE, 1, 2}, {0x03F4, 0x03F4, -60, 1}, {0x03F7, 0x03F7, 1, 1},
    {0x03F9, 0x03F9, -7, 1}, {0x03FA, 0x03FA, 1, 1}, {0x03FD, 0x03FF, -130, 1}, {0x0400, 0x040F, 80, 1},
    {0x0410, 0x042F, 32, 1}, {0x0460, 0x0480, 1, 2}, {0x048A, 0x04BE, 1, 2}, {0x04C0, 0x04C0, 15, 1},
    {0x04C1, 0x04CD, 1, 2}, {0x04D0, 0x052E, 1, 2}, {0x0531, 0x0556, 48, 1}, {0x10A0, 0x10C5, 7264, 1},
    {0x10C7, 0x10C7, 7264, 1}, {0x10CD, 0x10CD, 7264, 1}, {0x13A0, 0x13EF, 38864, 1}, {0x13F0, 0x13F5, 8, 1},
    {0x1C90, 0x1CBA, -3008, 1}, {0x1CBD, 0x1CBF, -3008, 1}, {0x1E00, 0x1E94, 1, 2}, {0x1E9E, 0x1E9E, -7615, 1},
    {0x1EA0, 0x1EFE, 1, 2}, {0x1F08, 0x1F0F, -8, 1}, {0x1F18, 0x1F1D, -8, 1}, {0x1F28, 0x1F2F, -8, 1},
    {0x1F38, 0x1F3F, -8, 1}, {0x1F48, 0x1F4D, -8, 1}, {0x1F59, 0x1F5F, -8, 2}, {0x1F68, 0x1F6F, -8, 1},
    {0x1F88, 0x1F8F, -8, 1}, {0x1F98, 0x1F9F, -8, 1}, {0x1FA8, 0x1FAF, -8, 1}, {0x1FB8, 0x1FB9, -8, 1},
    {0x1FBA, 0x1FBB, -74, 1}, {0x1FBC, 0x1FBC, -9, 1}, {0x1FC8, 0x1FCB, -86, 1}, {0x1FCC, 0x1FCC, -9, 1},
    {0x1FD8, 0x1FD9, -8, 1}, {0x1FDA, 0x1FDB, -100, 1}, {0x1FE8, 0x1FE9, -8, 1}, {0x1FEA, 0x1FEB, -112, 1},
    {0x1FEC, 0x1FEC, -7, 1}, {0x1FF8, 0x1FF9, -128, 1}, {0x1FFA, 0x1FFB, -126, 1}, {0x1FFC, 0x1FFC, -9, 1},
    {0x2126, 0x2126, -7517, 1}, {0x212A, 0x212A, -8383, 1}, {0x212B, 0x212B, -8262, 1}, {0x2132, 0x2132, 28, 1},
    {0x2160, 0x216F, 16, 1}, {0x2183, 0x2183, 1, 1}, {0x24B6, 0x24CF, 26, 1}, {0x2C00, 0x2C2F, 48, 1},
    {0x2C60, 0x2C60, 1, 1}, {0x2C62, 0x2C62, -10743, 1}, {0x2C63, 0x2C63, -3814, 1}, {0x2C64, 0x2C64, -10727, 1},
    {0x2C67, 0x2C6B, 1, 2}, {0x2C6D, 0x2C6D, -10780, 1}, {0x2C6E, 0x2C6E, -10749, 1}, {0x2C6F, 0x2C6F, -10783, 1},
    {0x2C70, 0x2C70, -10782, 1}, {0x2C72, 0x2C72, 1, 1}, {0x2C75, 0x2C75, 1, 1}, {0x2C7E, 0x2C7F, -10815, 1},
    {0x2C80, 0x2CE2, 1, 2}, {0x2CEB, 0x2CED, 1, 2}, {0x2CF2, 0x2CF2, 1, 1}, {0xA640, 0xA66C, 1, 2},
    {0xA680, 0xA69A, 1, 2}, {0xA722, 0xA72E, 1, 2}, {0xA732, 0xA76E, 1, 2}, {0xA779, 0xA77B, 1, 2},
    {0xA77D, 0xA77D, -35332, 1}, {0xA77E, 0xA786, 1, 2}, {0xA78B, 0xA78B, 1, 1}, {0xA78D, 0xA78D, -42280, 1},
    {0xA790, 0xA792, 1, 2}, {0xA796, 0xA7A8, 1, 2}, {0xA7AA, 0xA7AA, -42308, 1}, {0xA7AB, 0xA7AB, -42319, 1},
    {0xA7AC, 0xA7AC, -42315, 1}, {0xA7AD, 0xA7AD, -42305, 1}, {0xA7AE, 0xA7AE, -42308, 1}, {0xA7B0, 0xA7B0, -42258, 1},
    {0xA7B1, 0xA7B1, -42282, 1}, {0xA7B2, 0xA7B2, -42261, 1}, {0xA7B3, 0xA7B3, 928, 1}, {0xA7B4, 0xA7C2, 1, 2},
    {0xA7C4, 0xA7C4, -48, 1}, {0xA7C5, 0xA7C5, -42307, 1}, {0xA7C6, 0xA7C6, -35384, 1}, {0xA7C7, 0xA7C9, 1, 2},
    {0xA7D0, 0xA7D0, 1, 1}, {0xA7D6, 0xA7D8, 1, 2}, {0xA7F5, 0xA7F5, 1, 1}, {0xFF21, 0xFF3A, 32, 1},
    {0x10400, 0x10427, 40, 1}, {0x104B0, 0x104D3, 40, 1}, {0x10570, 0x1057A, 39, 1}, {0x1057C, 0x1058A, 39, 1},
    {0x1058C, 0x10592, 39, 1}, {0x10594, 0x10595, 39, 1}, {0x10C80, 0x10CB2, 64, 1}, {0x118A0, 0x118BF, 32, 1},
    {0x16E40, 0x16E5F, 32, 1}, {0x1E900, 0x1E921, 34, 1},
};

uint32_t lowerRune(uint32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  size_t lo = 0, hi = std::size(kLowerRanges);
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    const CaseRange& cr = kLowerRanges[mid];
    if (r < cr.lo) {
      hi = mid;
    } else if (r > cr.hi) {
      lo = mid + 1;
    } else {
      if (cr.stride == 2 && ((r - cr.lo) & 1) != 0) return r;
      return static_cast<uint32_t>(static_cast<int32_t>(r) + cr.delta);
    }
  }
  return r;
}

// Lower-cases rune by rune; a byte that is not valid UTF-8 becomes U+FFFD, so the key
// quoted in an error reads the same as the one that was compared.
std::string toLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>((c >= 'A' && c <= 'Z') ? c + 32 : c);
      ++i;
      continue;
    }
    uint32_t r;
    size_t n = utf8Decode(s.substr(i), &r);
    if (n == 0) {
      appendUtf8(out, 0xFFFD);
      ++i;
    } else {
      appendUtf8(out, lowerRune(r));
      i += n;
    }
  }
  return out;
}

bool isSpaceRune(uint32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// The length of the white-space rune that ends s, or 0.
size_t trailingSpace(std::string_view s) {
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    uint32_t r;
    if (utf8Decode(s.substr(s.size() - n), &r) == n && isSpaceRune(r)) return n;
  }
  return 0;
}

// Removes leading and trailing Unicode white space.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    uint32_t r;
    size_t n = utf8Decode(s, &r);
    if (n == 0 || !isSpaceRune(r)) break;
    s.remove_prefix(n);
  }
  while (size_t n = trailingSpace(s)) s.remove_suffix(n);
  return s;
}

// Digits only, no sign, no leading zero, value in [min, max].
bool canonicalDecimal(std::string_view s, uint64_t min, uint64_t max) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (max - d) / 10) return false;
    v = v * 10 + d;
  }
  return v >= min && v <= max;
}

// A hexadecimal SHA-256 pin.
bool validPin(std::string_view hex) {
  auto raw = hexDecode(hex);
  return raw && raw->size() == 32;
}

bool equalsAny(std::string_view s, std::initializer_list<std::string_view> set) {
  for (auto v : set) {
    if (s == v) return true;
  }
  return false;
}

}  // namespace

bool ipv4(std::string_view text) {
  uint32_t octets[4];
  size_t field = 0;
  size_t i = 0;
  while (true) {
    size_t start = i;
    uint32_t v = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
      v = v * 10 + static_cast<uint32_t>(text[i] - '0');
      ++i;
    }
    size_t len = i - start;
    if (len == 0 || v > 255 || (len > 1 && text[start] == '0')) return false;
    octets[field++] = v;
    if (field == 4) break;
    if (i >= text.size() || text[i] != '.') return false;
    ++i;
  }
  if (i != text.size()) return false;
  bool unspecified = octets[0] == 0 && octets[1] == 0 && octets[2] == 0 && octets[3] == 0;
  bool multicast = octets[0] >= 224 && octets[0] <= 239;
  bool broadcast = octets[0] == 255 && octets[1] == 255 && octets[2] == 255 && octets[3] == 255;
  return !unspecified && !multicast && !broadcast;
}

Error validateService(const Config& c) {
  auto u = parseURL(c.ServiceURL);
  if (!u || toLower(u->Scheme) != "https" || u->Hostname().empty() || u->User || !u->Path.empty() ||
      !u->RawQuery.empty() || u->ForceQuery || !u->Fragment.empty() || !u->Opaque.empty()) {
    return Error::make(
        "mode=account exige service_url=https://host[:puerto] y spki_sha256 hexadecimal de 64 caracteres");
  }
  std::string_view trust = c.Trust.empty() ? std::string_view("spki") : std::string_view(c.Trust);
  if (trust != "pki" && trust != "spki") return Error::make("trust exige pki o spki");
  if (trust == "spki" && !validPin(c.SPKI)) return errors::kPinMismatch;
  if (trust == "pki" && !c.SPKI.empty()) return Error::make("trust=pki no admite spki_sha256");
  if (!c.LegacySPKI.empty() && !validPin(c.LegacySPKI)) return errors::kPinMismatch;
  return nullptr;
}

Result<Config> parseConfig(std::string_view data) {
  Config c;
  std::set<std::string, std::less<>> seen;
  bool inAlpha = false;

  if (data.starts_with("\xEF\xBB\xBF")) data.remove_prefix(3);

  size_t pos = 0;
  while (pos < data.size()) {
    size_t nl = data.find('\n', pos);
    size_t end = nl == std::string_view::npos ? data.size() : nl;
    if (end - pos >= kMaxLineBuffer) return fail(Error::make("bufio.Scanner: token too long"));
    std::string_view raw = data.substr(pos, end - pos);
    pos = nl == std::string_view::npos ? data.size() : nl + 1;
    if (raw.ends_with('\r')) raw.remove_suffix(1);

    std::string_view line = trimSpace(raw);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;

    if (line.front() == '[' && line.back() == ']' && line.size() >= 2) {
      if (toLower(line.substr(1, line.size() - 2)) != "alpha") {
        return fail(Error::make("seccion desconocida en alpha.ini"));
      }
      inAlpha = true;
      continue;
    }

    size_t eq = line.find('=');
    std::string key = toLower(trimSpace(line.substr(0, eq)));
    if (eq == std::string_view::npos || !inAlpha || seen.contains(key)) {
      return fail(Error::make("linea o clave duplicada en alpha.ini"));
    }
    seen.insert(key);
    std::string value(trimSpace(line.substr(eq + 1)));

    if (key == "server_ip") {
      c.IP = std::move(value);
    } else if (key == "sesskey") {
      c.Sesskey = std::move(value);
    } else if (key == "mac") {
      c.MAC = std::move(value);
    } else if (key == "mode") {
      c.Mode = std::move(value);
    } else if (key == "service_url") {
      c.ServiceURL = std::move(value);
    } else if (key == "spki_sha256") {
      c.SPKI = std::move(value);
    } else if (key == "trust") {
      c.Trust = std::move(value);
    } else if (key == "legacy_spki_sha256") {
      c.LegacySPKI = std::move(value);
    } else {
      return fail(errorf("clave desconocida %q", key));
    }
  }

  if (!ipv4(c.IP)) return fail(Error::make("server_ip exige IPv4 literal canonica, sin puerto"));
  if (!c.Mode.empty() && !equalsAny(c.Mode, {"fixture", "grant", "account"})) {
    return fail(Error::make("mode exige fixture, grant o account"));
  }
  if (c.Mode == "grant" || c.Mode == "account") {
    // The session key comes from the grant in these modes; a configured one, even the
    // default, means the file was written for another mode.
    if (seen.contains("sesskey") || c.MAC != "0") return fail(Error::make("mode=grant exige SIN sesskey y mac=0"));
    c.Sesskey.clear();
  } else if (!canonicalDecimal(c.Sesskey, 1, 2147483647)) {
    return fail(Error::make("sesskey exige entero 1..2147483647"));
  }
  if (!canonicalDecimal(c.MAC, 0, 9223372036854775807ULL)) {
    return fail(Error::make("mac exige entero 0..9223372036854775807"));
  }
  if (c.Mode == "account") {
    if (Error err = validateService(c)) return fail(err);
    return c;
  }
  for (std::string_view k : {"service_url", "spki_sha256", "trust", "legacy_spki_sha256"}) {
    if (seen.contains(k)) return fail(Error::make("servicio TLS exige mode=account"));
  }
  return c;
}

}  // namespace alpha
