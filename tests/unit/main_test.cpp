/*
 * Exercises the launcher from argument parsing up to processMain, on real files in temporary
 * folders but with process, COM and grant steps faked. A test fills the answers of a FakeSession,
 * runs it through runSession or runAccountSession, then reads what the fake recorded. FakeEntry
 * holds one FakeSession and adds the messages, environment and pending update that processMain
 * asks for. GameFolder writes files that match the digest in settings(), so a session launches
 * unless the test breaks something. Answers and records stay in a fake between runs, so cases that
 * must be independent build new ones.
 */
#include "launcher/main.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/logger.h"
#include "crypto/sha256.h"
#include "launcher/bootstrap.h"
#include "launcher/account.h"
#include "launcher/checks.h"
#include "launcher/device.h"
#include "launcher/public_error.h"
#include "platform/env.h"
#include "base/wide.h"
#include "support/account_service.h"
#include "support/fake_protect.h"
#include "support/temp_dir.h"

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace alpha {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The real system: the tests run on real files in temporary folders.
platform::Env& sysEnv() { return platform::systemEnv(); }

// Written as Nimbaroca.exe by GameFolder and hashed by settings(); both must use this same string
// or the client digest check stops the session.
const std::string kClientBytes = "stand-in client";
// Holds one URL1 and one URL2 under [url], which the session insists on. The host differs from the
// server addresses used in the tests, so a rewrite of the file can be seen.
const std::string kINI = "[url]\nURL1=http://1.1.1.1/a/\nURL2=http://1.1.1.1/b/\n";

std::string upper(std::string s) {
  // The cast to unsigned char matters: toupper is undefined for negative values other than EOF,
  // which a plain char can hold.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Settings of a build that can start: 2 is the lowest number parseBuildNumber accepts, and the
// digest is that of kClientBytes. With an empty updateKey the build has no update key, which
// changes the mode selectMode picks for the same arguments.
BuildSettings settings(std::string updateKey = "") {
  BuildSettings b;
  b.buildNumber = "2";
  b.updateKeyHex = std::move(updateKey);
  b.clientSHA256 = upper(sha256Hex(asBytes(kClientBytes)));
  return b;
}

// ---- modes and build number ----

TEST(SelectMode, Table) {
  const std::string key(64, 'a');
  // The defaults of token and minBuild are what selectMode must leave when it has taken nothing
  // from --boot-health. Rows that omit them check that too, including the SilentExit rows, where
  // the build value did not parse.
  struct Case {
    std::vector<std::string> args;
    std::string updateKey;
    ModeKind want;
    std::string token = "";
    int64_t minBuild = 0;
  };
  // Arguments that match no special mode fall back to Normal in a build with an update key and to
  // Minimal without one; an empty argument list is Normal in both. Helper mode needs exactly three
  // values after the flag and does not look into them, so an empty one or a second "--recover"
  // passes. For --boot-health, -3 is a valid number here, while 99999999999999999999 overflows
  // int64 and ends like "x".
  const Case cases[] = {
      {{}, "", ModeKind::Normal},
      {{}, key, ModeKind::Normal},
      {{"--grant-stdin"}, "", ModeKind::Minimal},
      {{"--grant-stdin"}, key, ModeKind::Normal},
      {{"--apply", "a", "b", "c"}, "", ModeKind::Helper},
      {{"--recover", "a", "", "--recover"}, key, ModeKind::Helper},
      // Two or four values are not the helper: the session refuses them later.
      {{"--apply", "a", "b"}, key, ModeKind::Normal},
      {{"--apply", "a", "b", "c", "d"}, key, ModeKind::Normal},
      {{"--apply", "a", "b"}, "", ModeKind::Minimal},
      {{"--boot-health", "tok", "7"}, "", ModeKind::Normal, "tok", 7},
      {{"--boot-health", "tok", "-3"}, key, ModeKind::Normal, "tok", -3},
      {{"--boot-health", "tok", "x"}, key, ModeKind::SilentExit},
      {{"--boot-health", "tok", ""}, key, ModeKind::SilentExit},
      {{"--boot-health", "tok", "99999999999999999999"}, key, ModeKind::SilentExit},
      // An empty token leaves the choice to the update key.
      {{"--boot-health", "", "7"}, "", ModeKind::Minimal, "", 7},
      {{"--forget-account"}, "", ModeKind::ForgetAccount},
      {{"--verify-files"}, key, ModeKind::VerifyFiles},
      {{"--rollback"}, key, ModeKind::Rollback},
      {{"--Rollback"}, "", ModeKind::Minimal},
      {{"--rollback", "x"}, "", ModeKind::Minimal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + " key=" + std::to_string(!c.updateKey.empty()));
    BuildSettings b = settings(c.updateKey);
    ModeChoice got = selectMode(c.args, b);
    EXPECT_EQ(got.kind, c.want);
    EXPECT_EQ(got.bootToken, c.token);
    EXPECT_EQ(got.minBuild, c.minBuild);
  }
  // Looks at the values themselves: the flag is taken off the front, and the empty value keeps its
  // place instead of being dropped.
  ModeChoice helper = selectMode({"--recover", "dir", "", "x"}, settings());
  EXPECT_THAT(helper.helperValues, ElementsAre("dir", "", "x"));
  EXPECT_TRUE(helper.recover);
}

TEST(BuildNumber, Range) {
  // Refused are the neighbours of the range 2 to 2147483647 (1 and 2147483648), text before or
  // after the digits, an empty string, a lone sign, a leading blank and a number too big for
  // int64. They share one error, so a caller cannot tell them apart.
  for (const char* bad : {"1", "0", "-2", "2147483648", "x7", "7x", "", "+", " 7", "99999999999999999999"}) {
    auto got = parseBuildNumber(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_TRUE(is(got.error(), errors::kInvalidBuild));
    EXPECT_EQ(got.error().text(), "version de build invalida");
  }
  EXPECT_EQ(parseBuildNumber("2").value_or(0), 2);
  EXPECT_EQ(parseBuildNumber("2147483647").value_or(0), 2147483647);
  // parseDecimal covers the whole of int64: its minimum is accepted, and one above its maximum,
  // 9223372036854775808, is refused rather than wrapped.
  EXPECT_EQ(parseDecimal("-9223372036854775808").value_or(0), INT64_MIN);
  EXPECT_FALSE(parseDecimal("9223372036854775808"));
}

TEST(InstallationFolder, AVolumeRootKeepsItsSeparator) {
  // A share such as \\server\share is a root as much as a drive is, and so is \\?\C:, so these
  // keep their last separator in the form it was written, slash or backslash. An ordinary folder
  // loses it, and a bare file name gives an empty folder.
  const std::pair<const char*, const char*> cases[] = {
      {"C:\\Juegos\\Nimbaroca\\NimbarocaAlpha.exe", "C:\\Juegos\\Nimbaroca"},
      // "X:" alone would be the current folder of drive X.
      {"X:\\NimbarocaAlpha.exe", "X:\\"},
      {"X:/NimbarocaAlpha.exe", "X:/"},
      {"\\\\server\\share\\NimbarocaAlpha.exe", "\\\\server\\share\\"},
      {"\\\\server\\share\\juego\\NimbarocaAlpha.exe", "\\\\server\\share\\juego"},
      {"\\\\?\\C:\\NimbarocaAlpha.exe", "\\\\?\\C:\\"},
      {"\\\\?\\C:\\Juego Ñandú\\NimbarocaAlpha.exe", "\\\\?\\C:\\Juego Ñandú"},
      {"NimbarocaAlpha.exe", ""},
  };
  for (const auto& [exe, want] : cases) {
    SCOPED_TRACE(exe);
    EXPECT_EQ(installationFolderOf(exe), want);
  }
}

TEST(Wide, NulIsRefusedAndSurrogatesArePaired) {
  // The length 3 is passed because a std::string built from the literal alone would end at the NUL
  // and hold just "a".
  EXPECT_FALSE(utf16Units(std::string("a\0b", 3)));
  // The four bytes are U+1F600, which lies above U+FFFF and so takes two UTF-16 units, D83D and
  // DE00.
  EXPECT_EQ(utf16Units("añ\xF0\x9F\x98\x80").value(), u"añ\U0001F600");
  // The byte FF cannot occur in UTF-8. It is replaced by U+FFFD, whereas a NUL makes the whole
  // conversion fail.
  EXPECT_EQ(utf16Units("\xFF").value(), u"\uFFFD");
  EXPECT_EQ(utf16Units("").value(), u"");
}

// ---- command line ----

TEST(GameCommand, FixtureAndGrantForms) {
  // A default Config is in fixture mode with session key 9274 and address 127.0.0.1. There is no
  // grant to hide, so the logged form equals the real one.
  Config fixture;
  GameCommand f = gameCommand(fixture, "");
  EXPECT_EQ(f.params, "9274 0 alpha:127.0.0.1");
  EXPECT_EQ(f.logged, f.params);

  Config grant;
  grant.Mode = "grant";
  // Emptied so that the 123456 in the command can come from the second argument alone.
  grant.Sesskey = "";
  grant.IP = "10.0.0.5";
  GameCommand g = gameCommand(grant, "123456");
  EXPECT_EQ(g.params, "123456 0 alpha:10.0.0.5");
  // The two forms differ just in the first word: params goes to the game, logged goes to the log
  // with the grant masked.
  EXPECT_EQ(g.logged, "<grant> 0 alpha:10.0.0.5");

  ManualClock clock;
  LogCapture log(clock);
  // Both paths contain "secret": the log line may keep the file name of the client but must
  // replace the folder with <paquete>.
  logCommand("C:\\secret\\Nimbaroca.exe", "C:\\secret", g.logged);
  EXPECT_THAT(log.messages(), ElementsAre("comando=Nimbaroca.exe <grant> 0 alpha:10.0.0.5 cwd=<paquete> verbo=runas"));
}

// ---- log rotation ----

TEST(RotateLog, RotatesFromExactlyOneMebibyte) {
  // One byte below the limit leaves launcher.log and launcher.log.1 as they were. At the limit
  // itself launcher.log becomes .1 and the old .1 becomes .2, replacing what .2 held.
  for (uint64_t size : {kLogRotateSize - 1, kLogRotateSize}) {
    SCOPED_TRACE(size);
    testing::TempDir dir;
    dir.write("launcher.log", std::string(size, 'x'));
    dir.write("launcher.log.1", "older");
    dir.write("launcher.log.2", "oldest");
    rotateLog(sysEnv(), (dir / "launcher.log").string());
    if (size < kLogRotateSize) {
      EXPECT_EQ(fs::file_size(dir / "launcher.log"), size);
      EXPECT_EQ(dir.read("launcher.log.1"), "older");
    } else {
      EXPECT_FALSE(fs::exists(dir / "launcher.log"));
      EXPECT_EQ(fs::file_size(dir / "launcher.log.1"), size);
      EXPECT_EQ(dir.read("launcher.log.2"), "older");
    }
  }
  testing::TempDir empty;
  rotateLog(sysEnv(), (empty / "launcher.log").string());  // nothing there: nothing happens
  EXPECT_TRUE(fs::is_empty(empty.path()));
}

// The log files, written through the logger as the launcher writes them.
Clock::WallTime logTime() {
  using namespace std::chrono;
  // The instant behind the stamp 2024/01/31 14:05:09 that the file tests expect, built in UTC so
  // that no time zone enters.
  return sys_days{year{2024} / month{1} / day{31}} + hours{14} + minutes{5} + seconds{9};
}

TEST(LogFile, AppendsAfterWhatTheFileHeld) {
  testing::TempDir dir;
  dir.write("launcher.log", "anterior\n");
  auto sink = openLogFile(sysEnv(), (dir / "launcher.log").string());
  ASSERT_TRUE(sink) << sink.error().text();
  ManualClock clock(logTime());
  Logger log;
  log.setClock(&clock);
  // Moved, so the test keeps no reference of its own that would hold the file open past setStderr
  // below.
  log.setOutput(std::move(*sink), LogPrefix::Utc);
  log.logLine("build=7");
  log.setStderr();  // closes the file
  EXPECT_EQ(dir.read("launcher.log"), "anterior\n2024/01/31 14:05:09 build=7\n");
}

// Many threads logging at once, through a real file: every line arrives whole, including
// lines longer than any buffer of the system's.
TEST(LogFile, ConcurrentLinesArriveWhole) {
  // One way to open a log sink. The loop below runs the same body for each entry, as both must
  // keep lines whole under concurrent writers.
  struct Kind {
    const char* name;
    std::function<Result<std::shared_ptr<LogSink>>(const std::string&)> open;
  };
  const Kind kinds[] = {
      {"the launcher's log file", [](const std::string& path) { return openLogFile(sysEnv(), path); }},
      {"a sink over an append file of the Env",
       [](const std::string& path) -> Result<std::shared_ptr<LogSink>> {
         // Mode 0600 lets just the owner read and write the file on POSIX systems.
         auto file = sysEnv().openAppend(path, 0600);
         if (!file) return fail(file.error());
         return std::make_shared<FileLogSink>(std::move(*file));
       }},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    testing::TempDir dir;
    const auto path = (dir / "launcher.log").string();
    auto sink = kind.open(path);
    ASSERT_TRUE(sink) << sink.error().text();
    ManualClock clock(logTime());
    Logger log;
    log.setClock(&clock);
    log.setOutput(std::move(*sink), LogPrefix::UtcMicro);

    constexpr int kThreads = 6, kLines = 150;
    // Every tenth line is longer than a stdio buffer.
    auto padding = [](int t, int i) {
      // Length and letter follow from t and i alone, so the reading side can rebuild the expected
      // text without sharing data with the writers. With t=1, i=10 gives 5010 letters b, and i=9
      // gives (63 + 1) % 60 = 4 of them.
      return std::string(static_cast<size_t>(i % 10 == 0 ? 5000 + i : (i * 7 + t) % 60), static_cast<char>('a' + t));
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop changes it while the thread runs. The rest is
      // captured by reference, which holds because the threads are joined before those variables
      // go out of scope.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) log.logf("t=%d i=%d %s", t, i, padding(t, i));
      });
    }
    // Joining comes before setStderr: a thread still logging at that point would write its
    // remaining lines somewhere other than the file.
    for (auto& th : threads) th.join();
    log.setStderr();  // closes the file

    std::istringstream in(dir.read("launcher.log"));
    // next[t] is the number the next line of thread t must carry.
    std::vector<int> next(kThreads, 0);
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
      ++count;
      // Ends in "t=" so that sscanf can start right at the thread number. The final comparison
      // steps back over those two characters with prefix.size() - 2. The clock stands still, so
      // the stamp is the same on each line.
      const std::string prefix = "2024/01/31 14:05:09.000000 t=";
      ASSERT_EQ(line.compare(0, prefix.size(), prefix), 0) << line.substr(0, 80);
      int t = -1, i = -1;
      ASSERT_EQ(std::sscanf(line.c_str() + prefix.size(), "%d i=%d", &t, &i), 2) << line.substr(0, 80);
      // Stops the test on a bad number, since t is used as an index into next just below.
      ASSERT_TRUE(t >= 0 && t < kThreads);
      // Lines of different threads may interleave in any order, but those of one thread must come
      // as 0, 1, 2 and so on, which also reveals a lost or doubled line in the middle.
      EXPECT_EQ(i, next[t]++) << "lines of one thread keep their order";
      const std::string want = "t=" + std::to_string(t) + " i=" + std::to_string(i) + " " + padding(t, i);
      ASSERT_EQ(line.substr(prefix.size() - 2), want);
    }
    // The loop cannot notice lines missing at the end of a thread's run; the total of 6 * 150 =
    // 900 does.
    EXPECT_EQ(count, kThreads * kLines);
  }
}

