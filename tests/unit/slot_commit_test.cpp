// Stored slot plans: strict reading of the plan document, the prepared transaction named
// by slot-work.json, and the re-validation of every change against the signed catalogs.
#include "alphaplan/slot_commit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "alphaplan/paths.h"
#include "base/format.h"
#include "crypto/ed25519.h"
#include "support/engine_fixture.h"
#include "support/matchers.h"
#include "support/temp_dir.h"
#include "support/test_time.h"

namespace alpha::alphaplan {
namespace {

using testing::errOf;
using testing::kNow;
using testing::kNowTime;
using testing::TempDir;
// Two ids in the form a transaction folder needs: 32 lowercase hex digits. They differ, so one can
// stand for the stored plan and the other for a plan that is absent, retired or mismatched.
const std::string kID = "0123456789abcdef0123456789abcdef";
const std::string kOtherID = "fedcba9876543210fedcba9876543210";

const Ed25519KeyPair& keys() { return testing::signingKey(); }

// One character repeated 64 times has the length of a SHA-256 in hex. It counts as a digest only
// for a lowercase hex digit: '5' and 'e' will do, while a run of 'A' is the invalid digest of a
// case below. No file is hashed, so the character simply stands for the content.
std::string digestOf(char c) { return std::string(64, c); }

// Two files with the same character and size are the same content to the plan check, whatever
// their paths. The URL uses the digest too, so it changes along with the content.
File file(std::string path, char content, int64_t size = 10) {
  return File{std::move(path), "https://cdn.example/files/" + digestOf(content), size, digestOf(content)};
}

// Shares the default size of file(), so asset('5') matches a catalog entry made with file(path,
// '5'). Giving a size of 11 makes an asset that agrees on the digest but not on the size.
slotAsset asset(char content, int64_t size = 10) { return slotAsset{digestOf(content), size}; }

// The validity window runs from one minute before kNow to one day after it, so a catalog is
// current until a test moves the clock.
Manifest manifest(int64_t sequence, std::vector<File> files) {
  Manifest m;
  m.Schema = 1;
  m.Channel = "alpha";
  m.Sequence = sequence;
  m.Release = "r" + std::to_string(sequence);
  m.IssuedAt = kNow - 60;
  m.ExpiresAt = kNow + 86400;
  m.Files = std::move(files);
  return m;
}

// An empty old means there was no content at the path, and an empty next means the path leaves the
// release. Before and Staged keep their defaults, so a test that needs them sets them afterwards.
slotChange change(std::string path, std::string_view action, std::optional<slotAsset> old,
                  std::optional<slotAsset> next) {
  slotChange c;
  c.Path = std::move(path);
  c.Action = std::string(action);
  c.Old = old;
  c.New = next;
  return c;
}

slotPlan planOf(const slotState& previous, const slotState& next, std::vector<slotChange> changes) {
  slotPlan p;
  p.Schema = 2;
  p.Previous = previous;
  p.Next = next;
  p.Changes = std::move(changes);
  p.ID = kID;
  return p;
}

// An installation folder with an open Installer whose clock stands at kNow.
struct Slot : testing::EngineFolder {
  // The origin is the start of the URLs that file() builds, so the two have to change together.
  Slot() : EngineFolder({.origins = {"https://cdn.example"}}) {}

  // Signs m and stores it where loadSlotCatalog looks for it.
  Anchor store(const Manifest& m) {
    auto env = signManifest(m, keys().seed, [](std::string_view p) { return SafePath(p); });
    EXPECT_TRUE(env) << errOf(env).text();
    Manifest check;
    std::string digest;
    // Besides proving that the signed document reads back, this call supplies the digest, which
    // becomes both the stored file's name and the anchor's. An Error is true when something
    // failed, so EXPECT_FALSE here means success, as it does for slotPlanCatalogs and decode
    // below.
    EXPECT_FALSE(verifyCatalog(asBytes(*env), keys().publicKey, kNowTime, 0, false, &digest, check,
                               [](std::string_view p) { return SafePath(p); }));
    dir.write(".update/catalogs/" + digest + ".json", *env);
    return Anchor{m.Sequence, digest};
  }

