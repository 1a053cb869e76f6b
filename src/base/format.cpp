/*
 * Expands printf-like directives by Go's conventions, over arguments that know their own kind.
 * formatArgs scans the format, gathers flags, width and precision in a Directive and hands each
 * argument to formatOne, which builds the body for the verb and lets pad bring it to the width. A
 * mismatch between format and arguments is not reported as a failure: it shows in the output as
 * text starting with "%!". Errors given to %w are also collected for the caller during the same
 * pass.
 */
#include "base/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/utf8.h"

namespace alpha {

namespace {

// Go's unicode.IsPrint for runes above ASCII, approximated by excluding the control,
// format, separator, private-use and non-character ranges.
bool printableRune(uint32_t r) {
  if (r < 0x20 || r == 0x7f) return false;
  if (r < 0x7f) return true;
  if (r <= 0xa0 || r == 0xad) return false;
  if ((r >= 0x2000 && r <= 0x200f) || (r >= 0x2028 && r <= 0x202f) || (r >= 0x205f && r <= 0x206f)) return false;
  if (r == 0x3000 || r == 0xfeff || (r >= 0xfff9 && r <= 0xfffb) || r == 0xfffe || r == 0xffff) return false;
  if (r >= 0xe000 && r <= 0xf8ff) return false;
  if (r >= 0xe0000) return false;
  if (r == 0x061c || r == 0x180e) return false;
  return true;
}

const char kHexLower[] = "0123456789abcdef";
const char kHexUpper[] = "0123456789ABCDEF";

// Tries the named escapes first, then the quote, then the rune as it is, and a numeric escape
// last. Only the surrounding quote character is escaped: a ' stays plain between double quotes.
void appendQuotedRune(std::string& out, uint32_t r, char quoteChar) {
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    case '\\': out += "\\\\"; return;
    default: break;
  }
  if (r == static_cast<uint32_t>(quoteChar)) {
    out += '\\';
    out += quoteChar;
    return;
  }
  if (printableRune(r)) {
    appendUtf8(out, r);
    return;
  }
  if (r < 0x20 || r == 0x7f) {
    out += "\\x";
    out += kHexLower[r >> 4];
    out += kHexLower[r & 15];
  } else if (r < 0x10000) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHexLower[(r >> shift) & 15];
  } else {
    out += "\\U";
    for (int shift = 28; shift >= 0; shift -= 4) out += kHexLower[(r >> shift) & 15];
  }
}

// Width and precision are -1 when not given, because a precision of 0 has a meaning of its own:
// "%.0f" prints no decimals, "%f" prints six.
struct Directive {
  bool minus = false, plus = false, space = false, zero = false, sharp = false;
  int width = -1;
  int precision = -1;
};

