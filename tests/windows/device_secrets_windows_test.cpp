// The account key passes through the credential store's buffers (the sealing, the
// record, the opened secret, the move from the older file) and must not stay behind in
// any block the store frees. Freed blocks are searched for it by the watch of
// support/freed_memory_watch_windows.h; DPAPI's own buffers are the system's.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string_view>

#include "alphaplan/credentials.h"
#include "launcher/device.h"
#include "platform/env.h"
#include "support/freed_memory_watch_windows.h"
#include "support/matchers.h"
#include "support/temp_dir.h"
#include "support/windows_test.h"

namespace alpha::testing {
namespace {

// A literal, so the test itself frees no copy of it.
constexpr std::string_view kKey = "NB1_8675309_0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";

Config account() {
  Config c;
  c.Mode = "account";
  c.Sesskey.clear();
  c.ServiceURL = "https://acct.example";
  c.SPKI = std::string(64, '1');
  return c;
}

TEST(DeviceSecrets, TheWatchSeesAnUnzeroedCopy) {
  SecretWatch watch(kKey);
  { Bytes copy(kKey.begin(), kKey.end()); }
  EXPECT_EQ(watch.found(), 1);
}

TEST(DeviceSecrets, SavingAndReadingLeaveNoCopyOfTheKey) {
  TempDir tmp;
  const launcher::DeviceStore store{launcher::profileFolder(utf8(tmp.path())), &launcher::protectKey};
  const Config c = account();
  platform::Env& env = platform::systemEnv();
  SecretWatch watch(kKey);
  ASSERT_THAT(launcher::saveDevice(env, asBytes(kKey), c, store), IsOk());
  for (int i = 0; i < 2; ++i) {
    auto key = launcher::storedAccountKey(env, c, store);
    ASSERT_THAT(key, IsOk());
    EXPECT_EQ(asText(*key), kKey);
    wipe(*key);
  }
  EXPECT_EQ(watch.found(), 0);
}

TEST(DeviceSecrets, TheMoveFromTheOlderFileLeavesNoCopyOfTheKey) {
  const Config c = account();
  platform::Env& env = platform::systemEnv();
  for (bool raw : {true, false}) {
    SCOPED_TRACE(raw ? "raw blob" : "record");
    TempDir tmp;
    const launcher::DeviceStore store{launcher::profileFolder(utf8(tmp.path())), &launcher::protectKey};
    auto older = launcher::accountLocation(store, c);
    ASSERT_THAT(older, IsOk());
    auto sealed = raw ? launcher::protectKey(asBytes(kKey), older->digest, alphaplan::ProtectMode::Seal)
                      : alphaplan::SealDevice(asBytes(kKey), c.ServiceURL, true, &launcher::protectKey);
    ASSERT_THAT(sealed, IsOk());
    tmp.write("NimbarocaAlpha/" + std::filesystem::path(older->path).filename().string(), std::string(asText(*sealed)));

    SecretWatch watch(kKey);
    auto key = launcher::storedAccountKey(env, c, store);
    ASSERT_THAT(key, IsOk());
    EXPECT_EQ(asText(*key), kKey);
    wipe(*key);
    EXPECT_EQ(watch.found(), 0);
  }
}

TEST(DeviceSecrets, ARefusedValueLeavesNoCopy) {
  // Sealed like a key but not one: the store opens it, refuses it, and must wipe it.
  constexpr std::string_view kNotAKey = "NB1_08675309_0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";
  TempDir tmp;
  const launcher::DeviceStore store{launcher::profileFolder(utf8(tmp.path())), &launcher::protectKey};
  const Config c = account();
  platform::Env& env = platform::systemEnv();
  ASSERT_THAT(launcher::saveDevice(env, asBytes(kNotAKey), c, store), IsOk());
  SecretWatch watch(kNotAKey);
  EXPECT_EQ(errOf(launcher::storedAccountKey(env, c, store)), errors::kProfile);
  EXPECT_EQ(watch.found(), 0);
}

}  // namespace
}  // namespace alpha::testing
