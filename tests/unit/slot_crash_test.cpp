// Whole slot transactions stopped at every one of their mutating file operations: an
// update from the real HTTPS test origin with every kind of change, recoveries that were
// themselves interrupted, and a rollback. After each stop a fresh Installer recovers the
// folder to exactly one of the two releases, and the transaction can still be made.
// The stops are failures of the operation in this process, and (for the update) the end
// of a child process, this program started again with --crash-child, so that nothing
// held in memory helps the recovery.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <functional>
#include <set>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

#include "alphaplan/slot_commit.h"
#include "alphaplan/slot_plan.h"
#include "support/crash_points.h"
#include "support/fault_env.h"
#include "support/matchers.h"
#include "support/temp_dir.h"
#include "support/engine_fixture.h"
#include "support/slot_fixture.h"
#include "support/test_origin.h"
#include "support/under_wine.h"

namespace alpha::testing {
namespace {

// Release 1 as installed, and release 2: the launcher's own executable changes (a self
// change, acknowledged at once), the client is replaced, data/b.pak is damaged in the
// live folder and so repaired, data/new.pak is added, data/maps/deep/m.pak is added in
// folders that do not exist yet, data/old.pak is deleted and so is ui/old/skin.dat, the
// last file of its folder.
const ReleaseFiles kFiles1 = {
    {"NimbarocaAlpha.exe", "launcher 1"},
    {"Nimbaroca.exe", "client 1"},
    {"data/a.pak", "a"},
    {"data/b.pak", "b"},
    {"data/old.pak", "old"},
    {"ui/old/skin.dat", "skin"},
};
const ReleaseFiles kFiles2 = {
    {"NimbarocaAlpha.exe", "launcher 2"},
    {"Nimbaroca.exe", "client 2"},
    {"data/a.pak", "a"},
    {"data/b.pak", "b"},
    {"data/new.pak", "new"},
    {"data/maps/deep/m.pak", "map"},
};
const ReleaseFiles kDamage = {{"data/b.pak", "damaged b"}};

// The harness is only as good as its count: every way the engine changes a folder must be
// a crash point. Each row is one kind of change, stopped as the first operation: it
// fails with the injected fault and the folder is as it was.
TEST(FaultEnvTest, StopsEveryKindOfChangeBeforeItHappens) {
  using platform::File;
  using platform::Root;
  struct Case {
    const char* name;
    // The change, made through the counting root or the counting environment.
    std::function<Error(Root& root, platform::Env& env, const std::string& dir, File* open)> op;
    // A file opened (through the counting root, before it is armed) for the row.
    const char* opened;
  };
  const Case cases[] = {
      {"create",
       [](Root& r, platform::Env&, const std::string&, File*) { return errOf(r.createExclusive("new", 0600)); },
       nullptr},
      {"open for appending",
       [](Root& r, platform::Env&, const std::string&, File*) { return errOf(r.openAppend("log", 0600)); }, nullptr},
      {"rename over a file held by a lease",
       [](Root& r, platform::Env&, const std::string&, File*) { return r.rename("staged", "held"); }, "held"},
      {"remove", [](Root& r, platform::Env&, const std::string&, File*) { return r.remove("held"); }, nullptr},
      {"make folders", [](Root& r, platform::Env&, const std::string&, File*) { return r.mkdirAll("x/y/z", 0700); },
       nullptr},
      {"flush a folder", [](Root& r, platform::Env&, const std::string&, File*) { return r.syncFolder("."); }, nullptr},
      {"write", [](Root&, platform::Env&, const std::string&, File* f) { return f->write("more"); }, "created"},
      {"flush a file", [](Root&, platform::Env&, const std::string&, File* f) { return f->sync(); }, "created"},
      {"durable replacement",
       [](Root&, platform::Env& e, const std::string& d, File*) {
         return e.durableReplace(d + "/staged", d + "/held");
       },
       nullptr},
      {"rename without replacing",
       [](Root&, platform::Env& e, const std::string& d, File*) { return e.renameNoReplace(d + "/staged", d + "/n"); },
       nullptr},
      {"remove by path", [](Root&, platform::Env& e, const std::string& d, File*) { return e.remove(d + "/held"); },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    tmp.write("staged", "new");
    tmp.write("held", "old");
    FaultEnv fault(platform::systemEnv());
    auto root = fault.openRoot(tmp.path().string());
    ASSERT_TRUE(root.has_value()) << root.error().text();
    platform::FilePtr open, lease;
    if (c.opened != nullptr && std::string_view(c.opened) == "created") {
      auto f = (*root)->createExclusive("created", 0600);
      ASSERT_TRUE(f.has_value()) << f.error().text();
      open = std::move(*f);
    } else if (c.opened != nullptr) {
      auto f = (*root)->openRead(c.opened);
      ASSERT_TRUE(f.has_value()) << f.error().text();
      auto l = (*f)->lease();
      ASSERT_TRUE(l.has_value()) << l.error().text();
      open = std::move(*f);
      lease = std::move(*l);
    }
    // Files with their contents, and folders.
    const auto entries = [&] {
      LiveFiles all = liveFiles(tmp.path());
      for (const auto& e : std::filesystem::recursive_directory_iterator(tmp.path())) {
        if (e.is_directory()) all[std::filesystem::relative(e.path(), tmp.path()).generic_string()] = "<folder>";
      }
      return all;
    };
    const LiveFiles armed = entries();
    fault.arm(1, FaultEnv::Fault::Error);
    const Error err = c.op(**root, fault, tmp.path().string(), open.get());
    EXPECT_TRUE(fault.fired());
    EXPECT_TRUE(is(err, kInjectedFault)) << (err ? err.text() : "success");
    EXPECT_EQ(entries(), armed);
    EXPECT_EQ(fault.count(), 1u);
    ASSERT_EQ(fault.operations().size(), 1u);
    if (lease) ignoreError(lease->close());
    if (open) ignoreError(open->close());
    ignoreError((*root)->close());
  }
}

class SlotCrashTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { origin = new TestOrigin(); }
  static void TearDownTestSuite() {
    delete origin;
    origin = nullptr;
  }
  void SetUp() override {
    if (!*origin) GTEST_SKIP() << origin->reason();
    // Wine cannot replace the executable while a lease holds it: the Windows form of
    // these stops, with that taken into account, is slot_crash_windows_test.
    if (underWine()) GTEST_SKIP() << "the launcher's executable cannot be replaced under Wine";
  }

  // r1 and r2 served below a folder of their own.
  static std::pair<SignedRelease, SignedRelease> releases(std::string_view name) {
    origin->folder(name);
    const std::string folder = "/" + std::string(name);
    return {signRelease(1, kFiles1, folder), signRelease(2, kFiles2, folder)};
  }

  static void show(const CrashScenario& s, const CrashTally& tally) {
    const std::string line = tally.summary(s.name);
    std::cout << line << std::endl;
    RecordProperty(s.name + "_crash_points", static_cast<int>(tally.points));
  }

  static TestOrigin* origin;
};

TestOrigin* SlotCrashTest::origin = nullptr;

// The actions of the transaction prepared in a stage's starting folder, and whether it
// replaces the launcher.
std::set<std::string> preparedActions(const CrashScenario& s, const CrashStage& stage) {
  std::set<std::string> actions;
  EngineEnv env;
  auto in = openCrashInstaller(env, stage.from->path().string(), s.site, 1);
  EXPECT_TRUE(in.has_value()) << in.error().text();
  if (!in) return actions;
  auto plan = alphaplan::slotReadPrepared(**in);
  EXPECT_TRUE(plan.has_value()) << plan.error().text();
  if (plan) {
    for (const auto& c : plan->Changes) actions.insert(c.Action);
    if (plan->selfChange() != nullptr) actions.insert("self");
  }
  ignoreError((*in)->Close());
  return actions;
}

TEST_F(SlotCrashTest, AnUpdateStoppedByAFailureAtAnyOperationRecoversToOneReleaseAndGoesOn) {
  const auto [r1, r2] = releases("crash-update");
  const CrashScenario s = updateScenario(*origin, r1, r2, kDamage, 1);
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(s.stages.size(), 2u);
  // The harness is only as good as its update: every kind of change is in it.
  EXPECT_EQ(preparedActions(s, s.stages[1]), (std::set<std::string>{"add", "delete", "repair", "replace", "self"}));
  const CrashTally tally = crashByFailure(s);
  show(s, tally);
  EXPECT_GT(tally.atBefore, 0);
  EXPECT_GT(tally.atAfter, 0);
}

TEST_F(SlotCrashTest, AnUpdateWhoseProcessEndsAtAnyOperationRecoversToOneReleaseAndGoesOn) {
  const auto [r1, r2] = releases("crash-update-exit");
  // The product's worker counts: the process may end while other workers are halfway.
  const CrashScenario s = updateScenario(*origin, r1, r2, kDamage, 0);
  ASSERT_FALSE(HasFailure());
  const CrashTally tally = crashByExit(s);
  show(s, tally);
}

TEST_F(SlotCrashTest, ARecoveryStoppedAtAnyOperationIsFinishedByTheNext) {
  const auto [r1, r2] = releases("crash-recovery");
  const CrashScenario update = updateScenario(*origin, r1, r2, kDamage, 1);
  ASSERT_FALSE(HasFailure());
  const CrashScenario s = recoveryScenario(update);
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(s.stages.size(), 4u);
  const CrashTally tally = crashByFailure(s);
  show(s, tally);
}

TEST_F(SlotCrashTest, ARollbackStoppedAtAnyOperationRecoversToOneReleaseAndGoesOn) {
  const auto [r1, r2] = releases("crash-rollback");
  const CrashScenario s = rollbackScenario(*origin, r1, r2, 1);
  ASSERT_FALSE(HasFailure());
  const CrashTally tally = crashByFailure(s);
  show(s, tally);
  EXPECT_GT(tally.atBefore, 0);
  EXPECT_GT(tally.atAfter, 0);
}

}  // namespace
}  // namespace alpha::testing

int main(int argc, char** argv) {
  if (alpha::testing::isCrashChild(argc, argv)) return alpha::testing::crashChildMain(argc, argv);
#ifndef _WIN32
  // Every stop copies and rewrites small folders, with a flush per written file: on a
  // disk the flushes alone take most of a minute per scenario. The stops judge what the
  // files hold once a task or its process has ended, which a memory file system shows as
  // well, so the folders go there unless the run names its own place.
  if (std::getenv("TMPDIR") == nullptr && std::filesystem::is_directory("/dev/shm")) setenv("TMPDIR", "/dev/shm", 1);
#endif
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
