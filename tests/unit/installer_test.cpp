// The Installer core: opening, origins, downloads against a real HTTPS origin, retry
// delays, the stall watchdog and the reader adapters.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "alphaplan/installer.h"
#include "alphaplan/slot_plan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/format.h"
#include "platform/env.h"
#include "support/engine_fixture.h"
#include "support/matchers.h"
#include "support/temp_dir.h"
#ifndef _WIN32
#include "support/origin_server.h"
#endif

namespace alpha::alphaplan {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::ClockEnv;
using testing::EngineEnv;
using testing::errOf;
using testing::TempDir;

// These tests check that the key is carried over; no signature is checked against it here.
const Bytes kKey(32, 0x42);
// Lets every path through, so a refusal in a test that uses it has some other cause.
bool anyPath(std::string_view) { return true; }

TEST(OpenSlotInstallerTest, OpensOnPlainFoldersAndMakesTheUpdateFolder) {
  TempDir dir;
  auto inst = OpenSlotInstaller(platform::systemEnv(), dir.path().string(), kKey, {"https://a.example"}, anyPath);
  ASSERT_TRUE(inst) << inst.error().text();
  EXPECT_TRUE(fs::is_directory(dir / ".update"));
#ifndef _WIN32
  EXPECT_EQ(fs::status(dir / ".update").permissions() & fs::perms::all, fs::perms::owner_all);
#endif
  EXPECT_EQ((*inst)->Public, kKey);
  EXPECT_EQ((*inst)->Origins, (std::set<std::string>{"https://a.example"}));
  EXPECT_TRUE((*inst)->HTTP);
  // Compares addresses: the Installer must refer to the environment's own clock, because a test
  // that moves its clock expects the Installer to notice.
  EXPECT_EQ(&(*inst)->Clock, &platform::systemEnv().clock());
  EXPECT_FALSE((*inst)->Close());

  // Opening again finds the folder in place.
  inst = OpenSlotInstaller(platform::systemEnv(), dir.path().string(), kKey, {}, anyPath);
  ASSERT_TRUE(inst) << inst.error().text();
  // An empty list of origins is valid for opening. Such an Installer then refuses to fetch, as
  // URLsOutsideTheOriginsAreNeverRequested shows.
  EXPECT_TRUE((*inst)->Origins.empty());
}

// Everything the Installer reaches of the system comes from the Env it was opened in:
// a service taken from anywhere else would escape the doubles of every other test.
TEST(OpenSlotInstallerTest, TakesEveryServiceFromItsEnv) {
  // Each override either remembers the object it passed on or answers with a value the system
  // would hardly give, so the assertions below can tell where the Installer got its service.
  class CountingEnv final : public platform::EnvWrapper {
   public:
    CountingEnv() : EnvWrapper(platform::systemEnv()) {}
    Result<platform::RootPtr> openRoot(std::string_view dir) override {
      ++roots;
      auto root = target().openRoot(dir);
      // A bare pointer for comparison; ownership goes to the caller, so it is valid as long as the
      // Installer keeps its root.
      if (root) opened = root->get();
      return root;
    }
    Result<std::shared_ptr<HTTPDoer>> newUpdateHTTP(const UpdateHTTPOptions& options) override {
      auto made = target().newUpdateHTTP(options);
      if (made) http = *made;
      return made;
    }
    Clock& clock() override { return manual; }
    Error randomBytes(std::span<uint8_t> out) override {
      // Fixed bytes make the random slot ID predictable: 16 bytes of 0xA5 read as "a5" sixteen
      // times, 32 hex digits.
      std::fill(out.begin(), out.end(), uint8_t{0xA5});
      return nullptr;
    }
    Result<uint64_t> availableBytes(std::string_view folder) override {
      spaceAsked = std::string(folder);
      return uint64_t{12345};
    }
    int roots = 0;
    platform::Root* opened = nullptr;
    std::shared_ptr<HTTPDoer> http;
    ManualClock manual{testing::kNowTime};
    std::string spaceAsked;
  };
  TempDir dir;
  CountingEnv env;
  auto inst = OpenSlotInstaller(env, dir.path().string(), kKey, {}, anyPath);
  ASSERT_THAT(inst, testing::IsOk());
  EXPECT_EQ(env.roots, 1);
  EXPECT_EQ((*inst)->Root.get(), env.opened);
  ASSERT_TRUE(env.http);
  EXPECT_EQ((*inst)->HTTP, env.http);
  EXPECT_EQ(&(*inst)->Clock, &env.manual);
  EXPECT_EQ((*inst)->availableBytes().value_or(0), 12345u);
  // The free space is asked for the root's own path, which need not be spelled like the string
  // given to OpenSlotInstaller.
  EXPECT_EQ(env.spaceAsked, (*inst)->Root->path());
  std::string id;
  for (int i = 0; i < 16; ++i) id += "a5";
  EXPECT_EQ(newSlotID(**inst).value_or(""), id);
  EXPECT_FALSE((*inst)->Close());
}

TEST(OpenSlotInstallerTest, RefusesLinksOnTheWayAndAnUpdateThatIsNoFolder) {
  TempDir dir;
  dir.write("file-update/.update", "not a folder");
  auto inst = OpenSlotInstaller(platform::systemEnv(), (dir / "file-update").string(), kKey, {}, anyPath);
  ASSERT_FALSE(inst);
  EXPECT_FALSE(inst.error().text().empty());
#ifdef _WIN32
  // The skip ends the test on Windows after the plain-file case above; the rest needs links.
  GTEST_SKIP() << "Wine cannot create symbolic links or junctions";
#else
  fs::create_directories(dir / "real/inner");
  fs::create_directory_symlink(dir / "real", dir / "ln");
  // Here the link is a parent of the folder and not the folder itself, so checking the last part
  // of the path alone would miss it.
  inst = OpenSlotInstaller(platform::systemEnv(), (dir / "ln/inner").string(), kKey, {}, anyPath);
  ASSERT_FALSE(inst);
  EXPECT_TRUE(is(inst.error(), errors::kRejected)) << inst.error().text();
  // The refusal must come before anything is created, otherwise the folder would appear behind the
  // link.
  EXPECT_FALSE(fs::exists(dir / "real/inner/.update"));

  fs::create_directories(dir / "game");
  fs::create_directory_symlink(dir / "real", dir / "game/.update");
  // The game folder is real this time and .update is the link.
  inst = OpenSlotInstaller(platform::systemEnv(), (dir / "game").string(), kKey, {}, anyPath);
  ASSERT_FALSE(inst);
  EXPECT_TRUE(is(inst.error(), errors::kRejected)) << inst.error().text();
#endif
}

TEST(OpenSlotInstallerTest, AcceptsOnlyBareHTTPSOrigins) {
  TempDir dir;
  // The second value is the origin as it must be stored, or nullptr where opening must fail. A
  // single slash, an empty query or a path is enough for a refusal; a port is allowed.
  const std::pair<const char*, const char*> cases[] = {
      {"https://updates.example", "https://updates.example"},
      {"https://updates.example:8443", "https://updates.example:8443"},
      {"https://127.0.0.1:4443", "https://127.0.0.1:4443"},
      {"https://updates.example/", nullptr},
      {"https://updates.example/releases", nullptr},
      {"http://updates.example", nullptr},
      {"https://user@updates.example", nullptr},
      {"https://updates.example?x=1", nullptr},
      {"https://updates.example?", nullptr},
      {"https://updates.example#top", nullptr},
      {"https://", nullptr},
      {"updates.example", nullptr},
      {"", nullptr},
  };
  for (const auto& [entry, want] : cases) {
    // The bad entry follows a good one: one refused entry fails the opening instead of being
    // dropped from the list.
    auto inst =
        OpenSlotInstaller(platform::systemEnv(), dir.path().string(), kKey, {"https://first.example", entry}, anyPath);
    if (want) {
      ASSERT_TRUE(inst) << entry << ": " << inst.error().text();
      EXPECT_TRUE((*inst)->Origins.contains(want)) << entry;
    } else {
      ASSERT_FALSE(inst) << entry;
      EXPECT_TRUE(is(inst.error(), errors::kRejected)) << entry << ": " << inst.error().text();
    }
  }
}

TEST(InstallerTest, OriginAdmitsPathsBelowListedOriginsOnly) {
  TempDir dir;
  auto opened = OpenSlotInstaller(platform::systemEnv(), dir.path().string(), kKey,
                                  {"https://a.example", "https://b.example:8443"}, anyPath);
  ASSERT_TRUE(opened) << opened.error().text();
  Installer& inst = **opened;
  // Host and port must match the listed text. An explicit ":443" or a host in capitals is refused
  // though it names the same server, while a scheme in capitals passes. "%2" is a cut-off escape
  // and fails; "%41" is whole and passes.
  const std::pair<const char*, bool> cases[] = {
      {"https://a.example/.release.json", true},
      {"https://a.example", true},
      {"https://a.example/packs/x.tar.gz", true},
      {"https://b.example:8443/files/x", true},
      {"https://b.example/files/x", false},
      {"https://a.example:443/x", false},
      {"https://A.EXAMPLE/x", false},
      {"https://a.example/x?v=1", false},
      {"https://a.example/x?", false},
      {"https://a.example/x#part", false},
      {"https://me@a.example/x", false},
      {"http://a.example/x", false},
      {"https://c.example/x", false},
      {"://broken", false},
      // Shapes the plain-URL shortcut leaves to the parser.
      {"HTTPS://a.example/x", true},
      {"https://a.example/a%2", false},
      {"https://a.example/a%41", true},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(inst.origin(url), want) << url;
}

TEST(InstallerTest, AllowedNeedsSafePathAndThePredicate) {
  // Built without OpenSlotInstaller, so Allow is still empty, and an empty predicate admits
  // nothing.
  Installer inst(platform::systemEnv());
  EXPECT_FALSE(inst.allowed("data/x.txt"));  // no predicate
  inst.Allow = [](std::string_view p) { return p != "data/no.txt"; };
  EXPECT_TRUE(inst.allowed("data/x.txt"));
  EXPECT_FALSE(inst.allowed("data/no.txt"));
  // The predicate would say yes to this path and the next, since it refuses just data/no.txt; what
  // stops them is the check of the path itself.
  EXPECT_FALSE(inst.allowed("data/../x.txt"));
  EXPECT_FALSE(inst.allowed(".update/active.json"));
}

// ---- downloads ----

#ifndef _WIN32
using testing::OriginFault;
using testing::OriginServer;

class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override { open({server->origin()}); }

  // (Re)opens the Installer on the game folder with these origins and env's clock.
  void open(const std::vector<std::string>& origins) {
    if (inst) ignoreError(inst->Close());  // nothing was written through it
    UpdateHTTPOptions http;
    // The test origin's certificate is signed by its own authority, which the client has to be
    // told about or the TLS handshake would fail.
    http.ExtraCAFile = server->caFile().string();
    auto opened = OpenSlotInstaller(env, game.path().string(), kKey, origins, anyPath, http);
    ASSERT_TRUE(opened) << opened.error().text();
    inst = std::move(*opened);
  }
  Result<Bytes> fetch(const std::string& url, int64_t limit) {
    return inst->fetch(background(), url, limit, std::chrono::seconds(30));
  }

  TempDir served;
  TempDir game;
  std::unique_ptr<OriginServer> server = std::make_unique<OriginServer>(OriginServer::Options{.Root = served.path()});
  EngineEnv env;
  // Declared last and so destroyed first, while env, the server and the game folder still exist.
  InstallerPtr inst;
};

TEST_F(FetchTest, ReturnsADocumentOfExactlyTheLimitAndRefusesOneByteMore) {
  const std::string doc(1000, 'd');
  served.write("doc.json", doc);
  auto got = fetch(server->url("/doc.json"), 1000);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(asText(*got), doc);
  EXPECT_EQ(server->lastHeader("/doc.json", "Cache-Control"), "no-cache");

  // The same document of 1000 bytes with a limit of 999: it is refused as a whole, not returned
  // cut short.
  got = fetch(server->url("/doc.json"), 999);
  ASSERT_FALSE(got);
  EXPECT_TRUE(is(got.error(), errors::kRejected)) << got.error().text();

  // The limit counts the decoded bytes of a compressed transfer.
  served.write("zipped.json", std::string(5000, 'z'));
  // 5000 equal letters compress to far less than 4999 bytes. Were the limit applied to the
  // transferred bytes, the second fetch below would pass too.
  server->setFault("/zipped.json", {.Gzip = true});
  got = fetch(server->url("/zipped.json"), 5000);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->size(), 5000u);
  EXPECT_TRUE(is(errOf(fetch(server->url("/zipped.json"), 4999)), errors::kRejected));
}

