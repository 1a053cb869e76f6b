// Activation of prepared transactions on real folders, prepared from the real HTTPS test
// origin: the live tree ends exactly at the next release, every refusal before the
// journal leaves the folder byte for byte as it was, and every failure after it leaves a
// journal that recovery can act on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <string>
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
#include "platform/wrappers.h"
#include "support/fault_env.h"
#include "support/matchers.h"
#include "support/slot_fixture.h"
#include "support/test_origin.h"
#include "support/test_time.h"

namespace alpha::alphaplan {
namespace {

namespace fs = std::filesystem;
using testing::IsOk;
using testing::ReleaseFiles;
using testing::SignedRelease;
using testing::SlotFolder;
using testing::TestOrigin;

// Release 1 as installed; release 2 replaces, adds (also in a new nested folder),
// deletes and keeps files. data/b.pak is damaged in the live folder before preparing, so
// the plan repairs it too.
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
    {"data/maps/deep/m.pak", "map"},
};
// Release 2 with a new launcher executable as well.
ReleaseFiles withLauncher(ReleaseFiles files, std::string content) {
  for (auto& [path, c] : files) {
    if (path == kLauncherPath) c = std::move(content);
  }
  return files;
}

// Every file and folder of the folder, .update included: path -> digest or "folder".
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

// The live tree that a clean folder of files has.
std::map<std::string, std::string> treeOf(const ReleaseFiles& files) {
  std::map<std::string, std::string> tree;
  for (const auto& [path, content] : files) {
    tree[path] = sha256Hex(asBytes(content));
    for (std::size_t cut = path.find('/'); cut != std::string::npos; cut = path.find('/', cut + 1)) {
      tree[path.substr(0, cut)] = "folder";
    }
  }
  return tree;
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

bool underWine() {
#ifdef _WIN32
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
#else
  return false;
#endif
}

// The executable of the launcher is replaced while a lease holds it open, which needs a
// rename with POSIX semantics; Wine has none and refuses (the Root's own tests show it).
constexpr const char* kNoOpenReplace =
    "Wine refuses to replace a file that is open (it has no POSIX rename semantics), so the launcher's "
    "executable cannot be replaced there";

const Error kDenied = Error::make("rename denegado");

// Fails the rename of one source path, after letting the others through.
class FailRenameRoot final : public platform::RootWrapper {
 public:
  FailRenameRoot(platform::RootPtr target, std::string from) : RootWrapper(std::move(target)), from_(std::move(from)) {}
  Error rename(std::string_view from, std::string_view to, platform::AtTarget atTarget) override {
    if (from == from_) return kDenied;
    return RootWrapper::rename(from, to, atTarget);
  }

 private:
  std::string from_;
};

class SlotActivateTest : public ::testing::Test {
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

  // g standing on `installed` with a transaction prepared to `offered`; before is run
  // on the folder just before preparing.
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

  static Active releaseOf(const SignedRelease& r) { return Active{".", r.anchor}; }

  static TestOrigin* origin;
};

TestOrigin* SlotActivateTest::origin = nullptr;

TEST_F(SlotActivateTest, LeavesExactlyTheNextReleaseAndMakesItTheRollbackPoint) {
  const std::string folder = servedFolder("activate-all");
  const SignedRelease r1 = testing::signRelease(1, kFiles1, folder);
  const SignedRelease r2 = testing::signRelease(2, kFiles2, folder);
  SlotFolder g(*origin);
  // The rollback point of the release change before: its tree is retired on commit.
  const std::string earlier(32, 'c');
  prepare(g, r1, r2, [&](SlotFolder& f) {
    f.write("data/b.pak", "damaged");
    f.write(format("%s/%s/b/Nimbaroca.exe", kTransactionsFolder, earlier), "client 0");
    ASSERT_FALSE(f.in->json(kSlotPreviousFile, slotReference{2, earlier}));
  });
  const slotPlan plan = *g.in->slotPrepared;
  std::set<std::string> actions;
  for (const slotChange& c : plan.Changes) actions.insert(c.Action);
  ASSERT_EQ(actions, (std::set<std::string>{"add", "delete", "repair", "replace"}));

  std::vector<std::string> phases;
  g.in->UpdatePhase = [&](std::string_view p) { phases.emplace_back(p); };
  ASSERT_THAT(g.in->Activate(releaseOf(r2), false), IsOk());
  g.in->UpdatePhase = nullptr;

  EXPECT_EQ(g.liveTree(), treeOf(kFiles2));
  EXPECT_EQ(phases, (std::vector<std::string>{"preflight", "movimientos", "validacion-activa", "retencion"}));
  EXPECT_TRUE(sameState(activeOf(g), plan.Next));
  EXPECT_FALSE(journalOf(g));
  EXPECT_EQ(slotRef(*g.in, kSlotPreviousFile).value_or(""), plan.ID);
  EXPECT_FALSE(g.exists(std::string(kSlotWorkFile)));
  EXPECT_EQ(g.dir.read(format("%s/%s/b/Nimbaroca.exe", kRetiredFolder, earlier)), "client 0");
  EXPECT_FALSE(g.exists(format("%s/%s", kTransactionsFolder, earlier)));
  // The backup tree holds what the live folder held, the stage tree nothing.
  EXPECT_EQ(g.dir.read(plan.backup("Nimbaroca.exe")), "client 1");
  EXPECT_EQ(g.dir.read(plan.backup("data/old.pak")), "old");
  EXPECT_EQ(g.dir.read(plan.backup("data/b.pak")), "damaged");
  for (const slotChange& c : plan.Changes) EXPECT_FALSE(g.exists(plan.stage(c.Path))) << c.Path;

  // The moved files were recorded as read: verifying the release reads no file again.
  g.in->HashBytes = 0;
  ASSERT_THAT(g.in->VerifyRelease(".", r2.anchor.Sequence, r2.anchor.Digest), IsOk());
  EXPECT_EQ(g.in->HashBytes.load(), 0);
  EXPECT_EQ(g.in->TrustedFiles.load() + g.in->VerifiedFiles.load(), 6);
}

TEST_F(SlotActivateTest, ARepairKeepsTheRollbackPointAndItsOwnTransaction) {
  const std::string folder = servedFolder("activate-repair");
  const SignedRelease r1 = testing::signRelease(1, kFiles1, folder);
  SlotFolder g(*origin);
  const std::string earlier(32, 'd');
  prepare(g, r1, r1, [&](SlotFolder& f) {
    f.write("data/b.pak", "damaged");
    removeFile(f, "data/a.pak");
    ASSERT_FALSE(f.in->json(kSlotPreviousFile, slotReference{2, earlier}));
  });
  const slotPlan plan = *g.in->slotPrepared;
  ASSERT_EQ(plan.Changes.size(), 2u);

  ASSERT_THAT(g.in->Activate(releaseOf(r1), false), IsOk());
  EXPECT_EQ(g.liveTree(), treeOf(kFiles1));
  EXPECT_TRUE(sameState(activeOf(g), plan.Next));
  EXPECT_FALSE(journalOf(g));
  EXPECT_EQ(slotRef(*g.in, kSlotPreviousFile).value_or(""), earlier);
  EXPECT_EQ(slotRef(*g.in, kSlotWorkFile).value_or(""), plan.ID);
}

TEST_F(SlotActivateTest, EveryRefusalBeforeTheJournalChangesNothing) {
  const std::string folder = servedFolder("activate-refuse");
  const SignedRelease r1 = testing::signRelease(1, kFiles1, folder);
  const SignedRelease r2 = testing::signRelease(2, kFiles2, folder);
  const SignedRelease r2self = testing::signRelease(2, withLauncher(kFiles2, "launcher 2"), folder + "-self");
  const SignedRelease r3 = testing::signRelease(3, kFiles2, folder + "-3");
  const auto ack = [] { return Error(); };
  const struct {
    const char* what;
    const SignedRelease& offered;
    std::function<void(SlotFolder&, const slotPlan&)> change;
    Active release;
    bool self;
    std::function<Error()> acknowledge;
    // A part of the error's text, when the refusal names a path.
    std::string names;
  } cases[] = {
      {"a journal is present", r2,
       [](SlotFolder& g, const slotPlan& p) {
         ASSERT_FALSE(g.in->json(kJournalFile, slotDecision{2, p.ID, "commit", false}));
       },
       releaseOf(r2), false, nullptr, ""},
      {"an unreadable journal", r2, [](SlotFolder& g, const slotPlan&) { g.write(".update/journal.json", "{"); },
       releaseOf(r2), false, nullptr, ""},
      {"no prepared transaction", r2, [](SlotFolder& g, const slotPlan&) { removeFile(g, std::string(kSlotWorkFile)); },
       releaseOf(r2), false, nullptr, ""},
      {"the plan leads to another release", r2, nullptr, releaseOf(r3), false, nullptr, ""},
      {"self asked for a plan without a self change", r2, nullptr, releaseOf(r2), true, ack, ""},
      {"a self change activated without self", r2self, nullptr, releaseOf(r2self), false, nullptr, ""},
      {"a self change without acknowledgement", r2self, nullptr, releaseOf(r2self), true, nullptr, ""},
      {"the highest anchor is another release's", r2,
       [&](SlotFolder& g, const slotPlan&) { ASSERT_FALSE(g.in->json(kHighestFile, r3.anchor)); }, releaseOf(r2), false,
       nullptr, ""},
      {"the active pointer is not the plan's previous state", r2,
       [&](SlotFolder& g, const slotPlan&) {
         slotState s = newSlotState(r1.anchor);
         s.Hold = r3.anchor;
         ASSERT_FALSE(g.in->json(kActiveFile, s));
       },
       releaseOf(r2), false, nullptr, ""},
      {"the next catalog expired since preparation", r2,
       [](SlotFolder& g, const slotPlan&) { g.engine.wall.set(testing::kNowTime + std::chrono::hours(48)); },
       releaseOf(r2), false, nullptr, ""},
      {"a live file changed since preparation", r2,
       [](SlotFolder& g, const slotPlan&) { g.write("Nimbaroca.exe", "client edited"); }, releaseOf(r2), false, nullptr,
       "preflight Nimbaroca.exe"},
      {"a live file to delete changed", r2, [](SlotFolder& g, const slotPlan&) { g.write("data/old.pak", "0ld"); },
       releaseOf(r2), false, nullptr, "preflight data/old.pak"},
      {"a file appeared where one is added", r2, [](SlotFolder& g, const slotPlan&) { g.write("data/new.pak", "new"); },
       releaseOf(r2), false, nullptr, "preflight data/new.pak"},
      {"a staged file changed", r2,
       [](SlotFolder& g, const slotPlan& p) { g.write(p.stage("Nimbaroca.exe"), "client 3"); }, releaseOf(r2), false,
       nullptr, "preflight Nimbaroca.exe"},
      {"a staged file is gone", r2,
       [](SlotFolder& g, const slotPlan& p) { removeFile(g, p.stage("data/maps/deep/m.pak")); }, releaseOf(r2), false,
       nullptr, "preflight data/maps/deep/m.pak"},
      {"a backup slot is occupied", r2,
       [](SlotFolder& g, const slotPlan& p) { g.write(p.backup("data/old.pak"), "old"); }, releaseOf(r2), false,
       nullptr, "preflight data/old.pak"},
      {"the backup folder is a file", r2, [](SlotFolder& g, const slotPlan& p) { g.write(p.tree() + "/b", "x"); },
       releaseOf(r2), false, nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SlotFolder g(*origin);
    prepare(g, r1, c.offered);
    const slotPlan plan = *g.in->slotPrepared;
    if (c.change) c.change(g, plan);
    const auto before = wholeTree(g);
    bool called = false;
    std::function<Error()> acknowledge;
    if (c.acknowledge)
      acknowledge = [&] {
        called = true;
        return c.acknowledge();
      };

    Error err = g.in->Activate(c.release, c.self, acknowledge);
    // A file gone where content is expected is the platform's not-found, not a refusal.
    if (c.what == std::string_view("a staged file is gone")) {
      EXPECT_TRUE(isNotExist(err)) << (err ? err.text() : "success");
    } else {
      EXPECT_TRUE(is(err, errors::kRejected)) << (err ? err.text() : "success");
    }
    if (!c.names.empty()) {
      EXPECT_NE(err.text().find(c.names), std::string::npos) << err.text();
    }
    EXPECT_EQ(wholeTree(g), before);
    EXPECT_FALSE(called);
  }
}

TEST_F(SlotActivateTest, ASelfChangeReplacesTheExecutableAndWaitsForItsAcknowledgement) {
  if (underWine()) GTEST_SKIP() << kNoOpenReplace;
  const std::string folder = servedFolder("activate-self");
  const SignedRelease r1 = testing::signRelease(1, kFiles1, folder);
  const ReleaseFiles files2 = withLauncher(kFiles2, "launcher 2");
  const SignedRelease r2 = testing::signRelease(2, files2, folder);
  const Error kNoHealth = Error::make("el lanzador nuevo no respondio");

  for (const bool healthy : {true, false}) {
    SCOPED_TRACE(healthy ? "acknowledged" : "refused");
    SlotFolder g(*origin);
    prepare(g, r1, r2);
    const slotPlan plan = *g.in->slotPrepared;
    std::vector<std::string> phases;
    g.in->UpdatePhase = [&](std::string_view p) { phases.emplace_back(p); };
    Error during;
    std::optional<slotDecision> journalDuring;
    std::optional<slotState> activeDuring;
    const Error err = g.in->Activate(releaseOf(r2), true, [&]() -> Error {
      // What the new launcher sees when it starts: its own executable, installed, while
      // the journal still says "apply" with the pointer already at the new release.
      during = slotVerifyBootstrap(*g.in, releaseOf(r2));
      journalDuring = journalOf(g);
      activeDuring = activeOf(g);
      return healthy ? Error() : kNoHealth;
    });
    g.in->UpdatePhase = nullptr;
    EXPECT_THAT(during, IsOk());
    ASSERT_TRUE(journalDuring);
    EXPECT_EQ(journalDuring->Phase, "apply");
    EXPECT_TRUE(journalDuring->Self);
    EXPECT_TRUE(sameState(activeDuring, plan.Next));
    EXPECT_EQ(g.dir.read("NimbarocaAlpha.exe"), "launcher 2");
    // The backup of the executable is a copy of it.
    EXPECT_EQ(g.dir.read(plan.backup("NimbarocaAlpha.exe")), "launcher 1");
    EXPECT_FALSE(g.exists(plan.backup("NimbarocaAlpha.exe") + ".tmp"));
    EXPECT_EQ(g.liveTree(), treeOf(files2));
    EXPECT_TRUE(sameState(activeOf(g), plan.Next));
    if (healthy) {
      ASSERT_THAT(err, IsOk());
      EXPECT_EQ(phases, (std::vector<std::string>{"preflight", "movimientos", "bootstrap", "validacion-activa", "ACK",
                                                  "retencion"}));
      EXPECT_FALSE(journalOf(g));
      // Once committed, nothing is pending for a new launcher to confirm.
      EXPECT_TRUE(is(slotVerifyBootstrap(*g.in, releaseOf(r2)), errors::kRejected));
    } else {
      EXPECT_TRUE(is(err, kNoHealth)) << err.text();
      auto j = journalOf(g);
      ASSERT_TRUE(j);
      EXPECT_EQ(j->Phase, "apply");
      EXPECT_EQ(j->ID, plan.ID);
      EXPECT_TRUE(j->Self);
    }
  }
}

TEST_F(SlotActivateTest, TheNewLauncherConfirmsOnlyItsOwnPendingExecutable) {
  if (underWine()) GTEST_SKIP() << kNoOpenReplace;
  const std::string folder = servedFolder("activate-bootstrap");
  const SignedRelease r1 = testing::signRelease(1, kFiles1, folder);
  const SignedRelease r2 = testing::signRelease(2, withLauncher(kFiles2, "launcher 2"), folder);
  const SignedRelease r3 = testing::signRelease(3, kFiles2, folder + "-3");
  const struct {
    const char* what;
    std::function<void(SlotFolder&, const slotPlan&)> change;
    Active release;
  } cases[] = {
      {"another release", nullptr, releaseOf(r3)},
      {"a journal without self",
       [](SlotFolder& g, const slotPlan& p) {
         ASSERT_FALSE(g.in->json(kJournalFile, slotDecision{2, p.ID, "apply", false}));
       },
       releaseOf(r2)},
      {"a committed journal",
       [](SlotFolder& g, const slotPlan& p) {
         ASSERT_FALSE(g.in->json(kJournalFile, slotDecision{2, p.ID, "commit", true}));
       },
       releaseOf(r2)},
      {"an executable other than the catalog's",
       [](SlotFolder& g, const slotPlan&) { g.write("NimbarocaAlpha.exe", "launcher 3"); }, releaseOf(r2)},
      {"no journal", [](SlotFolder& g, const slotPlan&) { removeFile(g, std::string(kJournalFile)); }, releaseOf(r2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SlotFolder g(*origin);
    prepare(g, r1, r2);
    const slotPlan plan = *g.in->slotPrepared;
    Error err = g.in->Activate(releaseOf(r2), true, [&]() -> Error {
      if (c.change) c.change(g, plan);
      return slotVerifyBootstrap(*g.in, c.release);
    });
    EXPECT_TRUE(is(err, errors::kRejected)) << (err ? err.text() : "success");
  }
}

// Records every path opened for reading while `recording` is set.
class OpenLogRoot final : public platform::RootWrapper {
 public:
  using RootWrapper::RootWrapper;
  Result<platform::FilePtr> openRead(std::string_view rel) override {
    if (recording) {
      std::lock_guard lock(mu);
      opened.emplace(rel);
    }
    return RootWrapper::openRead(rel);
  }
  std::atomic<bool> recording{false};
  std::mutex mu;
  std::set<std::string> opened;
};

TEST_F(SlotActivateTest, PreflightOpensOnlyWhatNoFolderListingVouchesFor) {
  const std::string folder = servedFolder("activate-listings");
  const SignedRelease r1 = testing::signRelease(1, kFiles1, folder);
  const SignedRelease r2 = testing::signRelease(2, kFiles2, folder);
  const struct {
    const char* what;
    const char* touched;  // a live file given a new write time, its content kept
  } cases[] = {
      {"nothing changed", nullptr},
      {"a live file touched", "Nimbaroca.exe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SlotFolder g(*origin);
    prepare(g, r1, r2);
    const slotPlan plan = *g.in->slotPrepared;
    if (c.touched != nullptr) {
      fs::last_write_time(g.dir / c.touched, fs::last_write_time(g.dir / c.touched) - std::chrono::hours(1));
    }
    auto& root = g.wrapRoot<OpenLogRoot>();
    g.in->UpdatePhase = [&](std::string_view p) { root.recording = p == "preflight"; };
    ASSERT_THAT(g.in->Activate(releaseOf(r2), false), IsOk());
    g.in->UpdatePhase = nullptr;
    EXPECT_EQ(g.liveTree(), treeOf(kFiles2));

    // Opened: the paths where nothing may be (live paths of adds, stage paths of
    // deletes), and the file whose fingerprint no longer matches, which is then proven
    // by its content. The journal is written before the next phase is reported.
    std::set<std::string> expected;
    for (const slotChange& ch : plan.Changes) {
      if (!ch.Old || (c.touched != nullptr && ch.Path == c.touched)) expected.insert("./" + ch.Path);
      if (!ch.New) expected.insert(plan.stage(ch.Path));
    }
    std::erase_if(root.opened, [](const std::string& p) { return p.starts_with(".update/journal.json"); });
    EXPECT_EQ(root.opened, expected);
  }
}

TEST_F(SlotActivateTest, AFailedMoveLeavesTheJournalForRecovery) {
  const std::string folder = servedFolder("activate-move");
  const SignedRelease r1 = testing::signRelease(1, kFiles1, folder);
  const SignedRelease r2 = testing::signRelease(2, kFiles2, folder);
  SlotFolder g(*origin);
  prepare(g, r1, r2);
  const slotPlan plan = *g.in->slotPrepared;
  g.wrapRoot<FailRenameRoot>(plan.stage("data/new.pak"));

  Error err = g.in->Activate(releaseOf(r2), false);
  EXPECT_TRUE(is(err, kDenied)) << (err ? err.text() : "success");
  EXPECT_NE(err.text().find("commit data/new.pak"), std::string::npos) << err.text();
  auto j = journalOf(g);
  ASSERT_TRUE(j);
  EXPECT_EQ(j->Phase, "apply");
  EXPECT_EQ(j->ID, plan.ID);
  EXPECT_FALSE(j->Self);
  EXPECT_TRUE(sameState(activeOf(g), plan.Previous));
  EXPECT_TRUE(g.exists(plan.stage("data/new.pak")));
  // Nothing may start over the half-applied transaction but recovery.
  EXPECT_TRUE(is(g.in->Activate(releaseOf(r2), false), errors::kRejected));
}

// Once data/maps/deep/m.pak is in place, swaps data/maps for an empty folder the way a
// player's file manager would: from outside the engine.
class SwapMapsRoot final : public platform::RootWrapper {
 public:
  SwapMapsRoot(platform::RootPtr target, fs::path dir) : RootWrapper(std::move(target)), dir_(std::move(dir)) {}
  Error rename(std::string_view from, std::string_view to, platform::AtTarget atTarget) override {
    Error err = RootWrapper::rename(from, to, atTarget);
    if (!err && to.ends_with("data/maps/deep/m.pak")) {
      std::error_code ec;
      fs::rename(dir_ / "data/maps", dir_ / "data/maps-moved", ec);
      if (!ec) fs::create_directory(dir_ / "data/maps", ec);
      if (ec) return Error::make("no se pudo cambiar la carpeta: " + ec.message());
      swapped = true;
    }
    return err;
  }
  std::atomic<bool> swapped{false};

 private:
  fs::path dir_;
};

TEST_F(SlotActivateTest, AFolderSwappedDuringTheMovesFailsTheActivation) {
  const std::string folder = servedFolder("activate-swap");
  const SignedRelease r1 = testing::signRelease(1, kFiles1, folder);
  const SignedRelease r2 = testing::signRelease(2, kFiles2, folder);
  SlotFolder g(*origin);
  prepare(g, r1, r2);
  const slotPlan plan = *g.in->slotPrepared;
  auto& root = g.wrapRoot<SwapMapsRoot>(g.dir.path());

  // The moves may keep their folders resolved, and a folder kept from before the swap
  // still leads to data/maps-moved/deep: only the live tree checked by its paths shows
  // that data/maps/deep/m.pak is gone.
  Error err = g.in->Activate(releaseOf(r2), false);
  ASSERT_TRUE(root.swapped);
  EXPECT_TRUE(is(err, errors::kRejected)) << (err ? err.text() : "success over a swapped folder");
  EXPECT_TRUE(g.exists("data/maps-moved/deep/m.pak"));
  auto j = journalOf(g);
  ASSERT_TRUE(j);
  EXPECT_EQ(j->Phase, "apply");
  EXPECT_TRUE(sameState(activeOf(g), plan.Previous));
}

TEST_F(SlotActivateTest, AnyNumberOfMoveWorkersAppliesTheSameRelease) {
  const std::string folder = servedFolder("activate-workers");
  ReleaseFiles many1 = kFiles1;
  ReleaseFiles many2 = kFiles2;
  for (int i = 0; i < 20; ++i) {
    many1.emplace_back(format("data/p%d.pak", i), format("one %d", i));
    many2.emplace_back(format("data/p%d.pak", i), format("two %d", i));
  }
  const SignedRelease r1 = testing::signRelease(1, many1, folder);
  const SignedRelease r2 = testing::signRelease(2, many2, folder);
  for (const int workers : {0, 1, 8, 100, -3}) {
    SCOPED_TRACE(workers);
    SlotFolder g(*origin);
    prepare(g, r1, r2);
    const std::size_t changes = g.in->slotPrepared->Changes.size();
    g.in->MoveWorkers = workers;
    g.in->CacheHits = 0;
    ASSERT_THAT(g.in->Activate(releaseOf(r2), false), IsOk());
    EXPECT_EQ(g.liveTree(), treeOf(many2));
    EXPECT_FALSE(journalOf(g));
    // Every preflight check of a recorded fingerprint is a hit counted on a worker, and
    // reaches the Installer when the worker ends.
    EXPECT_GE(g.in->CacheHits.load(), static_cast<int64_t>(changes));
  }
}

// The content of a file below the folder, none when there is no file.
std::optional<std::string> contentAt(const SlotFolder& g, const std::string& rel) {
  if (!fs::is_regular_file(g.dir / rel)) return std::nullopt;
  return g.dir.read(rel);
}

bool holds(const std::optional<std::string>& content, const std::optional<slotAsset>& asset) {
  if (!content || !asset) return !content && !asset;
  return static_cast<int64_t>(content->size()) == asset->Size && sha256Hex(asBytes(*content)) == asset->SHA256;
}

// Whether the live, backup and stage slots of c are in a state from which the change can
// be undone: not moved, backed up, fully moved, added or deleted (for the launcher's
// executable: old in place with or without its backup copy, or new in place and backed
// up).
bool undoable(const SlotFolder& g, const slotPlan& plan, const slotChange& c) {
  const auto live = contentAt(g, c.Path);
  const auto backup = contentAt(g, plan.backup(c.Path));
  const auto stage = contentAt(g, plan.stage(c.Path));
  if (isLauncherPath(c.Path)) {
    return (holds(live, c.Old) && (!backup || holds(backup, c.Old)) && holds(stage, c.New)) ||
           (holds(live, c.New) && holds(backup, c.Old) && !stage);
  }
  const bool notMoved = holds(live, c.Old) && !backup && (!stage || holds(stage, c.New));
  const bool backedUp = !live && c.Old && holds(backup, c.Old) && c.New && holds(stage, c.New);
  const bool moved = c.New && holds(live, c.New) && c.Old && holds(backup, c.Old) && !stage;
  const bool added = c.New && holds(live, c.New) && !c.Old && !backup && !stage;
  const bool deleted = !live && c.Old && holds(backup, c.Old) && !c.New && !stage;
  return notMoved || backedUp || moved || added || deleted;
}

// Activation stopped by a failure at each of its mutating file operations in turn. Full
// recovery is not the subject here: whatever the stop, the journal and the pointer must
// be one of the states of a transaction's life, and in each the live folder must be what
// that state promises: untouched, every change undoable, or exactly the next release.
TEST_F(SlotActivateTest, AStopAtAnyOperationLeavesAStateRecoveryCanActOn) {
  const std::string folder = servedFolder("activate-crash");
  const SignedRelease r1 = testing::signRelease(1, kFiles1, folder);
  // Wine cannot replace a file held open, so there the update leaves the launcher alone.
  const bool self = !underWine();
  const ReleaseFiles files2 = self ? withLauncher(kFiles2, "launcher 2") : kFiles2;
  const SignedRelease r2 = testing::signRelease(2, files2, folder);
  SlotFolder prepared(*origin);
  prepare(prepared, r1, r2);
  const slotPlan plan = *prepared.in->slotPrepared;
  prepared.close();

  testing::FaultEnv fault(platform::systemEnv());
  // A copy of the prepared folder whose Installer's Root counts through fault.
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
  const std::function<Error()> ok = [] { return Error(); };

  uint64_t total = 0;
  {
    SlotFolder g(*origin);
    copy(g);
    fault.disarm();
    ASSERT_THAT(g.in->Activate(releaseOf(r2), self, self ? ok : nullptr), IsOk());
    total = fault.count();
    RecordProperty("crash_points", static_cast<int>(total));
    EXPECT_EQ(g.liveTree(), treeOf(files2));
  }
  ASSERT_GT(total, plan.Changes.size() * 2);

  for (uint64_t n = 1; n <= total; ++n) {
    SCOPED_TRACE(format("stopped at operation %d of %d", n, total));
    SlotFolder g(*origin);
    copy(g);
    fault.arm(n, testing::FaultEnv::Fault::Error);
    const Error err = g.in->Activate(releaseOf(r2), self, self ? ok : nullptr);
    ASSERT_TRUE(fault.fired());
    fault.disarm();
    // The Installer saw the fault; what it left is read back through a fresh one.
    g.reopen();

    auto journal = slotReadJournal(*g.in);
    ASSERT_TRUE(journal.has_value()) << journal.error().text();
    auto active = slotCurrent(*g.in);
    ASSERT_TRUE(active.has_value()) << active.error().text();
    const bool atPrevious = sameState(*active, plan.Previous);
    const bool atNext = sameState(*active, plan.Next);
    ASSERT_TRUE(atPrevious || atNext);

    if (!*journal) {
      if (atPrevious) {
        // Refused before the journal: the live folder was not touched.
        EXPECT_TRUE(err);
        EXPECT_EQ(g.liveTree(), treeOf(kFiles1));
      } else {
        // Only the retention bookkeeping was left, and it is not needed to be at the
        // next release.
        EXPECT_EQ(g.liveTree(), treeOf(files2));
      }
      continue;
    }
    EXPECT_TRUE(err) << "a journal stays only after a failure";
    EXPECT_EQ((*journal)->ID, plan.ID);
    EXPECT_EQ((*journal)->Self, self);
    if ((*journal)->Phase == kPhaseCommit) {
      EXPECT_TRUE(atNext);
      EXPECT_EQ(g.liveTree(), treeOf(files2));
      continue;
    }
    for (const slotChange& c : plan.Changes) EXPECT_TRUE(undoable(g, plan, c)) << c.Path;
    // Nothing may start over it but recovery.
    const auto before = wholeTree(g);
    EXPECT_TRUE(is(g.in->Activate(releaseOf(r2), self, self ? ok : nullptr), errors::kRejected));
    EXPECT_EQ(wholeTree(g), before);
  }
}

TEST(SlotMoveWorkers, CountFollowsTheSettingAndTheChanges) {
  const struct {
    int setting;
    std::size_t changes;
    int want;
  } cases[] = {
      {0, 2, 2}, {0, 100, 4}, {1, 100, 1}, {8, 100, 8}, {100, 100, 8}, {-1, 100, 1}, {6, 3, 3}, {0, 0, 0},
  };
  platform::Env& env = platform::systemEnv();
  for (const auto& c : cases) {
    SCOPED_TRACE(format("%d workers, %d changes", c.setting, c.changes));
    Installer in(env);
    in.MoveWorkers = c.setting;
    EXPECT_EQ(moveWorkers(in, c.changes), c.want);
  }
}

TEST(SlotParallel, RunsEachChangeOnceOnWorkersOfTheirOwnAndStopsAtTheFirstFailure) {
  platform::Env& env = platform::systemEnv();
  slotPlan plan;
  for (int i = 0; i < 50; ++i) plan.Changes.push_back(slotChange{format("f/%d", i), "add", {}, {}, "", ""});

  for (const int workers : {0, 1, 8}) {
    SCOPED_TRACE(workers);
    Installer in(env);
    in.MoveWorkers = workers;
    in.HashBytes = 7;
    std::mutex mu;
    std::vector<int> runs(plan.Changes.size());
    std::set<Installer*> seenWorkers;
    ASSERT_THAT(slotParallel(in, plan, "commit",
                             [&](Installer& worker, std::size_t i, SeenDirs&) -> Error {
                               EXPECT_NE(&worker, &in);
                               EXPECT_EQ(worker.HashBytes.load() % 1000, 0) << "counters start at 0";
                               worker.HashBytes += 1000;
                               ++worker.CacheHits;
                               std::lock_guard lock(mu);
                               ++runs[i];
                               seenWorkers.insert(&worker);
                               return nullptr;
                             }),
                IsOk());
    EXPECT_EQ(runs, std::vector<int>(plan.Changes.size(), 1));
    EXPECT_LE(static_cast<int>(seenWorkers.size()), moveWorkers(in, plan.Changes.size()));
    EXPECT_EQ(in.HashBytes.load(), 7 + 50 * 1000);
    EXPECT_EQ(in.CacheHits.load(), 50);
  }

  // The first failure names its label and path, and no change is started after it.
  const Error kBroken = Error::make("roto");
  Installer in(env);
  in.MoveWorkers = 1;
  std::vector<std::size_t> ran;
  Error err = slotParallel(in, plan, "preflight", [&](Installer&, std::size_t i, SeenDirs&) -> Error {
    ran.push_back(i);
    return i == 9 ? kBroken : Error();
  });
  EXPECT_TRUE(is(err, kBroken));
  EXPECT_EQ(err.text(), "preflight f/9: roto");
  EXPECT_EQ(ran.size(), 10u);

  // The Installer's own end is the pass's end.
  auto caller = withCancelCause(background());
  caller.cancel(kBroken);
  in.Context = caller.context;
  int started = 0;
  err = slotParallel(in, plan, "commit", [&](Installer&, std::size_t, SeenDirs&) -> Error {
    ++started;
    return nullptr;
  });
  EXPECT_TRUE(is(err, kBroken));
  EXPECT_EQ(started, 0);
}

TEST_F(SlotActivateTest, AFullVerificationNamesEveryDamagedFile) {
  const std::string folder = servedFolder("activate-verify");
  const SignedRelease r2 = testing::signRelease(2, kFiles2, folder);
  const struct {
    const char* what;
    bool full;
    std::vector<std::string> named;
  } cases[] = {
      {"first only", false, {"Nimbaroca.exe"}},
      {"full", true, {"Nimbaroca.exe", "data/maps/deep/m.pak"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SlotFolder g(*origin);
    g.install(r2);
    ASSERT_THAT(g.in->VerifyRelease(".", r2.anchor.Sequence, r2.anchor.Digest), IsOk());
    g.write("Nimbaroca.exe", "client X");
    g.write("data/maps/deep/m.pak", "maq");
    g.in->FullVerification = c.full;
    Error err = g.in->VerifyRelease(".", r2.anchor.Sequence, r2.anchor.Digest);
    ASSERT_TRUE(is(err, errors::kRejected)) << (err ? err.text() : "success");
    for (const std::string& path : c.named) {
      EXPECT_NE(err.text().find("inventario activo " + path), std::string::npos) << err.text();
    }
    if (!c.full) {
      EXPECT_EQ(err.text().find("m.pak"), std::string::npos) << err.text();
    }
    measurementCache cache = loadMeasurements(*g.in, kMeasurementsFile, kMeasurementsPrefix);
    if (c.full) {
      // The damaged files lost their records; the intact ones kept theirs.
      EXPECT_FALSE(cache.entries.contains("./Nimbaroca.exe"));
      EXPECT_FALSE(cache.entries.contains("./data/maps/deep/m.pak"));
      EXPECT_TRUE(cache.entries.contains("./data/a.pak"));
    }
  }

  SlotFolder g(*origin);
  g.install(r2);
  EXPECT_TRUE(is(g.in->VerifyRelease("r2", r2.anchor.Sequence, r2.anchor.Digest), errors::kRejected));

  // Intact files vouch for a release only while its catalog is in its validity window.
  ASSERT_THAT(g.in->VerifyRelease(".", r2.anchor.Sequence, r2.anchor.Digest), IsOk());
  g.engine.wall.set(testing::kNowTime + std::chrono::hours(48));
  Error expired = g.in->VerifyRelease(".", r2.anchor.Sequence, r2.anchor.Digest);
  EXPECT_TRUE(is(expired, errors::kRejected)) << (expired ? expired.text() : "success");
}

TEST_F(SlotActivateTest, DeletionCheckAndRetirementRefuseWhatIsNotTheirs) {
  SlotFolder g(*origin);
  slotPlan plan;
  plan.ID = std::string(32, 'a');
  plan.Changes = {slotChange{"gone.pak", "delete", slotAsset{std::string(64, '0'), 1}, {}, "", ""},
                  slotChange{"kept.pak", "replace", {}, slotAsset{std::string(64, '0'), 1}, "", ""}};
  g.write("kept.pak", "k");
  EXPECT_THAT(slotVerifyNoDeletion(*g.in, plan), IsOk());
  g.write("gone.pak", "still here");
  EXPECT_TRUE(is(slotVerifyNoDeletion(*g.in, plan), errors::kRejected));

  const std::string id(32, 'e');
  const std::string tree = format("%s/%s", kTransactionsFolder, id);
  const std::string retired = format("%s/%s", kRetiredFolder, id);
  // A tree already gone is already retired.
  EXPECT_THAT(slotQueueRetirement(*g.in, id), IsOk());
  g.write(tree, "not a folder");
  EXPECT_TRUE(is(slotQueueRetirement(*g.in, id), errors::kRejected));
  removeFile(g, tree);
  g.write(tree + "/b/x", "x");
  g.write(retired + "/b/y", "y");
  EXPECT_TRUE(is(slotQueueRetirement(*g.in, id), errors::kRejected));
  EXPECT_EQ(g.dir.read(tree + "/b/x"), "x");
  removeFile(g, retired + "/b/y");
  removeFile(g, retired + "/b");
  removeFile(g, retired);
  EXPECT_THAT(slotQueueRetirement(*g.in, id), IsOk());
  EXPECT_EQ(g.dir.read(retired + "/b/x"), "x");
  EXPECT_FALSE(g.exists(tree));
  EXPECT_TRUE(is(slotQueueRetirement(*g.in, "../x"), errors::kRejected));
}

}  // namespace
}  // namespace alpha::alphaplan
