// The fresh install against a real HTTPS origin: a folder holding only the launcher and
// alpha.ini filled from signed packs, the download that resumes and the answers that
// restart it, the retries on a manual clock, the free-space rule, archives that break the
// pack rules, and the slot update that takes over from the installed base.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "alphaplan/fresh.h"
#include "alphaplan/installer.h"
#include "alphaplan/measurements.h"
#include "alphaplan/slot_commit.h"
#include "alphaplan/slot_plan.h"
#include "alphaplan/update.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/format.h"
#include "crypto/sha256.h"
#include "platform/wrappers.h"
#include "support/durability.h"
#include "support/engine_fixture.h"
#include "support/fault_env.h"
#include "support/matchers.h"
#include "support/pack_fixture.h"
#include "support/slot_fixture.h"
#include "support/test_origin.h"
#include "support/test_time.h"

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace alpha::alphaplan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FreshFolder;
using testing::IsOk;
using testing::OriginFault;
using testing::PackOrigin;
using testing::RawEntry;
using testing::ReleaseFiles;
using testing::SignedRelease;
using testing::TestOrigin;

// Bytes that do not compress, so that a pack is about as large as what it holds.
std::string noise(std::size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

std::string digestOf(std::string_view content) { return sha256Hex(asBytes(content)); }

using Tree = std::map<std::string, std::string>;

// Every file of the folder outside .update: path -> digest of its content.
Tree filesOf(const testing::SlotFolder& f) {
  Tree t = f.liveTree();
  std::erase_if(t, [](const auto& e) { return e.second == "folder"; });
  return t;
}

// A folder as the player prepared it, plus the given files of a release.
Tree launcherAnd(const ReleaseFiles& files = {}, const std::set<std::string>& paths = {}) {
  Tree t{{"NimbarocaAlpha.exe", digestOf(FreshFolder::kLauncher)}, {"alpha.ini", digestOf(FreshFolder::kConfig)}};
  for (const auto& [path, content] : files) {
    if (paths.contains(path)) t[path] = digestOf(content);
  }
  return t;
}

// What the Installer reported: phases and byte progress, from any thread.
class Watch {
 public:
  explicit Watch(Installer& in) {
    in.UpdatePhase = [this](std::string_view phase) {
      std::lock_guard lock(mu_);
      phases_.emplace_back(phase);
    };
    in.InstallProgress = [this](int64_t done, int64_t total) {
      std::lock_guard lock(mu_);
      progress_.emplace_back(done, total);
    };
  }
  std::vector<std::string> phases() {
    std::lock_guard lock(mu_);
    return phases_;
  }
  std::vector<std::pair<int64_t, int64_t>> progress() {
    std::lock_guard lock(mu_);
    return progress_;
  }
  bool saw(std::string_view phase) {
    auto p = phases();
    return std::find(p.begin(), p.end(), phase) != p.end();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> phases_;
  std::vector<std::pair<int64_t, int64_t>> progress_;
};

// A manual clock that notes every wait the engine starts on it.
class RecordingClock final : public Clock {
 public:
  WallTime now() override { return manual.now(); }
  Instant monotonic() override { return manual.monotonic(); }
  Timer afterFunc(Duration d, std::function<void()> fn) override {
    {
      std::lock_guard lock(mu_);
      waits_.push_back(d);
    }
    return manual.afterFunc(d, std::move(fn));
  }
  // How many waits of exactly d were started.
  int started(Duration d) {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count(waits_.begin(), waits_.end(), d));
  }

  ManualClock manual{testing::kNowTime};

 private:
  std::mutex mu_;
  std::vector<Duration> waits_;
};

std::string skipped(std::string_view sha256) { return "paquete-omitido:" + std::string(sha256.substr(0, 12)); }

// The paths whose measurements are saved in the folder.
std::set<std::string> measuredPaths(Installer& in) {
  std::set<std::string> paths;
  for (const auto& [path, m] : loadMeasurements(in, kMeasurementsFile, kMeasurementsPrefix).entries) paths.insert(path);
  return paths;
}

// Counts the bytes read through each opening of a download, in the order opened.
class PartReads final : public platform::RootWrapper {
 public:
  using RootWrapper::RootWrapper;

  Result<platform::FilePtr> openRead(std::string_view rel) override {
    auto file = RootWrapper::openRead(rel);
    if (!file || !rel.ends_with(".part")) return file;
    auto count = std::make_shared<std::atomic<int64_t>>(0);
    {
      std::lock_guard lock(mu_);
      counts_.push_back(count);
    }
    return platform::FilePtr(std::make_unique<Counted>(std::move(*file), std::move(count)));
  }

  std::vector<int64_t> reads() {
    std::lock_guard lock(mu_);
    std::vector<int64_t> out;
    for (const auto& c : counts_) out.push_back(c->load());
    return out;
  }

 private:
  class Counted final : public platform::FileWrapper {
   public:
    Counted(platform::FilePtr file, std::shared_ptr<std::atomic<int64_t>> count)
        : FileWrapper(std::move(file)), count_(std::move(count)) {}
    Result<size_t> read(std::span<uint8_t> buf) override {
      auto n = FileWrapper::read(buf);
      if (n) *count_ += static_cast<int64_t>(*n);
      return n;
    }

   private:
    std::shared_ptr<std::atomic<int64_t>> count_;
  };

  std::mutex mu_;
  std::vector<std::shared_ptr<std::atomic<int64_t>>> counts_;
};

class FreshTest : public ::testing::Test {
 protected:
  // One origin for the program; each case serves its release below its own folder.
  static void SetUpTestSuite() { origin = new TestOrigin(); }
  static void TearDownTestSuite() {
    delete origin;
    origin = nullptr;
  }
  void SetUp() override {
    if (!*origin) GTEST_SKIP() << origin->reason();
    name = std::string("fresh-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  void TearDown() override {
#ifndef _WIN32
    // A download the test abandoned in a stall must not hold the origin's thread.
    if (origin && origin->server()) origin->server()->releaseStalls();
#endif
  }

  // The pack origin of case i of the running test.
  PackOrigin packsFor(int i = 0) const { return PackOrigin(*origin, format("%s-%d", name, i)); }

  static SignedRelease publishRelease(const PackOrigin& packs, int64_t sequence, ReleaseFiles files) {
    SignedRelease r = testing::signRelease(sequence, std::move(files), packs.folder());
    packs.publish(r);
    return r;
  }

  static Error install(FreshFolder& f, const Context& ctx = background()) {
    return f.in->InstallFromOrigin(ctx, PackOrigin::manifestURL());
  }

  static std::optional<freshState> stateOf(FreshFolder& f) {
    auto s = readFresh(*f.in);
    EXPECT_TRUE(s) << s.error().text();
    return s ? *s : std::nullopt;
  }

  static int manifestRequests(const PackOrigin& packs) { return origin->requests(packs.folder() + "/.release.json"); }

  inline static TestOrigin* origin = nullptr;
  std::string name;
};

TEST_F(FreshTest, FillsTheFolderFromThePacksAndTheSlotUpdateTakesOverWithoutHashing) {
  PackOrigin packs = packsFor();
  const std::string shared = noise(9000, 3);
  const ReleaseFiles files = {
      {"Nimbaroca.exe", noise(40000, 1)}, {"data/a.pak", noise(70000, 2)}, {"data/b.pak", shared},
      {"maps/copy/b.pak", shared},        {"data/empty.dat", ""},          {"sound/x.ogg", noise(3000, 4)},
  };
  SignedRelease r1 = publishRelease(packs, 1, files);
  const packIndex index =
      packs.publishPacks(r1, {testing::packArchive({files[0].second, files[1].second}),
                              testing::packArchive({shared, ""}), testing::packArchive({files[5].second})});

  FreshFolder f(*origin, packs);
  Watch watch(*f.in);
  ASSERT_THAT(install(f), IsOk());

  std::set<std::string> all;
  for (const auto& [path, content] : files) all.insert(path);
  EXPECT_EQ(filesOf(f), launcherAnd(files, all));
  EXPECT_EQ(watch.phases(), (std::vector<std::string>{"instalacion", "paquetes"}));
  int64_t total = 0;
  for (const pack& p : index.Packs) {
    total += p.Size;
    EXPECT_EQ(origin->requests(packs.packPath(p.SHA256)), 1);
  }
  const auto progress = watch.progress();
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front(), std::make_pair(int64_t{0}, total));
  EXPECT_EQ(progress.back(), std::make_pair(total, total));

  auto state = stateOf(f);
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->Complete);
  EXPECT_TRUE(state->Done.empty());
  EXPECT_EQ(state->Anchor, r1.anchor);
  EXPECT_EQ(f.dir.read(std::string(kBaseCatalogFile)), r1.envelope);
  EXPECT_FALSE(f.exists(std::string(kPacksFolder)));
  EXPECT_EQ(anchor(*f.in).value_or(Anchor{}), r1.anchor);
  const measurementCache cache = loadMeasurements(*f.in, kMeasurementsFile, kMeasurementsPrefix);
  for (const auto& [path, content] : files) {
    auto it = cache.entries.find("./" + path);
    ASSERT_NE(it, cache.entries.end()) << path;
    EXPECT_EQ(it->second.SHA256, digestOf(content)) << path;
    EXPECT_FALSE(it->second.Trusted) << path;
  }

  // The same release again: the records of the install prove every file unread.
  f.reopen();
  Active release;
  Manifest catalog;
  ASSERT_THAT(f.in->PrepareSlotFromOrigin(background(), PackOrigin::manifestURL(), release, catalog), IsOk());
  EXPECT_EQ(f.in->HashBytes.load(), 0);
  ASSERT_TRUE(f.in->slotPrepared);
  EXPECT_TRUE(f.in->slotPrepared->Changes.empty());

  // Release 2 stages only what changed.
  ReleaseFiles files2 = files;
  files2[0].second = noise(41000, 5);
  files2.emplace_back("data/new.pak", noise(500, 6));
  publishRelease(packs, 2, files2);
  f.reopen();
  ASSERT_THAT(f.in->PrepareSlotFromOrigin(background(), PackOrigin::manifestURL(), release, catalog), IsOk());
  ASSERT_TRUE(f.in->slotPrepared);
  std::set<std::string> staged;
  for (const slotChange& c : f.in->slotPrepared->Changes) staged.insert(c.Path);
  EXPECT_EQ(staged, (std::set<std::string>{"Nimbaroca.exe", "data/new.pak"}));
}

