// The confined file layer on real files in a temporary folder.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "alphaplan/installer.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/format.h"
#include "support/temp_dir.h"

namespace alpha::alphaplan {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::TempDir;

template <class T>
Error errOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

struct State {
  int Schema = 0;
  std::string Note;
  std::map<std::string, int> Counts;
  static constexpr auto jsonFields = json::fields(json::field("schema", &State::Schema),
                                                  json::field("note", &State::Note),
                                                  json::field("counts", &State::Counts, json::omitEmpty));
};

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = OpenSlotInstaller(dir.path().string(), Bytes(32, 7), {}, [](std::string_view) { return true; });
    ASSERT_TRUE(opened) << opened.error().text();
    inst = std::move(*opened);
  }
  void TearDown() override {
    if (inst) inst->Close();
  }
  bool exists(const std::string& rel) { return fs::exists(fs::symlink_status(dir / rel)); }

  TempDir dir;
  InstallerPtr inst;
};

TEST_F(FilesTest, ReadJSONTakes4096BytesAndRefusesOneMore) {
  const std::string head = R"({"schema":1,"note":")";
  const std::string tail = R"("})";
  const std::string at = head + std::string(4096 - head.size() - tail.size(), 'n') + tail;
  ASSERT_EQ(at.size(), 4096u);
  dir.write(".update/at.json", at);
  dir.write(".update/over.json", head + std::string(4097 - head.size() - tail.size(), 'n') + tail);

  State s;
  ASSERT_FALSE(inst->readJSON(".update/at.json", s));
  EXPECT_EQ(s.Schema, 1);
  EXPECT_EQ(s.Note.size(), 4096 - head.size() - tail.size());
  Error err = inst->readJSON(".update/over.json", s);
  EXPECT_TRUE(is(err, errors::kRejected)) << err.text();

  err = inst->readJSON(".update/missing.json", s);
  EXPECT_TRUE(isNotExist(err)) << err.text();
  EXPECT_FALSE(is(err, errors::kRejected));
}

