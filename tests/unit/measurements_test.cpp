// Fingerprints, the verified-files document and the matching operations, on real files
// in a temporary folder. Folder scans run where the platform scans (Linux; under Wine
// only where Wine reports an NTFS volume); elsewhere the tests that need a listing skip
// and say why, while matching by opening files runs everywhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "alphaplan/measurements.h"
#include "base/bytes.h"
#include "base/context.h"
#include "crypto/sha256.h"
#include "platform/wrappers.h"
#include "support/engine_fixture.h"
#include "support/temp_dir.h"

namespace alpha::alphaplan {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::TempDir;

// The result is lower-case hex. MatchFileRefusesWhatIsNotExactlyTheExpectedFile relies on that
// when it upper-cases a digest and expects a refusal.
std::string digestOf(std::string_view content) { return sha256Hex(asBytes(content)); }

// Builds the expected file from its content, so size and digest agree with each other unless a
// test changes one of them afterwards. The size counts bytes, not characters. The path has no
// leading "./", while the keys given to the matching operations mostly do.
File entry(std::string path, std::string_view content) {
  return File{std::move(path), "", static_cast<int64_t>(content.size()), digestOf(content)};
}

// ---- a Root that delegates to the real one and lets a test watch or disturb it ----

// A file system that keeps no change time (FAT, exFAT) reports it as 0.
platform::FileInfo withoutChangeTime(platform::FileInfo info) {
  // The argument is a copy, so the caller's metadata keeps its change time and only the returned
  // value reports 0.
  info.changed = 0;
  return info;
}

// An open file that passes everything to the real one, except that it can run a hook after its
// first read and blank the change time in its metadata. The hook runs once the inner read is
// complete, so the caller gets the bytes from before the disturbance while the disk already holds
// what the hook left there.
class HookedFile final : public platform::FileWrapper {
 public:
  HookedFile(platform::FilePtr inner, std::function<void()> afterFirstRead, bool noChangeTime)
      : FileWrapper(std::move(inner)), afterFirstRead_(std::move(afterFirstRead)), noChangeTime_(noChangeTime) {}
  Result<size_t> read(std::span<uint8_t> buf) override {
    auto n = target().read(buf);
    // The exchange empties the member before the hook is called, so later reads of this file find
    // no hook. The function lives in a temporary for the length of the call, which keeps it alive
    // even if it clears the copy held by the root.
    if (afterFirstRead_) std::exchange(afterFirstRead_, nullptr)();
    return n;
  }
  Result<platform::FileInfo> info() override {
    auto info = target().info();
    // An info that failed is passed on unchanged, so a test can still tell "no metadata" from
    // "metadata without a change time".
    if (info && noChangeTime_) return withoutChangeTime(*info);
    return info;
  }

 private:
  std::function<void()> afterFirstRead_;
  bool noChangeTime_;
};

// Sits between the code under test and the real root. Its counters show how a result was reached,
// by opening files or by scanning folders, which the result alone can't tell. All its switches can
// be changed in the middle of a test and act on the calls that follow.
class HookedRoot final : public platform::RootWrapper {
 public:
  explicit HookedRoot(platform::RootPtr inner) : RootWrapper(std::move(inner)) {}
  Result<platform::FileInfo> lstat(std::string_view rel) override {
    auto info = target().lstat(rel);
    if (info && noChangeTime) return withoutChangeTime(*info);
    return info;
  }
  Result<platform::FilePtr> openRead(std::string_view rel) override {
    // Counted before the attempt, so an open that fails counts as well.
    ++opens;
    auto f = target().openRead(rel);
    // With no hook and real change times the real file is returned without a wrapper. A wrapper
    // fixes both settings when the file is opened, so changing them later does not reach files
    // that are already open.
    if (!f || (!afterFirstRead && !noChangeTime)) return f;
    // The hook is copied, not moved: the root keeps it and hands it to each later file too. A test
    // that opens more files after the disturbed one has to clear afterFirstRead itself.
    return platform::FilePtr(std::make_unique<HookedFile>(std::move(*f), afterFirstRead, noChangeTime));
  }
  Result<platform::FolderScan> scanFiles(const Context& ctx, std::string_view rel, size_t limit) override {
    // Failed scans count too. A count of 0 therefore means that no scan was even tried.
    ++scans;
    auto scan = target().scanFiles(ctx, rel, limit);
    if (scan && noChangeTime) {
      for (platform::ScannedFile& f : scan->files) f.changed = 0;
    }
    return scan;
  }

  // Tests set these back to 0 just before the part they measure, since preparing the files and
  // records may open and scan as well.
  int opens = 0;
  int scans = 0;
  // Runs once, after the first read of the next file opened.
  std::function<void()> afterFirstRead;
  // Every status, open file and folder scan reports change time 0 from now on.
  bool noChangeTime = false;
};

// Gives each test its own temporary folder and an installer whose root is wrapped in a HookedRoot.
// The tests change files through dir, behind the installer's back, and read the effect from the
// installer's HashBytes and CacheHits and from the root's counters.
class MeasurementsTest : public ::testing::Test {
 protected:
  void SetUp() override { root = &folder.wrapRoot<HookedRoot>(); }

  // Whether this platform scans the test folder at all (Wine may not call it NTFS).
  bool scans() {
    auto probe = root->scanFiles(background(), ".", 10);
    root->scans = 0;
    return static_cast<bool>(probe);
  }

  // Takes the fingerprint through the hooked root, so noChangeTime applies to it as it does to the
  // code under test. A failed open gives a text that no fingerprint can equal, which makes a
  // comparison fail visibly.
  std::string fingerprintOnDisk(const std::string& rel) {
    auto f = inst->Root->openRead(rel);
    if (!f) return "open failed";
    // Takes back the count of this open, so that a test may call the helper in the middle of a
    // measurement and still expect, for example, opens to be 0.
    --root->opens;
    return fileFingerprint(**f);
  }

