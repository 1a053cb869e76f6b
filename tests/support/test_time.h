// The fixed moment the engine's tests live at: signed documents are issued around it and
// the installers' clocks stand on it, so expiry checks are exact to the second.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/clock.h"

namespace alpha::testing {

// Seconds since the Unix epoch (2027-01-15 08:00:00 UTC).
inline constexpr int64_t kNow = 1800000000;
inline const Clock::WallTime kNowTime{std::chrono::seconds(kNow)};

}  // namespace alpha::testing
