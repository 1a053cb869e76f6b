// The device credential store on real files, sealed by a fake DPAPI: what is written,
// what is read back, the move from the older key file, forgetting, and a failure at
// every file operation of a save.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "alphaplan/credentials.h"
#include "crypto/sha256.h"
#include "launcher/account.h"
#include "launcher/device.h"
#include "launcher/main.h"
#include "platform/env.h"
#include "support/fake_protect.h"
#include "support/fault_env.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace alpha::testing {
namespace {

namespace fs = std::filesystem;
using launcher::DeviceStore;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

// The prefix is 7 characters and 64 more follow, 71 in total. Two tests rely on this layout:
// substr(7) takes the 64 alone, and cutting the last character leaves 63, which must no longer
// pass as a key.
const std::string kKey = "NB1_42_" + std::string(64, 'c');
const std::string kOtherKey = "NB1_7_" + std::string(64, 'd');
// The two pins must differ: the older file's name is a digest over the service URL and one pin, so
// equal pins would make the legacy cases prove nothing.
const std::string kPin(64, 'a');
const std::string kLegacyPin(64, 'b');

// Varies the URL and the legacy pin and keeps SPKI at kPin. Two configs with the same URL
// therefore share the current file's name, which depends on the URL alone, while a legacy pin
// changes the older file's name.
Config account(std::string url = "https://acct.example", std::string legacy = "") {
  Config c;
  c.Mode = "account";
  c.Sesskey.clear();
  c.ServiceURL = std::move(url);
  c.SPKI = kPin;
  c.LegacySPKI = std::move(legacy);
  return c;
}

platform::Env& disk() { return platform::systemEnv(); }

// A profile folder below a fresh temporary folder, sealed by a fake DPAPI.
struct Profile {
  TempDir tmp;
  FakeProtect fake;
  // Builds a new store at each call and creates nothing on disk, so a test can still check that
  // the folder does not exist.
  DeviceStore store() { return {launcher::profileFolder(tmp.path().string()), fake.func()}; }
  fs::path folder() { return tmp / "NimbarocaAlpha"; }

  // Lists whatever lies in the folder, leftover temporaries and subfolders included, which is how
  // the tests notice a stray file. A missing folder counts as empty, because directory_iterator
  // would throw on it. The iteration order is unspecified, so several names need an unordered
  // matcher.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    if (!fs::exists(folder())) return out;
    for (const auto& e : fs::directory_iterator(folder())) out.push_back(e.path().filename().string());
    return out;
  }
  std::string currentName(const Config& c) { return "v2-" + alphaplan::Scope(c.ServiceURL) + ".dpapi"; }
  // Takes the name from the launcher; DevicePaths checks that name against a digest computed by
  // hand. On failure it records the failed expectation and returns an empty name, without touching
  // the missing value.
  std::string olderName(const Config& c) {
    auto loc = launcher::accountLocation(store(), c);
    EXPECT_THAT(loc, IsOk());
    return loc ? fs::path(loc->path).filename().string() : "";
  }
  std::string read(const std::string& name) { return tmp.read("NimbarocaAlpha/" + name); }
  void write(const std::string& name, std::string_view content) {
    tmp.write("NimbarocaAlpha/" + name, std::string(content));
  }
  // The older file's raw form: the key sealed with D alone.
  std::string olderRawBlob(const Config& c, std::string_view key) {
    // The digest comes from c, as the name in olderName does. Passing one config here and another
    // to olderName gives a blob that is found but was sealed with the wrong digest.
    auto loc = launcher::accountLocation(store(), c);
    EXPECT_THAT(loc, IsOk());
    return std::string(asText(FakeProtect::seal(asBytes(key), loc->digest)));
  }
  // Seals for the URL of c with no pin involved, so the same record can be put under the current
  // name or the older one. It goes through the fake that store() hands to the launcher, so the
  // launcher can open it.
  std::string record(const Config& c, std::string_view key) {
    auto r = alphaplan::SealDevice(asBytes(key), c.ServiceURL, true, fake.func());
    EXPECT_THAT(r, IsOk());
    return std::string(asText(*r));
  }
};