  // Rewrites rel in place (same file, same size) with content and puts its last-write
  // time back, until its fingerprint moves: only the change time tells the two apart.
  // A coarse file-system clock can keep the old change time for a few milliseconds.
  void rewriteInPlace(const std::string& rel, const std::string& content) {
    const std::string before = fingerprintOnDisk(rel);
    const auto modified = fs::last_write_time(dir / rel);
    for (int attempt = 0; attempt < 500; ++attempt) {
      {
        // Opening for both reading and writing keeps the existing file and its length, where
        // writing alone would cut it to nothing first. The block closes the stream before the time
        // is put back; a flush after that would move the modification time again.
        std::fstream out(dir / rel, std::ios::binary | std::ios::in | std::ios::out);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
      }
      fs::last_write_time(dir / rel, modified);
      if (fingerprintOnDisk(rel) != before) return;
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "the change time of " << rel << " never moved";
  }

  // Must be declared before dir and inst, which are references into it and are bound in order of
  // declaration.
  testing::EngineFolder folder;
  TempDir& dir = folder.dir;
  InstallerPtr& inst = folder.in;
  // Not owned. It is null until SetUp has wrapped the root.
  HookedRoot* root = nullptr;
};

// ---- fingerprints ----

TEST(FingerprintTest, PrintsSevenHexNumbers) {
  struct Case {
    uint32_t volume;
    uint64_t index;
    uint64_t size;
    int64_t modified, changed;
    const char* want;
  };
  // The index and the size are each printed as two 32-bit halves, high half first and without
  // leading zeros; both times are printed whole. Index 0x0003000000001F2B gives "30000:1f2b", and
  // size 1048576, which is 0x100000, gives "0:100000". An index of 1 << 32 gives "1:0", which
  // shows that the halves are not swapped.
  const Case cases[] = {
      {0x5A3C19F0, 0x0003000000001F2B, 1048576, 133500000000000000, 133500000100000000,
       "5a3c19f0:30000:1f2b:0:100000:1da498aed83c000:1da498af379a100"},
      {0, 0, 0, 0, 0, "0:0:0:0:0:0:0"},
      {0xFFFFFFFF, ~0ULL, ~0ULL, std::numeric_limits<int64_t>::max(), 1,
       "ffffffff:ffffffff:ffffffff:ffffffff:ffffffff:7fffffffffffffff:1"},
      // Times before 1601 print with a sign, as signed numbers do.
      {1, 1ULL << 32, 5ULL << 32, -1, std::numeric_limits<int64_t>::min(), "1:1:0:5:0:-1:-8000000000000000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fingerprint(c.volume, c.index, c.size, c.modified, c.changed), c.want);
  }
}

TEST_F(MeasurementsTest, OpenFileAndFolderScanGiveTheSameFingerprint) {
  dir.write("data/a.dat", "12345");
  dir.write("data/empty.dat", "");
  {
    // Through the root, which takes UTF-8 names on every system.
    auto f = inst->Root->createExclusive("data/Ñandú.txt", 0600);
    ASSERT_TRUE(f) << f.error().text();
    // An Error is true when something failed, so ASSERT_FALSE asks for success here and wherever a
    // save or a close is checked.
    ASSERT_FALSE((*f)->write("ave"));
    ASSERT_FALSE((*f)->close());
  }
  dir.write("data/sub/inner.dat", "below");
  dir.write("top.dat", "top");

  for (const char* rel : {"data/a.dat", "top.dat"}) {
    const std::string fp = fingerprintOnDisk(rel);
    EXPECT_NE(fp, "") << rel;
    // Seven numbers are held apart by six colons.
    EXPECT_EQ(std::count(fp.begin(), fp.end(), ':'), 6) << fp;
  }
  // A closed handle can no longer report its metadata. The fingerprint is then empty, which stands
  // for "none", instead of one made from partial values.
  auto f = inst->Root->openRead("top.dat");
  ASSERT_TRUE(f);
  ASSERT_FALSE((*f)->close());
  EXPECT_EQ(fileFingerprint(**f), "") << "a handle whose metadata cannot be read";

  if (!scans()) GTEST_SKIP() << "this platform does not scan the test folder's volume";
  auto listing = directoryFingerprints(background(), *inst->Root, "data");
  ASSERT_TRUE(listing);
  // The folder holds four entries: three files and the folder sub. Neither sub nor the file below
  // it may appear.
  EXPECT_EQ(listing->size(), 3u) << "only the regular files directly inside";
  for (const char* name : {"a.dat", "empty.dat", "Ñandú.txt"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(listing->contains(name));
    // This equality is what lets a record made by opening a file be confirmed later by a scan
    // alone. If the two ways differed in a single number, walks would open and hash files that
    // have not changed.
    EXPECT_EQ(listing->at(name).fingerprint, fingerprintOnDisk(std::string("data/") + name));
  }
  EXPECT_EQ(listing->at("a.dat").size, 5);
  EXPECT_EQ(listing->at("empty.dat").size, 0);

  auto top = directoryFingerprints(background(), *inst->Root, ".");
  ASSERT_TRUE(top);
  EXPECT_EQ(top->at("top.dat").fingerprint, fingerprintOnDisk("top.dat"));
  EXPECT_FALSE(top->contains("data"));

  // The three ways to get no listing at all: nothing there, a file where the folder should be, and
  // a context that has ended. An empty folder is different, since it gives a listing without
  // entries.
  EXPECT_FALSE(directoryFingerprints(background(), *inst->Root, "missing"));
  EXPECT_FALSE(directoryFingerprints(background(), *inst->Root, "top.dat"));
  auto ended = withCancel(background());
  ended.cancel();
  EXPECT_FALSE(directoryFingerprints(ended.context, *inst->Root, "data"));
}

TEST_F(MeasurementsTest, AFolderOfMoreThan150000FilesIsNotScanned) {
#ifdef _WIN32
  // Wine looks every new name up in the whole folder: 68,000 files took ten minutes.
  GTEST_SKIP() << "creating 150,001 files in one folder under Wine takes far too long; the host run covers the limit";
#endif
  if (!scans()) GTEST_SKIP() << "this platform does not scan the test folder's volume";
  fs::create_directories(dir / "many");
  // The temporary stream creates an empty file and closes it at once, so the loop does not pile up
  // open handles. It makes exactly kMaxListing files, the largest folder that still gets a
  // listing.
  for (size_t i = 0; i < kMaxListing; ++i) {
    std::ofstream(dir / "many" / std::to_string(i));
  }
  auto listing = directoryFingerprints(background(), *inst->Root, "many");
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->size(), kMaxListing);

  std::ofstream(dir / "many" / "one-more");
  // One file over the limit costs the whole listing. A partial one would make files that exist
  // look as if they were missing.
  EXPECT_FALSE(directoryFingerprints(background(), *inst->Root, "many"));
  // A walk over that folder opens its files one by one.
  dir.write("many/one-more", "x");
  measurementPass pass;
  // The failed listing yields an empty fingerprint, so the match below can't be settled from the
  // scan. It has to open the file and hash its single byte, which the last check counts.
  EXPECT_EQ(observeInPass(*inst, "./many/one-more", pass).fingerprint, "");
  measurementCache cache;
  EXPECT_TRUE(matchInPass(*inst, "./many/one-more", pass, cache, entry("many/one-more", "x")));
  EXPECT_EQ(inst->HashBytes, 1);
}

// ---- matching by opening the file ----

TEST_F(MeasurementsTest, MatchFileHashesOnceAndThenTrustsAnUnmovedFingerprint) {
  const std::string content(300000, 'q');
  dir.write("data/big.dat", content);
  const File want = entry("data/big.dat", content);
  measurementCache cache;
  SeenDirs confirmed;

  ASSERT_TRUE(matchFile(*inst, "./data/big.dat", confirmed, &cache, want));
  EXPECT_EQ(inst->HashBytes, static_cast<int64_t>(content.size()));
  EXPECT_EQ(inst->CacheHits, 0);
  EXPECT_TRUE(cache.dirty);
  // A match also leaves the file's parent folder in confirmed, written without the "./" of the
  // key.
  EXPECT_TRUE(confirmed.contains("data"));
  ASSERT_TRUE(cache.entries.contains("./data/big.dat"));
  EXPECT_EQ(cache.entries["./data/big.dat"], (measurement{fingerprintOnDisk("data/big.dat"), want.SHA256, false}));

  // Cleared so that the next check sees whether the hit itself marks the cache. A hit changes no
  // record and must not cause a save.
  cache.dirty = false;
  ASSERT_TRUE(matchFile(*inst, "./data/big.dat", confirmed, &cache, want));
  EXPECT_EQ(inst->HashBytes, static_cast<int64_t>(content.size())) << "not read again";
  EXPECT_EQ(inst->CacheHits, 1);
  EXPECT_FALSE(cache.dirty);

  // Without a cache the file is hashed every time, and nothing is kept.
  ASSERT_TRUE(matchFile(*inst, "./data/big.dat", confirmed, nullptr, want));
  // The bytes are now 300,000 from the first match plus 300,000 from this one; the hit between
  // them added none.
  EXPECT_EQ(inst->HashBytes, 2 * static_cast<int64_t>(content.size()));

  // A record for another digest proves nothing about this one.
  File other = want;
  other.SHA256 = digestOf("something else");
  EXPECT_FALSE(matchFile(*inst, "./data/big.dat", confirmed, &cache, other));
  // The failed match leaves the old record alone, because it is still right for the digest it was
  // made with.
  EXPECT_EQ(cache.entries["./data/big.dat"].SHA256, want.SHA256);
}

TEST_F(MeasurementsTest, MatchFileRefusesWhatIsNotExactlyTheExpectedFile) {
  dir.write("data/a.dat", "alpha");
  fs::create_directories(dir / "data/folder.dat");
  std::string upper = digestOf("alpha");
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    const char* name;
    const char* key;
    File want;
  };
  // Each case is wrong in one respect where possible. "alphb" has the same five bytes of length,
  // so the digest alone gives it away; "alpha!" and "alph" are one byte longer and shorter than
  // the file. The upper-case digest comes with the right content and size, so it is refused purely
  // because digests are compared as exact text.
  const Case cases[] = {
      {"other content", "./data/a.dat", entry("data/a.dat", "alphb")},
      {"shorter than expected", "./data/a.dat", entry("data/a.dat", "alpha!")},
      {"longer than expected", "./data/a.dat", entry("data/a.dat", "alph")},
      {"missing", "./data/none.dat", entry("data/none.dat", "alpha")},
      {"missing folder", "./nothing/a.dat", entry("nothing/a.dat", "alpha")},
      {"a folder", "./data/folder.dat", entry("data/folder.dat", "")},
      {"negative size", "./data/a.dat", File{"data/a.dat", "", -1, digestOf("alpha")}},
      {"upper-case digest", "./data/a.dat", File{"data/a.dat", "", 5, upper}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new cache and folder set for each case, so that a record or a confirmed folder left by one
    // case can't influence the next.
    measurementCache cache;
    SeenDirs confirmed;
    EXPECT_FALSE(matchFile(*inst, c.key, confirmed, &cache, c.want));
    EXPECT_TRUE(cache.entries.empty());
    EXPECT_FALSE(cache.dirty);
  }
}

TEST_F(MeasurementsTest, AFileRewrittenInPlaceWithTheSameSizeIsHashedAgain) {
  dir.write("data/a.dat", "original");
  const File want = entry("data/a.dat", "original");
  measurementCache cache;
  SeenDirs confirmed;
  ASSERT_TRUE(matchFile(*inst, "./data/a.dat", confirmed, &cache, want));
  const std::string recorded = cache.entries["./data/a.dat"].Fingerprint;

  rewriteInPlace("data/a.dat", "modified");
  ASSERT_EQ(dir.read("data/a.dat"), "modified");
  const int64_t before = inst->HashBytes;
  EXPECT_FALSE(matchFile(*inst, "./data/a.dat", confirmed, &cache, want));
  // All eight bytes were read again: the fingerprint had moved, so the record could not vouch for
  // the file.
  EXPECT_EQ(inst->HashBytes, before + 8);
  EXPECT_EQ(inst->CacheHits, 0);
  EXPECT_EQ(cache.entries["./data/a.dat"].Fingerprint, recorded) << "a failed match records nothing";

  // Written back, the content is right again; its record follows the new fingerprint.
  rewriteInPlace("data/a.dat", "original");
  EXPECT_TRUE(matchFile(*inst, "./data/a.dat", confirmed, &cache, want));
  // Eight more bytes. The right content is not enough for a hit, since the record still carries
  // the fingerprint from before both rewrites.
  EXPECT_EQ(inst->HashBytes, before + 16);
  EXPECT_EQ(cache.entries["./data/a.dat"].Fingerprint, fingerprintOnDisk("data/a.dat"));
  EXPECT_NE(cache.entries["./data/a.dat"].Fingerprint, recorded);
}

TEST_F(MeasurementsTest, AFileCopiedBackWithItsOldModificationTimeIsHashedAgain) {
  dir.write("data/a.dat", "original");
  const File want = entry("data/a.dat", "original");
  measurementCache cache;
  SeenDirs confirmed;
  ASSERT_TRUE(matchFile(*inst, "./data/a.dat", confirmed, &cache, want));
  const std::string recorded = cache.entries["./data/a.dat"].Fingerprint;
  const auto modified = fs::last_write_time(dir / "data/a.dat");

  // Another file of the same size and the old time moved over the name: only its
  // identity and change time differ from the record.
  // The replaced files are kept aside, so that no file number is freed and reused.
  int kept = 0;
  // The first round puts in wrong content of the right size, the second the right content. Both
  // must be read in full, eight bytes each; only the second matches, and it replaces the record.
  for (const char* content : {"replaced", "original"}) {
    SCOPED_TRACE(content);
    dir.write("copy.tmp", content);
    // Set before the file is moved into place, as a rename keeps the modification time. The check
    // after the renames confirms it, so that the time can't be what gives the replacement away.
    fs::last_write_time(dir / "copy.tmp", modified);
    fs::rename(dir / "data/a.dat", dir / ("kept" + std::to_string(kept++)));
    fs::rename(dir / "copy.tmp", dir / "data/a.dat");
    ASSERT_EQ(fs::last_write_time(dir / "data/a.dat"), modified);
    ASSERT_NE(fingerprintOnDisk("data/a.dat"), recorded);

    const int64_t before = inst->HashBytes;
    EXPECT_EQ(matchFile(*inst, "./data/a.dat", confirmed, &cache, want), std::string(content) == "original");
    EXPECT_EQ(inst->HashBytes, before + 8);
    EXPECT_EQ(inst->CacheHits, 0);
  }
  EXPECT_EQ(cache.entries["./data/a.dat"].Fingerprint, fingerprintOnDisk("data/a.dat"));
}

TEST_F(MeasurementsTest, AFileWithTwoHardLinksFailsEvenWithTheRightDigest) {
  dir.write("data/a.dat", "linked");
  std::error_code ec;
  fs::create_hard_link(dir / "data/a.dat", dir / "elsewhere.dat", ec);
  ASSERT_FALSE(ec) << ec.message();
  measurementCache cache;
  SeenDirs confirmed;
  EXPECT_FALSE(matchFile(*inst, "./data/a.dat", confirmed, &cache, entry("data/a.dat", "linked")));
  // Nothing was read: the second link is noticed before hashing starts, so the right content does
  // not come into it.
  EXPECT_EQ(inst->HashBytes, 0);
  EXPECT_TRUE(cache.entries.empty());

  // With the other name gone the file has a single link again, and the same request succeeds. This
  // shows that the link, not the content, caused the refusal.
  fs::remove(dir / "elsewhere.dat");
  EXPECT_TRUE(matchFile(*inst, "./data/a.dat", confirmed, &cache, entry("data/a.dat", "linked")));
}

TEST_F(MeasurementsTest, AFileThatGrowsWhileHashedFails) {
  const std::string content(1000, 'g');
  dir.write("data/a.dat", content);
  const File want = entry("data/a.dat", content);
  // The first read takes the whole expected size; the writer appends before the next.
  root->afterFirstRead = [&] { std::ofstream(dir / "data/a.dat", std::ios::binary | std::ios::app) << "more"; };
  measurementCache cache;
  SeenDirs confirmed;
  EXPECT_FALSE(matchFile(*inst, "./data/a.dat", confirmed, &cache, want));
  // The writer made the file 1004 bytes long, but the hash gives up at byte 1001. One byte beyond
  // the expected size is proof enough, so a file that keeps growing can't keep the read going.
  EXPECT_EQ(inst->HashBytes, static_cast<int64_t>(content.size()) + 1) << "the read stops one byte over";
  EXPECT_TRUE(cache.entries.empty());
  EXPECT_FALSE(cache.dirty);
}

// What happens after the last expected byte was read must still fail the match: the
// file growing (with or without change times to show it) or the context ending. And
// the hash given up halfway must leave nothing behind for the next file on the thread.
TEST_F(MeasurementsTest, AChangeAfterTheLastByteFailsAndTheNextFileIsHashedClean) {
  const std::string content(1000, 'g');
  const File want = entry("data/a.dat", content);
  const File next = entry("data/b.dat", "the next file");
  dir.write(next.Path, "the next file");
  const struct {
    const char* name;
    // Without change times the file has no fingerprint to compare before and after the hash. The
    // extra byte or the ended context must then be noticed by itself.
    bool noChangeTime;
    bool grow;  // else the context ends
    // Growth costs one byte beyond the expected 1000. An ended context stops the hash before
    // another byte is read, so the count stays at 1000.
    int64_t hashBytes;
  } cases[] = {
      {"grows", false, true, 1001},
      {"grows, no change times", true, true, 1001},
      {"context ends", false, false, 1000},
      {"context ends, no change times", true, false, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Brings the file back to 1000 bytes, because an earlier round may have left it at 1004.
    dir.write(want.Path, content);
    auto run = withCancel(background());
    inst->Context = run.context;
    inst->HashBytes = 0;
    root->noChangeTime = c.noChangeTime;
    // The first read takes the whole expected size; the hook runs before the next.
    root->afterFirstRead = [&] {
      if (c.grow) {
        std::ofstream(dir / want.Path, std::ios::binary | std::ios::app) << "more";
      } else {
        run.cancel();
      }
    };
    measurementCache cache;
    SeenDirs confirmed;
    EXPECT_FALSE(matchFile(*inst, "./data/a.dat", confirmed, &cache, want));
    EXPECT_EQ(inst->HashBytes, c.hashBytes);
    EXPECT_TRUE(cache.entries.empty());
    EXPECT_FALSE(cache.dirty);

    // The root hands its hook to each file it opens, so without this the read of b.dat would
    // append to a.dat or cancel the context again.
    root->afterFirstRead = nullptr;
    // A context that has ended stays ended. The second file would fail for that reason and say
    // nothing about the state left by the abandoned hash.
    inst->Context = background();
    EXPECT_TRUE(matchFile(*inst, "./data/b.dat", confirmed, &cache, next));
    // The next file has 13 bytes, so the total is 1014 after a growing file and 1013 after an
    // ended context.
    EXPECT_EQ(inst->HashBytes, c.hashBytes + next.Size);
    root->noChangeTime = false;
  }
}

TEST_F(MeasurementsTest, AFileRewrittenWhileHashedIsNeitherMatchedNorRecorded) {
  dir.write("data/a.dat", "original");
  const File want = entry("data/a.dat", "original");
  // The first read takes the whole expected content; a writer then puts other bytes of
  // the same size in place before the hash ends. What was hashed is right, what is on
  // the disk is not.
  root->afterFirstRead = [&] {
    // rewriteInPlace opens the file through the same root to read its fingerprint, and the last
    // match of this test opens it again; neither may get the hook. Clearing it here is possible
    // because the running hook is the opened file's own copy.
    root->afterFirstRead = nullptr;
    rewriteInPlace("data/a.dat", "modified");
  };
  measurementCache cache;
  SeenDirs confirmed;
  EXPECT_FALSE(matchFile(*inst, "./data/a.dat", confirmed, &cache, want));
  ASSERT_EQ(dir.read("data/a.dat"), "modified");
  // Size and digest were both right, so the refusal must come from comparing the file's state
  // before and after the hash.
  EXPECT_EQ(inst->HashBytes, 8) << "the bytes read were the expected ones";
  EXPECT_TRUE(cache.entries.empty());
  EXPECT_FALSE(cache.dirty);

  // Left alone, the new content is matched and recorded under its own fingerprint.
  EXPECT_TRUE(matchFile(*inst, "./data/a.dat", confirmed, &cache, entry("data/a.dat", "modified")));
  EXPECT_EQ(cache.entries["./data/a.dat"].Fingerprint, fingerprintOnDisk("data/a.dat"));
}

TEST_F(MeasurementsTest, FullVerificationHashesEveryFileAndRefreshesItsRecord) {
  dir.write("a.dat", "alpha");
  const File want = entry("a.dat", "alpha");
  measurementCache cache;
  SeenDirs confirmed;
  ASSERT_TRUE(matchFile(*inst, "./a.dat", confirmed, &cache, want));
  // A record made by trusting a listing: under full verification the file is read
  // and the record becomes a hashed one.
  cache.entries["./a.dat"].Trusted = true;
  cache.dirty = false;

  inst->FullVerification = true;
  EXPECT_TRUE(matchFile(*inst, "./a.dat", confirmed, &cache, want));
  // Five bytes from the first match and five from this one, although the fingerprint had not moved
  // and a record was there.
  EXPECT_EQ(inst->HashBytes, 10);
  EXPECT_EQ(inst->CacheHits, 0);
  EXPECT_FALSE(cache.entries["./a.dat"].Trusted);
  EXPECT_TRUE(cache.dirty);

  cache.dirty = false;
  measurementPass pass;
  // Under full verification a record is not accepted even when a listing agrees with it, so
  // matchInPass has to read the file: 10 bytes become 15.
  EXPECT_FALSE(cachedInPass(*inst, "./a.dat", pass, cache, want));
  EXPECT_TRUE(matchInPass(*inst, "./a.dat", pass, cache, want));
  EXPECT_EQ(inst->HashBytes, 15);
  EXPECT_EQ(inst->CacheHits, 0);
  // A result equal to the stored record leaves the cache unmarked, so verifying an unchanged tree
  // does not rewrite the document.
  EXPECT_FALSE(cache.dirty) << "the same record again";
}

TEST_F(MeasurementsTest, AnEndedContextFailsTheHashAndRecordsNothing) {
  dir.write("a.dat", "alpha");
  auto ended = withCancel(background());
  ended.cancel();
  inst->Context = ended.context;
  measurementCache cache;
  SeenDirs confirmed;
  EXPECT_FALSE(matchFile(*inst, "./a.dat", confirmed, &cache, entry("a.dat", "alpha")));
  EXPECT_TRUE(cache.entries.empty());
}

// On a volume without change times every file is read, every time: a fingerprint
// without the change time would not notice content rewritten in place.
TEST_F(MeasurementsTest, AVolumeWithoutChangeTimesGivesNoFingerprintAndEveryFileIsHashed) {
  dir.write("data/a.dat", "alpha");
  const File want = entry("data/a.dat", "alpha");
  // Asked before noChangeTime is set, and this also puts the scan count at 0 for the check near
  // the end.
  const bool scanning = scans();
  root->noChangeTime = true;
  EXPECT_EQ(fingerprintOnDisk("data/a.dat"), "");

  measurementCache cache;
  SeenDirs confirmed;
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_TRUE(matchFile(*inst, "./data/a.dat", confirmed, &cache, want));
    EXPECT_EQ(inst->HashBytes, 5 * round);
    EXPECT_EQ(inst->CacheHits, 0);
    // The match is still recorded, with its digest but an empty fingerprint. Such a record can't
    // produce a hit, which is why the second round reads the five bytes again.
    EXPECT_EQ(cache.entries["./data/a.dat"], (measurement{"", want.SHA256, false}));
  }

  measurementPass pass;
  EXPECT_EQ(observeInPass(*inst, "./data/a.dat", pass).fingerprint, "");
  EXPECT_FALSE(cachedInPass(*inst, "./data/a.dat", pass, cache, want));
  EXPECT_FALSE(trustInPass(*inst, "./data/a.dat", pass, &cache, want));
  EXPECT_TRUE(matchInPass(*inst, "./data/a.dat", pass, cache, want));
  EXPECT_EQ(inst->HashBytes, 15);
  EXPECT_EQ(inst->CacheHits, 0);
  EXPECT_FALSE(cache.entries["./data/a.dat"].Trusted);

  if (!scanning) GTEST_SKIP() << "this platform does not scan the test folder's volume";
  // The four calls on the pass shared one listing of data.
  EXPECT_EQ(root->scans, 1);
  auto listing = directoryFingerprints(background(), *inst->Root, "data");
  ASSERT_TRUE(listing) << "the folder is scanned";
  // The scan succeeded, so the result is a listing and not an error. Files without a change time
  // are left out of it one by one.
  EXPECT_TRUE(listing->empty()) << "but no file in it has a fingerprint";
}

// Where nothing is listed the listing reports an empty fingerprint and size 0: a file
// of size 0 that is gone must not pass for one that is there.
TEST_F(MeasurementsTest, AMissingEmptyFileIsNeitherCachedNorTrusted) {
  dir.write("data/other.dat", "listed");
  dir.write("top.dat", "listed");
  // Three ways to be missing: from a folder with other files in it, from the top folder, and
  // together with the whole folder.
  const char* keys[] = {"./data/gone.dat", "./gone.dat", "./nothing/gone.dat"};
  for (const char* key : keys) {
    SCOPED_TRACE(key);
    const File want = entry(std::string(key).substr(2), "");
    // What matching records on a volume without change times: no fingerprint.
    const measurement recorded{"", want.SHA256, false};
    measurementCache cache;
    cache.entries[key] = recorded;
    measurementPass pass;
    const directoryMeasurement seen = observeInPass(*inst, key, pass);
    ASSERT_EQ(seen.fingerprint, "");
    ASSERT_EQ(seen.size, 0);

    EXPECT_FALSE(cachedInPass(*inst, key, pass, cache, want));
    EXPECT_FALSE(trustInPass(*inst, key, pass, &cache, want));
    EXPECT_FALSE(trustInPass(*inst, key, pass, nullptr, want));
    // The fall-back tries to open the file, finds none and fails. The record stays as it was, and
    // the cache is not marked.
    EXPECT_FALSE(matchInPass(*inst, key, pass, cache, want));
    EXPECT_EQ(inst->CacheHits, 0);
    EXPECT_EQ(cache.entries[key], recorded);
    EXPECT_FALSE(cache.dirty);
  }
}

// ---- the document ----

measurement rec(std::string fp, std::string_view content, bool trusted = false) {
  return measurement{std::move(fp), digestOf(content), trusted};
}

TEST_F(MeasurementsTest, DocumentRoundTripAndSavingOnlyWhenChanged) {
  measurementCache cache;
  cache.entries["./data/b.dat"] = rec("1:0:2:0:5:6:7", "b", true);
  cache.entries["./a.dat"] = rec("1:0:3:0:5:6:8", "a");
  cache.entries["./Ñ.dat"] = rec("", "n");
  cache.dirty = true;
  ASSERT_FALSE(saveMeasurements(*inst, kMeasurementsFile, cache));
  EXPECT_FALSE(cache.dirty);
  const std::string text = dir.read(std::string(kMeasurementsFile));
  // The exact text pins the form: records ordered by key whatever the order of insertion, no white
  // space, names in plain UTF-8 without escapes, and "trusted" written only where it is true. The
  // empty fingerprint of the third record is kept too.
  EXPECT_EQ(text, R"({"schema":2,"files":{"./a.dat":{"fingerprint":"1:0:3:0:5:6:8","sha256":")" + digestOf("a") +
                      R"("},"./data/b.dat":{"fingerprint":"1:0:2:0:5:6:7","sha256":")" + digestOf("b") +
                      R"(","trusted":true},"./Ñ.dat":{"fingerprint":"","sha256":")" + digestOf("n") + R"("}}})");
