/*
 * Supplies the held-lock error and a default lock that fails without using it.
 */
#include "platform/file.h"

#include "base/format.h"

namespace alpha::platform {

const Error kLocked = Error::make("locked by another handle");

Error File::lockExclusive() { return errorf("lock %s: this file cannot be locked", name()); }

}  // namespace alpha::platform
