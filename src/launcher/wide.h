// Text for Win32 calls: every text the launcher hands to the system goes through wide.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace alpha {

// The UTF-16 code units of a UTF-8 text (invalid bytes become U+FFFD); nullopt when the
// text holds a NUL character, which no Win32 text can carry. The container's own
// terminator makes c_str() NUL-terminated.
std::optional<std::u16string> utf16Units(std::string_view text);

#ifdef _WIN32
// utf16Units as the system's wide type: pass c_str() to the call. The units are written
// straight into the result, in one allocation: a caller that zeroes the result before
// it goes (the launch parameters) leaves no other copy of the text in freed memory.
std::optional<std::wstring> wide(std::string_view text);
#endif

}  // namespace alpha