TEST_F(FetchTest, RedirectsAreRefusedAndTheirTargetNeverContacted) {
  served.write("moved.json", "{}");
  for (int status : {301, 302}) {
    // The target lies on the listed origin and exists, so the refusal can come from the redirect
    // alone and not from the address it leads to.
    server->setFault("/doc.json", {.RedirectStatus = status, .Location = server->url("/moved.json")});
    auto got = fetch(server->url("/doc.json"), 1000);
    ASSERT_FALSE(got) << status;
    EXPECT_TRUE(is(got.error(), errors::kRejected)) << got.error().text();
  }
  // One request for each of the two statuses: fetch does not try again by itself.
  EXPECT_EQ(server->requests("/doc.json"), 2);
  EXPECT_EQ(server->requests("/moved.json"), 0);
}

TEST_F(FetchTest, BadAnswersAreRejected) {
  served.write("doc.json", std::string(100, 'x'));
  // 206 is a success status, yet a partial answer is no document. The truncated one breaks off
  // after 10 of its 100 bytes.
  const std::pair<const char*, OriginFault> cases[] = {
      {"503", {.Statuses = {503}}},
      {"206", {.Statuses = {206}}},
      {"short body", {.TruncateAt = 10}},
  };
  for (const auto& [what, fault] : cases) {
    server->setFault("/doc.json", fault);
    auto got = fetch(server->url("/doc.json"), 1000);
    ASSERT_FALSE(got) << what;
    EXPECT_TRUE(is(got.error(), errors::kRejected)) << what << ": " << got.error().text();
  }
  auto missing = fetch(server->url("/missing.json"), 1000);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is(missing.error(), errors::kRejected));
}

