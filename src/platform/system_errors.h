// Operating-system codes as kinds of error. The platform reports failures as system
// errors carrying their errno or Win32 code; code above the platform asks these
// predicates what kind of failure it has, and never compares the numbers itself.
// Each predicate searches the whole error (every wrapped or joined cause), so the
// kind survives "%w" and join.
#pragma once

#include "base/error.h"

namespace alpha::platform {

// "Already exists": EEXIST; ERROR_FILE_EXISTS (80), ERROR_ALREADY_EXISTS (183).
bool isExist(const Error& err);

// Another handle's share mode or byte-range lock stands in the way, a condition that
// ends when the other process lets go: ERROR_SHARING_VIOLATION (32),
// ERROR_LOCK_VIOLATION (33). POSIX has no such condition (errno 32 is EPIPE).
bool isSharingViolation(const Error& err);

}  // namespace alpha::platform
