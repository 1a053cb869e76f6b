// The files on absolute paths of an environment: the system's (in a temporary folder)
// and the memory environment, which must answer as the system does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "platform/env.h"
#include "platform/system_errors.h"
#include "support/matchers.h"
#include "support/memory_env.h"
#include "support/temp_dir.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace alpha::platform {
namespace {

using alpha::testing::errOf;

namespace fs = std::filesystem;

// A folder for one test in some environment. The test works through env(); it prepares
// and inspects the folder through the other calls, which do not go through env().
class Place {
 public:
  virtual ~Place() = default;
  virtual Env& env() = 0;
  // The absolute path of rel below the folder ("" for the folder itself).
  virtual std::string path(const std::string& rel) = 0;
  // Missing parent folders have to be made as well: tests write "full/inside" without creating
  // "full" first.
  virtual void write(const std::string& rel, const std::string& content) = 0;
  // The content, or "<missing>".
  virtual std::string read(const std::string& rel) = 0;
  virtual bool exists(const std::string& rel) = 0;
  virtual std::vector<std::string> list() = 0;
  // A FIFO at rel; false when none was made (Windows has none).
  virtual bool fifo(const std::string& rel) = 0;
};

class DiskPlace : public Place {
 public:
  Env& env() override { return systemEnv(); }
  std::string path(const std::string& rel) override {
    // make_preferred turns the forward slashes of rel into backslashes on Windows and changes
    // nothing elsewhere. The empty rel is handled apart, so that the folder's path gets no
    // trailing separator.
    return rel.empty() ? tmp_.path().string() : (tmp_.path() / fs::path(rel).make_preferred()).string();
  }
  void write(const std::string& rel, const std::string& content) override { tmp_.write(rel, content); }
  std::string read(const std::string& rel) override { return exists(rel) ? tmp_.read(rel) : "<missing>"; }
  bool exists(const std::string& rel) override {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link counts as existing. With ec a
    // failed query does not throw; its status counts as not existing.
    return fs::exists(fs::symlink_status(path(rel), ec));
  }
  std::vector<std::string> list() override {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp_.path())) out.push_back(e.path().filename().string());
    // directory_iterator gives no particular order, so the names are sorted to make the result
    // comparable.
    std::sort(out.begin(), out.end());
    return out;
  }
  bool fifo(const std::string& rel) override {
#ifdef _WIN32
    (void)rel;
    return false;
#else
    return ::mkfifo(path(rel).c_str(), 0600) == 0;
#endif
  }

 private:
  alpha::testing::TempDir tmp_;
};

class MemoryPlace : public Place {
 public:
  MemoryPlace() {
    // A constructor cannot use the ASSERT macros, which return from the function, so a failure is
    // recorded with EXPECT and the test goes on.
    Error err = env_.mkdirAll(path(""), 0700);
    EXPECT_FALSE(err) << err.text();
  }
  Env& env() override { return env_; }
  std::string path(const std::string& rel) override { return env_.absolutePath("/work/" + rel).value(); }
  void write(const std::string& rel, const std::string& content) override {
    Error err = env_.writeFile(path(rel), content);
    EXPECT_FALSE(err) << err.text();
  }
  std::string read(const std::string& rel) override {
    auto data = env_.readFile(path(rel));
    return data ? *data : "<missing>";
  }
  bool exists(const std::string& rel) override { return static_cast<bool>(env_.lstat(path(rel))); }
  std::vector<std::string> list() override {
    auto root = env_.openRoot(path(""));
    // A failure to open the folder comes back as a single entry with the error's text. A caller
    // that expects an empty list then fails instead of taking the failure for emptiness.
    return root ? (*root)->list(".").value() : std::vector<std::string>{"<" + root.error().text() + ">"};
  }
  // special returns an Error, so the negation is true when the entry was made.
  bool fifo(const std::string& rel) override { return !env_.special(path(rel)); }

 private:
  alpha::testing::MemoryEnv env_{systemEnv()};
};

struct Kind {
  const char* name;
  std::unique_ptr<Place> (*make)();
};

void PrintTo(const Kind& kind, std::ostream* os) { *os << kind.name; }

