// The release-head shortcut against a real HTTPS origin: the stored catalog is taken
// only while the signed head describes exactly it.
#include "alphaplan/release_head.h"

#include <gtest/gtest.h>

#include <functional>

#include "alphaplan/installer.h"
#include "alphaplan/slot_plan.h"
#include "alphaplan/update.h"
#include "base/format.h"
#include "crypto/ed25519.h"
#include "crypto/sha256.h"
#include "support/engine_fixture.h"
#include "support/temp_dir.h"
#include "support/test_origin.h"
#include "support/test_time.h"

namespace alpha::alphaplan {
namespace {

using testing::TestOrigin;

using testing::kNow;
// Has the form of a SHA-256 in hex, 64 characters from a to f, but matches no manifest or envelope
// made in these tests.
const std::string kDigestB(64, 'b');
// File URLs may name no port but 443 or 8443, which the test origin cannot have: the
// files of a catalog live on another listed origin, which nothing here contacts.
const std::string kFilesOrigin = "https://files.example";

const Ed25519KeyPair& key() { return testing::signingKey(); }
// Made on first use and kept until the program ends, so the pointer a case takes with &otherKey()
// is still valid when the head is signed with it.
const Ed25519KeyPair& otherKey() {
  static const Ed25519KeyPair k = *ed25519GenerateKey();
  return k;
}

// What release() hands to the other helpers: the signed document, the sequence and digest that
// identify its manifest, and the expiry that headFor() copies into the head.
struct Signed {
  std::string envelope;
  Anchor anchor;
  int64_t expiresAt = 0;
};

class ReleaseHeadTest : public ::testing::Test {
 protected:
  // One origin for the program: the head's path is fixed, so the cases take turns.
  static void SetUpTestSuite() { origin = new TestOrigin(); }
  static void TearDownTestSuite() {
    delete origin;
    origin = nullptr;
  }
  // A skip in SetUp also keeps the test body from running, so the bodies can use the origin
  // without checking that it started.
  void SetUp() override {
    if (!*origin) GTEST_SKIP() << origin->reason();
  }

  // A game folder with an Installer on the test origin.
  struct Game : testing::EngineFolder {
    // Both origins are listed: the head is fetched from the first, and the file URLs in the
    // manifests name the second.
    Game() : EngineFolder({.origins = {origin->origin(), kFilesOrigin}, .http = origin->httpOptions()}) {}
    // Calls such as storeSlotCatalog and json return an error that tests false on success, hence
    // EXPECT_FALSE around a write that must work.
    void store(const Signed& s) { EXPECT_FALSE(storeSlotCatalog(*in, s.anchor, asBytes(s.envelope))); }
    void activate(const Anchor& a, const std::optional<Anchor>& hold = {}) {
      slotState st = newSlotState(a);
      st.Hold = hold;
      EXPECT_FALSE(in->json(kActiveFile, st));
    }
  };

  // Signs a two-file manifest for the given sequence. The file digests are taken over texts such
  // as "data/a.pak 7", so releases 6, 7 and 8 differ in content as well as in number. The anchor's
  // digest covers the encoded manifest, not the signed envelope around it.
  static Signed release(int64_t sequence) {
    Manifest m;
    m.Schema = 1;
    m.Channel = "alpha";
    m.Sequence = sequence;
    m.Release = format("r%d", sequence);
    m.IssuedAt = kNow - 3600;
    m.ExpiresAt = kNow + 86400;
    for (const char* path : {"Nimbaroca.exe", "data/a.pak"}) {
      std::string sha = sha256Hex(asBytes(format("%s %d", path, sequence)));
      m.Files.push_back(File{path, kFilesOrigin + "/f/" + sha, 10, sha});
    }
    auto env = signManifest(m, key().seed, [](std::string_view p) { return SafePath(p); });
    EXPECT_TRUE(env.has_value()) << env.error().text();
    return {env.value_or(""), Anchor{sequence, sha256Hex(asBytes(json::encode(m)))}, m.ExpiresAt};
  }

  // Builds the head that describes s exactly. It carries two digests: the anchor's, over the
  // manifest, and EnvelopeSHA256, over the whole signed document as stored. The cases below start
  // from this head and alter one field.
  static releaseHead headFor(const Signed& s) {
    releaseHead h;
    h.Schema = 1;
    h.Channel = "alpha";
    h.Anchor = s.anchor;
    h.EnvelopeSHA256 = sha256Hex(asBytes(s.envelope));
    h.EnvelopeSize = static_cast<int64_t>(s.envelope.size());
    h.ExpiresAt = s.expiresAt;
    return h;
  }

  // Replaces the head on the shared origin. The ASSERT leaves just this function, so after a
  // signing failure the caller goes on with whatever head was there before.
  static void publish(const releaseHead& h, const Ed25519KeyPair& by = key()) {
    auto env = signReleaseHead(h, by.seed, kNow);
    ASSERT_TRUE(env.has_value()) << env.error().text();
    origin->write(kHeadPath, *env);
  }

  static std::optional<localSlotCatalog> match(Game& g, const std::string& manifestURL) {
    return matchReleaseHead(*g.in, background(), manifestURL);
  }

