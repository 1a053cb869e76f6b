// The order of durability in an operation log of FaultEnv. A process kill keeps the
// page cache, so a crash test alone cannot show a lost rename; a power cut can, on a
// file system that does not order metadata across folders. A change to a folder's
// entries (a rename, a creation, a removal) is durable only once that folder is
// flushed, so every record that depends on it (a journal's "commit", the journal's
// removal, a pack marked done) must come after the flush.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace alpha::testing {

// The folder holding a path as the log names it ("." for the top).
std::string folderOf(std::string_view path);

// The operations of ops[begin, until) whose verb is one of verbs and one of whose
// folders (both of a rename) is not synced ("sync <folder>") after it and before
// ops[until]; one "<operation>: <folder>" for each missing flush. Empty when every such
// change is durable by then.
std::vector<std::string> unsyncedBefore(const std::vector<std::string>& ops, std::size_t begin, std::size_t until,
                                        std::initializer_list<std::string_view> verbs = {"rename"});

// Like unsyncedBefore for "mkdir" alone, but a mkdir creates whatever is missing of its
// path, so every folder above it (its parent, that folder's parent ... up to ".") must
// be synced after it and before ops[until]; one "<operation>: <folder>" for each
// missing flush.
std::vector<std::string> unsyncedMkdirsBefore(const std::vector<std::string>& ops, std::size_t begin,
                                              std::size_t until);

// The index of the first operation from `from` on that equals op, or ops.size().
std::size_t findOperation(const std::vector<std::string>& ops, std::string_view op, std::size_t from = 0);

}  // namespace alpha::testing