TEST_F(FetchTest, URLsOutsideTheOriginsAreNeverRequested) {
  served.write("doc.json", "{}");
  const std::string port = std::to_string(server->port());
  // Most of these would reach the same server: another name for it, a query, a fragment or a user
  // in front of the host. The zero requests below show that they are stopped before a connection
  // is used for them.
  for (const std::string& url : std::vector<std::string>{
           server->url("/doc.json", "localhost"), std::string("https://127.0.0.1:1/doc.json"),
           server->url("/doc.json") + "?v=2", server->url("/doc.json") + "#x",
           "https://u@127.0.0.1:" + port + "/doc.json", "http://127.0.0.1:" + port + "/doc.json"}) {
    auto got = fetch(url, 1000);
    ASSERT_FALSE(got) << url;
    EXPECT_TRUE(is(got.error(), errors::kRejected)) << url;
  }
  EXPECT_EQ(server->requests("/doc.json"), 0);

  open({});
  EXPECT_TRUE(is(errOf(fetch(server->url("/doc.json"), 1000)), errors::kRejected));
  EXPECT_EQ(server->requests("/doc.json"), 0);
}

TEST_F(FetchTest, TimeoutRunsOnTheInstallersClock) {
  served.write("slow.json", std::string(100, 's'));
  server->setFault("/slow.json", {.StallAfter = 10});
  ManualClock clock;
  // Must be set before open(), because the Installer takes its clock from the environment when it
  // is opened.
  env.clockOverride = &clock;
  open({server->origin()});
  auto done = std::async(std::launch::async, [&] {
    return inst->fetch(background(), server->url("/slow.json"), 1000, std::chrono::seconds(5));
  });
  // The order matters: first the body has stalled after 10 bytes, then the timer is known to be
  // set, and then the clock moves. Moved earlier, the 5 s could pass before the timer exists and
  // the fetch would not end.
  ASSERT_TRUE(server->waitStalled(1));
  ASSERT_TRUE(clock.waitForTimers(1));
  clock.advance(5s);
  auto got = done.get();
  // Comes after get(), so the rest of the body cannot have been what ended the fetch.
  server->releaseStalls();
  ASSERT_FALSE(got);
  EXPECT_TRUE(is(got.error(), errors::kRejected)) << got.error().text();
}
#else
// Under Wine the origin is the host's alpha-test-origin process, started by a ctest
// fixture that names its folder in ALPHA_TEST_ORIGIN_DIR.
TEST(FetchWindowsTest, ExactLimitAgainstTheHostOrigin) {
  const char* env = std::getenv("ALPHA_TEST_ORIGIN_DIR");
  if (env == nullptr || *env == 0) GTEST_SKIP() << "no test origin fixture for this test program";
  // Wine shows the host's root directory as drive Z:, so the host path from the variable works
  // with that prefix.
  const fs::path dir = fs::path("Z:" + std::string(env)).make_preferred();
  std::ifstream stateFile(dir / "state.txt");
  std::string line, port;
  while (std::getline(stateFile, line)) {
    if (line.rfind("port=", 0) == 0) port = line.substr(5);
  }
  ASSERT_FALSE(port.empty()) << "the test origin is not running";
  // Served files only: the origin's fault list belongs to the other tests.
  const std::string doc(700, 'w');
  fs::create_directories(dir / "root" / "installer");
  {
    std::ofstream out(dir / "root" / "installer" / "doc.json", std::ios::binary);
    out << doc;
  }
  TempDir game;
  UpdateHTTPOptions http;
  http.ExtraCAFile = (dir / "ca.pem").string();
  const std::string origin = "https://localhost:" + port;
  auto inst = OpenSlotInstaller(platform::systemEnv(), game.path().string(), kKey, {origin}, anyPath, http);
  ASSERT_TRUE(inst) << inst.error().text();
  auto got = (*inst)->fetch(background(), origin + "/installer/doc.json", 700, 30s);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(asText(*got), doc);
  got = (*inst)->fetch(background(), origin + "/installer/doc.json", 699, 30s);
  ASSERT_FALSE(got);
  EXPECT_TRUE(is(got.error(), errors::kRejected));
  got = (*inst)->fetch(background(), "https://127.0.0.1:" + port + "/installer/doc.json", 700, 30s);
  EXPECT_TRUE(is(errOf(got), errors::kRejected));
}
#endif