// Folds value and error into one string, so a single comparison covers both and a failure prints
// its reason. An error text starts with "error: " and cannot equal a key, which starts with NB1_.
std::string stored(Result<Bytes> r) { return r ? std::string(asText(*r)) : "error: " + r.error().text(); }

TEST(DevicePaths, NameTheFilesOfOneServiceAndPin) {
  Profile p;
  const Config c = account();
  // An empty base must stay empty. Joining the folder name to it would give a relative path, and
  // the key would land in the working directory.
  EXPECT_EQ(launcher::profileFolder(""), "");
  EXPECT_EQ(launcher::profileFolder(p.tmp.path().string()), joinPath(p.tmp.path().string(), "NimbarocaAlpha"));

  auto current = launcher::devicePath(p.store(), c);
  ASSERT_THAT(current, IsOk());
  EXPECT_EQ(*current, joinPath(p.store().folder, "v2-" + alphaplan::Scope(c.ServiceURL) + ".dpapi"));

  // D = SHA-256("https://acct.example", NUL, the pin), as older launchers named the file.
  const Digest expected = [&] {
    Sha256 h;
    // Appending '\0' as a char puts a real NUL into the string; in a plain literal the text would
    // end there. The separator keeps URL and pin apart, so that moving a character from one to the
    // other changes the digest.
    h.update(asBytes(std::string("https://acct.example") + '\0' + kPin));
    return h.finish();
  }();
  auto older = launcher::accountLocation(p.store(), c);
  ASSERT_THAT(older, IsOk());
  EXPECT_EQ(older->path, joinPath(p.store().folder, hexEncode(expected) + ".dpapi"));
  // The same 32 bytes serve twice: as 64 hex digits in the file name and, raw, as the value a raw
  // blob is sealed with.
  EXPECT_EQ(older->digest, Bytes(expected.begin(), expected.end()));

  // A legacy pin, when set, names the older file instead of the pin.
  auto legacy = launcher::accountLocation(p.store(), account("https://acct.example", kLegacyPin));
  ASSERT_THAT(legacy, IsOk());
  EXPECT_EQ(fs::path(legacy->path).filename().string(),
            sha256Hex(asBytes(std::string("https://acct.example") + '\0' + kLegacyPin)) + ".dpapi");

  const DeviceStore nowhere{"", p.fake.func()};
  // Each lookup has its own error for an empty folder, and the older one's text is fixed word for
  // word below.
  EXPECT_EQ(errOf(launcher::devicePath(nowhere, c)), errors::kProfile);
  EXPECT_EQ(errOf(launcher::accountLocation(nowhere, c)), errors::kNoLegacyFolder);
  EXPECT_EQ(errors::kNoLegacyFolder.text(), "LOCALAPPDATA no disponible para guardar la clave protegida");
}

TEST(SaveDevice, StoresWhatIsReadBackAndReplacesItWhole) {
  Profile p;
  const Config c = account();
  ASSERT_THAT(launcher::saveDevice(disk(), asBytes(kKey), c, p.store()), IsOk());
  EXPECT_THAT(p.names(), ElementsAre(p.currentName(c)));
  // Searches for the 64 characters after the prefix, so a plain copy of the secret part is caught
  // even if the prefix were stored apart from it.
  EXPECT_THAT(p.read(p.currentName(c)), Not(HasSubstr(kKey.substr(7))));
  EXPECT_EQ(stored(launcher::storedAccountKey(disk(), c, p.store())), kKey);

  // Saves over an existing file. One name afterwards and the new key on reading show that the file
  // was replaced, not joined by a second one.
  ASSERT_THAT(launcher::saveDevice(disk(), asBytes(kOtherKey), c, p.store()), IsOk());
  EXPECT_THAT(p.names(), ElementsAre(p.currentName(c)));
  EXPECT_EQ(stored(launcher::storedAccountKey(disk(), c, p.store())), kOtherKey);
}

TEST(SaveDevice, RefusesWithoutAFolderOrASeal) {
  Profile p;
  const Config c = account();
  EXPECT_EQ(launcher::saveDevice(disk(), asBytes(kKey), c, {"", p.fake.func()}), errors::kProfile);
  // The folder must still be missing after this failure, which fixes the order inside a save: seal
  // first, then create the folder. The other way round would leave an empty folder behind.
  p.fake.setFailing(true);
  EXPECT_EQ(launcher::saveDevice(disk(), asBytes(kKey), c, p.store()), errors::kProfile);
  EXPECT_FALSE(fs::exists(p.folder()));
}

