// The process scan and the game watch over real processes: copies of the stub game
// client in temporary game folders. The watch's 200 ms poll and its 10-second window run
// on a manual clock that the test advances one poll at a time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "base/format.h"
#include "base/logger.h"
#include "launcher/watch.h"
#include "support/stub_game/stub_control.h"
#include "support/temp_dir.h"
#include "support/windows_test.h"

namespace alpha {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::eventually;
using testing::installStub;
using testing::releaseStub;
using testing::startStub;
using testing::stubLog;
using testing::stubLogHas;
using testing::utf8;

uint32_t ownSession() {
  auto s = session(GetCurrentProcessId());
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

// A handle of the test's own for a process whose handle the watch takes over.
HANDLE keep(HANDLE h) {
  HANDLE dup = nullptr;
  EXPECT_TRUE(DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &dup, SYNCHRONIZE, FALSE, 0));
  return dup;
}

// Waits for a stub copy the test started and released to end, and closes the handle.
void reap(HANDLE h) {
  if (!h) return;
  EXPECT_EQ(WaitForSingleObject(h, 60000), WAIT_OBJECT_0);
  CloseHandle(h);
}

// Runs the system's watch on its own thread over a manual clock; pump() lets polls
// happen one at a time until it returns, calling a hook while the watch sleeps.
class RealWatch {
 public:
  RealWatch(HANDLE started, const std::string& client, uint32_t session, Context parent = background()) {
    auto [ctx, cancel] = withCancel(parent);
    cancel_ = cancel;
    thread_ = std::thread([=, this] {
      Error err = waitGameContext(ctx, systemProcesses(), clock_, reinterpret_cast<ProcessHandle>(started), client,
                                  session);
      std::lock_guard lock(mu_);
      result_ = err;
      done_ = true;
    });
  }
  ~RealWatch() {
    cancel_();
    if (thread_.joinable()) thread_.join();
  }

  // Waits until the watch sleeps after a poll (true) or has returned (false).
  bool sleeping() {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (done_) return false;
      }
      if (clock_.pendingTimers() > 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  Error pump(const std::function<void()>& hook = [] {}) {
    // Only a broken test gets this far: the real processes end within seconds.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (sleeping() && std::chrono::steady_clock::now() < limit) {
      hook();
      clock_.advance(kWatchPoll);
    }
    cancel_();
    thread_.join();
    return result_;
  }

 private:
  ManualClock clock_;
  CancelFunc cancel_;
  std::thread thread_;
  std::mutex mu_;
  bool done_ = false;
  Error result_;
};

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

  std::string variant = utf8(game()) + "\\.\\sub\\..\\NIMBAROCA.EXE";
  for (char& c : variant) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto found = scan(variant, session_);
  ASSERT_TRUE(found) << found.error().text();
  ASSERT_EQ(found->count(pid), 1u);
  EXPECT_EQ(found->at(pid).born, creation(reinterpret_cast<ProcessHandle>(h)).value());
  for (auto& [p, obs] : *found) systemProcesses().close(obs.handle);

  auto other = scan(client(), session_ + 1);
  ASSERT_TRUE(other) << other.error().text();
  EXPECT_TRUE(other->empty());
  auto elsewhere = scan(utf8(dir_.path() / "otro" / "Nimbaroca.exe"), session_);
  ASSERT_TRUE(elsewhere) << elsewhere.error().text();
  EXPECT_TRUE(elsewhere->empty());

  releaseStub(game(), "release");
  reap(h);
}

TEST_F(WatchWindowsTest, ACleanExitEndsTheWatch) {
  auto exe = installStub(game(), {"exit=0"});
  HANDLE h = startStub(exe, L"9274 0 alpha:127.0.0.1");
  ASSERT_NE(h, nullptr);
  const DWORD pid = GetProcessId(h);
  RealWatch watch(h, client(), session_);
  EXPECT_FALSE(watch.pump());
  EXPECT_TRUE(stubLogHas(game(), "args=9274 0 alpha:127.0.0.1"));
  EXPECT_TRUE(logged(format("salida PID=%d codigo=0", pid)));
  EXPECT_EQ(log_.messages().back(),
            "sin cliente observado durante 10s; ultimo_codigo=0; no prueba salida de Orvel ni de procesos fuera de "
            "ventana");
}

TEST_F(WatchWindowsTest, FollowsTheClientTheFirstOneStartedUntilItsExitCode) {
  struct Case {
    const char* second;
    const char* want;
  };
  const Case cases[] = {
      {"wait=release exit=0", ""},
      {"wait=release exit=7", "algun proceso observado termino con error; ver codigos por PID en launcher.log (ultimo=7)"},
  };
  for (const Case& c : cases) {
    testing::TempDir d;
    auto folder = d.path() / "juego";
    auto exe = installStub(folder, {"spawn exit=0", c.second});
    HANDLE h = startStub(exe);
    ASSERT_NE(h, nullptr);
    RealWatch watch(h, utf8(exe), session_);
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

TEST_F(WatchWindowsTest, AClientStartedBeforeTheLaunchMakesTheWatchAmbiguous) {
  auto exe = installStub(game(), {"wait=release", "wait=release"});
  HANDLE earlier = startStub(exe, L"", 1);
  ASSERT_NE(earlier, nullptr);
  ASSERT_TRUE(eventually([&] { return stubPid(game(), 1) != 0; }));
  HANDLE h = startStub(exe);
  ASSERT_NE(h, nullptr);
  HANDLE mine = keep(h);
  RealWatch watch(h, client(), session_);
  EXPECT_EQ(watch.pump().text(), "aparecio proceso anterior al lanzamiento; seguimiento ambiguo");
  // The watch never touches the game: both copies still run until released.
  EXPECT_EQ(WaitForSingleObject(earlier, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(WaitForSingleObject(mine, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  releaseStub(game(), "release");
  reap(earlier);
  reap(mine);
}

TEST_F(WatchWindowsTest, AClientOfAnotherFolderIsNeverFollowed) {
  auto otherExe = installStub(dir_.path() / "otro", {"wait=release"});
  HANDLE other = startStub(otherExe);
  ASSERT_NE(other, nullptr);
  ASSERT_TRUE(eventually([&] { return stubPid(dir_.path() / "otro", 0) != 0; }));
  auto exe = installStub(game(), {"exit=0"});
  HANDLE h = startStub(exe);
  ASSERT_NE(h, nullptr);
  RealWatch watch(h, client(), session_);
  EXPECT_FALSE(watch.pump());
  EXPECT_FALSE(logged("cliente observado PID="));
  EXPECT_EQ(WaitForSingleObject(other, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  releaseStub(dir_.path() / "otro", "release");
  reap(other);
}

TEST_F(WatchWindowsTest, CancellationLeavesTheGameRunning) {
  auto exe = installStub(game(), {"wait=release"});
  HANDLE h = startStub(exe);
  ASSERT_NE(h, nullptr);
  HANDLE mine = keep(h);
  auto [ctx, cancel] = withCancel(background());
  RealWatch watch(h, client(), session_, ctx);
  Error err = watch.pump([&, cancel = cancel] { cancel(); });
  EXPECT_TRUE(is(err, errors::kCanceled)) << err.text();
  EXPECT_EQ(WaitForSingleObject(mine, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  releaseStub(game(), "release");
  reap(mine);
}

}  // namespace
}  // namespace alpha