TEST_F(FreshTest, NeverWritesTheLauncherNorThePlayersConfig) {
  struct Case {
    const char* what;
    std::string launcherPath;
    bool playerConfig;
  };
  const Case cases[] = {
      {"the launcher as the catalog spells it", "NimbarocaAlpha.exe", true},
      {"the launcher in another letter case", "nimbarocaalpha.exe", true},
      {"a folder without alpha.ini gets the release's", "NimbarocaAlpha.exe", false},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PackOrigin packs = packsFor(i++);
    const ReleaseFiles files = {{c.launcherPath, "launcher of the release"},
                                {"alpha.ini", "config of the release"},
                                {"Nimbaroca.exe", "client"}};
    SignedRelease r = publishRelease(packs, 1, files);
    packs.publishPacks(r, {testing::packArchive({files[0].second, files[1].second, files[2].second})});
    FreshFolder f(*origin, packs);
    if (!c.playerConfig) fs::remove(f.dir / "alpha.ini");

    ASSERT_THAT(install(f), IsOk());
    Tree want = launcherAnd(files, {"Nimbaroca.exe"});
    if (!c.playerConfig) want["alpha.ini"] = digestOf("config of the release");
    EXPECT_EQ(filesOf(f), want);
  }
}

TEST_F(FreshTest, WithoutAUsablePackIndexTheInstallStillCompletes) {
  struct Case {
    const char* what;
    bool indexForNewerRelease;
    const char* phase;
  };
  const Case cases[] = {
      {"no index at the origin", false, "paquetes-sin-indice"},
      {"an index for a newer release", true, "paquetes-indice-rechazado"},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PackOrigin packs = packsFor(i++);
    const ReleaseFiles files = {{"Nimbaroca.exe", "client"}};
    SignedRelease r = publishRelease(packs, 1, files);
    packIndex index;
    if (c.indexForNewerRelease) {
      SignedRelease newer = testing::signRelease(2, files, packs.folder());
      index = packs.publishPacks(newer, {testing::packArchive({"client"})});
    }
    FreshFolder f(*origin, packs);
    Watch watch(*f.in);

    ASSERT_THAT(install(f), IsOk());
    EXPECT_EQ(watch.phases(), (std::vector<std::string>{"instalacion", c.phase}));
    EXPECT_EQ(filesOf(f), launcherAnd());
    for (const pack& p : index.Packs) EXPECT_EQ(origin->requests(packs.packPath(p.SHA256)), 0);
    auto state = stateOf(f);
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->Complete);
    EXPECT_EQ(f.dir.read(std::string(kBaseCatalogFile)), r.envelope);
  }
}

TEST_F(FreshTest, ResumesADownloadOrStartsItOver) {
  const ReleaseFiles files = {{"data/a.pak", noise(30000, 7)}, {"data/b.pak", noise(20000, 8)}};
  const std::string archive = testing::packArchive({files[0].second, files[1].second});
  const std::string half = archive.substr(0, archive.size() / 2);
  std::string damaged = half;
  damaged[10] = static_cast<char>(damaged[10] ^ 0x55);
  const int64_t size = static_cast<int64_t>(archive.size());

  struct Case {
    const char* what;
    std::string part;
    OriginFault fault;
    int requests;
    bool installed;
    // The progress went back to zero after counting the start that was kept.
    bool fellBack;
  };
  const Case cases[] = {
      {"a start is continued by a range request", half, {}, 1, true, false},
      {"a range answered with the whole pack starts over", half, {.IgnoreRange = true}, 1, true, true},
      {"a download longer than the pack starts over", archive + "tail", {}, 1, true, false},
      {"a complete download is only checked", archive, {}, 0, true, false},
      {"a range of another total makes the pack invalid", half, {.RangeTotal = size + 1}, 1, false, false},
      {"a damaged start is downloaded once more, whole", damaged, {}, 2, true, true},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PackOrigin packs = packsFor(i++);
    SignedRelease r = publishRelease(packs, 1, files);
    const packIndex index = packs.publishPacks(r, {archive});
    const std::string sha = index.Packs[0].SHA256;
    origin->setFault(packs.packPath(sha), c.fault);
    FreshFolder f(*origin, packs);
    // An install that stopped during its download.
    ASSERT_THAT(f.in->json(kFreshFile, freshState{kFreshSchema, r.anchor, {}, false}), IsOk());
    f.write(std::string(kPacksFolder) + "/" + sha + ".part", c.part);
    Watch watch(*f.in);

    ASSERT_THAT(install(f), IsOk());
    EXPECT_EQ(origin->requests(packs.packPath(sha)), c.requests);
    EXPECT_EQ(filesOf(f), launcherAnd(files, c.installed ? std::set<std::string>{"data/a.pak", "data/b.pak"}
                                                         : std::set<std::string>{}));
    EXPECT_EQ(watch.saw(skipped(sha)), !c.installed);
    EXPECT_FALSE(f.exists(std::string(kPacksFolder)));
    auto state = stateOf(f);
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->Complete);

    const auto progress = watch.progress();
    ASSERT_GE(progress.size(), 2u);
    // A start no longer than the pack is counted before anything is downloaded.
    if (static_cast<int64_t>(c.part.size()) <= size) {
      EXPECT_EQ(progress[1].first, static_cast<int64_t>(c.part.size()));
    }
    const bool fell =
        std::any_of(progress.begin() + 1, progress.end(), [&](const auto& p) { return p.first < progress[1].first; });
    EXPECT_EQ(fell, c.fellBack);
    if (c.installed) {
      EXPECT_EQ(progress.back(), std::make_pair(size, size));
    }
#ifndef _WIN32
    // The last request asked for the rest of a start it kept, or for the whole pack.
    if (c.requests > 0) {
      const auto range = origin->server()->lastHeader(packs.packPath(sha), "Range");
      const bool whole = c.part.size() > archive.size() || (c.fellBack && !c.fault.IgnoreRange);
      if (whole) {
        EXPECT_FALSE(range.has_value());
      } else {
        EXPECT_EQ(range, format("bytes=%d-", c.part.size()));
      }
    }
#endif
  }
}