void pad(std::string& out, std::string_view body, const Directive& sp, bool numeric) {
  // Counted in runes, not bytes, so accented letters do not upset the alignment of columns.
  int len = static_cast<int>(utf8RuneCount(body));
  // An absent width, -1, ends here too, so the subtraction below is positive.
  if (sp.width <= len) {
    out += body;
    return;
  }
  size_t fill = static_cast<size_t>(sp.width - len);
  // The minus flag wins over the zero flag, since zeros after a number would change its value:
  // "%-05d" of 42 gives 42 and three blanks.
  if (sp.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (sp.zero && numeric) {
    // Zeros go after the sign.
    size_t signLen = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    // With "%06d", -42 has three zeros to add and becomes -00042.
    out += body.substr(0, signLen);
    out.append(fill, '0');
    out += body.substr(signLen);
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

// Takes the magnitude and the sign apart, so that the smallest long long can be passed as well.
std::string intText(unsigned long long mag, bool negative, int base, bool upper, const Directive& sp) {
  char buf[80];
  auto res = std::to_chars(buf, buf + sizeof buf, mag, base);
  std::string digits(buf, res.ptr);
  if (upper) {
    for (auto& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  // For integers the precision is a minimum number of digits, and the sign does not count: "%.5d"
  // of -42 gives -00042.
  if (sp.precision >= 0 && static_cast<int>(digits.size()) < sp.precision) {
    digits.insert(0, static_cast<size_t>(sp.precision) - digits.size(), '0');
  }
  // As in C, a zero printed with precision 0 has no digits at all.
  if (sp.precision == 0 && mag == 0) digits.clear();
  std::string prefix;
  if (negative) {
    prefix = "-";
  } else if (sp.plus) {
    prefix = "+";
  } else if (sp.space) {
    prefix = " ";
  }
  if (sp.sharp && base == 16) prefix += upper ? "0X" : "0x";
  return prefix + digits;
}

std::string hexOf(std::string_view bytes, bool upper) {
  const char* digits = upper ? kHexUpper : kHexLower;
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type matters: as a negative char, a byte from 0x80 up would index before the
  // table.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string floatText(double v, char verb, const Directive& sp) {
  if (verb == 'v' || verb == 'g') {
    // Without a precision, to_chars gives the shortest text that reads back as the same double, so
    // 0.1 prints as 0.1.
    if (sp.precision < 0) {
      char buf[64];
      auto res = std::to_chars(buf, buf + sizeof buf, v);
      std::string s(buf, res.ptr);
      if (sp.plus && v >= 0) s.insert(0, "+");
      return s;
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*g", sp.precision, v);
    return buf;
  }
  int prec = sp.precision < 0 ? 6 : sp.precision;
  // In plain notation the largest double has 309 digits before the point; with a sign, the point
  // and six decimals that makes 317 characters.
  char buf[400];
  if (verb == 'e' || verb == 'E') {
    std::snprintf(buf, sizeof buf, verb == 'e' ? "%.*e" : "%.*E", prec, v);
  } else {
    std::snprintf(buf, sizeof buf, sp.plus ? "%+.*f" : "%.*f", prec, v);
  }
  return buf;
}

// Go's names for the types, since they appear in the "%!" texts. A new Kind needs a case here and
// in defaultText, or it prints as "?" with no value.
const char* kindName(FmtArg::Kind k) {
  switch (k) {
    case FmtArg::Kind::Int: return "int";
    case FmtArg::Kind::Uint: return "uint";
    case FmtArg::Kind::Float: return "float64";
    case FmtArg::Kind::Bool: return "bool";
    case FmtArg::Kind::Str: return "string";
    case FmtArg::Kind::Bytes: return "[]uint8";
    case FmtArg::Kind::Err: return "error";
  }
  return "?";
}

// Ignores flags, width and precision; the "%!" texts use it to show a value whatever the directive
// asked for.
std::string defaultText(const FmtArg& a) {
  switch (a.kind()) {
    case FmtArg::Kind::Int: return std::to_string(a.i());
    case FmtArg::Kind::Uint: return std::to_string(a.u());
    case FmtArg::Kind::Float: return floatText(a.f(), 'v', Directive{});
    case FmtArg::Kind::Bool: return a.b() ? "true" : "false";
    case FmtArg::Kind::Str:
    case FmtArg::Kind::Bytes:
    case FmtArg::Kind::Err: return std::string(a.s());
  }
  return {};
}

// "%d" given the string abc prints %!d(string=abc).
std::string badVerb(char verb, const FmtArg& a) {
  return std::string("%!") + verb + "(" + kindName(a.kind()) + "=" + defaultText(a) + ")";
}

void formatOne(std::string& out, char verb, const Directive& sp, const FmtArg& a) {
  using K = FmtArg::Kind;
  std::string body;
  bool numeric = false;
  switch (verb) {
    // Both verbs print alike; what sets %w apart happens in formatArgs.
    case 'v':
    case 'w':
      if (a.kind() == K::Int || a.kind() == K::Uint) {
        // Negates in unsigned arithmetic: -a.i() would overflow for the smallest long long, while
        // this yields its magnitude, 2^63.
        body = a.kind() == K::Int ? intText(a.i() < 0 ? 0ULL - static_cast<unsigned long long>(a.i())
                                                      : static_cast<unsigned long long>(a.i()),
                                            a.i() < 0, 10, false, sp)
                                  : intText(a.u(), false, 10, false, sp);
        numeric = true;
      } else if (a.kind() == K::Float) {
        body = floatText(a.f(), 'g', sp);
        numeric = true;
      } else {
        body = defaultText(a);
        // For text a precision is an upper limit on the length; true and false are left whole.
        if (sp.precision >= 0 && a.kind() != K::Bool) body = utf8Truncate(body, static_cast<size_t>(sp.precision));
      }
      break;
    case 's':
      if (a.kind() == K::Str || a.kind() == K::Bytes || a.kind() == K::Err) {
        body = std::string(a.s());
        if (sp.precision >= 0) body = utf8Truncate(body, static_cast<size_t>(sp.precision));
      } else {
        body = badVerb(verb, a);
      }
      break;
    case 'q':
      if (a.kind() == K::Str || a.kind() == K::Bytes || a.kind() == K::Err) {
        body = quote(a.s());
      } else if (a.kind() == K::Int || a.kind() == K::Uint) {
        // An integer is taken as a character code here: 65 prints as 'A' with its single quotes.
        uint32_t r = static_cast<uint32_t>(a.kind() == K::Int ? a.i() : static_cast<long long>(a.u()));
        // Surrogates and values past the last code point have no character and become U+FFFD. So
        // does -1, which the cast has turned into 0xffffffff.
        if (r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) r = 0xfffd;
        body = "'";
        appendQuotedRune(body, r, '\'');
        body += "'";
      } else {
        body = badVerb(verb, a);
      }
      break;
    case 'd':
      if (a.kind() == K::Int) {
        long long v = a.i();
        unsigned long long mag = v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
        body = intText(mag, v < 0, 10, false, sp);
        numeric = true;
      } else if (a.kind() == K::Uint) {
        body = intText(a.u(), false, 10, false, sp);
        numeric = true;
      } else {
        body = badVerb(verb, a);
      }
      break;
    case 'x':
    case 'X':
      if (a.kind() == K::Int) {
        long long v = a.i();
        unsigned long long mag = v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
        body = intText(mag, v < 0, 16, verb == 'X', sp);
        numeric = true;
      } else if (a.kind() == K::Uint) {
        body = intText(a.u(), false, 16, verb == 'X', sp);
        numeric = true;
      } else if (a.kind() == K::Str || a.kind() == K::Bytes || a.kind() == K::Err) {
        std::string_view src = a.s();
        // Here the precision limits the bytes read, not the digits written: "%.2x" of "abc" gives
        // 6162.
        if (sp.precision >= 0 && static_cast<size_t>(sp.precision) < src.size()) src = src.substr(0, sp.precision);
        body = hexOf(src, verb == 'X');
      } else {
        body = badVerb(verb, a);
      }
      break;
    case 't': body = a.kind() == K::Bool ? (a.b() ? "true" : "false") : badVerb(verb, a); break;
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
      if (a.kind() == K::Float) {
        body = floatText(a.f(), verb == 'F' ? 'f' : verb, sp);
        numeric = true;
      } else {
        body = badVerb(verb, a);
      }
      break;
    case 'c':
      if (a.kind() == K::Int || a.kind() == K::Uint) {
        uint32_t r = static_cast<uint32_t>(a.kind() == K::Int ? a.i() : static_cast<long long>(a.u()));
        if (r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) r = 0xfffd;
        appendUtf8(body, r);
      } else {
        body = badVerb(verb, a);
      }
      break;
    default: body = badVerb(verb, a); break;
  }
  // numeric is still false for text, characters and bad-verb notes, so the zero flag pads those
  // with blanks.
  pad(out, body, sp, numeric);
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    uint32_t r;
    size_t n = utf8Decode(s.substr(i), &r);
    // A length of 0 is taken to mean that no rune starts here. Only this one byte is escaped and
    // passed over, so the loop keeps moving and a valid rune right behind it is still read whole.
    if (n == 0) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHexLower[c >> 4];
      out += kHexLower[c & 15];
      ++i;
      continue;
    }
    appendQuotedRune(out, r, '"');
    i += n;
  }
  out += '"';
  return out;
}

std::string formatArgs(std::string_view fmt, std::span<const FmtArg> args, std::vector<Error>* wrapped) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  size_t argi = 0;
  size_t i = 0;
  while (i < fmt.size()) {
    char c = fmt[i];
    // Going byte by byte is fine for UTF-8 text: the bytes of a multi-byte rune are all 0x80 or
    // above, so none looks like a '%'.
    if (c != '%') {
      out += c;
      ++i;
      continue;
    }
    ++i;
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Directive sp;
    // A 0 counts as a flag only before the width starts: "%010d" is the zero flag and a width of
    // 10.
    for (; i < fmt.size(); ++i) {
      char f = fmt[i];
      if (f == '-') {
        sp.minus = true;
      } else if (f == '+') {
        sp.plus = true;
      } else if (f == ' ') {
        sp.space = true;
      } else if (f == '0') {
        sp.zero = true;
      } else if (f == '#') {
        sp.sharp = true;
      } else {
        break;
      }
    }
    while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
      // The first digit replaces the -1 that stands for no width; "%12d" goes through 1 to 12.
      sp.width = (sp.width < 0 ? 0 : sp.width) * 10 + (fmt[i] - '0');
      ++i;
    }
    if (i < fmt.size() && fmt[i] == '.') {
      ++i;
      // A dot with no digits after it means precision 0, not an absent one.
      sp.precision = 0;
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
        sp.precision = sp.precision * 10 + (fmt[i] - '0');
        ++i;
      }
    }
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = fmt[i++];
    // Uses up no argument, and any flags or width before the second '%' are dropped.
    if (verb == '%') {
      out += '%';
      continue;
    }
    // The scan goes on, so the rest of the text survives: "%d items" without arguments prints
    // %!d(MISSING) items.
    if (argi >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FmtArg& a = args[argi++];
    // Collected in the order of the directives. wrapped is null when the caller wants the text
    // alone, and an argument that holds no Error is simply printed.
    if (verb == 'w' && wrapped && a.err()) wrapped->push_back(*a.err());
    formatOne(out, verb, sp, a);
  }
  // Arguments left over are shown rather than lost: "%d" with 1 and "x" prints 1%!(EXTRA
  // string=x).
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      out += kindName(args[k].kind());
      out += '=';
      out += defaultText(args[k]);
    }
    out += ')';
  }
  return out;
}

}  // namespace alpha