#ifndef _WIN32
  // The document may be read and written by its owner and by nobody else.
  EXPECT_EQ(fs::status(dir / std::string(kMeasurementsFile)).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif

  measurementCache loaded = loadMeasurements(*inst, kMeasurementsFile, kMeasurementsPrefix);
  EXPECT_EQ(loaded.entries, cache.entries);
  EXPECT_FALSE(loaded.dirty);

  // Nothing changed: nothing is written.
  fs::remove(dir / std::string(kMeasurementsFile));
  ASSERT_FALSE(saveMeasurements(*inst, kMeasurementsFile, loaded));
  EXPECT_FALSE(fs::exists(dir / std::string(kMeasurementsFile)));

  // forget marks the cache only when it removed something.
  loaded.forget("./none");
  EXPECT_FALSE(loaded.dirty);
  loaded.forget("./a.dat");
  EXPECT_TRUE(loaded.dirty);
  EXPECT_FALSE(loaded.entries.contains("./a.dat"));
}

TEST_F(MeasurementsTest, AFailedSaveKeepsTheCacheDirtyAndTheOldDocument) {
  measurementCache cache;
  cache.entries["./a.dat"] = rec("1:2:3:4:5:6:7", "a");
  cache.dirty = true;
  ASSERT_FALSE(saveMeasurements(*inst, kMeasurementsFile, cache));
  const std::string saved = dir.read(std::string(kMeasurementsFile));

  // Larger than the document may be.
  cache.entries["./huge.dat"] = rec(std::string(kMeasurementDocumentLimit, 'f'), "h");
  cache.dirty = true;
  Error err = saveMeasurements(*inst, kMeasurementsFile, cache);
  EXPECT_TRUE(is(err, errors::kRejected)) << err.text();
  EXPECT_TRUE(cache.dirty);
  EXPECT_EQ(dir.read(std::string(kMeasurementsFile)), saved);

  // The write itself fails: a folder stands where its temporary file goes.
  cache.entries.erase("./huge.dat");
  // The folder x inside keeps the blocking folder from being empty, so it can't simply be removed
  // or replaced by a file.
  fs::create_directories(dir / (std::string(kMeasurementsFile) + ".tmp") / "x");
  err = saveMeasurements(*inst, kMeasurementsFile, cache);
  EXPECT_TRUE(err);
  EXPECT_TRUE(cache.dirty);
  EXPECT_EQ(dir.read(std::string(kMeasurementsFile)), saved);
}

