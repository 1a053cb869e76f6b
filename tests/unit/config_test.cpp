/*
 * Drives the launcher's configuration parser, its IPv4 rule and its service rules through tables
 * of named cases. Text goes to parseConfig, which yields either a Config compared field by field
 * or an error compared by its exact text. Service rules are also run directly on a Config built in
 * memory, starting from a valid account setup that each case edits. Where two rules are broken
 * together, the expected text fixes which one is reported, so the order of checks is part of what
 * is tested.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "base/format.h"
#include "launcher/config.h"

namespace alpha {

// GoogleTest finds this through argument-dependent lookup when a Config comparison fails. It
// stands outside the unnamed namespace because that lookup ignores using-directives and would not
// see it inside. Quoting the values keeps empty fields and surrounding blanks visible.
void PrintTo(const Config& c, std::ostream* os) {
  *os << "{IP=" << quote(c.IP) << " Sesskey=" << quote(c.Sesskey) << " MAC=" << quote(c.MAC)
      << " Mode=" << quote(c.Mode) << " ServiceURL=" << quote(c.ServiceURL) << " SPKI=" << quote(c.SPKI)
      << " Trust=" << quote(c.Trust) << " LegacySPKI=" << quote(c.LegacySPKI) << "}";
}

namespace {

// Both pins hold the same 64 hexadecimal digits in different case, so a parser that changed the
// spelling of a pin would fail the comparison.
const std::string kPin = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string kPinUpper = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";

// These messages are compared in full, accents and punctuation included, so rewording one in the
// parser means changing it here as well.
const char kSectionErr[] = "seccion desconocida en alpha.ini";
const char kLineErr[] = "linea o clave duplicada en alpha.ini";
const char kIPErr[] = "server_ip exige IPv4 literal canonica, sin puerto";
const char kModeErr[] = "mode exige fixture, grant o account";
const char kGrantErr[] = "mode=grant exige SIN sesskey y mac=0";
const char kSesskeyErr[] = "sesskey exige entero 1..2147483647";
const char kMACErr[] = "mac exige entero 0..9223372036854775807";
const char kTLSErr[] = "servicio TLS exige mode=account";
const char kServiceErr[] =
    "mode=account exige service_url=https://host[:puerto] y spki_sha256 hexadecimal de 64 caracteres";
const char kTrustErr[] = "trust exige pki o spki";
const char kPinErr[] = "certificado del servicio: pin SPKI incorrecto; contacta al administrador";
const char kPkiPinErr[] = "trust=pki no admite spki_sha256";
const char kReadErr[] = "bufio.Scanner: token too long";

// Starts from a default Config, so a case states only the fields that differ. The parameter is a
// plain function pointer, which means the lambdas passed in cannot capture; they can still use
// kPin and kPinUpper because those live at namespace scope.
Config with(void (*edit)(Config&)) {
  Config c;
  edit(c);
  return c;
}

// An empty err marks a case that must parse. Cases that must fail pass {} for want, which is then
// never looked at.
struct ParseCase {
  std::string name;
  std::string input;
  Config want;           // used when err is empty
  std::string err = {};  // exact error text
};

// A failed ASSERT returns from this helper, so the remaining cases of that table are skipped while
// the calling test carries on after the call.
void runCases(const std::vector<ParseCase>& cases) {
  for (const auto& tc : cases) {
    // All failures come from the same few lines below, so the trace is what tells which case they
    // belong to.
    SCOPED_TRACE(tc.name);
    auto got = parseConfig(tc.input);
    if (tc.err.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, tc.want);
    } else {
      ASSERT_FALSE(got.has_value()) << "parsed, want " << tc.err;
      EXPECT_EQ(got.error().text(), tc.err);
    }
  }
}

TEST(ParseConfig, ValidFiles) {
  // The defaults are checked literally first, because with() builds its expected values from the
  // same constructor and a changed default would otherwise go unnoticed.
  const Config defaults;
  EXPECT_EQ(defaults.IP, "127.0.0.1");
  EXPECT_EQ(defaults.Sesskey, "9274");
  EXPECT_EQ(defaults.MAC, "0");
  // Joining the five strings gives an empty result only if each of them is empty.
  EXPECT_EQ(defaults.Mode + defaults.ServiceURL + defaults.SPKI + defaults.Trust + defaults.LegacySPKI, "");
  // The Kelvin sign key is written as two adjacent literals because the E that follows \xAA is
  // itself a hexadecimal digit and would be read as part of the escape.
  runCases({
      {"empty file", "", defaults},
      {"only the header", "[alpha]\n", defaults},
      {"key case-insensitive, value keeps case; CRLF; upper-case header",
       "[ALPHA]\r\nServer_IP = 10.0.0.5\r\nMode = fixture\r\n", with([](Config& c) {
         c.IP = "10.0.0.5";
         c.Mode = "fixture";
       })},
      {"byte order mark before the header", "\xEF\xBB\xBF[alpha]\nserver_ip=10.0.0.5\n",
       with([](Config& c) { c.IP = "10.0.0.5"; })},
      {"comments, blank lines and indentation", "; top\n\n\t[alpha]  \n  # note = x\n ;mac=x\n   mac =  42 \n",
       with([](Config& c) { c.MAC = "42"; })},
      {"repeated header", "[alpha]\nmac=1\n[Alpha]\nsesskey=77\n", with([](Config& c) {
         // The second header continues the section rather than starting afresh, so mac from before
         // it is kept.
         c.MAC = "1";
         c.Sesskey = "77";
       })},
      {"last line without line feed, lone CR at its end", "[alpha]\nmac=7\r", with([](Config& c) { c.MAC = "7"; })},
      {"largest sesskey and mac", "[alpha]\nsesskey=2147483647\nmac=9223372036854775807\n", with([](Config& c) {
         // These are 2^31 - 1 and 2^63 - 1, the upper ends of the two ranges. The fields are
         // strings and hold the digits as written.
         c.Sesskey = "2147483647";
         c.MAC = "9223372036854775807";
       })},
      {"grant clears the session key; mac=0 may be written", "[alpha]\nmode=grant\nmac=0\n", with([](Config& c) {
         c.Mode = "grant";
         // The file has no sesskey line, yet the default 9274 must not survive: grant and account
         // modes both end with an empty session key.
         c.Sesskey = "";
       })},
      {"account with a pin, scheme in capitals, port",
       "[alpha]\nmode=account\nservice_url=HTTPS://acct.example:8443\nspki_sha256=" + kPinUpper +
           "\nlegacy_spki_sha256=" + kPin + "\n",
       with([](Config& c) {
         c.Mode = "account";
         c.Sesskey = "";
         // The scheme is accepted in capitals but stored as typed, as are the pins below.
         c.ServiceURL = "HTTPS://acct.example:8443";
         c.SPKI = kPinUpper;
         c.LegacySPKI = kPin;
       })},
      {"account with pki trust and no pin key", "[alpha]\nmode=account\nservice_url=https://acct.example\ntrust=pki\n",
       with([](Config& c) {
         c.Mode = "account";
         c.Sesskey = "";
         c.ServiceURL = "https://acct.example";
         // SPKI stays empty here, since pki trust refuses a pin that is set.
         c.Trust = "pki";
       })},
      // U+00A0, U+3000, U+2003 and U+0085 are white space and are trimmed.
      {"unicode white space around key and value",
       "[alpha]\n\xC2\xA0server_ip\xE3\x80\x80=\xE2\x80\x83 10.0.0.9\xC2\x85\n",
       with([](Config& c) { c.IP = "10.0.0.9"; })},
      // U+212A KELVIN SIGN lower-cases to "k".
      {"unicode lower-casing of keys",
       "[alpha]\nSESS\xE2\x84\xAA"
       "EY=12\n",
       with([](Config& c) { c.Sesskey = "12"; })},
  });
}

TEST(ParseConfig, LineErrors) {
  // Splitting happens at the first =, so "sesskey = =5" gives the value "=5", which fails the
  // integer rule. A semicolon after a value belongs to it, so mac becomes "1 ; one". In the error
  // text the key appears lower-cased, and an invalid byte such as \xFF appears as U+FFFD, the
  // bytes EF BF BD.
  runCases({
      {"unknown section", "[general]\n", {}, kSectionErr},
      {"blanks inside the brackets", "[ alpha ]\n", {}, kSectionErr},
      {"empty section name", "[]\n", {}, kSectionErr},
      {"unknown section after a valid one", "[alpha]\nmac=1\n[rirev]\n", {}, kSectionErr},
      {"key before any header", "server_ip=10.0.0.5\n[alpha]\n", {}, kLineErr},
      {"line without =", "[alpha]\nserver_ip\n", {}, kLineErr},
      {"lone bracket is a key line", "[alpha]\n[\n", {}, kLineErr},
      {"repeated key under a repeated header",
       "[alpha]\nserver_ip=10.0.0.5\n[alpha]\nSERVER_IP = 10.0.0.6\n",
       {},
       kLineErr},
      {"repeated key with an empty first value", "[alpha]\ntrust=\ntrust=pki\n", {}, kLineErr},
      {"unknown key", "[alpha]\nColor = red\n", {}, "clave desconocida \"color\""},
      {"empty key", "[alpha]\n = 1\n", {}, "clave desconocida \"\""},
      {"no comment after a value", "[alpha]\nmac=1 ; one\n", {}, kMACErr},
      {"value is split at the first =", "[alpha]\nsesskey = =5\n", {}, kSesskeyErr},
      {"quotes are kept", "[alpha]\nmode=\"fixture\"\n", {}, kModeErr},
      {"unknown key quoted with escapes", "[alpha]\nA\tB\x01=1\n", {}, "clave desconocida \"a\\tb\\x01\""},
      {"unknown key lower-cased beyond ASCII",
       "[alpha]\n\xC3\x89"
       "CLAIR=1\n",
       {},
       "clave desconocida \"\xC3\xA9"
       "clair\""},
      {"invalid UTF-8 in a key", "[alpha]\nk\xFF=1\n", {}, "clave desconocida \"k\xEF\xBF\xBD\""},
      // U+200B is not white space.
      {"zero-width space is kept", "[alpha]\nserver_ip=10.0.0.5\xE2\x80\x8B\n", {}, kIPErr},
      {"a line error comes before the final checks",
       "[alpha]\nserver_ip=bad\nmode=x\ncolor=1\n",
       {},
       "clave desconocida \"color\""},
  });
}

TEST(ParseConfig, FinalChecks) {
  // Presence counts, not only value: grant mode refuses sesskey=9274 although that equals the
  // default, and an empty trust line still counts as a TLS key. The number limits are tried one
  // past the end, 2^31 and 2^63, and at 2^64, which would wrap to 0 in 64-bit arithmetic and look
  // valid if overflow were missed.
  runCases({
      {"ip with leading zero", "[alpha]\nserver_ip=010.0.0.5\n", {}, kIPErr},
      {"ip with port", "[alpha]\nserver_ip=10.0.0.5:7000\n", {}, kIPErr},
      {"unspecified ip", "[alpha]\nserver_ip=0.0.0.0\n", {}, kIPErr},
      {"multicast ip", "[alpha]\nserver_ip=239.1.1.1\n", {}, kIPErr},
      {"broadcast ip", "[alpha]\nserver_ip=255.255.255.255\n", {}, kIPErr},
      {"empty ip", "[alpha]\nserver_ip=\n", {}, kIPErr},
      {"mode is case-sensitive", "[alpha]\nmode=Account\n", {}, kModeErr},
      {"grant with the default sesskey written out", "[alpha]\nmode=grant\nsesskey=9274\n", {}, kGrantErr},
      {"grant with an empty sesskey line", "[alpha]\nmode=grant\nsesskey=\n", {}, kGrantErr},
      {"account with a mac", "[alpha]\nmode=account\nmac=5\nservice_url=https://h\nspki_sha256=" + kPin, {}, kGrantErr},
      {"grant with mac 00", "[alpha]\nmode=grant\nmac=00\n", {}, kGrantErr},
      {"sesskey 0", "[alpha]\nsesskey=0\n", {}, kSesskeyErr},
      {"sesskey 01", "[alpha]\nsesskey=01\n", {}, kSesskeyErr},
      {"sesskey too large", "[alpha]\nsesskey=2147483648\n", {}, kSesskeyErr},
      {"sesskey with sign", "[alpha]\nsesskey=+5\n", {}, kSesskeyErr},
      {"sesskey empty", "[alpha]\nsesskey=\n", {}, kSesskeyErr},
      {"sesskey huge", "[alpha]\nsesskey=99999999999999999999999\n", {}, kSesskeyErr},
      {"mac 00", "[alpha]\nmac=00\n", {}, kMACErr},
      {"mac +1", "[alpha]\nmac=+1\n", {}, kMACErr},
      {"mac -0", "[alpha]\nmac=-0\n", {}, kMACErr},
      {"mac too large", "[alpha]\nmac=9223372036854775808\n", {}, kMACErr},
      {"mac far too large", "[alpha]\nmac=18446744073709551616\n", {}, kMACErr},
      {"empty trust outside account mode", "[alpha]\ntrust=\n", {}, kTLSErr},
      {"legacy pin in grant mode", "[alpha]\nmode=grant\nlegacy_spki_sha256=" + kPin + "\n", {}, kTLSErr},
      {"service url in fixture mode", "[alpha]\nmode=fixture\nservice_url=https://h\n", {}, kTLSErr},
      {"service url with a trailing slash",
       "[alpha]\nmode=account\nservice_url=https://h/\nspki_sha256=" + kPin,
       {},
       kServiceErr},
      {"account without service url", "[alpha]\nmode=account\nspki_sha256=" + kPin, {}, kServiceErr},
      {"account without pin", "[alpha]\nmode=account\nservice_url=https://h\n", {}, kPinErr},
      {"pki trust with a pin",
       "[alpha]\nmode=account\nservice_url=https://h\ntrust=pki\nspki_sha256=" + kPin,
       {},
       kPkiPinErr},
  });
}

TEST(ParseConfig, FinalChecksRunInOrder) {
  // The first input breaks both the address and the mode rule and must report the address.
  // Together the cases fix the order: address, mode, then the grant rule or the sesskey rule, then
  // mac, then the TLS and service rules.
  runCases({
      {"ip before mode", "[alpha]\nserver_ip=0.0.0.0\nmode=x\n", {}, kIPErr},
      {"mode before sesskey", "[alpha]\nmode=x\nsesskey=0\n", {}, kModeErr},
      {"grant rule replaces the sesskey rule", "[alpha]\nmode=grant\nsesskey=abc\n", {}, kGrantErr},
      {"sesskey before mac", "[alpha]\nsesskey=0\nmac=x\n", {}, kSesskeyErr},
      {"mac before the TLS keys", "[alpha]\nmac=x\ntrust=pki\n", {}, kMACErr},
      {"grant rule before the service rules", "[alpha]\nmode=account\nsesskey=1\n", {}, kGrantErr},
      {"mac before the service rules", "[alpha]\nmac=x\nmode=fixture\n", {}, kMACErr},
  });
}

TEST(ParseConfig, PinErrorIsTheSharedValue) {
  auto got = parseConfig("[alpha]\nmode=account\nservice_url=https://h\nspki_sha256=abc\n");
  ASSERT_FALSE(got.has_value());
  // runCases compares only text; this checks that the error is recognisable as the shared value,
  // so callers need not match on its wording.
  EXPECT_TRUE(is(got.error(), errors::kPinMismatch));
  // Other errors carry only their text.
  auto other = parseConfig("[alpha]\nmode=account\nservice_url=https://h\ntrust=pki\nspki_sha256=" + kPin);
  ASSERT_FALSE(other.has_value());
  EXPECT_FALSE(is(other.error(), errors::kPinMismatch));
}

// A line together with its line break must fit in a 64 KiB read buffer: 65535 bytes
// (a carriage return included) is the longest line, whether or not a line feed ends it.
TEST(ParseConfig, LineLengthLimit) {
  // Builds a comment line of exactly n bytes, the # included. n must be at least 1, because n - 1
  // is unsigned and would wrap at 0.
  auto comment = [](size_t n) { return "#" + std::string(n - 1, 'x'); };
  const Config defaults;
  // The carriage return counts towards the limit: 65534 + 1 still fits, 65535 + 1 does not. In the
  // last case "mac=" and 65531 digits make 65535 bytes, so the line is read and the number is
  // refused instead. Lines are handled as they are read, which is why a bad section before an
  // over-long line is the error reported.
  runCases({
      {"65535 bytes and LF", "[alpha]\n" + comment(65535) + "\n", defaults},
      {"65535 bytes at the end", "[alpha]\n" + comment(65535), defaults},
      {"65534 bytes and CRLF", "[alpha]\n" + comment(65534) + "\r\n", defaults},
      {"the mark does not count", "\xEF\xBB\xBF" + comment(65535) + "\n[alpha]\n", defaults},
      {"65536 bytes and LF", "[alpha]\n" + comment(65536) + "\n", {}, kReadErr},
      {"65536 bytes at the end", "[alpha]\n" + comment(65536), {}, kReadErr},
      {"65535 bytes and CRLF", "[alpha]\n" + comment(65535) + "\r\n", {}, kReadErr},
      {"65537 bytes", "[alpha]\n" + comment(65537) + "\n", {}, kReadErr},
      {"an earlier line error wins", "[other]\n" + comment(70000), {}, kSectionErr},
      {"the long line stops parsing", comment(70000) + "\n[other]\n", {}, kReadErr},
      {"a long value is read whole", "[alpha]\nmac=" + std::string(65531, '1') + "\n", {}, kMACErr},
  });
}

TEST(IPv4, Rule) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"127.0.0.1", true},        {"10.0.0.5", true},        {"192.168.100.200", true},
      {"0.1.2.3", true},          {"223.255.255.255", true}, {"240.0.0.1", true},
      {"255.255.255.254", true},  {"1.0.0.0", true},         {"", false},
      {"0.0.0.0", false},         {"224.0.0.0", false},      {"239.255.255.255", false},
      {"255.255.255.255", false}, {"1.2.3", false},          {"1.2.3.4.5", false},
      {"01.2.3.4", false},        {"1.2.3.00", false},       {"1.2.3.256", false},
      {"1000.2.3.4", false},      {"1.2.3.4:80", false},     {" 1.2.3.4", false},
      {"1.2.3.4 ", false},        {"::ffff:1.2.3.4", false}, {"::1", false},
      {"1.2.3.4%eth0", false},    {"1..2.3", false},         {"1.2.3.", false},
      {".1.2.3", false},          {"+1.2.3.4", false},       {"1.2.3.0x1", false},
      {"localhost", false},       {"1.2.3.4/24", false},
  };
  for (const auto& tc : cases) EXPECT_EQ(ipv4(tc.text), tc.ok) << quote(tc.text);
}

// A setup that passes every service rule, with Trust left empty and a pin present. Cases change
// only what they test, so an error can be traced to the edit.
Config account() {
  Config c;
  c.Mode = "account";
  c.Sesskey = "";
  c.ServiceURL = "https://acct.example";
  c.SPKI = kPin;
  return c;
}

TEST(ValidateService, Rules) {
  struct Case {
    std::string name;
    void (*edit)(Config&);
    std::string err;  // empty: valid
  };
  // The wrong pins isolate length from content: substr(1) leaves 63 digits, adding 00 makes 66,
  // and the one starting with g has the right 64 characters with a single bad digit.
  const std::vector<Case> cases = {
      {"valid", [](Config&) {}, ""},
      {"scheme in capitals, port", [](Config& c) { c.ServiceURL = "HTTPS://Acct.Example:8443"; }, ""},
      {"IPv6 host", [](Config& c) { c.ServiceURL = "https://[::1]:8443"; }, ""},
      {"empty port", [](Config& c) { c.ServiceURL = "https://acct.example:"; }, ""},
      {"empty url", [](Config& c) { c.ServiceURL = ""; }, kServiceErr},
      {"http", [](Config& c) { c.ServiceURL = "http://acct.example"; }, kServiceErr},
      {"no host", [](Config& c) { c.ServiceURL = "https://"; }, kServiceErr},
      {"only a port", [](Config& c) { c.ServiceURL = "https://:443"; }, kServiceErr},
      {"opaque", [](Config& c) { c.ServiceURL = "https:acct.example"; }, kServiceErr},
      {"user information", [](Config& c) { c.ServiceURL = "https://u@acct.example"; }, kServiceErr},
      {"root path", [](Config& c) { c.ServiceURL = "https://acct.example/"; }, kServiceErr},
      {"path", [](Config& c) { c.ServiceURL = "https://acct.example/v1"; }, kServiceErr},
      {"bare ?", [](Config& c) { c.ServiceURL = "https://acct.example?"; }, kServiceErr},
      {"query", [](Config& c) { c.ServiceURL = "https://acct.example?a=b"; }, kServiceErr},
      {"fragment", [](Config& c) { c.ServiceURL = "https://acct.example#x"; }, kServiceErr},
      {"bad port", [](Config& c) { c.ServiceURL = "https://acct.example:https"; }, kServiceErr},
      {"space in host", [](Config& c) { c.ServiceURL = "https://acct example"; }, kServiceErr},
      {"explicit spki", [](Config& c) { c.Trust = "spki"; }, ""},
      {"trust in capitals", [](Config& c) { c.Trust = "PKI"; }, kTrustErr},
      {"unknown trust", [](Config& c) { c.Trust = "none"; }, kTrustErr},
      {"pin in capitals", [](Config& c) { c.SPKI = kPinUpper; }, ""},
      {"empty pin", [](Config& c) { c.SPKI = ""; }, kPinErr},
      {"short pin", [](Config& c) { c.SPKI = kPin.substr(1); }, kPinErr},
      {"long pin", [](Config& c) { c.SPKI = kPin + "00"; }, kPinErr},
      {"pin not hex", [](Config& c) { c.SPKI = "g" + kPin.substr(1); }, kPinErr},
      {"pki without pin",
       [](Config& c) {
         c.Trust = "pki";
         // The pin from account() has to be cleared, or the case would end in the pki-with-pin
         // error.
         c.SPKI = "";
       },
       ""},
      {"pki with pin", [](Config& c) { c.Trust = "pki"; }, kPkiPinErr},
      {"legacy pin", [](Config& c) { c.LegacySPKI = kPinUpper; }, ""},
      {"bad legacy pin", [](Config& c) { c.LegacySPKI = "00"; }, kPinErr},
      {"bad legacy pin with pki",
       [](Config& c) {
         c.Trust = "pki";
         c.SPKI = "";
         // Choosing pki drops the main pin but not the check on the legacy one, so a malformed
         // value is still refused.
         c.LegacySPKI = "zz";
       },
       kPinErr},
      // Order of the rules.
      {"url before trust",
       [](Config& c) {
         c.ServiceURL = "x";
         c.Trust = "x";
       },
       kServiceErr},
      {"trust before pin",
       [](Config& c) {
         c.Trust = "x";
         c.SPKI = "";
       },
       kTrustErr},
      {"pki pin before legacy",
       [](Config& c) {
         c.Trust = "pki";
         // SPKI keeps the pin from account(), so two rules are broken and the pki one must be
         // reported first.
         c.LegacySPKI = "zz";
       },
       kPkiPinErr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A fresh setup per case keeps one edit from reaching the next.
    Config c = account();
    tc.edit(c);
    Error err = validateService(c);
    // A valid setup returns an error with empty text, so one comparison serves both outcomes.
    EXPECT_EQ(err.text(), tc.err);
    // Matching text is not enough for pin failures; each must also be identifiable as the shared
    // error value.
    if (tc.err == kPinErr) {
      EXPECT_TRUE(is(err, errors::kPinMismatch));
    }
  }
}

}  // namespace
}  // namespace alpha
