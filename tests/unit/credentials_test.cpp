// The sealed credential record, the account key's form and the cleaning of typed
// credentials. The sealing runs on a fake DPAPI everywhere and, in the Windows tree, on
// the real one as well.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "alphaplan/credentials.h"
#include "base/bytes.h"
#include "crypto/sha256.h"
#include "json/json.h"
#include "support/fake_protect.h"
#include "support/matchers.h"

#ifdef _WIN32
#include "launcher/device.h"
#endif

namespace alpha::testing {
namespace {

using alphaplan::CleanCredentials;
using alphaplan::OpenDevice;
using alphaplan::ProtectFunc;
using alphaplan::Scope;
using alphaplan::SealDevice;
using alphaplan::validAccountKey;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kURL = "https://acct.example";
// The prefix "NB1_42_" is 7 characters long and 64 hex digits follow it, 71 bytes in all. The key
// has the form that the AccountKey test accepts, and substr(7) of it is the hex part alone.
const std::string kKey = "NB1_42_" + std::string(64, 'c');

struct Sealer {
  const char* name;
  ProtectFunc protect;
};

// The FakeProtect here is a temporary, gone by the time the list is returned, so the function
// taken from it has to work without the object.
std::vector<Sealer> sealers() {
  std::vector<Sealer> out{{"fake", FakeProtect().func()}};
#ifdef _WIN32
  out.push_back({"dpapi", &launcher::protectKey});
#endif
  return out;
}

// EXPECT is used because ASSERT can't return from a function that yields a value. A failed seal is
// therefore reported and comes back as empty Bytes, and the calling test goes on with those.
Bytes sealed(const ProtectFunc& protect, std::string_view text = kURL, bool entropy = true,
             std::string_view secret = kKey) {
  auto r = SealDevice(asBytes(secret), text, entropy, protect);
  EXPECT_THAT(r, IsOk());
  return r ? *r : Bytes();
}

// The credential record as a test writes it by hand.
struct Record {
  int64_t Version = 0;
  // Inside this struct the name Scope means the member. The lambdas in the tests stand outside it,
  // so there Scope(...) is still the function.
  std::string Scope;
  bool Entropy = false;
  std::string Cipher;
  static constexpr auto jsonFields =
      json::fields(json::field("version", &Record::Version), json::field("scope", &Record::Scope),
                   json::field("entropy", &Record::Entropy), json::field("cipher", &Record::Cipher));
};

// A decoding error is reported but doesn't stop the test; the caller then gets a record that may
// hold only its defaults.
Record parse(std::span<const uint8_t> data) {
  Record r;
  Error err = json::decode(data, r);
  EXPECT_FALSE(err) << err.text();
  return r;
}

TEST(Scope, IsFixedForEveryBuildAndPerService) {
  // Credentials already on players' disks are found by this name: the label behind it
  // must never change.
  EXPECT_EQ(Scope(kURL), "8be7971e3342c995e9d0136ac1337dba909af177ee47038f145decbbaf2fa0b3");
  // The address is taken as it is written: another port or another case in the host gives another
  // scope, so callers must pass exactly the same text when sealing and opening.
  EXPECT_NE(Scope(kURL), Scope("https://acct.example:444"));
  EXPECT_NE(Scope(kURL), Scope("https://ACCT.example"));
  // The length 1 is given by hand because a string_view made from the bare literal would stop at
  // the NUL and be empty, and the two sides would then be equal.
  EXPECT_NE(Scope(""), Scope(std::string_view("\0", 1)));
}

TEST(SealDevice, WritesTheRecordInItsOrderAndOpensAgain) {
  for (const Sealer& s : sealers()) {
    SCOPED_TRACE(s.name);
    for (bool entropy : {true, false}) {
      SCOPED_TRACE(entropy ? "with entropy" : "without entropy");
      const Bytes data = sealed(s.protect, kURL, entropy);
      const std::string text(asText(data));
      // The comparison ends at the opening quote of the cipher, since what follows depends on the
      // protector in use.
      EXPECT_THAT(text, ::testing::StartsWith("{\"version\":2,\"scope\":\"" + Scope(kURL) +
                                              "\",\"entropy\":" + (entropy ? "true" : "false") + ",\"cipher\":\""));
      EXPECT_THAT(text, Not(HasSubstr(kKey)));
      // Dropping the first 7 characters leaves the 64 hex digits, so a record that kept only that
      // part in clear would fail too.
      EXPECT_THAT(text, Not(HasSubstr(kKey.substr(7))));
      // No older entropy is offered, so the record has to open from its own content and the
      // address alone.
      auto opened = OpenDevice(data, kURL, {}, s.protect);
      ASSERT_THAT(opened, IsOk());
      EXPECT_EQ(asText(*opened), kKey);
    }
  }
}

TEST(SealDevice, GivesTheScopeAsEntropyOnlyWhenAsked) {
  // Both seals go through functions taken from one fake, so their calls land in the same list in
  // the order they were made.
  FakeProtect fake;
  (void)sealed(fake.func(), kURL, true);
  (void)sealed(fake.func(), kURL, false);
  // The size must be asserted before the list is indexed below; a missing call would otherwise be
  // read out of bounds.
  ASSERT_EQ(fake.calls().size(), 2u);
  EXPECT_EQ(fake.calls()[0].entropy, Scope(kURL));
  EXPECT_EQ(fake.calls()[0].mode, alphaplan::ProtectMode::Seal);
  EXPECT_EQ(fake.calls()[1].entropy, "");
}

TEST(SealDevice, AFailedSealIsTheProfileError) {
  FakeProtect fake;
  fake.setFailing(true);
  // SealDevice is called directly because sealed() would report the expected failure as a test
  // failure.
  auto r = SealDevice(asBytes(kKey), kURL, true, fake.func());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), errors::kProfile);
}

