// Windows tests: putting the stand-in game client (stub_game.exe, see stub_game.cpp)
// into a game folder, starting it and reading what its copies did.
#pragma once

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace alpha::testing {

// stub_game.exe beside the running test program (or named by ALPHA_STUB_GAME).
inline std::filesystem::path stubGamePath() {
  wchar_t buf[4096];
  DWORD n = GetEnvironmentVariableW(L"ALPHA_STUB_GAME", buf, 4096);
  if (n > 0 && n < 4096) return std::filesystem::path(std::wstring(buf, n));
  n = GetModuleFileNameW(nullptr, buf, 4096);
  return std::filesystem::path(std::wstring(buf, n)).parent_path() / L"stub_game.exe";
}

// Copies the stub into dir as name and writes its instructions, one line per copy of
// the chain (see stub_game.cpp). Returns the copy's path.
inline std::filesystem::path installStub(const std::filesystem::path& dir, const std::vector<std::string>& steps,
                                         const std::wstring& name = L"Nimbaroca.exe") {
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(stubGamePath(), dir / name, std::filesystem::copy_options::overwrite_existing);
  std::ofstream out(dir / L"stub.txt", std::ios::binary | std::ios::trunc);
  for (const auto& s : steps) out << s << "\n";
  return dir / name;
}

// Starts exe with the given parameters (after the program name) in its own folder, as
// copy number `step` of a chain. Returns the process handle (the caller closes it), or
// null.
inline HANDLE startStub(const std::filesystem::path& exe, const std::wstring& params = L"", int step = 0) {
  std::wstring cmd = L"\"" + exe.wstring() + L"\"";
  if (!params.empty()) cmd += L" " + params;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  SetEnvironmentVariableW(L"ALPHA_STUB_STEP", std::to_wstring(step).c_str());
  BOOL ok =
      CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, exe.parent_path().c_str(), &si, &pi);
  SetEnvironmentVariableW(L"ALPHA_STUB_STEP", nullptr);
  if (!ok) return nullptr;
  CloseHandle(pi.hThread);
  return pi.hProcess;
}

// The lines the stub copies of dir have logged so far.
inline std::vector<std::string> stubLog(const std::filesystem::path& dir) {
  std::ifstream in(dir / L"stub-log.txt", std::ios::binary);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

inline bool stubLogHas(const std::filesystem::path& dir, const std::string& part) {
  for (const auto& l : stubLog(dir)) {
    if (l.find(part) != std::string::npos) return true;
  }
  return false;
}

// Creates the file a "wait=NAME" instruction waits for.
inline void releaseStub(const std::filesystem::path& dir, const std::string& name) {
  std::ofstream(dir / name) << "go";
}

// Polls cond until it holds; false after the limit, which only keeps a broken test from
// hanging (it is not a timing assertion).
inline bool eventually(const std::function<bool()>& cond, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace alpha::testing