// ---- the session ----

class FakeSession final : public SessionSystem {
 public:
  std::vector<std::string> args;
  std::vector<std::string> missing;
  ScanResult running;
  launcher::DeviceStore store;  // no credential folder unless a test gives one
  // The grant handed out unless a test sets its own; giving it an error makes receiveGrant fail.
  Result<Bytes> grant = Bytes{'4', '2'};
  Error comErr;
  Error launchErr;
  Error waitErr;

  // What happened.
  std::vector<ProcessHandle> closed;
  // Empty means receiveGrant was not called. Otherwise it holds the flag that was passed, where
  // false stands for asking on the console.
  std::optional<bool> grantStdin;
  // Empty means launch was not reached, which is how tests show that nothing was started.
  std::optional<std::string> launchedParams;
  std::string launchedClient, launchedDir;
  int comInits = 0, comUninits = 0;
  bool waited = false;
  const Context* waitCtx = nullptr;

  std::vector<std::string> arguments() override { return args; }
  std::vector<std::string> prerequisites() override { return missing; }
  // The session must hand this same number back to scan, which checks it.
  Result<uint32_t> ownSession() override { return 3u; }
  Result<ScanResult> scan(std::string_view clientPath, uint32_t session) override {
    EXPECT_EQ(session, 3u);
    scannedPath = std::string(clientPath);
    return running;
  }
  void closeProcess(ProcessHandle h) override { closed.push_back(h); }
  Result<Bytes> receiveGrant(bool grantStdin_) override {
    grantStdin = grantStdin_;
    // A copy, so the answer stays intact when the session clears the buffer it receives, and the
    // same fake can serve another run.
    Result<Bytes> out = grant;
    // Moving a vector keeps its buffer, so the session's copy lives here.
    if (out) grantBuffer = std::string_view(reinterpret_cast<const char*>(out->data()), out->size());
    return out;
  }
  Error comInitialize() override {
    // Counted even when comErr makes the call fail, so a refused start shows one initialization
    // and no uninitialization.
    ++comInits;
    return comErr;
  }
  void comUninitialize() override { ++comUninits; }
  Result<ProcessHandle> launch(std::string_view clientPath, std::string_view gameDir,
                               std::string_view params) override {
    // The arguments are recorded before launchErr is looked at, so launchedParams is set for a
    // refused launch as well. What tells a refused launch apart is that waited stays false.
    launchedClient = clientPath;
    launchedDir = gameDir;
    launchedParams = std::string(params);
    // A view of the session's own buffer and not a copy, so that waitGame can later see whether
    // that memory was cleared. launchedParams above keeps the readable text.
    paramsBuffer = params;
    if (launchErr) return fail(launchErr);
    return ProcessHandle{77};
  }
  launcher::DeviceStore deviceStore() override { return store; }
  // Called while the game would be running. The handle must be the one launch returned, and the
  // context must not be cancelled yet.
  Error waitGame(const Context& ctx, ProcessHandle started, std::string_view, uint32_t) override {
    EXPECT_EQ(started, ProcessHandle{77});
    EXPECT_FALSE(ctx.done());
    waited = true;
    // The session still owns both buffers while the game runs: they must hold zeros by
    // now, not for the whole game.
    const auto zero = [](std::string_view b) { return std::all_of(b.begin(), b.end(), [](char c) { return c == 0; }); };
    // Relies on launch having stored the view first. all_of is true for an empty range, so in a
    // run that never asked for a grant the grant flag comes out true as well; it means something
    // just where receiveGrant was called.
    paramsZeroWhileWatching = zero(paramsBuffer);
    grantZeroWhileWatching = zero(grantBuffer);
    return waitErr;
  }

