// Cryptographically strong random bytes.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"

namespace alpha {

// Fills buf from libgcrypt's strong random generator (seeded from the operating
// system's source). Fails only when libgcrypt cannot be initialised.
Error randomBytes(std::span<uint8_t> buf);

}  // namespace alpha
