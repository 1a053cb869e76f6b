// Staging against a real HTTPS origin: the worker pool, the answers of the origin that
// are retried and those that are not, the waits between attempts on a manual clock, and
// the copy from an earlier transaction's backups.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "alphaplan/slot_files.h"
#include "alphaplan/slot_plan.h"
#include "base/clock.h"
#include "base/format.h"
#include "crypto/sha256.h"
#include "platform/wrappers.h"
#include "support/engine_fixture.h"
#include "support/matchers.h"
#include "support/test_origin.h"
#include "support/test_time.h"

namespace alpha::alphaplan {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::EngineFolder;
using testing::errOf;
using testing::IsOk;
using testing::OriginFault;
using testing::TestOrigin;

// Both ids have the 32 lower-case hex digits that validSlotID asks for. They differ, so the tree
// being staged and the tree that holds the earlier transaction's backups stay apart inside one
// game folder.
const std::string kTx = "0123456789abcdef0123456789abcdef";
const std::string kSourceTx = "fedcba9876543210fedcba9876543210";

// A manual clock that notes every wait the engine starts on it.
class RecordingClock final : public Clock {
 public:
  WallTime now() override { return manual.now(); }
  Instant monotonic() override { return manual.monotonic(); }
  // The wait is noted before its timer is armed, so whoever sees a pending timer also finds its
  // duration in waits(); stageDriven depends on that order. mu_ is released before the manual
  // clock is called, so arming a timer never happens with the recorder locked.
  Timer afterFunc(Duration d, std::function<void()> fn) override {
    {
      std::lock_guard lock(mu_);
      waits_.push_back(d);
    }
    return manual.afterFunc(d, std::move(fn));
  }
  // Returns a copy taken under the lock, because the staging thread may add a wait while the test
  // thread walks the list.
  std::vector<Duration> waits() {
    std::lock_guard lock(mu_);
    return waits_;
  }

  // Public so that the driving thread can ask for pending timers and move the time, which the
  // Clock methods overridden here do not offer.
  ManualClock manual{testing::kNowTime};

 private:
  std::mutex mu_;
  std::vector<Duration> waits_;
};

// Holds every worker at the creation of its first stage file until `expected` of them
// wait there at once, and notes which threads staged. Fewer workers than expected never
// fill the gate (the limit only keeps such a test from hanging); more show up as extra
// threads.
class GateRoot final : public platform::RootWrapper {
 public:
  GateRoot(platform::RootPtr inner, int expected) : RootWrapper(std::move(inner)), expected_(expected) {}

  Result<platform::FilePtr> createExclusive(std::string_view rel, uint32_t mode) override {
    // Stage paths carry "/s/" below the transaction folder; a file created anywhere else passes
    // without being held or counted.
    if (rel.find("/s/") != std::string_view::npos) {
      std::unique_lock lock(mu_);
      // Noted for each stage file, also once the gate is open, so that a surplus worker arriving
      // late still shows up in the set.
      threads.insert(std::this_thread::get_id());
      if (!open_) {
        // A held worker cannot return here while the gate is shut, so held_ counts distinct
        // workers. With expected_ 3 the first two wait; the third raises held_ to 3, opens the
        // gate and wakes them.
        if (++held_ >= expected_) {
          open_ = true;
          cv_.notify_all();
        } else if (!cv_.wait_for(lock, 60s, [&] { return open_; })) {
          // Opening the gate on the time limit releases the other waiting workers at once, instead
          // of letting each run out its own 60 seconds. The flag then fails the test.
          neverFilled = true;
          open_ = true;
          cv_.notify_all();
        }
      }
    }
    // The lock's scope has ended by now, so the real creations can overlap between workers.
    return RootWrapper::createExclusive(rel, mode);
  }

