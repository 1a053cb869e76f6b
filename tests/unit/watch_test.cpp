/*
 * Checks the path helpers, a single scan for running clients and the long-running watch, all
 * against an in-memory process table. The table hands out numbered handles, fails on request, and
 * records each misuse of a handle, so tests can end by asserting that nothing is left open and no
 * problem was noted. Watch tests start a WatchRunner, let it reach its sleep, change the table and
 * then step the polls, since the order of change and poll decides what the watch sees. FakeWorld
 * puts the same table behind the interface of the shared contract suite.
 */
#include "launcher/watch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "base/context.h"
#include "base/logger.h"
#include "support/watch_contract.h"

namespace alpha {
namespace {

using ::alpha::testing::HandleTracker;
using ::alpha::testing::noClientLine;
using ::alpha::testing::WatchRunner;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace ::alpha::testing;  // the contract suite's registration

constexpr const char* kClient = "C:\\Juegos\\Nimbaroca\\Nimbaroca.exe";
constexpr uint32_t kSession = 1;

// An in-memory process table. Processes that end leave the snapshot but keep answering
// through open handles, as on Windows; asked by identifier once gone, they answer
// errors::kProcessGone. Every handle must be closed exactly once.
class FakeTable final : public ProcessTable {
 public:
  // The defaults describe a running client that matches path and session, so a test names only
  // what should differ.
  struct Proc {
    uint32_t pid = 0;
    std::string exe = "Nimbaroca.exe";
    std::string path = kClient;
    uint32_t session = kSession;
    uint64_t born = 0;
    bool running = true;
    uint32_t code = 0;
  };

  // Adds a running process; returns its key.
  int add(Proc p) {
    std::lock_guard lock(mu_);
    procs_.push_back(p);
    return static_cast<int>(procs_.size()) - 1;
  }
  // Only marks the entry as ended. Keeping it is what lets open handles still report its path,
  // creation time and code.
  void exit(int key, uint32_t code) {
    std::lock_guard lock(mu_);
    procs_[key].running = false;
    procs_[key].code = code;
  }
  // The process ends right after the next snapshot has listed it, before anything else
  // is asked about it.
  void exitAfterSnapshot(int key, uint32_t code) {
    std::lock_guard lock(mu_);
    vanishing_[key] = code;
  }
  // A handle as the launch would have returned it.
  ProcessHandle handleOf(int key) {
    std::lock_guard lock(mu_);
    return newHandle(key);
  }

