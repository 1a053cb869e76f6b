/*
 * Turns URL text into a URL value by cutting the text at its delimiters first and percent-decoding
 * each piece afterwards, so an escaped delimiter cannot move a boundary. parseURL takes off the
 * fragment, parseWithoutFragment the scheme, query and authority, and parseAuthority and parseHost
 * the user, host and port. shouldEscape is the one table behind both decoding and encoding. A
 * decoded path or fragment is encoded again and compared with its input; the input text is stored
 * beside it only when the two differ. Failures travel back as values, and parseURL adds the
 * offending text to them.
 */
#include "net/url.h"

#include "base/format.h"
#include "base/text.h"

namespace alpha {

namespace {

// Which part of a URL a text belongs to; each allows different unescaped characters.
enum class Part { Path, Host, Zone, UserPassword, Fragment };

// REQUIRES: isHexDigit(c).
uint8_t unhex(char c) { return static_cast<uint8_t>(hexDigitValue(c)); }

bool isAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// A byte that no case lists ends at the final return and is escaped; that covers "%", space,
// control bytes and everything from 0x80 up.
bool shouldEscape(unsigned char c, Part part) {
  if (isAlnum(c)) return false;
  if (part == Part::Host || part == Part::Zone) {
    // Sub-delimiters are part of a registered name; ":" and "[]" belong to the port and
    // IPv6 forms; "<>" and '"' cannot be %-escaped in a host, so they pass as they are.
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '[':
      case ']':
      case '<':
      case '>':
      case '"': return false;
      default: break;
    }
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~': return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      // For a host or zone only "/", "?" and "@" get this far, and they fall through to be
      // escaped.
      switch (part) {
        // "/" counts as plain here, so a path decoded from "%2F" is not encoded back to it; the
        // RawPath comparison in parseWithoutFragment relies on noticing that.
        case Part::Path: return c == '?';
        // Each of these would end the userinfo or split the name from the password if written
        // bare.
        case Part::UserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Part::Fragment: return false;
        default: break;
      }
      break;
    default: break;
  }
  if (part == Part::Fragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  return true;
}

Error escapeError(std::string_view s) { return errorf("invalid URL escape %s", quote(s)); }

// Works in two passes: the first validates every escape and counts them, so the second can decode
// without any checks. "+" is copied as it stands, not turned into a space.
Result<std::string> unescape(std::string_view s, Part part) {
  size_t percents = 0;
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '%') {
      ++percents;
      // substr clamps at the end of the text, so a cut-off escape such as "%4" is quoted as it
      // stands in the error.
      if (i + 2 >= s.size() || !isHexDigit(s[i + 1]) || !isHexDigit(s[i + 2])) return fail(escapeError(s.substr(i, 3)));
      std::string_view esc = s.substr(i, 3);
      // A host may %-escape only non-ASCII bytes, and "%25" for the zone of an IPv6
      // literal; a zone may escape only what it could also hold unescaped.
      if (part == Part::Host && unhex(s[i + 1]) < 8 && esc != "%25") return fail(escapeError(esc));
      // "%20" passes through the explicit test for a space and "%41" because "A" is plain in a
      // host; "%2F" and "%C3" are refused.
      if (part == Part::Zone) {
        unsigned char v = static_cast<unsigned char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
        if (esc != "%25" && v != ' ' && shouldEscape(v, Part::Host)) return fail(escapeError(esc));
      }
      i += 3;
    } else {
      unsigned char c = static_cast<unsigned char>(s[i]);
      // Bytes from 0x80 up may stand unescaped in a host, although escape() would encode them.
      if ((part == Part::Host || part == Part::Zone) && c < 0x80 && shouldEscape(c, part)) {
        return fail(errorf("invalid character %s in host name", quote(s.substr(i, 1))));
      }
      ++i;
    }
  }
  if (percents == 0) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out += static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
      // Skips the two hex digits; the loop's own increment steps past the "%".
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Writes uppercase hex digits: byte 0xE9 gives indexes 14 and 9, hence "%E9". Input with lowercase
// digits therefore never matches its re-encoded form.
std::string escape(std::string_view s, Part part) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (shouldEscape(c, part)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

bool hasControlByte(std::string_view s) {
  for (char ch : s) {
    // Where char is signed, bytes from 0x80 up would compare below ' ' without this cast and be
    // taken for control bytes.
    unsigned char c = static_cast<unsigned char>(ch);
    if (c < ' ' || c == 0x7f) return true;
  }
  return false;
}

// An empty text, or ":" followed by digits only.
bool validOptionalPort(std::string_view port) {
  // A lone ":" passes as well, since the loop below then has no characters to reject.
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Four decimal fields 0..255 without leading zeros.
bool dottedQuad(std::string_view s) {
  int fields = 0;
  size_t i = 0;
  while (true) {
    size_t start = i;
    unsigned v = 0;
    // The three-digit cap bounds v at 999. In "1234" the scan stops after 123, and the leftover
    // "4" then fails the test for "." or for the end of the text.
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3)
      v = v * 10 + static_cast<unsigned>(s[i++] - '0');
    size_t len = i - start;
    if (len == 0 || v > 255 || (len > 1 && s[start] == '0')) return false;
    if (++fields == 4) return i == s.size();
    if (i >= s.size() || s[i] != '.') return false;
    ++i;
  }
}

// An IPv6 address in any of its textual forms (with "::", with a dotted IPv4 tail),
// optionally followed by "%" and a non-empty zone.
bool validIPv6(std::string_view s) {
  if (size_t pct = s.find('%'); pct != std::string_view::npos) {
    if (pct + 1 == s.size()) return false;
    s = s.substr(0, pct);
  }
  int groups = 0;
  bool ellipsis = false;
  size_t i = 0;
  // The loop below expects each round to begin with a hex digit, so a leading "::" is consumed
  // here; a single leading ":" fails there.
  if (s.starts_with("::")) {
    ellipsis = true;
    i = 2;
  }
  while (i < s.size()) {
    size_t start = i;
    while (i < s.size() && isHexDigit(s[i]) && i - start < 4) ++i;
    if (i == start) return false;
    if (i < s.size() && s[i] == '.') {
      if (!dottedQuad(s.substr(start))) return false;
      groups += 2;
      break;
    }
    ++groups;
    if (i == s.size()) break;
    if (s[i] != ':') return false;
    ++i;
    if (i < s.size() && s[i] == ':') {
      // With two "::" it would be undecidable how many zero groups each stands for.
      if (ellipsis) return false;
      ellipsis = true;
      ++i;
    } else if (i == s.size()) {
      return false;
    }
  }
  // "::" stands for at least one group of zeros.
  return ellipsis ? groups <= 7 : groups == 8;
}

Result<std::string> parseHost(std::string_view host) {
  if (host.starts_with("[")) {
    // Whatever follows the last "]" must be empty or a port. Brackets and port stay in the result:
    // "[fe80::1%25en0]:80" becomes "[fe80::1%en0]:80".
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return fail(Error::make("missing ']' in host"));
    std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) return fail(errorf("invalid port %s after host", quote(colonPort)));
    std::string_view literal = host.substr(1, close - 1);
    // "%25" introduces the zone, which may %-escape more than the address may.
    size_t zone = literal.find("%25");
    auto address = unescape(literal.substr(0, zone), Part::Host);
    if (!address) return fail(address.error());
    std::string unescaped = *address;
    if (zone != std::string_view::npos) {
      // The slice keeps its "%25", which decodes to the "%" that validIPv6 looks for as the start
      // of the zone.
      auto zonePart = unescape(literal.substr(zone), Part::Zone);
      if (!zonePart) return fail(zonePart.error());
      unescaped += *zonePart;
    }
    if (!validIPv6(unescaped)) return fail(Error::make("invalid IP-literal"));
    return "[" + unescaped + "]" + std::string(colonPort);
  }
  // Brackets belong only around an IPv6 literal, and only one ":" (before the port) fits
  // in any other host.
  if (size_t bracket = host.find_first_of("[]"); bracket != std::string_view::npos) {
    return fail(errorf("invalid character %s in host name", quote(host.substr(bracket, 1))));
  }
  // Searching for the first ":" is what enforces the single colon: "a:1:80" yields ":1:80", which
  // is no valid port.
  if (size_t colon = host.find(':'); colon != std::string_view::npos) {
    std::string_view colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) return fail(errorf("invalid port %s after host", quote(colonPort)));
  }
  return unescape(host, Part::Host);
}

