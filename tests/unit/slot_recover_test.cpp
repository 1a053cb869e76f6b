// Recovery, undo and rollback on real folders, with transactions prepared from the real
// HTTPS test origin and activations stopped by real file-operation failures: whatever
// the stop, recovery ends at exactly one release, and running it again changes nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include "alphaplan/installer.h"
#include "alphaplan/measurements.h"
#include "alphaplan/slot_commit.h"
#include "alphaplan/slot_files.h"
#include "alphaplan/slot_plan.h"
#include "alphaplan/slot_retention.h"
#include "alphaplan/update.h"
#include "base/format.h"
#include "crypto/sha256.h"
#include "json/json.h"
#include "platform/wrappers.h"
#include "support/durability.h"
#include "support/engine_fixture.h"
#include "support/fault_env.h"
#include "support/matchers.h"
#include "support/slot_fixture.h"
#include "support/test_origin.h"
#include "support/test_time.h"
#include "support/under_wine.h"

namespace alpha::alphaplan {
namespace {

namespace fs = std::filesystem;
using testing::IsOk;
using testing::ReleaseFiles;
using testing::SignedRelease;
using testing::SlotFolder;
using testing::TestOrigin;

// Release 1 as installed; release 2 replaces the client and twenty packs, adds a file
// (one in a new folder) and deletes one. Its plan has 24 changes: the client, the two
// additions, the twenty packs in catalog order, then the deletion.
ReleaseFiles files1() {
  ReleaseFiles f = {
      {"NimbarocaAlpha.exe", "launcher 1"},
      {"Nimbaroca.exe", "client 1"},
      {"data/keep.pak", "keep"},
      {"data/old.pak", "old"},
  };
  for (int i = 0; i < 20; ++i) f.emplace_back(format("data/p%d.pak", i), format("one %d", i));
  return f;
}
ReleaseFiles files2() {
  ReleaseFiles f = {
      {"NimbarocaAlpha.exe", "launcher 1"},
      {"Nimbaroca.exe", "client 2"},
      {"data/keep.pak", "keep"},
      {"data/new.pak", "new"},
      {"data/maps/m.pak", "map"},
  };
  for (int i = 0; i < 20; ++i) f.emplace_back(format("data/p%d.pak", i), format("two %d", i));
  return f;
}
ReleaseFiles withLauncher(ReleaseFiles files, const std::string& content) {
  for (auto& [path, c] : files) {
    if (path == kLauncherPath) c = content;
  }
  return files;
}

// The files of the live folder (folders left aside: a folder that activation created
// stays behind, empty, when the change is undone): path -> SHA-256.
std::map<std::string, std::string> liveFiles(const SlotFolder& g) {
  std::map<std::string, std::string> files;
  for (auto& [path, digest] : g.liveTree()) {
    if (digest != "folder") files.emplace(path, digest);
  }
  return files;
}
std::map<std::string, std::string> filesOf(const ReleaseFiles& release) {
  std::map<std::string, std::string> files;
  for (const auto& [path, content] : release) files.emplace(path, sha256Hex(asBytes(content)));
  return files;
}

// Every file and folder, .update included: path -> digest or "folder".
std::map<std::string, std::string> wholeTree(const SlotFolder& g) {
  std::map<std::string, std::string> tree;
  for (const auto& e : fs::recursive_directory_iterator(g.dir.path())) {
    const std::string rel = fs::relative(e.path(), g.dir.path()).generic_string();
    if (e.is_directory()) {
      tree[rel] = "folder";
      continue;
    }
    std::ifstream in(e.path(), std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    tree[rel] = sha256Hex(asBytes(content));
  }
  return tree;
}

std::optional<std::string> contentAt(const SlotFolder& g, const std::string& rel) {
  if (!fs::is_regular_file(g.dir / rel)) return std::nullopt;
  return g.dir.read(rel);
}

void removeFile(const SlotFolder& g, const std::string& rel) {
  std::error_code ec;
  fs::remove(g.dir / rel, ec);
  ASSERT_FALSE(ec) << rel << ": " << ec.message();
}

std::optional<slotDecision> journalOf(SlotFolder& g) {
  auto j = slotReadJournal(*g.in);
  EXPECT_TRUE(j.has_value()) << j.error().text();
  return j.value_or(std::nullopt);
}

std::optional<slotState> activeOf(SlotFolder& g) {
  auto a = slotCurrent(*g.in);
  EXPECT_TRUE(a.has_value()) << a.error().text();
  return a.value_or(std::nullopt);
}

bool sameState(const std::optional<slotState>& a, const slotState& b) {
  return a && a->Active.Release == b.Active.Release && a->Active.Anchor == b.Active.Anchor && a->Hold == b.Hold;
}

std::string textOf(const Error& err) { return err ? err.text() : "success"; }

using testing::underWine;

const Error kDenied = Error::make("operacion denegada");

// Fails the rename of one source path and the removal of one path; everything else
// goes through.
class RefuseRoot final : public platform::RootWrapper {
 public:
  RefuseRoot(platform::RootPtr target, std::string renameFrom, std::string removed = "")
      : RootWrapper(std::move(target)), renameFrom_(std::move(renameFrom)), removed_(std::move(removed)) {}
  Error rename(std::string_view from, std::string_view to, platform::AtTarget atTarget) override {
    if (from == renameFrom_) return kDenied;
    return RootWrapper::rename(from, to, atTarget);
  }
  Error remove(std::string_view path) override {
    if (path == removed_) return kDenied;
    return RootWrapper::remove(path);
  }

 private:
  std::string renameFrom_;
  std::string removed_;
};

class SlotRecoverTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { origin = new TestOrigin(); }
  static void TearDownTestSuite() {
    delete origin;
    origin = nullptr;
  }
  void SetUp() override {
    if (!*origin) GTEST_SKIP() << origin->reason();
  }

  static std::string servedFolder(std::string_view name) {
    origin->folder(name);
    return "/" + std::string(name);
  }

  // g standing on `installed` with a transaction prepared to `offered`; before runs on
  // the folder just before preparing.
  static void prepare(SlotFolder& g, const SignedRelease& installed, const SignedRelease& offered,
                      const std::function<void(SlotFolder&)>& before = {}) {
    testing::publish(*origin, offered);
    g.install(installed);
    if (before) before(g);
    Active release;
    Manifest catalog;
    ASSERT_THAT(g.in->PrepareSlotFromOrigin(background(), offered.catalogURL(*origin), release, catalog), IsOk());
    ASSERT_TRUE(g.in->slotPrepared);
  }

  // Activation of g's prepared transaction that is made to stop (with kDenied) by the
  // given refusal; the Installer is then reopened without it.
  static Error stoppedActivation(SlotFolder& g, const SignedRelease& to, const std::string& renameFrom,
                                 const std::string& removed = "", const std::function<Error()>& ack = {}) {
    const bool self = g.in->slotPrepared && g.in->slotPrepared->selfChange() != nullptr;
    g.wrapRoot<RefuseRoot>(renameFrom, removed);
    Error err = g.in->Activate(releaseOf(to), self, ack);
    g.reopen();
    return err;
  }

  static Active releaseOf(const SignedRelease& r) { return Active{".", r.anchor}; }

  static TestOrigin* origin;
};

TestOrigin* SlotRecoverTest::origin = nullptr;

TEST_F(SlotRecoverTest, WithoutAJournalNothingIsTouched) {
  const SignedRelease r1 = testing::signRelease(1, files1(), servedFolder("recover-none"));
  SlotFolder g(*origin);
  g.install(r1);
  const auto before = wholeTree(g);
  std::vector<std::string> phases;
  g.in->UpdatePhase = [&](std::string_view p) { phases.emplace_back(p); };
  EXPECT_THAT(g.in->Recover(), IsOk());
  EXPECT_EQ(wholeTree(g), before);
  EXPECT_TRUE(phases.empty());
}

// The move pass stops at the tenth change (its live file already in the backup tree, the
// staged file not yet in place) with one move worker, so the nine before it are fully
// moved and the rest untouched. Recovery runs after the catalogs have expired.
TEST_F(SlotRecoverTest, AMovePassStoppedHalfwayIsUndoneExactly) {
  const std::string folder = servedFolder("recover-halfway");
  const SignedRelease r1 = testing::signRelease(1, files1(), folder);
  const SignedRelease r2 = testing::signRelease(2, files2(), folder);
  testing::StillClock clock;
  SlotFolder g(*origin);
  g.useClock(clock);
  prepare(g, r1, r2);
  const slotPlan plan = *g.in->slotPrepared;
  ASSERT_EQ(plan.Changes.size(), 24u);
  const slotChange& tenth = plan.Changes[9];
  ASSERT_TRUE(tenth.Old && tenth.New) << tenth.Path;
  g.in->MoveWorkers = 1;

  Error err = stoppedActivation(g, r2, plan.stage(tenth.Path));
  ASSERT_TRUE(is(err, kDenied)) << textOf(err);
  ASSERT_TRUE(journalOf(g));
  ASSERT_EQ(contentAt(g, plan.backup(tenth.Path)), r1.content(tenth.Path));
  ASSERT_EQ(contentAt(g, plan.Changes[8].Path), r2.content(plan.Changes[8].Path));

  clock.set(testing::kNowTime + std::chrono::hours(72));
  std::vector<std::string> phases;
  g.in->UpdatePhase = [&](std::string_view p) { phases.emplace_back(p); };
  ASSERT_THAT(g.in->Recover(), IsOk());
  g.in->UpdatePhase = nullptr;
  EXPECT_EQ(phases, std::vector<std::string>{"recuperacion"});

  EXPECT_EQ(liveFiles(g), filesOf(r1.files));
  EXPECT_TRUE(sameState(activeOf(g), plan.Previous));
  EXPECT_FALSE(journalOf(g));
  EXPECT_FALSE(g.exists(std::string(kJournalFile)));
  // Every new content is staged again and the backup tree holds nothing.
  for (const slotChange& c : plan.Changes) {
    SCOPED_TRACE(c.Path);
    EXPECT_FALSE(contentAt(g, plan.backup(c.Path)));
    if (c.New) {
      EXPECT_EQ(contentAt(g, plan.stage(c.Path)), r2.content(c.Path));
    }
  }
  EXPECT_EQ(slotRef(*g.in, kSlotWorkFile).value_or(""), plan.ID);

  // Recovery again finds nothing to do.
  const auto recovered = wholeTree(g);
  EXPECT_THAT(g.in->Recover(), IsOk());
  EXPECT_EQ(wholeTree(g), recovered);

  // The same transaction can be applied again, within its catalogs' validity.
  clock.set(testing::kNowTime);
  ASSERT_THAT(g.in->Activate(releaseOf(r2), false), IsOk());
  EXPECT_EQ(liveFiles(g), filesOf(r2.files));
}

TEST_F(SlotRecoverTest, ARefusedAcknowledgementIsUndoneAndThePointerRestored) {
  const std::string folder = servedFolder("recover-ack");
  const SignedRelease r1 = testing::signRelease(1, files1(), folder);
  const SignedRelease r2 = testing::signRelease(2, files2(), folder);
  SlotFolder g(*origin);
  prepare(g, r1, r2);
  const slotPlan plan = *g.in->slotPrepared;
  Error err = g.in->Activate(releaseOf(r2), false, [] { return kDenied; });
  ASSERT_TRUE(is(err, kDenied)) << textOf(err);
  ASSERT_TRUE(sameState(activeOf(g), plan.Next));
  ASSERT_EQ(journalOf(g)->Phase, "apply");

  ASSERT_THAT(g.in->Recover(), IsOk());
  EXPECT_EQ(liveFiles(g), filesOf(r1.files));
  EXPECT_TRUE(sameState(activeOf(g), plan.Previous));
  EXPECT_FALSE(journalOf(g));
  // The installed release verifies against its own catalog again.
  EXPECT_THAT(g.in->VerifyRelease(".", r1.anchor.Sequence, r1.anchor.Digest), IsOk());
}

// A transaction that began before any pointer existed (a kit's first update) is undone
// to the kit's base state, which the pointer then names.
TEST_F(SlotRecoverTest, AnUndoneFirstUpdateLeavesThePointerAtTheKitsBase) {
  const std::string folder = servedFolder("recover-kit");
  const SignedRelease r1 = testing::signRelease(1, files1(), folder);
  const SignedRelease r2 = testing::signRelease(2, files2(), folder);
  testing::publish(*origin, r2);
  SlotFolder g(*origin);
  g.kit(r1);
  Active release;
  Manifest catalog;
  ASSERT_THAT(g.in->PrepareSlotFromOrigin(background(), r2.catalogURL(*origin), release, catalog), IsOk());
  const slotPlan plan = *g.in->slotPrepared;
  ASSERT_FALSE(g.exists(std::string(kActiveFile)));
  Error err = stoppedActivation(g, r2, plan.stage(plan.Changes[3].Path));
  ASSERT_TRUE(is(err, kDenied)) << textOf(err);

  ASSERT_THAT(g.in->Recover(), IsOk());
  EXPECT_EQ(liveFiles(g), filesOf(r1.files));
  EXPECT_TRUE(sameState(activeOf(g), newSlotState(r1.anchor)));
  EXPECT_FALSE(journalOf(g));
}

// The commit record was written, then the bookkeeping failed: recovery verifies the
// tree and finishes. A release change becomes the rollback point and retires the tree
// it replaces; a repair keeps the rollback point and stays the prepared work.
TEST_F(SlotRecoverTest, ACommittedTransactionIsFinished) {
  const std::string folder = servedFolder("recover-commit");
  const SignedRelease r1 = testing::signRelease(1, files1(), folder);
  const SignedRelease r2 = testing::signRelease(2, files2(), folder);
  const std::string earlier(32, 'c');
  const struct {
    const char* what;
    const SignedRelease& offered;
    // The operation that stops the bookkeeping.
    std::string renameFrom;
    std::string removed;
  } cases[] = {
      {"release change", r2, std::string(kSlotPreviousFile) + ".tmp", ""},
      {"repair", r1, "", std::string(kJournalFile)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SlotFolder g(*origin);
    prepare(g, r1, c.offered, [&](SlotFolder& f) {
      f.write("data/p3.pak", "damaged");
      f.write(format("%s/%s/b/Nimbaroca.exe", kTransactionsFolder, earlier), "client 0");
      ASSERT_FALSE(f.in->json(kSlotPreviousFile, slotReference{2, earlier}));
    });
    const slotPlan plan = *g.in->slotPrepared;
    Error err = stoppedActivation(g, c.offered, c.renameFrom, c.removed);
    ASSERT_TRUE(is(err, kDenied)) << textOf(err);
    ASSERT_EQ(journalOf(g)->Phase, "commit");

    ASSERT_THAT(g.in->Recover(), IsOk());
    EXPECT_EQ(liveFiles(g), filesOf(c.offered.files));
    EXPECT_TRUE(sameState(activeOf(g), plan.Next));
    EXPECT_FALSE(journalOf(g));
    const bool change = &c.offered == &r2;
    EXPECT_EQ(slotRef(*g.in, kSlotPreviousFile).value_or(""), change ? plan.ID : earlier);
    EXPECT_EQ(slotRef(*g.in, kSlotWorkFile).value_or("none"), change ? "" : plan.ID);
    EXPECT_EQ(g.exists(format("%s/%s", kRetiredFolder, earlier)), change);
    EXPECT_EQ(g.exists(format("%s/%s", kTransactionsFolder, earlier)), !change);
    EXPECT_THAT(g.in->Recover(), IsOk());
  }
}

// What recovery refuses: each leaves the whole folder as it was.
TEST_F(SlotRecoverTest, RecoveryRefusesWhatDoesNotAddUp) {
  const std::string folder = servedFolder("recover-refuse");
  const SignedRelease r1 = testing::signRelease(1, files1(), folder);
  const SignedRelease r2 = testing::signRelease(2, files2(), folder);
  const SignedRelease r3 = testing::signRelease(3, files2(), folder + "-3");
  const SignedRelease r2self = testing::signRelease(2, withLauncher(files2(), "launcher 2"), folder + "-self");
  const auto journal = [](std::string phase, bool self) {
    return [phase, self](SlotFolder& g, const slotPlan& p) {
      ASSERT_FALSE(g.in->json(kJournalFile, slotDecision{2, p.ID, phase, self}));
    };
  };
  const struct {
    const char* what;
    std::function<void(SlotFolder&, const slotPlan&)> change;
    Error want;
    // A part of the error's text, when it names something.
    std::string names;
    // The transaction replaces the launcher.
    bool selfPlan;
  } cases[] = {
      {"an unreadable journal", [](SlotFolder& g, const slotPlan&) { g.write(std::string(kJournalFile), "{"); },
       errors::kRejected, "", false},
      {"a journal of an unknown phase", journal("done", false), errors::kRejected, "", false},
      {"a journal of the older layout",
       [&](SlotFolder& g, const slotPlan&) {
         g.write(std::string(kJournalFile),
                 format(R"({"previous":{},"next":{"release":".update/releases/%d-%s","anchor":%s},"self":false})",
                        r2.anchor.Sequence, r2.anchor.Digest, json::encode(r2.anchor)));
       },
       errors::kOldScheme, "", false},
      {"a journal whose plan is gone", [](SlotFolder& g, const slotPlan& p) { removeFile(g, p.document()); },
       errors::kRejected, "", false},
      {"a journal that claims a self change", journal("apply", true), errors::kRejected, "", false},
      {"a journal that denies the plan's self change", journal("apply", false), errors::kRejected,
       "no coinciden en el lanzador", true},
      {"a pointer at neither release",
       [&](SlotFolder& g, const slotPlan&) { ASSERT_FALSE(g.in->json(kActiveFile, newSlotState(r3.anchor))); },
       errors::kRejected, "", false},
      {"a pointer at the new release with another hold",
       [&](SlotFolder& g, const slotPlan& p) {
         slotState held = p.Next;
         held.Hold = r3.anchor;
         ASSERT_FALSE(g.in->json(kActiveFile, held));
       },
       errors::kRejected, "ni la anterior ni la nueva", false},
      {"a pointer that does not read", [](SlotFolder& g, const slotPlan&) { g.write(std::string(kActiveFile), "[]"); },
       errors::kRejected, "", false},
      {"a plan that its catalogs contradict",
       [](SlotFolder& g, const slotPlan& p) {
         slotPlan changed = p;
         changed.Changes.pop_back();  // forgets the deletion
         ASSERT_FALSE(g.in->json(p.document(), changed));
       },
       errors::kRejected, "", false},
      {"a committed journal while the pointer is still the previous release",
       [&](SlotFolder& g, const slotPlan& p) {
         journal("commit", false)(g, p);
         ASSERT_FALSE(g.in->json(kActiveFile, p.Previous));
       },
       errors::kRejected, "", false},
      {"a committed journal over a damaged file",
       [&](SlotFolder& g, const slotPlan& p) {
         journal("commit", false)(g, p);
         g.write("data/p7.pak", "two 7 damaged");
       },
       errors::kRejected, "inventario activo data/p7.pak", false},
      {"a committed journal with a deleted file back",
       [&](SlotFolder& g, const slotPlan& p) {
         journal("commit", false)(g, p);
         g.write("data/old.pak", "old");
       },
       errors::kRejected, "data/old.pak", false},
      {"a live file replaced by the player", [](SlotFolder& g, const slotPlan&) { g.write("data/p0.pak", "mine"); },
       errors::kRejected, "recuperacion data/p0.pak: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SlotFolder g(*origin);
    const SignedRelease& offered = c.selfPlan ? r2self : r2;
    prepare(g, r1, offered);
    const slotPlan plan = *g.in->slotPrepared;
    ASSERT_EQ(plan.selfChange() != nullptr, c.selfPlan);
    // Fully applied, pointer switched, acknowledgement refused: journal "apply". A self
    // plan stops at the launcher's own replacement instead, which Wine could not make.
    const Error stopped =
        c.selfPlan ? stoppedActivation(g, offered, plan.stage(std::string(kLauncherPath)), "", [] { return Error(); })
                   : g.in->Activate(releaseOf(offered), false, [] { return kDenied; });
    ASSERT_TRUE(is(stopped, kDenied)) << textOf(stopped);
    c.change(g, plan);
    const bool undoStarts = std::string_view(c.what) == "a live file replaced by the player";
    const auto before = wholeTree(g);

    Error err = g.in->Recover();
    EXPECT_TRUE(is(err, c.want)) << textOf(err);
    if (!c.names.empty()) {
      EXPECT_NE(textOf(err).find(c.names), std::string::npos) << textOf(err);
    }
    if (undoStarts) {
      // Undone from the last change back to the one that failed; the journal stays.
      EXPECT_EQ(journalOf(g)->Phase, "apply");
      EXPECT_EQ(contentAt(g, "data/old.pak"), "old");
      EXPECT_EQ(contentAt(g, "data/p19.pak"), "one 19");
      EXPECT_EQ(contentAt(g, "data/p0.pak"), "mine");
      EXPECT_EQ(contentAt(g, "Nimbaroca.exe"), "client 2");
      // Once the player's file is out of the way, a later recovery goes on from there.
      g.write("data/p0.pak", "two 0");
      ASSERT_THAT(g.in->Recover(), IsOk());
      EXPECT_EQ(liveFiles(g), filesOf(r1.files));
      EXPECT_TRUE(sameState(activeOf(g), plan.Previous));
    } else {
      EXPECT_EQ(wholeTree(g), before);
    }
  }
}

// Recovery itself stopped at each of its own file operations: the next recovery still
// reaches exactly the previous release.
TEST_F(SlotRecoverTest, AnInterruptedRecoveryIsCompletedByTheNext) {
  const std::string folder = servedFolder("recover-twice");
  // A replacement, an addition in a new folder and a deletion: every kind of undo, in
  // few operations.
  const SignedRelease r1 = testing::signRelease(
      1, {{"NimbarocaAlpha.exe", "launcher 1"}, {"Nimbaroca.exe", "client 1"}, {"data/old.pak", "old"}}, folder);
  const SignedRelease r2 = testing::signRelease(
      2, {{"NimbarocaAlpha.exe", "launcher 1"}, {"Nimbaroca.exe", "client 2"}, {"data/maps/m.pak", "map"}}, folder);
  SlotFolder prepared(*origin);
  prepare(prepared, r1, r2);
  const slotPlan plan = *prepared.in->slotPrepared;
  ASSERT_TRUE(is(prepared.in->Activate(releaseOf(r2), false, [] { return kDenied; }), kDenied));
  prepared.close();

  testing::FaultEnv fault(platform::systemEnv());
  auto copy = [&](SlotFolder& g) {
    for (const auto& e : fs::recursive_directory_iterator(prepared.dir.path())) {
      const fs::path to = g.dir / fs::relative(e.path(), prepared.dir.path()).generic_string();
      if (e.is_directory()) {
        fs::create_directories(to);
      } else {
        fs::copy_file(e.path(), to, fs::copy_options::overwrite_existing);
      }
    }
    g.engine.wrapRoot = [&](platform::RootPtr root) { return fault.wrap(std::move(root)); };
    g.reopen();
    g.engine.wrapRoot = nullptr;
  };

  uint64_t total = 0;
  {
    SlotFolder g(*origin);
    copy(g);
    fault.disarm();
    ASSERT_THAT(g.in->Recover(), IsOk());
    total = fault.count();
    EXPECT_EQ(liveFiles(g), filesOf(r1.files));

    // Nothing undoes a rename once the journal is gone, so a power cut must not lose
    // one: both folders of every rename are synced after it and before that removal.
    const std::vector<std::string> ops = fault.operations();
    const std::size_t gone = testing::findOperation(ops, "remove " + std::string(kJournalFile));
    ASSERT_LT(gone, ops.size());
    EXPECT_THAT(testing::unsyncedBefore(ops, 0, gone), ::testing::IsEmpty());
    const auto renames = std::count_if(ops.begin(), ops.begin() + static_cast<std::ptrdiff_t>(gone),
                                       [](const std::string& op) { return op.starts_with("rename "); });
    EXPECT_GT(renames, 3);  // the undo's own and the pointer's, not an empty pass
  }
  ASSERT_GE(total, plan.Changes.size());

  for (uint64_t n = 1; n <= total; ++n) {
    SCOPED_TRACE(format("stopped at operation %d of %d", n, total));
    SlotFolder g(*origin);
    copy(g);
    fault.arm(n, testing::FaultEnv::Fault::Error);
    Error first = g.in->Recover();
    ASSERT_TRUE(fault.fired());
    fault.disarm();
    g.reopen();
    Error second = g.in->Recover();
    ASSERT_THAT(second, IsOk()) << "first: " << textOf(first);
    EXPECT_EQ(liveFiles(g), filesOf(r1.files));
    EXPECT_TRUE(sameState(activeOf(g), plan.Previous));
    EXPECT_FALSE(journalOf(g));
  }
}

// One change at a time, in every state its three slots (live, backup, stage) can be
// found in: the states a move can leave are undone, and undoing again is harmless;
// anything else is refused and left as found.
TEST_F(SlotRecoverTest, UndoingOneChangeFollowsWhatIsOnDisk) {
  const std::string folder = servedFolder("recover-undo");
  const SignedRelease r1 = testing::signRelease(1, files1(), folder);
  const SignedRelease r2 = testing::signRelease(2, files2(), folder);
  const SignedRelease r2self = testing::signRelease(2, withLauncher(files2(), "launcher 2"), folder + "-self");
  SlotFolder plain(*origin);
  prepare(plain, r1, r2);
  SlotFolder self(*origin);
  prepare(self, r1, r2self);

  enum Slot { None, Old, New, Other };
  const struct {
    const char* what;
    bool launcher;
    std::string path;
    Slot live, backup, stage;
    bool undone;
    // The slots afterwards (as found when refused).
    Slot liveAfter, backupAfter, stageAfter;
    // A part of the refusal's text.
    std::string why;
  } cases[] = {
      {"replace not moved", false, "Nimbaroca.exe", Old, None, New, true, Old, None, New, ""},
      {"replace not moved, nothing staged", false, "Nimbaroca.exe", Old, None, None, true, Old, None, None, ""},
      {"replace backed up", false, "Nimbaroca.exe", None, Old, New, true, Old, None, New, ""},
      {"replace fully moved", false, "Nimbaroca.exe", New, Old, None, true, Old, None, New, ""},
      {"replace with the player's file live", false, "Nimbaroca.exe", Other, Old, None, false, Other, Old, None,
       "no es el anterior ni el nuevo"},
      {"replace whose old content is gone", false, "Nimbaroca.exe", None, None, New, false, None, None, New,
       "ni instalado ni respaldado"},
      {"replace with a stranger's backup", false, "Nimbaroca.exe", Old, Other, New, false, Old, Other, New,
       "no es el contenido anterior"},
      {"replace with a stranger's staged file", false, "Nimbaroca.exe", New, Old, Other, false, New, Old, Other,
       "no es el contenido nuevo"},
      {"replace backed up with a stranger's staged file", false, "Nimbaroca.exe", None, Old, Other, false, None, Old,
       Other, "no es el contenido nuevo"},
      {"replace moved and staged again", false, "Nimbaroca.exe", New, Old, New, false, New, Old, New,
       "sigue preparado"},
      {"replace live and backed up at once", false, "Nimbaroca.exe", Old, Old, New, false, Old, Old, New,
       "instalado y respaldado a la vez"},
      {"add not moved", false, "data/new.pak", None, None, New, true, None, None, New, ""},
      {"add moved", false, "data/maps/m.pak", New, None, None, true, None, None, New, ""},
      {"add with a stranger's backup", false, "data/new.pak", New, Other, None, false, New, Other, None,
       "no es el contenido anterior"},
      {"delete not moved", false, "data/old.pak", Old, None, None, true, Old, None, None, ""},
      {"delete moved", false, "data/old.pak", None, Old, None, true, Old, None, None, ""},
      {"delete moved with a stray staged file", false, "data/old.pak", None, Old, Other, false, None, Old, Other,
       "no es el contenido nuevo"},
      {"delete with the file back", false, "data/old.pak", Other, Old, None, false, Other, Old, None,
       "no es el anterior ni el nuevo"},
      {"launcher not replaced", true, "NimbarocaAlpha.exe", Old, None, New, true, Old, None, New, ""},
      {"launcher copied, not replaced", true, "NimbarocaAlpha.exe", Old, Old, New, true, Old, Old, New, ""},
      {"launcher replaced", true, "NimbarocaAlpha.exe", New, Old, None, true, Old, None, None, ""},
      {"launcher backed up with a stranger's staged file", true, "NimbarocaAlpha.exe", None, Old, Other, false, None,
       Old, Other, "no es el contenido nuevo"},
      {"launcher replaced, copy lost", true, "NimbarocaAlpha.exe", New, None, None, false, New, None, None,
       "ni instalado ni respaldado"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SlotFolder& g = c.launcher ? self : plain;
    const SignedRelease& next = c.launcher ? r2self : r2;
    const slotPlan& plan = *g.in->slotPrepared;
    const slotChange* change = nullptr;
    for (const slotChange& ch : plan.Changes) {
      if (ch.Path == c.path) change = &ch;
    }
    ASSERT_NE(change, nullptr);
    const auto contentOf = [&](Slot s) -> std::optional<std::string> {
      switch (s) {
        case None: return std::nullopt;
        case Old: return r1.content(c.path);
        case New: return next.content(c.path);
        case Other: return std::string("someone else's");
      }
      return std::nullopt;
    };
    const std::string paths[] = {c.path, plan.backup(c.path), plan.stage(c.path)};
    const auto set = [&](const std::string& rel, Slot s) {
      if (auto content = contentOf(s)) {
        g.write(rel, *content);
      } else {
        removeFile(g, rel);
      }
    };
    set(paths[0], c.live);
    set(paths[1], c.backup);
    set(paths[2], c.stage);
    const auto expectSlots = [&] {
      EXPECT_EQ(contentAt(g, paths[0]), contentOf(c.liveAfter)) << "live";
      EXPECT_EQ(contentAt(g, paths[1]), contentOf(c.backupAfter)) << "backup";
      EXPECT_EQ(contentAt(g, paths[2]), contentOf(c.stageAfter)) << "stage";
    };

    Error err = slotUndo(*g.in, plan, *change);
    if (c.undone) {
      EXPECT_THAT(err, IsOk());
      expectSlots();
      EXPECT_THAT(slotUndo(*g.in, plan, *change), IsOk()) << "again";
    } else {
      EXPECT_TRUE(is(err, errors::kRejected)) << textOf(err);
      EXPECT_NE(textOf(err).find(c.why), std::string::npos) << textOf(err);
    }
    expectSlots();
  }
}

// The launcher's own replacement stopped after its backup copy: the old executable is
// still live, so recovery leaves it and the copy alone and undoes the rest. The copy
// then occupies the backup slot, so that transaction is not applied again; the next
// preparation discards it and stages anew.
TEST_F(SlotRecoverTest, ASelfChangeStoppedAfterTheCopyKeepsTheLiveExecutable) {
  const std::string folder = servedFolder("recover-self");
  const SignedRelease r1 = testing::signRelease(1, files1(), folder);
  const SignedRelease r2 = testing::signRelease(2, withLauncher(files2(), "launcher 2"), folder);
  SlotFolder g(*origin);
  prepare(g, r1, r2);
  const slotPlan plan = *g.in->slotPrepared;
  const std::string launcherStage = plan.stage(std::string(kLauncherPath));
  Error err = stoppedActivation(g, r2, launcherStage, "", [] { return Error(); });
  ASSERT_TRUE(is(err, kDenied)) << textOf(err);
  ASSERT_EQ(contentAt(g, plan.backup(std::string(kLauncherPath))), "launcher 1");
  EXPECT_EQ(g.in->PendingSelf().value_or(false), true);

  ASSERT_THAT(g.in->Recover(), IsOk());
  EXPECT_EQ(liveFiles(g), filesOf(r1.files));
  EXPECT_EQ(contentAt(g, plan.backup(std::string(kLauncherPath))), "launcher 1");
  EXPECT_EQ(contentAt(g, launcherStage), "launcher 2");
  EXPECT_TRUE(sameState(activeOf(g), plan.Previous));
  EXPECT_FALSE(journalOf(g));
  EXPECT_EQ(g.in->PendingSelf().value_or(true), false);

  const auto recovered = wholeTree(g);
  Error again = g.in->Activate(releaseOf(r2), true, [] { return Error(); });
  EXPECT_TRUE(is(again, errors::kRejected)) << textOf(again);
  EXPECT_EQ(wholeTree(g), recovered);

  Active release;
  Manifest catalog;
  ASSERT_THAT(g.in->PrepareSlotFromOrigin(background(), r2.catalogURL(*origin), release, catalog), IsOk());
  ASSERT_TRUE(g.in->slotPrepared);
  const slotPlan anew = *g.in->slotPrepared;
  EXPECT_NE(anew.ID, plan.ID);
  EXPECT_FALSE(g.exists(plan.tree()));
  EXPECT_FALSE(g.exists(anew.tree() + "/b"));
  EXPECT_EQ(contentAt(g, anew.stage(std::string(kLauncherPath))), "launcher 2");
  if (underWine()) return;
  ASSERT_THAT(g.in->Activate(releaseOf(r2), true, [] { return Error(); }), IsOk());
  EXPECT_EQ(liveFiles(g), filesOf(r2.files));
  EXPECT_FALSE(journalOf(g));
}

TEST_F(SlotRecoverTest, PendingSelfOnlyWhileTheLauncherIsBeingReplaced) {
  SlotFolder g(*origin);
  const std::string id(32, 'a');
  const struct {
    const char* what;
    std::optional<slotDecision> journal;
    bool want;
  } cases[] = {
      {"no journal", std::nullopt, false},
      {"apply with self", slotDecision{2, id, "apply", true}, true},
      {"commit with self", slotDecision{2, id, "commit", true}, false},
      {"apply without self", slotDecision{2, id, "apply", false}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.journal) {
      ASSERT_FALSE(g.in->json(kJournalFile, *c.journal));
    } else if (g.exists(std::string(kJournalFile))) {
      removeFile(g, std::string(kJournalFile));
    }
    auto pending = g.in->PendingSelf();
    ASSERT_THAT(pending, IsOk());
    EXPECT_EQ(*pending, c.want);
  }
  g.write(std::string(kJournalFile), R"({"schema":2,"id":"x","phase":"apply","self":true})");
  auto pending = g.in->PendingSelf();
  ASSERT_FALSE(pending.has_value());
  EXPECT_TRUE(is(pending.error(), errors::kRejected)) << pending.error().text();
}

// A→B, then back: A is installed again from B's backup tree, byte for byte, with B on
// hold; an origin that still offers B then only repairs A.
TEST_F(SlotRecoverTest, RollbackRestoresThePreviousReleaseAndHoldsTheNewer) {
  const std::string folder = servedFolder("recover-rollback");
  const SignedRelease r1 = testing::signRelease(1, files1(), folder);
  const SignedRelease r2 = testing::signRelease(2, files2(), folder);
  SlotFolder g(*origin);
  prepare(g, r1, r2);
  const slotPlan forward = *g.in->slotPrepared;
  ASSERT_TRUE(forward.Rollbackable);
  ASSERT_THAT(g.in->Activate(releaseOf(r2), false), IsOk());
  auto target = g.in->PrepareRollback();
  ASSERT_THAT(target, IsOk());
  EXPECT_EQ(target->Release, ".");
  EXPECT_EQ(target->Anchor, r1.anchor);
  ASSERT_TRUE(g.in->slotPrepared);
  const slotPlan back = *g.in->slotPrepared;
  EXPECT_EQ(back.Next.Hold, std::optional<Anchor>(r2.anchor));
  EXPECT_EQ(back.Retired, forward.ID);
  // Copied, not moved: the rollback point is whole until the rollback commits.
  EXPECT_EQ(contentAt(g, forward.backup("Nimbaroca.exe")), "client 1");

  ASSERT_THAT(g.in->Activate(*target, false), IsOk());
  EXPECT_EQ(liveFiles(g), filesOf(r1.files));
  auto active = activeOf(g);
  ASSERT_TRUE(active);
  EXPECT_EQ(active->Active.Anchor, r1.anchor);
  EXPECT_EQ(active->Hold, std::optional<Anchor>(r2.anchor));
  EXPECT_EQ(slotRef(*g.in, kSlotPreviousFile).value_or(""), back.ID);
  EXPECT_TRUE(g.exists(format("%s/%s", kRetiredFolder, forward.ID)));
  // The rollback's own backup tree now holds release 2.
  EXPECT_EQ(contentAt(g, back.backup("Nimbaroca.exe")), "client 2");

  // The origin still offers release 2: a damaged file of release 1 is repaired (from
  // release 1's published files), and release 2 is not installed again.
  for (const auto& [path, content] : r1.files) origin->write(r1.servedPath(path), content);
  g.write("data/p4.pak", "damaged");
  Active release;
  Manifest catalog;
  ASSERT_THAT(g.in->PrepareSlotFromOrigin(background(), r2.catalogURL(*origin), release, catalog), IsOk());
  EXPECT_EQ(release.Anchor, r1.anchor);
  ASSERT_TRUE(g.in->slotPrepared);
  ASSERT_EQ(g.in->slotPrepared->Changes.size(), 1u);
  EXPECT_EQ(g.in->slotPrepared->Changes[0].Action, "repair");
  EXPECT_EQ(g.in->slotPrepared->Changes[0].Path, "data/p4.pak");
  EXPECT_TRUE(sameState(g.in->slotPrepared->Next, *active));
}

// A→B, then C prepared but never applied: C is the highest release seen, so the rollback
// to A holds C, and activation accepts that hold.
TEST_F(SlotRecoverTest, RollbackHoldsAReleaseOnlyPreparedSince) {
  const std::string folder = servedFolder("recover-rollback-prepared");
  const SignedRelease r1 = testing::signRelease(1, files1(), folder);
  const SignedRelease r2 = testing::signRelease(2, files2(), folder);
  ReleaseFiles files3 = files2();
  for (auto& [path, content] : files3) {
    if (path == "Nimbaroca.exe") content = "client 3";
  }
  const SignedRelease r3 = testing::signRelease(3, files3, folder + "-3");
  SlotFolder g(*origin);
  prepare(g, r1, r2);
  ASSERT_THAT(g.in->Activate(releaseOf(r2), false), IsOk());
  testing::publish(*origin, r3);
  Active release;
  Manifest catalog;
  ASSERT_THAT(g.in->PrepareSlotFromOrigin(background(), r3.catalogURL(*origin), release, catalog), IsOk());
  ASSERT_EQ(release.Anchor, r3.anchor);

  auto target = g.in->PrepareRollback();
  ASSERT_THAT(target, IsOk());
  EXPECT_EQ(target->Anchor, r1.anchor);
  ASSERT_TRUE(g.in->slotPrepared);
  EXPECT_EQ(g.in->slotPrepared->Next.Hold, std::optional<Anchor>(r3.anchor));
  ASSERT_THAT(g.in->Activate(*target, false), IsOk());
  EXPECT_EQ(liveFiles(g), filesOf(r1.files));
  auto active = activeOf(g);
  ASSERT_TRUE(active);
  EXPECT_EQ(active->Active.Anchor, r1.anchor);
  EXPECT_EQ(active->Hold, std::optional<Anchor>(r3.anchor));
}

TEST_F(SlotRecoverTest, RollbackRefusesWithoutASoundRollbackPoint) {
  const std::string folder = servedFolder("recover-rollback-refuse");
  const SignedRelease r1 = testing::signRelease(1, files1(), folder);
  // Release 2's catalog outlives release 1's: between the two expiries only the catalog
  // of the release to return to is out of its window.
  const SignedRelease r2 =
      testing::signRelease(2, files2(), folder, [](Manifest& m) { m.ExpiresAt = testing::kNow + 7 * 86400; });
  const SignedRelease r3 = testing::signRelease(3, files2(), folder + "-3");
  const struct {
    const char* what;
    // Damages release 1 before the update to release 2.
    bool damagedBefore;
    std::function<void(SlotFolder&, const slotPlan&)> change;
    Error want;
  } cases[] = {
      {"right after an install", false,
       [](SlotFolder& g, const slotPlan&) { removeFile(g, std::string(kSlotPreviousFile)); }, errors::kNoPrevious},
      {"an unreadable rollback point", false,
       [](SlotFolder& g, const slotPlan&) { g.write(std::string(kSlotPreviousFile), "{}"); }, errors::kNoPrevious},
      {"an update that was not rollbackable", true, nullptr, errors::kPreviousNeedsRepair},
      {"a pending journal", false,
       [](SlotFolder& g, const slotPlan& p) {
         ASSERT_FALSE(g.in->json(kJournalFile, slotDecision{2, p.ID, "commit", false}));
       },
       errors::kRejected},
      {"a pointer that moved on", false,
       [&](SlotFolder& g, const slotPlan&) { ASSERT_FALSE(g.in->json(kActiveFile, newSlotState(r3.anchor))); },
       errors::kRejected},
      {"a live file damaged since", false, [](SlotFolder& g, const slotPlan&) { g.write("data/p2.pak", "two 2!"); },
       errors::kActiveNeedsRepair},
      {"the previous release's catalog expired", false,
       [](SlotFolder& g, const slotPlan&) { g.engine.wall.set(testing::kNowTime + std::chrono::hours(48)); },
       errors::kRejected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SlotFolder g(*origin);
    prepare(g, r1, r2, [&](SlotFolder& f) {
      if (c.damagedBefore) f.write("data/keep.pak", "damaged");
    });
    const slotPlan plan = *g.in->slotPrepared;
    ASSERT_EQ(plan.Rollbackable, !c.damagedBefore);
    ASSERT_THAT(g.in->Activate(releaseOf(r2), false), IsOk());
    if (c.change) c.change(g, plan);
    const auto before = wholeTree(g);

    auto target = g.in->PrepareRollback();
    ASSERT_FALSE(target.has_value());
    EXPECT_TRUE(is(target.error(), c.want)) << target.error().text();
    EXPECT_FALSE(g.in->slotPrepared);
    // The damaged-file case measured the live files, which may only refresh the cache.
    auto after = wholeTree(g);
    after.erase(std::string(kMeasurementsFile));
    auto expected = before;
    expected.erase(std::string(kMeasurementsFile));
    EXPECT_EQ(after, expected);
  }
}

// Without a stored highest anchor the rollback's hold is no valid anchor, and activation
// refuses such a plan before anything moves.
TEST_F(SlotRecoverTest, ARollbackWithoutTheHighestAnchorIsNotActivated) {
  const std::string folder = servedFolder("recover-rollback-nohighest");
  const SignedRelease r1 = testing::signRelease(1, files1(), folder);
  const SignedRelease r2 = testing::signRelease(2, files2(), folder);
  SlotFolder g(*origin);
  prepare(g, r1, r2);
  ASSERT_THAT(g.in->Activate(releaseOf(r2), false), IsOk());
  removeFile(g, std::string(kHighestFile));
  auto target = g.in->PrepareRollback();
  ASSERT_THAT(target, IsOk());
  ASSERT_TRUE(g.in->slotPrepared);
  EXPECT_FALSE(validSlot(g.in->slotPrepared->Next));
  const auto live = liveFiles(g);
  Error err = g.in->Activate(*target, false);
  EXPECT_TRUE(is(err, errors::kRejected)) << textOf(err);
  EXPECT_EQ(liveFiles(g), live);
  EXPECT_FALSE(journalOf(g));
}

}  // namespace
}  // namespace alpha::alphaplan
