/*
 * Appends JSON text to a string the caller owns, one value per call; commas, colons and brackets
 * are left to the caller. Strings are escaped through a lookup table, numbers are formatted in a
 * local buffer, and ready-made JSON is copied without its white space. The functions share no
 * state beyond the output string.
 */
#include "json/writer.h"

#include <array>
#include <charconv>
#include <cmath>

#include "base/utf8.h"

namespace alpha::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void escapeByte(std::string& out, unsigned char c) {
  out += "\\u00";
  out += kHex[c >> 4];
  out += kHex[c & 0xf];
}

// What each byte below 0x80 needs: 0 for itself, another character for a short escape,
// 'u' for \u00XX.
constexpr std::array<char, 128> kEscapes = [] {
  std::array<char, 128> t{};
  // This must come before the short escapes below, which replace some of its entries.
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['"'] = '"';
  t['\\'] = '\\';
  t['\b'] = 'b';
  t['\f'] = 'f';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  t['<'] = 'u';
  t['>'] = 'u';
  t['&'] = 'u';
  return t;
}();

}  // namespace

void writeString(std::string& out, std::string_view s) {
  out += '"';
  size_t run = 0;  // start of the bytes not yet copied
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      char e = kEscapes[c];
      if (e == 0) {
        ++i;
        continue;
      }
      // Plain bytes are copied in one go when something needs escaping. For "x", newline, "y",
      // this appends "x", the escape follows, run becomes 2, and the final append adds "y".
      out.append(s, run, i - run);
      if (e == 'u') {
        escapeByte(out, c);
      } else {
        out += '\\';
        out += e;
      }
      run = ++i;
      continue;
    }
    uint32_t rune;
    size_t n = utf8Decode(s.substr(i), &rune);
    if (n == 0) {
      out.append(s, run, i - run);
      out += "\\ufffd";
      run = ++i;
      continue;
    }
    if (rune == 0x2028 || rune == 0x2029) {
      // Valid JSON, but not valid inside JavaScript string literals.
      out.append(s, run, i - run);
      out += rune == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
      run = i;
      continue;
    }
    i += n;
  }
  out.append(s, run, s.size() - run);
  out += '"';
}

void writeInt(std::string& out, long long v) {
  // The longest 64-bit value takes 20 characters, so the conversion fits. to_chars writes no
  // terminator; r.ptr marks the end.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void writeUint(std::string& out, unsigned long long v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void writeFloat(std::string& out, double v, bool single) {
  // JSON has no notation for infinities or NaN.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  double a = std::fabs(v);
  bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  if (single) {
    // The limits are tested on the rounded float, since that is the number printed. Zero stays in
    // fixed form.
    auto f = static_cast<float>(a);
    exponent = f != 0 && (f < 1e-6f || f >= 1e21f);
  }
  char buf[400];
  auto fmt = exponent ? std::chars_format::scientific : std::chars_format::fixed;
  auto r = single ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), fmt)
                  : std::to_chars(buf, buf + sizeof buf, v, fmt);
  std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
  if (exponent) {
    // "1e-07" → "1e-7", as Go writes it.
    size_t n = text.size();
    // Only a negative exponent padded with a zero is shortened; "1e-10" and "1e+21" pass
    // unchanged.
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      out.append(text.substr(0, n - 2));
      out += text[n - 1];
      return;
    }
  }
  out.append(text);
}

// Does not check the grammar; it only tracks whether it is inside a string, where white space must
// be kept.
void writeRaw(std::string& out, std::string_view json) {
  if (json.empty()) {
    out += "null";
    return;
  }
  bool inString = false;
  size_t i = 0;
  while (i < json.size()) {
    char c = json[i];
    if (inString) {
      out += c;
      // The escaped character is copied along with its backslash, so \" does not end the string.
      if (c == '\\' && i + 1 < json.size()) {
        out += json[i + 1];
        i += 2;
        continue;
      }
      if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
      out += c;
    } else if (c != ' ' && c != '\n' && c != '\r' && c != '\t') {
      out += c;
    }
    ++i;
  }
}

}  // namespace alpha::json