TEST_F(FreshTest, APackTheOriginCannotDeliverIsSkipped) {
  const ReleaseFiles files = {{"data/a.pak", noise(5000, 9)}, {"data/b.pak", noise(4000, 10)}};
  const std::string archive = testing::packArchive({files[0].second, files[1].second});

  struct Case {
    const char* what;
    // Served in place of the pack when not empty.
    std::string served;
    OriginFault fault;
    int requests;
  };
  std::string wrong = archive;
  wrong[wrong.size() / 2] = static_cast<char>(wrong[wrong.size() / 2] ^ 1);
  const Case cases[] = {
      {"a checksum that fails twice", wrong, {}, 2},
      {"a status that is not retried", "", {.Statuses = {404}}, 1},
      {"a compressed transfer", "", {.Gzip = true}, 1},
      {"the pack's own bytes labelled as compressed", "", {.Headers = {{"Content-Encoding", "gzip"}}}, 1},
      {"the pack's own bytes under another encoding", "", {.Headers = {{"Content-Encoding", "br"}}}, 1},
      {"a body longer than the pack", "", {.ExtraBytes = 10, .Chunked = true}, 1},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PackOrigin packs = packsFor(i++);
    SignedRelease r = publishRelease(packs, 1, files);
    const packIndex index = packs.publishPacks(r, {archive});
    const std::string sha = index.Packs[0].SHA256;
    if (!c.served.empty()) packs.serve(sha, c.served);
    origin->setFault(packs.packPath(sha), c.fault);
    FreshFolder f(*origin, packs);
    Watch watch(*f.in);

    ASSERT_THAT(install(f), IsOk());
    EXPECT_EQ(origin->requests(packs.packPath(sha)), c.requests);
    EXPECT_TRUE(watch.saw(skipped(sha)));
    EXPECT_EQ(filesOf(f), launcherAnd());
    EXPECT_FALSE(f.exists(std::string(kPacksFolder)));
    auto state = stateOf(f);
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->Complete);
  }
}

TEST_F(FreshTest, RetriesAnUnavailableOriginAfterGrowingWaits) {
  enum class Outcome { Installed, Skipped, GaveUp };
  struct Case {
    const char* what;
    std::vector<int> statuses;
    // The origin's file is not the pack the index describes.
    bool damaged;
    // The waits between the attempts, in order.
    std::vector<Clock::Duration> waits;
    Outcome outcome;
  };
  const Case cases[] = {
      {"five refusals, then the pack", std::vector<int>(5, 503), false, {1s, 2s, 4s, 8s, 16s}, Outcome::Installed},
      {"six refusals give up", std::vector<int>(6, 503), false, {1s, 2s, 4s, 8s, 16s}, Outcome::GaveUp},
      {"four refusals, then a checksum that fails twice", std::vector<int>(4, 503), true, {1s, 2s, 4s, 8s},
       Outcome::Skipped},
      {"five refusals leave no attempt to fetch a failed checksum again", std::vector<int>(5, 503), true,
       {1s, 2s, 4s, 8s, 16s}, Outcome::Skipped},
      {"a failed checksum, then refusals until no attempt is left", {200, 503, 503, 503, 503, 503}, true,
       {2s, 4s, 8s, 16s}, Outcome::GaveUp},
  };
  const ReleaseFiles files = {{"data/a.pak", noise(5000, 11)}, {"data/g.pak", noise(3000, 25)}};
  const std::string archive = testing::packArchive({files[0].second});
  std::string damaged = archive;
  damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 1);
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PackOrigin packs = packsFor(i++);
    SignedRelease r = publishRelease(packs, 1, files);
    // A pack the origin serves at once comes before the one it refuses.
    const packIndex index = packs.publishPacks(r, {testing::packArchive({files[1].second}), archive});
    const std::string good = index.Packs[0].SHA256;
    const std::string sha = index.Packs[1].SHA256;
    if (c.damaged) packs.serve(sha, damaged);
    origin->setFault(packs.packPath(sha), OriginFault{.Statuses = c.statuses});
    RecordingClock clock;
    FreshFolder f(*origin, packs);
    f.useClock(clock);
    f.in->StageWorkers = 1;
    Watch watch(*f.in);

    auto caller = withCancelCause(background());
    auto run = std::async(std::launch::async, [&] { return install(f, caller.context); });
    // A wait that never starts fails the case without leaving the install waiting on
    // the manual clock.
    struct EndRun {
      CancelCauseFunc cancel;
      ~EndRun() { cancel(nullptr); }
    } endRun{caller.cancel};
    for (auto wait : c.waits) {
      // Each wait is let pass once the engine has started it.
      for (int looked = 0; clock.started(wait) == 0 && looked < 6000; ++looked) {
        if (run.wait_for(10ms) == std::future_status::ready) break;
      }
      ASSERT_EQ(clock.started(wait), 1) << "no wait of " << wait.count() << " s";
      clock.manual.advance(wait);
    }
    Error err = run.get();
    // Every case spends all the attempts, a download fetched again after its checksum
    // failed counted among them.
    EXPECT_EQ(origin->requests(packs.packPath(sha)), kPackAttempts);
    for (auto wait : {1s, 2s, 4s, 8s, 16s, 32s}) {
      if (std::find(c.waits.begin(), c.waits.end(), wait) == c.waits.end()) {
        EXPECT_EQ(clock.started(wait), 0) << "a wait of " << wait.count() << " s";
      }
    }
    EXPECT_EQ(watch.saw(skipped(sha)), c.outcome == Outcome::Skipped);
    // What the first pack wrote is remembered however the install ended.
    EXPECT_TRUE(measuredPaths(*f.in).contains("./data/g.pak"));
    auto state = stateOf(f);
    ASSERT_TRUE(state);
    if (c.outcome == Outcome::GaveUp) {
      EXPECT_TRUE(is(err, errors::kCatalogDownload)) << err.text();
      // The player is shown the failure's own words first.
      EXPECT_TRUE(err.text().starts_with(errors::kCatalogDownload.text())) << err.text();
      EXPECT_EQ(filesOf(f), launcherAnd(files, {"data/g.pak"}));
      EXPECT_FALSE(state->Complete);
      EXPECT_EQ(state->Done, std::vector<std::string>{good});
    } else {
      EXPECT_THAT(err, IsOk());
      EXPECT_EQ(filesOf(f), launcherAnd(files, c.outcome == Outcome::Installed
                                                   ? std::set<std::string>{"data/a.pak", "data/g.pak"}
                                                   : std::set<std::string>{"data/g.pak"}));
      EXPECT_TRUE(state->Complete);
    }
  }
}