  // The folder comes from the id argument and not from p.ID, so both must be given the same value
  // for the plan to be readable.
  void writePlan(const slotPlan& p, const std::string& id) {
    dir.write(".update/tx/" + id + "/plan.json", json::encode(p));
  }
  void writeWork(const std::string& id) { dir.write(".update/slot-work.json", json::encode(slotReference{2, id})); }
};

// Release 5 -> 6: the launcher is replaced, the game client stays, one pack changes,
// one leaves and one arrives.
struct Releases {
  // Digits identify contents across both releases: '2' appears in each because the game client is
  // unchanged, while data/a.pak goes from '3' to '6'. The plans below repeat these digits, so
  // changing one here means changing it there.
  Manifest previous = manifest(5, {file("NimbarocaAlpha.exe", '1'), file("Nimbaroca.exe", '2'), file("data/a.pak", '3'),
                                   file("data/old.pak", '4')});
  Manifest next = manifest(6, {file("NimbarocaAlpha.exe", '5'), file("Nimbaroca.exe", '2'), file("data/a.pak", '6'),
                               file("data/new.pak", '7')});
  // These must stay below the two manifests. Members are initialised in declaration order, and the
  // anchors are made by storing previous and next, which have to exist by then.
  Anchor previousAnchor, nextAnchor;

  explicit Releases(Slot& s) : previousAnchor(s.store(previous)), nextAnchor(s.store(next)) {}

  // Leaves Changes empty for the caller to fill. Both states are built from the stored anchors, so
  // the catalogs can be found by digest when the plan is checked.
  slotPlan base(bool rollbackable) const {
    slotPlan p;
    p.Schema = 2;
    p.Previous = newSlotState(previousAnchor);
    p.Next = newSlotState(nextAnchor);
    p.Rollbackable = rollbackable;
    p.ID = kID;
    return p;
  }

  // Every live file held the previous release: the backups will be that release.
  slotPlan rollbackable() const {
    // Each old here equals the previous catalog's entry: '1', '3' and '4', all of size 10.
    // Nimbaroca.exe needs no change, since its content is '2' in both releases.
    slotPlan p = base(true);
    p.Changes = {change("NimbarocaAlpha.exe", kActionReplace, asset('1'), asset('5')),
                 change("data/a.pak", kActionReplace, asset('3'), asset('6')),
                 change("data/old.pak", kActionDelete, asset('4'), std::nullopt),
                 change("data/new.pak", kActionAdd, std::nullopt, asset('7'))};
    return p;
  }

