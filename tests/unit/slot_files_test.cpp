// The content operations of slot transactions on real files: writing with checks,
// hashing, confirming, measuring with the cache, removing trees, and reading the journal.
#include "alphaplan/slot_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "alphaplan/slot_commit.h"
#include "alphaplan/slot_plan.h"
#include "base/format.h"
#include "crypto/sha256.h"
#include "platform/system_errors.h"
#include "platform/wrappers.h"
#include "support/engine_fixture.h"
#include "support/matchers.h"
#include "support/temp_dir.h"
#include "support/under_wine.h"

namespace alpha::alphaplan {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::EngineFolder;
using testing::errOf;
using testing::IsOk;

// Computes digest and size in one call from the bytes in memory, so tests compare what the engine
// streams through files with a value that never touched the disk.
slotAsset assetOf(std::string_view content) { return slotAsset{sha256Hex(asBytes(content)), int64_t(content.size())}; }

// A byte source over a text, handing out at most `piece` bytes per read, that can fail
// once it has handed out `failAfter` bytes. It counts what was asked of it.
class TextReader final : public Reader {
 public:
  // The cap on each read makes the code under test put a content together from short reads. With
  // the default of 7, a 37-byte text comes as five pieces of 7 bytes and one of 2.
  explicit TextReader(std::string text, std::size_t piece = 7) : text_(std::move(text)), piece_(piece) {}
  Result<std::size_t> read(std::span<uint8_t> buf) override {
    ++reads;
    // Checked before anything is copied, against what was handed out so far. With pieces of 3 and
    // failAfter 6 the reads give 3 bytes, 3 bytes and then the failure. The default of -1 turns
    // this off.
    if (failAfter >= 0 && at_ >= static_cast<std::size_t>(failAfter)) return fail(failure);
    // The smallest of the room in the buffer, the piece size and the text left. Once the text is
    // used up this is 0, which marks the end of the source.
    std::size_t n = std::min({buf.size(), piece_, text_.size() - at_});
    std::copy_n(text_.data() + at_, n, buf.data());
    at_ += n;
    delivered += n;
    return n;
  }
  int64_t failAfter = -1;
  // One fixed error per reader, so a test can check that the very failure of the source comes back
  // out of the call that was reading it.
  const Error failure = errnoError(5, "leer origen");
  int reads = 0;
  std::size_t delivered = 0;

 private:
  std::string text_;
  std::size_t piece_;
  std::size_t at_ = 0;
};

// Runs a hook after the first read of the next file opened, and counts reads and syncs of
// every file, so a test can change a file while it is read and see what was flushed.
class WatchedRoot final : public platform::RootWrapper {
 public:
  using RootWrapper::RootWrapper;

  // Keeps its counters in the root that opened it, not in itself, so a test can still look at them
  // after the engine has closed the file. The root must outlive its files.
  class WatchedFile final : public platform::FileWrapper {
   public:
    WatchedFile(platform::FilePtr inner, WatchedRoot& root, std::function<void()> afterFirstRead)
        : FileWrapper(std::move(inner)), root_(root), afterFirstRead_(std::move(afterFirstRead)) {}
    Result<size_t> read(std::span<uint8_t> buf) override {
      ++root_.reads;
      auto n = target().read(buf);
      // The hook runs after the inner read has filled the buffer, so its change falls between the
      // first read and the second. The exchange empties the member before the call, which makes it
      // run once.
      if (afterFirstRead_) std::exchange(afterFirstRead_, nullptr)();
      return n;
    }
    Error sync() override {
      // Noted before the flush is made, so the list holds the flushes asked for, in order,
      // whatever their result.
      root_.synced.push_back(name());
      return target().sync();
    }

   private:
    WatchedRoot& root_;
    std::function<void()> afterFirstRead_;
  };

  Result<platform::FilePtr> openRead(std::string_view rel) override {
    auto f = target().openRead(rel);
    if (!f) return f;
    // Hands the pending hook to this file and leaves the root without one, so later opens are
    // plain. An open that fails returns earlier and keeps the hook for the next.
    return platform::FilePtr(std::make_unique<WatchedFile>(std::move(*f), *this, std::exchange(afterFirstRead, {})));
  }
  Result<platform::FilePtr> createExclusive(std::string_view rel, uint32_t mode) override {
    auto f = target().createExclusive(rel, mode);
    if (!f) return f;
    // A created file gets no hook, and a pending one stays with the root for the next openRead.
    return platform::FilePtr(std::make_unique<WatchedFile>(std::move(*f), *this, nullptr));
  }
  Error remove(std::string_view rel) override {
    // Recorded before the call and for folders as well as files, so the order of the list is the
    // order in which removals were requested, including one that is then refused.
    removed.emplace_back(rel);
    return target().remove(rel);
  }

  std::function<void()> afterFirstRead;
  int reads = 0;
  std::vector<std::string> synced;
  std::vector<std::string> removed;
};

class SlotFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Wrapped before the test body runs, so what the engine does through the installer's root is
    // seen by the counters and lists.
    root = &folder.wrapRoot<WatchedRoot>();
    fs::create_directories(dir / "data");
  }

  // The fingerprint of the file as a fresh handle reports it.
  std::string fingerprintOnDisk(const std::string& rel) {
    // This open goes through the watched root too. Called between setting afterFirstRead and
    // opening the file it is meant for, it would take the hook away with it.
    auto f = in->Root->openRead(rel);
    if (!f) return "open failed";
    std::string fp = fileFingerprint(**f);
    closeReader(**f);
    return fp;
  }
  platform::FilePtr open(const std::string& rel) {
    auto f = in->Root->openRead(rel);
    EXPECT_TRUE(f) << rel;
    return f ? std::move(*f) : nullptr;
  }

  EngineFolder folder;
  // References into folder, which must therefore be declared before them.
  testing::TempDir& dir = folder.dir;
  InstallerPtr& in = folder.in;
  WatchedRoot* root = nullptr;
};

