#include "base/wide.h"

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

template <class Char>
std::optional<std::basic_string<Char>> units(std::string_view text, bool strict) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  if (strict && !utf8Valid(text)) return std::nullopt;
  std::optional<std::basic_string<Char>> out(std::in_place);
  appendUnits(text, *out);
  return out;
}

// Sized once for the longest possible result (a unit gives at most 3 bytes, a surrogate
// pair 4), so the result never grows: text read back from the system can be a password,
// and a buffer that grew would leave copies of it in freed memory.
template <class Char>
std::string utf8Of(std::basic_string_view<Char> units) {
  std::string out;
  out.reserve(3 * units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    const uint32_t unit = static_cast<uint16_t>(units[i]);
    if (unit < 0xD800 || unit > 0xDFFF) {
      appendUtf8(out, unit);
      continue;
    }
    const uint32_t next = i + 1 < units.size() ? static_cast<uint16_t>(units[i + 1]) : 0;
    if (unit <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
      appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
      ++i;
    } else {
      appendUtf8(out, 0xFFFD);
    }
  }
  return out;
}

}  // namespace

std::optional<std::u16string> utf16Units(std::string_view text) { return units<char16_t>(text, false); }

std::optional<std::u16string> utf16UnitsStrict(std::string_view text) { return units<char16_t>(text, true); }

std::string utf8FromUnits(std::u16string_view text) { return utf8Of(text); }

#ifdef _WIN32
static_assert(sizeof(wchar_t) == sizeof(char16_t), "Win32 wide text is UTF-16");

std::optional<std::wstring> wide(std::string_view text) { return units<wchar_t>(text, false); }

std::optional<std::wstring> wideStrict(std::string_view text) { return units<wchar_t>(text, true); }

std::string narrow(std::wstring_view text) { return utf8Of(text); }
#endif

}  // namespace alpha