  // The game client was damaged and one pack was missing.
  slotPlan damaged() const {
    // The action follows from the catalogs and not from the state of the disk. Nimbaroca.exe held
    // '9' of size 3 and gets back '2', the content of both releases, so it is a repair. The
    // missing data/a.pak is still a replace, because its content differs between releases ('3' to
    // '6'). data/old.pak is listed as a delete although nothing was there, since a path dropped by
    // the next catalog must not be left out.
    slotPlan p = base(false);
    p.Changes = {change("NimbarocaAlpha.exe", kActionReplace, asset('1'), asset('5')),
                 change("Nimbaroca.exe", kActionRepair, asset('9', 3), asset('2')),
                 change("data/a.pak", kActionReplace, std::nullopt, asset('6')),
                 change("data/old.pak", kActionDelete, std::nullopt, std::nullopt),
                 change("data/new.pak", kActionAdd, std::nullopt, asset('7'))};
    return p;
  }
};

TEST(SlotPlanCatalogs, SoundPlansPassAndGiveTheNextCatalog) {
  Slot s;
  Releases r(s);
  for (const slotPlan& plan : {r.rollbackable(), r.damaged()}) {
    // The clock stands inside both validity windows, so asking for the time check must make no
    // difference.
    for (bool checkTime : {false, true}) {
      Manifest next;
      ASSERT_FALSE(slotPlanCatalogs(*s.in, plan, checkTime, next)) << plan.Rollbackable << checkTime;
      EXPECT_EQ(next.Sequence, 6);
      EXPECT_EQ(next.Files.size(), 4u);
    }
  }

  // A repair of the installed release alone: previous and next are one catalog.
  slotPlan repair = r.base(false);
  // With one catalog on both sides, a change can only restore content: '9' was found and '3' is
  // what release 5 lists. The other three files have no entry, which is fine because they stay as
  // they are.
  repair.Next = repair.Previous;
  repair.Changes = {change("data/a.pak", kActionRepair, asset('9'), asset('3'))};
  Manifest next;
  ASSERT_FALSE(slotPlanCatalogs(*s.in, repair, false, next));
  EXPECT_EQ(next.Sequence, 5);
}

TEST(SlotPlanCatalogs, RefusesEveryInconsistentChange) {
  using Mutation = std::function<void(slotPlan&)>;
  // Returns a reference into p.Changes, so an assignment through it alters the plan itself; it
  // must not be kept across a push_back or erase. A path without a change throws, so a misspelt
  // case fails loudly and does not run on an unaltered plan.
  const auto at = [](slotPlan& p, std::string_view path) -> slotChange& {
    for (auto& c : p.Changes) {
      if (c.Path == path) return c;
    }
    throw std::logic_error("no change for " + std::string(path));
  };
  struct Case {
    const char* name;
    // Chooses the starting plan: rollbackable() when true, damaged() when false. The rule that old
    // must equal the previous catalog's entry shows only on the former, because damaged() breaks
    // it and still passes.
    bool rollbackable;
    Mutation mutate;
  };
  // Every case starts from a plan that the test above accepts, so the refusal comes from the
  // mutation. For example, turning data/a.pak into a repair fails because its new is '6' while the
  // previous catalog has '3'. Making its old '6' fails because a replace would then change
  // nothing.
  const Case cases[] = {
      {"same path twice", false, [&](slotPlan& p) { p.Changes.push_back(at(p, "data/a.pak")); }},
      {"repair whose new differs from the previous catalog", false,
       [&](slotPlan& p) { at(p, "data/a.pak").Action = "repair"; }},
      {"replace whose new equals the previous catalog", false,
       [&](slotPlan& p) { at(p, "Nimbaroca.exe").Action = "replace"; }},
      {"replace with old equal to new", false, [&](slotPlan& p) { at(p, "data/a.pak").Old = asset('6'); }},
      {"forgets a path the next catalog dropped", false,
       [&](slotPlan& p) { std::erase_if(p.Changes, [](auto& c) { return c.Path == "data/old.pak"; }); }},
      {"new missing for a path in the next catalog", false, [&](slotPlan& p) { at(p, "data/a.pak").New.reset(); }},
      {"new of another size", false, [&](slotPlan& p) { at(p, "data/new.pak").New = asset('7', 11); }},
      {"new of another digest", false, [&](slotPlan& p) { at(p, "data/new.pak").New = asset('8'); }},
      {"new for a path the next catalog dropped", false, [&](slotPlan& p) { at(p, "data/old.pak").New = asset('4'); }},
      {"rollbackable with another old", true, [&](slotPlan& p) { at(p, "data/a.pak").Old = asset('3', 11); }},
      {"rollbackable without old", true, [&](slotPlan& p) { at(p, "data/old.pak").Old.reset(); }},
      {"unknown action", false, [&](slotPlan& p) { at(p, "data/a.pak").Action = "move"; }},
      {"action in another letter case", false, [&](slotPlan& p) { at(p, "data/a.pak").Action = "Replace"; }},
      {"path in another letter case", false, [&](slotPlan& p) { at(p, "data/new.pak").Path = "data/NEW.pak"; }},
      {"path in neither catalog", false,
       [&](slotPlan& p) { p.Changes.push_back(change("data/ghost.pak", kActionDelete, asset('1'), std::nullopt)); }},
      {"invalid old digest", false,
       [&](slotPlan& p) {
         // The length is right and the size is the one the sound plan uses, so only the uppercase
         // letters can cause the refusal.
         at(p, "Nimbaroca.exe").Old = slotAsset{std::string(64, 'A'), 3};
       }},
      {"negative old size", false, [&](slotPlan& p) { at(p, "Nimbaroca.exe").Old = asset('9', -1); }},
      {"add with an old content", false, [&](slotPlan& p) { at(p, "data/new.pak").Old = asset('9'); }},
      {"add of a path the previous catalog has", false, [&](slotPlan& p) { at(p, "data/a.pak").Action = "add"; }},
      {"delete of a path the next catalog keeps", false,
       [&](slotPlan& p) { at(p, "Nimbaroca.exe").Action = "delete"; }},
      {"replace of a path the previous catalog lacks", false,
       [&](slotPlan& p) { at(p, "data/new.pak").Action = "replace"; }},
  };
  for (const Case& c : cases) {
    Slot s;
    Releases r(s);
    slotPlan plan = c.rollbackable ? r.rollbackable() : r.damaged();
    c.mutate(plan);
    Manifest next;
    // The kind of error matters as well: an inconsistent plan is kRejected, which callers can tell
    // apart from a catalog that is not stored.
    Error err = slotPlanCatalogs(*s.in, plan, false, next);
    EXPECT_TRUE(is(err, errors::kRejected)) << c.name << ": " << err.text();
  }
}

TEST(SlotPlanCatalogs, TheLauncherIsNeverAddedOrDeleted) {
  // Spelt as a catalog may spell it: the launcher is recognised in any letter case.
  const Manifest without = manifest(3, {file("Nimbaroca.exe", '2')});
  // Differs from the spelling in Releases only in letter case. An exact comparison would take this
  // for an ordinary file and let both plans below through.
  const Manifest with = manifest(4, {file("Nimbaroca.exe", '2'), file("nimbarocaALPHA.EXE", '1')});
  Slot s;
  const slotState a = newSlotState(s.store(without));
  const slotState b = newSlotState(s.store(with));

  // Apart from the path being the launcher, this add is consistent: catalog 3 lacks the file, and
  // catalog 4 lists it with content '1' and size 10. The delete below is its mirror image, with no
  // old content, which damaged() shows to be acceptable for other files.
  slotPlan add = planOf(a, b, {change("nimbarocaALPHA.EXE", kActionAdd, std::nullopt, asset('1'))});
  slotPlan remove = planOf(b, a, {change("nimbarocaALPHA.EXE", kActionDelete, std::nullopt, std::nullopt)});
  for (const slotPlan& p : {add, remove}) {
    Manifest next;
    Error err = slotPlanCatalogs(*s.in, p, false, next);
    EXPECT_TRUE(is(err, errors::kRejected)) << p.Changes[0].Action << ": " << err.text();
  }

  // The same moves of an ordinary file are fine.
  const Manifest plain = manifest(5, {file("Nimbaroca.exe", '2'), file("data/x.pak", '1')});
  const slotState c = newSlotState(s.store(plain));
  // Previous is still release 3 while next becomes release 5. This control case shows that the
  // refusals above come from the launcher's path and not from the way the plans are built.
  add.Next = c;
  add.Changes = {change("data/x.pak", kActionAdd, std::nullopt, asset('1'))};
  Manifest next;
  EXPECT_FALSE(slotPlanCatalogs(*s.in, add, false, next));
}

TEST(SlotPlanCatalogs, ValidityWindowAndMissingCatalogs) {
  Slot s;
  Releases r(s);
  slotPlan plan = r.rollbackable();
  Manifest next;

  // Both catalogs have expired: recovery (no time check) still works, a new activation
  // does not.
  s.env.wall.set(kNowTime + std::chrono::hours(48));
  // The catalogs expire one day after kNow and the clock is now two days past it. The same plan is
  // used for both calls, so the time flag alone decides the outcome.
  EXPECT_FALSE(slotPlanCatalogs(*s.in, plan, false, next));
  EXPECT_TRUE(is(slotPlanCatalogs(*s.in, plan, true, next), errors::kRejected));
  // A repair that stays on one release is held to the window too when asked: the one
  // catalog is then loaded a second time, with the time checked.
  slotPlan repair = r.base(false);
  repair.Next = repair.Previous;
  repair.Changes = {change("data/a.pak", kActionRepair, asset('9'), asset('3'))};
  EXPECT_FALSE(slotPlanCatalogs(*s.in, repair, false, next));
  EXPECT_TRUE(is(slotPlanCatalogs(*s.in, repair, true, next), errors::kRejected));
  s.env.wall.set(kNowTime);

  // A catalog that is not stored is "not found", not a refusal of the plan.
  std::filesystem::remove(s.dir / (".update/catalogs/" + r.nextAnchor.Digest + ".json"));
  // Only the next catalog is gone; the previous one is still stored. The error has to keep its
  // "not found" kind, so that a missing file is not mistaken for a bad plan.
  Error err = slotPlanCatalogs(*s.in, plan, false, next);
  EXPECT_TRUE(isNotExist(err)) << err.text();

  // A stored catalog under another release's name is refused.
  std::filesystem::copy_file(s.dir / (".update/catalogs/" + r.previousAnchor.Digest + ".json"),
                             s.dir / (".update/catalogs/" + r.nextAnchor.Digest + ".json"));
  // The copied document is properly signed, but it is release 5 under the name of release 6. A
  // good signature is therefore not enough: the content must also match the anchor that the plan
  // names. The removal above has to come first, because copy_file fails when the target exists.
  EXPECT_TRUE(is(slotPlanCatalogs(*s.in, plan, false, next), errors::kRejected));
}

TEST(ReadSlotPlan, ReadsAStoredPlanStrictly) {
  Slot s;
  Releases r(s);
  slotPlan plan = r.damaged();
  // Set so that this optional member takes part in the round trip as well.
  plan.Retired = kOtherID;
  s.writePlan(plan, kID);
  auto got = readSlotPlan(*s.in, kID);
  ASSERT_TRUE(got) << errOf(got).text();
  // Comparing the encoded texts covers every member that is written, including the nested changes,
  // without an equality operator for each type.
  EXPECT_EQ(json::encode(*got), json::encode(plan));

  // The id may be left out of the document: it is the folder's.
  std::string doc = json::encode(plan);
  // The leading comma belongs to the removed text: id is not the first member, so taking the comma
  // away with it leaves valid JSON. If the member were written differently, find would return npos
  // and erase would throw.
  const std::string idMember = ",\"id\":\"" + kID + "\"";
  doc.erase(doc.find(idMember), idMember.size());
  s.dir.write(".update/tx/" + kID + "/plan.json", doc);
  got = readSlotPlan(*s.in, kID);
  ASSERT_TRUE(got) << errOf(got).text();
  EXPECT_EQ(got->ID, kID);

  // A well-formed id without a folder is "not found", whereas a malformed id is rejected.
  Error missing = errOf(readSlotPlan(*s.in, kOtherID));
  EXPECT_TRUE(isNotExist(missing)) << missing.text();
}

// Plans and state files outlive the launcher that wrote them: the next version reads
// them strictly, so their member names, order and omissions are fixed.
TEST(ReadSlotPlan, DocumentShapeIsFixed) {
  const std::string d1 = digestOf('1'), d2 = digestOf('2'), d3 = digestOf('3');
  slotPlan plan;
  plan.Schema = 2;
  plan.Previous = newSlotState(Anchor{5, d1});
  plan.Next = newSlotState(Anchor{6, d2});
  // A hold must not lie below the active sequence; 7 is above the active 6. Only next gets one, so
  // the literal shows a state both with and without the member.
  plan.Next.Hold = Anchor{7, d3};
  plan.Rollbackable = false;
  plan.ID = kID;
  slotChange added = change("data/new.pak", kActionAdd, std::nullopt, asset('7', 12));
  slotChange replaced = change("data/a.pak", kActionReplace, asset('3'), asset('6'));
  // Set on one change only, so the literal shows that before and staged are written when present
  // and left out when empty.
  replaced.Before = "1:0:2:0:a:5:6";
  replaced.Staged = "1:0:3:0:a:7:8";
  plan.Changes = {added, replaced};
  // The release and anchor of a state sit directly inside previous and next. The Active part that
  // the code goes through, as in Next.Active.Release, has no member of its own in the document.
  const std::string literal =
      R"({"schema":2,"previous":{"schema":2,"release":".","anchor":{"sequence":5,"digest":")" + d1 +
      R"("}},"next":{"schema":2,"release":".","anchor":{"sequence":6,"digest":")" + d2 +
      R"("},"hold":{"sequence":7,"digest":")" + d3 +
      R"("}},"rollbackable":false,"changes":[{"path":"data/new.pak","action":"add","new":{"sha256":")" + digestOf('7') +
      R"(","size":12}},{"path":"data/a.pak","action":"replace","old":{"sha256":")" + d3 +
      R"(","size":10},"new":{"sha256":")" + digestOf('6') +
      R"(","size":10},"before":"1:0:2:0:a:5:6","staged":"1:0:3:0:a:7:8"}],"id":")" + kID + R"("})";
  EXPECT_EQ(json::encode(plan), literal);

  plan.Retired = kOtherID;
  // Cuts off the closing brace and puts the new member after id, which fixes its place at the end.
  // Without Retired the member is absent, as the comparison above shows.
  EXPECT_EQ(json::encode(plan), literal.substr(0, literal.size() - 1) + R"(,"retired":")" + kOtherID + R"("})");

  slotPlan back;
  ASSERT_FALSE(decode(literal, back));
  // Encoding the decoded plan again would expose a member that decode accepted but did not keep.
  EXPECT_EQ(json::encode(back), literal);
  EXPECT_EQ(json::encode(slotReference{2, kID}), R"({"schema":2,"id":")" + kID + R"("})");
}