TEST_F(FreshTest, SavesTheMeasurementsOfThePacksEveryThirtySeconds) {
  PackOrigin packs = packsFor();
  const ReleaseFiles files = {{"data/a.pak", noise(2000, 21)},
                              {"data/b.pak", noise(2000, 22)},
                              {"data/c.pak", noise(2000, 23)},
                              {"data/d.pak", noise(2000, 24)}};
  SignedRelease r = publishRelease(packs, 1, files);
  std::vector<std::string> archives;
  for (const auto& [path, content] : files) archives.push_back(testing::packArchive({content}));
  const packIndex index = packs.publishPacks(r, archives);

  ManualClock clock(testing::kNowTime);
  FreshFolder f(*origin, packs);
  f.useClock(clock);
  // One worker: the packs end in the index's order.
  f.in->StageWorkers = 1;
  // The time that passes while each pack after the first downloads: the second ends
  // 29 s after the workers started, the third at 30 s.
  const Clock::Duration passes[] = {29s, 1s, 0s};
  // What the folder held as each pack after the first began to arrive.
  std::vector<std::set<std::string>> saved;
  std::size_t next = 0;
  int64_t before = 0;
  f.in->InstallProgress = [&](int64_t done, int64_t) {
    if (next + 1 < index.Packs.size() && done > before + index.Packs[next].Size) {
      // The pack before was marked done.
      before += index.Packs[next].Size;
      saved.push_back(measuredPaths(*f.in));
      clock.advance(passes[next]);
      ++next;
    }
  };

  ASSERT_THAT(install(f), IsOk());
  const std::set<std::string> none;
  EXPECT_EQ(saved, (std::vector<std::set<std::string>>{none, none, {"./data/a.pak", "./data/b.pak", "./data/c.pak"}}));
  EXPECT_EQ(measuredPaths(*f.in), (std::set<std::string>{"./data/a.pak", "./data/b.pak", "./data/c.pak", "./data/d.pak"}));
}

TEST_F(FreshTest, AnArchiveThatBreaksThePackRulesIsSkippedAndWritesNothingElse) {
  const std::string a = noise(1500, 12);
  const std::string b = noise(700, 13);
  const ReleaseFiles files = {{"data/a.pak", a}, {"data/b.pak", b}};
  const std::string shaA = digestOf(a);
  const std::string shaB = digestOf(b);
  const RawEntry first{shaA, a};
  // The archive up to the end of the first entry.
  const int64_t afterFirst = 512 + 1536;
  std::string upper = shaB;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](char ch) { return static_cast<char>(std::toupper(ch)); });
  std::string wrongBytes = b;
  wrongBytes[0] = static_cast<char>(wrongBytes[0] ^ 1);
  const int64_t tenGB = 10LL << 30;

  // More entries than a release has files, all of contents nobody lists.
  std::vector<RawEntry> crowd{first};
  for (int k = 0; k < 150000; ++k) crowd.push_back({digestOf(format("unlisted %d", k)), ""});

  struct Case {
    const char* what;
    std::string tar;
  };
  const Case cases[] = {
      {"more entries than a release has files", testing::rawTar(crowd)},
      {"a name in upper-case hexadecimal", testing::rawTar({first, {upper, b}})},
      {"a name with a folder part", testing::rawTar({first, {"data/" + shaB, b}})},
      {"a name that leaves the folder", testing::rawTar({first, {"../" + name, b}})},
      {"a symbolic link", testing::rawTar({first, {shaB, "", '2', 0, "../../" + name}})},
      {"a hard link", testing::rawTar({first, {shaB, "", '1', 0, shaA}})},
      {"a folder", testing::rawTar({first, {shaB, "", '5', 0}})},
      {"an entry twice", testing::rawTar({first, first, {shaB, b}})},
      {"a listed content announced at 10 GB", testing::rawTar({first, {shaB, b, '0', tenGB}})},
      {"an unlisted content announced at 10 GB", testing::rawTar({first, {digestOf("x"), b, '0', tenGB}})},
      {"a header cut short", testing::rawTar({first, {shaB, b}}, afterFirst + 200)},
      {"other bytes under a content's name", testing::rawTar({first, {shaB, wrongBytes}})},
      {"data past the entries", testing::rawTar({first}, afterFirst) + std::string(16 << 20, 'x')},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PackOrigin packs = packsFor(i++);
    SignedRelease r = publishRelease(packs, 1, files);
    const packIndex index = packs.publishPacks(r, {testing::gzipOf(c.tar)});
    FreshFolder f(*origin, packs);
    Watch watch(*f.in);

    ASSERT_THAT(install(f), IsOk());
    EXPECT_TRUE(watch.saw(skipped(index.Packs[0].SHA256)));
    // The content before the fault is in place; nothing else was written, in the folder
    // or beside it.
    EXPECT_EQ(filesOf(f), launcherAnd(files, {"data/a.pak"}));
    EXPECT_FALSE(fs::exists(f.dir.path().parent_path() / name));
    auto state = stateOf(f);
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->Complete);
  }
}

TEST_F(FreshTest, NeedsRoomForTheFilesAndOnePackPerWorker) {
  const ReleaseFiles files = {
      {"data/a.pak", noise(3000, 14)}, {"data/b.pak", noise(2000, 15)}, {"data/c.pak", noise(9000, 16)}};
  const std::vector<std::string> archives = {testing::packArchive({files[0].second}),
                                             testing::packArchive({files[1].second}),
                                             testing::packArchive({files[2].second})};
  struct Case {
    const char* what;
    int stageWorkers;
    // Workers the rule allows for three pending packs.
    int workers;
    int64_t offset;
    bool fails;
  };
  const Case cases[] = {
      {"three packs start three workers, not eight", 0, 3, 0, false},
      {"one byte less fails before any download", 0, 3, -1, true},
      {"one worker needs room for one pack", 1, 1, 0, false},
      {"one worker, one byte less", 1, 1, -1, true},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PackOrigin packs = packsFor(i++);
    SignedRelease r = publishRelease(packs, 1, files);
    const packIndex index = packs.publishPacks(r, archives);
    int64_t largest = 0;
    for (const pack& p : index.Packs) largest = std::max(largest, p.Size);
    const uint64_t need = 3000 + 2000 + 9000 + static_cast<uint64_t>(largest * c.workers) + 268435456;
    FreshFolder f(*origin, packs);
    f.env.space = [&]() -> Result<uint64_t> { return need + c.offset; };
    f.reopen();
    f.in->StageWorkers = c.stageWorkers;

    Error err = install(f);
    int requested = 0;
    for (const pack& p : index.Packs) requested += origin->requests(packs.packPath(p.SHA256));
    auto state = stateOf(f);
    ASSERT_TRUE(state);
    if (c.fails) {
      EXPECT_TRUE(is(err, errors::kNoSpace)) << err.text();
      EXPECT_EQ(requested, 0);
      EXPECT_FALSE(state->Complete);
      EXPECT_FALSE(f.exists(std::string(kBaseCatalogFile)));
    } else {
      EXPECT_THAT(err, IsOk());
      EXPECT_EQ(requested, 3);
      EXPECT_TRUE(state->Complete);
    }
  }

  // A volume that cannot tell its free space is no room.
  PackOrigin packs = packsFor(i);
  SignedRelease r = publishRelease(packs, 1, files);
  packs.publishPacks(r, archives);
  FreshFolder f(*origin, packs);
  const Error probe = Error::make("sin respuesta del volumen");
  f.env.space = [&]() -> Result<uint64_t> { return fail(probe); };
  f.reopen();
  Error err = install(f);
  EXPECT_TRUE(is(err, errors::kNoSpace)) << err.text();
  EXPECT_TRUE(is(err, probe)) << err.text();
}

