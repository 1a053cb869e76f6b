// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace alpha {

// Decodes one rune at the start of s. Returns the number of bytes it takes, or 0 when
// s is empty or does not start with a valid encoding.
size_t utf8Decode(std::string_view s, uint32_t* rune);

bool utf8Valid(std::string_view s);

void appendUtf8(std::string& out, uint32_t rune);

// Number of runes, counting each invalid byte as one.
size_t utf8RuneCount(std::string_view s);

// The first n runes of s (invalid bytes count as one rune each).
std::string utf8Truncate(std::string_view s, size_t n);

// Unicode White_Space.
bool isSpaceRune(uint32_t r);

// s without leading and trailing Unicode white space; bytes that are not UTF-8 are
// never space.
std::string_view trimSpace(std::string_view s);

}  // namespace alpha
