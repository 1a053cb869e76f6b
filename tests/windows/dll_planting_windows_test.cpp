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

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/windows/system_library_windows.h"
#include "support/launcher_game_windows.h"
#include "support/stub_game/stub_control.h"
#include "support/temp_dir.h"
#include "support/windows_test.h"

namespace alpha {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

fs::path testProgramDir() { return testing::testProgramPath().parent_path(); }

fs::path markerLibrary() { return testProgramDir() / L"marker.dll"; }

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
const std::vector<std::string> kPlanted = {"winhttp",  "crypt32", "version", "bcrypt",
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
class PlantedGame : public testing::Installation {
 public:
  PlantedGame() {
    alphaIni("[alpha]\nserver_ip=127.0.0.1\n");
    for (const std::string& name : kPlanted) fs::copy_file(markerLibrary(), game() / (name + ".dll"));
  }
  int run() const { return Installation::run(L""); }
  int runWith(const std::wstring& args) const { return Installation::run(args); }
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

// The release executable of scripts/build-release.sh (stripped, with its version
// resource and signature), named by ALPHA_TEST_RELEASE_LAUNCHER as a host path. Its
// build has no test hooks, so it is run only with command lines that end without a
// window or a message box: past the loader, the C runtime and the entry's own setup.
TEST(PlantedLibraries, TheReleaseLauncherLoadsNoneOfThem) {
  const char* release = std::getenv("ALPHA_TEST_RELEASE_LAUNCHER");
  if (release == nullptr || *release == '\0') GTEST_SKIP() << "ALPHA_TEST_RELEASE_LAUNCHER is not set";
  // Wine shows the host's root as drive Z:.
  const fs::path launcher = fs::path("Z:" + std::string(release)).make_preferred();
  ASSERT_TRUE(fs::exists(launcher)) << launcher;
  ASSERT_TRUE(plantedCopiesRun());
  struct Case {
    const wchar_t* args;
    int status;
  };
  const Case cases[] = {
      // Ends at once, silently: an unreadable minimum build.
      {L"--boot-health token not-a-number", 0},
      // Opens the update engine on a folder that holds no installed release.
      {L"--verify-files", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::wstring(c.args)));
    PlantedGame game;
    fs::copy_file(launcher, game.game() / L"NimbarocaAlpha.exe", fs::copy_options::overwrite_existing);
    EXPECT_EQ(game.runWith(c.args), c.status);
    EXPECT_THAT(markers(game.game()), IsEmpty());
  }
}

TEST(PlantedLibraries, APlantedCopyRunsWhenLoadedByItsPath) {
  // Without this the test above would pass with a marker that never writes, or under
  // Wine without the overrides.
  EXPECT_TRUE(plantedCopiesRun());
}

TEST(SystemLibrary, FindsFunctionsInTheSystemFolder) {
  auto fn =
      platform::win::systemFunction<decltype(&::GetFileVersionInfoSizeW)>(L"version.dll", "GetFileVersionInfoSizeW");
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