// ---- retry delays ----

TEST(BackoffTest, DoublesFromOneSecondUpTo32WithoutJitter) {
  // Pairs of attempt and seconds: 2 to the power of the attempt, capped at 32. Attempt 5 gives
  // just 32, and 7 stays there. Attempt 40 stands for large numbers, where plain doubling would no
  // longer fit an int.
  const std::pair<int, int> cases[] = {{0, 1}, {1, 2}, {2, 4}, {3, 8}, {4, 16}, {5, 32}, {7, 32}, {40, 32}};
  for (const auto& [attempt, seconds] : cases) {
    ManualClock clock;
    ClockEnv env(clock);
    Installer inst(env);
    // backoff blocks until its timer fires, so it runs on another thread while this one moves the
    // clock.
    auto done = std::async(std::launch::async, [&] { return inst.backoff(background(), attempt); });
    ASSERT_TRUE(clock.waitForTimers(1));
    int waited = 0;
    // The wait ends in the advance that fires its timer.
    while (clock.pendingTimers() > 0 && waited < 100) {
      clock.advance(1s);
      // Counts the steps of 1 s, so waited is the length of the delay: for attempt 3 the timer is
      // gone after the eighth step. The cap of 100 ends the loop if the timer does not fire.
      ++waited;
    }
    EXPECT_EQ(waited, seconds) << "attempt " << attempt;
    EXPECT_FALSE(done.get());
  }
}

