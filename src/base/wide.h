// Text for Win32 calls: every text the program hands to the system goes through wide,
// and every text the system hands back comes through narrow.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace alpha {

// The UTF-16 code units of a UTF-8 text (invalid bytes become U+FFFD); nullopt when the
// text holds a NUL character, which no Win32 text can carry. The container's own
// terminator makes c_str() NUL-terminated.
std::optional<std::u16string> utf16Units(std::string_view text);

// utf16Units for texts that must reach the system exactly as given (paths, names): nullopt
// also when the text is not valid UTF-8, rather than a U+FFFD that would name something
// else.
std::optional<std::u16string> utf16UnitsStrict(std::string_view text);

// The UTF-8 text of UTF-16 code units; an unpaired surrogate becomes U+FFFD. NUL units
// are kept.
std::string utf8FromUnits(std::u16string_view units);

#ifdef _WIN32
// utf16Units as the system's wide type: pass c_str() to the call. The units are written
// straight into the result, in one allocation: a caller that zeroes the result before
// it goes (the launch parameters) leaves no other copy of the text in freed memory.
std::optional<std::wstring> wide(std::string_view text);

// utf16UnitsStrict as the system's wide type, written the same way as wide.
std::optional<std::wstring> wideStrict(std::string_view text);

// utf8FromUnits of the system's wide type.
std::string narrow(std::wstring_view text);
#endif

}  // namespace alpha
