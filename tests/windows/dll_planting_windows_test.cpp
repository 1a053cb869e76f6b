// Libraries planted in the game folder, which the player can write to. A library that
// is not a KnownDLL is looked for in the executable's folder first, so a copy of the
// marker library (tests/support/marker_dll) named after one of them and put beside the
// launcher would run inside it if the launcher ever loaded that name by the ordinary
// search. Under Wine, WINEDLLOVERRIDES=name=n,b gives such a name the Windows order; the
// test registration sets it for every name of kPlanted, and the tests check that it is
// in effect (without it Wine would load its own build and a planted copy never runs).
#include <windows.h>
#include <winver.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "platform/windows/system_library_windows.h"
#include "support/stub_game/stub_control.h"
#include "support/temp_dir.h"

namespace alpha {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

fs::path testProgramDir() {
  wchar_t buf[4096];
  DWORD n = GetModuleFileNameW(nullptr, buf, 4096);
  return fs::path(std::wstring(buf, n)).parent_path();
}

fs::path markerLibrary() { return testProgramDir() / L"marker.dll"; }

void writeFile(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

// The markers written in dir: the planted libraries some process loaded.
std::vector<std::string> markers(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() == L".marker") out.push_back(entry.path().filename().string());
  }
  return out;
}

// System libraries that are not KnownDLLs: the ones the launcher needs (winhttp,
// crypt32), their dependencies and libraries any Win32 program may come to need.
// version.dll is imported by Wine's own user32.
const std::vector<std::string> kPlanted = {"winhttp", "crypt32", "version", "bcrypt",
                                           "comctl32", "dbghelp", "userenv", "wintrust"};

// Loads the copy of the marker planted as name.dll in dir by its full path: true when
// it ran (wrote its marker).
bool plantedCopyRuns(const fs::path& dir, const std::string& name) {
  const fs::path planted = dir / (name + ".dll");
  fs::copy_file(markerLibrary(), planted, fs::copy_options::overwrite_existing);
  HMODULE m = LoadLibraryExW(planted.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (m != nullptr) FreeLibrary(m);
  for (const std::string& marker : markers(dir)) {
    if (_stricmp(marker.c_str(), (name + ".dll.marker").c_str()) == 0) return true;
  }
  return false;
}

// True when a library planted under every name of kPlanted would run if loaded.
::testing::AssertionResult plantedCopiesRun() {
  testing::TempDir dir;
  for (const std::string& name : kPlanted) {
    if (!plantedCopyRuns(dir.path(), name)) {
      return ::testing::AssertionFailure()
             << "a planted " << name << ".dll does not run: under Wine, run with WINEDLLOVERRIDES=" << name << "=n,b";
    }
  }
  return ::testing::AssertionSuccess();
}

// A game folder ready for the test variant of the launcher in fixture mode, with the
// marker library planted under every name of kPlanted.
class PlantedGame {
 public:
  PlantedGame() {
    fs::create_directories(game());
    fs::copy_file(testProgramDir() / L"NimbarocaAlphaTest.exe", game() / L"NimbarocaAlpha.exe");
    testing::installStub(game(), {});
    writeFile(game() / "alpha.ini", "[alpha]\nserver_ip=127.0.0.1\n");
    writeFile(game() / "zormel/update.u", "u");
    writeFile(game() / "zormel/config.ini", "[url]\nURL1=http://1.1.1.1/a/\nURL2=http://1.1.1.1/b/\n");
    writeFile(game() / "qmt.dll", "q");
    writeFile(game() / "d3dx9_31.dll", "d");
    const fs::path vc80 = sys() / "WinSxS/x86_microsoft.vc80.crt_1fc8b3b9a1e18e3b_8.0.50727.6195_none_d09154e044272b9a";
    writeFile(vc80 / "msvcr80.dll", "r");
    writeFile(vc80 / "msvcp80.dll", "p");
    for (int n = 24; n <= 43; ++n) writeFile(sys() / format("SysWOW64/d3dx9_%d.dll", n), "x");
    fs::create_directories(tmp_.path() / "local");
    for (const std::string& name : kPlanted) fs::copy_file(markerLibrary(), game() / (name + ".dll"));
  }

  fs::path game() const { return tmp_.path() / "game"; }
  fs::path sys() const { return tmp_.path() / "sys"; }
  fs::path messageFile() const { return tmp_.path() / "messages.txt"; }

  // Runs the launcher; its exit status, or -1 when it could not be run or did not end.
  int run() const {
    const std::map<std::wstring, std::wstring> vars = {
        {L"ALPHA_TEST_SYSTEMROOT", sys().wstring()},
        {L"LOCALAPPDATA", (tmp_.path() / "local").wstring()},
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

    std::wstring cmd = L"\"" + (game() / L"NimbarocaAlpha.exe").wstring() + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT, env.data(),
                        game().c_str(), &si, &pi)) {
      return -1;
    }
    CloseHandle(pi.hThread);
    // The limit only keeps a broken launcher from hanging the suite.
    DWORD wait = WaitForSingleObject(pi.hProcess, 180000);
    DWORD code = static_cast<DWORD>(-1);
    if (wait == WAIT_OBJECT_0) GetExitCodeProcess(pi.hProcess, &code);
    else TerminateProcess(pi.hProcess, 99);
    CloseHandle(pi.hProcess);
    return wait == WAIT_OBJECT_0 ? static_cast<int>(code) : -1;
  }

 private:
  testing::TempDir tmp_;
};