// ---- slotWriteAsset ----

TEST_F(SlotFilesTest, WriteAssetKeepsOnlyTheExpectedBytesAndFlushesThem) {
  // At 37 bytes the text is longer than one piece of the reader, so the short and long rows go
  // wrong only in the last read.
  const std::string content = "the expected content of a staged file";
  const struct {
    const char* what;
    std::string source;
    bool ok;
    // What stays on disk for the caller to remove (the expected content on success).
    std::string left;
  } cases[] = {
      {"exact", content, true, content},
      {"one byte short", content.substr(1), false, content.substr(1)},
      {"one byte long", content + "!", false, content + "!"},
      // Only size + 1 bytes are ever taken from the source, however long it is.
      {"far too long", content + std::string(5000, 'x'), false, content + "x"},
      {"same size, other bytes", std::string(content.size(), 'z'), false, std::string(content.size(), 'z')},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new name for each row, because slotWriteAsset refuses a path that exists and a rejected
    // row leaves its file behind.
    const std::string path = format("data/w%d.bin", n++);
    TextReader src(c.source);
    root->synced.clear();
    auto fp = slotWriteAsset(*in, background(), path, src, assetOf(content));
    // Compares what was taken from the source with what is on disk. In the longest row the source
    // has 5037 bytes and only 38 are taken: five reads of 7, and a last one with room for just 3.
    EXPECT_EQ(src.delivered, c.left.size());
    EXPECT_EQ(dir.read(path), c.left);
    if (c.ok) {
      ASSERT_THAT(fp, IsOk());
      EXPECT_FALSE(fp->empty());
      // The fingerprint handed back must be the one a later open will see; otherwise a caller that
      // recorded it could not recognise the file again.
      EXPECT_EQ(*fp, fingerprintOnDisk(path));
      EXPECT_EQ(root->synced, std::vector<std::string>{path}) << "flushed before it is reported";
    } else {
      EXPECT_TRUE(is(errOf(fp), errors::kRejected)) << errOf(fp).text();
    }
  }
}

TEST_F(SlotFilesTest, WriteAssetFailures) {
  const std::string content = "abcdefghij";
  {
    SCOPED_TRACE("the path exists already");
    dir.write("data/taken.bin", "older");
    TextReader src(content);
    // Creation is exclusive and comes before the first read of the source, so the older file keeps
    // its content and no byte of the source is used up.
    auto fp = slotWriteAsset(*in, background(), "data/taken.bin", src, assetOf(content));
    EXPECT_TRUE(platform::isExist(errOf(fp))) << errOf(fp).text();
    EXPECT_EQ(dir.read("data/taken.bin"), "older");
    EXPECT_EQ(src.reads, 0);
  }
  {
    SCOPED_TRACE("the source fails");
    TextReader src(content, 3);
    // Two reads of 3 bytes succeed and the third fails, so exactly "abcdef" has been written when
    // the error arrives.
    src.failAfter = 6;
    auto fp = slotWriteAsset(*in, background(), "data/broken.bin", src, assetOf(content));
    EXPECT_TRUE(is(errOf(fp), src.failure)) << errOf(fp).text();
    EXPECT_EQ(dir.read("data/broken.bin"), "abcdef") << "the partial file is the caller's to remove";
  }
  {
    SCOPED_TRACE("the context has ended");
    auto c = withCancelCause(background());
    // The cause is an error of the test's own, yet the result must still match kCanceled, so
    // callers can recognise a cancellation without knowing its reason.
    c.cancel(Error::make("ventana cerrada"));
    TextReader src(content);
    auto fp = slotWriteAsset(*in, c.context, "data/cancelled.bin", src, assetOf(content));
    EXPECT_TRUE(is(errOf(fp), errors::kCanceled)) << errOf(fp).text();
    EXPECT_EQ(src.reads, 0);
  }
}

// ---- slotHash and slotExpected ----

TEST_F(SlotFilesTest, HashGivesDigestAndSizeAndCountsTheBytes) {
  const std::string content(100000, 'h');
  dir.write("data/h.bin", content);
  auto f = open("data/h.bin");
  auto got = slotHash(*in, *f);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(*got, assetOf(content));
  // HashBytes adds up over calls on the same installer. Here it was still at zero, so it equals
  // the size of the one file read.
  EXPECT_EQ(in->HashBytes, 100000);

  // An empty file is a real result, the digest of no bytes and size 0, and not an error or an
  // absent content.
  dir.write("data/empty.bin", "");
  auto e = open("data/empty.bin");
  got = slotHash(*in, *e);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(*got, assetOf(""));
}

TEST_F(SlotFilesTest, HashRefusesAFileOverEightGiBBeforeReadingIt) {
  {
    // Sparse: the size is real, the disk holds almost nothing.
    std::ofstream out(dir / "data/huge.bin", std::ios::binary);
    // One byte put at offset kMaxAssetSize makes the file exactly one byte longer than the limit,
    // the smallest size that is over it.
    out.seekp(std::streamoff(kMaxAssetSize));
    out.put('x');
    ASSERT_TRUE(out.good());
  }
  ASSERT_EQ(fs::file_size(dir / "data/huge.bin"), uint64_t(kMaxAssetSize) + 1);
  auto f = open("data/huge.bin");
  root->reads = 0;
  auto got = slotHash(*in, *f);
  EXPECT_TRUE(is(errOf(got), errors::kRejected)) << errOf(got).text();
  // With no read made, the refusal can only rest on the size reported for the open file. Reading
  // first would mean going through gigabytes before saying no.
  EXPECT_EQ(root->reads, 0);
  EXPECT_EQ(in->HashBytes, 0);
}

