// The confined folder and open files. The same cases run on real files in a temporary
// folder (on Linux with openat2 and with the component walk used where the kernel lacks
// it, under Wine against the Win32 implementation) and on the memory environment the
// other tests use, which must refuse and report exactly as the disk does.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <memory>
#include <ostream>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/env.h"
#include "platform/file.h"
#include "platform/root.h"
#include "support/matchers.h"
#include "support/memory_env.h"
#include "support/temp_dir.h"
#include "support/under_wine.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>

#include "platform/posix/fs_posix.h"
#endif

namespace alpha::platform {
namespace {

using alpha::testing::errOf;

namespace fs = std::filesystem;

// Reads from the file's current offset to its end and leaves the file open, so after a partial
// read it gives just the rest. A failed read is recorded as a test failure and the bytes gathered
// up to then are returned.
std::string slurp(File& f) {
  std::string out;
  uint8_t buf[7];  // small on purpose: several reads per file
  while (true) {
    auto n = f.read(buf);
    EXPECT_TRUE(n) << n.error().text();
    // Zero bytes mean end of file. A failed read must leave the loop too, or an error that
    // persists would keep it spinning.
    if (!n || *n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

using testing::underWine;

#ifdef _WIN32
// The system's own error number inside err, or -1 when err holds no SystemError, so a comparison
// with a Windows code fails with a readable value instead of dereferencing null.
long systemCode(const Error& err) {
  const auto* se = as<SystemError>(err);
  return se ? se->code : -1;
}
#endif

// Creates a symbolic link; false when the system would not make one (Wine reports
// success for CreateSymbolicLinkW but creates nothing; Windows may lack the privilege).
bool makeSymlink(const fs::path& target, const fs::path& link, bool directory) {
  std::error_code ec;
  // Windows tells links to folders from links to files, so the caller has to say which it wants;
  // on POSIX both calls make the same kind of link.
  if (directory) {
    fs::create_directory_symlink(target, link, ec);
  } else {
    fs::create_symlink(target, link, ec);
  }
  // The entry itself is inspected, not what it leads to, so a dangling link counts as made. The
  // second call reuses ec, which is harmless because it runs only after the first left ec clear.
  return !ec && fs::is_symlink(fs::symlink_status(link, ec));
}

// Where a test's folders live. Paths are relative to the backend's top folder; the Root
// under test is opened on one of them, and everything around it is prepared and
// inspected through the backend, never through the Root itself.
class Backend {
 public:
  // Fixtures hold backends as unique_ptr<Backend>, so deleting one has to reach the derived
  // destructor and through it the folder or environment it owns.
  virtual ~Backend() = default;
  // The absolute path of rel.
  virtual std::string path(const std::string& rel) const = 0;
  // Opens a Root on the folder at rel. A refusal comes back in the Result rather than failing the
  // test, since some cases expect one.
  virtual Result<RootPtr> open(const std::string& rel) = 0;
  // Writes a file, creating its folders.
  virtual void write(const std::string& rel, const std::string& content) = 0;
  virtual std::string read(const std::string& rel) = 0;
  virtual void mkdir(const std::string& rel) = 0;
  // True when something, a dangling link too, is at rel.
  virtual bool exists(const std::string& rel) = 0;
  virtual std::vector<std::string> list(const std::string& rel) = 0;
  // A link at rel leading to target; false when none can be made here.
  virtual bool symlink(const std::string& target, const std::string& rel, bool directory) = 0;
  virtual void hardLink(const std::string& from, const std::string& to) = 0;
  // False when the system has no FIFOs.
  virtual bool hasFifos() const = 0;
  // A FIFO at rel; true when made.
  virtual bool fifo(const std::string& rel) = 0;
  // Renames, from outside the Root.
  virtual Error rename(const std::string& from, const std::string& to) = 0;
  // True when handles keep others out as Windows share modes do.
  virtual bool shareModes() const = 0;
};

// Real files below a temporary folder that each instance has to itself. The opener passed in
// decides which implementation resolves names; preparation and inspection go through
// std::filesystem and TempDir, so they stay independent of the Root being tested.
class DiskBackend : public Backend {
 public:
  explicit DiskBackend(Result<RootPtr> (*opener)(std::string_view)) : opener_(opener) {}

  std::string path(const std::string& rel) const override { return at(rel).string(); }
  Result<RootPtr> open(const std::string& rel) override { return opener_(path(rel)); }
  void write(const std::string& rel, const std::string& content) override { tmp_.write(rel, content); }
  std::string read(const std::string& rel) override { return tmp_.read(rel); }
  // Parents are made as needed and an existing folder is no error. A real failure throws, which
  // the test framework reports as a failed test.
  void mkdir(const std::string& rel) override { fs::create_directories(at(rel)); }
  bool exists(const std::string& rel) override {
    std::error_code ec;
    // symlink_status looks at the entry without following it, which is how a dangling link still
    // counts as present. A missing entry yields the not_found status, which reads as false.
    return fs::exists(fs::symlink_status(at(rel), ec));
  }
  std::vector<std::string> list(const std::string& rel) override {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(at(rel))) out.push_back(e.path().filename().string());
    // Directory iteration comes in no defined order, so the names are sorted to compare equal with
    // the literal lists in the tests.
    std::sort(out.begin(), out.end());
    return out;
  }
  bool symlink(const std::string& target, const std::string& rel, bool directory) override {
    // A target that starts with ".." or names no folder of the top is taken as written.
    fs::path to = target.starts_with("..") ? fs::path(target).make_preferred() : at(target);
    // For a link at root/up, "../outside" is resolved from root and so reaches the top's outside
    // folder, while "outside/secret" has already become an absolute path below the top.
    return makeSymlink(to, at(rel), directory);
  }
  void hardLink(const std::string& from, const std::string& to) override { fs::create_hard_link(at(from), at(to)); }
  bool hasFifos() const override {
#ifdef _WIN32
    return false;
#else
    return true;
#endif
  }
  bool fifo(const std::string& rel) override {
#ifdef _WIN32
    (void)rel;
    return false;
#else
    // mkfifo returns 0 on success. No reader or writer is attached, so a blocking open of this
    // entry would wait.
    return ::mkfifo(at(rel).c_str(), 0600) == 0;
#endif
  }
  // Turns the error code into the Error convention used throughout: a default Error is success and
  // tests false, a failure tests true. A Result is the other way round, true when it holds a
  // value.
  Error rename(const std::string& from, const std::string& to) override {
    std::error_code ec;
    fs::rename(at(from), at(to), ec);
    return ec ? Error::make(ec.message()) : Error();
  }
  bool shareModes() const override {
#ifdef _WIN32
    return true;
#else
    return false;
#endif
  }

 private:
  // make_preferred turns "/" into the system's separator. Joining does not clean the path, so
  // "link/../game" keeps its ".." and reaches the opener as written. rel must be relative: an
  // absolute one would replace the temporary folder.
  fs::path at(const std::string& rel) const { return tmp_.path() / fs::path(rel).make_preferred(); }

  Result<RootPtr> (*opener_)(std::string_view);
  alpha::testing::TempDir tmp_;
};

// Keeps the folders in one MemoryEnv below "/top". The Root under test and the outside view share
// that environment, so what one changes the other sees.
class MemoryBackend : public Backend {
 public:
  std::string path(const std::string& rel) const override { return env_.absolutePath("/top/" + rel).value(); }
  Result<RootPtr> open(const std::string& rel) override { return env_.openRoot(path(rel)); }
  void write(const std::string& rel, const std::string& content) override {
    // Preparation that goes wrong is reported here, at its cause, and not later as a puzzling
    // mismatch in the test.
    Error err = env_.writeFile(path(rel), content);
    EXPECT_FALSE(err) << err.text();
  }
  std::string read(const std::string& rel) override {
    auto data = env_.readFile(path(rel));
    // The error text stands in for the content, in angle brackets, so a comparison with the
    // expected content fails and prints the reason.
    return data ? *data : "<" + data.error().text() + ">";
  }
  void mkdir(const std::string& rel) override {
    Error err = env_.mkdirAll(path(rel), 0700);
    EXPECT_FALSE(err) << err.text();
  }
  // Any error from lstat counts as absent. lstat reports a link itself, so a link is found
  // whatever it was meant to lead to.
  bool exists(const std::string& rel) override { return static_cast<bool>(env_.lstat(path(rel))); }
  std::vector<std::string> list(const std::string& rel) override {
    auto root = env_.openRoot(path(rel));
    // A single made-up entry makes checks for an empty folder and for given names fail alike, with
    // the reason in the message.
    if (!root) return {"<" + root.error().text() + ">"};
    return (*root)->list(".").value();
  }
  // Links in memory lead nowhere: they are never followed.
  bool symlink(const std::string&, const std::string& rel, bool) override { return !env_.symlink(path(rel)); }
  void hardLink(const std::string& from, const std::string& to) override {
    Error err = env_.hardLink(path(from), path(to));
    EXPECT_FALSE(err) << err.text();
  }
  bool hasFifos() const override { return true; }
  // The environment returns an Error, true on failure, so the negation gives true when the entry
  // was made.
  bool fifo(const std::string& rel) override { return !env_.special(path(rel)); }
  Error rename(const std::string& from, const std::string& to) override { return env_.rename(path(from), path(to)); }
  bool shareModes() const override { return false; }

 private:
  // Mutable because path() is const, as the interface demands, yet calls into the environment.
  mutable alpha::testing::MemoryEnv env_{systemEnv()};
};

// Wraps the member call in a plain function, since DiskBackend takes a function pointer and not an
// object with state.
Result<RootPtr> openNative(std::string_view dir) { return systemEnv().openRoot(dir); }

// The test parameter. The name becomes the last part of each test's name, and the handle-counting
// test compares it with "memory", so renaming that entry would change what is skipped.
struct Opener {
  const char* name;
  // A factory and not a finished backend: every test gets fresh folders and cannot see what
  // another left. The lambdas capture nothing, which lets them convert to this pointer type.
  std::unique_ptr<Backend> (*make)();
};

// Gives native, walk and memory on POSIX systems, but native and memory on Windows, where the
// component walk is not compiled in.
std::vector<Opener> openers() {
  std::vector<Opener> out{
      {"native", [] { return std::unique_ptr<Backend>(std::make_unique<DiskBackend>(openNative)); }},
  };
#ifndef _WIN32
  out.push_back(
      {"walk", [] { return std::unique_ptr<Backend>(std::make_unique<DiskBackend>(posix::openRootWalking)); }});
#endif
  out.push_back({"memory", [] { return std::unique_ptr<Backend>(std::make_unique<MemoryBackend>()); }});
  return out;
}

// The test framework finds this by argument-dependent lookup. Without it a parameter would be
// printed as the raw bytes of its pointers.
void PrintTo(const Opener& opener, std::ostream* os) { *os << opener.name; }

// Runs each test once per opener, on a Root opened on the folder "root" inside the backend's top,
// which leaves room beside it for things the Root must not reach. put, get, mkdir, exists and
// symlink go round the Root through the backend; readFile goes through it. Mind the two
// conventions in the checks: EXPECT_FALSE on an Error expects success, EXPECT_FALSE on a Result
// expects failure.
class RootTest : public ::testing::TestWithParam<Opener> {
 protected:
  void SetUp() override {
    backend->mkdir("root");
    auto r = backend->open("root");
    // A fatal failure in SetUp keeps the test body from running, so tests may use root without
    // checking it for null.
    ASSERT_TRUE(r) << r.error().text();
    root = std::move(*r);
  }

  // The prefix makes names here agree with names given to the Root: put("a/f") writes root/a/f
  // below the top, which the Root knows as a/f.
  void put(const std::string& rel, const std::string& content) { backend->write("root/" + rel, content); }
  std::string get(const std::string& rel) { return backend->read("root/" + rel); }
  void mkdir(const std::string& rel) { backend->mkdir("root/" + rel); }
  bool exists(const std::string& rel) const { return backend->exists("root/" + rel); }
  bool symlink(const std::string& target, const std::string& rel, bool directory) {
    return backend->symlink(target, "root/" + rel, directory);
  }

  // Reads through the Root under test, unlike get. A refused open yields its error text in angle
  // brackets, so comparisons fail with the reason shown.
  std::string readFile(const std::string& rel) {
    auto f = root->openRead(rel);
    if (!f) return "<" + f.error().text() + ">";
    return slurp(**f);
  }

  // Declared before root and therefore destroyed after it: the Root lets go of its folder while
  // the backend that holds the folder still exists.
  std::unique_ptr<Backend> backend = GetParam().make();
  RootPtr root;
};

// Hands every bad path to each operation that takes a name, then checks that the refusals left no
// trace inside the Root or beside it.
TEST_P(RootTest, RefusesPathsThatAreNotPlainRelativeNames) {
  put("f", "keep");
  std::vector<std::string> bad = {
      "",
      "..",
      "../x",
      "./..",
      "a/..",
      "a/../../x",
      "a/./b",
      "a//b",
      "a/",
      "/",
      "/x",
      std::string("a\0b", 3),
      backend->path("x"),
  };
#ifdef _WIN32
  // Drive prefixes, backslashes, stream names and wildcards have a meaning in Windows paths. On
  // POSIX these are ordinary characters in a file name, so the cases apply to Windows alone.
  for (const char* p : {"C:/x", "C:x", "a\\b", "..\\x", "\\\\srv\\share\\x", "f:stream", "a*", "a?"}) bad.push_back(p);
#endif
  for (const auto& p : bad) {
    SCOPED_TRACE("path " + p);
    EXPECT_TRUE(is(errOf(root->lstat(p)), kRefusedPath));
    EXPECT_TRUE(is(errOf(root->openRead(p)), kRefusedPath));
    EXPECT_TRUE(is(errOf(root->createExclusive(p, 0600)), kRefusedPath));
    EXPECT_TRUE(is(errOf(root->openAppend(p, 0600)), kRefusedPath));
    EXPECT_TRUE(is(root->mkdirAll(p, 0700), kRefusedPath));
    EXPECT_TRUE(is(root->remove(p), kRefusedPath));
    EXPECT_TRUE(is(errOf(root->list(p)), kRefusedPath));
    // In both renames the other name is a good one, and f exists, so the refusal can come only
    // from p.
    EXPECT_TRUE(is(root->rename(p, "g"), kRefusedPath));
    EXPECT_TRUE(is(root->rename("f", p), kRefusedPath));
  }
  EXPECT_EQ(get("f"), "keep");
  // This is the place beside the Root that "../x" and the absolute path in the list lead to.
  EXPECT_FALSE(backend->exists("x"));
  // Also catches half-done work, such as a folder "a" made on the way to refusing "a/../../x".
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
  // The Root's own folder can be looked at and listed by this name, but not removed or moved.
  EXPECT_TRUE(is(root->remove("."), kRefusedPath));
  EXPECT_TRUE(is(root->rename(".", "b"), kRefusedPath));
}

// Covers a link on the last name, which lstat may describe but an open must refuse, and a link on
// the way to a name, which every operation must refuse.
TEST_P(RootTest, LinksAreNeverFollowed) {
  backend->mkdir("outside");
  backend->write("outside/secret", "s");
  mkdir("real");
  put("real/f", "inner");
  // The first link doubles as the probe for whether links can be made at all. Once it succeeds the
  // others must too, hence the assertions that follow.
  if (!symlink("outside", "out", true)) {
    GTEST_SKIP() << "no symbolic link could be made here (Wine creates none; Windows may lack the privilege)";
  }
  ASSERT_TRUE(symlink("../outside", "up", true));
  ASSERT_TRUE(symlink("outside/secret", "file", false));
  ASSERT_TRUE(symlink("root/real", "alias", true));  // stays inside, still refused

  for (const char* link : {"out", "up", "file", "alias"}) {
    SCOPED_TRACE(link);
    auto info = root->lstat(link);
    ASSERT_TRUE(info) << info.error().text();
    EXPECT_EQ(info->kind, FileKind::Symlink);
    EXPECT_FALSE(info->isRegular());
    EXPECT_TRUE(is(errOf(root->openRead(link)), kRefusedPath));
    // Failure is enough here and its kind is left open, unlike for openRead, where the refusal
    // itself is required.
    EXPECT_FALSE(root->openAppend(link, 0600));
    EXPECT_FALSE(root->createExclusive(link, 0600));
  }
  // "out/new" does not exist behind the link, so an implementation that looked there first would
  // report it missing instead of refusing the path.
  for (const char* through : {"out/secret", "up/secret", "alias/f", "out/new"}) {
    SCOPED_TRACE(through);
    EXPECT_TRUE(is(errOf(root->lstat(through)), kRefusedPath));
    EXPECT_TRUE(is(errOf(root->openRead(through)), kRefusedPath));
    EXPECT_TRUE(is(errOf(root->openAppend(through, 0600)), kRefusedPath));
    // The added digit gives a free name such as out/secret2. With the taken name, an error saying
    // that the file exists could hide that the link had been followed.
    EXPECT_TRUE(is(errOf(root->createExclusive(std::string(through) + "2", 0600)), kRefusedPath));
    EXPECT_TRUE(is(root->mkdirAll(std::string(through) + "/sub", 0700), kRefusedPath));
    EXPECT_TRUE(is(root->remove(through), kRefusedPath));
    EXPECT_TRUE(is(root->rename(through, "moved"), kRefusedPath));
  }
  put("mine", "m");
  EXPECT_TRUE(is(root->rename("mine", "out/secret"), kRefusedPath));
  EXPECT_TRUE(is(errOf(root->list("out")), kRefusedPath));

  EXPECT_EQ(backend->read("outside/secret"), "s");
  // The listing would show a secret2, a new or a sub that had slipped through a link, which the
  // unchanged content alone would not.
  EXPECT_EQ(backend->list("outside"), std::vector<std::string>{"secret"});
  EXPECT_EQ(get("real/f"), "inner");
  EXPECT_FALSE(exists("moved"));
}

TEST_P(RootTest, LstatReportsKindSizeAndMissing) {
  put("f", "12345");
  mkdir("d");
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
    // The attribute bits and the kind are separate fields, and they have to agree for files and
    // folders alike.
    EXPECT_EQ((info->attributes & kAttrDirectory) != 0, c.kind == FileKind::Directory);
  }
  EXPECT_EQ(root->lstat("f")->size, 5u);
  EXPECT_EQ(root->lstat("f")->links, 1u);
  // A missing last name and a missing parent both count as not existing. A parent that exists but
  // is a file is a different error, checked in the next test.
  for (const char* missing : {"nothing", "nothing/below", "d/nothing"}) {
    SCOPED_TRACE(missing);
    auto info = root->lstat(missing);
    ASSERT_FALSE(info);
    EXPECT_TRUE(isNotExist(info.error())) << info.error().text();
    EXPECT_TRUE(isNotExist(errOf(root->openRead(missing))));
  }
}

// Callers can take "does not exist" as leave to go on, so a file in the middle of a path has to
// give an error of its own, whichever operation meets it and on either side of a rename.
TEST_P(RootTest, AFileWhereAFolderBelongsIsNoFolderRatherThanMissing) {
  put("f", "x");
  put("g", "y");
  std::vector<std::pair<std::string, Error>> got = {
      {"lstat", errOf(root->lstat("f/below"))},
      {"open", errOf(root->openRead("f/below"))},
      {"create", errOf(root->createExclusive("f/new", 0600))},
      {"append", errOf(root->openAppend("f/new", 0600))},
      {"list", errOf(root->list("f/below"))},
      {"remove", root->remove("f/below")},
      {"rename from", root->rename("f/below", "h")},
      {"rename to", root->rename("g", "f/g")},
      {"sync", root->syncFolder("f/below")},
  };
  // All the operations have run by now, since the list above evaluates its entries in order; the
  // checks on f and g below therefore cover the whole set.
  for (const auto& [op, err] : got) {
    SCOPED_TRACE(op);
    EXPECT_TRUE(is(err, kNotAFolder)) << err.text();
    EXPECT_FALSE(isNotExist(err)) << err.text();
  }
  EXPECT_EQ(get("f"), "x");
  EXPECT_EQ(get("g"), "y");
}

TEST_P(RootTest, AFifoIsNeverOpened) {
  if (!backend->hasFifos()) GTEST_SKIP() << "Windows has no FIFOs";
  ASSERT_TRUE(backend->fifo("root/p"));
  // Nobody writes to it: an open or a read that waited for a writer would hang here.
  auto reader = root->openRead("p");
  // Fatal because the next line reads the error, which exists only if the open failed.
  ASSERT_FALSE(reader) << "a FIFO was opened for reading";
  EXPECT_TRUE(is(reader.error(), kNotAFile)) << reader.error().text();
  EXPECT_FALSE(root->openAppend("p", 0600));
  EXPECT_EQ(root->lstat("p").value().kind, FileKind::Other);
}

TEST_P(RootTest, SyncFolderReachesFoldersOnly) {
  put("d/f", "x");
  EXPECT_FALSE(root->syncFolder("."));
  EXPECT_FALSE(root->syncFolder("d"));
  EXPECT_TRUE(is(root->syncFolder("../d"), kRefusedPath));
  EXPECT_TRUE(isNotExist(root->syncFolder("missing")));
  // A file is not accepted as a folder to sync. The test leaves open which error says so.
  EXPECT_TRUE(root->syncFolder("d/f"));
}

// The folder is renamed away while open and another takes its name: everything still
// happens in the folder that was opened, never in the newcomer.
TEST_P(RootTest, ResolvesThroughTheOpenFolderNotItsName) {
  put("a", "moved with the folder");
  // The rename goes through the backend, from outside, so the Root is not told that its folder has
  // a new name.
  if (Error err = backend->rename("root", "moved")) {
    GTEST_SKIP() << "the open folder cannot be renamed here: " << err.text();
  }
  backend->mkdir("root");

  // Creating, writing and closing are folded into one Error and judged later, because the newcomer
  // has to be inspected first even if one of these steps failed.
  Error created = [&]() -> Error {
    auto f = root->createExclusive("new", 0600);
    if (!f) return f.error();
    if (Error err = (*f)->write("n")) return err;
    return (*f)->close();
  }();
  Error made = root->mkdirAll("d/e", 0700);
  Error renamed = root->rename("a", "d/e/a");
  Error appended = errOf(root->openAppend("d/log", 0600));
  // Checked before the skip below, so that the promise not to touch the newcomer is tested even
  // where the operations themselves fail.
  EXPECT_TRUE(backend->list("root").empty()) << "the newcomer was touched";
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

  EXPECT_EQ(backend->read("moved/d/e/a"), "moved with the folder");
  EXPECT_TRUE(backend->exists("moved/d/log"));
  // The file was made in the moved folder and then removed through the Root, so its absence there
  // shows that both steps reached the same folder.
  EXPECT_FALSE(backend->exists("moved/new"));
  EXPECT_TRUE(backend->list("root").empty()) << "the newcomer was touched";
}

// a and b are two names for one file, so both report 2 links and the same identity; c is the
// control with 1 link and another identity.
TEST_P(RootTest, HardLinksShowTheirCountAndShareIdentity) {
  put("a", "same");
  put("c", "other");
  backend->hardLink("root/a", "root/b");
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

  // The identity read from an open handle must match the one lstat gave by name, or the two could
  // not be compared to tell whether a name still means the same file.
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

  // The parent is not created on the way; that is left to mkdirAll.
  auto parentless = root->createExclusive("nodir/f", 0600);
  ASSERT_FALSE(parentless);
  EXPECT_TRUE(isNotExist(parentless.error())) << parentless.error().text();

  auto fresh = root->createExclusive("new", 0600);
  ASSERT_TRUE(fresh) << fresh.error().text();
  EXPECT_FALSE((*fresh)->close());
#ifndef _WIN32
  // The mask keeps the nine permission bits. A usual umask such as 022 clears nothing that 0600
  // sets, so the exact value can be expected.
  EXPECT_EQ(root->lstat("new")->mode & 0777, 0600u);
#endif
}

TEST_P(RootTest, WriteSyncReadRoundTrip) {
  std::string content;
  // The alphabet repeats every 26 bytes, which does not line up with the 7-byte reads in slurp, so
  // a lost or doubled piece shows. 20000 is 2857 times 7 plus 1, so full reads leave one of a
  // single byte at the end.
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
  // File times count steps of 100 ns from 1601. The bound is 13222310400 seconds; less the
  // 11644473600 between 1601 and 1970 that is Unix time 1577836800, the start of 2020. A time left
  // in Unix seconds or nanoseconds would miss the intended scale.
  EXPECT_GT(info->changed, 132223104000000000);
  EXPECT_FALSE((*w)->close());
  EXPECT_TRUE((*w)->close()) << "a second close fails";

  auto r = root->openRead("data.bin");
  ASSERT_TRUE(r);
  EXPECT_EQ(slurp(**r), content);
  uint8_t byte;
  // slurp has already met the end once; asking again must give 0 once more and not an error.
  EXPECT_EQ((*r)->read(std::span<uint8_t>(&byte, 1)).value(), 0u) << "end of file reads 0";
  EXPECT_TRUE((*r)->write("x")) << "opened for reading only";

  for (const char* piece : {"one ", "two"}) {
    // Each turn opens a handle of its own: the first creates the file, the second must find it and
    // write after "one " instead of over it.
    auto a = root->openAppend("log.txt", 0600);
    ASSERT_TRUE(a) << a.error().text();
    EXPECT_FALSE((*a)->write(piece));
  }
  EXPECT_EQ(get("log.txt"), "one two");
}

TEST_P(RootTest, RenameReplacesTheTarget) {
  put("a", "new");
  put("b", "old");
  mkdir("d");
  EXPECT_FALSE(root->rename("a", "b"));
  EXPECT_EQ(get("b"), "new");
  EXPECT_TRUE(isNotExist(errOf(root->lstat("a"))));
  EXPECT_FALSE(root->rename("b", "d/c"));
  EXPECT_EQ(get("d/c"), "new");
  // a went away with the first rename, so a missing source is reported as such and x is not
  // created.
  EXPECT_TRUE(isNotExist(root->rename("a", "x")));
}

TEST_P(RootTest, RenameKeepingTheTargetMovesOnlyOntoAFreeName) {
  put("a", "new");
  put("file", "old");
  mkdir("folder");
  std::vector<std::string> taken = {"file", "folder"};
  // A dangling link is a name taken too; Windows may refuse links to a user.
  if (symlink("nowhere", "link", false)) taken.push_back("link");
  for (const std::string& target : taken) {
    SCOPED_TRACE(target);
    Error err = root->rename("a", target, AtTarget::Keep);
    ASSERT_TRUE(err);
    // A folder in the way must stop the rename too, but which error reports it is left open.
    if (target != "folder") EXPECT_TRUE(isExist(err)) << err.text();
    EXPECT_EQ(get("a"), "new");
    EXPECT_TRUE(exists(target));
  }
  EXPECT_EQ(get("file"), "old");
  // The same source still moves after the refusals, so a refused rename has not used it up.
  ASSERT_FALSE(root->rename("a", "folder/free", AtTarget::Keep));
  EXPECT_EQ(get("folder/free"), "new");
  EXPECT_TRUE(isNotExist(errOf(root->lstat("a"))));
  EXPECT_TRUE(isNotExist(root->rename("a", "x", AtTarget::Keep)));
}

TEST_P(RootTest, RenameReplacesATargetThatIsOpenForReading) {
  put("a", "new");
  put("b", "old");
  // Opened before the rename, so this handle belongs to the file that is about to lose its name.
  auto reader = root->openRead("b");
  ASSERT_TRUE(reader);
  Error err = root->rename("a", "b");
  if (err && underWine()) {
    GTEST_SKIP() << "Wine refuses to replace a file that is open (it has no POSIX rename semantics): " << err.text();
  }
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(slurp(**reader), "old") << "the open handle keeps the replaced file";
  EXPECT_EQ(readFile("b"), "new");
}

TEST_P(RootTest, MkdirAllCreatesMissingParentsPrivately) {
  put("f", "x");
  // The mode applies to each folder made on the way and not just the last, which is why the loop
  // checks a and a/b as well.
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
  // Here a file in the way counts as something that exists, whereas the other operations report
  // kNotAFolder for a path below a file.
  Error blocked = root->mkdirAll("f/g", 0700);
  EXPECT_TRUE(isExist(blocked)) << blocked.text();
  EXPECT_FALSE(isNotExist(blocked));
}

TEST_P(RootTest, RemoveTakesFilesAndEmptyFolders) {
  put("f", "x");
  put("full/inside", "y");
  mkdir("empty");
  EXPECT_TRUE(isNotExist(root->remove("missing")));
  EXPECT_FALSE(root->remove("f"));
  EXPECT_FALSE(exists("f"));
  EXPECT_FALSE(root->remove("empty"));
  EXPECT_FALSE(exists("empty"));
  // Removal does not descend: a folder with something in it stays whole, and the error must not
  // look like a missing name.
  Error full = root->remove("full");
  EXPECT_TRUE(full);
  EXPECT_FALSE(isNotExist(full)) << full.text();
  EXPECT_EQ(get("full/inside"), "y");
}

TEST_P(RootTest, ListGivesSortedNames) {
  put("b", "");
  put("a", "");
  put("sub/z", "");
  // b was written first, so creation order would fail here. sub appears as a name, but what lies
  // below it does not.
  EXPECT_EQ(root->list(".").value(), (std::vector<std::string>{"a", "b", "sub"}));
  EXPECT_EQ(root->list("sub").value(), std::vector<std::string>{"z"});
  EXPECT_TRUE(isNotExist(errOf(root->list("missing"))));
  EXPECT_TRUE(errOf(root->list("a")));
}

// Under Wine the scan works only where Wine calls the volume NTFS; elsewhere the scan
// must refuse, which the measurement layer relies on.
bool scanAvailable(Root& root) {
  // The limit of 10 binds the callers: with more regular files than that at the top of the Root
  // the probe would fail on the limit, and the test would be skipped as if the volume could not be
  // scanned.
  auto probe = root.scanFiles(background(), ".", 10);
  return static_cast<bool>(probe);
}

// Compares a scan, which describes many files at once, with what opening each file reports, field
// by field. The file in sub checks that a scan stays in the one folder it was given.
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
  // Two entries with the same name would collapse into one in the map; comparing the sizes exposes
  // that.
  ASSERT_EQ(byName.size(), scan->files.size());
  for (const char* name : {"a.dat", "b.dat", "Ñandú.txt"}) {
    SCOPED_TRACE(name);
    // Must come before byName[name] below, which would quietly insert an empty entry for a missing
    // name.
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
  EXPECT_TRUE(isNotExist(errOf(root->scanFiles(background(), "missing", 10))));
  EXPECT_TRUE(errOf(root->scanFiles(background(), "f", 10)));
  EXPECT_TRUE(is(errOf(root->scanFiles(background(), "../x", 10)), kRefusedPath));

  // The limit is inclusive: three files pass with 3 and fail with 2. Going over it is an error,
  // not a shortened list that a caller might take for complete.
  EXPECT_TRUE(root->scanFiles(background(), "many", 3));
  EXPECT_TRUE(errOf(root->scanFiles(background(), "many", 2)));

  const Error why = Error::make("cerrado");
  // The context is cancelled before the scan starts, and the scan must return the very cause given
  // to cancel, not a general error about cancellation.
  auto ended = withCancelCause(background());
  ended.cancel(why);
  EXPECT_EQ(errOf(root->scanFiles(ended.context, "many", 10)), why);

  if (symlink("root/many", "alias", true)) {
    EXPECT_TRUE(is(errOf(root->scanFiles(background(), "alias", 10)), kRefusedPath));
    // The target is named from the backend's top, hence "root/f", while the link's own place is
    // named from the Root. The scan must step over the link and still succeed with the three
    // files.
    ASSERT_TRUE(symlink("root/f", "many/link", false));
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
  // The lease has to hold the file by itself: everything below happens after the handle it came
  // from is closed.
  EXPECT_FALSE((*first)->close());
  EXPECT_EQ((*lease)->name(), "f");
  EXPECT_EQ(slurp(**lease), "content");
  EXPECT_TRUE((*lease)->info()->isRegular());
}

// Three readers of one file, each with its own offset. The original reads 0123, 4567 and then 89,
// whatever the lease and the lease of the lease do in between.
TEST_P(RootTest, LeaseAndOriginalReadAtTheirOwnOffsets) {
  put("f", "0123456789");
  auto first = root->openRead("f");
  ASSERT_TRUE(first);
  std::array<uint8_t, 4> buf{};
  // value_or turns a failed read into 0, which then fails the comparison instead of touching a
  // missing value.
  ASSERT_EQ((*first)->read(buf).value_or(0), 4u);
  auto lease = (*first)->lease();
  ASSERT_TRUE(lease) << lease.error().text();
  auto leaseOfLease = (*lease)->lease();
  ASSERT_TRUE(leaseOfLease) << leaseOfLease.error().text();
  ASSERT_EQ((*lease)->read(buf).value_or(0), 4u);
  EXPECT_EQ(std::string(buf.begin(), buf.end()), "0123") << "a lease starts at the beginning";
  ASSERT_EQ((*first)->read(buf).value_or(0), 4u);
  EXPECT_EQ(std::string(buf.begin(), buf.end()), "4567") << "the lease's reads do not move the original";
  EXPECT_EQ(slurp(**lease), "456789");
  EXPECT_EQ(slurp(**leaseOfLease), "0123456789");
  // Eight of the ten bytes are gone, so a read of four gives the two left and not an error.
  ASSERT_EQ((*first)->read(buf).value_or(0), 2u);
  EXPECT_TRUE((*lease)->write(std::string_view("x"))) << "a lease is read-only";
}

#ifdef _WIN32
TEST_P(RootTest, LeaseKeepsWritersOutAndWaitsForThem) {
  if (!backend->shareModes()) GTEST_SKIP() << "share modes are a property of Windows handles";
  put("f", "content");
  {
    // The block ends the life of both the first handle and the lease, which is what lets the
    // writer in further down.
    auto first = root->openRead("f");
    ASSERT_TRUE(first);
    auto lease = (*first)->lease();
    ASSERT_TRUE(lease) << lease.error().text();
    auto writer = root->openAppend("f", 0600);
    ASSERT_FALSE(writer);
    EXPECT_EQ(systemCode(writer.error()), ERROR_SHARING_VIOLATION) << writer.error().text();
  }
  // Kept open to the end of the test: it is the writer that the second lease below runs into.
  auto writer = root->openAppend("f", 0600);
  ASSERT_TRUE(writer) << "the lease is gone";
  // Plain reading is allowed beside a writer; asking for the lease is the step that must fail.
  auto reader = root->openRead("f");
  ASSERT_TRUE(reader);
  auto lease = (*reader)->lease();
  ASSERT_FALSE(lease);
  EXPECT_EQ(systemCode(lease.error()), ERROR_SHARING_VIOLATION) << lease.error().text();
}
#endif

// Folders kept open save resolving a path again, but a kept folder must not outlive the name it
// was found under when the Root itself changes that name.
TEST_P(RootTest, KeptFoldersFollowTheRootsOwnRenamesAndRemovals) {
  put("a/b/f", "first");
  put("c/g", "g");
  KeptFolders kept(*root);
  // Gets a and a/b resolved while kept is in force, so the rename below has something stale to
  // trip over.
  EXPECT_EQ(readFile("a/b/f"), "first");

  // a and the a/b below it are resolved again after this Root renames a.
  ASSERT_FALSE(root->rename("a", "z"));
  // A kept a/b that was not dropped would still lead to the file, which now lies at z/b/f.
  EXPECT_TRUE(isNotExist(errOf(root->openRead("a/b/f"))));
  ASSERT_FALSE(root->mkdirAll("a/b", 0700));
  ASSERT_FALSE(root->rename("z/b/f", "a/b/f", AtTarget::Keep));
  EXPECT_EQ(get("a/b/f"), "first");
  EXPECT_FALSE(exists("z/b/f"));

  // A folder this Root removed and made again is the new one.
  ASSERT_FALSE(root->remove("z/b"));
  // z/b had to go first, since remove takes a folder only when it is empty.
  ASSERT_FALSE(root->remove("z"));
  ASSERT_FALSE(root->mkdirAll("z/b", 0700));
  {
    auto made = root->createExclusive("z/b/new", 0600);
    ASSERT_TRUE(made) << made.error().text();
    ASSERT_FALSE((*made)->write("n"));
    ASSERT_FALSE((*made)->close());
  }
  // Read from outside by name: had the file gone into a kept handle of the removed folder, nothing
  // would be found here.
  EXPECT_EQ(get("z/b/new"), "n");

  // Below a kept folder the last name is still never a link.
  if (symlink("../../c/g", "a/b/link", false)) {
    // From a/b the link leads to c/g, inside the Root, and is refused all the same.
    EXPECT_TRUE(is(errOf(root->openRead("a/b/link")), kRefusedPath));
  }
  EXPECT_EQ(get("c/g"), "g");
}

// Descriptors (POSIX) or handles (Windows) this process has open.
std::size_t openHandles() {
#ifdef _WIN32
  DWORD n = 0;
  EXPECT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &n));
  return n;
#else
  std::size_t n = 0;
  // The listing has a descriptor open itself and counts it. Each call does so alike, which cancels
  // out when two counts are compared.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
#endif
}

// Checks three things by counting handles: some folders are kept, far fewer than were visited, and
// none once the outermost KeptFolders is gone.
TEST_P(RootTest, KeptFoldersAreFewAndClosedWhenLetGo) {
  if (std::string_view(GetParam().name) == "memory") GTEST_SKIP() << "folders in memory hold no descriptors";
  constexpr int kFolders = 300;
  for (int i = 0; i < kFolders; ++i) put("d" + std::to_string(i) + "/f", "x");
  // Taken after the folders are written and before any is kept, so later differences come from the
  // Root.
  const std::size_t before = openHandles();
  if (before == 0) GTEST_SKIP() << "this system counts no handles (Wine)";
  {
    KeptFolders outer(*root);
    {
      KeptFolders inner(*root);
      for (int i = 0; i < kFolders; ++i) ASSERT_EQ(readFile("d" + std::to_string(i) + "/f"), "x");
      // A process may hold 1024 descriptors: a pass over many folders must not keep them all.
      const std::size_t kept = openHandles();
      // The lower bound proves that something is kept at all, without which the rest would pass
      // for nothing. The upper one allows fewer than 150 more handles after a pass over 300
      // folders.
      EXPECT_GT(kept, before);
      EXPECT_LT(kept, before + kFolders / 2);
    }
    // Still kept for the outer caller: the last folder, swapped from outside, still
    // receives what is asked of its former path.
    ASSERT_FALSE(backend->rename("root/d299", "root/moved"));
    mkdir("d299");
    // The new d299 is empty, so "x" can come only from the folder kept open, now named moved. The
    // end of the inner KeptFolders must not have let it go.
    EXPECT_EQ(readFile("d299/f"), "x");
  }
  EXPECT_EQ(openHandles(), before);
  // With nothing kept the name is resolved afresh and finds the empty newcomer.
  EXPECT_TRUE(isNotExist(errOf(root->openRead("d299/f"))));
}

TEST_P(RootTest, OperationsFailAfterClose) {
  put("f", "x");
  EXPECT_FALSE(root->close());
  EXPECT_TRUE(errOf(root->lstat("f")));
  EXPECT_TRUE(errOf(root->openRead("f")));
  // A second close is an error, as it is for files.
  EXPECT_TRUE(root->close());
}

// The installer checks the lexically cleaned form of its folder's path, element by
// element; the Root must open that very folder, not whatever a link on the way leads to.
TEST_P(RootTest, OpensTheCleanedPathAndNeverThroughALink) {
  // Two folders named game tell the readings apart. Cleaned as text, link/../game is game, holding
  // here; followed through the link it would go to real/sub, up to real, and into real/game,
  // holding there.
  backend->write("game/here", "");
  backend->write("real/game/there", "");
  backend->mkdir("real/sub");
  if (!backend->symlink("real/sub", "link", true)) {
    GTEST_SKIP() << "no symbolic link could be made here (Wine creates none; Windows may lack the privilege)";
  }
  auto opened = backend->open("link/../game");
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ((*opened)->list(".").value(), std::vector<std::string>{"here"});

  // Here the link is the last element and cleaning cannot remove it, so the open itself has to
  // refuse.
  auto through = backend->open("link");
  ASSERT_FALSE(through) << "opened a folder through a link";
  EXPECT_TRUE(is(through.error(), kRefusedPath)) << through.error().text();
}

// The function supplies the suffix of each test's name, giving for example
// Roots/RootTest.ListGivesSortedNames/memory. Suffixes must be unique and made of letters, digits
// or underscores, which binds the names in openers.
INSTANTIATE_TEST_SUITE_P(Roots, RootTest, ::testing::ValuesIn(openers()),
                         [](const ::testing::TestParamInfo<Opener>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace alpha::platform
