#include <windows.h>

#include <vector>

#include "base/wide.h"
#include "launcher/checks.h"

namespace alpha {

namespace {

// An environment variable as the process sees it now (not the C library's copy taken
// at start).
std::string environment(const wchar_t* name) {
  std::vector<wchar_t> buf(256);
  for (;;) {
    DWORD n = GetEnvironmentVariableW(name, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) return narrow(std::wstring_view(buf.data(), n));
    buf.resize(n);
  }
}

}  // namespace

std::vector<std::string> prerequisites(platform::Env& env) { return prerequisites(env, environment(L"SystemRoot")); }

}  // namespace alpha
