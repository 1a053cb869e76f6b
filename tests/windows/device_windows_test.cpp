// The device credential with the real DPAPI under Wine: sealed here, stored on disk, read
// back; refused when it belongs to another service or another Windows user, or when the
// file is not one the launcher wrote; moved from the older key file; and forgotten by
// the real launcher's "--forget-account".
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "alphaplan/credentials.h"
#include "launcher/account.h"
#include "launcher/device.h"
#include "launcher/main.h"
#include "platform/env.h"
#include "support/launcher_game_windows.h"
#include "support/matchers.h"
#include "support/temp_dir.h"
#include "support/windows_test.h"

namespace alpha::testing {
namespace {

namespace fs = std::filesystem;
using launcher::DeviceStore;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

const std::string kKey = "NB1_1234567890_" + std::string(64, 'f');
const std::string kURL = "https://acct.example:8443";
const std::string kPin(64, '0');

platform::Env& disk() { return platform::systemEnv(); }

Config account(std::string url = kURL) {
  Config c;
  c.Mode = "account";
  c.Sesskey.clear();
  c.ServiceURL = std::move(url);
  c.SPKI = kPin;
  return c;
}

std::string accountINI(const Config& c) {
  return "[alpha]\nmode=account\nservice_url=" + c.ServiceURL + "\nspki_sha256=" + c.SPKI + "\n";
}

// The bytes of text as UTF-16 (little endian), as a Windows program would write it.
std::string utf16(std::string_view text) {
  std::string out;
  for (char c : text) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

// A profile folder sealed by DPAPI for the user running the tests.
struct Profile {
  TempDir tmp;
  DeviceStore store() { return {launcher::profileFolder(utf8(tmp.path())), &launcher::protectKey}; }
  fs::path folder() { return tmp / "NimbarocaAlpha"; }
  std::string currentName(const Config& c) { return "v2-" + alphaplan::Scope(c.ServiceURL) + ".dpapi"; }
  std::string olderName(const Config& c) {
    auto loc = launcher::accountLocation(store(), c);
    return loc ? fs::path(loc->path).filename().string() : "";
  }
  void write(const std::string& name, std::string_view content) {
    tmp.write("NimbarocaAlpha/" + name, std::string(content));
  }
  std::string read(const std::string& name) { return tmp.read("NimbarocaAlpha/" + name); }
};

std::string stored(Result<Bytes> r) { return r ? std::string(asText(*r)) : "error: " + r.error().text(); }

TEST(DeviceWindows, SealedHereReadBackHereAndNowhereElse) {
  Profile p;
  const Config c = account();
  ASSERT_THAT(launcher::saveDevice(disk(), asBytes(kKey), c, p.store()), IsOk());
  ASSERT_THAT(namesIn(p.folder()), ElementsAre(p.currentName(c)));
  const std::string file = p.read(p.currentName(c));
  EXPECT_THAT(file, Not(HasSubstr(kKey.substr(15))));
  EXPECT_THAT(file, Not(HasSubstr(utf16(kKey.substr(15)))));
  EXPECT_EQ(stored(launcher::storedAccountKey(disk(), c, p.store())), kKey);

  // The same file under another service's name still names its own service.
  const Config other = account("https://acct.example");
  p.write(p.currentName(other), file);
  EXPECT_EQ(errOf(launcher::storedAccountKey(disk(), other, p.store())), errors::kProfile);
}

TEST(DeviceWindows, FilesTheLauncherDidNotWriteAreTheProfileError) {
  const Config c = account();
  Profile sealer;
  ASSERT_THAT(launcher::saveDevice(disk(), asBytes(kKey), c, sealer.store()), IsOk());
  const std::string good = sealer.read(sealer.currentName(c));
  std::string version1 = good;
  version1.replace(version1.find("\"version\":2"), 11, "\"version\":1");
  struct Case {
    const char* name;
    std::string content;
  };
  const Case cases[] = {
      {"damaged JSON", good.substr(0, good.size() - 2)},
      {"version 1", version1},
      {"0 bytes", ""},
      {"16,385 bytes", good + std::string(16385 - good.size(), ' ')},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Profile p;
    p.write(p.currentName(c), k.content);
    EXPECT_EQ(errOf(launcher::storedAccountKey(disk(), c, p.store())), errors::kProfile);
    EXPECT_THAT(namesIn(p.folder()), ElementsAre(p.currentName(c)));
  }
  // 16,384 bytes are still a credential.
  Profile p;
  p.write(p.currentName(c), good + std::string(16384 - good.size(), ' '));
  EXPECT_EQ(stored(launcher::storedAccountKey(disk(), c, p.store())), kKey);
}

TEST(DeviceWindows, TheOlderKeyFileMovesInEitherForm) {
  const Config c = account();
  for (bool raw : {true, false}) {
    SCOPED_TRACE(raw ? "raw DPAPI blob" : "record");
    Profile p;
    auto loc = launcher::accountLocation(p.store(), c);
    ASSERT_THAT(loc, IsOk());
    if (raw) {
      auto blob = launcher::protectKey(asBytes(kKey), loc->digest, alphaplan::ProtectMode::Seal);
      ASSERT_THAT(blob, IsOk());
      p.write(p.olderName(c), asText(*blob));
    } else {
      auto record = alphaplan::SealDevice(asBytes(kKey), c.ServiceURL, true, &launcher::protectKey);
      ASSERT_THAT(record, IsOk());
      p.write(p.olderName(c), asText(*record));
    }
    EXPECT_EQ(stored(launcher::storedAccountKey(disk(), c, p.store())), kKey);
    // The older file stays where it was; the next read takes the new one.
    EXPECT_THAT(namesIn(p.folder()), UnorderedElementsAre(p.currentName(c), p.olderName(c)));
    fs::remove(p.folder() / p.olderName(c));
    EXPECT_EQ(stored(launcher::storedAccountKey(disk(), c, p.store())), kKey);
  }
}

// ---- another Windows user ----
//
// Wine's DPAPI binds sealed data to the user name a Wine process is started with, and a
// process started by a Windows program keeps its parent's. So device_other_user.sh,
// outside Wine, runs these two as helpers: the first as the user running the tests, the
// second as that user and then as another one. Run any other way they skip.

TEST(DeviceOtherUser, SealsTheNamedFile) {
  const std::wstring file = environmentVariable(L"ALPHA_DEVICE_SEAL_FILE");
  if (file.empty()) GTEST_SKIP() << "a helper of device_other_user.sh";
  auto sealed = alphaplan::SealDevice(asBytes(kKey), kURL, true, &launcher::protectKey);
  ASSERT_THAT(sealed, IsOk());
  writeFile(file, std::string(asText(*sealed)));
}

TEST(DeviceOtherUser, OpensTheNamedFile) {
  const std::wstring file = environmentVariable(L"ALPHA_DEVICE_OPEN_FILE");
  const std::wstring result = environmentVariable(L"ALPHA_DEVICE_RESULT_FILE");
  if (file.empty() || result.empty()) GTEST_SKIP() << "a helper of device_other_user.sh";
  const std::string data = readFile(file);
  auto opened = alphaplan::OpenDevice(asBytes(data), kURL, {}, &launcher::protectKey);
  const bool isKey = opened && asText(*opened) == kKey;
  if (opened) wipe(*opened);
  writeFile(result, isKey                                ? std::string("opened")
                    : opened                             ? std::string("opened something else")
                    : opened.error() == errors::kProfile ? std::string("profile error")
                                                         : opened.error().text());
}

// ---- "--forget-account" of the real launcher ----

TEST(DeviceWindows, ForgetAccountRemovesTheCredentialFilesOfTheConfiguredService) {
  Installation inst;
  const Config c = account();
  const Config other = account("https://otro.example");
  const fs::path local = inst.profileLog().parent_path().parent_path();
  const DeviceStore store{launcher::profileFolder(utf8(local)), &launcher::protectKey};
  auto seed = [&] {
    ASSERT_THAT(launcher::saveDevice(disk(), asBytes(kKey), c, store), IsOk());
    ASSERT_THAT(launcher::saveDevice(disk(), asBytes(kKey), other, store), IsOk());
    auto older = launcher::accountLocation(store, c);
    ASSERT_THAT(older, IsOk());
    writeFile(older->path, "older");
  };
  const fs::path folder = local / "NimbarocaAlpha";
  Profile names;  // only for the file names
  const std::vector<std::string> all{names.currentName(c), names.currentName(other), names.olderName(c)};

  struct Case {
    const char* name;
    std::string alphaIni;  // empty: no file
    bool forgets;
  };
  const Case cases[] = {
      {"valid", accountINI(c), true},
      {"invalid", "[alpha]\nmode=account\nservice_url=" + c.ServiceURL + "/\nspki_sha256=" + kPin + "\n", false},
      {"missing", "", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    fs::remove_all(folder);
    fs::remove(inst.messageFile());
    fs::remove(inst.game() / "alpha.ini");
    seed();
    if (!k.alphaIni.empty()) inst.alphaIni(k.alphaIni);
    ASSERT_EQ(inst.run(L"--forget-account"), 0);
    if (k.forgets) {
      EXPECT_EQ(inst.messages(), "");
      EXPECT_THAT(namesIn(folder), ElementsAre(names.currentName(other)));
    } else {
      EXPECT_EQ(inst.messages(), "No se pudo restablecer el acceso guardado. Contacta al administrador.");
      EXPECT_THAT(namesIn(folder), UnorderedElementsAre(all[0], all[1], all[2]));
    }
    // Forgetting opens no log and starts nothing.
    EXPECT_FALSE(fs::exists(inst.profileLog()));
    EXPECT_TRUE(testing::stubLog(inst.game()).empty());
  }
}

}  // namespace
}  // namespace alpha::testing