TEST(DecodeTest, StrictReaderRefusesWithRejected) {
  struct Case {
    const char* json;
    bool ok;
  };
  const Case cases[] = {
      {R"({"schema":1,"note":"x"})", true},
      {"{\"schema\":1}  \r\n\t \n", true},
      {R"({"Schema":2,"NOTE":"y"})", true},
      {R"({"schema":1,"schema":2})", false},
      {R"({"schema":1,"Schema":2})", false},
      {R"({"counts":{"a":1,"a":2}})", false},
      {R"({"schema":1} {"schema":2})", false},
      {R"({"schema":1} x)", false},
      {R"({"schema":1,"other":true})", false},
      {R"({"schema":"1"})", false},
      {"{\"note\":\"\xff\"}", false},
      {"", false},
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
  ASSERT_FALSE(decode(std::string_view(R"({"Schema":2,"NOTE":"y","counts":null})"), s));
  EXPECT_EQ(s.Schema, 2);
  EXPECT_EQ(s.Note, "y");
}

TEST_F(FilesTest, WriteReplacesTheTargetAndClearsAStaleTemporary) {
  ASSERT_FALSE(inst->json(".update/state.json", State{.Schema = 1, .Note = "a<b", .Counts = {}}));
  EXPECT_EQ(dir.read(".update/state.json"), R"({"schema":1,"note":"a\u003cb"})");

  // A crash between the temporary file and the move leaves the temporary behind.
  dir.write(".update/state.json.tmp", "half written");
  ASSERT_FALSE(inst->json(".update/state.json", State{.Schema = 2, .Note = "", .Counts = {{"k", 3}}}));
  EXPECT_EQ(dir.read(".update/state.json"), R"({"schema":2,"note":"","counts":{"k":3}})");
  EXPECT_FALSE(exists(".update/state.json.tmp"));

  State back;
  ASSERT_FALSE(inst->readJSON("./.update/state.json", back));
  EXPECT_EQ(back.Counts.at("k"), 3);
}

TEST_F(FilesTest, HardLinkedFilesAreNeitherWrittenNorRemoved) {
  dir.write("data/target.txt", "original");
  std::error_code ec;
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
  EXPECT_FALSE(exists("data/target.txt.tmp"));
}

TEST_F(FilesTest, SlotParentsCreatesMissingFoldersAndRefusesAFileOnTheWay) {
  ASSERT_FALSE(inst->slotParents("data/maps/x.map"));
  EXPECT_TRUE(fs::is_directory(dir / "data/maps"));
#ifndef _WIN32
  EXPECT_EQ(fs::status(dir / "data/maps").permissions() & fs::perms::all, fs::perms::owner_all);
#endif
  ASSERT_FALSE(inst->slotParents("data/maps/y.map"));  // already there
  ASSERT_FALSE(inst->slotParents("top.txt"));

  dir.write("sound/voices", "a file where a folder should be");
  Error err = inst->slotParents("sound/voices/x.wav");
  EXPECT_TRUE(is(err, errors::kRejected)) << err.text();
}

TEST_F(FilesTest, SymlinkedFolderInAPathIsRefused) {
#ifdef _WIN32
  GTEST_SKIP() << "Wine cannot create symbolic links or junctions";
#else
  dir.write("real/x.txt", "x");
  dir.write("real/s.json", R"({"schema":1})");
  fs::create_directory_symlink(dir / "real", dir / "ln");
  fs::create_symlink(dir / "real/x.txt", dir / "file-link.txt");

  State s;
  for (Error err : {errOf(inst->checkedStat("ln/x.txt")), errOf(inst->slotOpen("ln/x.txt")),
                    inst->write("ln/y.txt", asBytes("y")), inst->readJSON("ln/s.json", s),
                    inst->slotParents("ln/sub/z.txt"), inst->slotRemove("ln/x.txt"),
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
  auto info = inst->slotStat("data/a/b.txt");
  ASSERT_TRUE(info && *info);
  EXPECT_EQ((*info)->size, 5u);
  auto missing = inst->slotStat("data/nothing/here.txt");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  EXPECT_TRUE(is(errOf(inst->slotStat("data/a")), errors::kRejected));
  EXPECT_TRUE(is(inst->slotRemove("data/a"), errors::kRejected));
  EXPECT_TRUE(fs::is_directory(dir / "data/a"));
  EXPECT_FALSE(inst->slotRemove("data/never.txt"));

  auto leased = inst->slotOpen("data/a/b.txt", nullptr, true);
  ASSERT_TRUE(leased) << leased.error().text();
  uint8_t buf[16];
  auto n = (*leased)->read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(asText(std::span(buf, *n)), "bytes");
  (*leased)->close();

  EXPECT_FALSE(inst->slotRemove("data/a/b.txt"));
  EXPECT_FALSE(exists("data/a/b.txt"));
}

TEST_F(FilesTest, SeenFoldersAreRecordedOnce) {
  dir.write("data/a/b/c.txt", "c");
  SeenDirs seen;
  ASSERT_TRUE(inst->checkedStat("data/a/b/c.txt", &seen));
  EXPECT_EQ(seen, (SeenDirs{"data", "data/a", "data/a/b"}));
  auto whole = inst->checkedStat("data/a", &seen);
  ASSERT_TRUE(whole && *whole);
  EXPECT_TRUE((*whole)->isDirectory());
}

TEST_F(FilesTest, SignedManifestReadsOnTheInstallersContext) {
  dir.write(".update/release.json", "{\"sequence\":7}");
  auto data = inst->signedManifest(".update/release.json");
  ASSERT_TRUE(data) << data.error().text();
  EXPECT_EQ(asText(*data), "{\"sequence\":7}");

  const Error why = Error::make("ventana cerrada");
  auto stopped = withCancelCause(background());
  stopped.cancel(why);
  inst->Context = stopped.context;
  data = inst->signedManifest(".update/release.json");
  ASSERT_FALSE(data);
  EXPECT_TRUE(is(data.error(), why)) << data.error().text();
}

TEST(IsSharingTest, FindsTheWin32CodeThroughWrapping) {
  struct Case {
    Error err;
    bool sharing;
  };
  const Case cases[] = {
      {win32Error(32, "rename"), true},
      {win32Error(33, "rename"), true},
      {errorf("move a b: %w", win32Error(32, "rename")), true},
      {join(errnoError(2, "x"), win32Error(33, "lock")), true},
      {win32Error(5, "rename"), false},
      {errnoError(32, "write"), false},  // EPIPE, not a sharing violation
      {Error(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(isSharing(c.err), c.sharing) << c.err.text();
}

class RetrySharingTest : public ::testing::Test {
 protected:
  std::future<Error> start(const Context& ctx, std::function<Error()> op) {
    return std::async(std::launch::async, [this, ctx, op] { return retrySharing(ctx, clock, op); });
  }
  ManualClock clock;
};

TEST_F(RetrySharingTest, RetriesEvery100msUntilTheViolationEnds) {
  int calls = 0;
  auto done = start(background(), [&]() -> Error {
    return ++calls <= 3 ? errorf("move: %w", win32Error(32, "rename")) : Error();
  });
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(clock.waitForTimers(1));
    clock.advance(100ms);
  }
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
  while (done.wait_for(0s) != std::future_status::ready) {
    if (clock.waitForTimers(1, 20ms)) clock.advance(100ms);
  }
  Error err = done.get();
  EXPECT_TRUE(isSharing(err)) << err.text();
  EXPECT_GE(clock.monotonic() - began, 5s);
  EXPECT_LE(clock.monotonic() - began, 5100ms);
  EXPECT_GE(calls, 51);
}

TEST_F(RetrySharingTest, OtherFailuresAndCancellationEndAtOnce) {
  int calls = 0;
  Error err = retrySharing(background(), clock, [&] {
    ++calls;
    return win32Error(5, "rename");
  });
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(isSharing(err));

  const Error why = Error::make("cerrado");
  auto ctx = withCancelCause(background());
  auto done = start(ctx.context, [] { return win32Error(32, "rename"); });
  ASSERT_TRUE(clock.waitForTimers(1));
  ctx.cancel(why);
  EXPECT_EQ(done.get(), why);
}

}  // namespace
}  // namespace alpha::alphaplan
