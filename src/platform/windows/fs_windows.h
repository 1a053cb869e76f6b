// Pieces shared by the Win32 file and root implementations.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "platform/file.h"

namespace alpha::platform::win {

// Sharing of every handle we open unless a lease asks for less: others may read, write,
// rename and delete, as on POSIX.
inline constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// UTF-8 to UTF-16 (invalid UTF-8 fails) and back.
Result<std::wstring> toWide(std::string_view text);
std::string fromWide(std::wstring_view text);

Error lastError(std::string_view op);

// GetFullPathNameW of path.
Result<std::wstring> fullPath(std::wstring_view path);

// The \\?\ form of a full path ("C:\x" -> "\\?\C:\x", "\\srv\s" -> "\\?\UNC\srv\s"),
// so that long names pass and no further normalisation happens.
std::wstring verbatim(const std::wstring& full);

// Metadata of an open handle; name is for the error text.
Result<FileInfo> infoFromHandle(HANDLE h, std::string_view name);

// Takes ownership of h.
FilePtr makeFile(HANDLE h, std::string name);

}  // namespace alpha::platform::win
