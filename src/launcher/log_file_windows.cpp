// The launcher log on Windows. The C library's append mode moves to the end and then
// writes, two steps another launcher can come between, so two processes logging at
// once overwrite each other's lines. A handle opened with FILE_APPEND_DATA and without
// FILE_WRITE_DATA makes the system place every write at the end of the file, and each
// line is one WriteFile. Wine emulates that end-of-file write with two steps of its
// own, so each line is also written under an exclusive lock of one byte far beyond any
// log's end: launchers take turns, and no reader or writer of the text ever meets it.
#include <windows.h>

#include <memory>
#include <string>

#include "launcher/main.h"
#include "base/wide.h"

namespace alpha {

namespace {

class AppendSink final : public LogSink {
 public:
  explicit AppendSink(HANDLE h) : h_(h) {}
  ~AppendSink() override { CloseHandle(h_); }
  AppendSink(const AppendSink&) = delete;
  AppendSink& operator=(const AppendSink&) = delete;

  void writeLine(std::string_view line) override {
    OVERLAPPED turn{};
    turn.OffsetHigh = 0x7FFFFFFF;
    // A volume without locks still gets the system's own append.
    const bool locked = LockFileEx(h_, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &turn);
    // A log that cannot be written is not a reason to stop the launcher; a short write
    // (which a disk file does not give) would only lose the rest of that line.
    DWORD written = 0;
    WriteFile(h_, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    if (locked) UnlockFileEx(h_, 0, 1, 0, &turn);
  }

 private:
  HANDLE h_;
};

}  // namespace

// The Env's append files give no byte-range lock, which the Wine-safe append above
// needs, so the Windows log opens its own handle.
Result<std::shared_ptr<LogSink>> openLogFile(platform::Env& /*env*/, const std::string& path) {
  auto name = wide(path);
  if (!name) return fail(win32Error(ERROR_INVALID_NAME, "CreateFileW " + path));
  // Not inherited (null security attributes). Other launchers may append at the same
  // time and may rotate the file away while it is open.
  // Reading is asked for only because byte-range locks need it.
  HANDLE h = CreateFileW(name->c_str(), FILE_APPEND_DATA | FILE_READ_DATA | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(win32Error(GetLastError(), "CreateFileW " + path));
  return std::make_shared<AppendSink>(h);
}

}  // namespace alpha