TEST(OpenDevice, RefusesEveryOtherFileWithTheProfileError) {
  for (const Sealer& s : sealers()) {
    SCOPED_TRACE(s.name);
    const Bytes good = sealed(s.protect);
    const Record record = parse(good);
    const Bytes legacyEntropy(32, 7);
    // The key is protected directly here, with no JSON record around it and with 32 bytes of value
    // 7 as entropy. The cases below offer this blob with no entropy and with 32 bytes of value 8,
    // and neither may open it.
    const Bytes rawBlob = [&] {
      auto r = s.protect(asBytes(kKey), legacyEntropy, alphaplan::ProtectMode::Seal);
      return r ? *r : Bytes();
    }();
    // Each change is made to a copy of the genuine record, which is then encoded again, so a case
    // differs from a good file only in the field it names.
    auto withRecord = [&](auto change) {
      Record r = record;
      change(r);
      const std::string text = json::encode(r);
      return Bytes(text.begin(), text.end());
    };
    auto text = [](std::string_view t) { return Bytes(t.begin(), t.end()); };
    const std::string body = std::string(asText(good)).substr(1);  // without the opening brace

    struct Case {
      const char* name;
      Bytes data;
      Bytes legacy;
    };
    // The oversized case is padded with blanks to 16385 bytes, one over the limit, and blanks
    // alone are accepted after a record, so only the length can refuse it. In "no version" the
    // text is cut just after the comma before "scope", which leaves an object that begins with
    // {"scope":.
    const Case cases[] = {
        {"empty", {}, {}},
        {"too large", text(std::string(asText(good)) + std::string(16385 - good.size(), ' ')), {}},
        {"version 1", withRecord([](Record& r) { r.Version = 1; }), {}},
        {"version 3", withRecord([](Record& r) { r.Version = 3; }), {}},
        {"no version", text("{" + body.substr(body.find(",\"scope\"") + 1)), {}},
        {"another service's scope", withRecord([](Record& r) { r.Scope = Scope("https://other.example"); }), {}},
        {"scope in capitals",
         withRecord([](Record& r) {
           // The cast to unsigned char is needed because toupper is undefined for negative values
           // other than EOF. The digits stay as they are and only the letters a to f change.
           for (char& c : r.Scope) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         }),
         {}},
        {"empty cipher", withRecord([](Record& r) { r.Cipher.clear(); }), {}},
        {"cipher not base64", withRecord([](Record& r) { r.Cipher = "%%%%"; }), {}},
        {"cipher of another blob", withRecord([](Record& r) { r.Cipher = base64Encode(asBytes("junk")); }), {}},
        {"entropy flag cleared", withRecord([](Record& r) { r.Entropy = false; }), {}},
        {"extra member", text("{\"extra\":1," + body), {}},
        {"duplicate member", text("{\"version\":2," + body), {}},
        {"second value", text(std::string(asText(good)) + "{}"), {}},
        {"trailing garbage", text(std::string(asText(good)) + "x"), {}},
        {"not JSON", text("{version: 2}"), {}},
        {"raw blob without older entropy", rawBlob, {}},
        {"raw blob with other entropy", rawBlob, Bytes(32, 8)},
        {"record opened with the older entropy is still checked",
         withRecord([](Record& r) { r.Scope = Scope("https://other.example"); }), legacyEntropy},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto r = OpenDevice(c.data, kURL, c.legacy, s.protect);
      // The streamed text is evaluated only when the assertion fails, so *r is read only if
      // something was opened.
      ASSERT_FALSE(r) << asText(*r);
      EXPECT_EQ(r.error(), errors::kProfile);
    }
  }
}