TEST(ReadSlotPlan, RefusesMalformedPlans) {
  struct Case {
    const char* name;
    // Yields text and not a plan, because some cases, such as a duplicate member or a second
    // value, cannot be expressed by a slotPlan. The function may alter the plan it is given, which
    // is made anew for each case.
    std::function<std::string(slotPlan&)> document;  // from a sound plan
  };
  const auto encoded = [](slotPlan& p) { return json::encode(p); };
  // Position 1 is just after the opening brace, so the result begins like {"comment":1,"schema":2.
  // In the duplicate case the added "rollbackable":true comes before the plan's own false, and the
  // document must be refused rather than one value chosen.
  const auto withMember = [](slotPlan& p, const std::string& member) {
    std::string doc = json::encode(p);
    return doc.insert(1, member + ",");
  };
  const Case cases[] = {
      {"another id",
       [&](slotPlan& p) {
         p.ID = kOtherID;
         return encoded(p);
       }},
      {"schema 1",
       [&](slotPlan& p) {
         p.Schema = 1;
         return encoded(p);
       }},
      {"next release not the folder",
       [&](slotPlan& p) {
         p.Next.Active.Release = "x";
         return encoded(p);
       }},
      {"previous hold below the active sequence",
       [&](slotPlan& p) {
         // The previous state is active at sequence 5, so a hold at 1 lies below it.
         p.Previous.Hold = Anchor{1, digestOf('e')};
         return encoded(p);
       }},
      {"retired is its own id",
       [&](slotPlan& p) {
         p.Retired = kID;
         return encoded(p);
       }},
      {"retired not an id",
       [&](slotPlan& p) {
         p.Retired = "ABCDEF";
         return encoded(p);
       }},
      {"unknown member", [&](slotPlan& p) { return withMember(p, "\"comment\":1"); }},
      {"duplicate member", [&](slotPlan& p) { return withMember(p, "\"rollbackable\":true"); }},
      {"not JSON", [&](slotPlan&) { return std::string("{\"schema\":2,"); }},
      {"two values", [&](slotPlan& p) { return encoded(p) + "{}"; }},
      {"300,001 changes",
       [&](slotPlan& p) {
         p.Changes.assign(kMaxChanges + 1, change("a", kActionDelete, std::nullopt, std::nullopt));
         return encoded(p);
       }},
  };
  for (const Case& c : cases) {
    Slot s;
    Releases r(s);
    slotPlan plan = r.damaged();
    // The folder is kID even where the case changed p.ID, which is what makes the two disagree in
    // the first case.
    s.dir.write(".update/tx/" + kID + "/plan.json", c.document(plan));
    Error err = errOf(readSlotPlan(*s.in, kID));
    EXPECT_TRUE(is(err, errors::kRejected)) << c.name << ": " << err.text();
  }

  Slot s;
  Releases r(s);
  // The most changes a plan may hold.
  slotPlan plan = r.damaged();
  // One path repeated 300,000 times still reads. readSlotPlan checks the form of the document and
  // the number of changes; repeated paths and disagreement with the catalogs are found later by
  // slotPlanCatalogs.
  plan.Changes.assign(kMaxChanges, change("a", kActionDelete, std::nullopt, std::nullopt));
  s.writePlan(plan, kID);
  EXPECT_TRUE(readSlotPlan(*s.in, kID)) << "300,000 changes";
  // An id that is no transaction id never reaches the file system.
  for (const std::string& id : std::vector<std::string>{"", "0123456789ABCDEF0123456789ABCDEF", "../x", kID + "0"}) {
    EXPECT_TRUE(is(errOf(readSlotPlan(*s.in, id)), errors::kRejected)) << id;
  }
}

