// Pieces shared by the POSIX file and root implementations (and the tests that reach
// the component-walk fallback directly).
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "platform/file.h"
#include "platform/root.h"

namespace alpha::platform::posix {

// Takes ownership of fd.
FilePtr makeFile(int fd, std::string name);

FileInfo infoFromStat(const struct stat& st);

// A Root that never uses openat2 and walks the path one name at a time with O_NOFOLLOW,
// as it does on kernels without openat2.
Result<RootPtr> openRootWalking(std::string_view dir);

}  // namespace alpha::platform::posix
