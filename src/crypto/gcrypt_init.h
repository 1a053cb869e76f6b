// One-time libgcrypt set-up shared by the hashing, signature and random code.
#pragma once

#include <string_view>

#include "base/error.h"

namespace alpha {

// Initialises libgcrypt exactly once for the whole process (safe from any thread) and
// returns the outcome of that one initialisation: nil when the library is usable.
Error gcryptReady();

// An error for a failed libgcrypt call: "<op>: <libgcrypt's text>".
Error gcryptError(std::string_view op, unsigned int code);

}  // namespace alpha
