// The slot state (.update/active.json), the store of signed catalogs, the base catalog of
// a kit, reference documents, and the plan records' small helpers.
#include "alphaplan/slot_plan.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "alphaplan/installer.h"
#include "alphaplan/update.h"
#include "base/format.h"
#include "crypto/ed25519.h"
#include "crypto/sha256.h"
#include "platform/env.h"
#include "support/engine_fixture.h"
#include "support/matchers.h"
#include "support/temp_dir.h"
#include "support/test_time.h"

namespace alpha::alphaplan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::errOf;
using testing::kNow;
// The single origin that the Slot fixture allows; a URL on another host is refused even in a
// correctly signed catalog.
const std::string kFilesOrigin = "https://files.example";
// Well formed as digests, 64 lower-case hex digits, which is enough where only the shape or
// equality of an anchor counts.
const std::string kDigestA(64, 'a');
const std::string kDigestB(64, 'b');

const Ed25519KeyPair& key() { return testing::signingKey(); }

// The URL is built from the digest, and the default content is one byte. Files made with the
// default therefore share digest, size and URL and differ in path alone.
File file(std::string path, std::string_view content = "x") {
  std::string sha = sha256Hex(asBytes(content));
  return File{std::move(path), kFilesOrigin + "/f/" + sha, static_cast<int64_t>(content.size()), sha};
}

// Valid from an hour before the test time until a day after it. Tests of expiry move the clock
// against these two bounds.
Manifest manifest(int64_t sequence, std::vector<File> files = {file("Nimbaroca.exe"), file("data/a.pak")}) {
  Manifest m;
  m.Schema = 1;
  m.Channel = "alpha";
  m.Sequence = sequence;
  m.Release = format("r%d", sequence);
  m.IssuedAt = kNow - 3600;
  m.ExpiresAt = kNow + 86400;
  m.Files = std::move(files);
  return m;
}

// A signed catalog and its anchor.
struct Signed {
  std::string envelope;
  Anchor anchor;
};
// Returns the envelope with the anchor that names it. If signing fails, the expectation is
// recorded and an empty envelope comes back, so the caller runs on and fails there too.
Signed sign(const Manifest& m) {
  auto env = signManifest(m, key().seed, [](std::string_view p) { return SafePath(p); });
  EXPECT_TRUE(env.has_value()) << env.error().text();
  // The digest covers the encoded manifest, not the envelope around it. This is why an envelope
  // written in other bytes can still belong to the same anchor.
  return {env.value_or(""), Anchor{m.Sequence, sha256Hex(asBytes(json::encode(m)))}};
}

// The same payload and signature in other bytes: Ed25519 signs deterministically, so a
// second signature of the payload would be the same text; the members are written in
// another order with white space instead, which the strict reader accepts.
std::string reencoded(const std::string& env) {
  envelope e;
  EXPECT_FALSE(json::decode(env, e));
  return format("{ \"signature_b64\": %q, \"payload_b64\": %q, \"key_id\": %q }\n", e.Signature, e.Payload, e.KeyID);
}

// The envelope with one character of its payload changed.
std::string tampered(std::string env) {
  // The searched text is 15 characters long, so an offset of 20 lands on the sixth character of
  // the payload.
  char& c = env.at(env.find("\"payload_b64\":\"") + 20);
  // The replacement differs from the old character and stays within the base64 alphabet. The
  // envelope still parses, and the changed payload no longer fits its signature.
  c = c == 'A' ? 'B' : 'A';
  return env;
}

// Encodes whatever it is given without checking it, so that tests can write states that activation
// would not produce.
std::string stateText(int schema, std::string_view release, const Anchor& a, const std::optional<Anchor>& hold = {}) {
  slotState s;
  s.Schema = schema;
  s.Active.Release = std::string(release);
  s.Active.Anchor = a;
  s.Hold = hold;
  return json::encode(s);
}

