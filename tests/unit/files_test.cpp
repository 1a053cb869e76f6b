// The confined file layer on real files in a temporary folder.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "alphaplan/installer.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/format.h"
#include "platform/root.h"
#include "platform/system_errors.h"
#include "platform/wrappers.h"
#include "support/engine_fixture.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace alpha::alphaplan {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using platform::FileWrapper;
using platform::RootWrapper;
using testing::EngineFolder;
using testing::errOf;
using testing::TempDir;

// Moves the clock 100 ms each time the operation waits, until it has ended; its result.
Error driveUntilDone(ManualClock& clock, std::future<Error>& done) {
  // Looks without waiting whether the operation has ended; the pause between two looks comes from
  // waitForTimers.
  while (done.wait_for(0s) != std::future_status::ready) {
    // The clock moves only when a timer is pending. Advancing it regardless would let simulated
    // time run ahead of the operation and break the upper bounds the tests set. The limit of 20 ms
    // lets the loop look again once the operation has ended and sets no more timers.
    if (clock.waitForTimers(1, 20ms)) clock.advance(100ms);
  }
  return done.get();
}

// The document type of these tests. counts is left out when empty, while schema and note are
// written even when zero or empty.
struct State {
  int Schema = 0;
  std::string Note;
  std::map<std::string, int> Counts;
  static constexpr auto jsonFields =
      json::fields(json::field("schema", &State::Schema), json::field("note", &State::Note),
                   json::field("counts", &State::Counts, json::omitEmpty));
};

class FilesTest : public ::testing::Test {
 protected:
  // Does not follow links, so a link counts as present whatever it leads to.
  bool exists(const std::string& rel) { return fs::exists(fs::symlink_status(dir / rel)); }

  // Reopens the Installer with a double of type R in front of its Root and returns it.
  template <class R, class... Args>
  R& wrapRoot(Args&&... args) {
    return folder.wrapRoot<R>(std::forward<Args>(args)...);
  }

  // Has to come before dir and inst, which refer to its members. inst refers to the pointer and
  // not to the Installer, so it shows whatever folder.in holds after the Installer is reopened.
  EngineFolder folder;
  TempDir& dir = folder.dir;
  InstallerPtr& inst = folder.in;
};

TEST_F(FilesTest, ReadJSONTakes4096BytesAndRefusesOneMore) {
  const std::string head = R"({"schema":1,"note":")";
  const std::string tail = R"("})";
  // Pads the note to an exact total: 20 bytes of head, 4074 of padding and 2 of tail make 4096.
  const std::string at = head + std::string(4096 - head.size() - tail.size(), 'n') + tail;
  ASSERT_EQ(at.size(), 4096u);
  dir.write(".update/at.json", at);
  // One more byte of padding. The document is still valid JSON, so its size is the one reason left
  // to refuse it.
  dir.write(".update/over.json", head + std::string(4097 - head.size() - tail.size(), 'n') + tail);

  State s;
  ASSERT_FALSE(inst->readJSON(".update/at.json", s));
  EXPECT_EQ(s.Schema, 1);
  EXPECT_EQ(s.Note.size(), 4096 - head.size() - tail.size());
  Error err = inst->readJSON(".update/over.json", s);
  EXPECT_TRUE(is(err, errors::kRejected)) << err.text();

  // Absence must stay distinct from refusal, so that callers can treat a missing file as "not
  // there yet".
  err = inst->readJSON(".update/missing.json", s);
  EXPECT_TRUE(isNotExist(err)) << err.text();
  EXPECT_FALSE(is(err, errors::kRejected));
}