TEST_F(FreshTest, AnInstallEndedDuringADownloadKeepsItAndTheNextOneContinuesIt) {
  struct Case {
    const char* what;
    // Else the watchdog ends the install.
    bool byCaller;
  };
  const Case cases[] = {
      {"the watchdog ends a stalled download", false},
      {"the caller ends the install", true},
  };
  const ReleaseFiles files = {
      {"data/a.pak", noise(150000, 17)}, {"data/b.pak", noise(50000, 18)}, {"data/c.pak", noise(4000, 26)}};
  const int64_t kept = 100000;
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PackOrigin packs = packsFor(i++);
    SignedRelease r = publishRelease(packs, 1, files);
    // A small pack ends before the large one stops.
    const packIndex index = packs.publishPacks(r, {testing::packArchive({files[2].second}),
                                                   testing::packArchive({files[0].second, files[1].second})});
    const std::string first = index.Packs[0].SHA256;
    const std::string sha = index.Packs[1].SHA256;
    // The origin goes quiet in the middle of the pack (for long enough to outlast the
    // test's look at it, and no longer, so that the origin program's thread comes back).
    origin->setFault(packs.packPath(sha), OriginFault{.StallAfter = kept, .StallFor = 20s});

    RecordingClock clock;
    FreshFolder f(*origin, packs);
    f.useClock(clock);
    f.in->StageWorkers = 1;
    Watch watch(*f.in);
    auto caller = withCancelCause(background());
    const Error cause = Error::make("el jugador cerro el launcher");
    auto run = std::async(std::launch::async, [&] { return install(f, caller.context); });
    bool stalled = false;
    for (int looked = 0; !stalled && looked < 6000; ++looked) {
      if (run.wait_for(10ms) == std::future_status::ready) break;
      const auto progress = watch.progress();
      stalled = !progress.empty() && progress.back().first >= index.Packs[0].Size + kept;
    }
    ASSERT_TRUE(stalled);
    if (c.byCaller) {
      caller.cancel(cause);
    } else {
      clock.manual.advance(600s);
    }
    Error err = run.get();
    EXPECT_TRUE(is(err, c.byCaller ? cause : errors::kNoProgress)) << err.text();
    EXPECT_EQ(fs::file_size(f.dir / (std::string(kPacksFolder) + "/" + sha + ".part")), static_cast<uintmax_t>(kept));
    EXPECT_EQ(filesOf(f), launcherAnd(files, {"data/c.pak"}));
    auto state = stateOf(f);
    ASSERT_TRUE(state);
    EXPECT_FALSE(state->Complete);
    EXPECT_EQ(state->Done, std::vector<std::string>{first});

    // The next start continues the download where it stopped.
    origin->setFault(packs.packPath(sha), {});
    f.engine.clockOverride = nullptr;
    f.reopen();
    ASSERT_THAT(install(f), IsOk());
    EXPECT_EQ(origin->requests(packs.packPath(first)), 1);
    EXPECT_EQ(origin->requests(packs.packPath(sha)), 2);
#ifndef _WIN32
    EXPECT_EQ(origin->server()->lastHeader(packs.packPath(sha), "Range"), format("bytes=%d-", kept));
#endif
    EXPECT_EQ(filesOf(f), launcherAnd(files, {"data/a.pak", "data/b.pak", "data/c.pak"}));
  }
}

TEST_F(FreshTest, AContentLargerThanAnyReleaseFileEndsThePackUnread) {
  PackOrigin packs = packsFor();
  const std::string a = noise(1500, 28);
  const ReleaseFiles files = {{"data/a.pak", a}};
  SignedRelease r = publishRelease(packs, 1, files);
  // An unlisted entry announced (by an extended header, as tar writes large sizes) a
  // byte past the largest file a release may hold, with far more data behind its header
  // than the extraction reads ahead.
  const std::string size = format("size=%d\n", kMaxAssetSize + 1);
  // A record counts its own length: two digits, a space and the text.
  const std::string record = format("%d %s", size.size() + 3, size);
  ASSERT_EQ(record.size(), size.size() + 3);
  const std::string archive = testing::gzipOf(testing::rawTar(
      {{digestOf(a), a}, {"PaxHeader", record, 'x'}, {digestOf("unlisted"), noise(4 << 20, 29)}}));
  const packIndex index = packs.publishPacks(r, {archive});
  FreshFolder f(*origin, packs);
  PartReads& reads = f.wrapRoot<PartReads>();
  Watch watch(*f.in);

  ASSERT_THAT(install(f), IsOk());
  EXPECT_TRUE(watch.saw(skipped(index.Packs[0].SHA256)));
  EXPECT_EQ(filesOf(f), launcherAnd(files, {"data/a.pak"}));
  // Only the checksum read the whole download; the extraction stopped at the entry's
  // header.
  const std::vector<int64_t> counted = reads.reads();
  EXPECT_EQ(std::count(counted.begin(), counted.end(), static_cast<int64_t>(archive.size())), 1);
}

TEST_F(FreshTest, AResumedInstallKeepsItsStateReadableAcrossReleases) {
  // An install resumed across releases carries the packs of the earlier ones; with as
  // many as the state may hold, the next pack must not make it unreadable.
  PackOrigin packs = packsFor();
  const ReleaseFiles files = {{"data/a.pak", noise(2000, 19)}, {"data/b.pak", noise(2000, 20)}};
  SignedRelease r = publishRelease(packs, 2, files);
  const packIndex index =
      packs.publishPacks(r, {testing::packArchive({files[0].second}), testing::packArchive({files[1].second})});
  FreshFolder f(*origin, packs);
  freshState earlier{kFreshSchema, Anchor{1, std::string(64, 'e')}, {}, false};
  for (size_t i = 0; i < kMaxFreshDone; ++i) earlier.Done.push_back(digestOf(format("earlier pack %d", i)));
  ASSERT_THAT(f.in->json(kFreshFile, earlier), IsOk());
  // The second pack cannot be written: a folder stands where its file belongs.
  fs::create_directories(f.dir / "data/b.pak");
  f.in->StageWorkers = 1;

  Error err = install(f);
  EXPECT_TRUE(is(err, errors::kRejected)) << err.text();
  auto state = stateOf(f);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->Anchor, r.anchor);
  EXPECT_EQ(state->Done, std::vector<std::string>{index.Packs[0].SHA256});
  EXPECT_EQ(filesOf(f), launcherAnd(files, {"data/a.pak"}));
}

// An install interrupted under release 1 with one pack's files written, then resumed
// under releases that drop a path and bring it back.
class FreshAcrossReleasesTest : public FreshTest {
 protected:
  // Release 1: maps/old.map and data/kept.pak in the first pack, data/later.pak in the
  // second, which the origin refuses until the install gives up.
  void interruptedUnderRelease1(FreshFolder& f, const PackOrigin& packs, const ReleaseFiles& more = {}) {
    ReleaseFiles files = {{"data/kept.pak", kept}, {"maps/old.map", old}, {"data/later.pak", later}};
    std::vector<std::string> first = {kept, old};
    for (const auto& [path, content] : more) {
      files.emplace_back(path, content);
      first.push_back(content);
    }
    SignedRelease r1 = publishRelease(packs, 1, files);
    const packIndex index = packs.publishPacks(r1, {testing::packArchive(first), testing::packArchive({later})});
    refused = packs.packPath(index.Packs[1].SHA256);
    origin->setFault(refused, OriginFault{.Statuses = std::vector<int>(kPackAttempts, 503)});

    RecordingClock clock;
    f.useClock(clock);
    // The next start of the launcher is on the folder's usual clock.
    struct NextStart {
      FreshFolder& f;
      ~NextStart() {
        f.engine.clockOverride = nullptr;
        f.reopen();
      }
    } nextStart{f};
    f.in->StageWorkers = 1;
    auto caller = withCancelCause(background());
    auto run = std::async(std::launch::async, [&] { return install(f, caller.context); });
    struct EndRun {
      CancelCauseFunc cancel;
      ~EndRun() { cancel(nullptr); }
    } endRun{caller.cancel};
    for (auto wait : {1s, 2s, 4s, 8s, 16s}) {
      for (int looked = 0; clock.started(wait) == 0 && looked < 6000; ++looked) {
        if (run.wait_for(10ms) == std::future_status::ready) break;
      }
      ASSERT_EQ(clock.started(wait), 1) << "no wait of " << wait.count() << " s";
      clock.manual.advance(wait);
    }
    Error err = run.get();
    ASSERT_TRUE(is(err, errors::kCatalogDownload)) << err.text();
    std::set<std::string> written = {"data/kept.pak", "maps/old.map"};
    for (const auto& [path, content] : more) written.insert(path);
    ASSERT_EQ(filesOf(f), launcherAnd(files, written));
    for (const std::string& path : written) ASSERT_TRUE(measuredPaths(*f.in).contains("./" + path)) << path;
    origin->setFault(refused, {});
  }

  // The launcher's update after the install: prepare, then activate what was prepared.
  static void update(FreshFolder& f, const SignedRelease& to) {
    f.reopen();
    Active release;
    Manifest catalog;
    ASSERT_THAT(f.in->PrepareSlotFromOrigin(background(), PackOrigin::manifestURL(), release, catalog), IsOk());
    ASSERT_TRUE(f.in->slotPrepared);
    ASSERT_THAT(f.in->Activate(release, false), IsOk());
    auto current = slotCurrent(*f.in);
    ASSERT_TRUE(current && *current);
    EXPECT_EQ((*current)->Active.Anchor, to.anchor);
  }