TEST_F(MeasurementsTest, OlderAndForeignDocumentsOnlyCostTheCache) {
  const std::string a = rec("1:2:3:4:5:6:7", "a").SHA256;
  // rA and rT are the same record without and with the trusted mark. The older form, a bare map of
  // records with no schema member, is accepted with the first and refused with the second.
  const std::string rA = R"({"fingerprint":"1:2:3:4:5:6:7","sha256":")" + a + R"("})";
  const std::string rT = R"({"fingerprint":"1:2:3:4:5:6:7","sha256":")" + a + R"(","trusted":true})";
  struct Case {
    const char* name;
    std::string document;
    std::vector<std::string> keys;  // what survives loading
  };
  // A key outside the prefix costs just that record: of "a.dat", ".\b.dat", "../c.dat" and
  // "./d.dat" the last survives. Doubt about the document as a whole costs everything: with a
  // single trusted record in the older form, the untrusted "./a.dat" beside it is dropped as well.
  const Case cases[] = {
      {"current", R"({"schema":2,"files":{"./a.dat":)" + rT + "}}", {"./a.dat"}},
      {"unknown members are ignored",
       R"({"schema":2,"note":[1],"files":{"./a.dat":{"size":3,"fingerprint":"1:2:3:4:5:6:7","sha256":")" + a +
           R"("}}})",
       {"./a.dat"}},
      {"member names in another case", R"({"Schema":2,"FILES":{"./a.dat":)" + rA + "}}", {"./a.dat"}},
      {"no records", R"({"schema":2,"files":{}})", {}},
      {"keys outside the prefix",
       R"({"schema":2,"files":{"a.dat":)" + rA + R"(,".\\b.dat":)" + rA + R"(,"../c.dat":)" + rA + R"(,"./d.dat":)" +
           rA + "}}",
       {"./d.dat"}},
      {"older form without trusted records",
       R"({"./a.dat":)" + rA + R"(,"./b/c.dat":)" + rA + "}",
       {"./a.dat", "./b/c.dat"}},
      {"older form with one trusted record", R"({"./a.dat":)" + rA + R"(,"./b.dat":)" + rT + "}", {}},
      {"older form that is no map of records", R"({"./a.dat":5})", {}},
      {"schema 1", R"({"schema":1,"files":{"./a.dat":)" + rA + "}}", {}},
      {"schema 3", R"({"schema":3,"files":{"./a.dat":)" + rA + "}}", {}},
      {"schema 2 without files", R"({"schema":2})", {}},
      {"schema 0 with files", R"({"schema":0,"files":{"./a.dat":)" + rA + "}}", {}},
      {"truncated", R"({"schema":2,"files":{"./a.dat":)" + rA.substr(0, 20), {}},
      {"not JSON", "verified files", {}},
      {"two values", R"({"schema":2,"files":{}} {})", {}},
      {"wrong type", R"({"schema":"2","files":{}})", {}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir.write(std::string(kMeasurementsFile), c.document);
    measurementCache cache = loadMeasurements(*inst, kMeasurementsFile, kMeasurementsPrefix);
    std::vector<std::string> keys;
    for (const auto& [key, r] : cache.entries) keys.push_back(key);
    EXPECT_EQ(keys, c.keys);
    // Dropping records does not mark the cache, so loading a foreign document does not by itself
    // lead to overwriting it.
    EXPECT_FALSE(cache.dirty);
  }
  dir.write(std::string(kMeasurementsFile), R"({"./a.dat":)" + rA + "}");
  // A record without the trusted member loads as one that was hashed.
  EXPECT_FALSE(loadMeasurements(*inst, kMeasurementsFile, kMeasurementsPrefix).entries["./a.dat"].Trusted);
}