TEST(DecodeTest, StrictReaderRefusesWithRejected) {
  struct Case {
    const char* json;
    bool ok;
  };
  // Field names match without regard to case, which is why "schema" together with "Schema" counts
  // as a duplicate, as do equal keys within a map. White space may follow the document, but a
  // second value or stray text may not. Unknown fields, wrong types, invalid UTF-8 and empty input
  // are refused as well.
  const Case cases[] = {
      {R"({"schema":1,"note":"x"})", true},    {"{\"schema\":1}  \r\n\t \n", true},
      {R"({"Schema":2,"NOTE":"y"})", true},    {R"({"schema":1,"schema":2})", false},
      {R"({"schema":1,"Schema":2})", false},   {R"({"counts":{"a":1,"a":2}})", false},
      {R"({"schema":1} {"schema":2})", false}, {R"({"schema":1} x)", false},
      {R"({"schema":1,"other":true})", false}, {R"({"schema":"1"})", false},
      {"{\"note\":\"\xff\"}", false},          {"", false},
  };
  for (const auto& c : cases) {
    State s;
    Error err = decode(std::string_view(c.json), s);
    EXPECT_EQ(!err, c.ok) << c.json << ": " << err.text();
    if (err) {
      EXPECT_TRUE(is(err, errors::kRejected)) << c.json;
    }
  }
  State s;
  // A null for the map is accepted, like a field that is absent.
  ASSERT_FALSE(decode(std::string_view(R"({"Schema":2,"NOTE":"y","counts":null})"), s));
  EXPECT_EQ(s.Schema, 2);
  EXPECT_EQ(s.Note, "y");
}

TEST_F(FilesTest, WriteReplacesTheTargetAndClearsAStaleTemporary) {
  ASSERT_FALSE(inst->json(".update/state.json", State{.Schema = 1, .Note = "a<b", .Counts = {}}));
  EXPECT_EQ(dir.read(".update/state.json"), R"({"schema":1,"note":"a\u003cb"})");

  // A crash between the temporary file and the move leaves the temporary behind.
  dir.write(".update/state.json.tmp", "half written");
  // The leftover has the very name the next write needs, the target's path plus ".tmp", so it must
  // be cleared and not taken for an obstacle.
  ASSERT_FALSE(inst->json(".update/state.json", State{.Schema = 2, .Note = "", .Counts = {{"k", 3}}}));
  EXPECT_EQ(dir.read(".update/state.json"), R"({"schema":2,"note":"","counts":{"k":3}})");
  EXPECT_FALSE(exists(".update/state.json.tmp"));

  State back;
  // The leading "./" names the same file as the path used for writing.
  ASSERT_FALSE(inst->readJSON("./.update/state.json", back));
  EXPECT_EQ(back.Counts.at("k"), 3);
}

TEST_F(FilesTest, HardLinkedFilesAreNeitherWrittenNorRemoved) {
  dir.write("data/target.txt", "original");
  std::error_code ec;
  // Both names now lead to the same data, so a change made through one would show under the other.
  // Where the file system has no hard links, the test is skipped.
  fs::create_hard_link(dir / "data/target.txt", dir / "data/other.txt", ec);
  if (ec) GTEST_SKIP() << "no hard links here: " << ec.message();

  Error err = inst->write("data/target.txt", asBytes("replaced"));
  EXPECT_TRUE(is(err, errors::kRejected)) << err.text();
  err = inst->slotRemove("data/other.txt");
  EXPECT_TRUE(is(err, errors::kRejected)) << err.text();
  auto opened = inst->slotOpen("data/target.txt");
  ASSERT_FALSE(opened);
  EXPECT_TRUE(is(opened.error(), errors::kRejected));

  EXPECT_EQ(dir.read("data/target.txt"), "original");
  EXPECT_EQ(dir.read("data/other.txt"), "original");
  // The refusal must also leave no temporary file beside the target.
  EXPECT_FALSE(exists("data/target.txt.tmp"));
}

