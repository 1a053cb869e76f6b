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

// Moves the tree of transaction id from .update/tx into .update/retired, where a later
// pass deletes it. A tree already gone is success; a destination that exists, or a
// source that is not a folder, refuses (errors::kRejected) and keeps the source. Both
// folders are flushed before it returns success; .update, which may have gained the
// folder .update/retired, is left to the caller.
Error slotQueueRetirement(Installer& in, std::string_view id);

// Deletes every tree below .update/retired, calling pulse after each removed file. One
// pass at a time per process: a second pass waits for the first.
Error reclaimRetired(Installer& in, const Pulse& pulse);

}  // namespace alpha::alphaplan
