// What the game watch must do over any process table: the same cases run on the host
// over an in-memory table and under Wine over the system's table with real copies of
// the stub client. The watch runs on its own thread over a manual clock, one poll at a
// time, so its 200 ms poll and 10-second window cost no real time.
//
// A test file instantiates the suite with a World, a type that provides:
//   using Client = ...;                    // one client process of the world
//   ProcessTable& table();                 // the table the watch is given
//   std::string client();                  // full path of this folder's client
//   uint32_t session();                    // the Windows session the watch follows
//   Client launch(uint32_t code);          // starts the client as the launch would;
//                                          // its handle is in Client::handle
//   Client start(uint32_t code, bool otherFolder = false);  // another copy, kept by the world
//   void end(const Client&);               // the copy exits with its code; returns once it has
//   bool running(const Client&);
// Client has the members handle (ProcessHandle), pid (uint32_t) and born (uint64_t).
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/format.h"
#include "base/logger.h"
#include "launcher/watch.h"

namespace alpha::testing {

// Watches the handles that pass through a table: every handle must be closed exactly
// once, and never used once closed.
class HandleTracker final : public ProcessTableWrapper {
 public:
  explicit HandleTracker(ProcessTable& target) : ProcessTableWrapper(target) {}

  // A handle the table did not open (the launch's) that the watch will take over.
  void adopt(ProcessHandle h) {
    std::lock_guard lock(mu_);
    open_.insert(h);
  }

  std::set<ProcessHandle> openHandles() {
    std::lock_guard lock(mu_);
    return open_;
  }
  std::vector<std::string> problems() {
    std::lock_guard lock(mu_);
    return problems_;
  }
  std::vector<ProcessHandle> closeOrder() {
    std::lock_guard lock(mu_);
    return closed_;
  }

  Result<ProcessHandle> open(uint32_t pid) override {
    auto h = ProcessTableWrapper::open(pid);
    if (h) adopt(*h);
    return h;
  }
  Result<std::string> imagePath(ProcessHandle h) override {
    used(h);
    return ProcessTableWrapper::imagePath(h);
  }
  Result<uint64_t> creation(ProcessHandle h) override {
    used(h);
    return ProcessTableWrapper::creation(h);
  }
  Result<uint32_t> processId(ProcessHandle h) override {
    used(h);
    return ProcessTableWrapper::processId(h);
  }
  Result<bool> ended(ProcessHandle h) override {
    used(h);
    return ProcessTableWrapper::ended(h);
  }
  Result<uint32_t> exitCode(ProcessHandle h) override {
    used(h);
    return ProcessTableWrapper::exitCode(h);
  }
  void close(ProcessHandle h) override {
    {
      std::lock_guard lock(mu_);
      if (!open_.erase(h)) problems_.push_back("close of a handle not open: " + std::to_string(h));
      closed_.push_back(h);
    }
    ProcessTableWrapper::close(h);
  }

 private:
  void used(ProcessHandle h) {
    std::lock_guard lock(mu_);
    if (!open_.count(h)) problems_.push_back("use of a handle not open: " + std::to_string(h));
  }

  std::mutex mu_;
  std::set<ProcessHandle> open_;
  std::vector<ProcessHandle> closed_;
  std::vector<std::string> problems_;
};

// Runs waitGameContext on its own thread over a manual clock, one poll at a time: the
// test changes the processes while the watch sleeps, then lets the next poll happen.
class WatchRunner {
 public:
  WatchRunner(ProcessTable& table, ProcessHandle started, std::string client, uint32_t session,
              Context parent = background()) {
    auto [ctx, cancel] = withCancel(parent);
    cancel_ = cancel;
    thread_ = std::thread([this, &table, started, client = std::move(client), session, ctx] {
      Error err = waitGameContext(ctx, table, clock_, started, client, session);
      std::lock_guard lock(mu_);
      result_ = err;
      done_ = true;
    });
  }
  // A test that failed half way must not leave the watch running.
  ~WatchRunner() {
    cancel_();
    if (thread_.joinable()) thread_.join();
  }
  WatchRunner(const WatchRunner&) = delete;
  WatchRunner& operator=(const WatchRunner&) = delete;

