/*
 * Searches an operation log, lines such as "rename a/x b/y", for folder changes that no later
 * flush covers. Both checks take a window of the log, derive the affected folders with folderOf,
 * and look for an exact "sync <folder>" line after the change but still inside the window.
 * findOperation can supply the window's bounds.
 */
#include "support/durability.h"

#include <algorithm>

namespace alpha::testing {

// Drops one leading "./", so "./a/b" and "a/b" both give "a"; a bare "a" gives ".".
std::string folderOf(std::string_view path) {
  if (path.starts_with("./")) path.remove_prefix(2);
  const std::size_t cut = path.rfind('/');
  return cut == std::string_view::npos ? std::string(".") : std::string(path.substr(0, cut));
}

std::vector<std::string> unsyncedBefore(const std::vector<std::string>& ops, std::size_t begin, std::size_t until,
                                        std::initializer_list<std::string_view> verbs) {
  std::vector<std::string> missing;
  until = std::min(until, ops.size());
  for (std::size_t i = begin; i < until; ++i) {
    const std::string_view op = ops[i];
    const std::size_t verbEnd = op.find(' ');
    if (verbEnd == std::string_view::npos) continue;
    const std::string_view verb = op.substr(0, verbEnd);
    if (std::find(verbs.begin(), verbs.end(), verb) == verbs.end()) continue;
    std::vector<std::string_view> paths;
    std::string_view rest = op.substr(verbEnd + 1);
    if (verb == "rename") {
      const std::size_t space = rest.find(' ');
      paths = {rest.substr(0, space), rest.substr(space + 1)};
    } else {
      paths = {rest};
    }
    for (std::string_view path : paths) {
      const std::string want = "sync " + folderOf(path);
      // A flush logged before the change proves nothing, so the search starts one past it; one
      // later flush can cover several changes.
      const auto first = ops.begin() + static_cast<std::ptrdiff_t>(i) + 1;
      const auto last = ops.begin() + static_cast<std::ptrdiff_t>(until);
      if (std::find(first, last, want) == last) missing.push_back(std::string(op) + ": " + folderOf(path));
    }
  }
  return missing;
}

std::vector<std::string> unsyncedMkdirsBefore(const std::vector<std::string>& ops, std::size_t begin,
                                              std::size_t until) {
  std::vector<std::string> missing;
  until = std::min(until, ops.size());
  const auto last = ops.begin() + static_cast<std::ptrdiff_t>(until);
  for (std::size_t i = begin; i < until; ++i) {
    const std::string_view op = ops[i];
    if (!op.starts_with("mkdir ")) continue;
    std::string folder(op.substr(6));
    // "mkdir a/b" needs "sync a" and "sync ."; testing after the body makes a top-level "mkdir a"
    // still check ".".
    do {
      folder = folderOf(folder);
      if (std::find(ops.begin() + static_cast<std::ptrdiff_t>(i) + 1, last, "sync " + folder) == last) {
        missing.push_back(std::string(op) + ": " + folder);
      }
    } while (folder != ".");
  }
  return missing;
}

std::size_t findOperation(const std::vector<std::string>& ops, std::string_view op, std::size_t from) {
  for (std::size_t i = from; i < ops.size(); ++i) {
    if (ops[i] == op) return i;
  }
  // As a window's end, this not-found value extends the check to the whole remaining log; as its
  // begin, it leaves nothing to check.
  return ops.size();
}

}  // namespace alpha::testing