// Runs on the still encoded text, hence "%" is allowed; non-ASCII bytes must arrive escaped.
bool validUserinfo(std::string_view s) {
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (isAlnum(c)) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@': continue;
      default: return false;
    }
  }
  return true;
}

Error parseAuthority(std::string_view authority, URL& url) {
  // The last "@" separates the host, so in "a@b@host" the userinfo is "a@b".
  size_t at = authority.rfind('@');
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return host.error();
  url.Host = std::move(*host);
  if (at == std::string_view::npos) return nullptr;
  std::string_view userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) return Error::make("net/url: invalid userinfo");
  Userinfo user;
  // The first ":" splits, so "u:p:q" has the password "p:q". Splitting before decoding keeps a
  // "%3A" inside the name.
  size_t colon = userinfo.find(':');
  auto name = unescape(userinfo.substr(0, colon), Part::UserPassword);
  if (!name) return name.error();
  user.Username = std::move(*name);
  if (colon != std::string_view::npos) {
    auto password = unescape(userinfo.substr(colon + 1), Part::UserPassword);
    if (!password) return password.error();
    user.Password = std::move(*password);
    // Tells "u:@host", with an empty password, from "u@host", with none.
    user.PasswordSet = true;
  }
  url.User = std::move(user);
  return nullptr;
}

