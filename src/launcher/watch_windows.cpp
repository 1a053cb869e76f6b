// The Win32 process table: Toolhelp snapshots, process handles opened for synchronise
// and limited query only (enough to wait, read the image path, the creation time and
// the exit code of an elevated client from an unelevated launcher).
#include <windows.h>
#include <tlhelp32.h>

#include <vector>

#include "base/format.h"
#include "base/wide.h"
#include "launcher/watch.h"

namespace alpha {

namespace {

constexpr DWORD kSnapProcess = 0x2;                  // TH32CS_SNAPPROCESS
constexpr DWORD kObserveAccess = 0x100000 | 0x1000;  // SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION
constexpr DWORD kImagePathUnits = 32768;

static_assert(sizeof(PROCESSENTRY32W) == 568, "PROCESSENTRY32W layout");

Error lastError(std::string_view op) { return win32Error(GetLastError(), op); }

// Asked by identifier about a process that has ended, the system answers "invalid
// parameter" (87): the identifier is free. That answer keeps its own text and code and
// also matches errors::kProcessGone.
Error byIdentifierError(std::string_view op) {
  const DWORD code = GetLastError();
  Error err = win32Error(code, op);
  if (code != ERROR_INVALID_PARAMETER) return err;
  return wrapWith(err.text(), {err, errors::kProcessGone});
}

HANDLE asHandle(ProcessHandle h) { return reinterpret_cast<HANDLE>(h); }

class Win32Processes final : public ProcessTable {
 public:
  Result<std::vector<ProcessEntry>> snapshot() override {
    HANDLE snap = CreateToolhelp32Snapshot(kSnapProcess, 0);
    if (snap == INVALID_HANDLE_VALUE) return fail(lastError("CreateToolhelp32Snapshot"));
    std::vector<ProcessEntry> entries;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    BOOL ok = Process32FirstW(snap, &entry);
    while (ok) {
      entry.szExeFile[MAX_PATH - 1] = L'\0';
      entries.push_back(ProcessEntry{entry.th32ProcessID, narrow(entry.szExeFile)});
      ok = Process32NextW(snap, &entry);
    }
    DWORD end = GetLastError();
    CloseHandle(snap);
    if (end != ERROR_NO_MORE_FILES) return fail(win32Error(end, "Process32NextW"));
    return entries;
  }

  Result<uint32_t> sessionOf(uint32_t pid) override {
    DWORD s = 0;
    if (!ProcessIdToSessionId(pid, &s)) return fail(byIdentifierError("ProcessIdToSessionId"));
    return static_cast<uint32_t>(s);
  }

  Result<ProcessHandle> open(uint32_t pid) override {
    HANDLE h = OpenProcess(kObserveAccess, FALSE, pid);
    // The caller quotes this error's text in its own message.
    if (h == nullptr) return fail(byIdentifierError(""));
    return reinterpret_cast<ProcessHandle>(h);
  }

  Result<std::string> imagePath(ProcessHandle h) override {
    std::vector<wchar_t> buf(kImagePathUnits);
    DWORD n = kImagePathUnits;
    if (!QueryFullProcessImageNameW(asHandle(h), 0, buf.data(), &n)) {
      return fail(lastError("QueryFullProcessImageNameW"));
    }
    return narrow(std::wstring_view(buf.data(), n));
  }

  Result<uint64_t> creation(ProcessHandle h) override {
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(asHandle(h), &created, &exited, &kernel, &user)) return fail(lastError("GetProcessTimes"));
    return (static_cast<uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
  }

  Result<uint32_t> processId(ProcessHandle h) override {
    DWORD pid = GetProcessId(asHandle(h));
    if (pid == 0) return fail(lastError("GetProcessId"));
    return static_cast<uint32_t>(pid);
  }

  Result<bool> ended(ProcessHandle h) override {
    const DWORD r = WaitForSingleObject(asHandle(h), 0);
    if (r == WAIT_OBJECT_0) return true;
    if (r == WAIT_TIMEOUT) return false;
    if (r == WAIT_FAILED) return fail(lastError("WaitForSingleObject"));
    return fail(Error::withPayload(format("WaitForSingleObject: resultado %d", r), UnexpectedWait{r}));
  }

  Result<uint32_t> exitCode(ProcessHandle h) override {
    DWORD code = 0;
    if (!GetExitCodeProcess(asHandle(h), &code)) return fail(lastError("GetExitCodeProcess"));
    return static_cast<uint32_t>(code);
  }

  void close(ProcessHandle h) override {
    if (h != 0) CloseHandle(asHandle(h));
  }
};

}  // namespace

ProcessTable& systemProcesses() {
  static Win32Processes table;
  return table;
}

}  // namespace alpha
