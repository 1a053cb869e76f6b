// Which relative paths of the installation the update engine may touch: SafePath and
// the path policy compiled into the program (the game's top-level files and folders and
// its few file names outside ASCII).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "json/json.h"

namespace alpha::alphaplan {

struct PathPolicy {
  int Schema = 0;
  // Lower-case names of the files allowed at the top of the installation folder.
  std::vector<std::string> RootFiles;
  // Lower-case names of the top-level folders whose contents may be managed.
  std::vector<std::string> Directories;
  // Exact relative paths (letter case included) of the game files whose names are not
  // ASCII; no other non-ASCII path is ever admitted.
  std::vector<std::string> UnicodePaths;

  static constexpr auto jsonFields = json::fields(
      json::field("schema", &PathPolicy::Schema), json::field("root_files", &PathPolicy::RootFiles),
      json::field("directories", &PathPolicy::Directories), json::field("unicode_paths", &PathPolicy::UnicodePaths));
};

// Reads a policy document with the ordinary JSON reader. Anything unreadable, or a
// schema other than 1, fails with the text "invalid embedded path policy".
Result<PathPolicy> parsePathPolicy(std::string_view document);

// The policy compiled into the program, read once at program start. A policy that
// does not read is a broken build: the program stops with "invalid embedded path policy".
const PathPolicy& embeddedPathPolicy();

// The document itself, as compiled in.
std::string_view embeddedPathPolicyDocument();

// Whether path is an admissible managed path (relative, slash-separated, without a
// leading "./"), under the embedded policy or the given one.
bool SafePath(std::string_view path);
bool SafePath(std::string_view path, const PathPolicy& policy);

// Relative folder paths that checkedStat has examined during one pass, so that a pass
// over many files examines each folder once. Not shared between threads.
using SeenDirs = std::unordered_set<std::string>;

namespace detail {
// Filled in by the generated source that carries path_policy.json.
extern const unsigned char kPathPolicyBytes[];
extern const std::size_t kPathPolicySize;
}  // namespace detail

}  // namespace alpha::alphaplan