struct Slot : testing::EngineFolder {
  Slot() : EngineFolder({.origins = {kFilesOrigin}}) {}
  // The assertion ends only this helper when storing fails; the test goes on with the failure
  // recorded.
  void store(const Signed& s) { ASSERT_FALSE(storeSlotCatalog(*in, s.anchor, asBytes(s.envelope))); }
  // Writes the state alone. The catalog it points to is missing until store() has been called for
  // the same anchor.
  void activate(const Anchor& a, const std::optional<Anchor>& hold = {}) {
    dir.write(std::string(kActiveFile), stateText(2, ".", a, hold));
  }
};

// ---- active.json ----

TEST(SlotCurrentTest, NothingBeforeTheFirstActivationThenTheStateAsWritten) {
  Slot s;
  auto none = slotCurrent(*s.in);
  ASSERT_TRUE(none.has_value()) << none.error().text();
  // Two levels of answer: the call succeeds, and the optional inside is empty. No state yet is
  // therefore not an error.
  EXPECT_FALSE(*none);
  auto current = s.in->Current();
  ASSERT_TRUE(current.has_value()) << current.error().text();
  EXPECT_FALSE(*current);

  // Written as activation writes it.
  slotState state = newSlotState({7, kDigestA});
  // The held sequence 9 lies above the active 7. Equal would also be accepted, lower would not.
  state.Hold = Anchor{9, kDigestB};
  ASSERT_FALSE(s.in->json(kActiveFile, state));
  auto got = slotCurrent(*s.in);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->Active.Release, ".");
  EXPECT_EQ((*got)->Active.Anchor, (Anchor{7, kDigestA}));
  EXPECT_EQ((*got)->Hold, (Anchor{9, kDigestB}));
  // Asked again on the same installer, so an answer remembered from before the state was written
  // would show here.
  current = s.in->Current();
  ASSERT_TRUE(current.has_value() && *current);
  EXPECT_EQ((*current)->Anchor, (Anchor{7, kDigestA}));
}