TEST(OpenDevice, OpensWhatARecordOrTheOlderRawBlobHolds) {
  for (const Sealer& s : sealers()) {
    SCOPED_TRACE(s.name);
    const Bytes good = sealed(s.protect);
    const Bytes legacyEntropy = [] {
      const Digest d = sha256(asBytes("older"));
      return Bytes(d.begin(), d.end());
    }();
    // This is the older form: the protected key itself, with neither version nor scope. OpenDevice
    // can open it only with the same entropy, passed as its third argument.
    auto raw = s.protect(asBytes(kKey), legacyEntropy, alphaplan::ProtectMode::Seal);
    ASSERT_THAT(raw, IsOk());
    auto text = [](std::string_view t) { return Bytes(t.begin(), t.end()); };
    const std::string spaced = " \r\n\t" + std::string(asText(good)) + "\n ";
    std::string exact = std::string(asText(good));
    // Padding with blanks brings the record to exactly kMaxCredentialBytes, the largest size
    // accepted. The subtraction is unsigned, so the record must not be longer than the limit to
    // begin with.
    exact += std::string(alphaplan::kMaxCredentialBytes - exact.size(), ' ');

    struct Case {
      const char* name;
      Bytes data;
      Bytes legacy;
    };
    // A record must open whether or not older entropy is offered, so a caller can pass that
    // entropy without knowing which form the file has.
    const Case cases[] = {
        {"record", good, {}},
        {"record between white space", text(spaced), {}},
        {"record of exactly 16384 bytes", text(exact), {}},
        {"record, older entropy offered", good, legacyEntropy},
        {"raw blob with the older entropy", *raw, legacyEntropy},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto r = OpenDevice(c.data, kURL, c.legacy, s.protect);
      ASSERT_THAT(r, IsOk());
      EXPECT_EQ(asText(*r), kKey);
    }
  }
}

TEST(AccountKey, FollowsTheFormExactly) {
  const std::string hex(64, 'a');
  struct Case {
    std::string key;
    bool valid;
  };
  // The number has 1 to 10 digits and no leading zero, and exactly 64 lower-case hex digits follow
  // it. Nothing is trimmed: a line feed after the key or a blank before it makes it invalid.
  const Case cases[] = {
      {"NB1_1_" + hex, true},
      {"NB1_9999999999_" + hex, true},
      {"NB1_1234567890_0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", true},
      {"NB1_0_" + hex, false},
      {"NB1_01_" + hex, false},
      {"NB1_12345678901_" + hex, false},
      {"NB1__" + hex, false},
      {"NB1_1_" + std::string(63, 'a'), false},
      {"NB1_1_" + std::string(65, 'a'), false},
      {"NB1_1_" + std::string(63, 'a') + "A", false},
      {"NB1_1_" + std::string(63, 'a') + "g", false},
      {"nb1_1_" + hex, false},
      {"NB2_1_" + hex, false},
      {"NB1_1_" + hex + "\n", false},
      {" NB1_1_" + hex, false},
      {"NB1_-1_" + hex, false},
      {"NB1_1" + hex, false},
      {"", false},
      {"NB1_", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(validAccountKey(asBytes(c.key)), c.valid);
  }
}

TEST(CleanCredentials, TrimsAndBoundsBothTexts) {
  struct Case {
    const char* name;
    std::string user, password;
    std::string cleanUser, cleanPassword;  // empty: refused
  };
  // In UTF-8 these are U+00A0 in two bytes, U+3000 in three and U+00F1 in two. The first two count
  // as white space to trim; the last is a letter.
  const std::string nbsp = "\xC2\xA0", ideographic = "\xE3\x80\x80", enye = "\xC3\xB1";
  std::string user64, user65;
  // 32 letters of two bytes each make 64 bytes, so the limit is shown to count bytes and not
  // characters: adding one "a" gives 33 characters but 65 bytes, which is refused.
  for (int i = 0; i < 32; ++i) user64 += enye;
  user65 = user64 + "a";
  // Lengths are tried on both sides of each limit, 64 bytes for the user and 256 for the password.
  // The password with a NUL is built with its length, 3, or the string would end at "a" and be
  // valid.
  const Case cases[] = {
      {"plain", "ana", "secreto", "ana", "secreto"},
      {"unicode white space around", nbsp + "\t ana" + ideographic, "\n secreto " + nbsp, "ana", "secreto"},
      {"inner blanks kept", "ana maria", "dos  palabras", "ana maria", "dos  palabras"},
      {"user of 64 bytes", user64, "x", user64, "x"},
      {"user of 65 bytes", user65, "x", "", ""},
      {"password of 256 bytes", "u", std::string(256, 'p'), "u", std::string(256, 'p')},
      {"password of 257 bytes", "u", std::string(257, 'p'), "", ""},
      {"user only blanks", " " + nbsp, "x", "", ""},
      {"password only blanks", "u", ideographic, "", ""},
      {"empty", "", "", "", ""},
      {"line feed in the password", "u", "a\nb", "", ""},
      {"carriage return in the user", "a\rb", "x", "", ""},
      {"NUL in the password", "u", std::string("a\0b", 3), "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = CleanCredentials(c.user, c.password);
    // An empty cleanUser can mark a refusal because a user that is empty after trimming is never
    // accepted.
    if (c.cleanUser.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), errors::kInvalidCredentials);
      // The text is compared as well as the error, so a change of wording has to be made here too.
      EXPECT_EQ(r.error().text(), "ingresa un usuario y una contrasena validos");
      continue;
    }
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->user, c.cleanUser);
    EXPECT_EQ(r->password, c.cleanPassword);
  }
}

}  // namespace
}  // namespace alpha::testing