  // Both results are written under mu_ but read by the test without it, so they may be looked at
  // only after slotStage has returned.
  std::set<std::thread::id> threads;
  bool neverFilled = false;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int expected_;
  int held_ = 0;
  bool open_ = false;
};

// The three lists run in step: entry i of catalog.Files, plan.Changes and content describes the
// same file. Tests index across them, so a change inserted into the plan shifts that relation.
struct Published {
  Manifest catalog;
  slotPlan plan;
  std::vector<std::string> content;
};

// Request counts and faults are kept by served path in the shared origin. The test's own name in
// each path keeps one test from seeing the requests or faults of another.
class SlotStageTest : public ::testing::Test {
 protected:
  // One origin for the program; each test serves its files below its own folder.
  static void SetUpTestSuite() { origin = new TestOrigin(); }
  static void TearDownTestSuite() {
    delete origin;
    origin = nullptr;
  }
  void SetUp() override {
    // Without a usable origin the test is skipped before name is set. TearDown runs even then,
    // which is why it checks the server pointer before using it.
    if (!*origin) GTEST_SKIP() << origin->reason();
    name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    origin->folder(name);
  }
  void TearDown() override {
#ifndef _WIN32
    // Requests held by a StallHeader fault are let go only here, after the test body, so a test
    // that returns has shown that the engine gave them up by itself.
    if (origin && origin->server()) origin->server()->releaseStalls();
#endif
  }

  // Each Game is a new installation folder that accepts the shared origin. Cases that build their
  // own Game cannot find stage files left by the previous one.
  struct Game : EngineFolder {
    Game() : EngineFolder({.origins = {origin->origin()}, .http = origin->httpOptions()}) {}
  };

  // The served path of file i of a set.
  std::string served(std::string_view set, int i) const { return format("/%s/%s/f%d.bin", name, set, i); }

  // Publishes count files (their sizes cycle through sizes) and a plan that adds them
  // all; published files are named data/<set>/f<i>.bin in the catalog.
  Published publish(std::string_view set, int count, std::vector<std::size_t> sizes = {1000}) const {
    Published p;
    p.plan.Schema = 2;
    p.plan.ID = kTx;
    for (int i = 0; i < count; ++i) {
      std::string content;
      // The sizes repeat by index: with five sizes, file 7 takes entry 2. An empty sizes list
      // would divide by zero.
      const std::size_t size = sizes[static_cast<std::size_t>(i) % sizes.size()];
      while (content.size() < size) content += format("%s file %d; ", set, i);
      // The text is repeated past the wanted size and then cut. Size 0 gives an empty file, and
      // very short files of one set can hold equal bytes: files 0, 5 and 10 of the first test are
      // all just "s" and share a digest.
      content.resize(size);
      origin->write(served(set, i), content);
      const std::string path = format("data/%s/f%d.bin", set, i);
      const std::string sha = sha256Hex(asBytes(content));
      // The catalog path and the URL differ on purpose: the first decides where the file is
      // staged, the second where it is fetched from.
      p.catalog.Files.push_back(File{path, origin->url(served(set, i)), int64_t(size), sha});
      slotChange c;
      c.Path = path;
      c.Action = std::string(kActionAdd);
      c.New = slotAsset{sha, int64_t(size)};
      p.plan.Changes.push_back(c);
      // Moved last, since the origin, the digest and the sizes above all read content.
      p.content.push_back(std::move(content));
    }
    return p;
  }

  // The fingerprint of a staged file as a fresh handle reports it.
  static std::string fingerprintOf(Installer& in, const std::string& rel) {
    auto f = in.Root->openRead(rel);
    // A file that cannot be opened yields a word instead of a crash, so a comparison with Staged
    // fails with a readable value.
    if (!f) return "missing";
    std::string fp = fileFingerprint(**f);
    closeReader(**f);
    return fp;
  }

  // Runs slotStage on another thread and moves the manual clock over every wait it
  // starts, calling onWait(number of waits so far) first; the result.
  static Error stageDriven(Installer& in, RecordingClock& clock, slotPlan& plan, const Manifest& catalog,
                           const slotPlan* source, const std::function<void(std::size_t)>& onWait = {}) {
    // The other thread refers to this index and to the caller's plan. Both outlive it, because the
    // function leaves only after done.get().
    catalogIndex index = indexFiles(catalog);
    // The async policy is required. A deferred task would never report ready to wait_for, and the
    // loop below would spin without staging anything.
    auto done = std::async(std::launch::async, [&] { return slotStage(in, plan, index, source, nullptr); });
    std::size_t seen = 0;
    while (done.wait_for(0s) != std::future_status::ready) {
      // The 20 ms limit is real time. It brings the loop back to check done when staging ends
      // without starting another wait.
      if (!clock.manual.waitForTimers(1, 20ms)) continue;
      auto waits = clock.waits();
      for (; seen < waits.size(); ++seen) {
        // Called before the clock moves, so a fault changed here is in force when the next attempt
        // begins. The number counts from 1: lifting a fault at wait 2 makes the third request the
        // first one without it.
        if (onWait) onWait(seen + 1);
        // Moving by exactly the noted duration ends that wait and no more. This suits waits that
        // follow one another, as they do with a single file or a single worker.
        clock.manual.advance(waits[seen]);
      }
    }
    return done.get();
  }

