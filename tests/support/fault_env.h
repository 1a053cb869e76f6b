// A fault-injecting environment for crash tests: every mutating file operation made
// through it, or through the Roots and Files it hands out, is counted, and the N-th
// either fails or ends the process on the spot. Running a task once unarmed gives the
// count of a whole run; a test then runs it again for every N from 1 to that count.
//
// Counted: Env createExclusive, openAppend, rename, renameNoReplace, durableReplace,
// remove, mkdirAll; Root createExclusive, openAppend, rename, remove, mkdirAll,
// syncFolder; write and sync of the files that those creations and appends open. That is
// every call through which the engine changes a folder: a replacing rename over a file
// that a lease holds open (the launcher's own executable) is one Root rename, a deletion
// one Root remove, whatever system calls they take. Reads, leases and closes change
// nothing and are not counted. One counted call is one crash point even where the system
// needs several steps for it (mkdirAll of a deep path; renameNoReplace by link and unlink
// on a POSIX file system without RENAME_NOREPLACE). The faulty operation is
// never carried out: with Fault::Error it returns an error wrapping kInjectedFault,
// and the operations after it run normally; with Fault::Exit the process ends before
// it, with exit status kExitStatus and without running any destructor or flushing any
// buffer (_exit; TerminateProcess of the process itself on Windows), as a crash would.
// What the process wrote before it stays in the system's cache: a lost power supply,
// which may also drop data that was never flushed, is not what either fault shows.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env.h"
#include "platform/wrappers.h"

namespace alpha::testing {

// The error of an injected fault, found with is().
extern const Error kInjectedFault;

class FaultEnv : public platform::EnvWrapper {
 public:
  enum class Fault { Error, Exit };
  static constexpr int kExitStatus = 86;

  explicit FaultEnv(platform::Env& target);
  ~FaultEnv() override;

  // Restarts the count; the n-th operation from now on (n >= 1) gets fault. Any thread.
  void arm(uint64_t n, Fault fault);
  // Restarts the count and injects nothing.
  void disarm();
  // Mutating operations seen since the last arm or disarm (or construction), the
  // faulty one included.
  uint64_t count() const;
  // True once the armed fault has been injected.
  bool fired() const;
  // What each counted operation was, in the order counted since the last arm or disarm
  // ("rename .update/journal.json.tmp .update/journal.json", "sync data/a.pak"...): the
  // n-th crash point is operations()[n - 1] of an unarmed run of the same task.
  std::vector<std::string> operations() const;

  // A Root whose operations (and files) are counted by this environment, as those of
  // openRoot are.
  platform::RootPtr wrap(platform::RootPtr root);

  Result<platform::RootPtr> openRoot(std::string_view dir) override;
  Result<platform::FilePtr> createExclusive(std::string_view path, uint32_t mode) override;
  Result<platform::FilePtr> openAppend(std::string_view path, uint32_t mode) override;
  Error rename(std::string_view from, std::string_view to) override;
  Error renameNoReplace(std::string_view from, std::string_view to) override;
  Error durableReplace(std::string_view from, std::string_view to) override;
  Error remove(std::string_view path) override;
  Error mkdirAll(std::string_view path, uint32_t mode) override;

  // The count shared by the environment, its Roots and its Files.
  class Counter;

 private:
  std::shared_ptr<Counter> counter_;
};

}  // namespace alpha::testing