TEST_F(MeasurementsTest, AnOlderSchemaGivesWayToTheRecordsLearntSince) {
  dir.write("a.dat", "alpha");
  dir.write(std::string(kMeasurementsFile),
            R"({"schema":1,"files":{"./old.dat":{"fingerprint":"1:2:3:4:5:6:7","sha256":"00"}},"extra":1})");
  measurementCache cache = loadMeasurements(*inst, kMeasurementsFile, kMeasurementsPrefix);
  EXPECT_TRUE(cache.entries.empty());
  SeenDirs confirmed;
  ASSERT_TRUE(matchFile(*inst, "./a.dat", confirmed, &cache, entry("a.dat", "alpha")));
  ASSERT_FALSE(saveMeasurements(*inst, kMeasurementsFile, cache));
  // The whole text is compared, so neither the old record nor the member "extra" may be carried
  // over from the document that was replaced.
  EXPECT_EQ(dir.read(std::string(kMeasurementsFile)), R"({"schema":2,"files":{"./a.dat":{"fingerprint":")" +
                                                          fingerprintOnDisk("a.dat") + R"(","sha256":")" +
                                                          digestOf("alpha") + R"("}}})");

  // Dropped keys are gone from the next document too.
  dir.write(std::string(kMeasurementsFile), R"({"schema":2,"files":{"x.dat":{"fingerprint":"1","sha256":"2"}}})");
  cache = loadMeasurements(*inst, kMeasurementsFile, kMeasurementsPrefix);
  EXPECT_TRUE(cache.entries.empty());
  // The cache was just loaded empty, so the file is hashed and recorded anew. That marks the
  // cache, and without the mark the save below would write nothing.
  ASSERT_TRUE(matchFile(*inst, "./a.dat", confirmed, &cache, entry("a.dat", "alpha")));
  ASSERT_FALSE(saveMeasurements(*inst, kMeasurementsFile, cache));
  EXPECT_EQ(dir.read(std::string(kMeasurementsFile)).find("x.dat"), std::string::npos);
}

