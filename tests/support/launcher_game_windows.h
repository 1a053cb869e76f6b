// A prepared game folder for running the real launcher (its test variant: no update key,
// the stub game's digest, messages recorded to a file) as a process under Wine.
// Header-only: it is for the Windows test programs alone.
#pragma once

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/format.h"
#include "support/stub_game/stub_control.h"
#include "support/temp_dir.h"
#include "support/windows_test.h"

namespace alpha::testing {

inline std::filesystem::path launcherPath() { return testProgramPath().parent_path() / L"NimbarocaAlphaTest.exe"; }

inline std::vector<std::string> lines(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

inline void writeFile(const std::filesystem::path& p, const std::string& content) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

// A game folder with the launcher, the stub client and every required file, a system
// root with the prerequisites, and a profile folder.
class Installation {
 public:
  explicit Installation(std::wstring gameName = L"game") : gameName_(std::move(gameName)) {
    std::filesystem::create_directories(game());
    std::filesystem::copy_file(launcherPath(), game() / L"NimbarocaAlpha.exe");
    installStub(game(), {});
    writeFile(game() / "zormel/update.u", "u");
    writeFile(game() / "zormel/config.ini", "[url]\nURL1=http://1.1.1.1/a/\nURL2=http://1.1.1.1/b/\n");
    writeFile(game() / "qmt.dll", "q");
    writeFile(game() / "d3dx9_31.dll", "d");
    const std::filesystem::path vc80 =
        systemRoot() / "WinSxS/x86_microsoft.vc80.crt_1fc8b3b9a1e18e3b_8.0.50727.6195_none_d09154e044272b9a";
    writeFile(vc80 / "msvcr80.dll", "r");
    writeFile(vc80 / "msvcp80.dll", "p");
    for (int n = 24; n <= 43; ++n) writeFile(systemRoot() / format("SysWOW64/d3dx9_%d.dll", n), "x");
    std::filesystem::create_directories(dir_ / "local");
  }

  std::filesystem::path game() const { return dir_ / gameName_; }
  std::filesystem::path systemRoot() const { return dir_ / "sys"; }
  std::filesystem::path profileLog() const { return dir_ / "local/NimbarocaAlpha/launcher.log"; }
  std::filesystem::path messageFile() const { return dir_ / "messages.txt"; }
  std::string messages() const { return readFile(messageFile()); }
  void alphaIni(const std::string& text) const { writeFile(game() / "alpha.ini", text); }

  // Runs the launcher with the arguments and, when given, a standard input; its exit
  // status, or -1 when it could not be run or did not end.
  int run(const std::wstring& args, const std::string* input = nullptr) const {
    std::wstring cmd = L"\"" + (game() / L"NimbarocaAlpha.exe").wstring() + L"\"";
    if (!args.empty()) cmd += L" " + args;

    std::map<std::wstring, std::wstring> vars = {
        // Wine resets SystemRoot in every process: the test variant reads this instead.
        {L"ALPHA_TEST_SYSTEMROOT", systemRoot().wstring()},
        {L"LOCALAPPDATA", (dir_ / "local").wstring()},
        {L"ALPHA_TEST_MESSAGE_FILE", messageFile().wstring()},
    };
    std::wstring env;
    LPWCH block = GetEnvironmentStringsW();
    for (LPWCH p = block; *p; p += wcslen(p) + 1) {
      std::wstring entry(p);
      size_t eq = entry.find(L'=', 1);
      if (eq != std::wstring::npos && vars.count(entry.substr(0, eq))) continue;
      env += entry;
      env.push_back(L'\0');
    }
    FreeEnvironmentStringsW(block);
    for (const auto& [k, v] : vars) {
      env += k + L"=" + v;
      env.push_back(L'\0');
    }
    env.push_back(L'\0');

    STARTUPINFOW si{};
    si.cb = sizeof si;
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (input) {
      SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
      if (!CreatePipe(&readEnd, &writeEnd, &sa, 0)) return -1;
      SetHandleInformation(writeEnd, HANDLE_FLAG_INHERIT, 0);
      si.dwFlags = STARTF_USESTDHANDLES;
      si.hStdInput = readEnd;
      si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
      si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    }
    PROCESS_INFORMATION pi{};
    BOOL ok = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, input != nullptr, CREATE_UNICODE_ENVIRONMENT,
                             env.data(), game().c_str(), &si, &pi);
    if (readEnd) CloseHandle(readEnd);
    if (!ok) {
      if (writeEnd) CloseHandle(writeEnd);
      return -1;
    }
    if (writeEnd) {
      DWORD written = 0;
      WriteFile(writeEnd, input->data(), static_cast<DWORD>(input->size()), &written, nullptr);
      CloseHandle(writeEnd);
    }
    CloseHandle(pi.hThread);
    // The limit only keeps a broken launcher from hanging the suite.
    DWORD wait = WaitForSingleObject(pi.hProcess, 180000);
    DWORD code = static_cast<DWORD>(-1);
    if (wait == WAIT_OBJECT_0)
      GetExitCodeProcess(pi.hProcess, &code);
    else
      TerminateProcess(pi.hProcess, 99);
    CloseHandle(pi.hProcess);
    return wait == WAIT_OBJECT_0 ? static_cast<int>(code) : -1;
  }

 private:
  std::wstring gameName_;
  TempDir tmp_;
  std::filesystem::path dir_ = tmp_.path();
};

}  // namespace alpha::testing
