// Letter case and hexadecimal digits: the one home of the small character rules that
// protocols, documents and file names share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace alpha {

// ---- ASCII ----

constexpr char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// a and b are equal once their ASCII letters are lower-cased; every other byte (UTF-8
// included) must match exactly. This is how HTTP compares header names and tokens, and
// how the document reader matches a member name written in another case.
constexpr bool asciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

// s lower-cased, ASCII letters only; every other byte is kept.
inline std::string asciiLowerText(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = asciiLower(c);
  return out;
}

// text with its ASCII letters lower-cased equals lowerWant, which is lower case already:
// the test of a name against a fixed lower-case list.
constexpr bool asciiLowerEquals(std::string_view text, std::string_view lowerWant) {
  if (text.size() != lowerWant.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (asciiLower(text[i]) != lowerWant[i]) return false;
  }
  return true;
}

// The value of one hexadecimal digit (either case), or -1 when c is none.
constexpr int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr bool isHexDigit(char c) { return hexDigitValue(c) >= 0; }
// 0-9 and a-f only: the spelling of digests in our documents.
constexpr bool isLowerHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// ---- Unicode letters ----
//
// Three lower-case mappings of one rune; each maps a subset of the runes the one before
// maps, and maps them the same way. Which one a caller takes is part of what it accepts:
// changing it changes which names count as the same.

// Unicode's simple lower-case mapping (one rune to one rune, no special casing): every
// capital of every script, and the few other letters that have a lower-case mapping
// (U+0130 to "i", the Kelvin sign to "k"). r itself when it has none. For texts that
// are compared and then shown, such as the keys of alpha.ini.
uint32_t lowerRune(uint32_t r);

// lowerRune for the letters of Latin-1, Latin Extended-A (U+0100-U+017F), Greek
// (U+0386-U+03A9) and basic Cyrillic (U+0400-U+042F); every other rune is kept. For
// Windows paths and process image names compared without regard to case (the process
// watch, the closed-game check). Which processes count as the game's must not change
// from one launcher to the next, so it folds the letters it always folded, no more:
// lowerRune would also join names that Windows keeps apart, such as the Kelvin sign
// and "k".
uint32_t lowerEuropeanRune(uint32_t r);

// lowerEuropeanRune without U+0130 (kept, not "i"), U+0178 (kept, not U+00FF) and the
// accented Greek capitals U+0386-U+038F (kept). The fold under which the paths of one
// release catalog must all differ: catalogs already published were checked with
// exactly this rule, so it may not fold more or less than it does.
uint32_t lowerCatalogRune(uint32_t r);

}  // namespace alpha
