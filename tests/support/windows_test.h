// Small helpers of the Windows test programs: paths as the UTF-8 our code takes, the
// environment a test program was started with, and the program's own file.
// Header-only: it is for the Windows test programs alone.
#pragma once

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace alpha::testing {

// A path as UTF-8 text.
inline std::string utf8(const std::filesystem::path& p) {
  std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

// The variable's value, empty when it is not set (or longer than any test sets).
inline std::wstring environmentVariable(const wchar_t* name) {
  wchar_t buf[4096];
  DWORD n = GetEnvironmentVariableW(name, buf, 4096);
  return n > 0 && n < 4096 ? std::wstring(buf, n) : std::wstring();
}

// The running test program's own file.
inline std::filesystem::path testProgramPath() {
  wchar_t buf[4096];
  DWORD n = GetModuleFileNameW(nullptr, buf, 4096);
  return std::filesystem::path(std::wstring(buf, n));
}

inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace alpha::testing