  std::string scannedPath;
  // These point into memory the session owns and must not be read after the run. Tests use the two
  // results below instead.
  std::string_view paramsBuffer, grantBuffer;
  // They stay empty when waitGame is not reached, so a comparison with true fails in that case
  // too.
  std::optional<bool> paramsZeroWhileWatching, grantZeroWhileWatching;
};

// A complete game folder for the stand-in client.
struct GameFolder {
  testing::TempDir dir;
  // The default text names no mode, which gives fixture mode. Grant and account tests pass their
  // own alpha.ini. The files written here are the ones the session looks for before it launches.
  explicit GameFolder(const std::string& alphaIni = "[alpha]\nserver_ip=127.0.0.1\n") {
    dir.write("alpha.ini", alphaIni);
    dir.write("Nimbaroca.exe", kClientBytes);
    dir.write("zormel/update.u", "u");
    dir.write("zormel/config.ini", kINI);
    dir.write("qmt.dll", "q");
    dir.write("d3dx9_31.dll", "d");
  }
  std::string path() const { return dir.path().string(); }
};

// What one run left behind: the error, null on success, and the logged messages without their
// stamps.
struct SessionRun {
  Error err;
  std::vector<std::string> log;
};

// Runs one session in a context that is not cancelled, with its log captured. sys and game are
// references so that the caller can inspect both afterwards. build is taken by value, and a test
// can pass settings that no longer fit the folder.
SessionRun runSession(FakeSession& sys, const GameFolder& game, bool signedINI = false,
                      BuildSettings build = settings()) {
  ManualClock clock;
  LogCapture log(clock);
  std::vector<std::string> events;
  Error err = runWithManagedEvents(
      sysEnv(), sys, build, background(), game.path(), [&](std::string_view e) { events.emplace_back(e); }, signedINI);
  EXPECT_THAT(events, IsEmpty());  // only account mode reports events
  return {err, log.messages()};
}

TEST(Session, FixtureLaunchesWithTheConfiguredCommandAndFollowsTheGame) {
  GameFolder game;
  FakeSession sys;
  SessionRun r = runSession(sys, game);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(sys.launchedParams, "9274 0 alpha:127.0.0.1");
  EXPECT_EQ(sys.launchedClient, joinPath(game.path(), "Nimbaroca.exe"));
  // The scan has to look for the very path that is launched; with another path, a client already
  // running could go unnoticed.
  EXPECT_EQ(sys.scannedPath, sys.launchedClient);
  EXPECT_EQ(sys.launchedDir, game.path());
  EXPECT_TRUE(sys.waited);
  // This tests the optional and not the flag inside: fixture mode must not ask for a grant at all.
  EXPECT_FALSE(sys.grantStdin);
  EXPECT_EQ(sys.comInits, 1);
  // Each successful initialization must be matched by one uninitialization, also after the game
  // has ended.
  EXPECT_EQ(sys.comUninits, 1);
  EXPECT_THAT(r.log, ::testing::Contains(
                         "IP=127.0.0.1 login=16101 juego=16100 HTTP=80; identidad fixture, sin autenticacion real"));
  EXPECT_THAT(r.log, ::testing::Contains("comando=Nimbaroca.exe 9274 0 alpha:127.0.0.1 cwd=<paquete> verbo=runas"));
  // The companion now points at the server.
  EXPECT_THAT(game.dir.read("zormel/config.ini"), HasSubstr("URL1=http://127.0.0.1/"));
}

