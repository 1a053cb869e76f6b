// Retirement of transaction trees that are no longer the rollback point: they wait in
// .update/retired/ and are deleted in the background, or at once when a preparation
// needs the disk space.
#pragma once

#include <string_view>

#include "alphaplan/installer.h"
#include "alphaplan/slot_plan.h"
#include "base/error.h"

namespace alpha::alphaplan {

inline constexpr std::string_view kRetiredFolder = ".update/retired";

// Deletes every tree below .update/retired, calling pulse after each removed file. One
// pass at a time per process: a second pass waits for the first.
Error reclaimRetired(Installer& in, const Pulse& pulse);

}  // namespace alpha::alphaplan