TEST(PlantedLibraries, TheLauncherLoadsNoneOfThemAndStillStartsTheClient) {
  ASSERT_TRUE(plantedCopiesRun());
  PlantedGame game;
  ASSERT_EQ(game.run(), 0);
  EXPECT_THAT(markers(game.game()), IsEmpty());
  auto stub = testing::stubLog(game.game());
  ASSERT_FALSE(stub.empty());
  EXPECT_THAT(stub[0], HasSubstr("args=9274 0 alpha:127.0.0.1"));
}

TEST(PlantedLibraries, APlantedCopyRunsWhenLoadedByItsPath) {
  // Without this the test above would pass with a marker that never writes, or under
  // Wine without the overrides.
  EXPECT_TRUE(plantedCopiesRun());
}

TEST(SystemLibrary, FindsFunctionsInTheSystemFolder) {
  auto fn = platform::win::systemFunction<decltype(&::GetFileVersionInfoSizeW)>(L"version.dll",
                                                                                 "GetFileVersionInfoSizeW");
  ASSERT_TRUE(fn) << fn.error().text();
  HMODULE module = GetModuleHandleW(L"version.dll");
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(reinterpret_cast<void*>(*fn), reinterpret_cast<void*>(GetProcAddress(module, "GetFileVersionInfoSizeW")));

  wchar_t system[MAX_PATH], loaded[MAX_PATH];
  UINT n = GetSystemDirectoryW(system, MAX_PATH);
  DWORD m = GetModuleFileNameW(module, loaded, MAX_PATH);
  ASSERT_GT(n, 0u);
  ASSERT_GT(m, 0u);
  EXPECT_EQ(fs::path(std::wstring(loaded, m)).parent_path(), fs::path(std::wstring(system, n)));

  // A second look-up finds the same function without loading anything again.
  auto again = platform::win::systemFunctionAddress(L"version.dll", "GetFileVersionInfoSizeW");
  ASSERT_TRUE(again);
  EXPECT_EQ(reinterpret_cast<void*>(*again), reinterpret_cast<void*>(*fn));
}

TEST(SystemLibrary, AMissingLibraryOrFunctionIsAnError) {
  struct Case {
    const wchar_t* library;
    const char* function;
    long code;
    std::vector<std::string> named;
  };
  const Case cases[] = {
      {L"version.dll", "AlphaNoSuchFunction", ERROR_PROC_NOT_FOUND, {"AlphaNoSuchFunction", "version.dll"}},
      {L"alpha-no-such-library.dll", "Anything", ERROR_MOD_NOT_FOUND, {"alpha-no-such-library.dll"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function);
    auto fn = platform::win::systemFunctionAddress(c.library, c.function);
    ASSERT_FALSE(fn);
    for (const std::string& name : c.named) EXPECT_THAT(fn.error().text(), HasSubstr(name));
    const SystemError* se = as<SystemError>(fn.error());
    ASSERT_NE(se, nullptr);
    EXPECT_EQ(se->code, c.code);
  }
}

TEST(SystemLibrary, NeverLoadsALibraryFromTheProgramsFolder) {
  // A library by that name exists only beside this program, where the ordinary search
  // would find it.
  const fs::path planted = testProgramDir() / L"alpha-planted-probe.dll";
  fs::copy_file(markerLibrary(), planted, fs::copy_options::overwrite_existing);
  auto fn = platform::win::systemFunctionAddress(L"alpha-planted-probe.dll", "DllMain");
  HMODULE module = GetModuleHandleW(L"alpha-planted-probe.dll");
  const bool loaded = module != nullptr;
  if (loaded) FreeLibrary(module);
  std::error_code ec;
  fs::remove(testProgramDir() / L"alpha-planted-probe.dll.marker", ec);
  fs::remove(planted, ec);
  EXPECT_FALSE(loaded);
  ASSERT_FALSE(fn);
  const SystemError* se = as<SystemError>(fn.error());
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->code, ERROR_MOD_NOT_FOUND);
}

}  // namespace
}  // namespace alpha