TEST_F(FilesTest, SlotParentsCreatesMissingFoldersAndRefusesAFileOnTheWay) {
  // The last element names the file to come; just the folders above it are made.
  ASSERT_FALSE(inst->slotParents("data/maps/x.map"));
  EXPECT_TRUE(fs::is_directory(dir / "data/maps"));
#ifndef _WIN32
  EXPECT_EQ(fs::status(dir / "data/maps").permissions() & fs::perms::all, fs::perms::owner_all);
#endif
  ASSERT_FALSE(inst->slotParents("data/maps/y.map"));  // already there
  // A file at the top has no parent folder to make, which is a success and not an error.
  ASSERT_FALSE(inst->slotParents("top.txt"));

  dir.write("sound/voices", "a file where a folder should be");
  Error err = inst->slotParents("sound/voices/x.wav");
  EXPECT_TRUE(is(err, errors::kRejected)) << err.text();
}

TEST_F(FilesTest, SymlinkedFolderInAPathIsRefused) {
#ifdef _WIN32
  GTEST_SKIP() << "Wine cannot create symbolic links or junctions";
#else
  // The files behind the links exist and hold valid data, so each operation would work if links
  // were followed; a refusal can only come from the link.
  dir.write("real/x.txt", "x");
  dir.write("real/s.json", R"({"schema":1})");
  fs::create_directory_symlink(dir / "real", dir / "ln");
  fs::create_symlink(dir / "real/x.txt", dir / "file-link.txt");

  State s;
  // The braces run all eight calls from left to right before the first check. The checks after the
  // loop thus see the combined effect: nothing written to or removed from "real", and the link
  // itself still there.
  for (Error err :
       {errOf(inst->checkedStat("ln/x.txt")), errOf(inst->slotOpen("ln/x.txt")), inst->write("ln/y.txt", asBytes("y")),
        inst->readJSON("ln/s.json", s), inst->slotParents("ln/sub/z.txt"), inst->slotRemove("ln/x.txt"),
        errOf(inst->slotStat("file-link.txt")), inst->slotRemove("file-link.txt")}) {
    EXPECT_TRUE(is(err, errors::kRejected)) << err.text();
  }
  EXPECT_FALSE(exists("real/y.txt"));
  EXPECT_TRUE(exists("real/x.txt"));
  EXPECT_TRUE(exists("file-link.txt"));
#endif
}

TEST_F(FilesTest, OnlyRegularFilesAreOpenedOrRemoved) {
  dir.write("data/a/b.txt", "bytes");
  // The answer has two levels: the outer result tells whether the question could be answered, the
  // inner one whether there is a file. A missing path gives a successful result that holds
  // nothing.
  auto info = inst->slotStat("data/a/b.txt");
  ASSERT_TRUE(info && *info);
  EXPECT_EQ((*info)->size, 5u);
  auto missing = inst->slotStat("data/nothing/here.txt");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  EXPECT_TRUE(is(errOf(inst->slotStat("data/a")), errors::kRejected));
  EXPECT_TRUE(is(inst->slotRemove("data/a"), errors::kRejected));
  EXPECT_TRUE(fs::is_directory(dir / "data/a"));
  // Removing what is not there is a success, so a removal can be repeated.
  EXPECT_FALSE(inst->slotRemove("data/never.txt"));

  // With a lease the handle must read and close like an ordinary one. It is closed before the
  // removal below, since on Windows an open handle can block that.
  auto leased = inst->slotOpen("data/a/b.txt", nullptr, true);
  ASSERT_TRUE(leased) << leased.error().text();
  uint8_t buf[16];
  auto n = (*leased)->read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(asText(std::span(buf, *n)), "bytes");
  EXPECT_THAT((*leased)->close(), testing::IsOk());

  EXPECT_FALSE(inst->slotRemove("data/a/b.txt"));
  EXPECT_FALSE(exists("data/a/b.txt"));
}

