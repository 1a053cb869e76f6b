// The launcher log under real Windows file semantics: two processes (copies of this
// test program) appending to one log at the same moment must lose no line and split
// none, and an existing log is appended to, never truncated.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/logger.h"
#include "launcher/main.h"
#include "platform/env.h"
#include "support/temp_dir.h"
#include "support/windows_test.h"

namespace alpha {
namespace {

namespace fs = std::filesystem;
using testing::environmentVariable;
using testing::readFile;
using testing::utf8;

constexpr int kLinesPerWriter = 20000;
// Long lines make a torn or overwritten line likelier to show.
const std::string kPadding(120, 'x');

// The writer: runs only in a copy started by TwoProcessesAppendingAtOnceLoseNoLine.
// It says it is ready, waits for the word to go, then logs its lines.
TEST(LogAppendWriter, Writes) {
  const std::wstring path = environmentVariable(L"ALPHA_LOG_APPEND_FILE");
  if (path.empty()) GTEST_SKIP() << "a writer started by LogAppend only";
  const std::string writer = utf8(environmentVariable(L"ALPHA_LOG_APPEND_WRITER"));
  HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, environmentVariable(L"ALPHA_LOG_APPEND_READY").c_str());
  HANDLE go = OpenEventW(SYNCHRONIZE, FALSE, environmentVariable(L"ALPHA_LOG_APPEND_GO").c_str());
  ASSERT_NE(ready, nullptr);
  ASSERT_NE(go, nullptr);

  auto sink = openLogFile(platform::systemEnv(), utf8(fs::path(path)));
  ASSERT_TRUE(sink) << sink.error().text();
  logger().setOutput(*sink, LogPrefix::UtcMicro);
  SetEvent(ready);
  WaitForSingleObject(go, INFINITE);
  for (int i = 0; i < kLinesPerWriter; ++i) logf("writer=%s n=%d %s", writer, i, kPadding);
  logger().setStderr();
  CloseHandle(ready);
  CloseHandle(go);
}

TEST(LogAppend, TwoProcessesAppendingAtOnceLoseNoLine) {
  testing::TempDir dir;
  const fs::path log = dir / "launcher.log";
  wchar_t self[4096];
  DWORD n = GetModuleFileNameW(nullptr, self, 4096);
  ASSERT_GT(n, 0u);

  const std::wstring tag = std::to_wstring(GetCurrentProcessId());
  const std::wstring goName = L"Local\\alpha-log-append-go-" + tag;
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, goName.c_str());
  ASSERT_NE(go, nullptr);
  SetEnvironmentVariableW(L"ALPHA_LOG_APPEND_FILE", log.c_str());
  SetEnvironmentVariableW(L"ALPHA_LOG_APPEND_GO", goName.c_str());

  std::vector<HANDLE> writers, readies;
  for (const wchar_t* name : {L"A", L"B"}) {
    const std::wstring readyName = L"Local\\alpha-log-append-ready-" + tag + name;
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, readyName.c_str());
    ASSERT_NE(ready, nullptr);
    readies.push_back(ready);
    SetEnvironmentVariableW(L"ALPHA_LOG_APPEND_WRITER", name);
    SetEnvironmentVariableW(L"ALPHA_LOG_APPEND_READY", readyName.c_str());
    std::wstring cmd = L"\"" + std::wstring(self, n) + L"\" --gtest_filter=LogAppendWriter.Writes";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessW(self, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    CloseHandle(pi.hThread);
    writers.push_back(pi.hProcess);
  }
  for (const wchar_t* var :
       {L"ALPHA_LOG_APPEND_FILE", L"ALPHA_LOG_APPEND_GO", L"ALPHA_LOG_APPEND_WRITER", L"ALPHA_LOG_APPEND_READY"}) {
    SetEnvironmentVariableW(var, nullptr);
  }
  // The limits only keep a broken writer from hanging the suite.
  EXPECT_EQ(WaitForMultipleObjects(2, readies.data(), TRUE, 120000), WAIT_OBJECT_0);
  SetEvent(go);
  EXPECT_EQ(WaitForMultipleObjects(2, writers.data(), TRUE, 600000), WAIT_OBJECT_0);
  for (HANDLE h : writers) {
    DWORD code = 1;
    GetExitCodeProcess(h, &code);
    EXPECT_EQ(code, 0u);
    CloseHandle(h);
  }
  for (HANDLE h : readies) CloseHandle(h);
  CloseHandle(go);

  // Every line whole, every line of each writer there exactly once.
  const std::string text = readFile(log);
  std::map<std::string, std::set<int>> seen;
  int bad = 0;
  std::string firstBad;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    // "2024/01/31 14:05:09.123456 writer=A n=17 xxx..."
    char who = 0;
    int i = -1, used = 0;
    const bool parsed = line.size() > 27 && std::sscanf(line.c_str() + 27, "writer=%c n=%d %n", &who, &i, &used) == 2 &&
                        line.substr(27 + used) == kPadding;
    if (!parsed || !seen[std::string(1, who)].insert(i).second) {
      if (bad++ == 0) firstBad = line.substr(0, 200);
    }
  }
  EXPECT_EQ(bad, 0) << "first: " << firstBad;
  EXPECT_EQ(seen["A"].size(), static_cast<size_t>(kLinesPerWriter));
  EXPECT_EQ(seen["B"].size(), static_cast<size_t>(kLinesPerWriter));
}

TEST(LogAppend, AnExistingLogIsAppendedTo) {
  testing::TempDir dir;
  const fs::path log = dir.path() / L"Juego \u00d1and\u00fa" / L"launcher.log";
  fs::create_directories(log.parent_path());
  std::ofstream(log, std::ios::binary) << "anterior\n";
  {
    auto sink = openLogFile(platform::systemEnv(), utf8(log));
    ASSERT_TRUE(sink) << sink.error().text();
    (*sink)->writeLine("uno\n");
    (*sink)->writeLine("dos\n");
  }
  EXPECT_EQ(readFile(log), "anterior\nuno\ndos\n");

  auto refused = openLogFile(platform::systemEnv(), utf8(dir.path() / L"no-existe" / L"launcher.log"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(isNotExist(refused.error())) << refused.error().text();
}

}  // namespace
}  // namespace alpha