class EnvTest : public ::testing::TestWithParam<Kind> {
 protected:
  // Reads a file through the environment under test, unlike place->read. The buffer of 5 bytes is
  // small on purpose: "content" has 7, so it takes at least two rounds and shows that a handle
  // carries on where the last read ended.
  std::string slurp(const std::string& rel) {
    auto f = env.openRead(place->path(rel));
    if (!f) return "<" + f.error().text() + ">";
    std::string out;
    uint8_t buf[5];
    while (true) {
      auto n = (*f)->read(buf);
      if (!n) return "<" + n.error().text() + ">";
      if (*n == 0) return out;
      out.append(reinterpret_cast<const char*>(buf), *n);
    }
  }

  // Declared before env, which is a reference into the object held here; swapping the two would
  // read an unset pointer.
  std::unique_ptr<Place> place = GetParam().make();
  Env& env = place->env();
};

TEST_P(EnvTest, AbsoluteStatReplaceAndFreeSpace) {
  std::string dir = place->path("");

  // Neither "some" nor "name" has to exist: the ".." is resolved in the text, so "some/../name"
  // ends in "name" with "some" gone.
  auto abs = env.absolutePath("some/../name");
  ASSERT_TRUE(abs) << abs.error().text();
  EXPECT_TRUE(fs::path(*abs).is_absolute());
  EXPECT_EQ(fs::path(*abs).filename(), "name");
  EXPECT_EQ(abs->find(".."), std::string::npos);

  auto info = env.lstat(dir);
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_TRUE(info->isDirectory());
  EXPECT_FALSE(info->reparsePoint);
  EXPECT_TRUE(isNotExist(errOf(env.lstat(place->path("missing")))));

  place->write("a", "new");
  place->write("b", "old");
  EXPECT_FALSE(env.durableReplace(place->path("a"), place->path("b")));
  EXPECT_EQ(place->read("b"), "new");
  EXPECT_FALSE(place->exists("a"));
  // The first replace moved "a" away, so the same source is now missing and the call must say so.
  EXPECT_TRUE(isNotExist(env.durableReplace(place->path("a"), place->path("c"))));

  auto free = env.availableBytes(dir);
  ASSERT_TRUE(free) << free.error().text();
  EXPECT_GT(*free, 0u);
  // Asking for the space of a missing folder must fail; which error it is stays open.
  EXPECT_TRUE(errOf(env.availableBytes(place->path("missing"))));
}

TEST_P(EnvTest, CreateExclusiveMakesOnlyNewFiles) {
  auto made = env.createExclusive(place->path("new"), 0600);
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ((*made)->name(), place->path("new"));
  EXPECT_FALSE((*made)->write("first"));
  EXPECT_FALSE((*made)->sync());
  // The size is asked of the open handle before closing it: "first" has 5 bytes, all of which must
  // already be counted.
  EXPECT_EQ((*made)->info().value().size, 5u);
  EXPECT_FALSE((*made)->close());
  EXPECT_EQ(place->read("new"), "first");
#ifndef _WIN32
  // The mask keeps the permission bits and drops the file type bits that a system may store in
  // mode.
  EXPECT_EQ(env.lstat(place->path("new")).value().mode & 0777, 0600u);
#endif

  // The name is taken now. Besides the "already exists" answer, the content is read again, because
  // an open that truncated the file before refusing would also lose data.
  auto again = env.createExclusive(place->path("new"), 0600);
  ASSERT_FALSE(again);
  EXPECT_TRUE(isExist(again.error())) << again.error().text();
  EXPECT_EQ(place->read("new"), "first");

  // createExclusive makes no parent folders, so a missing one is reported as absence.
  auto parentless = env.createExclusive(place->path("nodir/f"), 0600);
  ASSERT_FALSE(parentless);
  EXPECT_TRUE(isNotExist(parentless.error())) << parentless.error().text();
}

TEST_P(EnvTest, OpenAppendCreatesThenAddsAtTheEnd) {
  // The first round finds no file and creates it, the second finds "one " and must add behind it,
  // giving "one two".
  for (const char* piece : {"one ", "two"}) {
    auto f = env.openAppend(place->path("log.txt"), 0600);
    ASSERT_TRUE(f) << f.error().text();
    EXPECT_FALSE((*f)->write(piece));
    EXPECT_FALSE((*f)->close());
  }
  EXPECT_EQ(place->read("log.txt"), "one two");

  // Two handles open at once both add at the end, never over each other.
  auto a = env.openAppend(place->path("log.txt"), 0600);
  auto b = env.openAppend(place->path("log.txt"), 0600);
  ASSERT_TRUE(a && b);
  // The handles take turns to expose one that keeps its own position. After " A" the file has 9
  // bytes; if the first handle stayed at 9, its " C" would land on the " B" written meanwhile and
  // the result would be "one two A C".
  EXPECT_FALSE((*a)->write(" A"));
  EXPECT_FALSE((*b)->write(" B"));
  EXPECT_FALSE((*a)->write(" C"));
  EXPECT_EQ(place->read("log.txt"), "one two A B C");
}