TEST_F(FilesTest, SeenFoldersAreRecordedOnce) {
  dir.write("data/a/b/c.txt", "c");
  SeenDirs seen;
  ASSERT_TRUE(inst->checkedStat("data/a/b/c.txt", &seen));
  // The folders on the way are recorded, each once, but not the last element.
  EXPECT_EQ(seen, (SeenDirs{"data", "data/a", "data/a/b"}));
  // "data/a" is now the last element and already in the set. Its status must still be returned, so
  // a folder seen before is no excuse to skip the final look.
  auto whole = inst->checkedStat("data/a", &seen);
  ASSERT_TRUE(whole && *whole);
  EXPECT_TRUE((*whole)->isDirectory());
}

TEST_F(FilesTest, SignedManifestReadsOnTheInstallersContext) {
  dir.write(".update/release.json", "{\"sequence\":7}");
  auto data = inst->signedManifest(".update/release.json");
  ASSERT_TRUE(data) << data.error().text();
  EXPECT_EQ(asText(*data), "{\"sequence\":7}");

  // The Installer gets a context that was cancelled with a known cause. The read must then fail
  // with that very cause, found by identity, though the file is still there and was read a moment
  // ago.
  const Error why = Error::make("ventana cerrada");
  auto stopped = withCancelCause(background());
  stopped.cancel(why);
  inst->Context = stopped.context;
  data = inst->signedManifest(".update/release.json");
  ASSERT_FALSE(data);
  EXPECT_TRUE(is(data.error(), why)) << data.error().text();
}

// ---- durable writes: what is left behind, what is made durable, sharing violations ----

// Files it creates fail at writing, flushing or closing, once a fault is chosen.
class FailingWritesRoot final : public RootWrapper {
 public:
  enum class Fault { None, Write, Sync, Close };
  using RootWrapper::RootWrapper;

  Result<platform::FilePtr> createExclusive(std::string_view rel, uint32_t mode) override {
    auto f = RootWrapper::createExclusive(rel, mode);
    if (!f) return f;
    // The fault is copied into the file when it is created. Changing it on the root later affects
    // just the files created after that.
    return platform::FilePtr(std::make_unique<FailingFile>(std::move(*f), fault));
  }

  Fault fault = Fault::None;

 private:
  class FailingFile final : public FileWrapper {
   public:
    FailingFile(platform::FilePtr target, Fault fault) : FileWrapper(std::move(target)), fault_(fault) {}
    using FileWrapper::write;
    // An override hides the other write overloads of the base class; the using-declaration above
    // keeps them reachable.
    Error write(std::span<const uint8_t> data) override {
      // Half the data reaches the file before the disk fills up.
      if (fault_ == Fault::Write) {
        // Of the 11 bytes of "new content", 11 / 2 = 5 reach the file, so a really incomplete
        // temporary has to be cleaned up.
        if (Error err = FileWrapper::write(data.first(data.size() / 2))) return err;
        return errnoError(28, "write " + name());
      }
      return FileWrapper::write(data);
    }
    Error sync() override { return fault_ == Fault::Sync ? errnoError(5, "sync " + name()) : FileWrapper::sync(); }
    Error close() override {
      // The real close runs first in any case, so the chosen fault does not leave the handle open.
      // A real error wins over the chosen one.
      Error err = FileWrapper::close();
      return fault_ == Fault::Close && !err ? errnoError(5, "close " + name()) : err;
    }

   private:
    Fault fault_;
  };
};

// The new content goes to the temporary file, and the target changes only by the final move.
// Failing before that move, at any of the three steps, must therefore leave "old" in place and no
// temporary behind.
TEST_F(FilesTest, AFailedWriteLeavesTheTargetAndNoTemporary) {
  auto& root = wrapRoot<FailingWritesRoot>();
  const struct {
    const char* name;
    FailingWritesRoot::Fault fault;
  } rows[] = {{"filling", FailingWritesRoot::Fault::Write},
              {"flushing", FailingWritesRoot::Fault::Sync},
              {"closing", FailingWritesRoot::Fault::Close}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The fault is switched off for the first write, so that each row starts from a complete
    // target.
    root.fault = FailingWritesRoot::Fault::None;
    ASSERT_FALSE(inst->write(".update/state.json", asBytes("old")));
    root.fault = row.fault;
    Error err = inst->write(".update/state.json", asBytes("new content"));
    EXPECT_TRUE(err);
    EXPECT_EQ(dir.read(".update/state.json"), "old");
    EXPECT_FALSE(exists(".update/state.json.tmp"));
  }
}