  // Failure injection, by operation name: the error to fail with (a Win32 code's).
  void failOn(const std::string& op, Error err, std::optional<uint32_t> pid = std::nullopt) {
    std::lock_guard lock(mu_);
    failures_[op] = {err, pid};
  }
  void failOn(const std::string& op, long code, std::optional<uint32_t> pid = std::nullopt) {
    // Takes no lock itself, because the overload it calls does and std::mutex can't be locked
    // twice by one thread.
    failOn(op, win32Error(static_cast<unsigned long>(code), ""), pid);
  }
  // The wait for one process answers neither "ended" nor "running" but this raw result.
  void waitResult(uint32_t pid, uint32_t r) {
    std::lock_guard lock(mu_);
    waitOverride_[pid] = r;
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

  Result<std::vector<ProcessEntry>> snapshot() override {
    std::lock_guard lock(mu_);
    // A snapshot concerns no single process and asks with pid 0, so a failure limited to another
    // pid never fires here. Tests that fail the snapshot leave the pid out.
    if (auto e = injected("snapshot", 0)) return fail(e);
    std::vector<ProcessEntry> out;
    for (const Proc& p : procs_) {
      if (p.running) out.push_back({p.pid, p.exe});
    }
    // Runs after the list is built: the process is in the returned list but already ended when
    // sessionOf or open asks about its pid.
    for (auto [key, code] : vanishing_) {
      procs_[key].running = false;
      procs_[key].code = code;
    }
    // Each entry takes effect once; left in place, it would be applied again at every later
    // snapshot.
    vanishing_.clear();
    return out;
  }
  Result<uint32_t> sessionOf(uint32_t pid) override {
    std::lock_guard lock(mu_);
    if (auto e = injected("session", pid)) return fail(e);
    auto key = live(pid);
    // Questions by pid need a running entry, unlike those by handle below, which go on answering
    // after the end.
    if (!key) return fail(errors::kProcessGone);
    return procs_[*key].session;
  }
  Result<ProcessHandle> open(uint32_t pid) override {
    std::lock_guard lock(mu_);
    if (auto e = injected("open", pid)) return fail(e);
    auto key = live(pid);
    if (!key) return fail(errors::kProcessGone);
    // The handle is made after the checks, so a failed open leaves nothing to close.
    return newHandle(*key);
  }
  Result<std::string> imagePath(ProcessHandle h) override {
    std::lock_guard lock(mu_);
    // The key comes first because a failure may be limited to one pid, which only the key reveals.
    // It also means a stale handle is noted even when the call then fails.
    int key = keyOf(h);
    if (auto e = injected("image", procs_[key].pid)) return fail(e);
    return procs_[key].path;
  }
  Result<uint64_t> creation(ProcessHandle h) override {
    std::lock_guard lock(mu_);
    int key = keyOf(h);
    if (auto e = injected("creation", procs_[key].pid)) return fail(e);
    return procs_[key].born;
  }
  Result<uint32_t> processId(ProcessHandle h) override {
    std::lock_guard lock(mu_);
    int key = keyOf(h);
    if (auto e = injected("pid", procs_[key].pid)) return fail(e);
    return procs_[key].pid;
  }
  Result<bool> ended(ProcessHandle h) override {
    std::lock_guard lock(mu_);
    int key = keyOf(h);
    if (auto e = injected("wait", procs_[key].pid)) return fail(e);
    // An override wins over the real state, so this pid reports the raw result whether or not its
    // process has ended. An injected failure comes before both.
    if (auto it = waitOverride_.find(procs_[key].pid); it != waitOverride_.end()) {
      return fail(Error::withPayload("wait", UnexpectedWait{it->second}));
    }
    return !procs_[key].running;
  }
  bool running(int key) {
    std::lock_guard lock(mu_);
    return procs_[key].running;
  }
  Result<uint32_t> exitCode(ProcessHandle h) override {
    std::lock_guard lock(mu_);
    int key = keyOf(h);
    if (auto e = injected("exitcode", procs_[key].pid)) return fail(e);
    return procs_[key].code;
  }
  void close(ProcessHandle h) override {
    std::lock_guard lock(mu_);
    // erase() returns 0 for a handle that isn't open, so a second close is recorded as a problem.
    if (!open_.erase(h)) problems_.push_back("close of a handle not open: " + std::to_string(h));
    // Rejected closes are listed too, which keeps closeOrder() a record of the calls made.
    closed_.push_back(h);
  }

 private:
  // The caller must hold mu_. Numbers only count up and are never given out again, so a closed
  // handle can't be mistaken for a newer one.
  ProcessHandle newHandle(int key) {
    ProcessHandle h = nextHandle_++;
    handleKey_[h] = key;
    open_.insert(h);
    return h;
  }
  // The caller must hold mu_. handleKey_ keeps closed handles, so using one is noted and still
  // answered; a number that was never issued makes at() throw.
  int keyOf(ProcessHandle h) {
    if (!open_.count(h)) problems_.push_back("use of a handle not open: " + std::to_string(h));
    return handleKey_.at(h);
  }
  std::optional<int> live(uint32_t pid) {
    // Searches from the newest entry, so a reused pid finds the latest running process. Testing
    // before decrementing lets the unsigned index reach 0 without wrapping: with two entries it
    // visits 1, then 0.
    for (size_t i = procs_.size(); i-- > 0;) {
      if (procs_[i].pid == pid && procs_[i].running) return static_cast<int>(i);
    }
    return std::nullopt;
  }
  Error injected(const std::string& op, uint32_t pid) {
    auto it = failures_.find(op);
    // A null Error means no failure applies, which is why callers can test the result directly in
    // an if.
    if (it == failures_.end() || (it->second.second && *it->second.second != pid)) return nullptr;
    return it->second.first;
  }

  // Guards all the state below. Public methods take it once and the private helpers rely on that,
  // so a helper must not lock it again.
  std::mutex mu_;
  std::vector<Proc> procs_;
  std::map<ProcessHandle, int> handleKey_;
  std::set<ProcessHandle> open_;
  std::vector<ProcessHandle> closed_;
  std::vector<std::string> problems_;
  std::map<std::string, std::pair<Error, std::optional<uint32_t>>> failures_;
  std::map<uint32_t, uint32_t> waitOverride_;
  // Keyed by entry, not by pid, so a later process with the same pid is not affected.
  std::map<int, uint32_t> vanishing_;
  ProcessHandle nextHandle_ = 0x100;
};

// ---- scan ----

TEST(CleanWindowsPath, CollapsesLikeTheSystem) {
  // A ".." can't climb above a drive root or a share, but a relative path keeps the ones it can't
  // cancel: in "a\..\..\b" the first removes "a" and the second stays. A bare "C:" is relative to
  // the drive's current folder, hence "C:." and not "C:\".
  const std::pair<const char*, const char*> cases[] = {
      {"C:\\a\\.\\b\\..\\c", "C:\\a\\c"},
      {"C:/a//b/", "C:\\a\\b"},
      {"C:\\..\\a", "C:\\a"},
      {"C:\\", "C:\\"},
      {"C:", "C:."},
      {"", "."},
      {"a\\..\\..\\b", "..\\b"},
      {"\\\\server\\share\\x\\..\\y", "\\\\server\\share\\y"},
      {"\\\\server\\share\\..\\..", "\\\\server\\share\\"},
      {"\\\\?\\C:\\a\\..\\b", "\\\\?\\C:\\b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanWindowsPath(in), want) << in;
}

TEST(LowerText, FoldsLettersAndKeepsTheRest) {
  EXPECT_EQ(lowerText("C:\\JUEGOS\\ÑANDÚ ÄÖ Ÿ ĀŁ ΣΩ ЖЁ\\Nimbaroca.EXE"),
            "c:\\juegos\\ñandú äö ÿ āł σω жё\\nimbaroca.exe");
  // The byte 0xff never occurs in valid UTF-8 and must pass through unchanged while the letters
  // around it are lowered. The literal is split because "B" is a hex digit and would otherwise be
  // read as part of the escape.
  EXPECT_EQ(lowerText("A\xff"
                      "B"),
            "a\xff"
            "b");
}

TEST(Scan, FollowsOnlyTheClientOfThisFolderAndSession) {
  struct Case {
    const char* name;
    FakeTable::Proc proc;
    bool found;
  };
  // Each row departs from a matching client in one respect. The path with mixed slashes still
  // matches: "./" drops out, "bin/.." cancels itself and case is ignored. The folder with a "2" at
  // its end guards against comparing by prefix.
  const Case cases[] = {
      {"same path", {.pid = 10}, true},
      {"path in other case, dots and slashes", {.pid = 11, .path = "c:/JUEGOS/nimbaroca/./bin/../NIMBAROCA.EXE"}, true},
      {"image name in other case", {.pid = 12, .exe = "NIMBAROCA.exe"}, true},
      {"other folder", {.pid = 13, .path = "C:\\Juegos\\Nimbaroca2\\Nimbaroca.exe"}, false},
      {"other session", {.pid = 14, .session = 2}, false},
      {"other image name", {.pid = 15, .exe = "zelk.dqa"}, false},
  };
  for (const Case& c : cases) {
    FakeTable table;
    FakeTable::Proc p = c.proc;
    // A value other than the default 0, so the check below proves that the creation time was
    // really read from the table.
    p.born = 777;
    table.add(p);
    auto res = scan(table, kClient, kSession);
    ASSERT_TRUE(res) << c.name << ": " << res.error().text();
    if (c.found) {
      ASSERT_EQ(res->size(), 1u) << c.name;
      EXPECT_EQ(res->begin()->first, p.pid) << c.name;
      EXPECT_EQ(res->begin()->second.born, 777u) << c.name;
      // Handles of followed processes pass to the caller still open, and exactly that one may
      // remain.
      EXPECT_EQ(table.openHandles(), std::set<ProcessHandle>{res->begin()->second.handle}) << c.name;
    } else {
      EXPECT_THAT(*res, IsEmpty()) << c.name;
      EXPECT_THAT(table.openHandles(), IsEmpty()) << c.name;
    }
    EXPECT_THAT(table.problems(), IsEmpty()) << c.name;
  }
}

TEST(Scan, FailuresCloseEveryHandleAlreadyRecorded) {
  struct Case {
    const char* op;
    long code;
    const char* context;  // before the system error's own text
  };
  const Case cases[] = {
      {"snapshot", 5, ""}, {"session", 5, ""},  {"open", 5, "no se puede observar PID 30: "},
      {"image", 5, ""},    {"creation", 5, ""},
  };
  for (const Case& c : cases) {
    FakeTable table;
    // PID 20 is listed first and is sound, so when PID 30 fails there can already be a recorded
    // handle to give back.
    table.add({.pid = 20, .born = 1});
    table.add({.pid = 30, .born = 2});
    table.failOn(c.op, c.code, c.op == std::string("snapshot") ? std::nullopt : std::optional<uint32_t>(30));
    auto res = scan(table, kClient, kSession);
    ASSERT_FALSE(res) << c.op;
    // Only a row with a context compares the whole text; the others check just the code.
    if (*c.context) {
      EXPECT_EQ(res.error().text(), c.context + win32Error(c.code, "").text()) << c.op;
    }
    // Looks for the system error inside the returned one, so the code has to survive the "PID 30"
    // text put in front of it.
    const auto* se = as<SystemError>(res.error());
    ASSERT_NE(se, nullptr) << c.op;
    EXPECT_EQ(se->code, c.code) << c.op;
    EXPECT_THAT(table.openHandles(), IsEmpty()) << c.op;
    EXPECT_THAT(table.problems(), IsEmpty()) << c.op;
  }
}

TEST(Scan, SkipsAProcessThatHasGone) {
  // The process ends after the snapshot listed it: before its session is asked, or
  // between that and the open.
  struct Case {
    const char* name;
    std::function<void(FakeTable&, int key)> race;
  };
  // In the first row the entry ends with the snapshot, so sessionOf finds nothing running. In the
  // second the process still answers for its session and only the open reports it gone.
  const Case cases[] = {
      {"before the session lookup", [](FakeTable& t, int key) { t.exitAfterSnapshot(key, 0); }},
      {"before the open", [](FakeTable& t, int) { t.failOn("open", errors::kProcessGone, 20); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTable table;
    const int gone = table.add({.pid = 20, .born = 1});
    table.add({.pid = 30, .born = 2});
    c.race(table, gone);
    auto res = scan(table, kClient, kSession);
    ASSERT_TRUE(res) << res.error().text();
    ASSERT_EQ(res->size(), 1u);
    EXPECT_EQ(res->begin()->first, 30u);
    // The surviving client's handle belongs to the test now. Closing it first means that whatever
    // is still open afterwards was leaked by the scan.
    table.close(res->begin()->second.handle);
    EXPECT_THAT(table.openHandles(), IsEmpty());
    EXPECT_THAT(table.problems(), IsEmpty());
  }
}

// ---- watch ----

// The contract's world over the in-memory table: clients are entries that run until
// ended; each new one is younger than the one before.
class FakeWorld {
 public:
  struct Client {
    ProcessHandle handle = 0;
    uint32_t pid = 0;
    uint64_t born = 0;
    int key = 0;
    uint32_t code = 0;
  };

  ProcessTable& table() { return table_; }
  std::string client() const { return kClient; }
  uint32_t session() const { return kSession; }

  // A launched client comes with an open handle, as the watch expects for the process it starts
  // from; start() leaves the handle at 0.
  Client launch(uint32_t code) {
    Client c = add(code, kClient);
    c.handle = table_.handleOf(c.key);
    return c;
  }
  Client start(uint32_t code, bool otherFolder = false) {
    return add(code, otherFolder ? "C:\\Otro\\Nimbaroca.exe" : kClient);
  }
  // The exit code is chosen at creation but reaches the table only now.
  void end(const Client& c) { table_.exit(c.key, c.code); }
  bool running(const Client& c) { return table_.running(c.key); }

 private:
  Client add(uint32_t code, const char* path) {
    Client c;
    c.pid = nextPid_;
    c.born = nextBorn_;
    c.code = code;
    // The first client gets pid 100 and creation time 5000, the second 200 and 6000. The times
    // must keep rising, because a client older than the launched one makes the watch ambiguous.
    nextPid_ += 100;
    nextBorn_ += 1000;
    c.key = table_.add({.pid = c.pid, .path = path, .born = c.born});
    return c;
  }

  FakeTable table_;
  uint32_t nextPid_ = 100;
  uint64_t nextBorn_ = 5000;
};

INSTANTIATE_TYPED_TEST_SUITE_P(InMemory, WatchContract, FakeWorld);

class WatchTest : public ::testing::Test {
 protected:
  // Declared before log_, which is constructed from it; members are initialised in order of
  // declaration and destroyed in reverse.
  ManualClock logClock_;
  LogCapture log_{logClock_};
};

TEST_F(WatchTest, AStartedProcessThatFailedIsAnErrorEvenIfAnotherEndedWell) {
  FakeTable table;
  int first = table.add({.pid = 100, .born = 5000});
  WatchRunner run(table, table.handleOf(first), kClient, kSession);
  ASSERT_TRUE(run.sleeping());
  int second = table.add({.pid = 200, .born = 6000});
  // The first client fails while the second is already running, so the watch goes on and the last
  // code it sees is 0. The expected text shows both: an error, with "ultimo=0".
  table.exit(first, 2);
  run.pollOnce();
  table.exit(second, 0);
  run.pollsUntilDone(60);
  EXPECT_EQ(run.result().text(),
            "algun proceso observado termino con error; ver codigos por PID en launcher.log (ultimo=0)");
}

TEST_F(WatchTest, AClientOlderThanTheLaunchThatAppearsLaterMakesTheWatchAmbiguous) {
  FakeTable table;
  int started = table.add({.pid = 100, .born = 5000});
  WatchRunner run(table, table.handleOf(started), kClient, kSession);
  ASSERT_TRUE(run.sleeping());
  // One unit below the launched client's 5000, the closest value that still counts as older.
  table.add({.pid = 90, .born = 4999});
  run.pollOnce();
  EXPECT_EQ(run.result().text(), "aparecio proceso anterior al lanzamiento; seguimiento ambiguo");
  EXPECT_THAT(table.openHandles(), IsEmpty());
  EXPECT_THAT(table.problems(), IsEmpty());
}

TEST_F(WatchTest, NeverFollowsClientsOfOtherFoldersOrSessions) {
  FakeTable table;
  int started = table.add({.pid = 100, .born = 5000});
  // Both strangers are younger than the launched client, so age can't be what excludes them. They
  // also never end: had the watch followed either, it would not finish below.
  table.add({.pid = 300, .path = "C:\\Otro\\Nimbaroca.exe", .born = 6000});
  table.add({.pid = 301, .session = 2, .born = 6000});
  WatchRunner run(table, table.handleOf(started), kClient, kSession);
  ASSERT_TRUE(run.sleeping());
  table.exit(started, 0);
  // 50 is the number of polls the watch still makes after its last client has ended; 60 is only
  // the limit for this test.
  EXPECT_EQ(run.pollsUntilDone(60), 50);
  EXPECT_FALSE(run.result());
  for (const auto& m : log_.messages()) EXPECT_THAT(m, ::testing::Not(HasSubstr("cliente observado PID")));
}

TEST_F(WatchTest, AClientThatEndsDuringAScanIsSkippedAndTheWatchGoesOn) {
  FakeTable table;
  int started = table.add({.pid = 100, .born = 5000});
  WatchRunner run(table, table.handleOf(started), kClient, kSession);
  ASSERT_TRUE(run.sleeping());
  // A short-lived copy is listed by the snapshot and gone before its session is asked.
  int brief = table.add({.pid = 200, .born = 6000});
  // Has to be set before the poll, since it acts on the next snapshot taken.
  table.exitAfterSnapshot(brief, 0);
  run.pollOnce();
  ASSERT_TRUE(run.sleeping()) << run.result().text();
  table.exit(started, 0);
  EXPECT_EQ(run.pollsUntilDone(60), 50);
  EXPECT_FALSE(run.result());
  for (const auto& m : log_.messages()) EXPECT_THAT(m, ::testing::Not(HasSubstr("PID=200")));
  EXPECT_THAT(table.openHandles(), IsEmpty());
  EXPECT_THAT(table.problems(), IsEmpty());
}

TEST_F(WatchTest, AReusedIdentifierIsFollowedAsANewClient) {
  FakeTable table;
  int started = table.add({.pid = 100, .born = 5000});
  ProcessHandle h = table.handleOf(started);
  WatchRunner run(table, h, kClient, kSession);
  ASSERT_TRUE(run.sleeping());
  int first = table.add({.pid = 200, .born = 6000});
  run.pollOnce();
  // Between two polls the copy ends and a new one gets its identifier: the new one is
  // followed (its own creation time), the old handle is closed once, the old code is
  // never seen.
  table.exit(first, 7);
  // The table now holds two entries with pid 200. Questions by pid reach this running one, while
  // the handle opened earlier still leads to the entry that ended with 7.
  int second = table.add({.pid = 200, .born = 7000});
  run.pollOnce();
  table.exit(started, 0);
  // -1 says the watch was still going after 200 polls, far past the 50 it waits once nothing is
  // left. The new client is therefore being followed.
  EXPECT_EQ(run.pollsUntilDone(200), -1);
  table.exit(second, 0);
  EXPECT_EQ(run.pollsUntilDone(60), 50);
  EXPECT_FALSE(run.result());
  const auto messages = log_.messages();
  EXPECT_THAT(
      messages,
      ::testing::Contains(
          "cliente observado PID=200 creation_filetime=6000 ruta=<paquete> sesion=1 (correlacion, no ownership)"));
  EXPECT_THAT(
      messages,
      ::testing::Contains(
          "cliente observado PID=200 creation_filetime=7000 ruta=<paquete> sesion=1 (correlacion, no ownership)"));
  EXPECT_THAT(messages, ::testing::Not(::testing::Contains("salida PID=200 codigo=7")));
  EXPECT_THAT(messages, ::testing::Contains("salida PID=200 codigo=0"));
  EXPECT_THAT(table.openHandles(), IsEmpty());
  EXPECT_THAT(table.problems(), IsEmpty());
  // The launched process's handle is closed last, after those the watch opened itself.
  EXPECT_EQ(table.closeOrder().back(), h);
}

TEST_F(WatchTest, SystemFailuresEndTheWatchAndCloseEverything) {
  struct Case {
    const char* name;
    const char* op;  // failing operation, or empty
    std::optional<uint32_t> waitResult;
    const char* text;  // expected text, or empty for the system error
  };
  // The first two rows fail while the watch reads its launched process; the rest fail in a later
  // poll. In the last row no operation fails, and the raw result 128 has to appear in the text.
  const Case cases[] = {
      {"started pid", "pid", std::nullopt, ""},
      {"started creation", "creation", std::nullopt, ""},
      {"scan", "snapshot", std::nullopt, ""},
      {"wait", "wait", std::nullopt, ""},
      {"exit code", "exitcode", std::nullopt, ""},
      {"unexpected wait result", "", 128u, "espera PID 200 inesperada: 128"},
  };
  for (const Case& c : cases) {
    FakeTable table;
    int started = table.add({.pid = 100, .born = 5000});
    ProcessHandle h = table.handleOf(started);
    // These two failures must be in place before the runner is created, because the watch asks for
    // both values at its start. Building a std::string compares the contents and not the pointers.
    bool early = c.op == std::string("pid") || c.op == std::string("creation");
    if (early) table.failOn(c.op, 5, 100);
    WatchRunner run(table, h, kClient, kSession);
    if (!early) {
      ASSERT_TRUE(run.sleeping()) << c.name;
      int second = table.add({.pid = 200, .born = 6000});
      run.pollOnce();  // the second client is followed from here on
      // The exit code is of interest once a process has ended, so the second client ends before
      // the failing poll.
      table.exit(second, 0);
      // Limited to PID 200 so that the launched process keeps answering normally; the snapshot
      // takes no pid, as it would never match one.
      if (*c.op) table.failOn(c.op, 5, c.op == std::string("snapshot") ? std::nullopt : std::optional<uint32_t>(200));
      if (c.waitResult) table.waitResult(200, *c.waitResult);
      EXPECT_TRUE(run.sleeping()) << c.name;
      // Moving the clock by one poll interval wakes the watch for the round that meets the
      // failure.
      run.clock().advance(kWatchPoll);
    }
    Error err = run.result();
    ASSERT_TRUE(err) << c.name;
    if (*c.text) {
      EXPECT_EQ(err.text(), c.text) << c.name;
    } else {
      ASSERT_NE(as<SystemError>(err), nullptr) << c.name << ": " << err.text();
      EXPECT_EQ(as<SystemError>(err)->code, 5) << c.name;
    }
    EXPECT_THAT(table.openHandles(), IsEmpty()) << c.name;
    EXPECT_THAT(table.problems(), IsEmpty()) << c.name;
    // Holds for each row, whether the watch failed at its start or with a second client open: the
    // launched handle is the last to go.
    EXPECT_EQ(table.closeOrder().back(), h) << c.name;
  }
}

}  // namespace
}  // namespace alpha