  const std::string kept = noise(4000, 31);
  const std::string old = noise(3000, 32);
  const std::string later = noise(5000, 33);
  std::string refused;
};

TEST_F(FreshAcrossReleasesTest, RemovesWhatItWroteAtAPathTheNewReleaseDropsSoThatALaterOneCanBringItBack) {
  PackOrigin packs = packsFor();
  FreshFolder f(*origin, packs);
  ASSERT_NO_FATAL_FAILURE(interruptedUnderRelease1(f, packs));

  // Release 2 drops maps/old.map; its first pack is the one already installed.
  const ReleaseFiles files2 = {{"data/kept.pak", kept}, {"data/later.pak", later}};
  SignedRelease r2 = publishRelease(packs, 2, files2);
  packs.publishPacks(r2, {testing::packArchive({kept, old}), testing::packArchive({later})});
  f.reopen();
  ASSERT_THAT(install(f), IsOk());
  EXPECT_EQ(filesOf(f), launcherAnd(files2, {"data/kept.pak", "data/later.pak"}));
  EXPECT_FALSE(measuredPaths(*f.in).contains("./maps/old.map"));
  EXPECT_EQ(f.dir.read(std::string(kBaseCatalogFile)), r2.envelope);
  ASSERT_NO_FATAL_FAILURE(update(f, r2));
  EXPECT_EQ(filesOf(f), launcherAnd(files2, {"data/kept.pak", "data/later.pak"}));

  // Release 3 brings the path back with another content.
  ReleaseFiles files3 = files2;
  files3.emplace_back("maps/old.map", noise(2500, 34));
  SignedRelease r3 = publishRelease(packs, 3, files3);
  ASSERT_NO_FATAL_FAILURE(update(f, r3));
  EXPECT_EQ(filesOf(f), launcherAnd(files3, {"data/kept.pak", "data/later.pak", "maps/old.map"}));
}

TEST_F(FreshAcrossReleasesTest, LeavesWhatItDidNotWriteOrWhatWasChangedSince) {
  PackOrigin packs = packsFor();
  FreshFolder f(*origin, packs);
  const std::string changed = noise(1000, 35);
  const std::string replaced = noise(1100, 36);
  ASSERT_NO_FATAL_FAILURE(
      interruptedUnderRelease1(f, packs, {{"maps/changed.map", changed}, {"maps/replaced.map", replaced}}));
  // Meanwhile the player edits one file, puts another in the place of a second, and adds
  // one of their own beside them.
  {
    std::ofstream edit(f.dir / "maps/changed.map", std::ios::binary | std::ios::app);
    edit << "the player's line";
  }
  fs::remove(f.dir / "maps/replaced.map");
  f.write("maps/replaced.map", replaced);
  f.write("maps/mine.map", "the player's own map");
  const Tree before = filesOf(f);

  // Release 2 keeps only data/kept.pak.
  const ReleaseFiles files2 = {{"data/kept.pak", kept}};
  SignedRelease r2 = publishRelease(packs, 2, files2);
  packs.publishPacks(r2, {testing::packArchive({kept})});
  f.reopen();
  ASSERT_THAT(install(f), IsOk());
  Tree want = before;
  want.erase("maps/old.map");
  want.erase("data/later.pak");
  EXPECT_EQ(filesOf(f), want);
}

TEST_F(FreshTest, FoldersThatNeedNoFreshInstallOrRefuseOne) {
  const ReleaseFiles files = {{"data/a.pak", "a"}};
  struct Case {
    const char* what;
    std::function<void(FreshFolder&, const SignedRelease&)> setup;
    // Null: success without a download.
    Error want;
    std::string url = PackOrigin::manifestURL();
  };
  const Case cases[] = {
      {"a finished fresh install",
       [](FreshFolder& f, const SignedRelease& r) {
         EXPECT_FALSE(f.in->json(kFreshFile, freshState{kFreshSchema, r.anchor, {}, true}));
       },
       nullptr},
      {"an installation in service",
       [](FreshFolder& f, const SignedRelease& r) { EXPECT_FALSE(f.in->json(kActiveFile, newSlotState(r.anchor))); },
       nullptr},
      {"an unpacked kit", [](FreshFolder& f, const SignedRelease& r) { f.kit(r); }, nullptr},
      {"a pending slot journal",
       [](FreshFolder& f, const SignedRelease&) {
         EXPECT_FALSE(f.in->json(kJournalFile, slotDecision{kSlotSchema, std::string(32, 'a'), "apply", false}));
       },
       errors::kRejected},
      {"a file beside the launcher", [](FreshFolder& f, const SignedRelease&) { f.write("readme.txt", "hola"); },
       errors::kFreshFolder},
      {"a manifest URL on no allowed origin", [](FreshFolder&, const SignedRelease&) {}, errors::kCatalogDownload,
       "https://elsewhere.example/.release.json"},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PackOrigin packs = packsFor(i++);
    SignedRelease r = publishRelease(packs, 1, files);
    FreshFolder f(*origin, packs);
    c.setup(f, r);
    const bool hadFresh = f.exists(std::string(kFreshFile));

    Error err = f.in->InstallFromOrigin(background(), c.url);
    if (c.want) {
      EXPECT_TRUE(is(err, c.want)) << err.text();
    } else {
      EXPECT_THAT(err, IsOk());
    }
    EXPECT_EQ(manifestRequests(packs), 0);
    EXPECT_EQ(f.exists(std::string(kFreshFile)), hadFresh);
  }
}

TEST_F(FreshTest, RefusesAManifestItCannotHaveOrThatGoesBack) {
  struct Case {
    const char* what;
    bool publishManifest;
    Anchor highest;
    Error want;
  };
  const std::string later(64, 'c');
  const Case cases[] = {
      {"no manifest at the origin", false, {}, errors::kCatalogDownload},
      {"a manifest older than the highest accepted", true, {5, later}, errors::kRejected},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PackOrigin packs = packsFor(i++);
    SignedRelease r = testing::signRelease(3, {{"data/a.pak", "a"}}, packs.folder());
    if (c.publishManifest) packs.publish(r);
    FreshFolder f(*origin, packs);
    if (c.highest.Sequence > 0) {
      ASSERT_THAT(f.in->json(kHighestFile, c.highest), IsOk());
    }

    Error err = install(f);
    EXPECT_TRUE(is(err, c.want)) << err.text();
    EXPECT_FALSE(f.exists(std::string(kFreshFile)));
    EXPECT_FALSE(f.exists(std::string(kBaseCatalogFile)));
  }
}

// Holds the first opening of a path ending in `suffix` at two moments: its first read
// or write, and the one that takes it past `later` bytes; the test lets it go on.
class PausedFile final : public platform::RootWrapper {
 public:
  enum class Op { Read, Write };
  PausedFile(platform::RootPtr inner, Op op, std::string suffix, int64_t later)
      : RootWrapper(std::move(inner)), op_(op), suffix_(std::move(suffix)), later_(later) {}

  Result<platform::FilePtr> openRead(std::string_view rel) override {
    return op_ == Op::Read ? wrap(RootWrapper::openRead(rel), rel) : RootWrapper::openRead(rel);
  }
  Result<platform::FilePtr> createExclusive(std::string_view rel, uint32_t mode) override {
    return op_ == Op::Write ? wrap(RootWrapper::createExclusive(rel, mode), rel)
                            : RootWrapper::createExclusive(rel, mode);
  }

  // Waits until the file is held at its pause number `n` (1 or 2); false when it never
  // gets there while the install runs.
  bool heldAt(int n, std::future<Error>& run) {
    for (int looked = 0; looked < 6000; ++looked) {
      {
        std::lock_guard lock(mu_);
        if (held_ >= n) return true;
      }
      if (run.wait_for(10ms) == std::future_status::ready) return false;
    }
    return false;
  }
  void letGo() {
    std::lock_guard lock(mu_);
    ++released_;
    cv_.notify_all();
  }