TEST_P(EnvTest, OpenReadReadsRegularFilesOnly) {
  place->write("f", "content");
  place->write("d/inner", "");
  EXPECT_EQ(slurp("f"), "content");
  auto reader = env.openRead(place->path("f"));
  ASSERT_TRUE(reader);
  // write returns an Error that is true on failure, so EXPECT_TRUE demands the refusal here.
  EXPECT_TRUE((*reader)->write("x")) << "opened for reading only";

  EXPECT_TRUE(isNotExist(errOf(env.openRead(place->path("missing")))));
  EXPECT_TRUE(errOf(env.openRead(place->path("d")))) << "a folder is no file to read";
  // The result is kept instead of asserted at once, because the system's place on Windows reports
  // false and the FIFO part is then left out.
  const bool fifo = place->fifo("p");
#ifndef _WIN32
  ASSERT_TRUE(fifo);
#endif
  if (fifo) {
    // Nobody writes to it: an open that waited for a writer would hang here.
    auto opened = env.openRead(place->path("p"));
    ASSERT_FALSE(opened) << "a FIFO was opened";
    EXPECT_TRUE(is(opened.error(), kNotAFile)) << opened.error().text();
    EXPECT_TRUE(errOf(env.openAppend(place->path("p"), 0600)));
  }
}

// Covers plain rename and remove: rename replaces an existing target, and remove takes files and
// empty folders but must not touch a folder that still holds something.
TEST_P(EnvTest, RenameAndRemove) {
  place->write("a", "new");
  place->write("b", "old");
  place->write("full/inside", "x");
  place->write("empty/gone", "");
  EXPECT_FALSE(env.rename(place->path("a"), place->path("b")));
  EXPECT_EQ(place->read("b"), "new");
  EXPECT_FALSE(place->exists("a"));
  EXPECT_TRUE(isNotExist(env.rename(place->path("a"), place->path("c"))));
  EXPECT_FALSE(place->exists("c"));

  EXPECT_FALSE(env.remove(place->path("b")));
  EXPECT_FALSE(place->exists("b"));
  EXPECT_TRUE(isNotExist(env.remove(place->path("b"))));
  // The file has to go first, since the folder can be removed only once it is empty.
  EXPECT_FALSE(env.remove(place->path("empty/gone")));
  EXPECT_FALSE(env.remove(place->path("empty")));
  EXPECT_FALSE(place->exists("empty"));
  // Which error a full folder gives is left open. It must be a failure and must not look like
  // absence, or a caller could believe the folder gone.
  Error full = env.remove(place->path("full"));
  EXPECT_TRUE(full);
  EXPECT_FALSE(isNotExist(full)) << full.text();
  EXPECT_EQ(place->read("full/inside"), "x");
}

TEST_P(EnvTest, MkdirAllCreatesMissingParentsAndNothingOverAFile) {
  place->write("f", "x");
  ASSERT_FALSE(env.mkdirAll(place->path("a/b/c"), 0700));
  for (const char* d : {"a", "a/b", "a/b/c"}) {
    SCOPED_TRACE(d);
    auto info = env.lstat(place->path(d));
    ASSERT_TRUE(info) << info.error().text();
    EXPECT_TRUE(info->isDirectory());
#ifndef _WIN32
    // Checked on each level, as the mode applies to the parents made on the way and not just to
    // the last folder.
    EXPECT_EQ(info->mode & 0777, 0700u);
#endif
  }
  EXPECT_FALSE(env.mkdirAll(place->path("a/b/c"), 0700)) << "existing folders are fine";
  EXPECT_FALSE(env.mkdirAll(place->path("a/b/c/"), 0700)) << "a trailing separator too";
  EXPECT_FALSE(env.mkdirAll(place->path(""), 0700));
  // "f" is blocked by a file at the name itself, "f/g" by a file where a parent should be. Both
  // must answer "already exists", although a plain POSIX mkdir says ENOTDIR in the second case.
  for (const char* blocked : {"f", "f/g"}) {
    SCOPED_TRACE(blocked);
    Error err = env.mkdirAll(place->path(blocked), 0700);
    EXPECT_TRUE(isExist(err)) << err.text();
    EXPECT_FALSE(isNotExist(err));
  }
  EXPECT_EQ(place->read("f"), "x");
}

