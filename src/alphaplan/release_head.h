// The shortcut of every start: recognising from the small signed release head that the
// origin still offers the release whose catalog is stored locally.
#pragma once

#include <optional>
#include <string_view>

#include "alphaplan/installer.h"
#include "alphaplan/slot_plan.h"
#include "base/context.h"

namespace alpha::alphaplan {

// The stored catalog of the release the origin at manifestURL still offers, or none
// whenever anything differs or fails (the caller then downloads the manifest).
std::optional<localSlotCatalog> matchReleaseHead(Installer& in, const Context& ctx, std::string_view manifestURL);

}  // namespace alpha::alphaplan