// Records the mutating calls in the order they come.
class RecordingRoot final : public RootWrapper {
 public:
  using RootWrapper::RootWrapper;
  Error rename(std::string_view from, std::string_view to, platform::AtTarget atTarget) override {
    // Recorded before it is passed on, so a call that fails appears in the list as well.
    calls.push_back(format("rename %s %s", from, to));
    return RootWrapper::rename(from, to, atTarget);
  }
  Error syncFolder(std::string_view rel) override {
    calls.push_back(format("sync %s", rel));
    return RootWrapper::syncFolder(rel);
  }
  Error remove(std::string_view rel) override {
    calls.push_back(format("remove %s", rel));
    return RootWrapper::remove(rel);
  }
  std::vector<std::string> calls;
};

TEST_F(FilesTest, WriteMakesTheMoveDurableInTheTargetsFolder) {
  auto& root = wrapRoot<RecordingRoot>();
  // The move gets the path as the caller spelled it, "./" included, while the folder to sync is
  // cleaned: "./.update/tx/1/plan.json" gives ".update/tx/1". A file at the top gives ".".
  const struct {
    const char* path;
    std::vector<std::string> calls;
  } rows[] = {
      {".update/state.json", {"rename .update/state.json.tmp .update/state.json", "sync .update"}},
      {"./.update/tx/1/plan.json",
       {"rename ./.update/tx/1/plan.json.tmp ./.update/tx/1/plan.json", "sync .update/tx/1"}},
      {"alpha.ini", {"rename alpha.ini.tmp alpha.ini", "sync ."}},
  };
  ASSERT_FALSE(inst->slotParents(".update/tx/1/plan.json"));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    // Drops the calls of the previous row; otherwise the lists would add up.
    root.calls.clear();
    ASSERT_FALSE(inst->write(row.path, asBytes("x")));
    // The whole list is compared, so the order counts: the folder is synced after the move, as an
    // earlier sync would not cover the new name. An extra removal would fail the test too, since
    // there is no leftover to clear.
    EXPECT_EQ(root.calls, row.calls);
  }
}

// Answers the first `violations` renames with a sharing violation, as Windows does
// while another process (a scanner, the game) holds the target.
class SharingRoot final : public RootWrapper {
 public:
  SharingRoot(platform::RootPtr target, int violations) : RootWrapper(std::move(target)), violations_(violations) {}
  Error rename(std::string_view from, std::string_view to, platform::AtTarget atTarget) override {
    // Counted before the decision, so refused moves count as well. With violations at 2, moves 1
    // and 2 fail and move 3 is passed on.
    ++renames;
    if (violations_ < 0 || renames <= violations_) return win32Error(32, format("rename %s %s", from, to));
    return RootWrapper::rename(from, to, atTarget);
  }
  // Atomic, because the write counts on its own thread while the test may read the number.
  std::atomic<int> renames{0};

 private:
  int violations_;  // negative: for ever
};

