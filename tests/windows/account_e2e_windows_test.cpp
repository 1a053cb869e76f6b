// The real launcher (its test variant) in account mode under Wine: the window, the
// device credential sealed with the real DPAPI, the test account service over HTTPS
// with the pinned key, and the stub game started with the grant. The grant and the key
// reach the game and the service only: no file the launcher leaves holds them.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "launcher/config.h"
#include "launcher/device.h"
#include "platform/env.h"
#include "support/account_service.h"
#include "support/launcher_game_windows.h"
#include "support/matchers.h"
#include "support/stub_game/stub_control.h"
#include "support/windows_test.h"

namespace alpha::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

const std::string kGrant = "2024061599";
const std::string kKey = "NB1_31337_" + std::string(32, '5') + std::string(32, 'b');

std::string utf16(std::string_view text) {
  std::string out;
  for (char c : text) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

// Every file below dir whose bytes hold secret, as UTF-8 or UTF-16, but the ones named
// in except.
std::vector<std::string> filesHolding(const fs::path& dir, const std::string& secret,
                                      const std::vector<std::string>& except) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    const std::string name = e.path().filename().string();
    if (std::find(except.begin(), except.end(), name) != except.end()) continue;
    const std::string bytes = readFile(e.path());
    if (bytes.find(secret) != std::string::npos || bytes.find(utf16(secret)) != std::string::npos) {
      out.push_back(utf8(e.path()));
    }
  }
  return out;
}

// The log's messages, without their time prefix.
std::vector<std::string> logMessages(const fs::path& log) {
  const std::regex prefix(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  std::vector<std::string> out;
  for (const std::string& line : lines(log)) {
    std::smatch m;
    EXPECT_TRUE(std::regex_search(line, m, prefix)) << line;
    out.push_back(m.empty() ? line : m.suffix().str());
  }
  return out;
}

// An installation in account mode against the service's pinned listener, with key
// sealed for this Windows user in its profile folder.
struct AccountInstallation {
  Installation inst;
  Config config;

  AccountInstallation(const TestAccountService& service, const std::string& key) {
    const std::string ini =
        "[alpha]\nserver_ip=127.0.0.1\nmode=account\nservice_url=" + service.origin(AccountListener::Good) +
        "\nspki_sha256=" + service.pin() + "\n";
    inst.alphaIni(ini);
    auto parsed = parseConfig(ini);
    EXPECT_THAT(parsed, IsOk());
    if (parsed) config = *parsed;
    const launcher::DeviceStore store{launcher::profileFolder(utf8(root() / "local")), &launcher::protectKey};
    EXPECT_THAT(launcher::saveDevice(platform::systemEnv(), asBytes(key), config, store), IsOk());
  }
  fs::path root() const { return inst.game().parent_path(); }
};

TEST(AccountE2E, TheStoredKeyBuysAGrantThatStartsTheGame) {
  TestAccountService service;
  if (!service) GTEST_SKIP() << service.reason();
  service.setAnswer("/v1/grant", {200, R"({"grant":")" + kGrant + R"(","expires_in":120})"});
  AccountInstallation a(service, kKey);

  ASSERT_EQ(a.inst.run(L""), 0) << a.inst.messages();

  auto stub = stubLog(a.inst.game());
  ASSERT_EQ(stub.size(), 2u);
  EXPECT_THAT(stub[0], HasSubstr("args=" + kGrant + " 0 alpha:127.0.0.1"));
  EXPECT_THAT(stub[1], HasSubstr("code=0"));
  EXPECT_EQ(a.inst.messages(), "");

  const auto log = logMessages(a.inst.profileLog());
  EXPECT_THAT(log, Contains("IP=127.0.0.1 login=16101 juego=16100 HTTP=80; identidad cuenta HTTPS"));
  EXPECT_THAT(log, Contains("comando=Nimbaroca.exe <grant> 0 alpha:127.0.0.1 cwd=<paquete> verbo=runas"));
  EXPECT_THAT(log, Contains("estado=running"));

  const auto got = service.received(AccountListener::Good);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Path, "/v1/grant");
  EXPECT_EQ(got[0].Body, R"({"key":")" + kKey + R"(","launcher_version":2})");

  // The game's own record of its command line is the one place the grant belongs.
  EXPECT_THAT(filesHolding(a.root(), kGrant, {"stub-log.txt"}), IsEmpty());
  EXPECT_THAT(filesHolding(a.root(), kKey, {}), IsEmpty());
  EXPECT_THAT(filesHolding(a.root(), kKey.substr(10), {}), IsEmpty());
}

TEST(AccountE2E, AStoredValueThatIsNotAKeyIsNeverSent) {
  TestAccountService service;
  if (!service) GTEST_SKIP() << service.reason();
  service.setAnswer("/v1/grant", {200, R"({"grant":")" + kGrant + R"(","expires_in":120})"});
  // An account number with a leading zero: sealed like a key, but not one.
  const std::string badKey = "NB1_031337_" + std::string(64, '7');
  AccountInstallation a(service, badKey);

  // The failure leaves the window open with its message; the player then closes it.
  std::jthread closer([&](std::stop_token stop) {
    const bool failed = eventually([&] {
      if (stop.stop_requested()) return true;
      for (const std::string& l : lines(a.inst.profileLog())) {
        if (l.find("error=") != std::string::npos) return true;
      }
      return false;
    });
    if (!failed) return;
    if (HWND w = FindWindowW(L"NimbarocaAlphaWindow", nullptr)) PostMessageW(w, WM_CLOSE, 0, 0);
  });
  EXPECT_EQ(a.inst.run(L""), 0) << a.inst.messages();
  closer.request_stop();
  closer.join();

  const auto log = logMessages(a.inst.profileLog());
  EXPECT_THAT(log, Contains("error=profile"));
  for (const std::string& l : log) EXPECT_THAT(l, Not(HasSubstr("comando=")));
  EXPECT_THAT(stubLog(a.inst.game()), IsEmpty());
  EXPECT_THAT(service.received(AccountListener::Good), IsEmpty());
  EXPECT_THAT(filesHolding(a.root(), badKey.substr(11), {}), IsEmpty());
}

}  // namespace
}  // namespace alpha::testing
