// The process scan and the game watch over real processes: copies of the stub game
// client in temporary game folders. The watch's 200 ms poll and its 10-second window run
// on a manual clock that the test advances one poll at a time (support/watch_contract.h).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "base/logger.h"
#include "launcher/watch.h"
#include "support/stub_game/stub_control.h"
#include "support/temp_dir.h"
#include "support/watch_contract.h"
#include "support/windows_test.h"

namespace alpha {
namespace {

using ::testing::Contains;
using testing::eventually;
using ::testing::HasSubstr;
using testing::installStub;
using ::testing::Not;
using testing::releaseStub;
using testing::startStub;
using testing::stubLog;
using testing::stubLogHas;
using testing::utf8;
using testing::WatchRunner;
using namespace ::alpha::testing;  // the contract suite's registration

uint32_t ownSession() {
  auto s = systemProcesses().sessionOf(GetCurrentProcessId());
  EXPECT_TRUE(s) << s.error().text();
  return s.value_or(0);
}

// The pid a stub copy logged for its step, or 0.
uint32_t stubPid(const std::filesystem::path& dir, int step) {
  const std::string tag = "start step=" + std::to_string(step) + " pid=";
  for (const auto& l : stubLog(dir)) {
    if (l.rfind(tag, 0) == 0) return static_cast<uint32_t>(std::stoul(l.substr(tag.size())));
  }
  return 0;
}

// Waits for a stub copy the test started and released to end, and closes the handle.
void reap(HANDLE h) {
  if (!h) return;
  EXPECT_EQ(WaitForSingleObject(h, 60000), WAIT_OBJECT_0);
  CloseHandle(h);
}

// The contract's world over the system's table: each client is a copy of the stub that
// runs until the test creates its own release file, then exits with its code.
class RealWorld {
 public:
  struct Client {
    ProcessHandle handle = 0;  // the launched client's, handed to the watch
    uint32_t pid = 0;
    uint64_t born = 0;
    HANDLE own = nullptr;  // the world's own handle, to end and reap the copy
    std::filesystem::path folder;
    int step = 0;
  };

  RealWorld() {
    installStub(game(), {});
    installStub(other(), {});
  }
  ~RealWorld() {
    // Copies a failed test left running end here, so none outlives the test.
    for (const Client& c : clients_) {
      releaseStub(c.folder, release(c.step));
      reap(c.own);
    }
  }
  RealWorld(const RealWorld&) = delete;
  RealWorld& operator=(const RealWorld&) = delete;

  ProcessTable& table() { return systemProcesses(); }
  std::string client() const { return utf8(game() / "Nimbaroca.exe"); }
  uint32_t session() const { return session_; }

  Client launch(uint32_t code) {
    Client c = begin(code, game());
    // The watch takes the launch's handle over; the world keeps a copy of its own.
    c.handle = reinterpret_cast<ProcessHandle>(c.own);
    HANDLE dup = nullptr;
    EXPECT_TRUE(DuplicateHandle(GetCurrentProcess(), c.own, GetCurrentProcess(), &dup, SYNCHRONIZE, FALSE, 0));
    c.own = dup;
    clients_.back().own = dup;
    return c;
  }
  Client start(uint32_t code, bool otherFolder = false) { return begin(code, otherFolder ? other() : game()); }
  void end(const Client& c) {
    releaseStub(c.folder, release(c.step));
    EXPECT_EQ(WaitForSingleObject(c.own, 60000), WAIT_OBJECT_0);
  }
  bool running(const Client& c) { return WaitForSingleObject(c.own, 0) == WAIT_TIMEOUT; }

 private:
  std::filesystem::path game() const { return dir_.path() / "juego"; }
  std::filesystem::path other() const { return dir_.path() / "otro"; }
  static std::string release(int step) { return "end" + std::to_string(step); }

  Client begin(uint32_t code, const std::filesystem::path& folder) {
    // Each copy reads its own line when it starts; the lines of running copies stay.
    std::vector<std::string>& steps = steps_[folder.wstring()];
    Client c;
    c.folder = folder;
    c.step = static_cast<int>(steps.size());
    steps.push_back(format("wait=%s exit=%d", release(c.step), code));
    std::ofstream out(folder / L"stub.txt", std::ios::binary | std::ios::trunc);
    for (const auto& line : steps) out << line << "\n";
    out.close();
    c.own = startStub(folder / L"Nimbaroca.exe", L"", c.step);
    EXPECT_NE(c.own, nullptr);
    c.pid = GetProcessId(c.own);
    c.born = systemProcesses().creation(reinterpret_cast<ProcessHandle>(c.own)).value_or(0);
    clients_.push_back(c);
    return c;
  }

