// One public sentence for any error, for a message box or the window's status line.
#pragma once

#include <string>

#include "base/error.h"

namespace alpha {

// Recognises the shared errors the player can act on (also when wrapped or joined);
// every other error gets a generic sentence, so internal details never reach the player.
std::string publicError(const Error& err);

}  // namespace alpha