// A name the system cannot take exactly is refused, never cut short or replaced by a
// similar one.
TEST_P(EnvTest, NamesAreTakenExactlyOrRefused) {
  // Joined as bytes: a path object would take them for text of the code page.
  const std::string dir = place->path("") + "/";
  // The explicit length of 8 keeps the zero byte inside the string; without it the constructor
  // would stop there and build the ordinary name "cut".
  std::vector<std::string> bad = {dir + std::string("cut\0tail", 8)};
#ifdef _WIN32
  // Neither name is valid UTF-8: the byte ff does not occur in it at all, and c3 starts a two-byte
  // sequence that has no second byte. They are tried only on Windows, as POSIX systems take names
  // as plain bytes.
  bad.push_back(dir + "bad\xff");
  bad.push_back(dir + "half\xc3");
#endif
  for (const auto& p : bad) {
    SCOPED_TRACE(p);
    EXPECT_TRUE(errOf(env.createExclusive(p, 0600)));
    EXPECT_TRUE(errOf(env.openAppend(p, 0600)));
    EXPECT_TRUE(env.mkdirAll(p, 0700));
    EXPECT_TRUE(errOf(env.lstat(p)));
  }
  // A call that cut the name at the zero byte would have left an entry "cut" here.
  EXPECT_TRUE(place->list().empty()) << "something was made under another name";
}

// What callers above the platform ask of a failure, whatever wraps it and whichever
// system made it.
TEST(SystemErrorKinds, FoundThroughWrappingAndJoiningOnTheirOwnSystemOnly) {
  // exist and sharing are the answers expected of isExist and isSharingViolation; no row expects
  // both.
  struct Case {
    const char* name;
    Error err;
    bool exist;
    bool sharing;
  };
  // A number means something only together with the system it came from. 32 is a sharing violation
  // as a Win32 code but EPIPE as an errno, so the predicates must look at both. The row with the
  // bare text "already exists" shows that the wording does not count.
  const Case cases[] = {
      {"EEXIST", errnoError(EEXIST, "mkdir a"), true, false},
      {"ERROR_FILE_EXISTS", win32Error(80, "create a"), true, false},
      {"ERROR_ALREADY_EXISTS", win32Error(183, "mkdir a"), true, false},
      {"wrapped", errorf("write a: %w", win32Error(183, "mkdir a")), true, false},
      {"ERROR_SHARING_VIOLATION", win32Error(32, "rename a b"), false, true},
      {"ERROR_LOCK_VIOLATION", win32Error(33, "lock a"), false, true},
      {"joined after another", join(errnoError(ENOENT, "x"), win32Error(33, "lock a")), false, true},
      {"EPIPE has the number of a sharing violation", errnoError(32, "write"), false, false},
      {"errno 80 is no Win32 80", errnoError(80, "x"), false, false},
      {"Win32 17 is no EEXIST", win32Error(EEXIST, "x"), false, false},
      {"missing", errnoError(ENOENT, "open a"), false, false},
      {"no system error", Error::make("already exists"), false, false},
      {"success", Error(), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isExist(c.err), c.exist) << c.err.text();
    EXPECT_EQ(isSharingViolation(c.err), c.sharing) << c.err.text();
  }
}

// Runs each EnvTest once per kind. The last lambda supplies the suffix, so a test appears as
// Envs/EnvTest.RenameAndRemove/memory and can be filtered by environment.
INSTANTIATE_TEST_SUITE_P(
    Envs, EnvTest,
    ::testing::Values(Kind{"system", [] { return std::unique_ptr<Place>(std::make_unique<DiskPlace>()); }},
                      Kind{"memory", [] { return std::unique_ptr<Place>(std::make_unique<MemoryPlace>()); }}),
    [](const ::testing::TestParamInfo<Kind>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace alpha::platform