// Splits off a leading "scheme:"; a text whose first ":" is not preceded by a valid
// scheme has none.
Error splitScheme(std::string_view raw, std::string& scheme, std::string_view& rest) {
  // Every exit that finds no scheme leaves the whole text in rest, which is a view into raw and
  // owns nothing.
  rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return nullptr;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error::make("missing protocol scheme");
      scheme.assign(raw.substr(0, i));
      for (char& s : scheme) s = asciiLower(s);
      rest = raw.substr(i + 1);
    }
    // The first byte that cannot be part of a scheme ends the search, so the ":" in "a/b:c" is
    // never reached.
    return nullptr;
  }
  return nullptr;
}

Result<URL> parseWithoutFragment(std::string_view raw) {
  if (hasControlByte(raw)) return fail(Error::make("net/url: invalid control character in URL"));
  URL url;
  if (raw == "*") {
    url.Path = "*";
    return url;
  }
  std::string_view rest;
  if (Error err = splitScheme(raw, url.Scheme, rest)) return fail(err);

  if (rest.ends_with('?') && rest.find('?') == rest.size() - 1) {
    url.ForceQuery = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    url.RawQuery.assign(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with('/')) {
    if (!url.Scheme.empty()) {
      // A rootless path after a scheme is opaque data ("mailto:x@y").
      url.Opaque.assign(rest);
      return url;
    }
    // "cache_object:foo/bar" is a malformed scheme, not a relative path.
    std::string_view segment = rest.substr(0, rest.find('/'));
    // Only the first segment matters: "./a:b" passes because its first segment is ".".
    if (segment.find(':') != std::string_view::npos) {
      return fail(Error::make("first path segment in URL cannot contain colon"));
    }
  }

  if ((!url.Scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (Error err = parseAuthority(authority, url)) return fail(err);
  } else if (!url.Scheme.empty() && rest.starts_with('/')) {
    url.OmitHost = true;
  }

  auto path = unescape(rest, Part::Path);
  if (!path) return fail(path.error());
  url.Path = std::move(*path);
  // "/a%20b" encodes back to itself and leaves RawPath empty. "/a%2Fb" decodes to "/a/b", which
  // encodes differently, so the original spelling is kept.
  if (escape(url.Path, Part::Path) != rest) url.RawPath.assign(rest);
  return url;
}

// "host:port" split at the last ":" when a valid port follows it.
std::pair<std::string_view, std::string_view> splitHostPort(std::string_view hostPort) {
  std::string_view host = hostPort, port;
  // In "[::1]" the last ":" is followed by "1]", which is no port, so the whole text stays the
  // host and only loses its brackets below. The returned views point into the argument, so
  // Hostname and Port copy them.
  if (size_t colon = host.rfind(':'); colon != std::string_view::npos && validOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  return {host, port};
}

}  // namespace

std::string URL::Hostname() const { return std::string(splitHostPort(Host).first); }

std::string URL::Port() const { return std::string(splitHostPort(Host).second); }

Result<URL> parseURL(std::string_view raw) {
  size_t hash = raw.find('#');
  std::string_view beforeFragment = raw.substr(0, hash);
  auto url = parseWithoutFragment(beforeFragment);
  if (!url) return fail(errorf("parse %s: %w", quote(beforeFragment), url.error()));
  // A bare trailing "#" leaves Fragment empty, just like no "#" at all.
  if (hash == std::string_view::npos || hash + 1 == raw.size()) return url;
  std::string_view fragment = raw.substr(hash + 1);
  auto decoded = unescape(fragment, Part::Fragment);
  if (!decoded) return fail(errorf("parse %s: %w", quote(raw), decoded.error()));
  url->Fragment = std::move(*decoded);
  // For the fragment "a'b" the encoder gives "a%27b", so RawFragment keeps the text as written.
  if (escape(url->Fragment, Part::Fragment) != fragment) url->RawFragment.assign(fragment);
  return url;
}

}  // namespace alpha