TEST(Session, GrantModeUsesTheGrantAndNeverLogsIt) {
  GameFolder game("[alpha]\nserver_ip=10.0.0.5\nmode=grant\n");
  FakeSession sys;
  sys.args = {"--grant-stdin"};
  // Seven digits that occur nowhere else in the expected log lines, so finding them in the log
  // below can only come from the grant.
  sys.grant = Bytes{'9', '8', '7', '6', '5', '4', '3'};
  SessionRun r = runSession(sys, game);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(sys.grantStdin, true);
  EXPECT_EQ(sys.launchedParams, "9876543 0 alpha:10.0.0.5");
  EXPECT_THAT(r.log, ::testing::Contains("IP=10.0.0.5 login=16101 juego=16100 HTTP=80; identidad grant temporal"));
  EXPECT_THAT(r.log, ::testing::Contains("comando=Nimbaroca.exe <grant> 0 alpha:10.0.0.5 cwd=<paquete> verbo=runas"));
  for (const auto& line : r.log) EXPECT_THAT(line, Not(HasSubstr("9876543")));
  // Compared with true on purpose: used as a condition, an optional that holds false would still
  // count as set.
  EXPECT_EQ(sys.paramsZeroWhileWatching, true);
  EXPECT_EQ(sys.grantZeroWhileWatching, true);

  // Without --grant-stdin the console is asked.
  FakeSession console;
  // The folder still says mode=grant, and its companion config was already rewritten by the first
  // run, which a second session must accept.
  ASSERT_FALSE(runSession(console, game).err);
  EXPECT_EQ(console.grantStdin, false);
}

