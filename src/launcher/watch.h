// Following the game's processes. The client may end and start further copies of
// itself, so the launcher cannot just wait for the process it started: it follows every
// process running the game folder's "Nimbaroca.exe" in its own Windows session, by
// polling, and calls the game over once the started process has ended and no followed
// process has been alive for 10 seconds. This is a correlation by image path and
// session, not ownership: nothing is ever killed.
//
// The decisions are made here over a small process-table interface; the Win32 table
// lives in watch_windows.cpp, and tests use a fake one.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace alpha {

// An open process handle (a Win32 HANDLE on Windows; any non-zero token in a fake).
using ProcessHandle = std::uintptr_t;

// One followed process. The handle belongs to whoever holds the record.
struct Observed {
  ProcessHandle handle = 0;
  // Creation time as a FILETIME: 100-nanosecond ticks since 1601-01-01 UTC.
  uint64_t born = 0;
};

// Process identifier -> followed process.
using ScanResult = std::map<uint32_t, Observed>;

// One entry of a process snapshot.
struct ProcessEntry {
  uint32_t pid = 0;
  std::string exe;  // image file name, without folder (UTF-8)
};

namespace errors {
// A process that ended, its identifier already free, between the snapshot that listed it
// and a question about it. The table's error for that case matches it (is()), so the scan
// and the checks can skip such a process; the system's own error stays inside.
extern const Error kProcessGone;
}  // namespace errors

// True when err says the process asked about has already gone (errors::kProcessGone).
bool processGone(const Error& err);

// The payload of the error a table gives for a wait that answered neither "ended" nor
// "still running": the system's own wait result, which the watch writes in its error.
struct UnexpectedWait {
  uint32_t result = 0;
};

// What the watch and the installation checks need from the operating system. Failures
// carry the system's error (a SystemError payload with its code).
class ProcessTable {
 public:
  virtual ~ProcessTable() = default;

  // Every process of every session, in snapshot order.
  virtual Result<std::vector<ProcessEntry>> snapshot() = 0;
  // The Windows session of a process; errors::kProcessGone when it has gone.
  virtual Result<uint32_t> sessionOf(uint32_t pid) = 0;
  // Opens a process for synchronise + limited query (0x101000); errors::kProcessGone when
  // it has gone.
  virtual Result<ProcessHandle> open(uint32_t pid) = 0;
  // The full image path in Win32 form (UTF-8).
  virtual Result<std::string> imagePath(ProcessHandle h) = 0;
  virtual Result<uint64_t> creation(ProcessHandle h) = 0;
  virtual Result<uint32_t> processId(ProcessHandle h) = 0;
  // Tells without waiting whether the process has ended. A wait that fails, or that
  // answers something else, is an error (the latter with an UnexpectedWait payload).
  virtual Result<bool> ended(ProcessHandle h) = 0;
  virtual Result<uint32_t> exitCode(ProcessHandle h) = 0;
  virtual void close(ProcessHandle h) = 0;
};

// Forwards every call to another table, so a test's table overrides only what it changes.
class ProcessTableWrapper : public ProcessTable {
 public:
  explicit ProcessTableWrapper(ProcessTable& target) : target_(&target) {}

  ProcessTable& target() const { return *target_; }

  Result<std::vector<ProcessEntry>> snapshot() override { return target_->snapshot(); }
  Result<uint32_t> sessionOf(uint32_t pid) override { return target_->sessionOf(pid); }
  Result<ProcessHandle> open(uint32_t pid) override { return target_->open(pid); }
  Result<std::string> imagePath(ProcessHandle h) override { return target_->imagePath(h); }
  Result<uint64_t> creation(ProcessHandle h) override { return target_->creation(h); }
  Result<uint32_t> processId(ProcessHandle h) override { return target_->processId(h); }
  Result<bool> ended(ProcessHandle h) override { return target_->ended(h); }
  Result<uint32_t> exitCode(ProcessHandle h) override { return target_->exitCode(h); }
  void close(ProcessHandle h) override { target_->close(h); }

 private:
  ProcessTable* target_;
};

inline constexpr std::string_view kClientImage = "Nimbaroca.exe";
inline constexpr std::chrono::milliseconds kWatchPoll{200};
inline constexpr std::chrono::seconds kWatchQuiet{10};

// The processes whose image file name is "Nimbaroca.exe" and whose full image path is
// clientPath (compared after cleaning, ignoring letter case), in the given session.
// A process that has gone by the time its session is asked or it is opened
// (errors::kProcessGone) is skipped. The caller owns and must close the returned
// handles; on failure none are left open.
Result<ScanResult> scan(ProcessTable& table, std::string_view clientPath, uint32_t session);

// Follows the game until it is over. `started` is the handle of the launched process and
// is taken over: it is closed when the call returns, after every other handle. Nil when
// every followed process that was seen to end ended with code 0; the context's error
// when it is cancelled first; otherwise the first failure.
Error waitGameContext(const Context& ctx, ProcessTable& table, Clock& clock, ProcessHandle started,
                      std::string_view clientPath, uint32_t session);

// Lexical cleaning of a Windows path, as the system's own path functions do it: "/" is a
// separator too, repeated separators collapse, "." elements go, ".." removes the element
// before it (never above the root), the volume ("C:", "\\server\share", "\\?\C:") stays.
std::string cleanWindowsPath(std::string_view path);

// The length of the volume at the start of a Windows path: 2 for "C:", the length of
// "\\server\share" or "\\?\C:"; 0 when the path starts with none.
size_t windowsVolumeLength(std::string_view path);

// Lower-cased text (UTF-8), for comparing file names and paths ignoring letter case.
// Covers ASCII and the Latin, Greek and Cyrillic letters; other text is left as it is.
std::string lowerText(std::string_view s);

// ---- the system's process table (Windows only) ----

// The Win32 process table; one object serves the whole process. Only the process entry
// (and a test's set-up) asks for it; everything else is handed a ProcessTable.
ProcessTable& systemProcesses();

}  // namespace alpha