TEST(BackoffTest, EndsWithTheContextsCause) {
  ManualClock clock;
  ClockEnv env(clock);
  Installer inst(env);
  const Error why = Error::make("ventana cerrada");
  auto ended = withCancelCause(background());
  ended.cancel(why);
  // The context is already canceled, so the call returns at once and leaves no timer. It runs on
  // the test's own thread: had it waited, nobody would move the clock.
  EXPECT_EQ(inst.backoff(ended.context, 3), why);
  EXPECT_EQ(clock.pendingTimers(), 0u);

  auto later = withCancelCause(background());
  // Attempt 7 asks for 32 s and the clock stands still, so the cancellation alone can end this
  // wait.
  auto done = std::async(std::launch::async, [&] { return inst.backoff(later.context, 7); });
  ASSERT_TRUE(clock.waitForTimers(1));
  later.cancel(why);
  EXPECT_EQ(done.get(), why);
}

// ---- stall watchdog ----

TEST(WatchdogTest, PulsesKeepItAliveAndSilenceEndsIt) {
  ManualClock clock;
  auto w = prepareWatchdog(background(), clock, 600s);
  // The pulses come at 599 s, 1198 s and so on up to 2995 s. The silence is measured from the last
  // pulse, not in fixed periods of 600 s: at 3594 s it has lasted 599 s, and at 3595 s the full
  // 600.
  for (int i = 0; i < 5; ++i) {
    clock.advance(599s);
    w.pulse();
    w.pulse();  // a second pulse before the timer looks changes nothing
    ASSERT_FALSE(w.context.done()) << "after pulse " << i;
  }
  clock.advance(599s);
  EXPECT_FALSE(w.context.done());
  clock.advance(1s);
  ASSERT_TRUE(w.context.done());
  EXPECT_EQ(w.context.cause(), errors::kNoProgress);
  w.pulse();  // harmless after the end
  w.stop();
  // stop() after the end does not replace the cause, so a caller that stops the watchdog while
  // cleaning up can still learn why it ended.
  EXPECT_EQ(w.context.cause(), errors::kNoProgress);
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST(WatchdogTest, StopAndTheParentEndItWithoutNoProgress) {
  ManualClock clock;
  auto w = prepareWatchdog(background(), clock, 10s);
  w.stop();
  // stop() ends the context as well as the timer, so work that still uses it is canceled. The
  // cause is not kNoProgress, which keeps an ordinary end apart from a stall.
  ASSERT_TRUE(w.context.done());
  EXPECT_FALSE(is(w.context.cause(), errors::kNoProgress));
  EXPECT_EQ(clock.pendingTimers(), 0u);
  // Far beyond the 10 s: a timer left over from before would fire now and show up in the cause.
  clock.advance(1h);
  EXPECT_FALSE(is(w.context.cause(), errors::kNoProgress));

  const Error why = Error::make("ventana cerrada");
  auto parent = withCancelCause(background());
  ClockEnv env(clock);
  Installer inst(env);
  // The member function takes the clock from the Installer's environment; here it is the same
  // ManualClock, so its timers can be counted.
  auto child = inst.prepareWatchdog(parent.context, 10s);
  parent.cancel(why);
  ASSERT_TRUE(child.context.done());
  EXPECT_EQ(child.context.cause(), why);
  // Ending through the parent removes the child's timer too, though nobody called stop() on the
  // child.
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

// ---- reader adapters and retryable ----

struct ScriptedReader final : Reader {
  std::vector<Result<std::size_t>> steps;
  std::size_t next = 0;
  int calls = 0;
  Result<std::size_t> read(std::span<uint8_t>) override {
    ++calls;
    // Past the last step it reports the end of input. The buffer is not filled, because the
    // adapters' tests look at counts and errors and not at content.
    if (next >= steps.size()) return std::size_t{0};
    return steps[next++];
  }
};

TEST(ReaderAdaptersTest, CountAndPulseOnlyForBytes) {
  const Error broken = Error::make("broken");
  ScriptedReader src;
  src.steps = {std::size_t{5}, std::size_t{3}, fail(broken), std::size_t{0}};
  std::vector<int64_t> added;
  int pulses = 0;
  countingReader counting(src, [&](int64_t n) { added.push_back(n); });
  // Stacked: pulsing reads through counting, which reads from src, so one call passes through both
  // adapters.
  pulsingReader pulsing(counting, [&] { ++pulses; });
  uint8_t buf[8];
  // 99 is what a failed read would turn into here; no step gives that number.
  EXPECT_EQ(pulsing.read(buf).value_or(99), 5u);
  EXPECT_EQ(pulsing.read(buf).value_or(99), 3u);
  EXPECT_EQ(errOf(pulsing.read(buf)), broken);
  EXPECT_EQ(pulsing.read(buf).value_or(99), 0u);
  // Neither the error nor the zero at the end is counted. If they gave a pulse, a transfer that
  // brings no bytes could keep a watchdog alive.
  EXPECT_EQ(added, (std::vector<int64_t>{5, 3}));
  EXPECT_EQ(pulses, 2);
}

TEST(ReaderAdaptersTest, CancelReaderStopsWithoutReading) {
  ScriptedReader src;
  src.steps = {std::size_t{4}};
  auto ctx = withCancel(background());
  cancelReader reader(ctx.context, src);
  uint8_t buf[8];
  EXPECT_EQ(reader.read(buf).value_or(99), 4u);
  ctx.cancel();
  EXPECT_EQ(errOf(reader.read(buf)), errors::kCanceled);
  // One call, from before the cancellation: the context is checked first and the source is not
  // touched again.
  EXPECT_EQ(src.calls, 1);
}

TEST(RetryableTest, KeepsTheTextAndTheWrappedError) {
  const Error cause = errorf("estado %d: %w", 503, errors::kRejected);
  Error r = retryable(cause);
  EXPECT_EQ(r.text(), cause.text());
  EXPECT_TRUE(is(r, errors::kRejected));
  EXPECT_TRUE(isRetryable(r));
  // The mark is found through a further layer of wrapping, so callers may add context to an error
  // without losing it.
  EXPECT_TRUE(isRetryable(errorf("pack x: %w", r)));
  ASSERT_NE(as<Retryable>(r), nullptr);
  EXPECT_EQ(as<Retryable>(r)->err, cause);
  EXPECT_FALSE(isRetryable(cause));
  // No error in, no error out: passing a success through retryable does not turn it into a
  // failure.
  EXPECT_FALSE(retryable(Error()));
}

}  // namespace
}  // namespace alpha::alphaplan
