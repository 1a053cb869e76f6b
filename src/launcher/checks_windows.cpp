#include <windows.h>

#include <vector>

#include "launcher/checks.h"
#include "launcher/watch.h"

namespace alpha {

namespace {

// An environment variable as the process sees it now (not the C library's copy taken
// at start).
std::string environment(const wchar_t* name) {
  std::vector<wchar_t> buf(256);
  for (;;) {
    DWORD n = GetEnvironmentVariableW(name, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) return detail::utf8(std::wstring_view(buf.data(), n));
    buf.resize(n);
  }
}

Result<std::string> absolutePath(std::string_view path) {
  std::wstring in = detail::utf16(path);
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    DWORD n = GetFullPathNameW(in.c_str(), static_cast<DWORD>(buf.size()), buf.data(), nullptr);
    if (n == 0) return fail(win32Error(GetLastError(), "GetFullPathNameW"));
    if (n < buf.size()) return detail::utf8(std::wstring_view(buf.data(), n));
    buf.resize(n);
  }
}

}  // namespace

std::vector<std::string> prerequisites() { return prerequisites(environment(L"SystemRoot")); }

Error checkClosed(std::string_view installDir) {
  auto abs = absolutePath(installDir);
  if (!abs) return abs.error();
  return checkClosed(systemProcesses(), *abs);
}

}  // namespace alpha