TEST_F(SlotFilesTest, HashRefusesAFileThatGrowsOrAContextThatEnded) {
  const std::string content(1000, 'g');
  dir.write("data/g.bin", content);
  // The temporary stream closes at the end of the statement, so the 4 extra bytes are in the file
  // before the second read. The disk then holds 1004 bytes, but hashing stops at 1001, which is
  // enough to know that the file grew.
  root->afterFirstRead = [&] { std::ofstream(dir / "data/g.bin", std::ios::binary | std::ios::app) << "more"; };
  auto f = open("data/g.bin");
  auto got = slotHash(*in, *f);
  EXPECT_TRUE(is(errOf(got), errors::kRejected)) << errOf(got).text();
  EXPECT_EQ(in->HashBytes, 1001) << "the read stops one byte over";

  auto c = withCancelCause(background());
  c.cancel(errors::kNoProgress);
  // slotHash takes its context from the installer, unlike slotWriteAsset, which is given one as an
  // argument. So the ended context has to be put here.
  in->Context = c.context;
  auto again = open("data/g.bin");
  got = slotHash(*in, *again);
  EXPECT_TRUE(is(errOf(got), errors::kRejected)) << errOf(got).text();
  // The error matches both kinds: the hash was refused, and the reason was a cancellation. Callers
  // may test for either.
  EXPECT_TRUE(is(errOf(got), errors::kCanceled)) << errOf(got).text();
  EXPECT_EQ(in->HashBytes, 1001) << "nothing read once the context ended";
}

// Both hashes run on the same installer. Digest state or buffered bytes kept from the abandoned
// file would show up as a wrong digest or size for the second one.
TEST_F(SlotFilesTest, AHashGivenUpHalfwayLeavesNothingForTheNextFile) {
  dir.write("data/g.bin", std::string(1000, 'g'));
  root->afterFirstRead = [&] { std::ofstream(dir / "data/g.bin", std::ios::binary | std::ios::app) << "more"; };
  auto grown = open("data/g.bin");
  ASSERT_FALSE(slotHash(*in, *grown));

  dir.write("data/next.bin", "the next file");
  auto next = open("data/next.bin");
  auto got = slotHash(*in, *next);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(*got, assetOf("the next file"));
}

TEST_F(SlotFilesTest, ExpectedTrustsAKnownFingerprintAndHashesOtherwise) {
  const std::string content = "expected content";
  dir.write("data/e.bin", content);
  const std::string fp = fingerprintOnDisk("data/e.bin");
  const std::string wrong = "wrong content!!!";
  // The two texts must have the same length, 16 bytes, so that only the digest can tell them apart
  // in the rows that expect the wrong one.
  ASSERT_EQ(wrong.size(), content.size());
  const struct {
    const char* what;
    std::optional<slotAsset> expected;
    std::string known;
    bool ok;
    // Bytes read for the row: 0 when the fingerprint decides or nothing is expected, otherwise all
    // 16. The row expecting 17 bytes has the right digest and is still refused, so the size is
    // compared as well.
    int64_t hashed;
    int64_t hits;
  } cases[] = {
      // The fingerprint vouches for the content: the file is not even read, so a wrong
      // expectation passes too. That is the point of recording it.
      {"known fingerprint", assetOf(content), fp, true, 0, 1},
      {"known fingerprint, other expectation", assetOf(wrong), fp, true, 0, 1},
      {"no fingerprint known", assetOf(content), "", true, 16, 0},
      {"another fingerprint", assetOf(content), "1:2:3:4:5:6:7", true, 16, 0},
      {"another fingerprint, other content", assetOf(wrong), "1:2:3:4:5:6:7", false, 16, 0},
      {"other size", slotAsset{assetOf(content).SHA256, 17}, "", false, 16, 0},
      {"nothing expected", std::nullopt, fp, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    in->HashBytes = 0;
    in->CacheHits = 0;
    auto f = open("data/e.bin");
    // An empty known fingerprint means that none was recorded, and the file is hashed. Without an
    // expectation the call refuses even when the fingerprint matches.
    Error err = slotExpected(*in, *f, c.expected, c.known);
    if (c.ok) {
      EXPECT_THAT(err, IsOk());
    } else {
      EXPECT_TRUE(is(err, errors::kRejected)) << err.text();
    }
    EXPECT_EQ(in->HashBytes, c.hashed);
    EXPECT_EQ(in->CacheHits, c.hits);
  }
}

// ---- slotMoveAsset ----

TEST_F(SlotFilesTest, MoveAssetMovesOnlyTheExpectedFileAndNeverOntoATakenName) {
  // The row with other content writes "edited content", which is also 14 bytes long, so its
  // refusal must come from the digest and not from the size.
  const std::string content = "staged content";
  // A snapshot of every regular file under data with its content. Comparing two of them shows at
  // once that a refused move neither moved, changed nor left anything.
  auto files = [&] {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir / "data")) {
      if (!e.is_regular_file()) continue;
      const std::string rel = fs::relative(e.path(), dir.path()).generic_string();
      out[rel] = dir.read(rel);
    }
    return out;
  };
  const struct {
    const char* what;
    std::function<void()> setup;
    bool knownFingerprint;
    // The content that may be overwritten at the destination. Without a value the destination has
    // to be free, and any file found there is a refusal.
    std::optional<slotAsset> replace;
    const char* to;
    const char* refusal;  // nullptr: the move succeeds
  } cases[] = {
      {"a free destination", [] {}, true, std::nullopt, "data/live.bin", nullptr},
      {"a free destination, hashed", [] {}, false, std::nullopt, "data/live.bin", nullptr},
      {"a taken destination", [&] { dir.write("data/live.bin", "player's file"); }, true, std::nullopt,
       "data/live.bin", "hay un archivo donde no se esperaba ninguno"},
      {"a taken destination, replaced", [&] { dir.write("data/live.bin", "old"); }, true, assetOf("old"),
       "data/live.bin", nullptr},
      {"a second name on the source", [&] { fs::create_hard_link(dir / "data/stage.bin", dir / "data/other.bin"); },
       false, std::nullopt, "data/live.bin", "enlace multiple"},
      {"other content at the source", [&] { dir.write("data/stage.bin", "edited content"); }, false, std::nullopt,
       "data/live.bin", "contenido distinto"},
      {"no destination folder", [&] { fs::remove_all(dir / "data/sub"); }, true, std::nullopt, "data/sub/live.bin",
       "la carpeta de destino"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row starts from an empty folder, since a successful move takes the staged file away and
    // other rows leave links or files behind.
    fs::remove_all(dir / "data");
    fs::create_directories(dir / "data/sub");
    dir.write("data/stage.bin", content);
    // Taken before setup runs, as a caller would have recorded it when the file was staged. Rows
    // whose setup alters the source or its links pass no fingerprint, so the content is hashed.
    const std::string known = c.knownFingerprint ? fingerprintOnDisk("data/stage.bin") : "";
    const std::string to = c.to;
    c.setup();
    // Taken after setup, so that the files a row adds itself belong to the state that must be
    // kept.
    const auto before = files();
    in->HashBytes = 0;
    auto moved = slotMoveAsset(*in, "data/stage.bin", to, assetOf(content), known, c.replace);
    if (c.refusal == nullptr) {
      ASSERT_TRUE(moved) << moved.error().text();
      EXPECT_EQ(dir.read(to), content);
      EXPECT_FALSE(fs::exists(dir / "data/stage.bin"));
      // Wine reports volume serial 0 for a handle whose file was renamed after it was
      // opened; Windows keeps the volume's.
      if (!testing::underWine()) {
        EXPECT_EQ(*moved, fingerprintOnDisk(to)) << "the fingerprint of the file at its new name";
      }
      // Moving a file with a known fingerprint costs no hashing; otherwise its 14 bytes are read.
      // The replacing row expects 0 as well, so the old destination adds nothing to the count.
      EXPECT_EQ(in->HashBytes, c.knownFingerprint ? 0 : static_cast<int64_t>(content.size()));
    } else {
      ASSERT_FALSE(moved);
      EXPECT_TRUE(is(moved.error(), errors::kRejected)) << moved.error().text();
      // The refusals share kRejected, so the text is what proves that a row was refused for its
      // own reason and not for another one.
      EXPECT_NE(moved.error().text().find(c.refusal), std::string::npos) << moved.error().text();
      EXPECT_EQ(files(), before) << "nothing moved";
    }
  }
}

