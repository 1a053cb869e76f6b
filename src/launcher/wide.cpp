#include "launcher/wide.h"

#include <cstdint>

#include "base/utf8.h"

namespace alpha {
namespace {

// Appends the UTF-16 code units of text to out, which is sized for them first: the
// texts handed to the system include launch parameters, and a buffer that grew (or an
// intermediate copy) would leave them in freed memory. No UTF-8 sequence gives more
// code units than it has bytes, so text.size() is always enough.
template <class Char>
void appendUnits(std::string_view text, std::basic_string<Char>& out) {
  out.reserve(out.size() + text.size());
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
      out.push_back(static_cast<Char>(0xD800 + (rune >> 10)));
      out.push_back(static_cast<Char>(0xDC00 + (rune & 0x3FF)));
    } else {
      out.push_back(static_cast<Char>(rune));
    }
  }
}

}  // namespace

std::optional<std::u16string> utf16Units(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::optional<std::u16string> out(std::in_place);
  appendUnits(text, *out);
  return out;
}

#ifdef _WIN32
std::optional<std::wstring> wide(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::optional<std::wstring> out(std::in_place);
  appendUnits(text, *out);
  return out;
}
#endif

}  // namespace alpha
