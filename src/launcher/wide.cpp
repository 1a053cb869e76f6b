#include "launcher/wide.h"

#include <cstdint>

#include "base/utf8.h"

namespace alpha {

std::optional<std::u16string> utf16Units(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::u16string out;
  out.reserve(text.size());
  while (!text.empty()) {
    uint32_t rune = 0;
    size_t n = utf8Decode(text, &rune);
    if (n == 0) {
      rune = 0xFFFD;
      n = 1;
    }
    text.remove_prefix(n);
    if (rune >= 0x10000) {
      rune -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (rune >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (rune & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(rune));
    }
  }
  return out;
}

#ifdef _WIN32
std::optional<std::wstring> wide(std::string_view text) {
  auto units = utf16Units(text);
  if (!units) return std::nullopt;
  return std::wstring(units->begin(), units->end());
}
#endif

}  // namespace alpha
