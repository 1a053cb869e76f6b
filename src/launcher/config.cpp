/*
 * Turns INI text into a checked Config or stops with an error. parseConfig first reads the lines,
 * storing raw values and recording the keys it meets, and checks the values after the loop, so key
 * order in the file does not matter. The set of recorded keys outlives the loop because the mode
 * rules ask whether a key was written, which the defaults in Config would hide. Account mode
 * finishes in validateService, while the other modes refuse the service keys.
 */
#include "launcher/config.h"

#include <cstdint>
#include <set>

#include "base/bytes.h"
#include "base/format.h"
#include "base/text.h"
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
      // Skipping a single byte keeps the loop moving and lets decoding resume at the next possible
      // character.
      ++i;
    } else {
      appendUtf8(out, lowerRune(r));
      i += n;
    }
  }
  return out;
}

// Digits only, no sign, no leading zero, value in [min, max].
bool canonicalDecimal(std::string_view s, uint64_t min, uint64_t max) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so v never passes max or wraps. With max 2147483647 and v
    // 214748364, a next digit 7 gives a limit of 214748364 and passes, while 8 gives 214748363 and
    // is refused. max must be at least 9, or max - d could wrap.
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
    // Stopping after three digits keeps v at 999 or less; in "1234" the leftover 4 then fails the
    // dot or end test.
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
  // An empty pin fails here too, so spki trust, the default, cannot be used without one.
  if (trust == "spki" && !validPin(c.SPKI)) return errors::kPinMismatch;
  if (trust == "pki" && !c.SPKI.empty()) return Error::make("trust=pki no admite spki_sha256");
  // Checked under both kinds of trust, since pki forbids just the current pin.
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
    // Measured before trimming and before comments are skipped, so an overlong comment line also
    // fails.
    if (end - pos >= kMaxLineBuffer) return fail(Error::make("bufio.Scanner: token too long"));
    std::string_view raw = data.substr(pos, end - pos);
    // Moved on before the continue statements below, which would otherwise read the same line
    // forever.
    pos = nl == std::string_view::npos ? data.size() : nl + 1;
    if (raw.ends_with('\r')) raw.remove_suffix(1);

    std::string_view line = trimSpace(raw);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;

    if (line.front() == '[' && line.back() == ']' && line.size() >= 2) {
      // Case is ignored but inner spaces are not: "[ALPHA]" matches and "[ alpha ]" is refused.
      if (toLower(line.substr(1, line.size() - 2)) != "alpha") {
        return fail(Error::make("seccion desconocida en alpha.ini"));
      }
      inAlpha = true;
      continue;
    }

    size_t eq = line.find('=');
    std::string key = toLower(trimSpace(line.substr(0, eq)));
    // The missing '=' must be refused before the value is cut out: npos + 1 wraps to 0 and would
    // take the whole line as the value.
    if (eq == std::string_view::npos || !inAlpha || seen.contains(key)) {
      return fail(Error::make("linea o clave duplicada en alpha.ini"));
    }
    // Recorded even when the value is empty, so "sesskey=" counts as written in the mode checks.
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

  // Keys left out keep their Config defaults and pass through the same checks, so an empty file
  // yields a valid result.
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
  // Presence is what counts here: even an empty "trust=" is refused outside account mode.
  for (std::string_view k : {"service_url", "spki_sha256", "trust", "legacy_spki_sha256"}) {
    if (seen.contains(k)) return fail(Error::make("servicio TLS exige mode=account"));
  }
  return c;
}

}  // namespace alpha