TEST(PreparedRelease, GivesTheNextReleaseOfThePreparedTransactionOnly) {
  Slot s;
  Releases r(s);
  // The same two outputs are passed to every call below, so values left by a successful call would
  // show up after a failed one.
  Active release;
  Manifest catalog;

  // Nothing prepared yet.
  Error err = s.in->PreparedRelease(kID, release, catalog);
  EXPECT_TRUE(is(err, errors::kRejected)) << err.text();
  EXPECT_TRUE(release.Release.empty());

  s.writePlan(r.rollbackable(), kID);
  s.writeWork(kID);
  ASSERT_FALSE(s.in->PreparedRelease(kID, release, catalog));
  EXPECT_EQ(release.Release, ".");
  EXPECT_EQ(release.Anchor, r.nextAnchor);
  EXPECT_EQ(catalog.Sequence, 6);
  EXPECT_EQ(catalog.Files.size(), 4u);

  // The call before this one filled both outputs. Finding them empty now shows that a refusal
  // clears them, so a caller cannot go on with the release of another transaction.
  err = s.in->PreparedRelease(kOtherID, release, catalog);
  EXPECT_TRUE(is(err, errors::kRejected)) << err.text();
  EXPECT_TRUE(release.Release.empty());
  EXPECT_TRUE(release.Anchor.Digest.empty());
  EXPECT_TRUE(catalog.Files.empty());

  // A plan that no longer agrees with its catalogs yields no release either.
  slotPlan bad = r.rollbackable();
  std::erase_if(bad.Changes, [](const slotChange& c) { return c.Path == "data/old.pak"; });
  // Replaces the stored plan while slot-work.json still names kID. The document reads without
  // error; the refusal comes from comparing it with the catalogs, where data/old.pak is dropped
  // without a delete.
  s.writePlan(bad, kID);
  err = s.in->PreparedRelease(kID, release, catalog);
  EXPECT_TRUE(is(err, errors::kRejected)) << err.text();
  EXPECT_TRUE(release.Release.empty());

  // slot-work.json names a plan that is gone: refused, and still recognisably missing.
  s.writeWork(kOtherID);
  // The id asked for matches the reference, so the call gets as far as looking for the plan. The
  // error must answer to both kinds at once, which means the rejection keeps the underlying "not
  // found" cause.
  err = s.in->PreparedRelease(kOtherID, release, catalog);
  EXPECT_TRUE(is(err, errors::kRejected)) << err.text();
  EXPECT_TRUE(isNotExist(err)) << err.text();

  // A reference that does not read.
  s.dir.write(".update/slot-work.json", "{\"schema\":1,\"id\":\"" + kID + "\"}");
  err = s.in->PreparedRelease(kID, release, catalog);
  EXPECT_TRUE(is(err, errors::kRejected)) << err.text();
  EXPECT_TRUE(release.Release.empty());
}

}  // namespace
}  // namespace alpha::alphaplan
