#include <malloc.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <new>
#include <sstream>

#include "alphaplan/installer.h"
#include "alphaplan/paths.h"
#include "alphaplan/slot_plan.h"
#include "alphaplan/update.h"
#include "crypto/sha256.h"
#include "platform/env.h"
#include "support/temp_dir.h"
#include "tools/release.h"

// ---- spies on the program's memory and flushes ----
//
// This test program replaces the global allocation functions and fsync, so that a test
// can see what the release tool leaves in the blocks it frees and which files it flushes.

namespace {

// While a FreedMemory scope is open, every block given back through operator delete is
// copied here before it is freed, so the test can search what the heap was left holding.
struct FreedLog {
  std::mutex mu;
  std::atomic<bool> on{false};
  bool overflow = false;
  size_t used = 0;
  static constexpr size_t kSize = 64 << 20;
  char bytes[kSize];
};
FreedLog& freedLog() {
  // Made without operator new, which would call back into this log.
  static FreedLog* log = new (std::calloc(1, sizeof(FreedLog))) FreedLog;
  return *log;
}

void noteFreed(void* p) {
  if (p == nullptr) return;
  FreedLog& log = freedLog();
  if (!log.on.load(std::memory_order_relaxed)) return;
  const size_t n = malloc_usable_size(p);
  std::lock_guard lock(log.mu);
  if (log.used + n > FreedLog::kSize) {
    log.overflow = true;
    return;
  }
  std::memcpy(log.bytes + log.used, p, n);
  log.used += n;
}

void* allocate(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void release(void* p) {
  noteFreed(p);
  std::free(p);
}

// The paths of the files and folders flushed with fsync or fdatasync, in order.
std::mutex syncedMu;
std::vector<std::string> synced;

}  // namespace

void* operator new(size_t n) { return allocate(n); }
void* operator new[](size_t n) { return allocate(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return std::malloc(n ? n : 1); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return std::malloc(n ? n : 1); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, size_t) noexcept { release(p); }
void operator delete[](void* p, size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }

namespace {
void noteSynced(int fd) {
  char link[64], target[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n > 0) {
    std::lock_guard lock(syncedMu);
    synced.emplace_back(target, static_cast<size_t>(n));
  }
}
}  // namespace

// A file's data is flushed with either call; both count.
extern "C" int fsync(int fd) {
  noteSynced(fd);
  return static_cast<int>(::syscall(SYS_fsync, fd));
}
extern "C" int fdatasync(int fd) {
  noteSynced(fd);
  return static_cast<int>(::syscall(SYS_fdatasync, fd));
}

namespace alpha::release {
namespace {

// Records the blocks freed while it lives; found() searches them afterwards.
class FreedMemory {
 public:
  FreedMemory() {
    FreedLog& log = freedLog();
    std::lock_guard lock(log.mu);
    log.used = 0;
    log.overflow = false;
    log.on = true;
  }
  ~FreedMemory() { stop(); }
  void stop() { freedLog().on = false; }
  bool overflowed() const { return freedLog().overflow; }
  bool found(std::string_view needle) const {
    const FreedLog& log = freedLog();
    return std::search(log.bytes, log.bytes + log.used, needle.begin(), needle.end()) != log.bytes + log.used;
  }
};

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

Outcome tool(std::vector<std::string> args) {
  std::ostringstream out, err;
  int status = run(platform::systemEnv(), args, out, err);
  return {status, out.str(), err.str()};
}

struct Origin {
  testing::TempDir dir;
  std::string key = (dir / "signing.key").string();
  std::string publicHex;
  Origin() {
    Outcome o = tool({"keygen", "--key", key});
    EXPECT_EQ(o.status, 0) << o.err;
    publicHex = o.out.substr(0, o.out.find('\n'));
    dir.write("release/Nimbaroca.exe", "game");
    dir.write("release/data/a.pak", "same");
    dir.write("release/data/B.pak", "same");
  }
  Outcome publish(int64_t sequence, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"publish",
                                     "--key",
                                     key,
                                     "--release-dir",
                                     (dir / "release").string(),
                                     "--origin",
                                     (dir / "origin").string(),
                                     "--base-url",
                                     "https://cdn.example:8443/alpha/",
                                     "--sequence",
                                     std::to_string(sequence),
                                     "--name",
                                     "r" + std::to_string(sequence)};
    args.insert(args.end(), extra.begin(), extra.end());
    return tool(args);
  }
  Outcome verify() { return tool({"verify", "--origin", (dir / "origin").string(), "--public", publicHex}); }
  Outcome kit(const std::string& out, std::vector<std::string> key = {}) {
    if (key.empty()) key = {"--public", publicHex};
    std::vector<std::string> args = {
        "kit",   "--release-dir",     (dir / "release").string(), "--origin", (dir / "origin").string(),
        "--out", (dir / out).string()};
    args.insert(args.end(), key.begin(), key.end());
    return tool(args);
  }
};

mode_t modeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST(ReleaseTool, KeygenWritesAPrivateKeyOnce) {
  Origin o;
  EXPECT_EQ(o.publicHex.size(), 64u);
  struct stat st {};
  ASSERT_EQ(::stat(o.key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(tool({"public", "--key", o.key}).out, o.publicHex + "\n");
  EXPECT_EQ(tool({"keygen", "--key", o.key}).status, 1);
  EXPECT_EQ(tool({"public", "--key", o.key}).out, o.publicHex + "\n");
}

TEST(ReleaseTool, PublishedOriginVerifiesInTheEngine) {
  Origin o;
  Outcome p = o.publish(5, {"--min-launcher", "12"});
  ASSERT_EQ(p.status, 0) << p.err;
  EXPECT_NE(p.out.find("new_objects=2"), std::string::npos) << p.out;  // a.pak and B.pak share content

  auto key = *hexDecode(o.publicHex);
  std::string doc = o.dir.read("origin/.release.json");
  alphaplan::Manifest m;
  std::string digest;
  ASSERT_FALSE(alphaplan::verifyCatalog(asBytes(doc), key, std::chrono::system_clock::now(), 0, true, &digest, m,
                                        [](std::string_view p) { return alphaplan::SafePath(p); }));
  EXPECT_EQ(m.Sequence, 5);
  EXPECT_EQ(m.MinLauncher, 12);
  EXPECT_EQ(m.Channel, "alpha");
  ASSERT_EQ(m.Files.size(), 3u);
  EXPECT_EQ(m.Files[0].Path, "Nimbaroca.exe");
  EXPECT_EQ(m.Files[1].URL, "https://cdn.example:8443/alpha/files/" + sha256Hex(asBytes(std::string("same"))));
  EXPECT_EQ(o.dir.read("origin/files/" + m.Files[1].SHA256), "same");

  alphaplan::releaseHead head;
  std::string headDoc = o.dir.read("origin/.release.head.json");
  ASSERT_FALSE(alphaplan::verifyReleaseHead(asBytes(headDoc), key, std::chrono::system_clock::now(), head));
  EXPECT_EQ(head.Anchor, (alphaplan::Anchor{5, digest}));
  EXPECT_EQ(head.EnvelopeSHA256, sha256Hex(asBytes(doc)));
  EXPECT_EQ(head.EnvelopeSize, static_cast<int64_t>(doc.size()));

  Outcome v = o.verify();
  EXPECT_EQ(v.status, 0) << v.err;
  EXPECT_NE(v.out.find("sequence=5"), std::string::npos);
}

TEST(ReleaseTool, SequencesOnlyGrowAndContentIsStoredOnce) {
  Origin o;
  ASSERT_EQ(o.publish(5).status, 0);
  Outcome again = o.publish(5);
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("not above"), std::string::npos) << again.err;
  Outcome next = o.publish(6);
  ASSERT_EQ(next.status, 0) << next.err;
  EXPECT_NE(next.out.find("new_objects=0"), std::string::npos) << next.out;
}

TEST(ReleaseTool, VerifyFindsWhatIsWrongWithAnOrigin) {
  Origin o;
  ASSERT_EQ(o.publish(5).status, 0);
  const std::string game = "origin/files/" + sha256Hex(asBytes(std::string("game")));
  o.dir.write(game, "gamf");
  EXPECT_EQ(o.verify().status, 1);
  o.dir.write(game, "game");
  ASSERT_EQ(o.verify().status, 0);

  Origin other;
  EXPECT_EQ(tool({"verify", "--origin", (o.dir / "origin").string(), "--public", other.publicHex}).status, 1);
  // A head left over from another publication is reported.
  ASSERT_EQ(other.publish(9).status, 0);
  std::filesystem::copy_file(other.dir / "origin/.release.head.json", o.dir / "origin/.release.head.json",
                             std::filesystem::copy_options::overwrite_existing);
  EXPECT_EQ(o.verify().status, 1);
  // Past its expiry the manifest no longer verifies.
  std::string later = std::to_string(alphaplan::unixSeconds(std::chrono::system_clock::now()) + 31 * 86400);
  EXPECT_EQ(
      tool({"verify", "--origin", (other.dir / "origin").string(), "--public", other.publicHex, "--now", later}).status,
      1);
}

TEST(ReleaseTool, RefusesWhatALauncherWouldRefuse) {
  struct Case {
    const char* name;
    std::string file;
    std::vector<std::string> extra;
  };
  const Case cases[] = {
      {"unmanaged top-level file", "stray.txt", {}},
      {"refused folder", "data/logs/x.txt", {}},
      {"bad release name", "", {"--name", "a b"}},
      {"validity over 30 days", "", {"--valid-for", "2592001"}},
      {"http base URL", "", {"--base-url", "http://cdn.example"}},
  };
  for (const Case& c : cases) {
    Origin o;
    if (!c.file.empty()) o.dir.write("release/" + c.file, "x");
    std::vector<std::string> args = {"publish",
                                     "--key",
                                     o.key,
                                     "--release-dir",
                                     (o.dir / "release").string(),
                                     "--origin",
                                     (o.dir / "origin").string(),
                                     "--sequence",
                                     "1"};
    bool hasName = false, hasBase = false;
    for (const auto& e : c.extra) hasName |= e == "--name", hasBase |= e == "--base-url";
    if (!hasName) args.insert(args.end(), {"--name", "r1"});
    if (!hasBase) args.insert(args.end(), {"--base-url", "https://cdn.example"});
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    Outcome out = tool(args);
    EXPECT_EQ(out.status, 1) << c.name << ": " << out.err;
    EXPECT_FALSE(std::filesystem::exists(o.dir / "origin/.release.json")) << c.name;
  }
}

TEST(ReleaseTool, KitIsAnInstallationTheLauncherStandsOn) {
  Origin o;
  ASSERT_EQ(o.publish(5).status, 0);
  // Files that are not part of the release stay out of the kit.
  o.dir.write("release/notes.txt", "draft");
  Outcome k = o.kit("kit");
  ASSERT_EQ(k.status, 0) << k.err;
  EXPECT_NE(k.out.find("files=3 bytes=12"), std::string::npos) << k.out;

  EXPECT_EQ(o.dir.read("kit/Nimbaroca.exe"), "game");
  EXPECT_EQ(o.dir.read("kit/data/a.pak"), "same");
  EXPECT_EQ(o.dir.read("kit/data/B.pak"), "same");
  EXPECT_FALSE(std::filesystem::exists(o.dir / "kit/notes.txt"));
  EXPECT_EQ(o.dir.read("kit/.update/base.release.json"), o.dir.read("origin/.release.json"));
  EXPECT_EQ(modeOf(o.dir / "kit/.update"), 0700u);
  EXPECT_EQ(modeOf(o.dir / "kit/.update/base.release.json"), 0600u);
  EXPECT_FALSE(std::filesystem::exists(o.dir / "kit/.update/base.release.json.tmp"));

  // The launcher's view: the kit's base is the published release, trusted as unpacked.
  auto key = *hexDecode(o.publicHex);
  auto in = alphaplan::OpenSlotInstaller(platform::systemEnv(), (o.dir / "kit").string(), key,
                                         {"https://cdn.example:8443"}, [](std::string_view) { return true; });
  ASSERT_TRUE(in) << in.error().text();
  alphaplan::Manifest m;
  alphaplan::slotBaseResult base;
  ASSERT_FALSE(alphaplan::slotBase(**in, m, base));
  EXPECT_TRUE(base.trustKit);
  std::string published = o.dir.read("origin/.release.json");
  alphaplan::Manifest check;
  std::string digest;
  ASSERT_FALSE(alphaplan::verifyCatalog(asBytes(published), key, std::chrono::system_clock::now(), 0, true, &digest,
                                        check, [](std::string_view p) { return alphaplan::SafePath(p); }));
  EXPECT_EQ(base.state.Active.Anchor, (alphaplan::Anchor{5, digest}));
  EXPECT_EQ(base.state.Active.Release, ".");
  EXPECT_EQ(m.Files.size(), 3u);
  EXPECT_FALSE((*in)->Close());

  // The signing key serves as well as the public key, and an existing empty folder as
  // well as a new one.
  std::filesystem::create_directories(o.dir / "empty");
  k = o.kit("empty", {"--key", o.key});
  EXPECT_EQ(k.status, 0) << k.err;
  EXPECT_EQ(o.dir.read("empty/.update/base.release.json"), published);
}

TEST(ReleaseTool, KitRefusesAndLeavesNothingBehind) {
  struct Case {
    const char* name;
    std::function<void(Origin&)> setup;
    std::vector<std::string> key;  // empty: the origin's public key
  };
  const Case cases[] = {
      {"non-empty output folder", [](Origin& o) { o.dir.write("kit/alpha.ini", "[x]"); }, {}},
      {"output is a file", [](Origin& o) { o.dir.write("kit", "x"); }, {}},
      {"release file with other content of the same size",
       [](Origin& o) { o.dir.write("release/data/a.pak", "samf"); },
       {}},
      {"release file of another size", [](Origin& o) { o.dir.write("release/data/a.pak", "same!"); }, {}},
      {"release file missing", [](Origin& o) { std::filesystem::remove(o.dir / "release/data/a.pak"); }, {}},
      {"release file is a link",
       [](Origin& o) {
         std::filesystem::remove(o.dir / "release/data/a.pak");
         std::filesystem::create_symlink(o.dir / "release/data/B.pak", o.dir / "release/data/a.pak");
       },
       {}},
      {"manifest of another key", [](Origin&) {}, {"--public", std::string(64, '1')}},
      {"expired manifest",
       [](Origin& o) {
         std::filesystem::remove_all(o.dir / "origin");
         ASSERT_EQ(o.publish(6, {"--issued-at", "1000000000", "--valid-for", "60"}).status, 0);
       },
       {}},
      {"no origin", [](Origin& o) { std::filesystem::remove_all(o.dir / "origin"); }, {}},
  };
  for (const Case& c : cases) {
    Origin o;
    ASSERT_EQ(o.publish(5).status, 0);
    c.setup(o);
    const bool existed = std::filesystem::exists(o.dir / "kit");
    const bool wasFile = existed && !std::filesystem::is_directory(o.dir / "kit");
    Outcome k = o.kit("kit", c.key);
    EXPECT_EQ(k.status, 1) << c.name << ": " << k.err;
    EXPECT_FALSE(k.err.empty()) << c.name;
    EXPECT_FALSE(std::filesystem::exists(o.dir / "kit/.update")) << c.name;
    if (!existed) {
      EXPECT_FALSE(std::filesystem::exists(o.dir / "kit")) << c.name;
    } else if (!wasFile) {
      EXPECT_EQ(o.dir.read("kit/alpha.ini"), "[x]") << c.name;
      EXPECT_EQ(std::distance(std::filesystem::directory_iterator(o.dir / "kit"), {}), 1) << c.name;
    }
  }
}

TEST(ReleaseTool, SeedIsNotLeftInFreedMemory) {
  struct Case {
    const char* name;
    // Runs the command; returns the key file whose seed must not be found.
    std::function<std::string(Origin&)> command;
  };
  const Case cases[] = {
      {"keygen",
       [](Origin& o) {
         const std::string key = (o.dir / "new.key").string();
         EXPECT_EQ(tool({"keygen", "--key", key}).status, 0);
         return key;
       }},
      {"public",
       [](Origin& o) {
         EXPECT_EQ(tool({"public", "--key", o.key}).status, 0);
         return o.key;
       }},
      {"publish",
       [](Origin& o) {
         EXPECT_EQ(o.publish(5).status, 0);
         return o.key;
       }},
      {"kit with the signing key",
       [](Origin& o) {
         EXPECT_EQ(o.kit("kit", {"--key", o.key}).status, 0);
         return o.key;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Origin o;
    ASSERT_EQ(o.publish(4).status, 0);
    std::string key;
    {
      FreedMemory freed;
      key = c.command(o);
      freed.stop();
      ASSERT_FALSE(freed.overflowed());
      const std::string hex = o.dir.read(std::filesystem::path(key).filename().string()).substr(0, 64);
      auto seed = hexDecode(hex);
      ASSERT_TRUE(seed && seed->size() == 32) << hex;
      EXPECT_FALSE(freed.found(hex)) << "the seed's hex text is in a freed block";
      EXPECT_FALSE(freed.found(asText(*seed))) << "the seed's bytes are in a freed block";
    }
  }
}

TEST(ReleaseTool, PublishSignsTheDigestOfWhatItStored) {
  // A file rewritten between its first reading and its copy would otherwise be stored
  // under the digest of its earlier content, and every launcher would refuse it.
  Origin o;
  PublishOptions opts;
  opts.ReleaseDir = (o.dir / "release").string();
  opts.OriginDir = (o.dir / "origin").string();
  opts.BaseURL = "https://cdn.example";
  opts.Sequence = 1;
  opts.Release = "r1";
  opts.IssuedAt = alphaplan::unixSeconds(std::chrono::system_clock::now());
  opts.ExpiresAt = opts.IssuedAt + 3600;
  opts.BeforeStore = [&](const std::string& path) {
    if (path.ends_with("Nimbaroca.exe")) o.dir.write("release/Nimbaroca.exe", "gamf");
  };
  auto seed = loadSeed(platform::systemEnv(), o.key);
  ASSERT_TRUE(seed);
  auto published = publish(platform::systemEnv(), opts, *seed);
  ASSERT_FALSE(published) << "a file that changed while it was published was signed";
  EXPECT_NE(published.error().text().find("changed while"), std::string::npos) << published.error().text();
  EXPECT_FALSE(std::filesystem::exists(o.dir / "origin/.release.json"));
  // Every object that is there holds the content its name says.
  for (const auto& e : std::filesystem::directory_iterator(o.dir / "origin/files")) {
    EXPECT_EQ(sha256Hex(asBytes(o.dir.read("origin/files/" + e.path().filename().string()))),
              e.path().filename().string());
  }
  // Once the folder is still, the same publication goes through.
  opts.BeforeStore = nullptr;
  published = publish(platform::systemEnv(), opts, *seed);
  ASSERT_TRUE(published) << published.error().text();
  EXPECT_EQ(o.dir.read("origin/files/" + sha256Hex(asBytes(std::string("gamf")))), "gamf");
}

TEST(ReleaseTool, PublishFlushesObjectsBeforeItSigns) {
  Origin o;
  {
    std::lock_guard lock(syncedMu);
    synced.clear();
  }
  Outcome p = o.publish(5);
  ASSERT_EQ(p.status, 0) << p.err;
  std::vector<std::string> flushed;
  {
    std::lock_guard lock(syncedMu);
    flushed = synced;
  }
  const std::string files = std::filesystem::canonical(o.dir / "origin/files").string();
  const std::string manifestTmp = std::filesystem::canonical(o.dir / "origin").string() + "/.release.json.tmp";
  auto manifest = std::find(flushed.begin(), flushed.end(), manifestTmp);
  ASSERT_NE(manifest, flushed.end()) << "the manifest is flushed";
  size_t objects = 0;
  bool folder = false;
  for (auto it = flushed.begin(); it != manifest; ++it) {
    if (it->starts_with(files + "/")) ++objects;
    if (*it == files) folder = true;
  }
  EXPECT_EQ(objects, 2u) << "each new object is on disk before the manifest is written";
  EXPECT_TRUE(folder) << "the objects' folder is flushed before the manifest is written";
}

TEST(ReleaseTool, UsageErrors) {
  const std::vector<std::string> cases[] = {
      {},
      {"sign"},
      {"keygen"},
      {"keygen", "--key"},
      {"keygen", "--key", "a", "--key", "b"},
      {"publish", "--key", "k"},
      {"publish", "--key", "k", "--release-dir", "r", "--origin", "o", "--base-url", "https://h", "--sequence", "x",
       "--name", "n"},
      {"publish", "--key", "k", "--release-dir", "r", "--origin", "o", "--base-url", "https://h", "--sequence", "1",
       "--name", "n", "--issued-at", "9223372036854775807", "--valid-for", "1"},
      {"publish", "--key", "k", "--release-dir", "r", "--origin", "o", "--base-url", "https://h", "--sequence", "1",
       "--name", "n", "--issued-at", "-9223372036854775808", "--valid-for", "-1"},
      {"publish", "--key", "k", "--release-dir", "r", "--origin", "o", "--base-url", "https://h", "--sequence", "1",
       "--name", "n", "--issued-at", "9223372036854775000"},
      {"verify", "--origin", "o", "--public", "00"},
      {"inspect", "--origin", "o", "--public", std::string(64, '0'), "--now", "1"},
      {"kit", "--release-dir", "r", "--origin", "o", "--out", "k"},
      {"kit", "--release-dir", "r", "--origin", "o", "--out", "k", "--key", "f", "--public", std::string(64, '0')},
      {"kit", "--release-dir", "r", "--origin", "o", "--public", std::string(64, '0')},
  };
  for (const auto& args : cases) {
    std::string line;
    for (const auto& a : args) line += a + " ";
    SCOPED_TRACE(line);
    Outcome o = tool(args);
    EXPECT_EQ(o.status, 2);
    EXPECT_NE(o.err.find("usage:"), std::string::npos);
    EXPECT_TRUE(o.out.empty());
  }
}

TEST(ReleaseTool, ProgramExitStatus) {
  auto status = [](const std::string& args) {
    int s = std::system((std::string(ALPHA_RELEASE_PROGRAM) + " " + args + " >/dev/null 2>&1").c_str());
    return WIFEXITED(s) ? WEXITSTATUS(s) : -1;
  };
  EXPECT_EQ(status("help"), 0);
  EXPECT_EQ(status(""), 2);
  EXPECT_EQ(status("public --key /nonexistent/key"), 1);
}

}  // namespace
}  // namespace alpha::release