  static TestOrigin* origin;
};

TestOrigin* ReleaseHeadTest::origin = nullptr;

TEST_F(ReleaseHeadTest, TheStoredCatalogOfAnUnchangedRelease) {
  const Signed cat = release(7);
  publish(headFor(cat));
  {
    Game g;
    g.store(cat);
    // The hold names a release other than the active one, so the last check of this block shows
    // that it is passed through unchanged.
    g.activate(cat.anchor, Anchor{9, kDigestB});
    // A highest.json equal to the head's own anchor must not stop the match; the cases in the next
    // test cover a higher sequence and a differing digest.
    ASSERT_FALSE(g.in->json(kHighestFile, cat.anchor));
    auto got = match(g, origin->url("/.release.json"));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(asText(got->raw), cat.envelope);
    EXPECT_EQ(got->manifest.Sequence, 7);
    EXPECT_EQ(got->manifest.Files.size(), 2u);
    EXPECT_FALSE(got->base);
    EXPECT_EQ(got->slot.Active.Anchor, cat.anchor);
    EXPECT_EQ(got->slot.Hold, (Anchor{9, kDigestB}));
  }
  {
    // A kit that has not activated anything yet stands on its base.
    Game g;
    // Neither store() nor activate() is called here, so the base file is the sole catalog in the
    // folder and the slot state has to be derived from it.
    g.dir.write(std::string(kBaseCatalogFile), cat.envelope);
    auto got = match(g, origin->url("/.release.json"));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(asText(got->raw), cat.envelope);
    EXPECT_TRUE(got->base);
    EXPECT_EQ(got->slot.Schema, 2);
    EXPECT_EQ(got->slot.Active.Release, ".");
    EXPECT_EQ(got->slot.Active.Anchor, cat.anchor);
    EXPECT_FALSE(got->slot.Hold);
  }
}

TEST_F(ReleaseHeadTest, NoShortcutWhenAnythingDiffers) {
  const Signed cat = release(7);
  const Signed older = release(6);
  const Signed newer = release(8);

  // Each case starts from an active release 7 whose catalog is stored and a head that
  // describes it, and changes one thing.
  struct Attempt {
    // A reference, so that a change can edit the files of the game that match() will look at
    // afterwards.
    Game& game;
    releaseHead head;
    std::string url;
    const Ed25519KeyPair* signer;
    bool published;
  };
  const struct {
    const char* what;
    std::function<void(Attempt&)> change;
  } cases[] = {
      {"head expiry differs from the catalog's", [](Attempt& a) { a.head.ExpiresAt -= 1; }},
      {"stored envelope one byte shorter than announced", [](Attempt& a) { a.head.EnvelopeSize += 1; }},
      {"stored envelope one byte longer than announced",
       [&](Attempt& a) { a.game.dir.write(catalogPath(cat.anchor.Digest), cat.envelope + "\n"); }},
      {"other envelope digest", [](Attempt& a) { a.head.EnvelopeSHA256 = kDigestB; }},
      {"head older than highest.json", [&](Attempt& a) { EXPECT_FALSE(a.game.in->json(kHighestFile, newer.anchor)); }},
      {"highest.json has the head's sequence with another digest",
       [&](Attempt& a) {
         // Sequence 7 is not newer than the head's 7, so comparing numbers alone would let this
         // pass; the digest has to be compared too.
         EXPECT_FALSE(a.game.in->json(kHighestFile, Anchor{7, kDigestB}));
       }},
      {"highest.json unreadable", [](Attempt& a) { a.game.dir.write(std::string(kHighestFile), "{"); }},
      {"active release differs",
       [&](Attempt& a) {
         // The catalog of release 7 stays stored, so the refusal comes from the active state and
         // not from a missing file.
         a.game.store(older);
         a.game.activate(older.anchor);
       }},
      {"head names a newer release", [&](Attempt& a) { a.head = headFor(newer); }},
      {"base of another release",
       [&](Attempt& a) {
         // Without the active file the folder stands on its base, which is release 6 here while
         // the head describes 7.
         std::filesystem::remove(a.game.dir / std::string(kActiveFile));
         a.game.dir.write(std::string(kBaseCatalogFile), older.envelope);
       }},
      {"stored catalog missing",
       [&](Attempt& a) { std::filesystem::remove(a.game.dir / catalogPath(cat.anchor.Digest)); }},
      {"active state invalid", [](Attempt& a) { a.game.dir.write(std::string(kActiveFile), "{}"); }},
      {"head signed with another key", [](Attempt& a) { a.signer = &otherKey(); }},
      {"no head on the origin", [](Attempt& a) { a.published = false; }},
      {"manifest URL below a folder", [](Attempt& a) { a.url = origin->url("/sub/.release.json"); }},
      {"manifest URL with an empty query", [](Attempt& a) { a.url += "?"; }},
      {"manifest URL spelt with an escape", [](Attempt& a) { a.url = origin->url("/%2Erelease.json"); }},
      {"manifest URL of another document", [](Attempt& a) { a.url = origin->url("/.packs.json"); }},
  };
  for (const auto& c : cases) {
    Game g;
    g.store(cat);
    g.activate(cat.anchor);
    // Aggregate order: game, head, URL, signer, published. A case whose change does nothing would
    // match, as the check after the loop shows.
    Attempt a{g, headFor(cat), origin->url("/.release.json"), &key(), true};
    c.change(a);
    if (a.published) {
      publish(a.head, *a.signer);
    } else {
      // The origin is shared, so the head published by the preceding case would still be served if
      // it were not removed.
      origin->remove(kHeadPath);
    }
    EXPECT_FALSE(match(g, a.url).has_value()) << c.what;
  }

  // The unchanged setting still matches, so each refusal above came from its change.
  Game g;
  g.store(cat);
  g.activate(cat.anchor);
  publish(headFor(cat));
  EXPECT_TRUE(match(g, origin->url("/.release.json")).has_value());
}

}  // namespace
}  // namespace alpha::alphaplan