TEST_F(FilesTest, WriteRetriesTheMoveWhileTheTargetIsShared) {
  ManualClock clock;
  folder.useClock(clock);
  // Done before the double is put in front, so this write meets no violation.
  ASSERT_FALSE(inst->write(".update/state.json", asBytes("old")));
  auto& root = wrapRoot<SharingRoot>(2);
  const auto began = clock.monotonic();
  // The write blocks on the manual clock between attempts, so it needs a thread of its own while
  // the test moves the time.
  auto done = std::async(std::launch::async, [&] { return inst->write(".update/state.json", asBytes("new")); });
  for (int i = 0; i < 2; ++i) {
    // Waits until the write has set its timer. Moving the clock earlier would not count towards
    // that pause, and the write would then wait for time that does not come.
    ASSERT_TRUE(clock.waitForTimers(1));
    EXPECT_EQ(dir.read(".update/state.json"), "old");
    clock.advance(100ms);
  }
  Error err = done.get();
  EXPECT_FALSE(err) << err.text();
  // Two refused moves and one that succeeds make 3, with a pause of 100 ms after each refusal, 200
  // ms in all.
  EXPECT_EQ(root.renames, 3);
  EXPECT_EQ(clock.monotonic() - began, 200ms);
  EXPECT_EQ(dir.read(".update/state.json"), "new");
  EXPECT_FALSE(exists(".update/state.json.tmp"));
}

TEST_F(FilesTest, WriteGivesUpWithTheViolationAfterFiveSeconds) {
  ManualClock clock;
  folder.useClock(clock);
  ASSERT_FALSE(inst->write(".update/state.json", asBytes("old")));
  auto& root = wrapRoot<SharingRoot>(-1);
  const auto began = clock.monotonic();
  auto done = std::async(std::launch::async, [&] { return inst->write(".update/state.json", asBytes("new")); });
  Error err = driveUntilDone(clock, done);
  EXPECT_TRUE(platform::isSharingViolation(err)) << err.text();
  // Five seconds in steps of 100 ms are 50 pauses, and with the attempt before the first pause
  // that makes at least 51 moves. The upper bound leaves room for one more step of the clock.
  EXPECT_GE(clock.monotonic() - began, 5s);
  EXPECT_LE(clock.monotonic() - began, 5100ms);
  EXPECT_GE(root.renames, 51);
  EXPECT_EQ(dir.read(".update/state.json"), "old");
  // The next write of the target clears it.
  EXPECT_EQ(dir.read(".update/state.json.tmp"), "new");
}

// ---- what stands in the way of a path ----

TEST_F(FilesTest, AFileWhereAFolderBelongsIsRefusedNotAbsent) {
  dir.write(".update/tx/1", "a file where the transaction's folder belongs");
  dir.write(".update/catalogs", "and one for the catalogs");
  State s;
  // The first two paths lie directly below the blocking file, the third has one more missing
  // folder in between; the depth must not change the answer.
  for (const char* path : {".update/tx/1/plan.json", ".update/catalogs/r1.json", ".update/tx/1/deep/x.json"}) {
    SCOPED_TRACE(path);
    for (Error err : {errOf(inst->checkedStat(path)), errOf(inst->slotStat(path)), errOf(inst->slotOpen(path)),
                      inst->readJSON(path, s), errOf(inst->signedManifest(path)), inst->slotRemove(path),
                      inst->write(path, asBytes("{}")), inst->slotParents(path)}) {
      EXPECT_TRUE(is(err, errors::kRejected)) << err.text();
      // Windows can answer "path not found" when a file stands where a folder should, and
      // isNotExist takes that code for absence. The file layer has to tell the two cases apart
      // itself, or a blocked path would pass for an empty one.
      EXPECT_FALSE(isNotExist(err)) << err.text();
    }
  }
  EXPECT_EQ(dir.read(".update/tx/1"), "a file where the transaction's folder belongs");

  // A folder seen once and replaced by a file since is refused too, not taken as gone.
  dir.write(".update/tx/2/plan.json", R"({"schema":1})");
  // The set still lists ".update/tx/2" as a folder after it has been replaced. The second call
  // gets the same set, so the remembered entry must not turn the blocked path into mere absence.
  SeenDirs seen;
  ASSERT_TRUE(inst->checkedStat(".update/tx/2/plan.json", &seen));
  fs::remove_all(dir / ".update/tx/2");
  dir.write(".update/tx/2", "file");
  Error err = errOf(inst->checkedStat(".update/tx/2/plan.json", &seen));
  EXPECT_TRUE(is(err, errors::kRejected)) << err.text();

  // Truly missing elements are still absence.
  for (const char* path : {".update/tx/3/plan.json", ".update/none/deeper/x.json"}) {
    SCOPED_TRACE(path);
    // Here the question is answered and the answer is "nothing there": the result is a success
    // without a file, readJSON reports absence, and slotRemove has nothing to do.
    auto info = inst->checkedStat(path);
    ASSERT_TRUE(info) << info.error().text();
    EXPECT_FALSE(*info);
    EXPECT_TRUE(isNotExist(inst->readJSON(path, s)));
    EXPECT_FALSE(inst->slotRemove(path));
  }
}