// The file operations of one save, counted unarmed: folder, temporary file, write,
// flush, move.
uint64_t operationsOfASave(Profile& p, const Config& c) {
  FaultEnv fault(disk());
  // This save really happens: it leaves a file holding kKey in p, which the caller then uses as
  // the previous file to protect.
  EXPECT_THAT(launcher::saveDevice(fault, asBytes(kKey), c, p.store()), IsOk());
  EXPECT_FALSE(fault.fired());
  return fault.count();
}

TEST(SaveDevice, AFailureAtAnyOperationKeepsThePreviousFileAndLeavesNoTemporary) {
  Profile p;
  const Config c = account();
  const uint64_t count = operationsOfASave(p, c);
  EXPECT_GE(count, 5u);
  const std::string before = p.read(p.currentName(c));
  // Operations count from 1, and each turn takes a new FaultEnv so that its count starts over.
  // fired() then proves that operation n was reached, even though the folder, missing during the
  // count, exists by now.
  for (uint64_t n = 1; n <= count; ++n) {
    SCOPED_TRACE(n);
    FaultEnv fault(disk());
    fault.arm(n, FaultEnv::Fault::Error);
    EXPECT_EQ(launcher::saveDevice(fault, asBytes(kOtherKey), c, p.store()), errors::kProfile);
    EXPECT_TRUE(fault.fired());
    // A single name means the temporary is gone even when the write, the flush or the move failed
    // after it was made.
    EXPECT_THAT(p.names(), ElementsAre(p.currentName(c)));
    EXPECT_EQ(p.read(p.currentName(c)), before);
  }
  EXPECT_EQ(stored(launcher::storedAccountKey(disk(), c, p.store())), kKey);
}

TEST(StoredAccountKey, AskForCredentialsOnlyWhenNothingIsStored) {
  Profile p;
  const Config c = account();
  // Nothing stored and nowhere to look are different answers: the first asks for credentials, the
  // second is a profile error.
  EXPECT_EQ(errOf(launcher::storedAccountKey(disk(), c, p.store())), errors::kNeedCredentials);
  EXPECT_EQ(errOf(launcher::storedAccountKey(disk(), c, {"", p.fake.func()})), errors::kProfile);
  EXPECT_THAT(p.names(), IsEmpty());
}

