// Slot preparation against a real HTTPS origin: from the offered catalog to a stored,
// staged transaction, the refusals that protect the installation, and the rule that a
// preparation, whatever stops it, never changes a live file.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "alphaplan/fresh.h"
#include "alphaplan/installer.h"
#include "alphaplan/slot_commit.h"
#include "alphaplan/slot_plan.h"
#include "alphaplan/slot_retention.h"
#include "alphaplan/update.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/format.h"
#include "crypto/ed25519.h"
#include "crypto/sha256.h"
#include "platform/wrappers.h"
#include "support/matchers.h"
#include "support/slot_fixture.h"
#include "support/test_origin.h"
#include "support/test_time.h"

namespace alpha::alphaplan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::IsOk;
using testing::kNowTime;
using testing::ReleaseFiles;
using testing::SignedRelease;
using testing::SlotFolder;
using testing::TestOrigin;

// Release 1 as installed, release 2 as offered: one file changed, one added, one gone.
const ReleaseFiles kFiles1 = {
    {"NimbarocaAlpha.exe", "launcher 1"},
    {"Nimbaroca.exe", "client 1"},
    {"data/a.pak", "a"},
    {"data/b.pak", "b"},
    {"data/old.pak", "old"},
};
const ReleaseFiles kFiles2 = {
    {"NimbarocaAlpha.exe", "launcher 1"},
    {"Nimbaroca.exe", "client 2"},
    {"data/a.pak", "a"},
    {"data/b.pak", "b"},
    {"data/new.pak", "new"},
};

ReleaseFiles without(ReleaseFiles files, std::string_view path) {
  std::erase_if(files, [&](const auto& f) { return f.first == path; });
  return files;
}

const Ed25519KeyPair& otherKey() {
  static const Ed25519KeyPair k = *ed25519GenerateKey();
  return k;
}

std::optional<slotAsset> assetOf(std::string_view content) {
  return slotAsset{sha256Hex(asBytes(content)), static_cast<int64_t>(content.size())};
}

// What one preparation gave back.
struct Outcome {
  Error err;
  Active release;
  Manifest catalog;
  std::vector<std::string> phases;
};

// A change as a test expects it.
struct Want {
  std::string path;
  std::string_view action;
  std::optional<slotAsset> old;
  std::optional<slotAsset> next;
};

void expectChanges(const slotPlan& plan, const std::vector<Want>& want) {
  ASSERT_EQ(plan.Changes.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const slotChange& c = plan.Changes[i];
    SCOPED_TRACE(want[i].path);
    EXPECT_EQ(c.Path, want[i].path);
    EXPECT_EQ(c.Action, want[i].action);
    EXPECT_EQ(c.Old, want[i].old);
    EXPECT_EQ(c.New, want[i].next);
    // A measured live file carries its fingerprint; a staged one the staged file's.
    EXPECT_EQ(c.Before.empty(), !c.Old.has_value());
    EXPECT_EQ(c.Staged.empty(), !c.New.has_value());
  }
}

// Every plan document below .update/tx: a transaction that could be activated.
std::vector<std::string> planDocuments(const SlotFolder& g) {
  std::vector<std::string> found;
  const fs::path tx = g.dir / std::string(kTransactionsFolder);
  if (!fs::exists(tx)) return found;
  for (const auto& e : fs::recursive_directory_iterator(tx)) {
    if (e.path().filename() == "plan.json") found.push_back(e.path().generic_string());
  }
  return found;
}

// A file system that is full for the files created at paths containing `where`:
// creating them works, every write to them fails.
const Error kDiskFull = Error::make("disco lleno");
class FullFile final : public platform::FileWrapper {
 public:
  using File::write;
  using FileWrapper::FileWrapper;
  Error write(std::span<const uint8_t>) override {
#ifdef _WIN32
    return errorf("%w: %w", kDiskFull, win32Error(112, "WriteFile"));  // ERROR_DISK_FULL
#else
    return errorf("%w: %w", kDiskFull, errnoError(ENOSPC, "write"));
#endif
  }
};
class FullDiskRoot final : public platform::RootWrapper {
 public:
  FullDiskRoot(platform::RootPtr target, std::string where)
      : RootWrapper(std::move(target)), where_(std::move(where)) {}
  Result<platform::FilePtr> createExclusive(std::string_view rel, uint32_t mode) override {
    auto f = RootWrapper::createExclusive(rel, mode);
    if (!f || rel.find(where_) == std::string_view::npos) return f;
    return platform::FilePtr(std::make_unique<FullFile>(std::move(*f)));
  }

 private:
  std::string where_;
};