TEST(Session, StepsThatStopBeforeTheLaunch) {
  // One way to stop a session. setup receives a working folder, fake and settings and breaks what
  // its case needs. wantIs adds a check of the error's identity to that of its text.
  // identityLogged tells whether the session gets as far as its "IP=" line: usage errors and an
  // unreadable alpha.ini end it earlier.
  struct Case {
    std::string name;
    std::function<void(GameFolder&, FakeSession&, BuildSettings&)> setup;
    std::string wantText;  // exact, or empty to check only that it failed
    std::optional<Error> wantIs = std::nullopt;
    bool identityLogged = true;
  };
  // Made once, so that the same error goes into the fake and into wantIs, and is() can show that
  // the session passed it on.
  const Error grantErr = Error::make("entrada incompleta; pide otro codigo");
  const Case cases[] = {
      {"grant-stdin outside grant mode",
       [](GameFolder&, FakeSession& s, BuildSettings&) { s.args = {"--grant-stdin"}; }, std::string(kUsageError),
       std::nullopt, false},
      {"unknown argument",
       [](GameFolder&, FakeSession& s, BuildSettings&) {
         s.args = {"--apply", "a", "b"};
       },
       std::string(kUsageError), std::nullopt, false},
      {"unreadable alpha.ini", [](GameFolder& g, FakeSession&, BuildSettings&) { fs::remove(g.dir / "alpha.ini"); }, "",
       std::nullopt, false},
      {"client digest differs",
       [](GameFolder&, FakeSession&, BuildSettings& b) { b.clientSHA256 = std::string(64, 'A'); }, ""},
      {"update.u missing before qmt.dll",
       [](GameFolder& g, FakeSession&, BuildSettings&) {
         // With two files gone, the message names just the first one missed, update.u, so the
         // order of the file checks is fixed here.
         fs::remove(g.dir / "zormel/update.u");
         fs::remove(g.dir / "qmt.dll");
       },
       "faltan archivos del juego: falta zormel/update.u; extraer TODO el paquete", errors::kGameFilesMissing},
      {"qmt.dll missing", [](GameFolder& g, FakeSession&, BuildSettings&) { fs::remove(g.dir / "qmt.dll"); },
       "faltan archivos del juego: falta qmt.dll; extraer TODO el paquete", errors::kGameFilesMissing},
      {"a folder is not a file",
       [](GameFolder& g, FakeSession&, BuildSettings&) {
         fs::remove(g.dir / "d3dx9_31.dll");
         // The path exists, so a check for existence alone would let it pass; the session needs a
         // regular file.
         fs::create_directory(g.dir / "d3dx9_31.dll");
       },
       "faltan archivos del juego: falta d3dx9_31.dll; extraer TODO el paquete", errors::kGameFilesMissing},
      {"prerequisites",
       [](GameFolder&, FakeSession& s, BuildSettings&) {
         // Several missing prerequisites come back as one error, joined by CR LF with none after
         // the last.
         s.missing = {"uno", "dos"};
       },
       "uno\r\ndos"},
      {"client already running",
       [](GameFolder&, FakeSession& s, BuildSettings&) {
         s.running = {{10, {101, 1}}, {11, {102, 2}}};
       },
       std::string(kClientRunning)},
      {"companion config without URL2",
       [](GameFolder& g, FakeSession&, BuildSettings&) { g.dir.write("zormel/config.ini", "[url]\nURL1=x\n"); },
       "config Orvel: config.ini requiere una sola URL1 y URL2 en [url]"},
      {"grant refused",
       [grantErr](GameFolder& g, FakeSession& s, BuildSettings&) {
         // A mode line alone makes a complete alpha.ini. server_ip may be left out, and the
         // session still logs its identity line and goes on to ask for the grant.
         g.dir.write("alpha.ini", "[alpha]\nmode=grant\n");
         s.args = {"--grant-stdin"};
         s.grant = fail(grantErr);
       },
       "entrada incompleta; pide otro codigo", grantErr},
      {"COM refused",
       [](GameFolder&, FakeSession& s, BuildSettings&) { s.comErr = comFailure(static_cast<int32_t>(0x80004005u)); },
       "CoInitializeEx HRESULT=0x80004005"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Folder, fake and settings are new for each case, since setup changes them and the session
    // may rewrite config.ini.
    GameFolder game;
    FakeSession sys;
    BuildSettings build = settings();
    c.setup(game, sys, build);
    SessionRun r = runSession(sys, game, false, build);
    ASSERT_TRUE(r.err);
    if (!c.wantText.empty()) {
      EXPECT_EQ(r.err.text(), c.wantText);
    }
    if (c.wantIs) {
      EXPECT_TRUE(is(r.err, *c.wantIs));
    }
    EXPECT_FALSE(sys.launchedParams) << "nothing may start";
    // Holds for the COM case as well: there comInitialize was called but failed, and a failed
    // start must not be paired with an uninitialize.
    EXPECT_EQ(sys.comUninits, 0);
    bool identity = false;
    // Looks for the start of the identity line and not for its full text, as the address and mode
    // differ between cases.
    for (const auto& l : r.log) identity |= l.starts_with("IP=");
    EXPECT_EQ(identity, c.identityLogged);
  }
}

TEST(Session, RunningClientHandlesAreClosed) {
  GameFolder game;
  FakeSession sys;
  sys.running = {{10, {101, 1}}, {11, {102, 2}}};
  runSession(sys, game);
  // The handles 101 and 102 have to be closed, not the numbers 10 and 11 they are listed under,
  // and each exactly once. The session closes them although it ends with an error; the order does
  // not matter.
  EXPECT_THAT(sys.closed, ::testing::UnorderedElementsAre(101u, 102u));
}

TEST(Session, SignedINIIsComparedNeverWritten) {
  {
    GameFolder game;
    FakeSession sys;
    SessionRun r = runSession(sys, game, true);
    // With signedINI set, the file still carries the hosts of kINI and so differs from what this
    // server needs. The session must report that and leave the file as it is, without a .orig copy
    // beside it.
    EXPECT_EQ(r.err.text(), kSignedINIMismatch);
    EXPECT_EQ(game.dir.read("zormel/config.ini"), kINI);
    EXPECT_FALSE(fs::exists(game.dir / "zormel/config.ini.orig"));
    EXPECT_FALSE(sys.launchedParams);
  }
  {
    GameFolder game;
    FakeSession prepare;
    // An unsigned run first rewrites config.ini for this server. The signed run then finds the
    // content it expects, so it launches and leaves the file alone.
    ASSERT_FALSE(runSession(prepare, game).err);
    const std::string patched = game.dir.read("zormel/config.ini");
    FakeSession sys;
    SessionRun r = runSession(sys, game, true);
    EXPECT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(game.dir.read("zormel/config.ini"), patched);
    EXPECT_TRUE(sys.launchedParams);
  }
}

TEST(Session, LaunchAndWatchErrorsAreReturned) {
  GameFolder game;
  FakeSession refused;
  refused.launchErr = Error::make("ShellExecuteExW runas: cancelado (1223 = UAC cancelado)");
  SessionRun r = runSession(refused, game);
  EXPECT_TRUE(is(r.err, refused.launchErr));
  EXPECT_FALSE(refused.waited);
  // COM was already initialized when the launch was refused, so it has to be released on this path
  // too.
  EXPECT_EQ(refused.comUninits, 1);

  FakeSession crashed;
  // This error comes from waitGame, after a successful launch, and must still reach the caller
  // unchanged.
  crashed.waitErr = Error::make("Nimbaroca.exe termino con codigo 3");
  EXPECT_TRUE(is(runSession(crashed, game).err, crashed.waitErr));
}

// ---- account mode ----

const std::string kAccountKey = "NB1_42_" + std::string(64, 'e');

// A profile folder whose credential is sealed by a stand-in for DPAPI.
struct AccountProfile {
  testing::TempDir dir;
  testing::FakeProtect fake;
  // Stores made by separate calls share the folder and the protector, so what saveDevice seals
  // through one of them can be opened by a session that was given another.
  launcher::DeviceStore store() { return {launcher::profileFolder(dir.path().string()), fake.func()}; }
};

// Like SessionRun, plus the events that account mode reports in their order.
struct AccountRun {
  Error err;
  std::vector<std::string> log;
  std::vector<std::string> events;
};

// Differs from runSession in that the caller can pass a context that is already cancelled, and
// that events are returned instead of being required to be empty.
AccountRun runAccountSession(FakeSession& sys, const GameFolder& game, const Context& ctx = background()) {
  ManualClock clock;
  LogCapture log(clock);
  std::vector<std::string> events;
  Error err = runWithManagedEvents(
      sysEnv(), sys, settings(), ctx, game.path(), [&](std::string_view e) { events.emplace_back(e); }, false);
  return {err, log.messages(), events};
}

// The text for account mode. Tests use it for the file in the game folder and also for
// parseConfig, so the saved credential and the session refer to the same service.
std::string accountINI(const std::string& origin, const std::string& pin) {
  return "[alpha]\nserver_ip=10.0.0.5\nmode=account\nservice_url=" + origin + "\nspki_sha256=" + pin + "\n";
}

TEST(Session, AccountModeWithoutAUsableCredentialStartsNothing) {
  // The .example domain is reserved, so no real service stands behind it. These cases have to fail
  // on the local credential.
  GameFolder game(accountINI("https://acct.example", std::string(64, 'a')));
  struct Case {
    const char* name;
    bool folder;     // LOCALAPPDATA is known
    bool damaged;    // a current credential file that does not open
    Error expected;  // compared by identity
  };
  const Case cases[] = {
      {"no profile folder", false, false, errors::kProfile},
      {"nothing stored", true, false, errors::kNeedCredentials},
      {"a damaged credential", true, true, errors::kProfile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AccountProfile profile;
    FakeSession sys;
    // Without this the fake keeps its default store, which has no folder, and the session must
    // answer kProfile instead of asking for credentials.
    if (c.folder) sys.store = profile.store();
    if (c.damaged) {
      Config config;
      config.ServiceURL = "https://acct.example";
      // The file name contains the scope of the service URL, so it must be built from the same URL
      // as in alpha.ini. Under another name the damaged file would not be found, and the case
      // would look like "nothing stored". The content "{}" is not a credential that can be opened.
      profile.dir.write("NimbarocaAlpha/v2-" + alphaplan::Scope(config.ServiceURL) + ".dpapi", "{}");
    }
    AccountRun r = runAccountSession(sys, game);
    EXPECT_EQ(r.err, c.expected);
    EXPECT_FALSE(sys.launchedParams);
    EXPECT_THAT(r.events, IsEmpty());
    // Asks for balance and not for zero: whether COM was started before the failure is left open,
    // but it must not stay initialized.
    EXPECT_EQ(sys.comInits, sys.comUninits);
    EXPECT_THAT(r.log, ::testing::Contains("IP=10.0.0.5 login=16101 juego=16100 HTTP=80; identidad cuenta HTTPS"));
    for (const auto& l : r.log) EXPECT_THAT(l, Not(HasSubstr("comando=")));
  }
}

TEST(Session, AccountModeTradesTheStoredKeyForAGrantAndStartsTheGame) {
  testing::TestAccountService service;
  // The service may be unable to run on this machine; the test is then skipped with the reason and
  // not counted as failed.
  if (!service) GTEST_SKIP() << service.reason();
  const std::string origin = service.origin(testing::AccountListener::Good);
  GameFolder game(accountINI(origin, service.pin()));
  AccountProfile profile;
  // Parsed from the same text as the file in the game folder, so that saveDevice stores the key
  // where the session will look for it.
  auto config = parseConfig(accountINI(origin, service.pin()));
  ASSERT_TRUE(config);
  ASSERT_FALSE(launcher::saveDevice(sysEnv(), asBytes(kAccountKey), *config, profile.store()));
  service.setAnswer("/v1/grant", {200, R"({"grant":"987654321","expires_in":60})"});

  FakeSession sys;
  sys.store = profile.store();
  AccountRun r = runAccountSession(sys, game);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(sys.launchedParams, "987654321 0 alpha:10.0.0.5");
  EXPECT_EQ(sys.launchedClient, joinPath(game.path(), "Nimbaroca.exe"));
  // The order is part of the contract: "grant" once the grant is there, then "started" once the
  // game runs.
  EXPECT_THAT(r.events, ElementsAre("grant", "started"));
  EXPECT_TRUE(sys.waited);
  EXPECT_EQ(sys.paramsZeroWhileWatching, true);
  EXPECT_EQ(sys.comInits, 1);
  EXPECT_EQ(sys.comUninits, 1);
  EXPECT_THAT(r.log, ::testing::Contains("comando=Nimbaroca.exe <grant> 0 alpha:10.0.0.5 cwd=<paquete> verbo=runas"));
  for (const auto& l : r.log) {
    EXPECT_THAT(l, Not(HasSubstr("987654321")));
    // substr(7) leaves out the opening "NB1_42_", so a log line that held just the long tail of
    // the key would be caught too.
    EXPECT_THAT(l, Not(HasSubstr(kAccountKey.substr(7))));
  }
  const auto got = service.received(testing::AccountListener::Good);
  // Exactly one request may reach the service, and the test has to stop here if none did, because
  // got[0] is read next.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Path, "/v1/grant");
  // Compared as a whole, so a change in field order or an added field fails, as does
  // launcher_version sent as a string instead of a number.
  EXPECT_EQ(got[0].Body, "{\"key\":\"" + kAccountKey + "\",\"launcher_version\":2}");
}

TEST(Session, AccountModeStartsNothingWhenNoGrantComes) {
  testing::TestAccountService service;
  if (!service) GTEST_SKIP() << service.reason();
  const std::string origin = service.origin(testing::AccountListener::Good);
  GameFolder game(accountINI(origin, service.pin()));
  AccountProfile profile;
  auto config = parseConfig(accountINI(origin, service.pin()));
  ASSERT_TRUE(config);
  // Saved once for the three cases below. The refusal with 401 must leave the credential in place,
  // or the later cases would end for lack of one and not with their own errors.
  ASSERT_FALSE(launcher::saveDevice(sysEnv(), asBytes(kAccountKey), *config, profile.store()));

  struct Case {
    const char* name;
    int status;
    bool cancelled;
    Error expected;
  };
  // The answer carries a well-formed grant each time. What has to stop the launch is therefore the
  // status in the first two cases and the cancelled context in the third, where the status is 200.
  const Case cases[] = {
      {"refused", 401, false, errors::kAccessDenied},
      {"too many attempts", 429, false, errors::kTooManyAttempts},
      {"window closed", 200, true, errors::kServiceUnavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service.setAnswer("/v1/grant", {c.status, R"({"grant":"987654321","expires_in":60})"});
    auto ctx = withCancel(background());
    // Cancelled before the session begins, so even a good answer from the service must not lead to
    // a launch.
    if (c.cancelled) ctx.cancel();
    FakeSession sys;
    sys.store = profile.store();
    AccountRun r = runAccountSession(sys, game, ctx.context);
    EXPECT_TRUE(is(r.err, c.expected)) << r.err.text();
    EXPECT_FALSE(sys.launchedParams);
    EXPECT_THAT(r.events, IsEmpty());
    EXPECT_EQ(sys.comInits, sys.comUninits);
    for (const auto& l : r.log) EXPECT_THAT(l, Not(HasSubstr("comando=")));
  }
}

// ---- the process entry ----

class FakeEntry final : public EntrySystem {
 public:
  std::map<std::string, std::string> env;
  std::vector<std::string> messages;
  std::string stderrText;
  FakeSession sessionSys;
  Error helperErr, rollbackErr;
  PendingUpdate pending;
  // Set: forgetAccount answers this and records the configuration it was given.
  std::optional<Error> forgetResult;
  std::optional<Config> forgotten;

  void message(std::string_view text) override { messages.emplace_back(text); }
  std::string environment(std::string_view name) override {
    auto it = env.find(std::string(name));
    // A variable that is not set reads as empty, which is how a test leaves LOCALAPPDATA out.
    return it == env.end() ? "" : it->second;
  }
  void writeStderr(std::string_view text) override { stderrText += text; }
  SessionSystem& session() override { return sessionSys; }
  PendingUpdate recoverPendingUpdate(std::string_view) override { return pending; }
  Error forgetAccount(const Config& config) override {
    // The optional separates "not set" from a null Error, which means success. When it is not set,
    // the implementation of EntrySystem itself answers and nothing is recorded in forgotten.
    if (!forgetResult) return EntrySystem::forgetAccount(config);
    forgotten = config;
    return *forgetResult;
  }
};

// Reads in binary so that a CR in the log would stay visible in the comparison. A file that cannot
// be opened gives an empty vector, on which front() and back() must not be called.
std::vector<std::string> fileLines(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// "2024/01/31 14:05:09 " (with ".123456" before the blank when micro).
bool hasUtcPrefix(const std::string& line, bool micro) {
  // In these patterns d stands for a digit and other characters for themselves. The final blank is
  // part of the pattern, so a stamp with microseconds does not pass as one without: a dot stands
  // where the blank is due.
  const std::string shape = micro ? "dddd/dd/dd dd:dd:dd.dddddd " : "dddd/dd/dd dd:dd:dd ";
  if (line.size() < shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    const bool ok = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0 : line[i] == shape[i];
    if (!ok) return false;
  }
  return true;
}

// The message of a log line: what follows the UTC prefix (with or without microseconds).
std::string messageOf(const std::string& line, bool micro) {
  // Date, blank, time and blank make 10 + 1 + 8 + 1 = 20 characters; ".123456" adds 7. The prefix
  // itself is not checked here, and a line shorter than it gives an empty message.
  const size_t prefix = micro ? 27 : 20;
  return line.size() >= prefix ? line.substr(prefix) : "";
}

#ifndef _WIN32
// Two processes appending to one log at once: every line arrives whole, none is lost.
// (The Windows log has its own test with two processes.)
TEST(OpenLogFile, TwoProcessesAppendingAtOnceLoseNoLine) {
  constexpr int kLines = 5000;
  const std::string padding(120, 'x');
  testing::TempDir dir;
  const std::string path = (dir / "launcher.log").string();
  // Each child sends its letter through ready once it has opened the log, then blocks on go. The
  // parent releases them after both have reported, so that the two series of writes overlap.
  int ready[2], go[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  std::vector<pid_t> writers;
  for (char who : {'A', 'B'}) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto sink = openLogFile(sysEnv(), path);
      char c = 0;
      // A child cannot fail the test directly, so trouble here becomes exit status 1, which the
      // parent checks after waitpid.
      if (!sink || write(ready[1], &who, 1) != 1 || read(go[0], &c, 1) != 1) _exit(1);
      for (int i = 0; i < kLines; ++i)
        (*sink)->writeLine(format("writer=%s n=%d %s\n", std::string(1, who), i, padding));
      // _exit and not a return: the child is a copy of the test process and must not go on with
      // the remaining tests, run destructors such as that of dir, or flush buffers inherited from
      // the parent.
      _exit(0);
    }
    writers.push_back(pid);
  }
  char c[2];
  // One read from a pipe may return one byte or both, so it is repeated until two letters have
  // arrived.
  for (size_t got = 0; got < 2;) {
    const ssize_t n = read(ready[0], c + got, 2 - got);
    ASSERT_GT(n, 0);
    got += static_cast<size_t>(n);
  }
  // One byte for each child; each reads a single one and starts writing.
  ASSERT_EQ(write(go[1], "gg", 2), 2);
  for (pid_t pid : writers) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);

  std::map<char, std::set<int>> seen;
  int bad = 0;
  for (const std::string& line : fileLines(dir / "launcher.log")) {
    char who = 0;
    int i = -1, used = 0;
    // %n stores the offset where the padding starts and is not counted in the result, hence 2. The
    // padding must match to its end, and insert fails for a number seen before, so a torn, merged
    // or repeated line counts as bad.
    const bool ok = std::sscanf(line.c_str(), "writer=%c n=%d %n", &who, &i, &used) == 2 &&
                    line.substr(used) == padding && seen[who].insert(i).second;
    bad += ok ? 0 : 1;
  }
  EXPECT_EQ(bad, 0);
  // Together with bad being 0, 5000 different numbers for each writer mean that no line was lost.
  EXPECT_EQ(seen['A'].size(), static_cast<size_t>(kLines));
  EXPECT_EQ(seen['B'].size(), static_cast<size_t>(kLines));
}
#endif

TEST(ProcessMain, InvalidBuildNumberStopsWithStatusTwo) {
  FakeEntry sys;
  BuildSettings b = settings();
  b.buildNumber = "1";
  // The build number is checked before anything else is used, so the folder need not exist. The
  // text goes to standard error and not into a message.
  EXPECT_EQ(processMain(sysEnv(), sys, b, {}, "/nowhere"), 2);
  EXPECT_EQ(sys.stderrText, "version de build invalida\n");
  EXPECT_EQ(processMain(sysEnv(), sys, settings(), {}, ""), 0);  // no executable path: silent end
  EXPECT_THAT(sys.messages, IsEmpty());
}

TEST(ProcessMain, MinimalLauncherLogsBesideTheExecutable) {
  GameFolder game("[alpha]\nmode=grant\n");
  FakeEntry sys;
  // Needed in both places: processMain picks the mode from its own parameter, while the session
  // asks sessionSys for the arguments. Without them here the session would ask for the grant on
  // the console.
  sys.sessionSys.args = {"--grant-stdin"};
  EXPECT_EQ(processMain(sysEnv(), sys, settings(), {"--grant-stdin"}, game.path()), 0);
  auto lines = fileLines(game.dir / "launcher.log");
  ASSERT_FALSE(lines.empty());
  // The minimal launcher stamps its log with microseconds, the normal start without, so each test
  // passes the matching flag to the helpers.
  EXPECT_TRUE(hasUtcPrefix(lines.front(), true)) << lines.front();
  EXPECT_EQ(messageOf(lines.front(), true), "INICIO UTC launcher minimo v1");
  EXPECT_EQ(messageOf(lines.back(), true), "FIN seguimiento; resultado=terminado, recorrido visual no verificado");
  EXPECT_THAT(sys.messages, IsEmpty());

  // A failed session: "ERROR" line, message with the public text, status 1.
  sys.sessionSys.waitErr = Error::make("Nimbaroca.exe termino con codigo 3");
  // The same folder and fake are used again. The log is appended to, so the last line belongs to
  // this second run.
  EXPECT_EQ(processMain(sysEnv(), sys, settings(), {"--grant-stdin"}, game.path()), 1);
  lines = fileLines(game.dir / "launcher.log");
  EXPECT_EQ(messageOf(lines.back(), true), "ERROR Nimbaroca.exe termino con codigo 3");
  // The log receives the error's own text, the message its publicError form.
  EXPECT_THAT(sys.messages, ElementsAre("No se pudo iniciar Nimbaroca. " + publicError(sys.sessionSys.waitErr)));
}

TEST(ProcessMain, MinimalLauncherWithoutWritableLog) {
  GameFolder game;
  fs::create_directory(game.dir / "launcher.log");  // cannot be opened as a file
  FakeEntry sys;
  // The launcher gives up before the session when it has no log, with status 1 in this mode.
  EXPECT_EQ(processMain(sysEnv(), sys, settings(), {"--grant-stdin"}, game.path()), 1);
  EXPECT_THAT(sys.messages, ElementsAre("Extrae el paquete completo en una carpeta local con permiso de escritura."));
  EXPECT_FALSE(sys.sessionSys.launchedParams);
}

TEST(ProcessMain, NormalStartWithoutKeyRunsTheSessionAndLogsInLocalAppData) {
  GameFolder game;
  testing::TempDir profile;
  FakeEntry sys;
  // The folder "Local" does not exist yet, so the launcher has to create it along with the one
  // inside for its log.
  sys.env["LOCALAPPDATA"] = (profile / "Local").string();
  EXPECT_EQ(processMain(sysEnv(), sys, settings(), {}, game.path()), 0);
  EXPECT_EQ(sys.sessionSys.launchedParams, "9274 0 alpha:127.0.0.1");
  auto lines = fileLines(profile / "Local/NimbarocaAlpha/launcher.log");
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(hasUtcPrefix(lines.front(), false)) << lines.front();
  // The normal start opens its log with the build number, where the minimal launcher writes its
  // INICIO line.
  EXPECT_EQ(messageOf(lines.front(), false), "build=2");
  EXPECT_FALSE(fs::exists(game.dir / "launcher.log"));
#ifndef _WIN32
  // The folder must be open to its owner alone, that is mode 0700.
  EXPECT_EQ(fs::status(profile / "Local/NimbarocaAlpha").permissions() & fs::perms::all, fs::perms::owner_all);
#endif
  EXPECT_THAT(sys.messages, IsEmpty());
}

TEST(ProcessMain, NormalStartFailures) {
  const std::string startFailed = "No se pudo iniciar el lanzador.\r\n";
  {
    GameFolder game;
    FakeEntry sys;  // no LOCALAPPDATA
    // Nothing starts, yet the status is 0: the normal start reports failures through a message,
    // unlike the minimal launcher, which returns 1.
    EXPECT_EQ(processMain(sysEnv(), sys, settings(), {}, game.path()), 0);
    EXPECT_THAT(sys.messages, ElementsAre("No se pudo guardar el registro del lanzador en este perfil de Windows. "
                                          "Contacta al administrador."));
    EXPECT_FALSE(sys.sessionSys.launchedParams);
  }
  {
    GameFolder game;
    fs::remove(game.dir / "alpha.ini");
    testing::TempDir profile;
    FakeEntry sys;
    sys.env["LOCALAPPDATA"] = profile.path().string();
    EXPECT_EQ(processMain(sysEnv(), sys, settings(), {}, game.path()), 0);
    EXPECT_THAT(sys.messages, ElementsAre(startFailed + publicError(Error::make("falta alpha.ini"))));
    auto lines = fileLines(profile / "NimbarocaAlpha/launcher.log");
    ASSERT_EQ(lines.size(), 2u);
    // The log names no cause, just a fixed word after the build line. The cause goes to the user
    // in the message.
    EXPECT_EQ(messageOf(lines[1], false), "error=startup");
  }
  {
    // A build with an update key serves only account mode.
    GameFolder game;
    testing::TempDir profile;
    FakeEntry sys;
    sys.env["LOCALAPPDATA"] = profile.path().string();
    EXPECT_EQ(processMain(sysEnv(), sys, settings(std::string(64, 'a')), {}, game.path()), 0);
    // The folder is in fixture mode, so the key in the settings is what makes the session end
    // here.
    EXPECT_THAT(sys.messages, ElementsAre(startFailed + publicError(errors::kUpdateFailed)));
    EXPECT_FALSE(sys.sessionSys.launchedParams);
  }
}

TEST(ProcessMain, TheNormalStartRotatesAFullLog) {
  // The limit of RotatesFromExactlyOneMebibyte again, this time through processMain, which must
  // rotate before it opens the log.
  for (uint64_t size : {kLogRotateSize - 1, kLogRotateSize}) {
    SCOPED_TRACE(size);
    GameFolder game;
    testing::TempDir profile;
    profile.write("NimbarocaAlpha/launcher.log", std::string(size, 'x'));
    profile.write("NimbarocaAlpha/launcher.log.1", "older");
    FakeEntry sys;
    sys.env["LOCALAPPDATA"] = profile.path().string();
    EXPECT_EQ(processMain(sysEnv(), sys, settings(), {}, game.path()), 0);
    auto lines = fileLines(profile / "NimbarocaAlpha/launcher.log");
    ASSERT_FALSE(lines.empty());
    if (size < kLogRotateSize) {
      // Below the limit the new text is appended. The old content has no line end, so it runs into
      // the first new line, which therefore begins with x.
      EXPECT_EQ(lines.front().substr(0, 10), std::string(10, 'x'));
      EXPECT_EQ(profile.read("NimbarocaAlpha/launcher.log.1"), "older");
      EXPECT_FALSE(fs::exists(profile / "NimbarocaAlpha/launcher.log.2"));
    } else {
      // At the limit the old content has moved to .1, and the first line of launcher.log comes
      // from this run.
      EXPECT_EQ(messageOf(lines.front(), false), "build=2");
      EXPECT_EQ(profile.read("NimbarocaAlpha/launcher.log.1"), std::string(size, 'x'));
      EXPECT_EQ(profile.read("NimbarocaAlpha/launcher.log.2"), "older");
    }
  }
}

TEST(ProcessMain, ForgetAccountReadsAlphaIniBesideTheExecutable) {
  const std::string failed = "No se pudo restablecer el acceso guardado. Contacta al administrador.";
  struct Case {
    const char* name;
    std::optional<std::string> alphaIni;  // nullopt: no file
    Error forgetErr;
    bool forgets;  // forgetAccount is called
  };
  // A null Error means that forgetting succeeds. In the second case 999 is too large for a part of
  // an IPv4 address, so the configuration is refused and forgetAccount must not be called with
  // some default in its place.
  const Case cases[] = {
      {"missing", std::nullopt, nullptr, false},
      {"invalid", "[alpha]\nserver_ip=999.1.1.1\n", nullptr, false},
      {"valid, forgotten", "[alpha]\nserver_ip=10.0.0.9\nmode=grant\n", nullptr, true},
      {"valid, forgetting fails", "[alpha]\nserver_ip=10.0.0.9\nmode=grant\n", Error::make("DPAPI"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir install;
    if (c.alphaIni) install.write("alpha.ini", *c.alphaIni);
    FakeEntry sys;
    // Sets the optional even when the Error is null, so that the fake answers and records the
    // configuration.
    sys.forgetResult = c.forgetErr;
    // The status is 0 in each case; just the message tells success from failure.
    EXPECT_EQ(processMain(sysEnv(), sys, settings(), {"--forget-account"}, install.path().string()), 0);
    EXPECT_EQ(sys.forgotten.has_value(), c.forgets);
    if (sys.forgotten) {
      // Values that occur in this alpha.ini and not in a default Config, which shows that the file
      // beside the executable was read.
      EXPECT_EQ(sys.forgotten->IP, "10.0.0.9");
      EXPECT_EQ(sys.forgotten->Mode, "grant");
    }
    if (c.forgets && !c.forgetErr) {
      EXPECT_THAT(sys.messages, IsEmpty());
    } else {
      EXPECT_THAT(sys.messages, ElementsAre(failed));
    }
    EXPECT_FALSE(sys.sessionSys.launchedParams);
  }
}

TEST(ProcessMain, PendingUpdateAtTheNormalStart) {
  GameFolder game;
  testing::TempDir profile;
  {
    FakeEntry sys;
    sys.env["LOCALAPPDATA"] = profile.path().string();
    // A recovery that ends with an error is shown with the public text of that error, and the
    // session is not started.
    sys.pending = {true, Error::make("x"), false};
    EXPECT_EQ(processMain(sysEnv(), sys, settings(), {}, game.path()), 0);
    EXPECT_THAT(sys.messages,
                ElementsAre("No se pudo recuperar la actualización pendiente.\r\n" + publicError(Error::make("x"))));
    EXPECT_FALSE(sys.sessionSys.launchedParams);
  }
  {
    FakeEntry sys;
    sys.env["LOCALAPPDATA"] = profile.path().string();
    // The second way to stop: no error this time, but the last field set. The message then asks
    // the user to close the game and start again.
    sys.pending = {true, nullptr, true};
    EXPECT_EQ(processMain(sysEnv(), sys, settings(), {}, game.path()), 0);
    EXPECT_THAT(sys.messages, ElementsAre("No se pudo completar la recuperación pendiente. Cierra el juego y vuelve "
                                          "a abrir el lanzador."));
    EXPECT_FALSE(sys.sessionSys.launchedParams);
  }
  {
    // A boot-health start skips the check.
    FakeEntry sys;
    sys.env["LOCALAPPDATA"] = profile.path().string();
    // The same state that stopped the start above. If it were looked at here, a message would
    // appear and nothing would launch.
    sys.pending = {true, nullptr, true};
    sys.sessionSys.args = {"--boot-health", "tok", "2"};
    EXPECT_EQ(processMain(sysEnv(), sys, settings(), sys.sessionSys.args, game.path()), 0);
    EXPECT_THAT(sys.messages, IsEmpty());
    EXPECT_TRUE(sys.sessionSys.launchedParams);
  }
}

TEST(ProcessMain, MaintenanceModesOfLaterFeatures) {
  GameFolder game;
  FakeEntry sys;
  EXPECT_EQ(processMain(sysEnv(), sys, settings(), {"--apply", "a", "b", "c"}, game.path()), 0);
  // alpha.ini is valid here and forgetResult is not set, so the result is that of
  // EntrySystem::forgetAccount itself.
  EXPECT_EQ(processMain(sysEnv(), sys, settings(), {"--forget-account"}, game.path()), 0);
  EXPECT_EQ(processMain(sysEnv(), sys, settings(), {"--rollback"}, game.path()), 0);
  EXPECT_EQ(processMain(sysEnv(), sys, settings(), {"--boot-health", "t", "x"}, game.path()), 0);
  // Four calls but three messages: --boot-health with "x" as build number ends silently, though
  // also with status 0.
  EXPECT_EQ(sys.messages.size(), 3u);
  EXPECT_EQ(sys.messages[0],
            "No se pudo completar la actualización. Cierra el juego y vuelve a abrir el lanzador. Si continúa, "
            "contacta al administrador.");
  EXPECT_EQ(sys.messages[1], "No se pudo restablecer el acceso guardado. Contacta al administrador.");
  EXPECT_THAT(sys.messages[2], ::testing::StartsWith("No se pudo restaurar la version anterior.\r\n--rollback"));

  // This mode answers on standard error and with status 1, not with a message.
  EXPECT_EQ(processMain(sysEnv(), sys, settings(), {"--verify-files"}, game.path()), 1);
  EXPECT_TRUE(fullVerification());
  EXPECT_THAT(sys.stderrText, HasSubstr("--verify-files no disponible en esta compilacion\n"));
  EXPECT_FALSE(sys.sessionSys.launchedParams);
}

}  // namespace
}  // namespace alpha