  // Waits until the watch sleeps after a poll (true) or has returned (false).
  bool sleeping() {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (done_) return false;
      }
      if (clock_.pendingTimers() > 0) return true;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  // Lets polls happen until the watch returns or max more polls were made; the number of
  // polls made, or -1 when it was still running.
  int pollsUntilDone(int max) {
    for (int i = 0; i <= max; ++i) {
      if (!sleeping()) return i;
      if (i == max) break;
      clock_.advance(kWatchPoll);
    }
    return -1;
  }
  // One more poll; returns once the watch sleeps again (or has returned).
  void pollOnce() {
    ASSERT_TRUE(sleeping());
    clock_.advance(kWatchPoll);
    sleeping();
  }
  // Lets polls happen until the watch returns, calling hook while it sleeps; then its
  // result. The real-time limit only keeps a broken test from hanging the suite.
  Error pump(const std::function<void()>& hook = [] {}) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (sleeping() && std::chrono::steady_clock::now() < limit) {
      hook();
      clock_.advance(kWatchPoll);
    }
    cancel_();
    return result();
  }
  // Waits for the watch to return; its result.
  Error result() {
    if (thread_.joinable()) thread_.join();
    return result_;
  }

  ManualClock& clock() { return clock_; }

 private:
  ManualClock clock_;
  CancelFunc cancel_;
  std::thread thread_;
  std::mutex mu_;
  bool done_ = false;
  Error result_;
};

inline std::string noClientLine(uint32_t lastCode) {
  return format(
      "sin cliente observado durante 10s; ultimo_codigo=%d; no prueba salida de Orvel ni de procesos fuera de ventana",
      lastCode);
}

template <class World>
class WatchContract : public ::testing::Test {
 protected:
  using Client = typename World::Client;

  // The watch over the launched client, its handles tracked.
  WatchRunner& watch(const Client& launched, Context parent = background()) {
    tracker_.adopt(launched.handle);
    runner_ = std::make_unique<WatchRunner>(tracker_, launched.handle, world_.client(), world_.session(), parent);
    return *runner_;
  }
  // Every handle the watch had is closed, the launched one last, and none was misused.
  void expectHandlesClosed(const Client& launched) {
    EXPECT_THAT(tracker_.openHandles(), ::testing::IsEmpty());
    EXPECT_THAT(tracker_.problems(), ::testing::IsEmpty());
    ASSERT_FALSE(tracker_.closeOrder().empty());
    EXPECT_EQ(tracker_.closeOrder().back(), launched.handle);
  }
  bool logged(const std::string& message) {
    for (const auto& m : log_.messages()) {
      if (m == message) return true;
    }
    return false;
  }
  bool loggedPart(const std::string& part) {
    for (const auto& m : log_.messages()) {
      if (m.find(part) != std::string::npos) return true;
    }
    return false;
  }

  ManualClock logClock_;
  LogCapture log_{logClock_};
  World world_;
  HandleTracker tracker_{world_.table()};
  std::unique_ptr<WatchRunner> runner_;
};

TYPED_TEST_SUITE_P(WatchContract);

TYPED_TEST_P(WatchContract, EndsTenSecondsAfterTheStartedProcessExitedCleanly) {
  auto launched = this->world_.launch(0);
  WatchRunner& run = this->watch(launched);
  ASSERT_TRUE(run.sleeping());
  this->world_.end(launched);
  // The exit is seen at the next poll; 10 s exactly after the last poll that saw it
  // alive (50 polls of 200 ms) ends the watch.
  EXPECT_EQ(run.pollsUntilDone(49), -1);
  EXPECT_EQ(run.pollsUntilDone(1), 1);
  EXPECT_FALSE(run.result());
  EXPECT_THAT(this->log_.messages(),
              ::testing::ElementsAre(format("PID ShellExecute=%d creation_filetime=%d; seguimiento por ruta/sesion; "
                                            "no prueba lobby",
                                            launched.pid, launched.born),
                                     format("salida PID=%d codigo=0", launched.pid), noClientLine(0)));
  this->expectHandlesClosed(launched);
}

