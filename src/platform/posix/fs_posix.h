// Pieces shared by the POSIX file, root and environment implementations (and the tests
// that reach the component-walk fallback directly).
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "platform/file.h"
#include "platform/root.h"

namespace alpha::platform::posix {

// Takes ownership of fd. readOnly: fd was opened O_RDONLY, so a lease can share it.
// opened: fd's status read right after it was opened (the file's openedInfo).
FilePtr makeFile(int fd, std::string name, bool readOnly = false, const struct stat* opened = nullptr);

FileInfo infoFromStat(const struct stat& st);

// The Root of the folder dir (absolute or relative to the working folder).
Result<RootPtr> openRoot(std::string_view dir);

// A Root that never uses openat2 and walks the path one name at a time with O_NOFOLLOW,
// as it does on kernels without openat2.
Result<RootPtr> openRootWalking(std::string_view dir);

// The absolute, lexically cleaned form of path: the working folder joined with a
// relative path. The file need not exist.
Result<std::string> absolutePath(std::string_view path);

}  // namespace alpha::platform::posix
