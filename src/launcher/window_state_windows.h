// The test variant of the launcher can show its window alone, in one state of the status
// model, with nothing behind it: "--window-state NAME". The window can then be looked at
// (scripts/window-shots.sh) and tested as it really draws, at any DPI.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace alpha {

// Runs the window in the named state when the arguments are "--window-state NAME", and
// returns the exit status once it is closed (2 for a name it does not know); none for
// any other arguments.
std::optional<int> windowStateMain(const std::vector<std::string>& args);

}  // namespace alpha