  testing::TempDir dir_;
  uint32_t session_ = ownSession();
  std::map<std::wstring, std::vector<std::string>> steps_;
  std::vector<Client> clients_;
};

INSTANTIATE_TYPED_TEST_SUITE_P(SystemProcesses, WatchContract, RealWorld);

class WatchWindowsTest : public ::testing::Test {
 protected:
  std::filesystem::path game() const { return dir_.path() / "juego"; }
  std::string client() const { return utf8(game() / "Nimbaroca.exe"); }
  bool logged(const std::string& part) {
    for (const auto& m : log_.messages()) {
      if (m.find(part) != std::string::npos) return true;
    }
    return false;
  }

  testing::TempDir dir_;
  ManualClock logClock_;
  LogCapture log_{logClock_};
  uint32_t session_ = ownSession();
};

TEST_F(WatchWindowsTest, ScanFindsTheClientByCleanedPathIgnoringCaseInThisSessionOnly) {
  auto exe = installStub(game(), {"wait=release"});
  HANDLE h = startStub(exe);
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(eventually([&] { return stubPid(game(), 0) != 0; }));
  const DWORD pid = GetProcessId(h);
  ProcessTable& table = systemProcesses();

  std::string variant = utf8(game()) + "\\.\\sub\\..\\NIMBAROCA.EXE";
  for (char& c : variant) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto found = scan(table, variant, session_);
  ASSERT_TRUE(found) << found.error().text();
  ASSERT_EQ(found->count(pid), 1u);
  EXPECT_EQ(found->at(pid).born, table.creation(reinterpret_cast<ProcessHandle>(h)).value());
  for (auto& [p, obs] : *found) table.close(obs.handle);

  auto other = scan(table, client(), session_ + 1);
  ASSERT_TRUE(other) << other.error().text();
  EXPECT_TRUE(other->empty());
  auto elsewhere = scan(table, utf8(dir_.path() / "otro" / "Nimbaroca.exe"), session_);
  ASSERT_TRUE(elsewhere) << elsewhere.error().text();
  EXPECT_TRUE(elsewhere->empty());

  releaseStub(game(), "release");
  reap(h);
}

TEST_F(WatchWindowsTest, TheClientGetsTheLaunchParametersAndItsCleanExitEndsTheWatch) {
  auto exe = installStub(game(), {"exit=0"});
  HANDLE h = startStub(exe, L"9274 0 alpha:127.0.0.1");
  ASSERT_NE(h, nullptr);
  const DWORD pid = GetProcessId(h);
  WatchRunner watch(systemProcesses(), reinterpret_cast<ProcessHandle>(h), client(), session_);
  EXPECT_FALSE(watch.pump());
  EXPECT_TRUE(stubLogHas(game(), "args=9274 0 alpha:127.0.0.1"));
  EXPECT_TRUE(logged(format("salida PID=%d codigo=0", pid)));
  EXPECT_EQ(log_.messages().back(), noClientLine(0));
}

TEST_F(WatchWindowsTest, FollowsTheClientTheFirstOneStartedUntilItsExitCode) {
  struct Case {
    const char* second;
    const char* want;
  };
  const Case cases[] = {
      {"wait=release exit=0", ""},
      {"wait=release exit=7",
       "algun proceso observado termino con error; ver codigos por PID en launcher.log (ultimo=7)"},
  };
  for (const Case& c : cases) {
    testing::TempDir d;
    auto folder = d.path() / "juego";
    auto exe = installStub(folder, {"spawn exit=0", c.second});
    HANDLE h = startStub(exe);
    ASSERT_NE(h, nullptr);
    WatchRunner watch(systemProcesses(), reinterpret_cast<ProcessHandle>(h), utf8(exe), session_);
    bool released = false;
    Error err = watch.pump([&] {
      if (!released && logged("cliente observado PID=")) {
        releaseStub(folder, "release");
        released = true;
      }
    });
    EXPECT_EQ(err.text(), c.want);
    const uint32_t second = stubPid(folder, 1);
    ASSERT_NE(second, 0u);
    EXPECT_TRUE(logged(format("cliente observado PID=%d creation_filetime=", second)));
    EXPECT_TRUE(logged(format("salida PID=%d codigo=%d", stubPid(folder, 0), 0)));
    EXPECT_TRUE(logged(format("salida PID=%d codigo=%s", second, c.want[0] ? "7" : "0")));
  }
}

}  // namespace
}  // namespace alpha
