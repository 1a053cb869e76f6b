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

// What the watch and the installation checks need from the operating system. Every
// failure is a system error (SystemError payload with the Win32 code), so callers can
// tell "the process has gone" (87) from the rest.
class ProcessTable {
 public:
  virtual ~ProcessTable() = default;

  // Every process of every session, in snapshot order.
  virtual Result<std::vector<ProcessEntry>> snapshot() = 0;
  // The Windows session of a process.
  virtual Result<uint32_t> sessionOf(uint32_t pid) = 0;
  // Opens a process for synchronise + limited query (0x101000).
  virtual Result<ProcessHandle> open(uint32_t pid) = 0;
  // The full image path in Win32 form (UTF-8).
  virtual Result<std::string> imagePath(ProcessHandle h) = 0;
  virtual Result<uint64_t> creation(ProcessHandle h) = 0;
  virtual Result<uint32_t> processId(ProcessHandle h) = 0;
  // Tests without waiting whether the process has ended: the raw wait result (0 when
  // it has ended, 258 while it runs); a failed wait is an error.
  virtual Result<uint32_t> poll(ProcessHandle h) = 0;
  virtual Result<uint32_t> exitCode(ProcessHandle h) = 0;
  virtual void close(ProcessHandle h) = 0;
};

// Win32 wait results the watch tells apart.
inline constexpr uint32_t kWaitObject0 = 0;
inline constexpr uint32_t kWaitTimeout = 258;
// Win32 error of OpenProcess for a process that has already gone.
inline constexpr long kErrorInvalidParameter = 87;

inline constexpr std::string_view kClientImage = "Nimbaroca.exe";
inline constexpr std::chrono::milliseconds kWatchPoll{200};
inline constexpr std::chrono::seconds kWatchQuiet{10};

// The processes whose image file name is "Nimbaroca.exe" and whose full image path is
// clientPath (compared after cleaning, ignoring letter case), in the given session.
// A process that has gone by the time its session is asked or it is opened (Win32 error
// 87) is skipped. The caller owns and must close the returned handles; on failure none
// are left open.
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

// The Win32 process table; one object serves the whole process.
ProcessTable& systemProcesses();
// The Windows session of a process (ProcessIdToSessionId).
Result<uint32_t> session(uint32_t pid);
// A process's creation FILETIME (GetProcessTimes).
Result<uint64_t> creation(ProcessHandle h);
// scan and waitGameContext over the system's table and clock.
Result<ScanResult> scan(std::string_view clientPath, uint32_t session);
Error waitGameContext(const Context& ctx, ProcessHandle started, std::string_view clientPath, uint32_t session);

namespace detail {
// UTF-8 <-> UTF-16 for Win32 calls (Windows only). Unpaired surrogates from the system
// become U+FFFD rather than failing.
std::wstring utf16(std::string_view utf8);
std::string utf8(std::wstring_view utf16);
}  // namespace detail

}  // namespace alpha