TEST(SlotCurrentTest, RefusesWhatIsNotAValidState) {
  const Anchor a{12, kDigestA};
  // The older layout names its folder by sequence and digest, and both must agree with the anchor:
  // 12 in the name with 13 in the anchor is refused as broken, not recognised as the older layout.
  const std::string old = format(".update/releases/12-%s", kDigestA);
  // Several rows are this text with one alteration. Trailing spaces are legal JSON, so padding to
  // 4096 and 4097 bytes tests the size limit alone; dropping the closing brace makes room for an
  // extra member.
  const std::string valid = stateText(2, ".", a);
  const struct {
    const char* what;
    std::string text;
    Error want;  // nil: accepted
  } cases[] = {
      {"valid", valid, {}},
      {"hold equal to the active sequence", stateText(2, ".", a, Anchor{12, kDigestB}), {}},
      {"exactly 4096 bytes", valid + std::string(4096 - valid.size(), ' '), {}},
      {"4097 bytes", valid + std::string(4097 - valid.size(), ' '), errors::kRejected},
      {"release x", stateText(2, "x", a), errors::kRejected},
      {"schema 1", stateText(1, ".", a), errors::kRejected},
      {"hold below the active sequence", stateText(2, ".", a, Anchor{11, kDigestB}), errors::kRejected},
      {"hold not an anchor", stateText(2, ".", a, Anchor{13, "B"}), errors::kRejected},
      {"sequence 0", stateText(2, ".", Anchor{0, kDigestA}), errors::kRejected},
      {"upper-case digest", stateText(2, ".", Anchor{12, std::string(64, 'A')}), errors::kRejected},
      {"not JSON", "{\"schema\":2,", errors::kRejected},
      {"unknown member", valid.substr(0, valid.size() - 1) + ",\"extra\":1}", errors::kRejected},
      {"older layout", format("{\"release\":%q,\"anchor\":{\"sequence\":12,\"digest\":%q}}", old, kDigestA),
       errors::kOldScheme},
      {"older layout, repair release", stateText(0, old + "-repair-0123456789abcdef", a), errors::kOldScheme},
      // Only the older launcher wrote no schema; a release folder under schema 2 is a
      // broken state of this one.
      {"older release under schema 2", stateText(2, old, a), errors::kRejected},
      {"older layout naming another release", stateText(0, old, Anchor{13, kDigestA}), errors::kRejected},
  };
  for (const auto& c : cases) {
    Slot s;
    s.dir.write(std::string(kActiveFile), c.text);
    auto got = slotCurrent(*s.in);
    // Both readers get the same file, since Current() must accept and refuse exactly as
    // slotCurrent does.
    auto current = s.in->Current();
    if (!c.want) {
      ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().text();
      EXPECT_TRUE(*got) << c.what;
      EXPECT_TRUE(current.has_value() && *current) << c.what;
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.what;
    EXPECT_TRUE(is(got.error(), c.want)) << c.what << ": " << got.error().text();
    // The older layout is its own failure, not a refused update.
    EXPECT_EQ(is(got.error(), errors::kRejected), c.want == errors::kRejected) << c.what;
    ASSERT_FALSE(current.has_value()) << c.what;
    EXPECT_TRUE(is(current.error(), c.want)) << c.what;
  }
}

// Something that exists but cannot be read as a file must count as a refusal. Taking it for a
// missing state would make the installation look never activated.
TEST(SlotCurrentTest, AFolderInPlaceOfTheStateIsRefused) {
  Slot s;
  fs::create_directories(s.dir / std::string(kActiveFile));
  EXPECT_TRUE(is(errOf(slotCurrent(*s.in)), errors::kRejected));
}

// The id rows each break one rule: an upper-case digit, 31 digits, 33 digits, a letter beyond f,
// nothing at all.
TEST(SlotRecordsTest, Validators) {
  const std::pair<std::string, bool> ids[] = {
      {"0123456789abcdef0123456789abcdef", true},  {"0123456789abcdeF0123456789abcdef", false},
      {"0123456789abcdef0123456789abcde", false},  {"0123456789abcdef0123456789abcdef0", false},
      {"0123456789abcdeg0123456789abcdef", false}, {"", false},
  };
  for (const auto& [id, want] : ids) EXPECT_EQ(validSlotID(id), want) << id;

  // An absent asset is valid, as a change may lack its old or new side. For a present one the size
  // runs from 0 to kMaxAssetSize inclusive, and the digest must be 64 lower-case hex digits.
  const std::pair<std::optional<slotAsset>, bool> assets[] = {
      {std::nullopt, true},
      {slotAsset{kDigestA, 0}, true},
      {slotAsset{kDigestA, kMaxAssetSize}, true},
      {slotAsset{kDigestA, kMaxAssetSize + 1}, false},
      {slotAsset{kDigestA, -1}, false},
      {slotAsset{std::string(64, 'A'), 1}, false},
      {slotAsset{std::string(63, 'a'), 1}, false},
  };
  for (const auto& [asset, want] : assets) {
    EXPECT_EQ(validAsset(asset), want) << (asset ? asset->SHA256 + " " + std::to_string(asset->Size) : "none");
  }

  Installer in(platform::systemEnv());
  auto id = newSlotID(in);
  ASSERT_TRUE(id.has_value()) << id.error().text();
  EXPECT_TRUE(validSlotID(*id)) << *id;
  // The fallback is the first id, so a failing second call makes the two equal and the check fails
  // instead of passing unnoticed.
  EXPECT_NE(*id, newSlotID(in).value_or(*id));
}

TEST(SlotRecordsTest, SlotRefReadsOnlySchemaTwoWithAValidID) {
  Slot s;
  auto none = slotRef(*s.in, kSlotWorkFile);
  ASSERT_TRUE(none.has_value()) << none.error().text();
  // A missing reference file reads as an empty id without error, while the last refused row shows
  // that an existing empty file is rejected.
  EXPECT_EQ(*none, "");

  const std::string id = "0123456789abcdef0123456789abcdef";
  s.dir.write(std::string(kSlotPreviousFile), json::encode(slotReference{2, id}));
  EXPECT_EQ(slotRef(*s.in, kSlotPreviousFile).value_or("?"), id);

  // The wrong schema, an upper-case digit, an empty id, a repeated member and an empty file. The
  // repeated member carries the same valid id twice, so the repetition alone is what gets it
  // refused.
  const std::string refused[] = {
      json::encode(slotReference{1, id}),
      json::encode(slotReference{2, "0123456789ABCDEF0123456789abcdef"}),
      json::encode(slotReference{2, ""}),
      "{\"schema\":2,\"id\":\"" + id + "\",\"id\":\"" + id + "\"}",
      "",
  };
  for (const std::string& text : refused) {
    s.dir.write(std::string(kSlotWorkFile), text);
    EXPECT_TRUE(is(errOf(slotRef(*s.in, kSlotWorkFile)), errors::kRejected)) << text;
  }
}

// All paths are relative to the game folder. Stage and backup files keep their full catalog path
// below "s" and "b", so the two trees mirror the installation and cannot collide.
TEST(SlotRecordsTest, PlanPathsAndTheSelfChange) {
  slotPlan plan;
  plan.ID = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(plan.tree(), ".update/tx/0123456789abcdef0123456789abcdef");
  EXPECT_EQ(plan.document(), ".update/tx/0123456789abcdef0123456789abcdef/plan.json");
  EXPECT_EQ(plan.stage("data/a.pak"), ".update/tx/0123456789abcdef0123456789abcdef/s/data/a.pak");
  EXPECT_EQ(plan.backup("data/a.pak"), ".update/tx/0123456789abcdef0123456789abcdef/b/data/a.pak");
  EXPECT_EQ(catalogPath(kDigestA), ".update/catalogs/" + kDigestA + ".json");

  const std::pair<const char*, bool> paths[] = {
      {"NimbarocaAlpha.exe", true},
      {"nimbarocaalpha.EXE", true},
      {"NIMBAROCAALPHA.exe", true},
      {"NimbarocaAlpha.exe.old", false},
      {"zormel/NimbarocaAlpha.exe", false},
      {"Nimbaroca.exe", false},
      // The dotted capital I has no simple case folding onto "i".
      {"N\xC4\xB0mbarocaAlpha.exe", false},
  };
  for (const auto& [path, want] : paths) {
    EXPECT_EQ(isLauncherPath(path), want) << path;
    slotPlan p;
    // The path under test stands second and a certain launcher name third. A match must return
    // position 1, and a miss must pass on to position 2.
    for (const char* changed : {"data/a.pak", path, "NIMBAROCAALPHA.EXE"}) {
      slotChange c;
      c.Path = changed;
      c.Action = "replace";
      p.Changes.push_back(c);
    }
    const slotChange* self = p.selfChange();
    ASSERT_NE(self, nullptr) << path;
    // The first change that names the launcher, whatever its spelling.
    EXPECT_EQ(self, want ? &p.Changes[1] : &p.Changes[2]) << path;
  }
  // A plan without changes gives null, which callers have to check before using the result.
  EXPECT_EQ(slotPlan{}.selfChange(), nullptr);
}

// ---- the catalog store ----

TEST(SlotCatalogTest, EveryFileMustBeManagedAndOnAnOrigin) {
  Slot s;
  // Two files, both on the allowed origin. The same envelope serves as the accepted case here and
  // as the refused one once Allow changes.
  const Signed good = sign(manifest(3));
  Manifest got;
  auto a = slotCatalog(*s.in, asBytes(good.envelope), true, got);
  ASSERT_TRUE(a.has_value()) << a.error().text();
  EXPECT_EQ(*a, good.anchor);
  EXPECT_EQ(got.Files.size(), 2u);

  File elsewhere = file("data/b.pak");
  // Properly signed by the same key and altered only in the host, so the refusal comes from the
  // origin check and not from the signature.
  elsewhere.URL = "https://other.example/f/" + elsewhere.SHA256;
  EXPECT_TRUE(
      is(errOf(slotCatalog(*s.in, asBytes(sign(manifest(3, {elsewhere})).envelope), true, got)), errors::kRejected));

  // Excludes one of the two files. A single unmanaged path is enough to refuse the whole catalog.
  s.in->Allow = [](std::string_view p) { return p != "data/a.pak"; };
  EXPECT_TRUE(is(errOf(slotCatalog(*s.in, asBytes(good.envelope), true, got)), errors::kRejected));
}

TEST(SlotCatalogTest, StoringTheSameBytesAgainWritesNothingOtherBytesReplace) {
  Slot s;
  const Signed cat = sign(manifest(4));
  const std::string path = catalogPath(cat.anchor.Digest);
  s.store(cat);
  EXPECT_EQ(s.dir.read(path), cat.envelope);
#ifndef _WIN32
  // On systems with POSIX permissions the catalog folder is created for its owner alone.
  EXPECT_EQ(fs::status(s.dir / ".update/catalogs").permissions() & fs::perms::all, fs::perms::owner_all);
#endif

  // An old time stamp shows whether the file was written again.
  const auto old = fs::last_write_time(s.dir / path) - 24h;
  // Set back a day so that a rewrite would show even on a file system with coarse time stamps.
  fs::last_write_time(s.dir / path, old);
  s.store(cat);
  EXPECT_EQ(fs::last_write_time(s.dir / path), old);

  const std::string again = reencoded(cat.envelope);
  ASSERT_NE(again, cat.envelope);
  Manifest m;
  // The rewritten envelope verifies and yields the same anchor, hence the same file name. That
  // leads to the case where the name matches and the bytes do not.
  ASSERT_EQ(slotCatalog(*s.in, asBytes(again), true, m).value_or(Anchor{}), cat.anchor);
  ASSERT_FALSE(storeSlotCatalog(*s.in, cat.anchor, asBytes(again)));
  EXPECT_EQ(s.dir.read(path), again);
  // After the replacement the stored file must still load under the old anchor.
  EXPECT_FALSE(loadSlotCatalog(*s.in, cat.anchor, true, m));
}

TEST(SlotCatalogTest, LoadingChecksTheStoredEnvelopeAgainstTheAnchor) {
  Slot s;
  const Signed a = sign(manifest(5));
  const Signed b = sign(manifest(6, {file("maps/x.nav")}));
  s.store(a);
  Manifest got;
  ASSERT_FALSE(loadSlotCatalog(*s.in, a.anchor, true, got));
  EXPECT_EQ(got.Sequence, 5);

  // Missing: the platform's own not-found error, which callers tell apart.
  Error missing = loadSlotCatalog(*s.in, b.anchor, true, got);
  EXPECT_TRUE(isNotExist(missing)) << missing.text();
  EXPECT_FALSE(is(missing, errors::kRejected));

  // The name of a stored file proves nothing by itself: the envelope must verify, and both its
  // sequence and its digest must equal the anchor asked for. In the second row only the sequence
  // differs, 6 asked against 5 signed.
  const struct {
    const char* what;
    Anchor asked;
    std::string stored;  // written under asked's digest
  } refused[] = {
      {"another release under the name", b.anchor, a.envelope},
      {"the same digest under another sequence", Anchor{6, a.anchor.Digest}, a.envelope},
      {"one byte changed", a.anchor, tampered(a.envelope)},
      {"not an anchor", Anchor{0, a.anchor.Digest}, a.envelope},
  };
  for (const auto& c : refused) {
    Slot t;
    // Written directly to the path, past storeSlotCatalog, so that the content need not fit the
    // name.
    t.dir.write(catalogPath(c.asked.Digest), c.stored);
    Manifest m;
    // A marker in the output: a failed load must leave the caller's manifest as it was, not half
    // filled.
    m.Release = "untouched";
    Error err = loadSlotCatalog(*t.in, c.asked, false, m);
    EXPECT_TRUE(is(err, errors::kRejected)) << c.what << ": " << err.text();
    EXPECT_EQ(m.Release, "untouched") << c.what;
  }
}

TEST(SlotCatalogTest, TheTimeIsCheckedOnlyWhenAsked) {
  Slot s;
  const Signed cat = sign(manifest(5));
  s.store(cat);
  // ExpiresAt is this very second, and the catalog already counts as expired in it. One argument
  // decides whether that matters: true refuses, false loads the same file.
  s.env.wall.set(WallTime(std::chrono::seconds(kNow + 86400)));  // the expiry second
  Manifest got;
  EXPECT_TRUE(is(loadSlotCatalog(*s.in, cat.anchor, true, got), errors::kRejected));
  EXPECT_FALSE(loadSlotCatalog(*s.in, cat.anchor, false, got));
}

// ---- the release the installation stands on ----

TEST(SlotBaseTest, WithoutStateOrBaseThereIsNothingToStandOn) {
  Slot s;
  Manifest m;
  slotBaseResult base;
  Error err = slotBase(*s.in, m, base);
  EXPECT_TRUE(is(err, errors::kNoKitBase)) << err.text();
  // A position of 0 means that the message begins with this text; more may follow it.
  EXPECT_EQ(err.text().find("falta el catalogo firmado de la base del kit"), 0u) << err.text();
}

// The kit's files are trusted without a full check only when there is neither a fresh-install
// marker nor a request for full verification. Either one alone turns trustKit off, while the
// resulting state is the same in all three rows.
TEST(SlotBaseTest, TheKitBaseBecomesAStoredCatalog) {
  const Signed cat = sign(manifest(8));
  const struct {
    const char* what;
    bool fresh;
    bool full;
    bool trust;
  } cases[] = {
      {"unpacked kit", false, false, true},
      {"fresh install", true, false, false},
      {"full verification", false, true, false},
  };
  for (const auto& c : cases) {
    Slot s;
    s.dir.write(std::string(kBaseCatalogFile), cat.envelope);
    if (c.fresh) s.dir.write(std::string(kFreshFile), "{}");
    s.in->FullVerification = c.full;
    Manifest m;
    slotBaseResult base;
    // Starts as the opposite of the expected value, so a slotBase that leaves the field alone
    // fails in each row.
    base.trustKit = !c.trust;
    Error err = slotBase(*s.in, m, base);
    ASSERT_FALSE(err) << c.what << ": " << err.text();
    EXPECT_EQ(m.Sequence, 8) << c.what;
    EXPECT_EQ(base.trustKit, c.trust) << c.what;
    EXPECT_EQ(base.state.Schema, 2) << c.what;
    EXPECT_EQ(base.state.Active.Release, ".") << c.what;
    EXPECT_EQ(base.state.Active.Anchor, cat.anchor) << c.what;
    EXPECT_FALSE(base.state.Hold) << c.what;
    // The envelope is stored byte for byte as it came, so later loads verify the original
    // signature.
    EXPECT_EQ(s.dir.read(catalogPath(cat.anchor.Digest)), cat.envelope) << c.what;
  }
}

TEST(SlotBaseTest, AnExpiredBaseFailsAnExpiredActiveCatalogStillLoads) {
  const Signed cat = sign(manifest(9));
  // Two days after the test time, which is one day past the end of the catalog's validity.
  const WallTime later{std::chrono::seconds(kNow + 2 * 86400)};
  {
    Slot s;
    s.dir.write(std::string(kBaseCatalogFile), cat.envelope);
    s.env.wall.set(later);
    Manifest m;
    slotBaseResult base;
    Error err = slotBase(*s.in, m, base);
    EXPECT_TRUE(is(err, errors::kRejected)) << err.text();
    // The time is checked before anything is stored, so a refused base leaves no catalog behind.
    EXPECT_FALSE(fs::exists(s.dir / catalogPath(cat.anchor.Digest)));
  }
  {
    Slot s;
    s.store(cat);
    s.activate(cat.anchor, Anchor{10, kDigestB});
    // This text is not even JSON, so success shows that the base file plays no part once a state
    // exists.
    s.dir.write(std::string(kBaseCatalogFile), "ignored once a release is active");
    s.env.wall.set(later);
    Manifest m;
    slotBaseResult base;
    base.trustKit = true;
    Error err = slotBase(*s.in, m, base);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(m.Sequence, 9);
    // Set to true above and cleared by slotBase: trust in the kit applies to an unpacked base, not
    // to an activated release.
    EXPECT_FALSE(base.trustKit);
    EXPECT_EQ(base.state.Active.Anchor, cat.anchor);
    EXPECT_EQ(base.state.Hold, (Anchor{10, kDigestB}));
  }
}

TEST(SlotBaseTest, FailuresOfTheActiveStateAndItsCatalog) {
  const Signed cat = sign(manifest(9));
  {
    // The state comes back beside the failure to load its catalog.
    Slot s;
    // No store() call, so the state is valid while its catalog is absent.
    s.activate(cat.anchor);
    Manifest m;
    slotBaseResult base;
    Error err = slotBase(*s.in, m, base);
    EXPECT_TRUE(isNotExist(err)) << err.text();
    // The anchor is filled in although the call failed, which lets a caller see which release's
    // catalog is missing.
    EXPECT_EQ(base.state.Active.Anchor, cat.anchor);
  }
  {
    Slot s;
    s.dir.write(std::string(kActiveFile), "{}");
    // A good base lies next to the broken state. It must not be used as a fallback, or damage to
    // the state would silently put the installation back on the kit's release.
    s.dir.write(std::string(kBaseCatalogFile), cat.envelope);
    Manifest m;
    slotBaseResult base;
    EXPECT_TRUE(is(slotBase(*s.in, m, base), errors::kRejected));
  }
  {
    Slot s;
    s.dir.write(std::string(kBaseCatalogFile), tampered(cat.envelope));
    Manifest m;
    slotBaseResult base;
    EXPECT_TRUE(is(slotBase(*s.in, m, base), errors::kRejected));
    // Checked on the folder itself: a base that fails verification must not even create the
    // catalog store.
    EXPECT_FALSE(fs::exists(s.dir / ".update/catalogs"));
  }
}

// ---- two releases in one folder ----

TEST(SlotCompatibleTest, LetterCaseAndFileFolderClashes) {
  const struct {
    const char* what;
    std::vector<std::string> first;
    std::vector<std::string> second;
    // True when both releases can share one folder on a file system that ignores letter case. Each
    // path and each of its parent folders needs a single spelling, and no name may be a file in
    // one release and a folder in the other.
    bool want;
  } cases[] = {
      {"same files, same spelling",
       {"Nimbaroca.exe", "data/a.pak", "data/sub/b.pak"},
       {"Nimbaroca.exe", "data/a.pak", "data/sub/b.pak"},
       true},
      {"different files in shared folders", {"data/a.pak", "maps/x/one.nav"}, {"data/b.pak", "maps/x/two.nav"}, true},
      {"file in two letter cases", {"data/a.pak"}, {"data/A.pak"}, false},
      {"folder in two letter cases", {"data/a.pak"}, {"Data/b.pak"}, false},
      {"inner folder in two letter cases", {"maps/x/one.nav"}, {"maps/X/two.nav"}, false},
      {"file of the first is a folder of the second", {"maps/x"}, {"maps/x/one.nav"}, false},
      {"folder of the first is a file of the second", {"maps/x/one.nav"}, {"maps/x"}, false},
      {"file against a folder in another case", {"maps/X"}, {"maps/x/one.nav"}, false},
      // The same list on both sides is still checked against itself.
      {"same list, folder in two letter cases", {"data/a.pak", "Data/b.pak"}, {"data/a.pak", "Data/b.pak"}, false},
      {"same list, file that is a folder", {"maps/x", "maps/x/one.nav"}, {"maps/x", "maps/x/one.nav"}, false},
      {"deep folders shared, then a clash higher up",
       {"a/b/c/one.x", "a/b/c/two.x", "a/b/d/three.x"},
       {"a/b/c/one.x", "A/b/e/four.x"},
       false},
  };
  // Only the paths matter for this check, so the files take the default content and the other
  // manifest members stay unset.
  auto manifestOf = [](const std::vector<std::string>& paths) {
    Manifest m;
    for (const std::string& p : paths) m.Files.push_back(file(p));
    return m;
  };
  for (const auto& c : cases) {
    EXPECT_EQ(slotCompatible(manifestOf(c.first), manifestOf(c.second)), c.want) << c.what;
    // The answer must not depend on which release comes first. In the last row the clash of "a"
    // and "A" has to be found whichever list is walked first.
    EXPECT_EQ(slotCompatible(manifestOf(c.second), manifestOf(c.first)), c.want) << c.what << " (swapped)";
  }
}

}  // namespace
}  // namespace alpha::alphaplan