 private:
  class Held final : public platform::FileWrapper {
   public:
    Held(platform::FilePtr file, PausedFile& root) : FileWrapper(std::move(file)), root_(root) {}
    Result<size_t> read(std::span<uint8_t> buf) override {
      root_.pauseBefore(buf.size());
      return FileWrapper::read(buf);
    }
    using FileWrapper::write;
    Error write(std::span<const uint8_t> data) override {
      root_.pauseBefore(data.size());
      return FileWrapper::write(data);
    }

   private:
    PausedFile& root_;
  };

  Result<platform::FilePtr> wrap(Result<platform::FilePtr> file, std::string_view rel) {
    if (!file || !rel.ends_with(suffix_) || wrapped_.exchange(true)) return file;
    return platform::FilePtr(std::make_unique<Held>(std::move(*file), *this));
  }

  void pauseBefore(size_t n) {
    std::unique_lock lock(mu_);
    const bool pause = done_ == 0 || (done_ <= later_ && done_ + static_cast<int64_t>(n) > later_);
    done_ += static_cast<int64_t>(n);
    if (!pause) return;
    const int at = ++held_;
    cv_.wait(lock, [&] { return released_ >= at; });
  }

  const Op op_;
  const std::string suffix_;
  const int64_t later_;
  std::atomic<bool> wrapped_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t done_ = 0;
  int held_ = 0;
  int released_ = 0;
};

TEST_F(FreshTest, AChecksumOrExtractionLongerThanTheStallPeriodIsNoStall) {
  // Large enough to be streamed from the archive, not read whole ahead of its writing.
  const std::string big = noise(6 << 20, 30);
  const ReleaseFiles files = {{"data/big.pak", big}};
  struct Case {
    const char* what;
    PausedFile::Op op;
    // The file held: the download while it is checked, or the extracted file.
    const char* suffix;
  };
  const Case cases[] = {
      {"a checksum", PausedFile::Op::Read, ".part"},
      {"an extraction", PausedFile::Op::Write, "big.pak"},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PackOrigin packs = packsFor(i++);
    SignedRelease r = publishRelease(packs, 1, files);
    packs.publishPacks(r, {testing::packArchive({big})});
    RecordingClock clock;
    FreshFolder f(*origin, packs);
    f.useClock(clock);
    PausedFile& paused = f.wrapRoot<PausedFile>(c.op, c.suffix, int64_t{3} << 20);

    auto run = std::async(std::launch::async, [&] { return install(f); });
    // Two waits of 400 seconds, with half of the file read or written between them: no
    // 600 seconds pass without the work showing.
    ASSERT_TRUE(paused.heldAt(1, run));
    clock.manual.advance(400s);
    paused.letGo();
    ASSERT_TRUE(paused.heldAt(2, run));
    clock.manual.advance(400s);
    paused.letGo();
    EXPECT_THAT(run.get(), IsOk());
    EXPECT_EQ(filesOf(f), launcherAnd(files, {"data/big.pak"}));
  }
}

TEST_F(FreshTest, AFaultAmongManySmallContentsLeavesOnlyWholeFiles) {
  // Many small contents are written side by side; one of them carries wrong bytes.
  ReleaseFiles files;
  std::vector<RawEntry> entries;
  const int kBad = 23;
  for (int k = 0; k < 48; ++k) {
    const std::string content = noise(static_cast<std::size_t>(1000 + 97 * k), static_cast<uint32_t>(40 + k));
    files.emplace_back(format("data/f%02d.pak", k), content);
    std::string carried = content;
    if (k == kBad) carried[carried.size() / 2] = static_cast<char>(carried[carried.size() / 2] ^ 1);
    entries.push_back({digestOf(content), carried});
  }
  // A copy of one content at a second path, taken from the first file written.
  files.emplace_back("maps/f05.pak", files[5].second);
  PackOrigin packs = packsFor();
  SignedRelease r = publishRelease(packs, 1, files);
  const packIndex index = packs.publishPacks(r, {testing::gzipOf(testing::rawTar(entries))});
  FreshFolder f(*origin, packs);
  Watch watch(*f.in);

  ASSERT_THAT(install(f), IsOk());
  EXPECT_TRUE(watch.saw(skipped(index.Packs[0].SHA256)));
  // Whatever was written is whole and measured; the damaged content is nowhere.
  const Tree written = filesOf(f);
  const Tree release = launcherAnd(files, [&] {
    std::set<std::string> all;
    for (const auto& [path, content] : files) all.insert(path);
    return all;
  }());
  std::set<std::string> measured;
  for (const auto& [path, digest] : written) {
    auto want = release.find(path);
    ASSERT_NE(want, release.end()) << path;
    EXPECT_EQ(digest, want->second) << path;
    if (path != "NimbarocaAlpha.exe" && path != "alpha.ini") measured.insert("./" + path);
  }
  EXPECT_FALSE(written.contains(files[kBad].first));
  EXPECT_EQ(measuredPaths(*f.in), measured);
  EXPECT_FALSE(f.exists(std::string(kPacksFolder)));
}

TEST(CheckPackTest, AcceptsOnlyTheIndexedBytesAndStopsWithTheRun) {
  const std::string content = noise(70000, 27);
  const std::string sha = digestOf(content);
  const int64_t size = static_cast<int64_t>(content.size());
  std::string other = content;
  other[100] = static_cast<char>(other[100] ^ 1);
  // A sibling's failure ended the run; the Installer's own context goes on.
  auto run = withCancelCause(background());
  const Error sibling = Error::make("otro paquete fallo");
  run.cancel(sibling);
  struct Case {
    const char* what;
    std::string part;
    Context ctx;
    // Null: accepted.
    Error want;
  };
  const Case cases[] = {
      {"the pack's bytes", content, background(), nullptr},
      {"a byte more", content + "x", background(), errors::kInvalidPack},
      {"a byte less", content.substr(0, content.size() - 1), background(), errors::kInvalidPack},
      {"other bytes", other, background(), errors::kInvalidPack},
      {"an ended run", content, run.context, sibling},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::EngineFolder f;
    const std::string part = std::string(kPacksFolder) + "/" + sha + ".part";
    f.dir.write(part, c.part);
    Error err = checkPack(*f.in, c.ctx, part, sha, size);
    if (c.want) {
      EXPECT_TRUE(is(err, c.want)) << err.text();
    } else {
      EXPECT_THAT(err, IsOk());
    }
  }
}

