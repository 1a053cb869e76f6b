// An environment whose files live in memory: folders, files, hard links, links that are
// never followed and special files, behind the same Env, Root and File interfaces and
// with the same refusals and error kinds as the real ones (kRefusedPath, kNotAFolder,
// kNotAFile, isNotExist, isExist). For fast tests, and for the cases a disk cannot make
// on demand: a link under Wine, a FIFO on Windows, any free space.
//
// Paths: one volume. On Linux "/a/b"; on Windows "C:\a\b" (any drive letter names the
// same volume, and "/" separates names too). A relative path is taken from the volume's
// top. Names are compared exactly (no case folding). A link is never followed: a path
// that passes through one is refused with kRefusedPath, by the Env as by a Root.
//
// Everything is guarded by one lock: a MemoryEnv, its Roots and its Files may be used
// from several threads at once. Open files and Roots keep what they opened alive, and
// reach it whatever its name becomes, as on the disk.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/env.h"

namespace alpha::testing {

class MemoryEnv : public platform::EnvWrapper {
 public:
  // Time, randomness and the HTTP client come from base; the files' times are base's
  // clock, moved on by at least one tick at every change so that a change always shows.
  explicit MemoryEnv(platform::Env& base);
  ~MemoryEnv() override;

  Result<platform::RootPtr> openRoot(std::string_view dir) override;
  Result<platform::FileInfo> lstat(std::string_view path) override;
  Result<platform::FilePtr> openRead(std::string_view path) override;
  Result<platform::FilePtr> createExclusive(std::string_view path, uint32_t mode) override;
  Result<platform::FilePtr> openAppend(std::string_view path, uint32_t mode) override;
  Error rename(std::string_view from, std::string_view to) override;
  Error renameNoReplace(std::string_view from, std::string_view to) override;
  Error durableReplace(std::string_view from, std::string_view to) override;
  Error remove(std::string_view path) override;
  Error mkdirAll(std::string_view path, uint32_t mode) override;
  Result<uint64_t> availableBytes(std::string_view folder) override;
  Result<std::string> absolutePath(std::string_view path) override;

  // ---- set-up and inspection for tests ----

  // What availableBytes reports for every existing folder (1 TiB at first). Writes do
  // not consume it.
  void setAvailableBytes(uint64_t bytes);

  // Writes a whole file, creating its missing folders and replacing its content.
  Error writeFile(std::string_view path, std::string_view content);
  // The whole content of a file.
  Result<std::string> readFile(std::string_view path);
  // A second name for an existing file (its link count goes up).
  Error hardLink(std::string_view existing, std::string_view path);
  // A link at path (lstat reports FileKind::Symlink; on Windows also a reparse point).
  Error symlink(std::string_view path);
  // Something that is neither a file nor a folder (a FIFO, a device) at path.
  Error special(std::string_view path);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace alpha::testing