class SlotPrepareTest : public ::testing::Test {
 protected:
  // One origin for the program; each test serves its releases below its own folder.
  static void SetUpTestSuite() { origin = new TestOrigin(); }
  static void TearDownTestSuite() {
    delete origin;
    origin = nullptr;
  }
  void SetUp() override {
    if (!*origin) GTEST_SKIP() << origin->reason();
  }

  // A served folder of this test's, emptied of what an earlier run left.
  static std::string servedFolder(std::string_view name) {
    origin->folder(name);
    return "/" + std::string(name);
  }

  static Outcome prepare(SlotFolder& g, const std::string& url, const Context& ctx = background(),
                         const std::function<void(std::string_view)>& onPhase = {}) {
    Outcome run;
    std::mutex mu;
    g.in->UpdatePhase = [&](std::string_view phase) {
      {
        std::lock_guard lock(mu);
        run.phases.emplace_back(phase);
      }
      if (onPhase) onPhase(phase);
    };
    run.err = g.in->PrepareSlotFromOrigin(ctx, url, run.release, run.catalog);
    g.in->UpdatePhase = nullptr;
    return run;
  }

  // Runs the preparation on another thread while the test drives the manual clock:
  // stalled(), when given, says when to let the 600 s of the watchdog pass; once staging
  // has begun, every other wait besides the watchdog's (the retry delays) is let pass.
  static Outcome prepareOnClock(SlotFolder& g, ManualClock& clock, const std::string& url,
                                const Context& ctx = background(), const std::function<bool()>& stalled = {}) {
    std::atomic<bool> staging{false};
    auto done = std::async(std::launch::async, [&] {
      return prepare(g, url, ctx, [&](std::string_view phase) {
        if (phase == "stage") staging = true;
      });
    });
    // A download that finished meanwhile may have pulsed after a stall was let pass, so
    // the stall is let pass again while it lasts, now and then rather than at every look.
    int quiet = 0;
    while (done.wait_for(5ms) != std::future_status::ready) {
      if (quiet > 0) {
        --quiet;
      } else if (stalled && stalled()) {
        clock.advance(600s);
        quiet = 20;
      } else if (staging && clock.pendingTimers() >= 2) {
        clock.advance(1s);
      }
    }
    return done.get();
  }

  static TestOrigin* origin;
};

TestOrigin* SlotPrepareTest::origin = nullptr;

TEST_F(SlotPrepareTest, StagesTheChangesFromTheInstalledReleaseToTheOffered) {
  const std::string folder = servedFolder("prepare-change");
  const SignedRelease r1 = testing::signRelease(1, kFiles1, folder);
  const SignedRelease r2 = testing::signRelease(2, kFiles2, folder);
  testing::publish(*origin, r2);
  SlotFolder g(*origin);
  g.install(r1);
  // The rollback point of the last release change: the new transaction retires it.
  const std::string previousID(32, 'c');
  ASSERT_FALSE(g.in->json(kSlotPreviousFile, slotReference{2, previousID}));
  std::vector<int> progressTotals;
  g.in->FileProgress = [&](int, int total, int64_t, int64_t) { progressTotals.push_back(total); };
  const auto live = g.liveTree();

  Outcome run = prepare(g, r2.catalogURL(*origin));
  ASSERT_THAT(run.err, IsOk());
  EXPECT_EQ(g.liveTree(), live);
  EXPECT_EQ(run.release.Release, ".");
  EXPECT_EQ(run.release.Anchor, r2.anchor);
  EXPECT_EQ(run.catalog.Sequence, 2);
  EXPECT_EQ(run.phases, (std::vector<std::string>{"catalogos", "inventario", "stage"}));
  EXPECT_EQ(progressTotals.front(), 5) << "the inventory counts the next catalog's files";
  EXPECT_EQ(progressTotals.back(), 2) << "staging counts the staged files";

  ASSERT_TRUE(g.in->slotPrepared);
  const slotPlan& plan = *g.in->slotPrepared;
  EXPECT_EQ(plan.Schema, 2);
  EXPECT_EQ(plan.Previous.Active.Anchor, r1.anchor);
  EXPECT_EQ(plan.Next.Schema, 2);
  EXPECT_EQ(plan.Next.Active.Release, ".");
  EXPECT_EQ(plan.Next.Active.Anchor, r2.anchor);
  EXPECT_FALSE(plan.Next.Hold);
  EXPECT_TRUE(plan.Rollbackable);
  EXPECT_EQ(plan.Retired, previousID);
  EXPECT_TRUE(validSlotID(plan.ID));
  expectChanges(plan, {
                          {"Nimbaroca.exe", kActionReplace, r1.asset("Nimbaroca.exe"), r2.asset("Nimbaroca.exe")},
                          {"data/new.pak", kActionAdd, std::nullopt, r2.asset("data/new.pak")},
                          {"data/old.pak", kActionDelete, r1.asset("data/old.pak"), std::nullopt},
                      });
  for (const slotChange& c : plan.Changes) {
    if (c.New) {
      EXPECT_EQ(g.dir.read(plan.stage(c.Path)), r2.content(c.Path)) << c.Path;
    }
  }

  // What stays on disk is what activation will read: the reference, the plan document
  // (which agrees with both catalogs), the catalog and the highest anchor.
  EXPECT_EQ(slotRef(*g.in, kSlotWorkFile).value_or(""), plan.ID);
  auto stored = readSlotPlan(*g.in, plan.ID);
  ASSERT_THAT(stored, IsOk());
  EXPECT_EQ(stored->Changes.size(), 3u);
  EXPECT_EQ(stored->Retired, previousID);
  Manifest next;
  EXPECT_THAT(slotPlanCatalogs(*g.in, *stored, true, next), IsOk());
  EXPECT_EQ(anchor(*g.in).value_or(Anchor{}), r2.anchor);
  EXPECT_EQ(planDocuments(g).size(), 1u);

  // The caller's context is back in place once preparation returns.
  const std::string firstID = plan.ID;
  const std::string firstTree = plan.tree();
  auto callers = withCancel(background());
  g.in->Context = callers.context;
  ASSERT_THAT(prepare(g, r2.catalogURL(*origin)).err, IsOk());
  callers.cancel();
  EXPECT_TRUE(g.in->Context.done());
  // And the second preparation replaced the first transaction.
  ASSERT_TRUE(g.in->slotPrepared);
  EXPECT_NE(g.in->slotPrepared->ID, firstID);
  EXPECT_FALSE(g.exists(firstTree));
  EXPECT_EQ(planDocuments(g).size(), 1u);
}

