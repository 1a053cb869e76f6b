// Whether a test program runs under Wine, which lacks a few Windows calls (a rename with
// POSIX semantics among them): the tests that depend on one take the fallback there.
#pragma once

#ifdef _WIN32
#include <windows.h>
#endif

namespace alpha::testing {

inline bool underWine() {
#ifdef _WIN32
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
#else
  return false;
#endif
}

}  // namespace alpha::testing