// The lease keeps writers out, not other names: one given to the file after its check
// and before the move is found by the rename's own look at the file it moved. The file
// is opened here without that check, standing for one checked before the link was made.
TEST_F(SlotFilesTest, RenameRefusesAFileThatGainedASecondName) {
  dir.write("data/stage.bin", "staged content");
  fs::create_hard_link(dir / "data/stage.bin", dir / "data/other.bin");
  auto f = open("data/stage.bin");
  ASSERT_TRUE(f);
  // Calls the rename step alone. slotMoveAsset would have refused the two names in its own check
  // of the source and never reached the look being tested here.
  auto moved = slotRename(*in, *f, "data/stage.bin", "data/live.bin", platform::AtTarget::Keep);
  closeReader(*f);
  ASSERT_FALSE(moved);
  EXPECT_TRUE(is(moved.error(), errors::kRejected)) << moved.error().text();
  EXPECT_NE(moved.error().text().find("enlace multiple"), std::string::npos) << moved.error().text();
}

// ---- slotMeasure ----

TEST_F(SlotFilesTest, MeasureTakesTheCacheOnlyForAReadRecordOfTheExpectedDigest) {
  const std::string content = "live file content";
  dir.write("data/m.bin", content);
  const std::string fp = fingerprintOnDisk("data/m.bin");
  const slotAsset want = assetOf(content);
  // The same string is the path that is opened and the key of the cache record, so its "./" prefix
  // matters: a record stored under another spelling is another record.
  const std::string key = "./data/m.bin";
  // The only kind of record that may stand in for reading: the current fingerprint, the expected
  // digest, and false for Trusted, meaning the digest came from the file's bytes.
  const measurement good{fp, want.SHA256, false};
  const struct {
    const char* what;
    std::optional<measurement> entry;
    std::optional<slotAsset> expected;
    bool full;
    bool useCache;
    bool hit;
  } cases[] = {
      {"record matches", good, want, false, true, true},
      {"full verification", good, want, true, true, false},
      {"record only trusted", measurement{fp, want.SHA256, true}, want, false, true, false},
      {"record of another digest", measurement{fp, std::string(64, 'a'), false}, want, false, true, false},
      {"record of another fingerprint", measurement{"1:2:3:4:5:6:7", want.SHA256, false}, want, false, true, false},
      {"no record", std::nullopt, want, false, true, false},
      {"nothing expected", good, std::nullopt, false, true, false},
      {"no cache", good, want, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    in->HashBytes = 0;
    in->CacheHits = 0;
    in->FullVerification = c.full;
    measurementCache cache;
    if (c.entry) cache.entries[key] = *c.entry;
    root->reads = 0;
    auto got = slotMeasure(*in, key, c.expected, nullptr, c.useCache ? &cache : nullptr);
    ASSERT_THAT(got, IsOk());
    ASSERT_TRUE(got->content);
    // Content and fingerprint must be the same whether they came from the record or from the file.
    // Only the counters below show which way was taken.
    EXPECT_EQ(*got->content, want);
    EXPECT_EQ(got->fingerprint, fp);
    EXPECT_EQ(in->CacheHits, c.hit ? 1 : 0);
    EXPECT_EQ(in->HashBytes, c.hit ? 0 : int64_t(content.size()));
    if (c.hit) {
      EXPECT_EQ(root->reads, 0);
    }
    if (c.useCache) {
      // Whatever was hashed is learnt as read, never as trusted.
      EXPECT_EQ(cache.entries[key], good);
      // Dirty means that the records changed, not that a file was hashed. A full verification
      // reads all the bytes and stores an equal record, so it stays clean; replacing a trusted
      // record with a read one makes it dirty.
      EXPECT_EQ(cache.dirty, !c.hit && c.entry != good);
    }
  }
  in->FullVerification = false;
}

TEST_F(SlotFilesTest, MeasureOfWhatIsNoPlainFile) {
  // A missing file is an answer and not an error, even when a content was expected: the call
  // succeeds with no content and an empty fingerprint, and the caller decides what that means.
  auto missing = slotMeasure(*in, "./data/none.bin", assetOf("x"), nullptr, nullptr);
  ASSERT_THAT(missing, IsOk());
  EXPECT_FALSE(missing->content);
  EXPECT_EQ(missing->fingerprint, "");

  fs::create_directories(dir / "data/folder.bin");
  EXPECT_TRUE(is(errOf(slotMeasure(*in, "./data/folder.bin", std::nullopt, nullptr, nullptr)), errors::kRejected));

  dir.write("data/linked.bin", "linked");
  std::error_code ec;
  fs::create_hard_link(dir / "data/linked.bin", dir / "data/other.bin", ec);
  ASSERT_FALSE(ec) << ec.message();
  measurementCache cache;
  // A file with a second name is refused before any byte is hashed, and no record of it is learnt
  // that could later vouch for it.
  auto got = slotMeasure(*in, "./data/linked.bin", std::nullopt, nullptr, &cache);
  EXPECT_TRUE(is(errOf(got), errors::kRejected)) << errOf(got).text();
  EXPECT_EQ(in->HashBytes, 0);
  EXPECT_TRUE(cache.entries.empty());
}

TEST_F(SlotFilesTest, MeasureRefusesAFileRewrittenWhileItIsRead) {
  const std::string content(4096, 'r');
  dir.write("data/r.bin", content);
  // Read before the rewrite so the hook can set a time an hour away from it. A rewrite alone could
  // land on the same time where the file system's clock is coarse.
  const auto modified = fs::last_write_time(dir / "data/r.bin");
  // The same bytes written again in place and the last-write time moved: the digest
  // comes out right, only the fingerprint tells that the file changed under the read.
  root->afterFirstRead = [&] {
    {
      // Opened for reading and writing together, which does not truncate, so the file keeps its
      // size of 4096 bytes at every moment.
      std::fstream out(dir / "data/r.bin", std::ios::binary | std::ios::in | std::ios::out);
      out.write(content.data(), static_cast<std::streamsize>(content.size()));
    }
    // Set after the inner scope has closed the stream; a later flush of buffered bytes would move
    // the time again.
    fs::last_write_time(dir / "data/r.bin", modified - 1h);
  };
  measurementCache cache;
  auto got = slotMeasure(*in, "./data/r.bin", assetOf(content), nullptr, &cache);
  EXPECT_TRUE(is(errOf(got), errors::kRejected)) << errOf(got).text();
  // All 4096 bytes were hashed before the refusal, so the change is found by looking at the
  // fingerprint again after the read.
  EXPECT_EQ(in->HashBytes, 4096);
  EXPECT_TRUE(cache.entries.empty());
  EXPECT_FALSE(cache.dirty);

  // Left alone, the same file measures fine.
  got = slotMeasure(*in, "./data/r.bin", assetOf(content), nullptr, &cache);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(cache.entries["./data/r.bin"].Fingerprint, fingerprintOnDisk("data/r.bin"));
}

// ---- verifying a tree ----

// Runs onOpen (once) when the file at path is opened; safe from several threads.
class OpenHookRoot final : public platform::RootWrapper {
 public:
  using RootWrapper::RootWrapper;
  // The hook runs before the file itself is opened, and outside the lock, so a hook that opens
  // files through this root does not block on itself.
  Result<platform::FilePtr> openRead(std::string_view rel) override {
    std::function<void()> hook;
    {
      // Covers both the comparison and the exchange, so two workers opening the same path cannot
      // both get the hook.
      std::lock_guard lock(mu_);
      if (rel == path) hook = std::exchange(onOpen, nullptr);
    }
    if (hook) hook();
    return target().openRead(rel);
  }
  // Written by the test without the lock, so it and onOpen must be set before the workers start.
  std::string path;
  std::function<void()> onOpen;

 private:
  std::mutex mu_;
};

// A tree of kFiles files in three folders, listed in path order as a catalog does; the
// sizes spread the files over several batches of work, by count and by bytes.
class VerifyTreeTest : public ::testing::Test {
 protected:
  static constexpr int kFiles = 120;

  void SetUp() override {
    hook = &folder.wrapRoot<OpenHookRoot>();
    writeTree();
  }

  // Writes the intact tree (again) and lists it.
  void writeTree() {
    // Cleared first because the tree is written again for each row; otherwise the catalog would
    // list every file twice.
    catalog.Files.clear();
    for (int i = 0; i < kFiles; ++i) {
      // The number is padded to three digits so that path order equals index order: 0 to 39 in a,
      // 40 to 79 in b, 80 to 119 in c. The tests use an index as a position in the walk.
      const std::string path = format("data/%s/f%03d.bin", i < 40 ? "a" : i < 80 ? "b" : "c", i);
      const std::string body = contentOf(i);
      dir.write(path, body);
      catalog.Files.push_back(File{path, "", int64_t(body.size()), sha256Hex(asBytes(body))});
    }
  }

  // Depends on i alone, so the tree can be restored exactly. File 7 has 307200 bytes, file 13 is
  // empty and file 17 has 729. In all there are five large files (7, 32, 57, 82, 107) and twelve
  // empty ones.
  static std::string contentOf(int i) {
    // Mostly small files, a few of 300 KiB, and some empty ones.
    const std::size_t size = i % 25 == 7 ? 300 * 1024 : i % 10 == 3 ? 0 : std::size_t(100 + 37 * i);
    std::string body(size, '\0');
    for (std::size_t k = 0; k < size; ++k) body[k] = static_cast<char>('a' + (k * 7 + std::size_t(i)) % 26);
    return body;
  }

  // Same size, other bytes.
  void damage(int i) {
    std::string body = contentOf(i);
    // An empty file has no byte to change, so indexes ending in 3 cannot be used here.
    ASSERT_FALSE(body.empty());
    // Flipping one bit in the middle gives a different digest for certain while the size stays the
    // same, so only reading the file can find it.
    body[body.size() / 2] ^= 1;
    dir.write(catalog.Files[i].Path, body);
  }

  // Everything a walk leaves behind that a caller can see, so runs with different numbers of
  // workers can be compared member by member.
  struct Outcome {
    std::string error;
    measurementMap entries;
    bool dirty = false;
    int64_t hashBytes = 0, cacheHits = 0;
    int trusted = 0, verified = 0;
  };

  Outcome verify(const measurementCache& start, bool full, int workers) {
    in->HashBytes = 0;
    in->CacheHits = 0;
    in->FullVerification = full;
    // A copy, so that each run starts from the same records and none sees what an earlier one
    // learnt.
    measurementCache cache = start;
    Error err = slotVerifyTree(*in, cache, catalog, workers);
    in->FullVerification = false;
    // TrustedFiles and VerifiedFiles are read without a reset above: the comparisons count on
    // slotVerifyTree starting them afresh for each walk.
    return Outcome{err ? err.text() : "",   cache.entries,        cache.dirty,
                   in->HashBytes.load(),    in->CacheHits.load(), in->TrustedFiles.load(),
                   in->VerifiedFiles.load()};
  }

  std::string key(int i) const { return "./" + catalog.Files[i].Path; }

  EngineFolder folder;
  testing::TempDir& dir = folder.dir;
  InstallerPtr& in = folder.in;
  OpenHookRoot* hook = nullptr;
  Manifest catalog;
};

TEST_F(VerifyTreeTest, WorkersLeaveWhatOneWalkLeaves) {
  const struct {
    const char* what;
    bool full;
    std::vector<int> damaged;
    std::vector<int> missing;
    bool preloaded;  // records of an earlier run, one of them trusted
  } cases[] = {
      {"first check of an intact tree", false, {}, {}, false},
      {"first check, two damaged files", false, {17, 71}, {}, false},
      {"first check, a missing file before a damaged one", false, {71}, {33}, false},
      {"full check of an intact tree", true, {}, {}, true},
      {"full check, two damaged files", true, {17, 71}, {}, false},
      {"full check, two damaged files and earlier records", true, {17, 71}, {}, true},
      {"full check, a damaged and a missing file", true, {17}, {95}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeTree();
    measurementCache start;
    if (c.preloaded) {
      // Run on the intact tree before any damage, so the records are genuine ones with current
      // fingerprints for all 120 files.
      const Outcome earlier = verify(start, true, 1);
      ASSERT_EQ(earlier.error, "");
      start.entries = earlier.entries;
      // File 5 is never damaged or missing in these rows, so the full check must turn this into a
      // read record, and the loop at the end looks for that.
      start.entries[key(5)].Trusted = true;
    }
    // Done after the records were taken, so in the preloaded rows the bad files have a record of
    // their former content, which the walk has to drop.
    for (int i : c.damaged) damage(i);
    for (int i : c.missing) fs::remove(dir / catalog.Files[i].Path);

    // The walk with one worker is the reference. It is compared with the others first and then
    // checked against values worked out by hand.
    const Outcome one = verify(start, c.full, 1);
    for (int workers : {2, 3}) {
      SCOPED_TRACE(workers);
      const Outcome many = verify(start, c.full, workers);
      EXPECT_EQ(many.error, one.error);
      EXPECT_EQ(many.entries, one.entries);
      EXPECT_EQ(many.dirty, one.dirty);
      EXPECT_EQ(many.hashBytes, one.hashBytes);
      EXPECT_EQ(many.cacheHits, one.cacheHits);
      EXPECT_EQ(many.trusted, one.trusted);
      EXPECT_EQ(many.verified, one.verified);
    }

    // And what one walk leaves is what it should.
    std::vector<int> bad = c.damaged;
    bad.insert(bad.end(), c.missing.begin(), c.missing.end());
    // Errors are expected in catalog order, whatever order the damage was made in. With 71 damaged
    // and 33 missing, the first check must name 33.
    std::sort(bad.begin(), bad.end());
    std::string want;
    for (int i : bad) {
      if (!want.empty()) want += '\n';
      want += format("inventario activo %s: %s", catalog.Files[i].Path, errors::kRejected.text());
      // A first check ends at the first bad file; a full one goes on and reports each bad file on
      // a line of its own.
      if (!c.full) break;
    }
    EXPECT_EQ(one.error, want);
    EXPECT_EQ(one.cacheHits, 0);
    EXPECT_EQ(one.trusted, 0);
    // The index where the walk ends. A first check with 17 and 71 damaged stops at 17 and has
    // verified files 0 to 16, so 17 files. A full check of the same tree passes all 120 and
    // verifies 118.
    const int stop = c.full || bad.empty() ? kFiles : bad.front();
    EXPECT_EQ(one.verified, stop - (c.full ? int(bad.size()) : 0));
    for (int i = 0; i < kFiles; ++i) {
      const bool learnt = i < stop && std::find(bad.begin(), bad.end(), i) == bad.end();
      // Holds both ways: good files before the stop have a record, while bad files and files after
      // the stop have none.
      EXPECT_EQ(one.entries.contains(key(i)), learnt) << key(i);
      if (learnt) {
        EXPECT_FALSE(one.entries.at(key(i)).Trusted) << key(i);
      }
    }
  }
}

TEST_F(VerifyTreeTest, AnEndedContextStopsTheWalkWithItsCauseAndOnlyEarlierFilesAreLearnt) {
  const int at = 66;
  for (bool full : {false, true}) {
    for (int workers : {1, 3}) {
      SCOPED_TRACE(format("full=%t workers=%d", full, workers));
      auto run = withCancelCause(background());
      in->Context = run.context;
      // Cancels just as file 66 is about to be opened, so with one worker files 0 to 65 are
      // settled and 66 is not.
      hook->path = catalog.Files[at].Path;
      hook->onOpen = [&] { run.cancel(errors::kNoProgress); };
      // Starts without records, so each entry found afterwards was learnt in this run.
      const Outcome got = verify({}, full, workers);
      in->Context = background();
      // The cause itself comes back, without a file's path or a list of refusals, so an ended run
      // is not mistaken for a damaged tree.
      EXPECT_EQ(got.error, errors::kNoProgress.text());
      // Settled in catalog order until the end was seen: a prefix of the files before
      // the one being read when it came.
      int learnt = 0;
      // Counts files from the start of the catalog until the first one without a record. Comparing
      // that with the number of entries below shows that there are no gaps.
      int64_t bytes = 0;
      while (learnt < kFiles && got.entries.contains(key(learnt))) bytes += catalog.Files[learnt++].Size;
      EXPECT_LE(learnt, at);
      // With one worker the prefix is exact. With three, another worker may still be busy with an
      // earlier file when the end comes, so the prefix may be shorter than 66 but never longer.
      if (workers == 1) {
        EXPECT_EQ(learnt, at);
      }
      EXPECT_EQ(got.entries.size(), std::size_t(learnt));
      EXPECT_EQ(got.verified, learnt);
      EXPECT_EQ(got.hashBytes, bytes) << "only the files settled count";
    }
  }
}

// ---- removing trees ----

TEST_F(SlotFilesTest, RemoveTreeTakesEveryFileThroughTheRemovalAndThenTheFolders) {
  for (const char* rel : {"t/a.bin", "t/s/data/b.bin", "t/s/data/deep/c.bin", "t/b/x.bin"}) dir.write(rel, rel);
  fs::create_directories(dir / "t/empty");
  std::vector<std::string> files;
  // The callback is given files only; the folders, the empty one included, are removed by the walk
  // itself and show up only in the root's list.
  Error err = slotRemoveTreeWith(*in, "t", [&](std::string_view p) {
    files.emplace_back(p);
    return in->slotRemove(p);
  });
  ASSERT_THAT(err, IsOk());
  // Sorted because this test is about which files are handed over, not in which order.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"t/a.bin", "t/b/x.bin", "t/s/data/b.bin", "t/s/data/deep/c.bin"}));
  EXPECT_FALSE(fs::exists(dir / "t"));
  // Each folder after its contents.
  const auto& removed = root->removed;
  auto at = [&](const std::string& p) { return std::find(removed.begin(), removed.end(), p) - removed.begin(); };
  EXPECT_LT(at("t/s/data/deep/c.bin"), at("t/s/data/deep"));
  EXPECT_LT(at("t/s/data/deep"), at("t/s/data"));
  EXPECT_LT(at("t/s"), at("t"));
  EXPECT_EQ(removed.back(), "t");

  // Success on a missing tree lets a removal that was interrupted after its last step simply be
  // made again.
  EXPECT_THAT(slotRemoveTree(*in, "t"), IsOk()) << "a missing tree is already removed";
  dir.write("single.bin", "x");
  EXPECT_THAT(slotRemoveTree(*in, "single.bin"), IsOk());
  EXPECT_FALSE(fs::exists(dir / "single.bin"));
}

TEST_F(SlotFilesTest, RemoveTreeStopsAtTheFirstFailure) {
  for (const char* rel : {"t/a.bin", "t/b.bin", "t/c.bin"}) dir.write(rel, rel);
  {
    SCOPED_TRACE("the removal refuses a file");
    const Error no = Error::make("no");
    std::vector<std::string> seen;
    Error err = slotRemoveTreeWith(*in, "t", [&](std::string_view p) -> Error {
      seen.emplace_back(p);
      return p == "t/b.bin" ? no : in->slotRemove(p);
    });
    // The callback's own error comes back as it was, with nothing wrapped around it.
    EXPECT_EQ(err, no);
    // Files are visited in name order, so the refusal of b.bin is the end of the walk and c.bin is
    // never offered.
    EXPECT_EQ(seen, (std::vector<std::string>{"t/a.bin", "t/b.bin"}));
    EXPECT_TRUE(fs::exists(dir / "t/c.bin"));
  }
  {
    SCOPED_TRACE("a hard-linked file");
    std::error_code ec;
    // Goes on from what the block above left, b.bin and c.bin. Only c.bin gets a second name,
    // outside the tree.
    fs::create_hard_link(dir / "t/c.bin", dir / "outside.bin", ec);
    ASSERT_FALSE(ec) << ec.message();
    Error err = slotRemoveTree(*in, "t");
    EXPECT_TRUE(is(err, errors::kRejected)) << err.text();
    EXPECT_TRUE(fs::exists(dir / "t/c.bin"));
    EXPECT_EQ(dir.read("outside.bin"), "t/c.bin");
  }
  {
    SCOPED_TRACE("the context has ended");
    auto c = withCancelCause(background());
    c.cancel(errors::kNoProgress);
    in->Context = c.context;
    root->removed.clear();
    // The ended context is noticed before the first removal, and its cause is returned unchanged.
    EXPECT_EQ(slotRemoveTree(*in, "t"), errors::kNoProgress);
    EXPECT_TRUE(root->removed.empty());
  }
}

TEST_F(SlotFilesTest, RemoveTreeNeverFollowsALink) {
#ifdef _WIN32
  GTEST_SKIP() << "Wine cannot create symbolic links or junctions";
#else
  dir.write("outside/keep.bin", "keep");
  dir.write("t/a.bin", "a");
  fs::create_directory_symlink(dir / "outside", dir / "t/link");
  std::vector<std::string> files;
  Error err = slotRemoveTreeWith(*in, "t", [&](std::string_view p) {
    files.emplace_back(p);
    return in->slotRemove(p);
  });
  EXPECT_TRUE(is(err, errors::kRejected)) << err.text();
  // The link's target lies outside the tree, so a walk that went through the link would show here
  // as a lost file.
  EXPECT_EQ(dir.read("outside/keep.bin"), "keep");
  EXPECT_TRUE(fs::is_symlink(dir / "t/link"));
  for (const std::string& f : files) EXPECT_EQ(f.find("link"), std::string::npos) << f;

  // A link as the tree itself is not removed either.
  fs::create_directory_symlink(dir / "outside", dir / "top");
  // Checked apart from the links inside a tree, because here the path given by the caller is
  // itself the link.
  EXPECT_TRUE(is(slotRemoveTree(*in, "top"), errors::kRejected));
  EXPECT_TRUE(fs::is_symlink(dir / "top"));
  EXPECT_EQ(dir.read("outside/keep.bin"), "keep");
#endif
}

// ---- the journal ----

TEST_F(SlotFilesTest, ReadJournal) {
  const std::string id(32, 'a');
  const std::string digest(64, 'd');
  // An older journal names its release folder by sequence and digest. It counts as the old scheme
  // only if its anchor agrees with that name: sequence 12 does, while 13 for the same folder is
  // plain rejection.
  const std::string oldRelease = ".update/releases/12-" + digest;
  // Each refused row is wrong in one respect, so it tests one rule. The row over 4096 bytes is a
  // valid journal followed by 4100 spaces, which nothing but the size limit can refuse.
  const struct {
    const char* what;
    std::string text;  // empty: no journal file
    // Empty: success; else the error to find.
    Error want;
    slotDecision got;
  } cases[] = {
      {"none", "", {}, {}},
      {"apply", R"({"schema":2,"id":")" + id + R"(","phase":"apply","self":true})", {}, {2, id, "apply", true}},
      {"commit", R"({"schema":2,"id":")" + id + R"(","phase":"commit","self":false})", {}, {2, id, "commit", false}},
      {"schema 1", R"({"schema":1,"id":")" + id + R"(","phase":"apply","self":false})", errors::kRejected, {}},
      {"short id", R"({"schema":2,"id":"abc","phase":"apply","self":false})", errors::kRejected, {}},
      {"upper-case id",
       R"({"schema":2,"id":")" + std::string(32, 'A') + R"(","phase":"apply","self":false})",
       errors::kRejected,
       {}},
      {"unknown phase", R"({"schema":2,"id":")" + id + R"(","phase":"done","self":false})", errors::kRejected, {}},
      {"phase in another case",
       R"({"schema":2,"id":")" + id + R"(","phase":"Apply","self":false})",
       errors::kRejected,
       {}},
      {"unknown member",
       R"({"schema":2,"id":")" + id + R"(","phase":"apply","self":false,"x":1})",
       errors::kRejected,
       {}},
      {"not JSON", "{", errors::kRejected, {}},
      {"over 4096 bytes",
       R"({"schema":2,"id":")" + id + R"(","phase":"apply","self":false})" + std::string(4100, ' '),
       errors::kRejected,
       {}},
      {"older journal of a release folder",
       R"({"previous":null,"next":{"release":")" + oldRelease + R"(","anchor":{"sequence":12,"digest":")" + digest +
           R"("}},"self":false})",
       errors::kOldScheme,
       {}},
      {"older journal of a repair folder",
       R"({"previous":{"release":"x"},"next":{"release":")" + oldRelease +
           R"(-repair-0123456789abcdef","anchor":{"sequence":12,"digest":")" + digest + R"("}},"self":true})",
       errors::kOldScheme,
       {}},
      {"older journal, sequence not the folder's",
       R"({"previous":null,"next":{"release":")" + oldRelease + R"(","anchor":{"sequence":13,"digest":")" + digest +
           R"("}},"self":false})",
       errors::kRejected,
       {}},
      {"older journal of no release folder",
       R"({"previous":null,"next":{"release":".","anchor":{"sequence":12,"digest":")" + digest + R"("}},"self":false})",
       errors::kRejected,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this the row with no journal, or a later one, could read the file of the row before.
    fs::remove(dir / std::string(kJournalFile));
    if (!c.text.empty()) dir.write(std::string(kJournalFile), c.text);
    auto got = slotReadJournal(*in);
    if (!c.want) {
      ASSERT_THAT(got, IsOk());
      // No journal is a success with an empty value, which must stay distinct from a journal that
      // cannot be read.
      if (c.text.empty()) {
        EXPECT_FALSE(*got);
      } else {
        ASSERT_TRUE(*got);
        EXPECT_EQ((*got)->Schema, c.got.Schema);
        EXPECT_EQ((*got)->ID, c.got.ID);
        EXPECT_EQ((*got)->Phase, c.got.Phase);
        EXPECT_EQ((*got)->Self, c.got.Self);
      }
    } else {
      EXPECT_TRUE(is(errOf(got), c.want)) << errOf(got).text();
      // A malformed journal must not also pass for one of the older scheme, or callers could not
      // tell the two cases apart.
      if (c.want != errors::kOldScheme) {
        EXPECT_FALSE(is(errOf(got), errors::kOldScheme)) << errOf(got).text();
      }
    }
  }
}

}  // namespace
}  // namespace alpha::alphaplan