TEST(StoredAccountKey, ACurrentFileThatDoesNotOpenIsTheProfileErrorAndStays) {
  const Config c = account();
  struct Case {
    const char* name;
    // Content is made by a function because it has to be sealed by the fake of the Profile that
    // the loop creates later. The folder case has none, and calling an empty std::function throws,
    // so the loop tests folder first.
    std::function<std::string(Profile&)> content;
    bool folder = false;  // a folder in the file's place
  };
  const Case cases[] = {
      {"empty", [](Profile&) { return std::string(); }},
      {"16385 bytes",
       [&](Profile& p) {
         const std::string r = p.record(c, kKey);
         // Trailing spaces are valid after a JSON document, so the length is the one thing wrong
         // with this file.
         return r + std::string(16385 - r.size(), ' ');
       }},
      {"damaged JSON", [&](Profile& p) { return p.record(c, kKey).substr(0, 40); }},
      {"version 1",
       [&](Profile& p) {
         std::string r = p.record(c, kKey);
         // The searched text is 11 characters long. If the record were ever written differently,
         // find would give npos and replace would throw, so the case cannot quietly turn into a
         // test of an unchanged record.
         return r.replace(r.find("\"version\":2"), 11, "\"version\":1");
       }},
      {"sealed for another service", [&](Profile& p) { return p.record(account("https://other.example"), kKey); }},
      {"not a key inside", [&](Profile& p) { return p.record(c, kKey.substr(0, kKey.size() - 1)); }},
      {"a raw blob", [&](Profile& p) { return p.olderRawBlob(c, kKey); }},
      {"a folder", nullptr, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Profile p;
    // A good older file must not be taken instead while the current one exists.
    p.write(p.olderName(c), p.olderRawBlob(c, kOtherKey));
    if (k.folder) {
      fs::create_directories(p.folder() / p.currentName(c));
    } else {
      p.write(p.currentName(c), k.content(p));
    }
    EXPECT_EQ(errOf(launcher::storedAccountKey(disk(), c, p.store())), errors::kProfile);
    EXPECT_THAT(p.names(), UnorderedElementsAre(p.currentName(c), p.olderName(c)));
  }
}

TEST(StoredAccountKey, MovesTheOlderFileInEitherFormIntoACurrentOne) {
  struct Case {
    const char* name;
    std::string legacyPin;
    bool raw;  // the older file holds the raw blob, else a record
  };
  const Case cases[] = {
      {"raw blob", "", true},
      {"record", "", false},
      {"raw blob under the legacy pin", kLegacyPin, true},
      {"record under the legacy pin", kLegacyPin, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Profile p;
    const Config c = account("https://acct.example", k.legacyPin);
    const std::string older = p.olderName(c);
    p.write(older, k.raw ? p.olderRawBlob(c, kKey) : p.record(c, kKey));

    EXPECT_EQ(stored(launcher::storedAccountKey(disk(), c, p.store())), kKey);
    EXPECT_THAT(p.names(), UnorderedElementsAre(p.currentName(c), older));
    // The written file is a record bound to this service, whichever form the older file had.
    EXPECT_THAT(p.read(p.currentName(c)), HasSubstr("\"scope\":\"" + alphaplan::Scope(c.ServiceURL) + "\""));

    // The second read takes the current file.
    fs::remove(p.folder() / older);
    EXPECT_EQ(stored(launcher::storedAccountKey(disk(), c, p.store())), kKey);
  }
}

TEST(StoredAccountKey, TheOlderFileIsLookedForUnderThePinInForce) {
  Profile p;
  const Config withLegacy = account("https://acct.example", kLegacyPin);
  // Written under the digest of the current pin: not the file a legacy pin names.
  p.write(p.olderName(account()), p.olderRawBlob(account(), kKey));
  // This lookup must come before the next one. The next one moves the key into the current file,
  // whose name ignores the pin, so in the reverse order this config would find it too.
  EXPECT_EQ(errOf(launcher::storedAccountKey(disk(), withLegacy, p.store())), errors::kNeedCredentials);
  EXPECT_EQ(stored(launcher::storedAccountKey(disk(), account(), p.store())), kKey);
}

TEST(StoredAccountKey, AnOlderFileThatDoesNotOpenWritesNothing) {
  const Config c = account();
  struct Case {
    const char* name;
    std::function<void(Profile&)> setUp;
  };
  const Case cases[] = {
      {"not a key inside", [&](Profile& p) { p.write(p.olderName(c), p.olderRawBlob(c, "NB1_0_abc")); }},
      {"sealed with another digest",
       [&](Profile& p) { p.write(p.olderName(c), p.olderRawBlob(account("https://other.example"), kKey)); }},
      {"empty", [&](Profile& p) { p.write(p.olderName(c), ""); }},
      {"a folder", [&](Profile& p) { fs::create_directories(p.folder() / p.olderName(c)); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Profile p;
    k.setUp(p);
    EXPECT_EQ(errOf(launcher::storedAccountKey(disk(), c, p.store())), errors::kProfile);
    EXPECT_THAT(p.names(), ElementsAre(p.olderName(c)));
  }
}

TEST(StoredAccountKey, AMoveThatCannotBeSavedGivesNoKey) {
  Profile p;
  const Config c = account();
  p.write(p.olderName(c), p.olderRawBlob(c, kKey));
  const uint64_t count = [&] {
    // Counts on a profile of its own. A lookup that succeeds writes the current file, and in p
    // that file would keep the loop below from ever taking the path through the older one.
    Profile q;
    q.write(q.olderName(c), q.olderRawBlob(c, kKey));
    FaultEnv fault(disk());
    EXPECT_EQ(stored(launcher::storedAccountKey(fault, c, q.store())), kKey);
    return fault.count();
  }();
  ASSERT_GE(count, 5u);
  for (uint64_t n = 1; n <= count; ++n) {
    SCOPED_TRACE(n);
    FaultEnv fault(disk());
    fault.arm(n, FaultEnv::Fault::Error);
    EXPECT_EQ(errOf(launcher::storedAccountKey(fault, c, p.store())), errors::kProfile);
    // Besides being the result, this is the precondition of the next turn: p is shared by the
    // whole loop, and each failure must leave just the older file.
    EXPECT_THAT(p.names(), ElementsAre(p.olderName(c)));
  }
}

TEST(StoredAccountKey, EachServiceHasItsOwnCredential) {
  Profile p;
  const Config a = account("https://acct.example");
  // Differs from the first service in the port alone, which is enough to make it another service.
  const Config b = account("https://acct.example:8443");
  ASSERT_THAT(launcher::saveDevice(disk(), asBytes(kKey), a, p.store()), IsOk());
  EXPECT_EQ(errOf(launcher::storedAccountKey(disk(), b, p.store())), errors::kNeedCredentials);
  // Copied to the other service's name, it still names the first service inside.
  p.write(p.currentName(b), p.read(p.currentName(a)));
  EXPECT_EQ(errOf(launcher::storedAccountKey(disk(), b, p.store())), errors::kProfile);
}

TEST(ForgetAccount, RemovesBothFilesAndOnlyThose) {
  struct Case {
    const char* name;
    bool current, older;
    std::string legacyPin;
  };
  const Case cases[] = {
      {"both", true, true, ""},
      {"current only", true, false, ""},
      {"older only", false, true, ""},
      {"neither", false, false, ""},
      {"both, legacy pin", true, true, kLegacyPin},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Profile p;
    const Config c = account("https://acct.example", k.legacyPin);
    const Config other = account("https://other.example");
    // "x" is neither a record nor a sealed blob: forgetting works on names and must not depend on
    // the contents opening.
    if (k.current) p.write(p.currentName(c), "x");
    if (k.older) p.write(p.olderName(c), "x");
    // Another service's file, and the older name of the pin a legacy pin replaces.
    p.write(p.currentName(other), "x");
    if (!k.legacyPin.empty()) p.write(p.olderName(account()), "x");
    EXPECT_THAT(launcher::forgetAccount(disk(), c, p.store()), IsOk());
    std::vector<std::string> left{p.currentName(other)};
    if (!k.legacyPin.empty()) left.push_back(p.olderName(account()));
    EXPECT_THAT(p.names(), ::testing::UnorderedElementsAreArray(left));
  }
}

TEST(ForgetAccount, ReportsWhatCouldNotBeRemoved) {
  const Config c = account();
  Profile p;
  EXPECT_EQ(launcher::forgetAccount(disk(), c, {"", p.fake.func()}), errors::kProfile);

  auto both = [&](Profile& q) {
    q.write(q.currentName(c), "x");
    q.write(q.olderName(c), "x");
  };
  {
    SCOPED_TRACE("the current file stays");
    Profile q;
    both(q);
    FaultEnv fault(disk());
    // The first operation is the removal of the current file. When it fails, the older file must
    // stay as well.
    fault.arm(1, FaultEnv::Fault::Error);
    EXPECT_EQ(launcher::forgetAccount(fault, c, q.store()), errors::kProfile);
    EXPECT_THAT(q.names(), UnorderedElementsAre(q.currentName(c), q.olderName(c)));
  }
  {
    SCOPED_TRACE("the older file stays");
    Profile q;
    both(q);
    FaultEnv fault(disk());
    // By the second operation the current file is already gone, so the error has to say that the
    // older one remains.
    fault.arm(2, FaultEnv::Fault::Error);
    Error err = launcher::forgetAccount(fault, c, q.store());
    EXPECT_EQ(err, errors::kLegacyRemove);
    EXPECT_EQ(err.text(), "no se pudo borrar la clave protegida");
    EXPECT_THAT(q.names(), ElementsAre(q.olderName(c)));
  }
  {
    SCOPED_TRACE("the older file alone");
    Profile q;
    both(q);
    EXPECT_THAT(launcher::forgetAccountV1(disk(), c, q.store()), IsOk());
    EXPECT_THAT(q.names(), ElementsAre(q.currentName(c)));
  }
}

}  // namespace
}  // namespace alpha::testing
