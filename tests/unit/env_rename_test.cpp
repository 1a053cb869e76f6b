// The move that never replaces, in the system's environment (a temporary folder) and in
// the memory environment, which must answer as the system does.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>

#include "platform/env.h"
#include "platform/system_errors.h"
#include "support/memory_env.h"
#include "support/temp_dir.h"

namespace alpha::platform {
namespace {

namespace fs = std::filesystem;

// A folder in some environment, prepared and read through the environment itself.
class Folder {
 public:
  virtual ~Folder() = default;
  virtual Env& env() = 0;
  virtual std::string dir() = 0;
  // A link at rel leading nowhere; false when this environment cannot make one here.
  virtual bool danglingLink(const std::string& rel) = 0;

  // Joins with a forward slash in both environments, on Windows too; rel is appended as it stands.
  std::string path(const std::string& rel) { return dir() + "/" + rel; }
  // rel must still be free, because createExclusive refuses a taken name. An Error is true when it
  // holds a failure, so ASSERT_FALSE means success here. A failed ASSERT leaves this helper but
  // not the test that called it.
  void write(const std::string& rel, const std::string& content) {
    auto f = env().createExclusive(path(rel), 0600);
    ASSERT_TRUE(f) << f.error().text();
    ASSERT_FALSE((*f)->write(content));
    ASSERT_FALSE((*f)->close());
  }
  // The content, "<folder>", "<link>" or "<missing>".
  std::string read(const std::string& rel) {
    // lstat looks at the entry itself, so a link leading nowhere is reported as "<link>" and not
    // as "<missing>".
    auto info = env().lstat(path(rel));
    if (!info) return isNotExist(info.error()) ? "<missing>" : "<" + info.error().text() + ">";
    if (info->isDirectory()) return "<folder>";
    if (info->kind == FileKind::Symlink || info->reparsePoint) return "<link>";
    auto f = env().openRead(path(rel));
    if (!f) return "<" + f.error().text() + ">";
    std::string out;
    uint8_t buf[64];
    // Reads until a round yields zero bytes, so contents longer than the buffer and short reads
    // are put together correctly.
    for (;;) {
      auto n = (*f)->read(buf);
      if (!n) return "<" + n.error().text() + ">";
      if (*n == 0) return out;
      out.append(reinterpret_cast<const char*>(buf), *n);
    }
  }
};

class DiskFolder : public Folder {
 public:
  Env& env() override { return systemEnv(); }
  std::string dir() override { return tmp_.path().string(); }
  bool danglingLink(const std::string& rel) override {
#ifdef _WIN32
    (void)rel;  // links need a privilege Wine and most users lack
    return false;
#else
    std::error_code ec;
    // Nothing is made under the name "nowhere", which leaves the link dangling. The overload with
    // ec does not throw on failure; the test then skips the row.
    fs::create_symlink(tmp_.path() / "nowhere", tmp_.path() / rel, ec);
    return !ec;
#endif
  }

 private:
  alpha::testing::TempDir tmp_;
};

class MemoryFolder : public Folder {
 public:
  // The folder must exist before a test creates files below it. env_ is already built when this
  // body runs, so dir() can use it.
  MemoryFolder() { EXPECT_FALSE(env_.mkdirAll(dir(), 0700)); }
  Env& env() override { return env_; }
  std::string dir() override { return env_.absolutePath("/work").value(); }
  bool danglingLink(const std::string& rel) override { return !env_.symlink(path(rel)); }

 private:
  alpha::testing::MemoryEnv env_{systemEnv()};
};

struct Kind {
  const char* name;
  std::unique_ptr<Folder> (*make)();
};

// GoogleTest finds this by argument-dependent lookup and shows the name instead of the raw bytes
// of the struct.
void PrintTo(const Kind& kind, std::ostream* os) { *os << kind.name; }

class EnvRenameTest : public ::testing::TestWithParam<Kind> {
 protected:
  // Must stay above env: members are initialised in the order of declaration, and env refers into
  // the object this pointer owns.
  std::unique_ptr<Folder> folder = GetParam().make();
  Env& env = folder->env();
};

// Runs one move per state of the target name. Only the free name may be moved to; in the other
// rows the call must report "already exists" and leave both the source and what stands at the
// target as they were.
TEST_P(EnvRenameTest, RenameNoReplaceMovesOnlyToAFreeName) {
  enum class At { Nothing, File, Folder, Link };
  struct Case {
    const char* name;
    At at;
    const char* after;  // what "to" holds afterwards
  };
  const Case cases[] = {
      {"free name", At::Nothing, "nuevo"},
      {"a file", At::File, "del juego"},
      {"an empty folder", At::Folder, "<folder>"},
      {"a link leading nowhere", At::Link, "<link>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row has its own pair of names, such as "from a file" and "to a file", so all rows can
    // share one folder without meeting the leftovers of earlier ones.
    const std::string from = std::string("from ") + c.name;
    const std::string to = std::string("to ") + c.name;
    folder->write(from, "nuevo");
    switch (c.at) {
      case At::Nothing: break;
      case At::File: folder->write(to, "del juego"); break;
      case At::Folder: ASSERT_FALSE(env.mkdirAll(folder->path(to), 0700)); break;
      case At::Link:
        // The continue belongs to the for loop: it skips the whole row, checks included, where no
        // link can be made.
        if (!folder->danglingLink(to)) continue;
        break;
    }
    Error err = env.renameNoReplace(folder->path(from), folder->path(to));
    if (c.at == At::Nothing) {
      EXPECT_FALSE(err) << err.text();
      EXPECT_EQ(folder->read(from), "<missing>");
    } else {
      EXPECT_TRUE(isExist(err)) << err.text();
      EXPECT_EQ(folder->read(from), "nuevo");
    }
    EXPECT_EQ(folder->read(to), c.after);
  }
}

// The target is checked as well, because an implementation that first reserved the new name could
// leave an empty file there.
TEST_P(EnvRenameTest, RenameNoReplaceOfAMissingFileCreatesNothing) {
  Error err = env.renameNoReplace(folder->path("from"), folder->path("to"));
  EXPECT_TRUE(isNotExist(err)) << err.text();
  EXPECT_EQ(folder->read("to"), "<missing>");
}

// The lambdas name unique_ptr<Folder> as their result so that they convert to the plain function
// pointer in Kind; make_unique alone would give a pointer to the derived type.
INSTANTIATE_TEST_SUITE_P(
    Envs, EnvRenameTest,
    ::testing::Values(Kind{"system", [] { return std::unique_ptr<Folder>(std::make_unique<DiskFolder>()); }},
                      Kind{"memory", [] { return std::unique_ptr<Folder>(std::make_unique<MemoryFolder>()); }}),
    [](const ::testing::TestParamInfo<Kind>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace alpha::platform