TEST_F(MeasurementsTest, DocumentsOverTheLimitsOrHardLinkedAreNotRead) {
  const std::string path(kMeasurementsFile);
  const std::string head = R"({"schema":2,"files":{"./a.dat":{"fingerprint":"1","sha256":"2"}}})";
  // Exactly 64 MiB (padded with white space) is read; one byte more is not.
  {
    std::ofstream out(dir / path, std::ios::binary | std::ios::trunc);
    // White space after the closing brace is valid JSON, so the padding changes the size and not
    // the content.
    out << head << std::string(static_cast<size_t>(kMeasurementDocumentLimit) - head.size(), ' ');
  }
  EXPECT_EQ(loadMeasurements(*inst, path, ".").entries.size(), 1u);
  std::ofstream(dir / path, std::ios::binary | std::ios::app) << ' ';
  EXPECT_TRUE(loadMeasurements(*inst, path, ".").entries.empty());

  // 150,000 records are the most a document holds.
  auto many = [](size_t n) {
    std::string text = R"({"schema":2,"files":{)";
    for (size_t i = 0; i < n; ++i) {
      if (i) text += ',';
      text += R"("./f/)" + std::to_string(i) + R"(":{"fingerprint":"1","sha256":"2"})";
    }
    return text + "}}";
  };
  dir.write(path, many(kMaxMeasurements));
  EXPECT_EQ(loadMeasurements(*inst, path, ".").entries.size(), kMaxMeasurements);
  dir.write(path, many(kMaxMeasurements + 1));
  EXPECT_TRUE(loadMeasurements(*inst, path, ".").entries.empty());

  // A small valid document, loaded once before the link is made, so that the second name is the
  // only difference when it is refused afterwards.
  dir.write(path, head);
  ASSERT_EQ(loadMeasurements(*inst, path, ".").entries.size(), 1u);
  std::error_code ec;
  fs::create_hard_link(dir / path, dir / "copy.json", ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_TRUE(loadMeasurements(*inst, path, ".").entries.empty());
}

// ---- walks with folder listings ----

TEST_F(MeasurementsTest, AnUnchangedTreeIsConfirmedFromOneScanPerFolderWithoutOpeningFiles) {
  if (!scans()) GTEST_SKIP() << "this platform does not scan the test folder's volume";
  // The files lie in three folders, one inside another. The empty data/b.dat is there because a
  // real file of size 0 must pass on its fingerprint, unlike a missing one, which also shows size
  // 0.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"top.dat", "top"}, {"data/a.dat", "aaaa"}, {"data/b.dat", ""}, {"data/deep/c.dat", "cc"}};
  std::vector<File> wants;
  for (const auto& [rel, content] : files) {
    dir.write(rel, content);
    wants.push_back(entry(rel, content));
  }
  {
    measurementCache cache;
    SeenDirs confirmed;
    for (const File& w : wants) ASSERT_TRUE(matchFile(*inst, "./" + w.Path, confirmed, &cache, w));
    ASSERT_FALSE(saveMeasurements(*inst, kMeasurementsFile, cache));
  }
  // The setup hashed 3 + 4 + 0 + 2 = 9 bytes. The walk below must leave the total at that.
  const int64_t hashed = inst->HashBytes;
  root->opens = 0;
  root->scans = 0;

  measurementCache cache = loadMeasurements(*inst, kMeasurementsFile, kMeasurementsPrefix);
  ASSERT_EQ(cache.entries.size(), files.size());
  // Loading opens the document through the root and is counted. The number is taken here so that
  // the walk's own opens can be told apart from it.
  const int documentOpens = root->opens;
  measurementPass pass;
  for (const File& w : wants) EXPECT_TRUE(matchInPass(*inst, "./" + w.Path, pass, cache, w)) << w.Path;
  EXPECT_EQ(inst->CacheHits, static_cast<int64_t>(files.size()));
  EXPECT_EQ(inst->HashBytes, hashed);
  EXPECT_EQ(root->opens, documentOpens) << "no game file is opened";
  EXPECT_EQ(root->scans, 3) << "one scan for each of '.', data and data/deep";
  EXPECT_TRUE(pass.listings.contains("."));
  EXPECT_TRUE(pass.listings.contains("data/deep"));
  EXPECT_FALSE(cache.dirty);

  // A record whose digest is not the expected one, a size that differs, and a file that
  // moved: each falls back to opening the file.
  File changedDigest = wants[1];
  changedDigest.SHA256 = digestOf("other");
  EXPECT_FALSE(cachedInPass(*inst, "./data/a.dat", pass, cache, changedDigest));
  File changedSize = wants[1];
  changedSize.Size = 5;
  EXPECT_FALSE(cachedInPass(*inst, "./data/a.dat", pass, cache, changedSize));
  rewriteInPlace("data/a.dat", "AAAA");
  // A new pass is needed because the first one keeps its listing of data from before the rewrite;
  // that listing still agrees with the record and would confirm the old content.
  measurementPass next;
  EXPECT_FALSE(matchInPass(*inst, "./data/a.dat", next, cache, wants[1]));
  // Only the four bytes of the rewritten file are read, and the new pass scans just its folder:
  // the scan count goes from 3 to 4.
  EXPECT_EQ(inst->HashBytes, hashed + 4);
  EXPECT_EQ(root->scans, 4);
}

// Started before the walk, a prefetch scans each folder the records name once, and the
// walk then confirms the tree without scanning or opening anything. A recorded folder
// that is no longer a folder gets no listing. An ended context leaves no listing behind
// (a scan cut short is not a failed one), and FullVerification believes no record, so
// nothing is scanned ahead; both still load the cache.
TEST_F(MeasurementsTest, APrefetchScansEachRecordedFolderOnceForTheWalk) {
  if (!scans()) GTEST_SKIP() << "this platform does not scan the test folder's volume";
  const std::vector<std::pair<std::string, std::string>> files = {{"top.dat", "top"},
                                                                  {"data/a.dat", "aaaa"},
                                                                  {"data/b.dat", "bb"},
                                                                  {"data/deep/c.dat", "cc"},
                                                                  {"gone/x.dat", "x"}};
  std::vector<File> wants;
  {
    measurementCache cache;
    SeenDirs confirmed;
    for (const auto& [rel, content] : files) {
      dir.write(rel, content);
      wants.push_back(entry(rel, content));
      ASSERT_TRUE(matchFile(*inst, "./" + rel, confirmed, &cache, wants.back()));
    }
    ASSERT_FALSE(saveMeasurements(*inst, kMeasurementsFile, cache));
  }
  // The records still name the folder gone, but a plain file now has that name. The prefetch meets
  // a recorded folder that it can't scan.
  fs::remove_all(dir / "gone");
  dir.write("gone", "a file where a folder was");
  root->opens = 0;
  root->scans = 0;

  {
    measurementPrefetch prefetch(*inst, kMeasurementsFile, kMeasurementsPrefix);
    measurementPass pass;
    // take returns the loaded cache and puts the finished listings into the pass, so the counters
    // are read after it. The walk then uses the pass as if it had scanned the folders itself.
    measurementCache cache = prefetch.take(pass);
    EXPECT_EQ(cache.entries.size(), files.size());
    EXPECT_EQ(root->scans, 3) << "'.', data and data/deep";
    // The folder has an entry that holds no listing. That is a remembered failure, which keeps the
    // walk from trying it again.
    ASSERT_TRUE(pass.listings.contains("gone"));
    EXPECT_FALSE(pass.listings["gone"]);
    const int opens = root->opens;
    // Stops before the last file, gone/x.dat, which can't be confirmed and is checked separately
    // below.
    for (std::size_t i = 0; i + 1 < wants.size(); ++i) {
      EXPECT_TRUE(cachedInPass(*inst, "./" + wants[i].Path, pass, cache, wants[i])) << wants[i].Path;
    }
    EXPECT_FALSE(cachedInPass(*inst, "./gone/x.dat", pass, cache, wants.back()));
    EXPECT_EQ(root->scans, 3);
    EXPECT_EQ(root->opens, opens);
  }

  auto ended = withCancel(background());
  ended.cancel();
  const Context live = inst->Context;
  inst->Context = ended.context;
  root->scans = 0;
  {
    measurementPrefetch prefetch(*inst, kMeasurementsFile, kMeasurementsPrefix);
    // The prefetch was created under the ended context, and the live one is put back before take.
    // The walk can then scan normally, while the prefetch has nothing to hand over but the cache.
    inst->Context = live;
    measurementPass pass;
    measurementCache cache = prefetch.take(pass);
    EXPECT_EQ(cache.entries.size(), files.size());
    // No entry at all, in contrast to the failed entry for gone above. A remembered failure here
    // would stop the walk from scanning data, which it does successfully just below.
    EXPECT_TRUE(pass.listings.empty());
    EXPECT_TRUE(cachedInPass(*inst, "./data/a.dat", pass, cache, wants[1])) << "the walk scans for itself";
    EXPECT_EQ(root->scans, 1);
  }

  inst->FullVerification = true;
  root->scans = 0;
  measurementPrefetch prefetch(*inst, kMeasurementsFile, kMeasurementsPrefix);
  measurementPass pass;
  EXPECT_EQ(prefetch.take(pass).entries.size(), files.size());
  EXPECT_TRUE(pass.listings.empty());
  EXPECT_EQ(root->scans, 0);
}

TEST_F(MeasurementsTest, AFailedScanIsRememberedForThePass) {
  if (!scans()) GTEST_SKIP() << "this platform does not scan the test folder's volume";
  dir.write("data", "a file where a folder is expected");
  measurementPass pass;
  EXPECT_EQ(observeInPass(*inst, "./data/a.dat", pass).fingerprint, "");
  EXPECT_EQ(observeInPass(*inst, "./later/a.dat", pass).fingerprint, "");
  ASSERT_TRUE(pass.listings.contains("data"));
  EXPECT_FALSE(pass.listings["data"]);
  EXPECT_FALSE(pass.listings["later"]);
  // Both paths are turned down before a scan is attempted, since the count would have included a
  // failed one.
  EXPECT_EQ(root->scans, 0) << "neither is a folder";

  // The folder now exists, but the pass answers from its remembered failure. One pass thus gives
  // the same answer for a folder from start to end, and a new pass is needed to see the change.
  dir.write("later/a.dat", "x");
  EXPECT_EQ(observeInPass(*inst, "./later/a.dat", pass).fingerprint, "") << "not retried in this pass";
  EXPECT_FALSE(trustInPass(*inst, "./later/a.dat", pass, nullptr, entry("later/a.dat", "x")));
  measurementPass fresh;
  EXPECT_NE(observeInPass(*inst, "./later/a.dat", fresh).fingerprint, "");
  EXPECT_EQ(observeInPass(*inst, "./later/a.dat", fresh).size, 1);
  EXPECT_EQ(root->scans, 1);
}

TEST_F(MeasurementsTest, TrustingRecordsTheListingsFingerprintWithTheExpectedDigest) {
  if (!scans()) GTEST_SKIP() << "this platform does not scan the test folder's volume";
  dir.write("data/a.dat", "never read");
  const File want = entry("data/a.dat", "never read");
  measurementPass pass;
  measurementCache cache;

  File otherSize = want;
  // The file has 10 bytes and this asks for 11. The size is the one thing about the content that a
  // listing can contradict.
  otherSize.Size += 1;
  EXPECT_FALSE(trustInPass(*inst, "./data/a.dat", pass, &cache, otherSize));
  EXPECT_FALSE(trustInPass(*inst, "./data/missing.dat", pass, &cache, want));
  EXPECT_TRUE(cache.entries.empty());
  // Without a cache trusting still succeeds, but there is nowhere to keep a record.
  EXPECT_TRUE(trustInPass(*inst, "./data/a.dat", pass, nullptr, want));
  EXPECT_TRUE(cache.entries.empty());

  File claimed = want;
  // This digest does not fit the content, so success shows that the file was not read. The digest
  // is taken over as claimed, and the record is marked Trusted to tell it from a hashed one.
  claimed.SHA256 = digestOf("whatever the catalog says");
  EXPECT_TRUE(trustInPass(*inst, "./data/a.dat", pass, &cache, claimed));
  EXPECT_EQ(cache.entries["./data/a.dat"], (measurement{fingerprintOnDisk("data/a.dat"), claimed.SHA256, true}));
  EXPECT_TRUE(cache.dirty);
  // Still 0 although fingerprintOnDisk has opened the file above, because that helper takes its
  // own open off the count.
  EXPECT_EQ(root->opens, 0);
  EXPECT_EQ(inst->HashBytes, 0);
  // FullVerification is the plan builder's concern, not trusting's.
  inst->FullVerification = true;
  cache.dirty = false;
  EXPECT_TRUE(trustInPass(*inst, "./data/a.dat", pass, &cache, claimed));
  EXPECT_FALSE(cache.dirty) << "the same record";
  inst->FullVerification = false;
  // Once recorded, a trusted record confirms the file from a listing just as a hashed one does,
  // provided that full verification is off.
  EXPECT_TRUE(cachedInPass(*inst, "./data/a.dat", pass, cache, claimed));

  // A key names its folder lexically: the same listing serves every spelling.
  const int scans = root->scans;
  // The folder other does not exist, so "./other/../data/a.dat" can be resolved only by working on
  // the text of the path. The last spelling shows that the leading "./" is not needed here.
  for (const char* key : {"./data/./a.dat", "./data//a.dat", "./other/../data/a.dat", "data/a.dat"}) {
    EXPECT_EQ(observeInPass(*inst, key, pass).fingerprint, cache.entries["./data/a.dat"].Fingerprint) << key;
  }
  EXPECT_EQ(root->scans, scans);
}

TEST_F(MeasurementsTest, NamesDifferingOnlyInLetterCaseAreNotInTheListing) {
  if (!scans()) GTEST_SKIP() << "this platform does not scan the test folder's volume";
  dir.write("Data/File.dat", "cased");
  const File want = entry("Data/file.dat", "cased");
  measurementPass pass;
  measurementCache cache;
  ASSERT_NE(observeInPass(*inst, "./Data/File.dat", pass).fingerprint, "");
  EXPECT_EQ(observeInPass(*inst, "./Data/file.dat", pass).fingerprint, "");
  EXPECT_FALSE(trustInPass(*inst, "./Data/file.dat", pass, &cache, want));
  // The record holds the real file's fingerprint under the other spelling, so everything agrees
  // except the name. The listing has no entry for that name, and so the record can't be confirmed
  // from it.
  cache.entries["./Data/file.dat"] = measurement{fingerprintOnDisk("Data/File.dat"), want.SHA256, false};
  EXPECT_FALSE(cachedInPass(*inst, "./Data/file.dat", pass, cache, want));
  EXPECT_EQ(inst->CacheHits, 0);
  // The fall-back opens the file by its name, which the system may or may not fold.
  bool folds = fs::exists(dir / "Data/file.dat");
  EXPECT_EQ(matchInPass(*inst, "./Data/file.dat", pass, cache, want), folds);
  // Where letter case is folded, the opened file's fingerprint equals the record's and the match
  // counts as a hit. Elsewhere the open fails, and neither a match nor a hit results.
  EXPECT_EQ(inst->CacheHits, folds ? 1 : 0) << "by the record, once the file is open";
}

}  // namespace
}  // namespace alpha::alphaplan
