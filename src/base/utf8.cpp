/*
 * Decoding, encoding and trimming of UTF-8, built around one strict decoder. Validation, counting,
 * truncation and trimming walk the text by the length it returns; on 0, validation fails, trimming
 * stops, and counting and truncation step over one byte.
 */
#include "base/utf8.h"

namespace alpha {

size_t utf8Decode(std::string_view s, uint32_t* rune) {
  if (s.empty()) return 0;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) {
    *rune = c;
    return 1;
  }
  size_t n;
  uint32_t r;
  uint32_t min;
  // Lead bytes 0x80 to 0xc1 are continuations or could only start overlong forms, and those above
  // 0xf4 would pass U+10FFFF; all end in the 0 below.
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
    r = c & 0x1f;
    min = 0x80;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    r = c & 0x0f;
    min = 0x800;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    r = c & 0x07;
    min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xc0) != 0x80) return 0;
    // Each continuation byte adds six bits: e2 82 ac goes 0x2, 0x82, 0x20ac.
    r = (r << 6) | (b(i) & 0x3f);
  }
  // min catches overlong forms the lead byte lets through: e0 80 80 yields 0, below 0x800.
  if (r < min || r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) return 0;
  *rune = r;
  return n;
}

bool utf8Valid(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // ASCII runs are the common case in paths and JSON.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    uint32_t r;
    size_t n = utf8Decode(s.substr(i), &r);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Nothing is checked here: a surrogate or a value above 0x10ffff gives bytes that utf8Decode
// refuses, so callers must pass a valid rune.
void appendUtf8(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xc0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3f));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xe0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (r & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (r & 0x3f));
  }
}

size_t utf8RuneCount(std::string_view s) {
  size_t count = 0;
  size_t i = 0;
  while (i < s.size()) {
    uint32_t r;
    size_t n = utf8Decode(s.substr(i), &r);
    i += n == 0 ? 1 : n;
    ++count;
  }
  return count;
}

std::string utf8Truncate(std::string_view s, size_t n) {
  size_t i = 0;
  size_t count = 0;
  while (i < s.size() && count < n) {
    uint32_t r;
    size_t k = utf8Decode(s.substr(i), &r);
    i += k == 0 ? 1 : k;
    ++count;
  }
  // i moves by whole sequences, so the cut never splits a valid rune; an n beyond the rune count
  // returns all of s.
  return std::string(s.substr(0, i));
}

bool isSpaceRune(uint32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return r >= 0x2000 && r <= 0x200A;
  }
}

namespace {

// The length of the white-space rune that ends s, or 0.
size_t trailingSpace(std::string_view s) {
  // Three bytes suffice, as no space rune lies above U+3000. The decoded length must equal n: for
  // c2 a0, n = 1 sees a lone continuation byte and fails, n = 2 finds U+00A0.
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    uint32_t r;
    if (utf8Decode(s.substr(s.size() - n), &r) == n && isSpaceRune(r)) return n;
  }
  return 0;
}

}  // namespace

// The result is a view into the caller's bytes and must not outlive them.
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

}  // namespace alpha