#ifndef _WIN32
// Between the status check and the open, the state file becomes a FIFO into which a
// writer puts a valid document. The writer leaves at once, or, for callers that only
// open the file, stays (so that neither an open nor a lease can wait for it).
class FifoSwapRoot final : public RootWrapper {
 public:
  FifoSwapRoot(platform::RootPtr target, fs::path dir, std::string rel)
      : RootWrapper(std::move(target)), dir_(std::move(dir)), rel_(std::move(rel)) {}
  // Closes the writer that a row with writerStays leaves open at the end.
  ~FifoSwapRoot() override { closeWriter(); }

  // The swap happens inside the open, so the status check has already seen a regular file. Other
  // paths are passed on untouched.
  Result<platform::FilePtr> openRead(std::string_view rel) override {
    if (rel != rel_) return RootWrapper::openRead(rel);
    closeWriter();
    const fs::path at = dir_ / rel_;
    fs::remove(at);
    EXPECT_EQ(::mkfifo(at.c_str(), 0600), 0);
    // Opening for reading and writing does not wait for a partner on Linux; opening just for
    // writing would block here until a reader came.
    writer_ = ::open(at.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(writer_, 0);
    auto opened = RootWrapper::openRead(rel);
    const std::string doc = R"({"schema":1,"note":"fifo"})";
    // The short document fits into the pipe's buffer, so this write does not block even though
    // nobody has read yet.
    EXPECT_EQ(::write(writer_, doc.data(), doc.size()), static_cast<ssize_t>(doc.size()));
    // Once the writer has gone, a reader gets the document and then the end of the file. Code that
    // failed to look at the opened file would thus succeed with a valid document, which the test
    // notices, instead of hanging.
    if (!writerStays) closeWriter();
    return opened;
  }

  bool writerStays = false;

 private:
  void closeWriter() {
    if (writer_ >= 0) ::close(writer_);
    writer_ = -1;
  }
  fs::path dir_;
  std::string rel_;
  int writer_ = -1;
};

TEST_F(FilesTest, AFifoSwappedInAfterTheStatusCheckIsRefused) {
  const std::string rel = ".update/state.json";
  State s;
  const struct {
    const char* reader;
    bool writerStays;
    std::function<Error(Installer&)> read;
  } rows[] = {
      {"readJSON", false, [&](Installer& in) { return in.readJSON(rel, s); }},
      {"signedManifest", false, [&](Installer& in) { return errOf(in.signedManifest(rel)); }},
      {"slotOpen", true, [&](Installer& in) { return errOf(in.slotOpen(rel)); }},
      {"slotOpen with lease", true, [&](Installer& in) { return errOf(in.slotOpen(rel, nullptr, true)); }},
  };
  auto& root = wrapRoot<FifoSwapRoot>(dir.path(), rel);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.reader);
    // The previous row left a FIFO here. It is removed first, so that dir.write makes a regular
    // file and does not open the pipe.
    fs::remove(dir / rel);
    dir.write(rel, R"({"schema":1,"note":"file"})");
    root.writerStays = row.writerStays;
    Error err = row.read(*inst);
    EXPECT_TRUE(is(err, errors::kRejected)) << err.text();
    // Confirms that the swap took place, so the refusal was about the FIFO, and that the refusal
    // did not remove it.
    EXPECT_TRUE(fs::is_fifo(dir / rel));
  }
}
#endif

