// Byte buffers and the strict text codecs used by signed documents and settings.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace alpha {

using Bytes = std::vector<uint8_t>;

inline std::span<const uint8_t> asBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view asText(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Zeroes a buffer in a way the compiler may not drop (secrets are wiped after use).
void wipe(std::span<uint8_t> buf);
void wipe(std::string& s);

// Lower-case hexadecimal.
std::string hexEncode(std::span<const uint8_t> data);
// Accepts both letter cases; refuses odd lengths and any other character.
Result<Bytes> hexDecode(std::string_view text);

// Standard base64 alphabet with padding. Decoding is strict: the length must be a
// multiple of 4, padding only at the end, no white space, and the unused bits of the
// last character must be zero, so every byte string has exactly one accepted encoding.
std::string base64Encode(std::span<const uint8_t> data);
Result<Bytes> base64Decode(std::string_view text);

}  // namespace alpha
