// The elevated launch itself, with the real shell: what a missing client gives, and the
// folder the client runs in. The client here is a copy of this test program, started
// with a filter that runs only LaunchedClient.RecordsItsWorkingFolder.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/clock.h"
#include "base/logger.h"
#include "launcher/main.h"
#include "support/temp_dir.h"
#include "support/windows_test.h"

namespace alpha {
namespace {

namespace fs = std::filesystem;
using testing::environmentVariable;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::testProgramPath;
using testing::utf8;

// Runs only in the client that Launch.TheClientRunsInTheGameFolder starts.
TEST(LaunchedClient, RecordsItsWorkingFolder) {
  const std::wstring out = environmentVariable(L"ALPHA_LAUNCH_CWD_FILE");
  if (out.empty()) GTEST_SKIP() << "only in a client started by Launch";
  wchar_t cwd[4096];
  DWORD n = GetCurrentDirectoryW(4096, cwd);
  ASSERT_GT(n, 0u);
  std::ofstream(fs::path(out), std::ios::binary) << utf8(fs::path(std::wstring(cwd, n)));
}

class LaunchTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  ManualClock clock_;
  LogCapture log_{clock_};
};

TEST_F(LaunchTest, AMissingClientGivesTheSystemsTextForFileNotFound) {
  const std::string game = utf8(dir_.path());
  auto h = launch(platform::systemEnv(), utf8(dir_.path() / L"Nimbaroca.exe"), game, "9274 0 alpha:127.0.0.1");
  ASSERT_FALSE(h);
  const auto* se = as<SystemError>(h.error());
  ASSERT_NE(se, nullptr) << h.error().text();
  EXPECT_EQ(se->code, 2);
  EXPECT_EQ(h.error().text(), "ShellExecuteExW runas: " + win32Error(2, "").text() + " (1223 = UAC cancelado)");
  EXPECT_THAT(h.error().text(), Not(HasSubstr("Win32 error")));
}

TEST_F(LaunchTest, TheClientRunsInTheGameFolder) {
  // A game folder that is neither the client's own folder nor the test's.
  const fs::path game = dir_.path() / L"Juego \u00d1and\u00fa";
  fs::create_directories(game);
  const fs::path record = dir_.path() / L"cwd.txt";
  SetEnvironmentVariableW(L"ALPHA_LAUNCH_CWD_FILE", record.c_str());
  auto h = launch(platform::systemEnv(), utf8(testProgramPath()), utf8(game),
                  "--gtest_filter=LaunchedClient.RecordsItsWorkingFolder");
  SetEnvironmentVariableW(L"ALPHA_LAUNCH_CWD_FILE", nullptr);
  ASSERT_TRUE(h) << h.error().text();
  HANDLE process = reinterpret_cast<HANDLE>(*h);
  // The limit only keeps a broken client from hanging the suite.
  EXPECT_EQ(WaitForSingleObject(process, 120000), WAIT_OBJECT_0);
  DWORD code = 1;
  GetExitCodeProcess(process, &code);
  CloseHandle(process);
  EXPECT_EQ(code, 0u);

  std::ifstream in(record, std::ios::binary);
  const std::string cwd((std::istreambuf_iterator<char>(in)), {});
  ASSERT_FALSE(cwd.empty());
  EXPECT_TRUE(fs::equivalent(fs::path(std::u8string(cwd.begin(), cwd.end())), game)) << cwd;
  // The window settings were seeded in the game folder before the start.
  EXPECT_TRUE(fs::is_regular_file(game / L"UISetting.dat"));
}

}  // namespace
}  // namespace alpha