// A kit has no active state yet: a transaction is made even when its base is the offered
// release, so that activation writes the state. Its files are trusted by their folder
// listing only when the folder is an untouched kit.
TEST_F(SlotPrepareTest, AKitAlwaysGetsATransactionAndIsTrustedOnlyWhenUntouched) {
  const std::string folder = servedFolder("prepare-kit");
  const SignedRelease r1 = testing::signRelease(1, kFiles1, folder);
  testing::publish(*origin, r1);
  const struct {
    const char* what;
    std::function<void(SlotFolder&)> setup;
    int trusted;
    int verified;
    // The signed head names the kit's base, so the stored catalog is taken without a
    // download (no catalog is served at the head's manifest URL).
    bool byHead = false;
  } cases[] = {
      {"unpacked kit", [](SlotFolder&) {}, 5, 0},
      {"filled by a fresh install", [](SlotFolder& g) { g.write(std::string(kFreshFile), "{}"); }, 0, 5},
      {"full verification", [](SlotFolder& g) { g.in->FullVerification = true; }, 0, 5},
      {"unpacked kit, named by the head", [](SlotFolder&) {}, 5, 0, true},
      {"filled by a fresh install, named by the head", [](SlotFolder& g) { g.write(std::string(kFreshFile), "{}"); }, 0,
       5, true},
      {"full verification, named by the head", [](SlotFolder& g) { g.in->FullVerification = true; }, 0, 5, true},
  };
  testing::publishHead(*origin, r1);
  origin->remove(kManifestPath);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SlotFolder g(*origin);
    g.kit(r1);
    c.setup(g);
    const auto live = g.liveTree();
    Outcome run = prepare(g, c.byHead ? origin->url(kManifestPath) : r1.catalogURL(*origin));
    ASSERT_THAT(run.err, IsOk());
    EXPECT_EQ(g.liveTree(), live);
    EXPECT_EQ(run.release.Anchor, r1.anchor);
    ASSERT_TRUE(g.in->slotPrepared);
    EXPECT_TRUE(g.in->slotPrepared->Changes.empty());
    EXPECT_TRUE(g.in->slotPrepared->Rollbackable);
    EXPECT_EQ(g.in->slotPrepared->Next.Active.Anchor, r1.anchor);
    EXPECT_EQ(planDocuments(g).size(), 1u);
    EXPECT_EQ(g.in->TrustedFiles.load(), c.trusted);
    EXPECT_EQ(g.in->VerifiedFiles.load(), c.verified);
    // The base became an ordinary stored catalog.
    EXPECT_TRUE(g.exists(catalogPath(r1.anchor.Digest)));
  }
}

