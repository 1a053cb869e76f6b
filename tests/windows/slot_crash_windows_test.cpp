// Slot updates ended at every one of their mutating file operations by the end of the
// process itself (TerminateProcess), on Windows files: the test program starts itself
// again with --crash-child for each stop, and recovers the folder it left in a fresh
// Installer. One update replaces the launcher's own executable while a lease holds it
// open; the other changes only the game's files. (Recoveries that are themselves
// interrupted are the host's slot_crash_test: the recovery is the same code, and every
// stop here is recovered on Windows files.)
//
// Under Wine two calls of the Windows file layer are missing, and the layer's fallbacks
// run instead, in every rename and removal of these stops:
//  - the rename with POSIX semantics (FileRenameInformationEx): Wine renames with the
//    plain replacing rename, which refuses a target that another handle holds open, so
//    the executable held by its lease cannot be replaced there. The self-change update
//    then fails at that rename after every earlier stop, and every stop (and the update
//    that follows it) must be recovered to the release before;
//  - the deletion with POSIX semantics (FileDispositionInfoEx): Wine deletes on close.
// probeFallbacks says which of the two the system at hand has, and the test prints it.
#include <windows.h>

#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <utility>

#include "platform/env.h"
#include "support/crash_points.h"
#include "support/slot_fixture.h"
#include "support/temp_dir.h"
#include "support/test_origin.h"

namespace alpha::testing {
namespace {

const ReleaseFiles kFiles1 = {
    {"NimbarocaAlpha.exe", "launcher 1"},
    {"Nimbaroca.exe", "client 1"},
    {"data/old.pak", "old"},
};
const ReleaseFiles kFiles2 = {
    {"NimbarocaAlpha.exe", "launcher 2"},
    {"Nimbaroca.exe", "client 2"},
    {"data/new/n.pak", "new"},
};
// The same without a new launcher.
const ReleaseFiles kFiles2Game = {
    {"NimbarocaAlpha.exe", "launcher 1"},
    {"Nimbaroca.exe", "client 2"},
    {"data/new/n.pak", "new"},
};

struct Fallbacks {
  bool posixRename = false;
  bool posixDelete = false;
};

// Whether the system replaces a file held open by a lease through a Root, and deletes
// with POSIX semantics: tried on files of a temporary folder.
Fallbacks probeFallbacks() {
  Fallbacks f;
  TempDir tmp;
  tmp.write("a", "new");
  tmp.write("b", "old");
  tmp.write("c", "gone");
  auto root = platform::systemEnv().openRoot(tmp.path().string());
  EXPECT_TRUE(root.has_value()) << root.error().text();
  if (!root) return f;
  {
    auto held = (*root)->openRead("b");
    EXPECT_TRUE(held.has_value()) << held.error().text();
    if (!held) return f;
    auto lease = (*held)->lease();
    EXPECT_TRUE(lease.has_value()) << lease.error().text();
    f.posixRename = !(*root)->rename("a", "b");
  }
  HANDLE h = CreateFileW((tmp.path() / "c").wstring().c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    // FileDispositionInfoEx (21) with FILE_DISPOSITION_FLAG_DELETE | ..._POSIX_SEMANTICS,
    // spelt out as the file layer does for older headers.
    FILE_DISPOSITION_INFO_EX ex{0x1 | 0x2};
    f.posixDelete = SetFileInformationByHandle(h, static_cast<FILE_INFO_BY_HANDLE_CLASS>(21), &ex, sizeof ex) != FALSE;
    CloseHandle(h);
  }
  ignoreError((*root)->close());
  return f;
}

class SlotCrashWindowsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    origin = new TestOrigin();
    fallbacks = probeFallbacks();
    std::cout << "rename over an open file: " << (fallbacks.posixRename ? "yes" : "no (plain rename)")
              << "; POSIX deletion: " << (fallbacks.posixDelete ? "yes" : "no (delete on close)") << std::endl;
  }
  static void TearDownTestSuite() {
    delete origin;
    origin = nullptr;
  }
  void SetUp() override {
    if (!*origin) GTEST_SKIP() << origin->reason();
  }

  static std::pair<SignedRelease, SignedRelease> releases(std::string_view name, const ReleaseFiles& next) {
    origin->folder(name);
    const std::string folder = "/" + std::string(name);
    return {signRelease(1, kFiles1, folder), signRelease(2, next, folder)};
  }

  static void show(const CrashScenario& s, const CrashTally& tally) {
    std::cout << tally.summary(s.name) << std::endl;
    RecordProperty(s.name + "_crash_points", static_cast<int>(tally.points));
  }

  static TestOrigin* origin;
  static Fallbacks fallbacks;
};

TestOrigin* SlotCrashWindowsTest::origin = nullptr;
Fallbacks SlotCrashWindowsTest::fallbacks;

TEST_F(SlotCrashWindowsTest, AnUpdateOfTheLauncherEndedAtAnyOperationRecoversToOneRelease) {
  const auto [r1, r2] = releases("crash-windows-self", kFiles2);
  CrashScenario s = updateScenario(*origin, r1, r2, {}, 1, fallbacks.posixRename);
  s.name = fallbacks.posixRename ? "self update" : "self update (refused at the replacement)";
  ASSERT_FALSE(HasFailure());
  const CrashTally tally = crashByExit(s);
  show(s, tally);
  if (!fallbacks.posixRename) {
    EXPECT_EQ(tally.atAfter, 0);
  }
}

TEST_F(SlotCrashWindowsTest, AnUpdateOfTheGameEndedAtAnyOperationRecoversToOneReleaseAndGoesOn) {
  const auto [r1, r2] = releases("crash-windows-game", kFiles2Game);
  const CrashScenario s = updateScenario(*origin, r1, r2, {}, 0);
  ASSERT_FALSE(HasFailure());
  const CrashTally tally = crashByExit(s);
  show(s, tally);
  EXPECT_GT(tally.atBefore, 0);
  EXPECT_GT(tally.atAfter, 0);
}

}  // namespace
}  // namespace alpha::testing

int main(int argc, char** argv) {
  if (alpha::testing::isCrashChild(argc, argv)) return alpha::testing::crashChildMain(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
