// The confined folder and open files, on real files in a temporary folder. The same
// cases run on Linux (with openat2 and with the component walk used where the kernel
// lacks it) and under Wine against the Win32 implementation.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/file.h"
#include "platform/root.h"
#include "support/temp_dir.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>

#include "platform/posix/fs_posix.h"
#endif

namespace alpha::platform {
namespace {

namespace fs = std::filesystem;

std::string slurp(File& f) {
  std::string out;
  uint8_t buf[7];  // small on purpose: several reads per file
  while (true) {
    auto n = f.read(buf);
    EXPECT_TRUE(n) << n.error().text();
    if (!n || *n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

bool underWine() {
#ifdef _WIN32
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
#else
  return false;
#endif
}

// The failure of a result, or nil when it unexpectedly succeeded.
template <class T>
Error errorOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

#ifdef _WIN32
long systemCode(const Error& err) {
  const auto* se = as<SystemError>(err);
  return se ? se->code : -1;
}
#endif

// Creates a symbolic link; false when the system would not make one (Wine reports
// success for CreateSymbolicLinkW but creates nothing; Windows may lack the privilege).
bool makeSymlink(const fs::path& target, const fs::path& link, bool directory) {
  std::error_code ec;
  if (directory) {
    fs::create_directory_symlink(target, link, ec);
  } else {
    fs::create_symlink(target, link, ec);
  }
  return !ec && fs::is_symlink(fs::symlink_status(link, ec));
}

struct Opener {
  const char* name;
  Result<RootPtr> (*open)(std::string_view);
};

std::vector<Opener> openers() {
  std::vector<Opener> out{{"native", openRoot}};
#ifndef _WIN32
  out.push_back({"walk", posix::openRootWalking});
#endif
  return out;
}

class RootTest : public ::testing::TestWithParam<Opener> {
 protected:
  void SetUp() override {
    fs::create_directory(tmp.path() / "root");
    auto r = GetParam().open((tmp.path() / "root").string());
    ASSERT_TRUE(r) << r.error().text();
    root = std::move(*r);
  }

  void put(const std::string& rel, const std::string& content) { tmp.write("root/" + rel, content); }
  std::string get(const std::string& rel) { return tmp.read("root/" + rel); }
  fs::path at(const std::string& rel) const { return tmp.path() / "root" / fs::path(rel).make_preferred(); }
  bool exists(const std::string& rel) const {
    std::error_code ec;
    return fs::exists(fs::symlink_status(at(rel), ec));
  }

  std::string readFile(const std::string& rel) {
    auto f = root->openRead(rel);
    if (!f) return "<" + f.error().text() + ">";
    return slurp(**f);
  }

  alpha::testing::TempDir tmp;
  RootPtr root;
};

TEST_P(RootTest, RefusesPathsThatAreNotPlainRelativeNames) {
  put("f", "keep");
  std::vector<std::string> bad = {
      "", "..", "../x", "./..", "a/..", "a/../../x", "a/./b", "a//b", "a/", "/", "/x",
      std::string("a\0b", 3), (tmp.path() / "x").string(),
  };
#ifdef _WIN32
  for (const char* p : {"C:/x", "C:x", "a\\b", "..\\x", "\\\\srv\\share\\x", "f:stream", "a*", "a?"}) bad.push_back(p);
#endif
  for (const auto& p : bad) {
    SCOPED_TRACE("path " + p);
    EXPECT_TRUE(is(errorOf(root->lstat(p)), kRefusedPath));
    EXPECT_TRUE(is(errorOf(root->openRead(p)), kRefusedPath));
    EXPECT_TRUE(is(errorOf(root->createExclusive(p, 0600)), kRefusedPath));
    EXPECT_TRUE(is(errorOf(root->openAppend(p, 0600)), kRefusedPath));
    EXPECT_TRUE(is(root->mkdirAll(p, 0700), kRefusedPath));
    EXPECT_TRUE(is(root->remove(p), kRefusedPath));
    EXPECT_TRUE(is(errorOf(root->list(p)), kRefusedPath));
    EXPECT_TRUE(is(root->rename(p, "g"), kRefusedPath));
    EXPECT_TRUE(is(root->rename("f", p), kRefusedPath));
  }
  EXPECT_EQ(get("f"), "keep");
  EXPECT_FALSE(fs::exists(tmp.path() / "x"));
  EXPECT_EQ(root->list(".").value(), std::vector<std::string>{"f"});
}

TEST_P(RootTest, DotAndLeadingDotSlashNameTheFolderAndItsEntries) {
  put("a/f", "x");
  auto top = root->lstat(".");
  ASSERT_TRUE(top) << top.error().text();
  EXPECT_TRUE(top->isDirectory());
  EXPECT_EQ(root->list(".").value(), std::vector<std::string>{"a"});
  EXPECT_EQ(root->list("./a").value(), std::vector<std::string>{"f"});
  EXPECT_EQ(root->lstat("./a/f").value().size, 1u);
  EXPECT_EQ(readFile("./a/f"), "x");
  EXPECT_TRUE(is(root->remove("."), kRefusedPath));
  EXPECT_TRUE(is(root->rename(".", "b"), kRefusedPath));
}

TEST_P(RootTest, LinksAreNeverFollowed) {
  fs::create_directory(tmp.path() / "outside");
  tmp.write("outside/secret", "s");
  fs::create_directory(at("real"));
  put("real/f", "inner");
  if (!makeSymlink(tmp.path() / "outside", at("out"), true)) {
    GTEST_SKIP() << "no symbolic link could be made here (Wine creates none; Windows may lack the privilege)";
  }
  ASSERT_TRUE(makeSymlink(fs::path("..") / "outside", at("up"), true));
  ASSERT_TRUE(makeSymlink(tmp.path() / "outside" / "secret", at("file"), false));
  ASSERT_TRUE(makeSymlink("real", at("alias"), true));  // stays inside, still refused

  for (const char* link : {"out", "up", "file", "alias"}) {
    SCOPED_TRACE(link);
    auto info = root->lstat(link);
    ASSERT_TRUE(info) << info.error().text();
    EXPECT_EQ(info->kind, FileKind::Symlink);
    EXPECT_FALSE(info->isRegular());
    EXPECT_TRUE(is(errorOf(root->openRead(link)), kRefusedPath));
    EXPECT_FALSE(root->openAppend(link, 0600));
    EXPECT_FALSE(root->createExclusive(link, 0600));
  }
  for (const char* through : {"out/secret", "up/secret", "alias/f", "out/new"}) {
    SCOPED_TRACE(through);
    EXPECT_TRUE(is(errorOf(root->lstat(through)), kRefusedPath));
    EXPECT_TRUE(is(errorOf(root->openRead(through)), kRefusedPath));
    EXPECT_TRUE(is(errorOf(root->openAppend(through, 0600)), kRefusedPath));
    EXPECT_TRUE(is(errorOf(root->createExclusive(std::string(through) + "2", 0600)), kRefusedPath));
    EXPECT_TRUE(is(root->mkdirAll(std::string(through) + "/sub", 0700), kRefusedPath));
    EXPECT_TRUE(is(root->remove(through), kRefusedPath));
    EXPECT_TRUE(is(root->rename(through, "moved"), kRefusedPath));
  }
  put("mine", "m");
  EXPECT_TRUE(is(root->rename("mine", "out/secret"), kRefusedPath));
  EXPECT_TRUE(is(errorOf(root->list("out")), kRefusedPath));

  EXPECT_EQ(tmp.read("outside/secret"), "s");
  std::vector<std::string> outside;
  for (const auto& e : fs::directory_iterator(tmp.path() / "outside")) outside.push_back(e.path().filename().string());
  EXPECT_EQ(outside, std::vector<std::string>{"secret"});
  EXPECT_EQ(get("real/f"), "inner");
  EXPECT_FALSE(exists("moved"));
}

TEST_P(RootTest, LstatReportsKindSizeAndMissing) {
  put("f", "12345");
  fs::create_directory(at("d"));
  struct Case {
    const char* rel;
    FileKind kind;
  } cases[] = {{"f", FileKind::Regular}, {"d", FileKind::Directory}, {".", FileKind::Directory}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    auto info = root->lstat(c.rel);
    ASSERT_TRUE(info) << info.error().text();
    EXPECT_EQ(info->kind, c.kind);
    EXPECT_FALSE(info->reparsePoint);
    EXPECT_EQ((info->attributes & kAttrDirectory) != 0, c.kind == FileKind::Directory);
  }
  EXPECT_EQ(root->lstat("f")->size, 5u);
  EXPECT_EQ(root->lstat("f")->links, 1u);
  for (const char* missing : {"nothing", "nothing/below", "d/nothing"}) {
    SCOPED_TRACE(missing);
    auto info = root->lstat(missing);
    ASSERT_FALSE(info);
    EXPECT_TRUE(isNotExist(info.error())) << info.error().text();
    EXPECT_TRUE(isNotExist(errorOf(root->openRead(missing))));
  }
}

TEST_P(RootTest, AFileWhereAFolderBelongsIsNoFolderRatherThanMissing) {
  put("f", "x");
  put("g", "y");
  std::vector<std::pair<std::string, Error>> got = {
      {"lstat", errorOf(root->lstat("f/below"))},
      {"open", errorOf(root->openRead("f/below"))},
      {"create", errorOf(root->createExclusive("f/new", 0600))},
      {"append", errorOf(root->openAppend("f/new", 0600))},
      {"list", errorOf(root->list("f/below"))},
      {"remove", root->remove("f/below")},
      {"rename from", root->rename("f/below", "h")},
      {"rename to", root->rename("g", "f/g")},
      {"sync", root->syncFolder("f/below")},
  };
  for (const auto& [op, err] : got) {
    SCOPED_TRACE(op);
    EXPECT_TRUE(is(err, kNotAFolder)) << err.text();
    EXPECT_FALSE(isNotExist(err)) << err.text();
  }
  EXPECT_EQ(get("f"), "x");
  EXPECT_EQ(get("g"), "y");
}

#ifndef _WIN32
TEST_P(RootTest, AFifoIsNeverOpened) {
  ASSERT_EQ(::mkfifo(at("p").c_str(), 0600), 0);
  // Nobody writes to it: an open or a read that waited for a writer would hang here.
  auto reader = root->openRead("p");
  ASSERT_FALSE(reader) << "a FIFO was opened for reading";
  EXPECT_TRUE(is(reader.error(), kNotAFile)) << reader.error().text();
  EXPECT_FALSE(root->openAppend("p", 0600));
  EXPECT_EQ(root->lstat("p").value().kind, FileKind::Other);
}
#endif

TEST_P(RootTest, SyncFolderReachesFoldersOnly) {
  put("d/f", "x");
  EXPECT_FALSE(root->syncFolder("."));
  EXPECT_FALSE(root->syncFolder("d"));
  EXPECT_TRUE(is(root->syncFolder("../d"), kRefusedPath));
  EXPECT_TRUE(isNotExist(root->syncFolder("missing")));
  EXPECT_TRUE(root->syncFolder("d/f"));
}

// The folder is renamed away while open and another takes its name: everything still
// happens in the folder that was opened, never in the newcomer.
TEST_P(RootTest, ResolvesThroughTheOpenFolderNotItsName) {
  put("a", "moved with the folder");
  std::error_code ec;
  fs::rename(tmp.path() / "root", tmp.path() / "moved", ec);
  if (ec) GTEST_SKIP() << "the open folder cannot be renamed here: " << ec.message();
  fs::create_directory(tmp.path() / "root");

  Error created = [&]() -> Error {
    auto f = root->createExclusive("new", 0600);
    if (!f) return f.error();
    if (Error err = (*f)->write("n")) return err;
    return (*f)->close();
  }();
  Error made = root->mkdirAll("d/e", 0700);
  Error renamed = root->rename("a", "d/e/a");
  Error appended = errorOf(root->openAppend("d/log", 0600));
  EXPECT_TRUE(fs::is_empty(tmp.path() / "root")) << "the newcomer was touched";
  if (created && underWine()) {
    GTEST_SKIP() << "Wine resolves names below a folder handle by the folder's former path and fails once it "
                    "is renamed ("
                 << created.text() << "); the newcomer was left alone all the same";
  }
  ASSERT_FALSE(created) << created.text();
  ASSERT_FALSE(made) << made.text();
  ASSERT_FALSE(renamed) << renamed.text();
  ASSERT_FALSE(appended) << appended.text();
  EXPECT_EQ(readFile("d/e/a"), "moved with the folder");
  EXPECT_EQ(root->list("d").value(), (std::vector<std::string>{"e", "log"}));
  EXPECT_FALSE(root->remove("new"));

  EXPECT_EQ(tmp.read("moved/d/e/a"), "moved with the folder");
  EXPECT_TRUE(fs::exists(tmp.path() / "moved" / "d" / "log"));
  EXPECT_FALSE(fs::exists(tmp.path() / "moved" / "new"));
  EXPECT_TRUE(fs::is_empty(tmp.path() / "root")) << "the newcomer was touched";
}

TEST_P(RootTest, HardLinksShowTheirCountAndShareIdentity) {
  put("a", "same");
  put("c", "other");
  fs::create_hard_link(at("a"), at("b"));
  auto a = root->lstat("a");
  auto b = root->lstat("b");
  auto c = root->lstat("c");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->links, 2u);
  EXPECT_EQ(b->links, 2u);
  EXPECT_EQ(a->fileId, b->fileId);
  EXPECT_EQ(a->volume, b->volume);
  EXPECT_NE(a->fileId, c->fileId);
  EXPECT_EQ(c->links, 1u);

  auto f = root->openRead("b");
  ASSERT_TRUE(f);
  auto info = (*f)->info();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->links, 2u);
  EXPECT_EQ(info->fileId, a->fileId);
  EXPECT_TRUE(info->isRegular());
}

TEST_P(RootTest, CreateExclusiveRefusesAnExistingFile) {
  put("f", "keep");
  auto again = root->createExclusive("f", 0600);
  ASSERT_FALSE(again);
  EXPECT_TRUE(isExist(again.error())) << again.error().text();
  EXPECT_EQ(get("f"), "keep");

  auto parentless = root->createExclusive("nodir/f", 0600);
  ASSERT_FALSE(parentless);
  EXPECT_TRUE(isNotExist(parentless.error())) << parentless.error().text();

  auto fresh = root->createExclusive("new", 0600);
  ASSERT_TRUE(fresh) << fresh.error().text();
  EXPECT_FALSE((*fresh)->close());
#ifndef _WIN32
  EXPECT_EQ(root->lstat("new")->mode & 0777, 0600u);
#endif
}

TEST_P(RootTest, WriteSyncReadRoundTrip) {
  std::string content;
  for (int i = 0; i < 20000; ++i) content += static_cast<char>('a' + i % 26);
  auto w = root->createExclusive("data.bin", 0600);
  ASSERT_TRUE(w) << w.error().text();
  EXPECT_EQ((*w)->name(), "data.bin");
  EXPECT_FALSE((*w)->write(content));
  EXPECT_FALSE((*w)->sync());
  auto info = (*w)->info();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->size, content.size());
  // Both times are Windows file times on every system: after 2020-01-01, and the change
  // time is known (fingerprints rely on it).
  EXPECT_GT(info->modified, 132223104000000000);
  EXPECT_GT(info->changed, 132223104000000000);
  EXPECT_FALSE((*w)->close());
  EXPECT_TRUE((*w)->close()) << "a second close fails";

  auto r = root->openRead("data.bin");
  ASSERT_TRUE(r);
  EXPECT_EQ(slurp(**r), content);
  uint8_t byte;
  EXPECT_EQ((*r)->read(std::span<uint8_t>(&byte, 1)).value(), 0u) << "end of file reads 0";
  EXPECT_TRUE((*r)->write("x")) << "opened for reading only";

  for (const char* piece : {"one ", "two"}) {
    auto a = root->openAppend("log.txt", 0600);
    ASSERT_TRUE(a) << a.error().text();
    EXPECT_FALSE((*a)->write(piece));
  }
  EXPECT_EQ(get("log.txt"), "one two");
}

TEST_P(RootTest, RenameReplacesTheTarget) {
  put("a", "new");
  put("b", "old");
  fs::create_directory(at("d"));
  EXPECT_FALSE(root->rename("a", "b"));
  EXPECT_EQ(get("b"), "new");
  EXPECT_TRUE(isNotExist(errorOf(root->lstat("a"))));
  EXPECT_FALSE(root->rename("b", "d/c"));
  EXPECT_EQ(get("d/c"), "new");
  EXPECT_TRUE(isNotExist(root->rename("a", "x")));
}

TEST_P(RootTest, RenameReplacesATargetThatIsOpenForReading) {
  put("a", "new");
  put("b", "old");
  auto reader = root->openRead("b");
  ASSERT_TRUE(reader);
  Error err = root->rename("a", "b");
  if (err && underWine()) {
    GTEST_SKIP() << "Wine refuses to replace a file that is open (it has no POSIX rename semantics): "
                 << err.text();
  }
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(slurp(**reader), "old") << "the open handle keeps the replaced file";
  EXPECT_EQ(readFile("b"), "new");
}

TEST_P(RootTest, MkdirAllCreatesMissingParentsPrivately) {
  put("f", "x");
  ASSERT_FALSE(root->mkdirAll("a/b/c", 0700));
  for (const char* d : {"a", "a/b", "a/b/c"}) {
    SCOPED_TRACE(d);
    auto info = root->lstat(d);
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->isDirectory());
#ifndef _WIN32
    EXPECT_EQ(info->mode & 0777, 0700u);
#endif
  }
  EXPECT_FALSE(root->mkdirAll("a/b/c", 0700)) << "existing folders are fine";
  EXPECT_FALSE(root->mkdirAll(".", 0700));
  Error blocked = root->mkdirAll("f/g", 0700);
  EXPECT_TRUE(isExist(blocked)) << blocked.text();
  EXPECT_FALSE(isNotExist(blocked));
}

TEST_P(RootTest, RemoveTakesFilesAndEmptyFolders) {
  put("f", "x");
  put("full/inside", "y");
  fs::create_directory(at("empty"));
  EXPECT_TRUE(isNotExist(root->remove("missing")));
  EXPECT_FALSE(root->remove("f"));
  EXPECT_FALSE(exists("f"));
  EXPECT_FALSE(root->remove("empty"));
  EXPECT_FALSE(exists("empty"));
  Error full = root->remove("full");
  EXPECT_TRUE(full);
  EXPECT_FALSE(isNotExist(full)) << full.text();
  EXPECT_EQ(get("full/inside"), "y");
}

TEST_P(RootTest, ListGivesSortedNames) {
  put("b", "");
  put("a", "");
  put("sub/z", "");
  EXPECT_EQ(root->list(".").value(), (std::vector<std::string>{"a", "b", "sub"}));
  EXPECT_EQ(root->list("sub").value(), std::vector<std::string>{"z"});
  EXPECT_TRUE(isNotExist(errorOf(root->list("missing"))));
  EXPECT_TRUE(errorOf(root->list("a")));
}

// Under Wine the scan works only where Wine calls the volume NTFS; elsewhere the scan
// must refuse, which the measurement layer relies on.
bool scanAvailable(Root& root) {
  auto probe = root.scanFiles(background(), ".", 10);
  return static_cast<bool>(probe);
}

TEST_P(RootTest, ScanGivesEachRegularFileWithTheIdentityItsHandleReports) {
  put("a.dat", "12345");
  put("b.dat", "");
  {
    // Through the root: its paths are UTF-8 on every system.
    auto f = root->createExclusive("Ñandú.txt", 0600);
    ASSERT_TRUE(f) << f.error().text();
    ASSERT_FALSE((*f)->write("ave"));
  }
  put("sub/inner", "not listed");
  if (!scanAvailable(*root)) GTEST_SKIP() << "this volume is not scanned here";
  auto scan = root->scanFiles(background(), ".", 100);
  ASSERT_TRUE(scan) << scan.error().text();
  std::map<std::string, ScannedFile> byName;
  for (const auto& f : scan->files) byName[f.name] = f;
  EXPECT_EQ(byName.size(), 3u);
  ASSERT_EQ(byName.size(), scan->files.size());
  for (const char* name : {"a.dat", "b.dat", "Ñandú.txt"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(byName.count(name));
    auto f = root->openRead(name);
    ASSERT_TRUE(f);
    auto info = (*f)->info();
    ASSERT_TRUE(info);
    const ScannedFile& got = byName[name];
    EXPECT_EQ(scan->volume, info->volume);
    EXPECT_EQ(got.fileId, info->fileId);
    EXPECT_EQ(got.size, info->size);
    EXPECT_EQ(got.modified, info->modified);
    EXPECT_EQ(got.changed, info->changed);
    EXPECT_NE(got.changed, 0);
  }
  EXPECT_EQ(byName["a.dat"].size, 5u);

  auto inner = root->scanFiles(background(), "sub", 100);
  ASSERT_TRUE(inner) << inner.error().text();
  ASSERT_EQ(inner->files.size(), 1u);
  EXPECT_EQ(inner->files[0].name, "inner");
}

TEST_P(RootTest, ScanRefusesWhatIsNoPlainFolderAndStopsAtItsLimits) {
  put("f", "x");
  put("many/1", "");
  put("many/2", "");
  put("many/3", "");
  if (!scanAvailable(*root)) GTEST_SKIP() << "this volume is not scanned here";
  EXPECT_TRUE(isNotExist(errorOf(root->scanFiles(background(), "missing", 10))));
  EXPECT_TRUE(errorOf(root->scanFiles(background(), "f", 10)));
  EXPECT_TRUE(is(errorOf(root->scanFiles(background(), "../x", 10)), kRefusedPath));

  EXPECT_TRUE(root->scanFiles(background(), "many", 3));
  EXPECT_TRUE(errorOf(root->scanFiles(background(), "many", 2)));

  const Error why = Error::make("cerrado");
  auto ended = withCancelCause(background());
  ended.cancel(why);
  EXPECT_EQ(errorOf(root->scanFiles(ended.context, "many", 10)), why);

  if (makeSymlink(at("many"), at("alias"), true)) {
    EXPECT_TRUE(is(errorOf(root->scanFiles(background(), "alias", 10)), kRefusedPath));
    ASSERT_TRUE(makeSymlink(at("f"), at("many/link"), false));
    auto scan = root->scanFiles(background(), "many", 10);
    ASSERT_TRUE(scan) << scan.error().text();
    EXPECT_EQ(scan->files.size(), 3u) << "a link is no regular file";
  }
}

TEST_P(RootTest, LeaseReadsTheSameFileAfterTheFirstHandleCloses) {
  put("f", "content");
  auto first = root->openRead("f");
  ASSERT_TRUE(first);
  auto lease = (*first)->lease();
  ASSERT_TRUE(lease) << lease.error().text();
  EXPECT_FALSE((*first)->close());
  EXPECT_EQ((*lease)->name(), "f");
  EXPECT_EQ(slurp(**lease), "content");
  EXPECT_TRUE((*lease)->info()->isRegular());
}

#ifdef _WIN32
TEST_P(RootTest, LeaseKeepsWritersOutAndWaitsForThem) {
  put("f", "content");
  {
    auto first = root->openRead("f");
    ASSERT_TRUE(first);
    auto lease = (*first)->lease();
    ASSERT_TRUE(lease) << lease.error().text();
    auto writer = root->openAppend("f", 0600);
    ASSERT_FALSE(writer);
    EXPECT_EQ(systemCode(writer.error()), ERROR_SHARING_VIOLATION) << writer.error().text();
  }
  auto writer = root->openAppend("f", 0600);
  ASSERT_TRUE(writer) << "the lease is gone";
  auto reader = root->openRead("f");
  ASSERT_TRUE(reader);
  auto lease = (*reader)->lease();
  ASSERT_FALSE(lease);
  EXPECT_EQ(systemCode(lease.error()), ERROR_SHARING_VIOLATION) << lease.error().text();
}
#endif

TEST_P(RootTest, OperationsFailAfterClose) {
  put("f", "x");
  EXPECT_FALSE(root->close());
  EXPECT_TRUE(errorOf(root->lstat("f")));
  EXPECT_TRUE(errorOf(root->openRead("f")));
  EXPECT_TRUE(root->close());
}

INSTANTIATE_TEST_SUITE_P(Roots, RootTest, ::testing::ValuesIn(openers()),
                         [](const ::testing::TestParamInfo<Opener>& info) { return std::string(info.param.name); });

// The installer checks the lexically cleaned form of its folder's path, element by
// element; the Root must open that very folder, not whatever a link on the way leads to.
TEST(OpenRoot, OpensTheCleanedPathAndNeverThroughALink) {
  alpha::testing::TempDir tmp;
  tmp.write("game/here", "");
  tmp.write("real/game/there", "");
  fs::create_directory(tmp.path() / "real" / "sub");
  if (!makeSymlink(tmp.path() / "real" / "sub", tmp.path() / "link", true)) {
    GTEST_SKIP() << "no symbolic link could be made here (Wine creates none; Windows may lack the privilege)";
  }
  for (const auto& o : openers()) {
    SCOPED_TRACE(o.name);
    auto root = o.open((tmp.path() / "link" / ".." / "game").string());
    ASSERT_TRUE(root) << root.error().text();
    EXPECT_EQ((*root)->list(".").value(), std::vector<std::string>{"here"});

    auto through = o.open((tmp.path() / "link").string());
    ASSERT_FALSE(through) << "opened a folder through a link";
    EXPECT_TRUE(is(through.error(), kRefusedPath)) << through.error().text();
  }
}

TEST(PlatformPaths, AbsoluteStatReplaceAndFreeSpace) {
  alpha::testing::TempDir tmp;
  std::string dir = tmp.path().string();

  auto abs = absolutePath("some/../name");
  ASSERT_TRUE(abs) << abs.error().text();
  EXPECT_TRUE(fs::path(*abs).is_absolute());
  EXPECT_EQ(fs::path(*abs).filename(), "name");
  EXPECT_EQ(abs->find(".."), std::string::npos);

  auto info = lstatPath(dir);
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_TRUE(info->isDirectory());
  EXPECT_FALSE(info->reparsePoint);
  EXPECT_TRUE(isNotExist(errorOf(lstatPath((tmp.path() / "missing").string()))));

  tmp.write("a", "new");
  tmp.write("b", "old");
  EXPECT_FALSE(durableReplace((tmp.path() / "a").string(), (tmp.path() / "b").string()));
  EXPECT_EQ(tmp.read("b"), "new");
  EXPECT_FALSE(fs::exists(tmp.path() / "a"));
  EXPECT_TRUE(isNotExist(durableReplace((tmp.path() / "a").string(), (tmp.path() / "c").string())));

  auto free = availableBytes(dir);
  ASSERT_TRUE(free) << free.error().text();
  EXPECT_GT(*free, 0u);
  EXPECT_TRUE(errorOf(availableBytes((tmp.path() / "missing").string())));
}

}  // namespace
}  // namespace alpha::platform