  // Fractions of a second are dropped by the cast, so the expected lists compare whole seconds
  // only.
  static std::vector<int> seconds(const std::vector<Clock::Duration>& waits) {
    std::vector<int> out;
    for (auto d : waits) out.push_back(int(std::chrono::duration_cast<std::chrono::seconds>(d).count()));
    return out;
  }

  static TestOrigin* origin;
  std::string name;
};

TestOrigin* SlotStageTest::origin = nullptr;

// Twelve files cycle through five sizes, among them an empty one and one of 300000 bytes, for a
// total of 810013 bytes. The test follows the plan, the progress calls and the files on disk from
// a single run.
TEST_F(SlotStageTest, StagesEveryNewContentAndReportsFromTheCallingTask) {
  const Published pub = publish("set", 12, {1, 70000, 0, 300000, 5});
  Game g;
  // A copy, because slotStage writes each fingerprint into Staged and pub has to keep the plan as
  // published.
  slotPlan plan = pub.plan;
  // A change without new content is left alone.
  slotChange gone;
  gone.Path = "data/set/gone.bin";
  gone.Action = std::string(kActionDelete);
  gone.Old = slotAsset{std::string(64, 'a'), 3};
  // Placed between additions rather than at the end, so that an engine that mixes up plan
  // positions and file positions is caught.
  plan.Changes.insert(plan.Changes.begin() + 3, gone);

  const std::thread::id caller = std::this_thread::get_id();
  struct Call {
    int files, filesTotal;
    int64_t bytes, bytesTotal;
  };
  std::vector<Call> fileCalls;
  std::vector<std::pair<int64_t, int64_t>> byteCalls;
  int offThread = 0;
  g.in->FileProgress = [&](int f, int ft, int64_t b, int64_t bt) {
    if (std::this_thread::get_id() != caller) ++offThread;
    fileCalls.push_back({f, ft, b, bt});
  };
  g.in->Progress = [&](int64_t b, int64_t bt) {
    if (std::this_thread::get_id() != caller) ++offThread;
    byteCalls.emplace_back(b, bt);
  };
  // Atomic because pulses come from the workers' reads as well as from the collecting thread.
  std::atomic<int> pulses{0};
  catalogIndex index = indexFiles(pub.catalog);
  ASSERT_THAT(slotStage(*g.in, plan, index, nullptr, [&] { ++pulses; }), IsOk());

  int64_t total = 0;
  for (const auto& c : pub.content) total += int64_t(c.size());
  EXPECT_EQ(offThread, 0);
  // One opening call with zero files done, then one for each of the 12 files. The deletion counts
  // in neither number.
  ASSERT_EQ(fileCalls.size(), 13u);
  EXPECT_EQ(fileCalls.front().files, 0);
  EXPECT_EQ(fileCalls.front().bytes, 0);
  for (std::size_t i = 0; i < fileCalls.size(); ++i) {
    EXPECT_EQ(fileCalls[i].files, int(i));
    EXPECT_EQ(fileCalls[i].filesTotal, 12);
    EXPECT_EQ(fileCalls[i].bytesTotal, total);
    if (i > 0) {
      EXPECT_GE(fileCalls[i].bytes, fileCalls[i - 1].bytes);
      // The byte callback has no opening call, so its entry i - 1 belongs to file call i and must
      // carry the same running total.
      EXPECT_EQ(byteCalls[i - 1], std::make_pair(fileCalls[i].bytes, total));
    }
  }
  EXPECT_EQ(fileCalls.back().bytes, total);
  ASSERT_EQ(byteCalls.size(), 12u);
  // At least one per file from the collector, more from the reads.
  EXPECT_GE(pulses.load(), 12);

  for (std::size_t i = 0; i < plan.Changes.size(); ++i) {
    const slotChange& c = plan.Changes[i];
    SCOPED_TRACE(c.Path);
    if (!c.New) {
      EXPECT_EQ(c.Staged, "");
      EXPECT_FALSE(fs::exists(g.dir / plan.stage(c.Path)));
      continue;
    }
    // Maps a plan position back to a published file. Positions 0 to 2 are unchanged, 3 is the
    // deletion skipped above, and position 4 is file 3.
    const std::size_t k = i < 3 ? i : i - 1;
    EXPECT_EQ(g.dir.read(plan.stage(c.Path)), pub.content[k]);
    EXPECT_FALSE(c.Staged.empty());
    EXPECT_EQ(c.Staged, fingerprintOf(*g.in, plan.stage(c.Path)));
    // One request per path, even where two files share a digest: equal content is fetched again
    // for each path.
    EXPECT_EQ(origin->requests(served("set", int(k))), 1);
  }
}

// The setting is first bounded to the range 1 to 8, with 0 meaning 8, and then limited by the
// number of files. Setting 100 gives a pool of 8, but three files start only 3 workers.
TEST_F(SlotStageTest, WorkerCountFollowsStageWorkersAndTheNumberOfFiles) {
  const Published three = publish("three", 3);
  const Published twenty = publish("twenty", 20, {10, 200});
  const struct {
    int setting;
    int pool;
    const Published* pub;
    // Never more workers than files.
    int workers;
  } cases[] = {
      {0, 8, &three, 3},   {0, 8, &twenty, 8},   {-5, 1, &three, 1}, {-5, 1, &twenty, 1},
      {100, 8, &three, 3}, {100, 8, &twenty, 8}, {5, 5, &twenty, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(format("StageWorkers %d, %d files", c.setting, int(c.pub->plan.Changes.size())));
    Game g;
    // The gate is told the exact number expected. Too few workers leave it unfilled, too many
    // enlarge the thread set, so the two checks below pin the count from both sides.
    GateRoot& gate = g.wrapRoot<GateRoot>(c.workers);
    g.in->StageWorkers = c.setting;
    EXPECT_EQ(stageWorkers(*g.in), c.pool);
    slotPlan plan = c.pub->plan;
    catalogIndex index = indexFiles(c.pub->catalog);
    ASSERT_THAT(slotStage(*g.in, plan, index, nullptr, nullptr), IsOk());
    EXPECT_FALSE(gate.neverFilled) << "fewer than " << c.workers << " workers staged at once";
    EXPECT_EQ(gate.threads.size(), std::size_t(c.workers));
    EXPECT_FALSE(gate.threads.contains(std::this_thread::get_id())) << "the caller only collects";
    for (const slotChange& ch : plan.Changes) EXPECT_FALSE(ch.Staged.empty()) << ch.Path;
  }
}

// An empty catalog index is enough here, since a deletion needs no file from it. Progress is still
// reported once, as zero of zero, and no transaction folder appears.
TEST_F(SlotStageTest, APlanWithoutNewContentStagesNothing) {
  Game g;
  slotPlan plan;
  plan.Schema = 2;
  plan.ID = kTx;
  for (const char* p : {"data/a.bin", "data/b/c.bin"}) {
    slotChange c;
    c.Path = p;
    c.Action = std::string(kActionDelete);
    c.Old = slotAsset{std::string(64, 'a'), 3};
    plan.Changes.push_back(c);
  }
  std::vector<std::vector<int64_t>> calls;
  g.in->FileProgress = [&](int f, int ft, int64_t b, int64_t bt) { calls.push_back({f, ft, b, bt}); };
  ASSERT_THAT(slotStage(*g.in, plan, catalogIndex{}, nullptr, nullptr), IsOk());
  EXPECT_EQ(calls, (std::vector<std::vector<int64_t>>{{0, 0, 0, 0}}));
  EXPECT_FALSE(fs::exists(g.dir / plan.tree()));
}

// Each row plays one answer of the origin against a single 1000-byte file and checks result, waits
// and request count together. A fault that lasts costs four attempts with waits of 1, 2 and 4
// seconds; a refused answer costs one request and no wait.
TEST_F(SlotStageTest, OriginAnswersAndTheirRetries) {
  const struct {
    const char* what;
    // Statuses are used up one per request, after which the file is served: three 503 entries give
    // success on request 4, while a fourth leaves no attempt for the file.
    OriginFault fault;
    // Attempts answered with the fault before it is lifted (-1: all of them).
    int faulty;
    // Null: staged. Otherwise the failure, and whether it is that exact text.
    Error want;
    // Set for the row whose retries run out on a 503: the last answer's own message must come
    // through, and no stage file may remain.
    const char* text;
    std::vector<int> waits;
    int requests;
  } cases[] = {
      {"plain", {}, -1, {}, nullptr, {}, 1},
      {"chunked, right content", {.Chunked = true}, -1, {}, nullptr, {}, 1},
      {"503 three times", {.Statuses = {503, 503, 503}}, -1, {}, nullptr, {1, 2, 4}, 4},
      {"503 four times", {.Statuses = {503, 503, 503, 503}}, -1, {}, "stage %s: objeto http 503", {1, 2, 4}, 4},
      {"408 then the file", {.Statuses = {408}}, -1, {}, nullptr, {1}, 2},
      {"429 then the file", {.Statuses = {429}}, -1, {}, nullptr, {1}, 2},
      {"500 then the file", {.Statuses = {500}}, -1, {}, nullptr, {1}, 2},
      {"404", {.Statuses = {404}}, -1, errors::kRejected, nullptr, {}, 1},
      {"403", {.Statuses = {403}}, -1, errors::kRejected, nullptr, {}, 1},
      {"206", {.Statuses = {206}}, -1, errors::kRejected, nullptr, {}, 1},
      {"redirect", {.RedirectStatus = 302, .Location = "https://localhost/x"}, -1, errors::kRejected, nullptr, {}, 1},
      {"gzip of the right content", {.Gzip = true}, -1, errors::kRejected, nullptr, {}, 1},
      {"announced length one over", {.ContentLength = 1001}, -1, errors::kRejected, nullptr, {}, 1},
      {"unannounced byte too many", {.ExtraBytes = 1, .Chunked = true}, 1, {}, nullptr, {1}, 2},
      {"unannounced byte too many, always",
       {.ExtraBytes = 1, .Chunked = true},
       -1,
       errors::kRejected,
       nullptr,
       {1, 2, 4},
       4},
      {"body cut short", {.TruncateAt = 400}, 2, {}, nullptr, {1, 2}, 3},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new set for each row gives it a path of its own, so its request count starts at zero.
    const std::string set = format("c%d", n++);
    Published pub = publish(set, 1);
    ASSERT_EQ(pub.content[0].size(), 1000u);
    const std::string path = served(set, 0);
    origin->setFault(path, c.fault);
    RecordingClock clock;
    Game g;
    g.useClock(clock);
    // Lifts the fault during the wait numbered faulty. For the body cut short at 400 bytes that is
    // wait 2, so requests 1 and 2 fail and request 3 brings the whole file.
    Error err = stageDriven(*g.in, clock, pub.plan, pub.catalog, nullptr, [&](std::size_t waits) {
      if (c.faulty >= 0 && int(waits) == c.faulty) origin->setFault(path, {});
    });
    EXPECT_EQ(seconds(clock.waits()), c.waits);
    EXPECT_EQ(origin->requests(path), c.requests);
#ifndef _WIN32
    // Asked for as catalogued: a compressed transfer would hide the length to check.
    EXPECT_EQ(origin->server()->lastHeader(path, "Accept-Encoding"), "identity");
#endif
    const std::string stage = pub.plan.stage(pub.catalog.Files[0].Path);
    if (!c.want && c.text == nullptr) {
      ASSERT_THAT(err, IsOk());
      EXPECT_EQ(g.dir.read(stage), pub.content[0]);
      EXPECT_EQ(pub.plan.Changes[0].Staged, fingerprintOf(*g.in, stage));
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(pub.plan.Changes[0].Staged, "");
    // Whatever the cause, the message names the catalog path that failed, not the stage path or
    // the URL.
    EXPECT_TRUE(err.text().starts_with("stage " + pub.catalog.Files[0].Path + ": ")) << err.text();
    if (c.want) {
      EXPECT_TRUE(is(err, c.want)) << err.text();
    }
    if (c.text != nullptr) {
      EXPECT_EQ(err.text(), format(c.text, pub.catalog.Files[0].Path));
      EXPECT_FALSE(fs::exists(g.dir / stage));
    }
  }
}

TEST_F(SlotStageTest, WhatStandsAtTheStagePath) {
  {
    SCOPED_TRACE("a file left by an earlier attempt is removed and the download retried");
    Published pub = publish("stale", 1);
    RecordingClock clock;
    Game g;
    g.useClock(clock);
    const std::string stage = pub.plan.stage(pub.catalog.Files[0].Path);
    // Stage files are created exclusively, so this leftover makes the first attempt fail. It costs
    // one wait of 1 second before the file is staged.
    g.dir.write(stage, "partial");
    ASSERT_THAT(stageDriven(*g.in, clock, pub.plan, pub.catalog, nullptr), IsOk());
    EXPECT_EQ(seconds(clock.waits()), std::vector<int>{1});
    EXPECT_EQ(g.dir.read(stage), pub.content[0]);
  }
  {
    SCOPED_TRACE("a folder is neither replaced nor retried");
    Published pub = publish("folder", 1);
    RecordingClock clock;
    Game g;
    g.useClock(clock);
    const std::string stage = pub.plan.stage(pub.catalog.Files[0].Path);
    // The inner folder makes the obstacle non-empty, and finding it afterwards shows that nothing
    // below the stage path was cleared.
    fs::create_directories(g.dir / stage / "inside");
    Error err = stageDriven(*g.in, clock, pub.plan, pub.catalog, nullptr);
    EXPECT_TRUE(is(err, errors::kRejected)) << err.text();
    EXPECT_TRUE(clock.waits().empty());
    EXPECT_TRUE(fs::is_directory(g.dir / stage / "inside"));
  }
  {
    SCOPED_TRACE("a file where a stage folder belongs fails before any download");
    Published pub = publish("blocked", 2);
    Game g;
    // The path named here is the parent folder of both stage files. Zero requests show that the
    // folders are prepared before the first worker asks the origin for anything.
    g.dir.write(pub.plan.stage("data/blocked"), "in the way");
    catalogIndex index = indexFiles(pub.catalog);
    Error err = slotStage(*g.in, pub.plan, index, nullptr, nullptr);
    EXPECT_TRUE(is(err, errors::kRejected)) << err.text();
    EXPECT_EQ(origin->requests(served("blocked", 0)), 0);
    EXPECT_EQ(origin->requests(served("blocked", 1)), 0);
  }
}

// The default pool gives each of the three files its own worker, so the 404 arrives while the
// others hang. The reported error must be that refusal and not the cancellation it causes, and
// only the opening progress call may have happened.
TEST_F(SlotStageTest, TheFirstFailureStopsTheOtherWorkers) {
  Published pub = publish("first", 3);
  // The other two hang before their answer until the origin lets them go (after the
  // test); only the refusal of the middle one can end their requests in time.
  origin->setFault(served("first", 0), {.StallHeader = true});
  origin->setFault(served("first", 1), {.Statuses = {404}});
  origin->setFault(served("first", 2), {.StallHeader = true});
  Game g;
  std::vector<int> done;
  g.in->FileProgress = [&](int f, int, int64_t, int64_t) { done.push_back(f); };
  catalogIndex index = indexFiles(pub.catalog);
  Error err = slotStage(*g.in, pub.plan, index, nullptr, nullptr);
  EXPECT_TRUE(is(err, errors::kRejected)) << err.text();
  EXPECT_TRUE(err.text().starts_with("stage data/first/f1.bin: ")) << err.text();
  EXPECT_EQ(done, std::vector<int>{0});
  for (const slotChange& c : pub.plan.Changes) EXPECT_EQ(c.Staged, "") << c.Path;
}

TEST_F(SlotStageTest, TheInstallersContextEndsStaging) {
  Published pub = publish("stall", 2);
  // Both answers hang until the origin lets them go (after the test): only the end of the
  // context can end staging.
  origin->setFault(served("stall", 0), {.StallHeader = true});
  origin->setFault(served("stall", 1), {.StallHeader = true});
  ManualClock clock(testing::kNowTime);
  Game g;
  // The clock is set before the watchdog is prepared, so that its 600 seconds run on manual time
  // and advance() can end them.
  g.useClock(clock);
  Watchdog w = g.in->prepareWatchdog(background(), 600s);
  g.in->Context = w.context;
  catalogIndex index = indexFiles(pub.catalog);
  auto done = std::async(std::launch::async, [&] { return slotStage(*g.in, pub.plan, index, nullptr, w.pulse); });
  // The context ends only once both requests are in flight.
  while (origin->requests(served("stall", 0)) == 0 || origin->requests(served("stall", 1)) == 0) {
    std::this_thread::sleep_for(5ms);
  }
  clock.advance(600s);
  // Compared for equality, unlike the failures of single files: the end of the context comes back
  // as itself, without a path in front.
  EXPECT_EQ(done.get(), errors::kNoProgress);
  w.stop();
}

TEST_F(SlotStageTest, RollbackCopiesFromTheEarlierBackups) {
  // The URLs lead nowhere: a rollback never downloads.
  Published pub = publish("back", 3);
  for (int i = 0; i < 3; ++i) origin->remove(served("back", i));
  // Schema and id are all the source needs here, since the backup paths follow from the id and the
  // catalog paths.
  slotPlan source;
  source.Schema = 2;
  source.ID = kSourceTx;
  {
    SCOPED_TRACE("every backup in place");
    Game g;
    for (int i = 0; i < 3; ++i) g.dir.write(source.backup(pub.catalog.Files[i].Path), pub.content[i]);
    slotPlan plan = pub.plan;
    catalogIndex index = indexFiles(pub.catalog);
    ASSERT_THAT(slotStage(*g.in, plan, index, &source, nullptr), IsOk());
    for (int i = 0; i < 3; ++i) {
      const std::string stage = plan.stage(pub.catalog.Files[i].Path);
      EXPECT_EQ(g.dir.read(stage), pub.content[i]);
      EXPECT_EQ(plan.Changes[i].Staged, fingerprintOf(*g.in, stage));
      // Copied, not moved: the rollback point stays whole until the rollback commits.
      EXPECT_EQ(g.dir.read(source.backup(pub.catalog.Files[i].Path)), pub.content[i]);
      EXPECT_EQ(origin->requests(served("back", i)), 0);
    }
  }
  {
    SCOPED_TRACE("one backup missing");
    RecordingClock clock;
    Game g;
    g.useClock(clock);
    // With one worker no other copy is under way when the missing backup is met.
    g.in->StageWorkers = 1;
    for (int i : {0, 2}) g.dir.write(source.backup(pub.catalog.Files[i].Path), pub.content[i]);
    slotPlan plan = pub.plan;
    Error err = stageDriven(*g.in, clock, plan, pub.catalog, &source);
    // The not-found kind must survive the path prefix, and a missing backup is final: waiting
    // would not bring it back.
    EXPECT_TRUE(isNotExist(err)) << err.text();
    EXPECT_TRUE(err.text().starts_with("stage data/back/f1.bin: ")) << err.text();
    EXPECT_TRUE(clock.waits().empty()) << "no retry";
  }
  {
    SCOPED_TRACE("a backup with other content");
    Game g;
    for (int i = 0; i < 3; ++i) g.dir.write(source.backup(pub.catalog.Files[i].Path), pub.content[i]);
    // The same 1000 bytes in length as the real backup, so the size agrees and only the digest can
    // tell them apart.
    g.dir.write(source.backup(pub.catalog.Files[1].Path), std::string(1000, '?'));
    slotPlan plan = pub.plan;
    catalogIndex index = indexFiles(pub.catalog);
    Error err = slotStage(*g.in, plan, index, &source, nullptr);
    EXPECT_TRUE(is(err, errors::kRejected)) << err.text();
  }
}

}  // namespace
}  // namespace alpha::alphaplan