TEST_F(SlotPrepareTest, NothingIsPreparedWhenTheHeadNamesTheInstalledRelease) {
  // The head's path is fixed: this release lives at the top of the served folder, and
  // its catalog is not served at all, so only the stored one can have been used.
  const SignedRelease r2 = testing::signRelease(2, kFiles2, "");
  testing::publish(*origin, r2);
  origin->remove(kManifestPath);
  testing::publishHead(*origin, r2);
  SlotFolder g(*origin);
  g.install(r2);
  // An earlier preparation that never finished.
  const std::string unfinished(32, 'd');
  ASSERT_FALSE(g.in->json(kSlotWorkFile, slotReference{2, unfinished}));
  g.write(".update/tx/" + unfinished + "/s/data/a.pak", "partial");
  const auto live = g.liveTree();

  Outcome run = prepare(g, origin->url(kManifestPath));
  ASSERT_THAT(run.err, IsOk());
  EXPECT_FALSE(g.in->slotPrepared);
  EXPECT_EQ(run.release.Anchor, r2.anchor);
  EXPECT_EQ(run.catalog.Sequence, 2);
  EXPECT_FALSE(g.exists(std::string(kSlotWorkFile)));
  EXPECT_FALSE(g.exists(".update/tx/" + unfinished));
  EXPECT_EQ(g.liveTree(), live);

  // With the measurements of that run the next start reads no file at all.
  g.reopen();
  run = prepare(g, origin->url(kManifestPath));
  ASSERT_THAT(run.err, IsOk());
  EXPECT_FALSE(g.in->slotPrepared);
  EXPECT_EQ(g.in->HashBytes.load(), 0);
  EXPECT_EQ(g.in->VerifiedFiles.load(), 5);
  EXPECT_EQ(g.liveTree(), live);
}

// What the installation holds decides the changes: damaged files are repaired, content
// that is already right is left alone, and a release put on hold by a rollback is not
// installed again.
TEST_F(SlotPrepareTest, TheChangesFollowWhatIsOnDisk) {
  const std::string folder = servedFolder("prepare-disk");
  const SignedRelease r1 = testing::signRelease(1, kFiles1, folder);
  const SignedRelease r2 = testing::signRelease(2, kFiles2, folder);
  // A repair of release 1 fetches its files; the catalog offered is release 2's.
  testing::publish(*origin, r1);
  testing::publish(*origin, r2);
  const struct {
    const char* what;
    std::function<void(SlotFolder&)> setup;
    // nullopt: no transaction.
    std::optional<std::vector<Want>> changes;
    bool rollbackable;
    Anchor next;
    std::optional<Anchor> hold;
  } cases[] = {
      {"one damaged file",
       [&](SlotFolder& g) {
         g.install(r2);
         g.write("data/a.pak", "A");
       },
       std::vector<Want>{{"data/a.pak", kActionRepair, assetOf("A"), r2.asset("data/a.pak")}}, false, r2.anchor,
       std::nullopt},
      {"one missing file",
       [&](SlotFolder& g) {
         g.install(r2);
         fs::remove(g.dir / "data/b.pak");
       },
       std::vector<Want>{{"data/b.pak", kActionRepair, std::nullopt, r2.asset("data/b.pak")}}, false, r2.anchor,
       std::nullopt},
      {"the new content already on disk",
       [&](SlotFolder& g) {
         g.install(r1);
         g.write("Nimbaroca.exe", "client 2");
       },
       std::vector<Want>{{"data/new.pak", kActionAdd, std::nullopt, r2.asset("data/new.pak")},
                         {"data/old.pak", kActionDelete, r1.asset("data/old.pak"), std::nullopt}},
       false, r2.anchor, std::nullopt},
      {"a file deleted ahead of the release",
       [&](SlotFolder& g) {
         g.install(r1);
         fs::remove(g.dir / "data/old.pak");
       },
       std::vector<Want>{{"Nimbaroca.exe", kActionReplace, r1.asset("Nimbaroca.exe"), r2.asset("Nimbaroca.exe")},
                         {"data/new.pak", kActionAdd, std::nullopt, r2.asset("data/new.pak")},
                         {"data/old.pak", kActionDelete, std::nullopt, std::nullopt}},
       false, r2.anchor, std::nullopt},
      {"the offered release is on hold, the installed one intact",
       [&](SlotFolder& g) {
         g.storeCatalog(r2);
         g.install(r1, r2.anchor);
       },
       std::nullopt, true, r1.anchor, r2.anchor},
      {"the offered release is on hold, the installed one damaged",
       [&](SlotFolder& g) {
         g.storeCatalog(r2);
         g.install(r1, r2.anchor);
         g.write("Nimbaroca.exe", "client 2");
       },
       std::vector<Want>{{"Nimbaroca.exe", kActionRepair, r2.asset("Nimbaroca.exe"), r1.asset("Nimbaroca.exe")}}, false,
       r1.anchor, r2.anchor},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SlotFolder g(*origin);
    c.setup(g);
    const auto live = g.liveTree();
    Outcome run = prepare(g, r2.catalogURL(*origin));
    ASSERT_THAT(run.err, IsOk());
    EXPECT_EQ(g.liveTree(), live) << "preparation never repairs in place";
    EXPECT_EQ(run.release.Anchor, c.next);
    if (!c.changes) {
      EXPECT_FALSE(g.in->slotPrepared);
      EXPECT_TRUE(planDocuments(g).empty());
      continue;
    }
    ASSERT_TRUE(g.in->slotPrepared);
    const slotPlan& plan = *g.in->slotPrepared;
    expectChanges(plan, *c.changes);
    EXPECT_EQ(plan.Rollbackable, c.rollbackable);
    EXPECT_EQ(plan.Next.Active.Anchor, c.next);
    EXPECT_EQ(plan.Next.Hold, c.hold);
    Manifest next;
    EXPECT_THAT(slotPlanCatalogs(*g.in, plan, true, next), IsOk());
  }
}

