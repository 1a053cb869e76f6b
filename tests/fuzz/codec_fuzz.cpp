// base64 and hex: decoding is strict, so every accepted text is the one encoding of its
// bytes; and every byte string survives encoding and decoding.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/bytes.h"
#include "fuzz_support.h"

using namespace alpha;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzz::text(data, size);
  const std::span<const uint8_t> bytes(data, size);

  if (auto b = base64Decode(input)) {
    fuzz::require(base64Encode(*b) == input, "an accepted base64 text is the encoding of its bytes");
  }
  auto b64 = base64Decode(base64Encode(bytes));
  fuzz::require(b64 && std::equal(b64->begin(), b64->end(), bytes.begin(), bytes.end()), "base64 round trip");

  if (auto h = hexDecode(input)) {
    std::string lower(input);
    for (char& c : lower) c = (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;
    fuzz::require(hexEncode(*h) == lower, "an accepted hex text is the encoding of its bytes, in either case");
  }
  auto hex = hexDecode(hexEncode(bytes));
  fuzz::require(hex && std::equal(hex->begin(), hex->end(), bytes.begin(), bytes.end()), "hex round trip");
  return 0;
}
