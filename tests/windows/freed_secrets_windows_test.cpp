// Launch parameters carry the grant, and must not stay in freed memory for the whole
// game session. Freed blocks are searched for them by the watch of
// support/freed_memory_watch_windows.h.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string_view>

#include "launcher/main.h"
#include "base/wide.h"
#include "support/freed_memory_watch_windows.h"
#include "support/stub_game/stub_control.h"
#include "support/temp_dir.h"

namespace alpha {
namespace {

using testing::SecretWatch;

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The parameters of a grant launch; a literal, so the test itself frees no copy.
constexpr std::string_view kParams = "771199553311884422 0 alpha:127.0.0.1";

TEST(FreedSecrets, TheHookSeesAnUnzeroedCopy) {
  // Without this the tests below would pass with a hook that never looks.
  SecretWatch watch(kParams);
  { std::u16string copy(kParams.begin(), kParams.end()); }
  { std::string copy(kParams); }
  EXPECT_EQ(watch.found(), 2);
}

TEST(FreedSecrets, WideLeavesNoCopyOnceItsResultIsZeroed) {
  SecretWatch watch(kParams);
  for (int i = 0; i < 3; ++i) {
    auto w = wide(kParams);
    ASSERT_TRUE(w);
    ASSERT_EQ(w->size(), kParams.size());
    SecureZeroMemory(w->data(), w->size() * sizeof(wchar_t));
  }
  EXPECT_EQ(watch.found(), 0);
}

TEST(FreedSecrets, LaunchLeavesNoCopyOfItsParameters) {
  testing::TempDir dir;
  const fs::path game = dir.path() / "game";
  const fs::path client = testing::installStub(game, {});
  const std::string clientPath = client.string();
  const std::string gameDir = game.string();

  int found = 0;
  {
    SecretWatch watch(kParams);
    auto handle = launch(platform::systemEnv(), clientPath, gameDir, kParams);
    ASSERT_TRUE(handle) << handle.error().text();
    found = watch.found();
    HANDLE h = reinterpret_cast<HANDLE>(*handle);
    EXPECT_EQ(WaitForSingleObject(h, 60000), WAIT_OBJECT_0);
    CloseHandle(h);
  }
  EXPECT_EQ(found, 0);
  auto stub = testing::stubLog(game);
  ASSERT_FALSE(stub.empty());
  EXPECT_THAT(stub[0], HasSubstr(std::string("args=") + std::string(kParams)));
}

}  // namespace
}  // namespace alpha
