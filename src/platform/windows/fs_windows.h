// Pieces shared by the Win32 file, root and environment implementations.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "platform/file.h"
#include "platform/root.h"

namespace alpha::platform::win {

// Sharing of every handle we open unless a lease asks for less: others may read, write,
// rename and delete, as on POSIX.
inline constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A path or name for the system: UTF-16 exactly as given. Invalid UTF-8 and NUL fail
// rather than name some other file.
Result<std::wstring> widePath(std::string_view path);

Error lastError(std::string_view op);

// GetFullPathNameW of path.
Result<std::wstring> fullPath(std::wstring_view path);

// The \\?\ form of a full path ("C:\x" -> "\\?\C:\x", "\\srv\s" -> "\\?\UNC\srv\s"),
// so that long names pass and no further normalisation happens.
std::wstring verbatim(const std::wstring& full);

// A FILETIME as 100-ns ticks.
int64_t fileTime(const FILETIME& ft);

// Metadata of an open handle; name is for the error text.
Result<FileInfo> infoFromHandle(HANDLE h, std::string_view name);

// Takes ownership of h.
FilePtr makeFile(HANDLE h, std::string name);

// The Root of the folder dir (absolute or relative to the working folder).
Result<RootPtr> openRoot(std::string_view dir);

}  // namespace alpha::platform::win