TYPED_TEST_P(WatchContract, FollowsASecondClientAndReportsTheLastExitCode) {
  struct Case {
    uint32_t secondCode;
    const char* want;  // empty: success
  };
  const Case cases[] = {
      {0, ""},
      {1, "algun proceso observado termino con error; ver codigos por PID en launcher.log (ultimo=1)"},
      {0xC0000005,
       "algun proceso observado termino con error; ver codigos por PID en launcher.log (ultimo=3221225477)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.secondCode);
    TypeParam world;
    HandleTracker tracker(world.table());
    ManualClock logClock;
    LogCapture log(logClock);
    auto first = world.launch(0);
    tracker.adopt(first.handle);
    WatchRunner run(tracker, first.handle, world.client(), world.session());
    ASSERT_TRUE(run.sleeping());
    // The client restarts itself: the copy exists before the first one ends.
    auto second = world.start(c.secondCode);
    world.end(first);
    // However long the second copy runs, the watch stays.
    EXPECT_EQ(run.pollsUntilDone(200), -1);
    world.end(second);
    EXPECT_EQ(run.pollsUntilDone(60), 50);
    EXPECT_EQ(run.result().text(), c.want);
    const auto messages = log.messages();
    EXPECT_THAT(messages, ::testing::Contains(format("cliente observado PID=%d creation_filetime=%d ruta=<paquete> "
                                                     "sesion=%d (correlacion, no ownership)",
                                                     second.pid, second.born, world.session())));
    EXPECT_THAT(messages, ::testing::Contains(format("salida PID=%d codigo=0", first.pid)));
    EXPECT_THAT(messages, ::testing::Contains(format("salida PID=%d codigo=%d", second.pid, c.secondCode)));
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), noClientLine(c.secondCode));
    EXPECT_THAT(tracker.openHandles(), ::testing::IsEmpty());
    EXPECT_THAT(tracker.problems(), ::testing::IsEmpty());
    EXPECT_EQ(tracker.closeOrder().back(), first.handle);
  }
}

TYPED_TEST_P(WatchContract, AClientStartedBeforeTheLaunchMakesTheWatchAmbiguous) {
  auto earlier = this->world_.start(0);
  auto launched = this->world_.launch(0);
  WatchRunner& run = this->watch(launched);
  EXPECT_EQ(run.pump().text(), "aparecio proceso anterior al lanzamiento; seguimiento ambiguo");
  this->expectHandlesClosed(launched);
  // The watch never touches the game: both copies still run until they end.
  EXPECT_TRUE(this->world_.running(earlier));
  EXPECT_TRUE(this->world_.running(launched));
  this->world_.end(earlier);
  this->world_.end(launched);
}

TYPED_TEST_P(WatchContract, AClientOfAnotherFolderIsNeverFollowed) {
  auto other = this->world_.start(0, true);
  auto launched = this->world_.launch(0);
  WatchRunner& run = this->watch(launched);
  ASSERT_TRUE(run.sleeping());
  this->world_.end(launched);
  EXPECT_EQ(run.pollsUntilDone(60), 50);
  EXPECT_FALSE(run.result());
  EXPECT_FALSE(this->loggedPart("cliente observado PID="));
  EXPECT_TRUE(this->world_.running(other));
  this->world_.end(other);
  this->expectHandlesClosed(launched);
}

TYPED_TEST_P(WatchContract, CancellationEndsTheWatchAndLeavesTheGameRunning) {
  auto launched = this->world_.launch(0);
  auto [ctx, cancel] = withCancel(background());
  WatchRunner& run = this->watch(launched, ctx);
  ASSERT_TRUE(run.sleeping());
  // No poll is let happen: the cancellation alone ends the wait.
  cancel();
  Error err = run.result();
  EXPECT_TRUE(is(err, errors::kCanceled)) << err.text();
  this->expectHandlesClosed(launched);
  EXPECT_TRUE(this->world_.running(launched));
  this->world_.end(launched);
}

REGISTER_TYPED_TEST_SUITE_P(WatchContract, EndsTenSecondsAfterTheStartedProcessExitedCleanly,
                            FollowsASecondClientAndReportsTheLastExitCode,
                            AClientStartedBeforeTheLaunchMakesTheWatchAmbiguous, AClientOfAnotherFolderIsNeverFollowed,
                            CancellationEndsTheWatchAndLeavesTheGameRunning);

}  // namespace alpha::testing