// Each refusal leaves no transaction behind and the live files as they were; those that
// come from the catalogs' anchors refuse before a single file is measured.
TEST_F(SlotPrepareTest, RefusalsLeaveNothingPrepared) {
  const std::string folder = servedFolder("prepare-refusals");
  const SignedRelease r1 = testing::signRelease(1, kFiles1, folder);
  struct Scene {
    SlotFolder& g;
    SignedRelease offered;
    std::string url;
  };
  const std::string sameID(32, 'e');
  const struct {
    const char* what;
    std::function<void(Scene&)> setup;
    Error want;
    // The exact text, where it is the system's own.
    std::string text = "";
    bool measured = true;
    bool keepsWork = false;
  } cases[] = {
      {"a player's file where the release adds one", [](Scene& s) { s.g.write("data/new.pak", "mine"); },
       errors::kRejected, "alta en ruta de usuario data/new.pak: actualizacion rechazada"},
      {"the next release drops the launcher",
       [&](Scene& s) { s.offered = testing::signRelease(2, without(kFiles2, "NimbarocaAlpha.exe"), folder); },
       errors::kRejected},
      {"one path in two letter cases",
       [&](Scene& s) {
         ReleaseFiles files = without(kFiles2, "data/a.pak");
         files.emplace_back("data/A.pak", "a");
         s.offered = testing::signRelease(2, files, folder);
       },
       errors::kRejected, "", false},
      {"an offer below highest.json",
       [](Scene& s) {
         ASSERT_FALSE(s.g.in->json(kHighestFile, Anchor{5, std::string(64, 'f')}));
       },
       errors::kRejected, "", false},
      {"an offer with the sequence of highest.json and another digest",
       [](Scene& s) {
         ASSERT_FALSE(s.g.in->json(kHighestFile, Anchor{2, std::string(64, 'f')}));
       },
       errors::kRejected, "", false},
      {"an offer below the installed release",
       [&](Scene& s) {
         fs::remove(s.g.dir / std::string(kActiveFile));
         s.g.install(testing::signRelease(3, kFiles1, folder));
       },
       errors::kRejected, "", false},
      {"a journal waits for recovery",
       [](Scene& s) {
         ASSERT_FALSE(s.g.in->json(kJournalFile, slotDecision{2, std::string(32, 'a'), "apply", false}));
       },
       errors::kRejected, "", false},
      {"an unreadable journal", [](Scene& s) { s.g.write(std::string(kJournalFile), "{"); }, errors::kRejected, "",
       false},
      {"slot-work names the rollback point",
       [&](Scene& s) {
         ASSERT_FALSE(s.g.in->json(kSlotWorkFile, slotReference{2, sameID}));
         ASSERT_FALSE(s.g.in->json(kSlotPreviousFile, slotReference{2, sameID}));
         s.g.write(".update/tx/" + sameID + "/b/data/old.pak", "old");
       },
       errors::kRejected, "", true, true},
      {"slot-previous unreadable while slot-work names a transaction",
       [&](Scene& s) {
         ASSERT_FALSE(s.g.in->json(kSlotWorkFile, slotReference{2, sameID}));
         s.g.write(std::string(kSlotPreviousFile), "{");
         s.g.write(".update/tx/" + sameID + "/b/data/old.pak", "old");
       },
       errors::kRejected, "", true, true},
      {"a catalog URL outside the origins", [](Scene& s) { s.url = "https://elsewhere.example/.release.json"; },
       errors::kCatalogDownload, "", false},
      {"a kit without its base catalog", [](Scene& s) { fs::remove(s.g.dir / std::string(kActiveFile)); },
       errors::kNoKitBase, "", false},
      {"the offered release is on hold and the installed release's catalog expired",
       [&](Scene& s) {
         s.offered =
             testing::signRelease(2, kFiles2, folder, [](Manifest& m) { m.ExpiresAt = testing::kNow + 7 * 86400; });
         s.g.install(r1, s.offered.anchor);
         s.g.engine.wall.set(kNowTime + 48h);
       },
       errors::kRejected, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SlotFolder g(*origin);
    g.install(r1);
    Scene s{g, testing::signRelease(2, kFiles2, folder), ""};
    c.setup(s);
    testing::publish(*origin, s.offered);
    if (s.url.empty()) s.url = s.offered.catalogURL(*origin);
    const auto live = g.liveTree();

    Outcome run = prepare(g, s.url);
    ASSERT_TRUE(run.err);
    EXPECT_TRUE(is(run.err, c.want)) << run.err.text();
    if (!c.text.empty()) {
      EXPECT_EQ(run.err.text(), c.text);
    }
    EXPECT_EQ(run.release.Anchor, Anchor{});
    EXPECT_FALSE(g.in->slotPrepared);
    EXPECT_EQ(g.liveTree(), live);
    EXPECT_TRUE(planDocuments(g).empty());
    EXPECT_EQ(g.exists(std::string(kSlotWorkFile)), c.keepsWork);
    if (c.keepsWork) {
      EXPECT_TRUE(g.exists(".update/tx/" + sameID + "/b/data/old.pak")) << "what may be the rollback point stays";
    }
    if (!c.measured) {
      EXPECT_EQ(g.in->HashBytes.load(), 0);
      EXPECT_EQ(std::count(run.phases.begin(), run.phases.end(), "inventario"), 0);
    }
  }
}

// Rollback builds its plan from the same inventory, with the contents taken from an
// earlier transaction's backups; it is refused when the active release no longer
// matches its catalog, since the backups would then not hold the release they claim.
TEST_F(SlotPrepareTest, APlanFromAnEarlierTransactionsBackups) {
  // Nothing is served: every staged byte must come from the backup tree.
  const SignedRelease r1 = testing::signRelease(1, kFiles1, "/prepare-unserved");
  const SignedRelease r2 = testing::signRelease(2, kFiles2, "/prepare-unserved");
  const struct {
    const char* what;
    std::function<void(SlotFolder&)> damage;
    Error want;  // nil: staged
  } cases[] = {
      {"the active release intact", [](SlotFolder&) {}, nullptr},
      {"the active release damaged", [](SlotFolder& g) { g.write("data/b.pak", "B"); }, errors::kActiveNeedsRepair},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SlotFolder g(*origin);
    g.install(r1);
    g.storeCatalog(r2);
    slotPlan source;
    source.ID = std::string(32, 'b');
    g.write(source.backup("Nimbaroca.exe"), r2.content("Nimbaroca.exe"));
    g.write(source.backup("data/new.pak"), r2.content("data/new.pak"));
    c.damage(g);
    const auto live = g.liveTree();

    Error err = slotBuildPlan(
        *g.in, newSlotState(r1.anchor), [] {}, newSlotState(r2.anchor), r1.manifest, r2.manifest, &source, false);
    EXPECT_EQ(g.liveTree(), live);
    if (c.want) {
      EXPECT_TRUE(is(err, c.want)) << (err ? err.text() : "success");
      EXPECT_FALSE(g.in->slotPrepared);
      EXPECT_FALSE(g.exists(std::string(kSlotWorkFile)));
      continue;
    }
    ASSERT_THAT(err, IsOk());
    ASSERT_TRUE(g.in->slotPrepared);
    const slotPlan& plan = *g.in->slotPrepared;
    EXPECT_TRUE(plan.Rollbackable);
    expectChanges(plan, {
                            {"Nimbaroca.exe", kActionReplace, r1.asset("Nimbaroca.exe"), r2.asset("Nimbaroca.exe")},
                            {"data/new.pak", kActionAdd, std::nullopt, r2.asset("data/new.pak")},
                            {"data/old.pak", kActionDelete, r1.asset("data/old.pak"), std::nullopt},
                        });
    EXPECT_EQ(g.dir.read(plan.stage("Nimbaroca.exe")), r2.content("Nimbaroca.exe"));
    EXPECT_EQ(g.dir.read(plan.stage("data/new.pak")), r2.content("data/new.pak"));
  }
}

// An origin that serves something other than what was signed never gets a byte of it
// into the game folder, and leaves no transaction that could be activated.
TEST_F(SlotPrepareTest, AHostileOriginChangesNothing) {
  const std::string folder = servedFolder("prepare-hostile");
  const SignedRelease r1 = testing::signRelease(1, kFiles1, folder);
  const SignedRelease r2 = testing::signRelease(2, kFiles2, folder);
  const auto allPaths = [](std::string_view) { return true; };
  const struct {
    const char* what;
    std::function<void(SignedRelease&)> offer;
    Error want;
  } cases[] = {
      {"catalog signed with another key",
       [&](SignedRelease& r) { r = testing::signRelease(2, kFiles2, folder, {}, otherKey()); }, errors::kRejected},
      {"catalog altered after signing",
       [](SignedRelease& r) {
         char& c = r.envelope.at(r.envelope.find("\"payload_b64\":\"") + 40);
         c = c == 'A' ? 'B' : 'A';
       },
       errors::kRejected},
      {"catalog with a file outside the managed paths",
       [&](SignedRelease& r) {
         r = testing::signRelease(
             2, kFiles2, folder,
             [](Manifest& m) {
               m.Files.push_back(File{"evil.dll", m.Files[0].URL, m.Files[0].Size, m.Files[0].SHA256});
             },
             testing::signingKey(), allPaths);
       },
       errors::kRejected},
      {"catalog with a file on a foreign origin",
       [&](SignedRelease& r) {
         r = testing::signRelease(2, kFiles2, folder, [](Manifest& m) { m.Files[4].URL = "https://evil.example/new"; });
       },
       errors::kRejected},
      {"no catalog on the origin", [](SignedRelease&) { origin->remove("/prepare-hostile/.release.json"); },
       errors::kCatalogDownload},
      {"a file served with other bytes", [](SignedRelease& r) { origin->write(r.servedPath("data/new.pak"), "NEW"); },
       errors::kRejected},
      {"a file served compressed",
       [](SignedRelease& r) { origin->setFault(r.servedPath("data/new.pak"), testing::OriginFault{.Gzip = true}); },
       errors::kRejected},
      {"a file announced with another length",
       [](SignedRelease& r) {
         origin->setFault(r.servedPath("Nimbaroca.exe"), testing::OriginFault{.ContentLength = 100});
       },
       errors::kRejected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ManualClock clock(kNowTime);
    SlotFolder g(*origin);
    g.useClock(clock);
    g.install(r1);
    SignedRelease offered = r2;
    testing::publish(*origin, offered);
    c.offer(offered);
    if (offered.envelope != r2.envelope) testing::publish(*origin, offered);
    const auto live = g.liveTree();

    Outcome run = prepareOnClock(g, clock, offered.catalogURL(*origin));
    ASSERT_TRUE(run.err);
    EXPECT_TRUE(is(run.err, c.want)) << run.err.text();
    EXPECT_FALSE(g.in->slotPrepared);
    EXPECT_EQ(g.liveTree(), live);
    EXPECT_TRUE(planDocuments(g).empty());
    for (const auto& [path, content] : r2.files) origin->setFault(r2.servedPath(path), testing::OriginFault{});
  }
}

// The free space must cover the staged files, 4096 bytes for each, and 128 MiB; when it
// does not, retired trees are reclaimed and the space asked for once more.
TEST_F(SlotPrepareTest, TooLittleSpaceReclaimsRetiredTreesOnce) {
  const std::string folder = servedFolder("prepare-space");
  const SignedRelease r1 = testing::signRelease(1, kFiles1, folder);
  const SignedRelease r2 = testing::signRelease(2, kFiles2, folder);
  testing::publish(*origin, r2);
  // Nimbaroca.exe replaced and data/new.pak added.
  const uint64_t need = r2.content("Nimbaroca.exe").size() + r2.content("data/new.pak").size() + 2 * 4096 + 134217728;
  const Error queryFailed = Error::make("volumen no disponible");
  const struct {
    const char* what;
    std::vector<Result<uint64_t>> answers;
    Error want;  // nil: prepared
    bool reclaimed;
  } cases[] = {
      {"exactly the need", {need}, nullptr, false},
      {"just short, enough after reclaiming", {need - 1, need}, nullptr, true},
      {"short before and after reclaiming", {need - 1, need - 1}, errors::kNoSpace, true},
      {"the query fails", {fail(queryFailed)}, errors::kNoSpace, false},
      {"the query fails after reclaiming", {need - 1, fail(queryFailed)}, errors::kNoSpace, true},
  };
  const std::string retired = std::string(kRetiredFolder) + "/" + std::string(32, '7');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SlotFolder g(*origin);
    g.install(r1);
    g.write(retired + "/b/data/old.pak", "old");
    g.write(retired + "/s/Nimbaroca.exe", "client 0");
    size_t next = 0;
    g.env.space = [&]() -> Result<uint64_t> {
      return next < c.answers.size() ? c.answers[next++] : fail(Error::make("una pregunta de mas"));
    };
    const auto live = g.liveTree();

    Outcome run = prepare(g, r2.catalogURL(*origin));
    EXPECT_EQ(g.env.queries, static_cast<int>(c.answers.size()));
    EXPECT_EQ(g.liveTree(), live);
    EXPECT_EQ(!g.exists(retired), c.reclaimed);
    if (!c.want) {
      ASSERT_THAT(run.err, IsOk());
      EXPECT_TRUE(g.in->slotPrepared);
      continue;
    }
    ASSERT_TRUE(run.err);
    EXPECT_TRUE(is(run.err, c.want)) << run.err.text();
    if (!c.answers.back()) {
      EXPECT_TRUE(is(run.err, queryFailed)) << run.err.text();
    }
    EXPECT_FALSE(g.in->slotPrepared);
    EXPECT_FALSE(g.exists(std::string(kSlotWorkFile)));
    EXPECT_TRUE(planDocuments(g).empty());
  }
}

// Whatever stops a preparation half-way (a stalled download, the caller, a full disk),
// the live files are untouched, nothing can be activated, and the Installer's context is
// the caller's again.
TEST_F(SlotPrepareTest, AnInterruptedPreparationChangesNothing) {
  const std::string folder = servedFolder("prepare-interrupted");
  const SignedRelease r1 = testing::signRelease(1, kFiles1, folder);
  const SignedRelease r2 = testing::signRelease(2, kFiles2, folder);
  testing::publish(*origin, r2);
  const struct {
    const char* what;
    // "": no cancellation; else the phase at whose start the caller cancels.
    std::string cancelAt;
    // "": no stall; else the served path whose answer hangs.
    std::string stallAt;
    // "": no full disk; else the created paths that cannot be written.
    std::string fullAt;
    Error want;
  } cases[] = {
      {"a file download stalls for 600 s", "", r2.servedPath("Nimbaroca.exe"), "", errors::kNoProgress},
      {"the catalog download stalls for 600 s", "", folder + "/.release.json", "", errors::kNoProgress},
      {"cancelled during the inventory", "inventario", "", "", errors::kCanceled},
      {"cancelled during staging", "stage", "", "", errors::kCanceled},
      {"the disk fills up while staging", "", "", "/s/", kDiskFull},
      {"the disk fills up at the plan document", "", "", "plan.json", kDiskFull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ManualClock clock(kNowTime);
    SlotFolder g(*origin);
    g.useClock(clock);
    if (!c.fullAt.empty()) g.wrapRoot<FullDiskRoot>(c.fullAt);
    g.install(r1);
    const int before = c.stallAt.empty() ? 0 : origin->requests(c.stallAt);
    std::function<bool()> stalled;
    if (!c.stallAt.empty()) {
      // Held until the test lets go (or the origin stops): only the end of the
      // preparation's context can end the request.
      origin->setFault(c.stallAt, testing::OriginFault{.StallAfter = 0});
      stalled = [&] { return origin->requests(c.stallAt) > before; };
    }
    auto caller = withCancel(background());
    const auto live = g.liveTree();

    Outcome run;
    if (c.cancelAt.empty()) {
      run = prepareOnClock(g, clock, r2.catalogURL(*origin), caller.context, stalled);
    } else {
      run = prepare(g, r2.catalogURL(*origin), caller.context, [&](std::string_view phase) {
        if (phase == c.cancelAt) caller.cancel();
      });
    }
    if (!c.stallAt.empty()) {
      origin->setFault(c.stallAt, testing::OriginFault{});
#ifndef _WIN32
      // The origin program under Wine holds the request until it stops.
      origin->server()->releaseStalls();
#endif
    }
    ASSERT_TRUE(run.err);
    EXPECT_TRUE(is(run.err, c.want)) << run.err.text();
    EXPECT_FALSE(g.in->slotPrepared);
    EXPECT_EQ(run.release.Anchor, Anchor{});
    EXPECT_EQ(g.liveTree(), live);
    EXPECT_TRUE(planDocuments(g).empty());
    EXPECT_FALSE(g.in->Context.done()) << "the background context is back";
    caller.cancel();
  }
}

}  // namespace
}  // namespace alpha::alphaplan