TEST(FreshFolderTest, AcceptsOnlyTheLauncherAndItsConfigInAnyLetterCase) {
  struct Case {
    const char* what;
    std::vector<std::string> entries;
    bool ok;
  };
  const Case cases[] = {
      {"the launcher, alpha.ini and .update", {"NimbarocaAlpha.exe", "alpha.ini"}, true},
      {"the names in other letter cases", {"NIMBAROCAALPHA.EXE", "Alpha.INI"}, true},
      {"the launcher alone", {"NimbarocaAlpha.exe"}, true},
      {"a file more", {"NimbarocaAlpha.exe", "alpha.ini", "Nimbaroca.exe"}, false},
      {"a folder more", {"NimbarocaAlpha.exe", "alpha.ini", "data/x.pak"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::EngineFolder f;
    for (const std::string& e : c.entries) f.dir.write(e, "x");
    Error err = freshFolder(*f.in);
    if (c.ok) {
      EXPECT_THAT(err, IsOk());
    } else {
      EXPECT_TRUE(is(err, errors::kFreshFolder)) << err.text();
    }
  }
}

TEST(FreshStateTest, ReadsOnlyAWellFormedState) {
  const std::string digest(64, 'd');
  struct Case {
    const char* what;
    std::string text;
    bool ok;
  };
  const std::string anchorText = format(R"("anchor":{"sequence":1,"digest":"%s"})", digest);
  auto doneOf = [&](std::size_t n) {
    std::string list;
    for (std::size_t k = 0; k < n; ++k) list += (k == 0 ? "\"" : ",\"") + digest + "\"";
    return format(R"({"schema":1,%s,"done":[%s],"complete":false})", anchorText, list);
  };
  const Case cases[] = {
      {"a state in progress", format(R"({"schema":1,%s,"done":["%s"],"complete":false})", anchorText, digest), true},
      {"another schema", format(R"({"schema":2,%s,"done":[],"complete":false})", anchorText), false},
      {"an invalid anchor", R"({"schema":1,"anchor":{"sequence":0,"digest":""},"done":[],"complete":false})", false},
      {"a pack in upper case",
       format(R"({"schema":1,%s,"done":["%s"],"complete":false})", anchorText, std::string(64, 'D')), false},
      {"an unknown member", format(R"({"schema":1,%s,"done":[],"complete":false,"x":1})", anchorText), false},
      {"as many packs as the state holds", doneOf(kMaxFreshDone), true},
      {"one pack more", doneOf(kMaxFreshDone + 1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::EngineFolder f;
    f.dir.write(std::string(kFreshFile), c.text);
    auto state = readFresh(*f.in);
    if (c.ok) {
      ASSERT_TRUE(state) << state.error().text();
      EXPECT_TRUE(state->has_value());
    } else {
      EXPECT_TRUE(!state && is(state.error(), errors::kRejected));
    }
  }
  testing::EngineFolder none;
  auto state = readFresh(*none.in);
  ASSERT_TRUE(state) << state.error().text();
  EXPECT_FALSE(state->has_value());
}

// ---- crash points ----

// A release in nested folders, with a content that two files share, in two packs,
// installed by one pack worker: every run makes the same operations.
class FreshCrashTest : public FreshTest {
 protected:
  void SetUp() override {
    FreshTest::SetUp();
    if (IsSkipped()) return;
    packs = std::make_unique<PackOrigin>(packsFor());
    const std::string shared = noise(2000, 52);
    files = {{"Nimbaroca.exe", noise(3000, 51)},   {"data/a.pak", shared},
             {"data/maps/m.pak", noise(1500, 53)}, {"data/maps/deep/d.pak", noise(1200, 54)},
             {"sound/x.ogg", noise(1000, 55)},     {"sound/copy/a.pak", shared}};
    r = publishRelease(*packs, 1, files);
    index = packs->publishPacks(r, {testing::packArchive({files[0].second, shared, files[2].second}),
                                    testing::packArchive({files[3].second, files[4].second})});
  }

  // A folder whose Installer's operations fault counts.
  std::unique_ptr<FreshFolder> counted(testing::FaultEnv& fault) {
    auto f = std::make_unique<FreshFolder>(*origin, *packs);
    f->engine.wrapRoot = [&fault](platform::RootPtr root) { return fault.wrap(std::move(root)); };
    f->reopen();
    f->engine.wrapRoot = nullptr;
    f->in->StageWorkers = 1;
    return f;
  }

  std::set<std::string> all() const {
    std::set<std::string> paths;
    for (const auto& [path, content] : files) paths.insert(path);
    return paths;
  }

  std::unique_ptr<PackOrigin> packs;
  ReleaseFiles files;
  SignedRelease r;
  packIndex index;
};

TEST_F(FreshCrashTest, EveryPackIsInItsFoldersForGoodBeforeItIsMarkedDone) {
  testing::FaultEnv fault(platform::systemEnv());
  auto f = counted(fault);
  fault.disarm();
  ASSERT_THAT(install(*f), IsOk());
  ASSERT_EQ(filesOf(*f), launcherAnd(files, all()));

  // The install's own records in .update are durable writes of their own; what is
  // looked at here is the game's files.
  std::vector<std::string> ops = fault.operations();
  const std::string marked = "rename " + std::string(kFreshFile) + ".tmp " + std::string(kFreshFile);
  std::vector<std::size_t> marks;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (ops[i] == marked) marks.push_back(i);
    if (ops[i].find(" .update") != std::string::npos) ops[i].clear();
  }
  // The state naming the release, one marking per pack, the completion.
  ASSERT_EQ(marks.size(), index.Packs.size() + 2);
  for (std::size_t k = 1; k <= index.Packs.size(); ++k) {
    SCOPED_TRACE("pack " + std::to_string(k));
    EXPECT_THAT(testing::unsyncedBefore(ops, marks[k - 1], marks[k], {"create", "mkdir", "rename", "remove"}),
                ::testing::IsEmpty());
    EXPECT_THAT(testing::unsyncedMkdirsBefore(ops, marks[k - 1], marks[k]), ::testing::IsEmpty());
    // A folder is flushed once for a pack, however many files it got.
    std::map<std::string, int> syncs;
    int creates = 0;
    for (std::size_t i = marks[k - 1]; i < marks[k]; ++i) {
      if (ops[i].starts_with("sync ")) ++syncs[ops[i]];
      if (ops[i].starts_with("create ")) ++creates;
    }
    EXPECT_GE(creates, 2);
    for (const auto& [sync, times] : syncs) EXPECT_EQ(times, 1) << sync;
  }
}

// Stopped at each of its operations in turn, as a failure of that operation and, on the
// host, as the end of the process, the install started again completes; every file it
// left holds its release's bytes, and the slot update then reaches the release exactly.
TEST_F(FreshCrashTest, AnInstallStoppedAtAnyOperationIsCompletedByTheNextStart) {
  uint64_t total = 0;
  {
    testing::FaultEnv fault(platform::systemEnv());
    auto f = counted(fault);
    fault.disarm();
    ASSERT_THAT(install(*f), IsOk());
    total = fault.count();
  }
  ASSERT_GT(total, 20u);

  // The writers of one pack may both find a folder missing and both create it, so one
  // run can make an operation more than another: a run that stops short of the N-th
  // operation is one that ended without it.
  std::vector<testing::FaultEnv::Fault> faults = {testing::FaultEnv::Fault::Error};
#ifndef _WIN32
  faults.push_back(testing::FaultEnv::Fault::Exit);
#endif
  for (auto kind : faults) {
    for (uint64_t n = 1; n <= total; ++n) {
      SCOPED_TRACE(std::string(kind == testing::FaultEnv::Fault::Exit ? "process ended" : "failure") +
                   " at operation " + std::to_string(n) + " of " + std::to_string(total));
      testing::FaultEnv fault(platform::systemEnv());
      auto f = counted(fault);
      if (kind == testing::FaultEnv::Fault::Error) {
        fault.arm(n, kind);
        ignoreError(install(*f));
        EXPECT_TRUE(fault.fired() || fault.count() < n);
      } else {
#ifndef _WIN32
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
          fault.arm(n, kind);
          Error err = install(*f);
          _exit(!err && fault.count() < n ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
        EXPECT_TRUE(WEXITSTATUS(status) == testing::FaultEnv::kExitStatus || WEXITSTATUS(status) == 0)
            << "the install went past the operation";
#endif
      }

      f->reopen();
      f->in->StageWorkers = 1;
      ASSERT_THAT(install(*f), IsOk());
      auto state = stateOf(*f);
      ASSERT_TRUE(state);
      EXPECT_TRUE(state->Complete);
      EXPECT_EQ(f->dir.read(std::string(kBaseCatalogFile)), r.envelope);
      const Tree left = filesOf(*f);
      const Tree release = launcherAnd(files, all());
      for (const auto& [path, digest] : left) {
        auto it = release.find(path);
        EXPECT_TRUE(it != release.end() && it->second == digest) << path << " is not the release's";
      }

      f->reopen();
      Active release2;
      Manifest catalog;
      ASSERT_THAT(f->in->PrepareSlotFromOrigin(background(), PackOrigin::manifestURL(), release2, catalog), IsOk());
      ASSERT_TRUE(f->in->slotPrepared);
      ASSERT_THAT(f->in->Activate(release2, false), IsOk());
      EXPECT_EQ(filesOf(*f), release);
    }
  }
}

}  // namespace
}  // namespace alpha::alphaplan