TEST(IsSharingTest, FindsTheWin32CodeThroughWrapping) {
  struct Case {
    Error err;
    bool sharing;
  };
  // The search must pass through errorf layers and both parts of a join. Win32 code 5, access
  // denied, is a lasting refusal and does not count as sharing.
  const Case cases[] = {
      {win32Error(32, "rename"), true},
      {win32Error(33, "rename"), true},
      {errorf("move a b: %w", win32Error(32, "rename")), true},
      {join(errnoError(2, "x"), win32Error(33, "lock")), true},
      {win32Error(5, "rename"), false},
      {errnoError(32, "write"), false},  // EPIPE, not a sharing violation
      {Error(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::isSharingViolation(c.err), c.sharing) << c.err.text();
}

class RetrySharingTest : public ::testing::Test {
 protected:
  std::future<Error> start(const Context& ctx, std::function<Error()> op) {
    // The context and the operation are captured by copy, because the thread goes on after start
    // has returned. The clock is reached through this, so the fixture must outlive the future.
    return std::async(std::launch::async, [this, ctx, op] { return retrySharing(ctx, clock, op); });
  }
  ManualClock clock;
};

TEST_F(RetrySharingTest, RetriesEvery100msUntilTheViolationEnds) {
  int calls = 0;
  // Calls 1 to 3 report a wrapped violation and call 4 succeeds, so three pauses are needed and
  // the loop below moves the clock three times.
  auto done = start(background(),
                    [&]() -> Error { return ++calls <= 3 ? errorf("move: %w", win32Error(32, "rename")) : Error(); });
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(clock.waitForTimers(1));
    clock.advance(100ms);
  }
  // get() also orders the threads: once it has returned, the plain counter can be read without a
  // lock.
  EXPECT_FALSE(done.get());
  EXPECT_EQ(calls, 4);
}

TEST_F(RetrySharingTest, GivesUpWithTheViolationAfterFiveSeconds) {
  const auto began = clock.monotonic();
  int calls = 0;
  auto done = start(background(), [&]() -> Error {
    ++calls;
    return win32Error(33, "lock");
  });
  Error err = driveUntilDone(clock, done);
  // The caller gets the violation itself and not some general timeout, so it can still tell why
  // the operation failed.
  EXPECT_TRUE(platform::isSharingViolation(err)) << err.text();
  EXPECT_GE(clock.monotonic() - began, 5s);
  EXPECT_LE(clock.monotonic() - began, 5100ms);
  EXPECT_GE(calls, 51);
}

TEST_F(RetrySharingTest, OtherFailuresAndCancellationEndAtOnce) {
  int calls = 0;
  // Runs on the test's own thread. Nobody moves the clock here, so a retry after this error would
  // wait for ever instead of returning after one call.
  Error err = retrySharing(background(), clock, [&] {
    ++calls;
    return win32Error(5, "rename");
  });
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(platform::isSharingViolation(err));

  const Error why = Error::make("cerrado");
  auto ctx = withCancelCause(background());
  auto done = start(ctx.context, [] { return win32Error(32, "rename"); });
  // Cancels only once the retry is waiting. The clock is not moved afterwards, so the cancellation
  // has to end the pause by itself.
  ASSERT_TRUE(clock.waitForTimers(1));
  ctx.cancel(why);
  // The result is the cause itself, compared directly: neither the last violation nor a wrapper
  // around the cause.
  EXPECT_EQ(done.get(), why);
}

}  // namespace
}  // namespace alpha::alphaplan
