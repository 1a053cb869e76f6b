/*
 * Runs the release tool's commands in process through run() and checks their exit status, their
 * output and the files they leave, often by reading those back with the verifying functions of
 * alphaplan. Most tests make an Origin, which creates a key and a small release folder, then
 * publish, change something and run verify, kit or publish again. The replaced operator delete and
 * fsync feed two logs shared by the whole program. A FreedMemory scope resets and switches on the
 * first; a test clears the second before a command and copies it afterwards, so neither may be
 * used by two tests at once.
 */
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
#include <map>
#include <mutex>
#include <new>
#include <sstream>

#include "alphaplan/installer.h"
#include "alphaplan/paths.h"
#include "alphaplan/slot_plan.h"
#include "alphaplan/update.h"
#include "base/format.h"
#include "crypto/sha256.h"
#include "platform/env.h"
#include "support/pack_fixture.h"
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
  // Held while a block is appended and while a new scope resets the log, since blocks can be freed
  // on several threads.
  std::mutex mu;
  // Atomic, so that a delete outside a recording scope can return without taking the lock.
  std::atomic<bool> on{false};
  // Set when a block did not fit. From then on a search that finds nothing proves nothing, so the
  // test checks this flag first.
  bool overflow = false;
  size_t used = 0;
  // 64 << 20 is 67,108,864 bytes, the total that one scope can record.
  static constexpr size_t kSize = 64 << 20;
  char bytes[kSize];
};
// The log is neither destroyed nor freed, so blocks deleted while the program shuts down still
// find it. The constructor sets the members that have initialisers and leaves bytes as calloc
// returned it.
FreedLog& freedLog() {
  // Made without operator new, which would call back into this log.
  static FreedLog* log = new (std::calloc(1, sizeof(FreedLog))) FreedLog;
  return *log;
}

// Appends the whole block to the log. It must not allocate or free through the replaced operators
// while it holds the lock, or it would come back here and wait for itself.
void noteFreed(void* p) {
  if (p == nullptr) return;
  FreedLog& log = freedLog();
  if (!log.on.load(std::memory_order_relaxed)) return;
  // The usable size can be larger than the size asked for; copying all of it also catches data in
  // the tail of the block.
  const size_t n = malloc_usable_size(p);
  std::lock_guard lock(log.mu);
  // A block that does not fit is left out whole rather than cut, and the flag records that the log
  // has a gap.
  if (log.used + n > FreedLog::kSize) {
    log.overflow = true;
    return;
  }
  std::memcpy(log.bytes + log.used, p, n);
  log.used += n;
}

void* allocate(size_t n) {
  // malloc(0) may return null without having failed. Asking for at least one byte makes null mean
  // out of memory.
  void* p = std::malloc(n ? n : 1);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void release(void* p) {
  // The copy has to come before free(), after which the block's bytes may no longer be read.
  noteFreed(p);
  std::free(p);
}

// The paths of the files and folders flushed with fsync or fdatasync, in order.
std::mutex syncedMu;
// Guarded by syncedMu. The log runs from program start and grows with each flush, so a test clears
// it just before the command it wants to watch.
std::vector<std::string> synced;

}  // namespace

// The replacements come as a set: whatever these return is malloc memory, so each form of delete
// below can hand it to free().
void* operator new(size_t n) { return allocate(n); }
void* operator new[](size_t n) { return allocate(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return std::malloc(n ? n : 1); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return std::malloc(n ? n : 1); }
// The compiler may pick the plain or the sized form for the same kind of object, so both are
// replaced; otherwise some freed blocks would miss the log.
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, size_t) noexcept { release(p); }
void operator delete[](void* p, size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }

namespace {
// Turns a descriptor into a path through its link in /proc/self/fd. The link shows the name the
// file has at that moment, so a file flushed before its rename is logged under its temporary name.
void noteSynced(int fd) {
  char link[64], target[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = ::readlink(link, target, sizeof target - 1);
  // readlink does not add a terminating zero, so the string is built from the returned length. If
  // the link cannot be read nothing is logged, and the flush itself still goes ahead.
  if (n > 0) {
    std::lock_guard lock(syncedMu);
    synced.emplace_back(target, static_cast<size_t>(n));
  }
}
}  // namespace

// A file's data is flushed with either call; both count.
extern "C" int fsync(int fd) {
  noteSynced(fd);
  // Goes to the kernel directly, because a call to fsync() by name would come back to this
  // function.
  return static_cast<int>(::syscall(SYS_fsync, fd));
}
// Replaced in the same way as fsync, so a writer that flushes just the data shows up in the same
// ordered log.
extern "C" int fdatasync(int fd) {
  noteSynced(fd);
  return static_cast<int>(::syscall(SYS_fdatasync, fd));
}

namespace alpha::release {
namespace {

// Records the blocks freed while it lives; found() searches them afterwards.
class FreedMemory {
 public:
  // Empties the log under its lock and switches recording on last, so that what an earlier scope
  // recorded cannot be found again by this one.
  FreedMemory() {
    FreedLog& log = freedLog();
    std::lock_guard lock(log.mu);
    log.used = 0;
    log.overflow = false;
    log.on = true;
  }
  // Covers an early return: an ASSERT that leaves the test before stop() must not leave the log
  // recording.
  ~FreedMemory() { stop(); }
  void stop() { freedLog().on = false; }
  bool overflowed() const { return freedLog().overflow; }
  // Searches the recorded blocks as one run of bytes, without the lock, so stop() should come
  // first. It covers memory given back through operator delete; the stack and blocks freed
  // directly with free() are not in it.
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

// Runs one command line as the program would, without the program's name in args. The tests below
// expect status 0 for success, 1 for a refused or failed command and 2 for wrong usage.
Outcome tool(std::vector<std::string> args) {
  std::ostringstream out, err;
  int status = run(platform::systemEnv(), args, out, err);
  return {status, out.str(), err.str()};
}

// A test folder with a key and a release in it. dir has to stay the first member, because key is
// initialised from it and members are built in the order of declaration.
struct Origin {
  testing::TempDir dir;
  std::string key = (dir / "signing.key").string();
  std::string publicHex;
  // Where publish() signs the release for and writes it to.
  std::string base = "https://cdn.example:8443/alpha/";
  std::string originName = "origin";
  Origin() {
    Outcome o = tool({"keygen", "--key", key});
    EXPECT_EQ(o.status, 0) << o.err;
    // The first line that keygen prints is the public key in hex; KeygenWritesAPrivateKeyOnce
    // checks its 64 characters.
    publicHex = o.out.substr(0, o.out.find('\n'));
    // Three files of four bytes, 12 in all, but two distinct contents. Counts expected further
    // down, such as new_objects=2 and bytes=12, rest on these exact texts.
    dir.write("release/Nimbaroca.exe", "game");
    dir.write("release/data/a.pak", "same");
    dir.write("release/data/B.pak", "same");
  }
  // The extra options are added to a complete command line. An option that is already here cannot
  // be overridden that way, since the tool takes a repeated option as a usage error.
  Outcome publish(int64_t sequence, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"publish",
                                     "--key",
                                     key,
                                     "--release-dir",
                                     (dir / "release").string(),
                                     "--origin",
                                     (dir / originName).string(),
                                     "--base-url",
                                     base,
                                     "--sequence",
                                     std::to_string(sequence),
                                     "--name",
                                     "r" + std::to_string(sequence)};
    args.insert(args.end(), extra.begin(), extra.end());
    return tool(args);
  }
  Outcome verify() { return tool({"verify", "--origin", (dir / originName).string(), "--public", publicHex}); }
  // Makes a kit in the folder out, checked with the origin's public key unless the caller passes
  // other key options. It reads the folder "origin" whatever originName says, and its key
  // parameter hides the member of that name.
  Outcome kit(const std::string& out, std::vector<std::string> key = {}) {
    if (key.empty()) key = {"--public", publicHex};
    std::vector<std::string> args = {
        "kit",   "--release-dir",     (dir / "release").string(), "--origin", (dir / "origin").string(),
        "--out", (dir / out).string()};
    args.insert(args.end(), key.begin(), key.end());
    return tool(args);
  }
};

// lstat describes a link itself rather than what it points at, and the mask keeps the nine
// permission bits.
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
  // A second keygen on the same path must fail and leave the file alone: printing the public key
  // again afterwards shows that the old key is still there.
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
  // An error object is false when the check passed. The call fills in both the manifest and its
  // digest, and that digest is compared with the head's anchor below.
  ASSERT_FALSE(alphaplan::verifyCatalog(asBytes(doc), key, std::chrono::system_clock::now(), 0, true, &digest, m,
                                        [](std::string_view p) { return alphaplan::SafePath(p); }));
  EXPECT_EQ(m.Sequence, 5);
  EXPECT_EQ(m.MinLauncher, 12);
  EXPECT_EQ(m.Channel, "alpha");
  ASSERT_EQ(m.Files.size(), 3u);
  EXPECT_EQ(m.Files[0].Path, "Nimbaroca.exe");
  // Files[1] and Files[2] are a.pak and B.pak with the same content, so this check holds whichever
  // of them is listed first.
  EXPECT_EQ(m.Files[1].URL, "https://cdn.example:8443/alpha/files/" + sha256Hex(asBytes(std::string("same"))));
  EXPECT_EQ(o.dir.read("origin/files/" + m.Files[1].SHA256), "same");

  alphaplan::releaseHead head;
  std::string headDoc = o.dir.read("origin/.release.head.json");
  ASSERT_FALSE(alphaplan::verifyReleaseHead(asBytes(headDoc), key, std::chrono::system_clock::now(), head));
  // The head must describe the manifest twice over: by sequence and manifest digest, and by the
  // digest and size of the signed document as it lies in the folder.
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
  // The same number again is refused, not treated as a repeat of the first run; the next one up is
  // accepted.
  Outcome again = o.publish(5);
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("not above"), std::string::npos) << again.err;
  Outcome next = o.publish(6);
  ASSERT_EQ(next.status, 0) << next.err;
  // Nothing in the release folder changed, so both objects are already stored and none is added.
  EXPECT_NE(next.out.find("new_objects=0"), std::string::npos) << next.out;
}

TEST(ReleaseTool, VerifyFindsWhatIsWrongWithAnOrigin) {
  Origin o;
  ASSERT_EQ(o.publish(5).status, 0);
  const std::string game = "origin/files/" + sha256Hex(asBytes(std::string("game")));
  // "gamf" is as long as "game", so a check of sizes would pass it and just the digest shows the
  // damage.
  o.dir.write(game, "gamf");
  EXPECT_EQ(o.verify().status, 1);
  // With the content put back verify passes again, which ties the failure above to this one
  // object.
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
  // Validity over 30 days is refused at publishing, as the next test shows, so a clock 31 days
  // ahead, 2,678,400 seconds against 2,592,000, is past the expiry of the release just made.
  EXPECT_EQ(
      tool({"verify", "--origin", (other.dir / "origin").string(), "--public", other.publicHex, "--now", later}).status,
      1);
}

// Each case breaks one rule, through an added file or an added option, and must end with status 1
// and no manifest written.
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
      // A launcher looks for the pack index beside /.release.json at the host's root only.
      {"packs below a path", "", {"--base-url", "https://cdn.example/alpha", "--packs", "2"}},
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
    // The name and the base URL are filled in just where the case does not bring its own. Giving
    // one twice would end in a usage error with status 2 instead of the refusal being tested.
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
  // Publishing comes before the stray file is added, since publish refuses an unmanaged file at
  // the top level.
  ASSERT_EQ(o.publish(5).status, 0);
  // Files that are not part of the release stay out of the kit.
  o.dir.write("release/notes.txt", "draft");
  Outcome k = o.kit("kit");
  ASSERT_EQ(k.status, 0) << k.err;
  // Counts files, not contents: the three files have four bytes each, and the shared content is
  // written out twice.
  EXPECT_NE(k.out.find("files=3 bytes=12"), std::string::npos) << k.out;

  EXPECT_EQ(o.dir.read("kit/Nimbaroca.exe"), "game");
  EXPECT_EQ(o.dir.read("kit/data/a.pak"), "same");
  EXPECT_EQ(o.dir.read("kit/data/B.pak"), "same");
  EXPECT_FALSE(std::filesystem::exists(o.dir / "kit/notes.txt"));
  // The base is a byte-for-byte copy of the signed document, so its signature still verifies on
  // the player's side.
  EXPECT_EQ(o.dir.read("kit/.update/base.release.json"), o.dir.read("origin/.release.json"));
  EXPECT_EQ(modeOf(o.dir / "kit/.update"), 0700u);
  EXPECT_EQ(modeOf(o.dir / "kit/.update/base.release.json"), 0600u);
  EXPECT_FALSE(std::filesystem::exists(o.dir / "kit/.update/base.release.json.tmp"));

  // The launcher's view: the kit's base is the published release, trusted as unpacked.
  auto key = *hexDecode(o.publicHex);
  // Opens the finished kit with the release's public key and the origin of its file URLs, to ask
  // the installer code itself what it makes of the folder.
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
  // "." as the active release means the kit's own folder, and the anchor is the one computed
  // independently from the origin's document.
  EXPECT_EQ(base.state.Active.Anchor, (alphaplan::Anchor{5, digest}));
  EXPECT_EQ(base.state.Active.Release, ".");
  EXPECT_EQ(m.Files.size(), 3u);
  EXPECT_FALSE((*in)->Close());

  // The signing key serves as well as the public key, and an existing empty folder as
  // well as a new one.
  std::filesystem::create_directories(o.dir / "empty");
  // The output folder already exists here but is empty, which is accepted; the first case of the
  // next test shows that one with a file in it is not.
  k = o.kit("empty", {"--key", o.key});
  EXPECT_EQ(k.status, 0) << k.err;
  EXPECT_EQ(o.dir.read("empty/.update/base.release.json"), published);
}

// A refused kit must leave the output path as it was: absent, the same file, or a folder holding
// just what the case put there.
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
         // The link leads to a file with the right content, so the refusal has to come from its
         // being a link.
         std::filesystem::remove(o.dir / "release/data/a.pak");
         std::filesystem::create_symlink(o.dir / "release/data/B.pak", o.dir / "release/data/a.pak");
       },
       {}},
      {"manifest of another key", [](Origin&) {}, {"--public", std::string(64, '1')}},
      {"expired manifest",
       [](Origin& o) {
         // The old origin is removed so that release 6 alone is there. Its window is 60 seconds in
         // the distant past, which publish refuses to sign without --force.
         std::filesystem::remove_all(o.dir / "origin");
         ASSERT_EQ(o.publish(6, {"--issued-at", "1000000000", "--valid-for", "60", "--force"}).status, 0);
       },
       {}},
      {"no origin", [](Origin& o) { std::filesystem::remove_all(o.dir / "origin"); }, {}},
  };
  for (const Case& c : cases) {
    Origin o;
    ASSERT_EQ(o.publish(5).status, 0);
    c.setup(o);
    // Both facts are taken after the setup and before the command, because they decide which of
    // the checks below describes an untouched output path.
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
      // Counting the entries catches temporary files or folders with names the test does not know.
      EXPECT_EQ(std::distance(std::filesystem::directory_iterator(o.dir / "kit"), {}), 1) << c.name;
    }
  }
}

// For each command that handles the signing key, records the memory freed while it runs and then
// looks there for the seed, both as hex text and as raw bytes.
TEST(ReleaseTool, SeedIsNotLeftInFreedMemory) {
  struct Case {
    const char* name;
    // Runs the command; returns the key file whose seed must not be found.
    std::function<std::string(Origin&)> command;
  };
  const Case cases[] = {
      {"keygen",
       [](Origin& o) {
         // Uses a new file because keygen refuses to overwrite the key that Origin has already
         // made.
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
    // Gives the kit case an origin to read. Sequence 4 leaves room for the publish case to use 5.
    ASSERT_EQ(o.publish(4).status, 0);
    std::string key;
    {
      FreedMemory freed;
      key = c.command(o);
      // Recording must end before the key file is read below: the test's own strings hold the seed
      // too, and freeing them would look like a leak of the tool.
      freed.stop();
      // With blocks missing from the log, a seed that is not found would say nothing.
      ASSERT_FALSE(freed.overflowed());
      // The seed is the first 64 characters of the key file. Both key files used lie directly in
      // the test folder, so the file name is enough to read them.
      const std::string hex = o.dir.read(std::filesystem::path(key).filename().string()).substr(0, 64);
      auto seed = hexDecode(hex);
      // Makes sure that a real seed is searched for: 64 hex characters decode to 32 bytes.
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
  // Calls publish() directly rather than through tool(), because the BeforeStore hook is set in
  // the options structure.
  PublishOptions opts;
  opts.ReleaseDir = (o.dir / "release").string();
  opts.OriginDir = (o.dir / "origin").string();
  opts.BaseURL = "https://cdn.example";
  opts.Sequence = 1;
  opts.Release = "r1";
  opts.IssuedAt = alphaplan::unixSeconds(std::chrono::system_clock::now());
  opts.ExpiresAt = opts.IssuedAt + 3600;
  // Rewrites the game file just before it is stored, after its digest was first taken. The new
  // text has the same length, so a comparison of sizes could not notice the change.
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
    // Objects stored before the failure may stay, but under a correct name; a later run can then
    // reuse them.
    EXPECT_EQ(sha256Hex(asBytes(o.dir.read("origin/files/" + e.path().filename().string()))),
              e.path().filename().string());
  }
  // Once the folder is still, the same publication goes through.
  opts.BeforeStore = nullptr;
  // Sequence 1 can be used again because the failed run wrote no manifest to be compared with.
  published = publish(platform::systemEnv(), opts, *seed);
  ASSERT_TRUE(published) << published.error().text();
  EXPECT_EQ(o.dir.read("origin/files/" + sha256Hex(asBytes(std::string("gamf")))), "gamf");
}

// Reads the order of flushes from the spy: the objects and their folder must be on disk before the
// manifest that names them is written.
TEST(ReleaseTool, PublishFlushesObjectsBeforeItSigns) {
  Origin o;
  {
    std::lock_guard lock(syncedMu);
    // Making the Origin may already have flushed files, such as the key, so the log is emptied
    // after it.
    synced.clear();
  }
  Outcome p = o.publish(5);
  ASSERT_EQ(p.status, 0) << p.err;
  std::vector<std::string> flushed;
  {
    std::lock_guard lock(syncedMu);
    // A copy taken under the lock lets the checks below walk the list while it stays unchanged.
    flushed = synced;
  }
  // The spy logs paths with links resolved, so the expected ones are made canonical as well. This
  // has to wait until after publish, since canonical() fails on a folder that does not exist.
  const std::string files = std::filesystem::canonical(o.dir / "origin/files").string();
  // The manifest is flushed under its temporary name, before it is renamed into place, so that is
  // the name to look for.
  const std::string manifestTmp = std::filesystem::canonical(o.dir / "origin").string() + "/.release.json.tmp";
  auto manifest = std::find(flushed.begin(), flushed.end(), manifestTmp);
  ASSERT_NE(manifest, flushed.end()) << "the manifest is flushed";
  size_t objects = 0;
  bool folder = false;
  for (auto it = flushed.begin(); it != manifest; ++it) {
    // The slash keeps the folder's own entry out of the count; the folder is checked on the next
    // line. The folder entry matters because a new file's name is made durable by flushing the
    // folder that holds it.
    if (it->starts_with(files + "/")) ++objects;
    if (*it == files) folder = true;
  }
  EXPECT_EQ(objects, 2u) << "each new object is on disk before the manifest is written";
  EXPECT_TRUE(folder) << "the objects' folder is flushed before the manifest is written";
}

TEST(ReleaseTool, PublishFlushesPacksBeforeTheDocumentsThatNameThem) {
  Origin o;
  // Packs need a base URL at the host's root, and the default one has the path /alpha/.
  o.base = "https://cdn.example:8443";
  {
    std::lock_guard lock(syncedMu);
    synced.clear();
  }
  Outcome p = o.publish(5, {"--packs", "2"});
  ASSERT_EQ(p.status, 0) << p.err;
  std::vector<std::string> flushed;
  {
    std::lock_guard lock(syncedMu);
    flushed = synced;
  }
  const std::string origin = std::filesystem::canonical(o.dir / "origin").string();
  const std::string packs = origin + "/packs";
  // A path that was not flushed gives end(), which the comparisons below turn into a failure.
  auto at = [&](const std::string& path) { return std::find(flushed.begin(), flushed.end(), path); };
  auto manifest = at(origin + "/.release.json.tmp");
  auto head = at(origin + "/.release.head.json.tmp");
  auto index = at(origin + "/.packs.json.tmp");
  ASSERT_NE(index, flushed.end()) << "the pack index is flushed";
  // With index known to be in the list, two strict comparisons also prove that manifest and head
  // are there, since end() would not be smaller than index.
  EXPECT_TRUE(manifest < head && head < index) << "manifest, head, then the index that points at the manifest";
  size_t written = 0;
  bool folder = false;
  for (auto it = flushed.begin(); it != manifest; ++it) {
    if (it->starts_with(packs + "/")) ++written;
    if (*it == packs) folder = true;
  }
  EXPECT_EQ(written, 2u) << "each pack is on disk before any document is written";
  EXPECT_TRUE(folder) << "the packs' folder is flushed before any document is written";
  // The search starts at the index, so a flush of the origin folder made for an earlier document
  // does not count.
  EXPECT_NE(std::find(index, flushed.end(), origin), flushed.end()) << "the index's new name is made durable";
}

TEST(ReleaseTool, UsageErrors) {
  // The command line is complete and well formed by itself, so the options added to it are what
  // makes it wrong.
  auto publishWith = [](std::vector<std::string> extra) {
    std::vector<std::string> args = {"publish",  "--key",  "k",          "--release-dir", "r",
                                     "--origin", "o",      "--base-url", "https://h",     "--sequence",
                                     "1",        "--name", "n"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  // Covers bounds, repeated, missing and unknown arguments, and times that leave the 64-bit range.
  // For example, an issue time of 9223372036854775000 is just 807 seconds below the largest value,
  // so adding the default validity would overflow; -9223372036854775808 with a validity of -1
  // would do so downwards.
  const std::vector<std::string> cases[] = {
      publishWith({"--packs", "0"}),
      publishWith({"--packs", "4097"}),
      publishWith({"--packs", "two"}),
      publishWith({"--pack-size", "0"}),
      publishWith({"--pack-size", "3G"}),
      publishWith({"--pack-size", "1T"}),
      publishWith({"--pack-size", "-1M"}),
      publishWith({"--pack-size", "M"}),
      publishWith({"--packs", "2", "--pack-size", "1M"}),
      publishWith({"--force=yes"}),
      publishWith({"--force", "--force"}),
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
    // Status 2 sets wrong usage apart from a command that ran and failed. The file names in these
    // cases do not need to exist, as the arguments are refused first.
    EXPECT_EQ(o.status, 2);
    EXPECT_NE(o.err.find("usage:"), std::string::npos);
    EXPECT_TRUE(o.out.empty());
  }
}

// Runs the built program through the shell, to check that the status returned by run() arrives as
// the exit status of the process.
TEST(ReleaseTool, ProgramExitStatus) {
  auto status = [](const std::string& args) {
    int s = std::system((std::string(ALPHA_RELEASE_PROGRAM) + " " + args + " >/dev/null 2>&1").c_str());
    // A process ended by a signal has no exit status; -1 keeps that apart from the values 0, 1 and
    // 2 expected here.
    return WIFEXITED(s) ? WEXITSTATUS(s) : -1;
  };
  EXPECT_EQ(status("help"), 0);
  EXPECT_EQ(status(""), 2);
  EXPECT_EQ(status("public --key /nonexistent/key"), 1);
}

// ---- packs ----

constexpr const char* kPackOrigin = "https://cdn.example:8443";

int64_t nowSeconds() { return alphaplan::unixSeconds(std::chrono::system_clock::now()); }

// The output lines of a shell command, which must succeed.
std::vector<std::string> lines(const std::string& command) {
  // A line is added when its newline is read, so text after the last newline would be dropped; tar
  // ends each name with one.
  std::vector<std::string> out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << command;
    return out;
  }
  std::string line;
  // fgetc returns an int so that EOF differs from the byte 0xFF; a char would mix the two up.
  for (int c; (c = std::fgetc(pipe)) != EOF;) {
    if (c != '\n') {
      line.push_back(static_cast<char>(c));
    } else {
      out.push_back(std::move(line));
      // The moved string is left in an unspecified state, and clear() makes it empty again for the
      // next line.
      line.clear();
    }
  }
  // pclose waits for the command and returns its status, so a failing tar is reported even if it
  // printed some names first.
  EXPECT_EQ(::pclose(pipe), 0) << command;
  return out;
}

// The release an origin folder publishes, verified as a launcher verifies it.
struct Catalog {
  // The anchor is built from the verified sequence and digest, so it can be compared directly with
  // the one in a head or a pack index.
  alphaplan::Manifest manifest;
  alphaplan::Anchor anchor;
};

Catalog catalogOf(const Origin& o) {
  Catalog c;
  std::string digest;
  const std::string doc = o.dir.read(o.originName + "/.release.json");
  // This call must also accept a release outside its time window:
  // PublishRefusesATimeWindowLaunchersRefuseUnlessForced reads expired ones through here. That is
  // the difference to the calls above that pass true in this place.
  Error err =
      alphaplan::verifyCatalog(asBytes(doc), *hexDecode(o.publicHex), std::chrono::system_clock::now(), 0, false,
                               &digest, c.manifest, [](std::string_view p) { return alphaplan::SafePath(p); });
  EXPECT_FALSE(err) << err.text();
  c.anchor = {c.manifest.Sequence, digest};
  return c;
}

bool onPackOrigin(std::string_view url) { return url.starts_with(std::string(kPackOrigin) + "/"); }

// The origin folder's pack index, verified as a launcher installing the published
// release verifies it.
alphaplan::packIndex indexOf(const Origin& o) {
  // The index is checked against the manifest lying beside it, so an index made for another
  // release fails here.
  const Catalog c = catalogOf(o);
  alphaplan::packIndex idx;
  const std::string doc = o.dir.read(o.originName + "/.packs.json");
  Error err = alphaplan::verifyPackIndex(asBytes(doc), *hexDecode(o.publicHex), std::chrono::system_clock::now(),
                                         c.anchor.Sequence, c.anchor.Digest, onPackOrigin, idx);
  EXPECT_FALSE(err) << err.text();
  return idx;
}

// The path is relative to the test folder and follows originName, so it suits both dir.read() and
// dir.write().
std::string packRel(const Origin& o, const std::string& sha) { return o.originName + "/packs/" + sha + ".tar.gz"; }

// How many times each entry name appears in the packs of the index, as the tar program
// lists them; each pack is also unpacked by it, and every entry must hold the content its
// name says.
std::map<std::string, int> packedContents(const Origin& o) {
  // Counts rather than collects names, so that a content packed twice shows up as 2.
  std::map<std::string, int> names;
  for (const alphaplan::pack& p : indexOf(o).Packs) {
    const std::string archive = (o.dir / packRel(o, p.SHA256)).string();
    // The tar program reads the archives independently of the project's own code, so a mistake
    // shared by the pack writer and its reader would still be noticed.
    for (const std::string& name : lines("tar tzf " + archive)) ++names[name];
    // A folder for each pack keeps entries of the same name in two packs from overwriting each
    // other.
    const auto out = o.dir / ("unpacked/" + p.SHA256);
    std::filesystem::create_directories(out);
    EXPECT_EQ(std::system(("tar xzf " + archive + " -C " + out.string()).c_str()), 0) << archive;
    for (const auto& e : std::filesystem::directory_iterator(out)) {
      const std::string name = e.path().filename().string();
      EXPECT_TRUE(e.is_regular_file()) << name;
      EXPECT_EQ(sha256Hex(asBytes(o.dir.read("unpacked/" + p.SHA256 + "/" + name))), name);
    }
  }
  return names;
}

// The contents of the published manifest, each once, but for those only the launcher's
// own executable has.
std::map<std::string, int> releaseContents(const Origin& o) {
  // Shared contents fall together under one key with the value 1. Comparing this map with
  // packedContents() therefore finds missing, foreign and repeated entries in one step.
  std::map<std::string, int> want;
  for (const auto& f : catalogOf(o).manifest.Files) {
    if (f.Path != "NimbarocaAlpha.exe") want[f.SHA256] = 1;
  }
  return want;
}

// Adds archive to the origin's packs and re-signs the index with it, as an operator's
// hand-made pack would be published.
void addPack(const Origin& o, const std::string& archive) {
  // The pack's name, digest and size are all correct, and the index is signed with the real key.
  // What verify then objects to has to be inside the archive.
  const std::string sha = sha256Hex(asBytes(archive));
  o.dir.write(packRel(o, sha), archive);
  alphaplan::packIndex idx = indexOf(o);
  // indexOf() has just verified the current index; the new pack goes at the end, so the positions
  // of the published ones stay as they were.
  idx.Packs.push_back(
      {std::string(kPackOrigin) + "/packs/" + sha + ".tar.gz", sha, static_cast<int64_t>(archive.size())});
  auto seed = loadSeed(platform::systemEnv(), o.key);
  ASSERT_TRUE(seed);
  auto doc = alphaplan::signPackIndex(idx, *seed, nowSeconds(), onPackOrigin);
  ASSERT_TRUE(doc) << doc.error().text();
  o.dir.write(o.originName + "/.packs.json", *doc);
}

TEST(ReleaseTool, PacksCarryEveryContentOnce) {
  Origin o;
  o.base = kPackOrigin;
  // Contents of several sizes, one that two files share, an empty one, and the launcher's
  // own executable, which a fresh install never writes.
  o.dir.write("release/data/big.pak", std::string(40000, 'b'));
  o.dir.write("release/data/mid.pak", std::string(20000, 'm'));
  o.dir.write("release/data/small.pak", "s");
  o.dir.write("release/data/empty.pak", "");
  o.dir.write("release/NimbarocaAlpha.exe", "launcher");
  Outcome p = o.publish(5, {"--packs", "3"});
  ASSERT_EQ(p.status, 0) << p.err;
  EXPECT_NE(p.out.find("packs=3 "), std::string::npos) << p.out;

  const Catalog c = catalogOf(o);
  const alphaplan::packIndex idx = indexOf(o);
  EXPECT_EQ(idx.Anchor, c.anchor);
  EXPECT_EQ(idx.ExpiresAt, c.manifest.ExpiresAt);
  ASSERT_EQ(idx.Packs.size(), 3u);
  for (const alphaplan::pack& pk : idx.Packs) {
    EXPECT_EQ(pk.URL, std::string(kPackOrigin) + "/packs/" + pk.SHA256 + ".tar.gz");
    const std::string bytes = o.dir.read(packRel(o, pk.SHA256));
    EXPECT_EQ(sha256Hex(asBytes(bytes)), pk.SHA256);
    EXPECT_EQ(static_cast<int64_t>(bytes.size()), pk.Size);
  }
  // Both maps hold 1 for each content, so equality means that each is packed exactly once and the
  // launcher's own executable is not packed.
  EXPECT_EQ(packedContents(o), releaseContents(o));
  // Packs are named by their digest, which is known when they are complete; the temporary name
  // must be gone by then.
  EXPECT_FALSE(std::filesystem::exists(o.dir / "origin/packs/pack-0.tmp"));

  Outcome v = o.verify();
  EXPECT_EQ(v.status, 0) << v.err;
  EXPECT_NE(v.out.find("packs=3 "), std::string::npos) << v.out;
  // Seven distinct contents: game, same, big, mid, small, empty and launcher. The launcher's
  // executable is left out, which makes six of seven.
  EXPECT_NE(v.out.find("packed_contents=6/7"), std::string::npos) << v.out;
}

// With the same input, times and options, two runs must give identical documents and packs, so
// nothing such as the current time or the folder order may get into the bytes.
TEST(ReleaseTool, PublishingTwiceWritesTheSameBytes) {
  Origin o;
  o.base = kPackOrigin;
  // Sizes run from 0 to 19,000 bytes in steps of 1,000, so file 0 is empty, and each text repeats
  // a letter of its own.
  for (int i = 0; i < 20; ++i)
    o.dir.write("release/data/" + std::to_string(i) + ".pak", std::string(1000 * i, 'a' + i));
  // Read once, because two separate readings could differ by a second and change the signed times.
  const int64_t now = nowSeconds();
  const std::vector<std::string> options = {
      "--issued-at", std::to_string(now - 60), "--expires-at", std::to_string(now + 86400), "--packs", "4"};
  for (const char* folder : {"first", "second"}) {
    // A new origin folder for each run: sequence 5 is accepted both times, and the second run
    // finds no stored objects or packs to reuse.
    o.originName = folder;
    Outcome p = o.publish(5, options);
    ASSERT_EQ(p.status, 0) << p.err;
  }
  for (const char* doc : {".release.json", ".release.head.json", ".packs.json"}) {
    EXPECT_EQ(o.dir.read(std::string("first/") + doc), o.dir.read(std::string("second/") + doc)) << doc;
  }
  auto names = [&](const char* folder) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(o.dir / folder / "packs")) {
      out.push_back(e.path().filename().string());
    }
    // Directory iteration has no fixed order, so the names are sorted before they are compared.
    std::sort(out.begin(), out.end());
    return out;
  };
  ASSERT_EQ(names("first").size(), 4u);
  EXPECT_EQ(names("first"), names("second"));
}

TEST(ReleaseTool, PackSizeSetsHowMuchEachPackCarries) {
  // Five contents that take 3,584 bytes in an archive each and two that take 1,024: 19,968.
  struct Case {
    const char* size;
    size_t packs;
  };
  // A 3,000-byte content takes a 512-byte header and six blocks of 512, which is 3,584. 8K is
  // 8,192, less than half of 19,968, so two packs cannot hold it all and three are needed. 20000
  // is just enough for one. With 1k, which is 1,024, each content gets its own pack, even those
  // larger than the limit.
  const Case cases[] = {{"8K", 3}, {"20000", 1}, {"1G", 1}, {"1k", 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    Origin o;
    o.base = kPackOrigin;
    for (int i = 0; i < 5; ++i) o.dir.write("release/data/" + std::to_string(i) + ".pak", std::string(3000, 'a' + i));
    Outcome p = o.publish(5, {"--pack-size", c.size});
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(indexOf(o).Packs.size(), c.packs);
    EXPECT_EQ(packedContents(o), releaseContents(o));
  }
}

// Damages a good origin with two packs in one way per case and checks that verify fails and says
// why, with a text particular to that fault.
TEST(ReleaseTool, VerifyFindsWhatIsWrongWithThePacks) {
  const std::string game = sha256Hex(asBytes(std::string("game")));
  const std::string same = sha256Hex(asBytes(std::string("same")));
  struct Case {
    const char* name;
    std::function<void(Origin&)> damage;
    // Each of these texts has to appear in the error output, so a case can ask for several faults
    // to be reported by one run.
    std::vector<std::string> reported;
  };
  const Case cases[] = {
      {"a byte of a pack changed",
       [](Origin& o) {
         const std::string rel = packRel(o, indexOf(o).Packs[0].SHA256);
         std::string bytes = o.dir.read(rel);
         // Flips one bit in the middle, which keeps the size and changes the digest.
         bytes[bytes.size() / 2] ^= 1;
         o.dir.write(rel, bytes);
       },
       {"bytes with SHA-256"}},
      {"a pack missing",
       [](Origin& o) { std::filesystem::remove(o.dir / packRel(o, indexOf(o).Packs[1].SHA256)); },
       {"missing"}},
      {"index signed by another key",
       [](Origin& o) {
         // 32 bytes of value 7 serve as another seed. The index content stays valid, so the
         // signature is the one thing wrong with it.
         const Bytes other(32, 7);
         auto doc = alphaplan::signPackIndex(indexOf(o), other, nowSeconds(), onPackOrigin);
         ASSERT_TRUE(doc);
         o.dir.write("origin/.packs.json", *doc);
       },
       {".packs.json: "}},
      {"an entry the manifest does not list",
       [](Origin& o) { addPack(o, testing::packArchive({"foreign"})); },
       {"a content the manifest does not list"}},
      {"an entry named by another content",
       [&](Origin& o) {
         // The entry has the name of a listed content and the right length of four bytes, but the
         // text "samf", so just hashing the entry shows the fault.
         addPack(o, testing::gzipOf(testing::rawTar({{same, "samf"}})));
       },
       {"has another SHA-256"}},
      {"a content in two packs",
       [](Origin& o) {
         // Both contents are already in the published packs, and the added archive is faultless by
         // itself.
         addPack(o, testing::packArchive({"game", "same"}));
       },
       {"also in packs/"}},
      {"a folder entry",
       [&](Origin& o) {
         // '5' is the tar type of a directory. The name is that of a listed content, so the type
         // has to be what is refused.
         addPack(o, testing::gzipOf(testing::rawTar({{game, "", '5'}})));
       },
       {"not a regular file"}},
      {"an entry named in upper case",
       [&](Origin& o) {
         std::string upper = same;
         std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
         addPack(o, testing::gzipOf(testing::rawTar({{upper, "same"}})));
       },
       {"not named by a lower-case SHA-256"}},
      {"a pack that is no gzip archive", [](Origin& o) { addPack(o, "plain text"); }, {"not a gzip tar archive"}},
      {"the index of an earlier release",
       [](Origin& o) {
         // Keeps the index of release 5 and puts it back after release 6, so it is correctly
         // signed but its anchor no longer fits the manifest.
         const std::string earlier = o.dir.read("origin/.packs.json");
         ASSERT_EQ(o.publish(6, {"--packs", "2"}).status, 0);
         o.dir.write("origin/.packs.json", earlier);
       },
       {"for sequence 5"}},
      {"two faults at once",
       [](Origin& o) {
         // Verify must not stop at the first fault: the missing pack and the foreign entry are in
         // different packs and both have to be reported.
         addPack(o, testing::packArchive({"foreign"}));
         std::filesystem::remove(o.dir / packRel(o, indexOf(o).Packs[0].SHA256));
       },
       {"missing", "a content the manifest does not list"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Origin o;
    o.base = kPackOrigin;
    ASSERT_EQ(o.publish(5, {"--packs", "2"}).status, 0);
    // Shows that the origin is in order before the damage, so the failure after it belongs to the
    // case.
    ASSERT_EQ(o.verify().status, 0);
    c.damage(o);
    Outcome v = o.verify();
    EXPECT_EQ(v.status, 1);
    for (const std::string& text : c.reported) EXPECT_NE(v.err.find(text), std::string::npos) << v.err;
  }
}

TEST(ReleaseTool, PacksOnlyOfStoredContentThatIsWhatItsNameSays) {
  // An object left damaged in files/ by an earlier run is not copied again, so packing it
  // would publish a pack whose entry a launcher refuses.
  Origin o;
  o.base = kPackOrigin;
  ASSERT_EQ(o.publish(5).status, 0);
  // The object keeps its name and its size of four bytes, so nothing but reading it again can show
  // that its content is wrong.
  o.dir.write("origin/files/" + sha256Hex(asBytes(std::string("game"))), "gamf");
  Outcome p = o.publish(6, {"--packs", "2"});
  EXPECT_EQ(p.status, 1);
  EXPECT_NE(p.err.find("does not hold the content"), std::string::npos) << p.err;
  // The refused run must leave the earlier release in place, still verifying, and add no index for
  // packs that were not finished.
  EXPECT_EQ(catalogOf(o).anchor.Sequence, 5);
  EXPECT_FALSE(std::filesystem::exists(o.dir / "origin/.packs.json"));
}

TEST(ReleaseTool, PublishingWithoutPacksRemovesAnEarlierIndex) {
  Origin o;
  o.base = kPackOrigin;
  ASSERT_EQ(o.publish(5, {"--packs", "2"}).status, 0);
  ASSERT_TRUE(std::filesystem::exists(o.dir / "origin/.packs.json"));
  // Without --packs no new index is made, and the one for sequence 5 would not fit the manifest of
  // release 6, which verify reports as a fault.
  Outcome p = o.publish(6);
  ASSERT_EQ(p.status, 0) << p.err;
  EXPECT_FALSE(std::filesystem::exists(o.dir / "origin/.packs.json"));
  EXPECT_EQ(o.verify().status, 0);
}

// ---- what a launcher refuses is not published or passed ----

TEST(ReleaseTool, VerifyReportsAHeadThatExpiresApartFromItsManifest) {
  Origin o;
  ASSERT_EQ(o.publish(5).status, 0);
  auto key = *hexDecode(o.publicHex);
  alphaplan::releaseHead head;
  ASSERT_FALSE(alphaplan::verifyReleaseHead(asBytes(o.dir.read("origin/.release.head.json")), key,
                                            std::chrono::system_clock::now(), head));
  // One second less and a new signature with the real key give a head that verifies by itself and
  // differs from the manifest in expiry alone. The release-head shortcut refuses such a head, so
  // verify has to report it.
  head.ExpiresAt -= 1;
  auto seed = loadSeed(platform::systemEnv(), o.key);
  ASSERT_TRUE(seed);
  auto doc = alphaplan::signReleaseHead(head, *seed, nowSeconds());
  ASSERT_TRUE(doc);
  o.dir.write("origin/.release.head.json", *doc);
  Outcome v = o.verify();
  EXPECT_EQ(v.status, 1);
  EXPECT_NE(v.err.find(".release.head.json: expires at"), std::string::npos) << v.err;
}

TEST(ReleaseTool, OversizedDocumentsAreRefusedBeforeTheyAreRead) {
  struct Case {
    const char* command;
    const char* file;
    uintmax_t size;
    int64_t limit;
  };
  // The limits are taken from the engine's own document descriptions, so the test follows them if
  // they change.
  const int64_t manifest = alphaplan::kManifestDocument.EnvelopeLimit;
  // A size of 1 << 30 is 1 GiB, far over the limit; limit + 1 tests the exact edge. kit and
  // publish are included because they read an existing manifest too.
  const Case cases[] = {
      {"verify", ".release.json", uintmax_t{1} << 30, manifest},
      {"verify", ".release.json", manifest + 1, manifest},
      {"inspect", ".release.json", uintmax_t{1} << 30, manifest},
      {"kit", ".release.json", uintmax_t{1} << 30, manifest},
      {"publish", ".release.json", uintmax_t{1} << 30, manifest},
      {"verify", ".release.head.json", alphaplan::kHeadDocument.EnvelopeLimit + 1,
       alphaplan::kHeadDocument.EnvelopeLimit},
      {"verify", ".packs.json", alphaplan::kPackIndexDocument.EnvelopeLimit + 1,
       alphaplan::kPackIndexDocument.EnvelopeLimit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.file + " " + std::to_string(c.size));
    Origin o;
    ASSERT_EQ(o.publish(5).status, 0);
    // Empties the document before it is stretched to the wanted size, so the file holds nothing
    // but zero bytes. The message about the size must come before any complaint about its content.
    o.dir.write(std::string("origin/") + c.file, "");
    std::filesystem::resize_file(o.dir / "origin" / c.file, c.size);  // sparse: no disk space taken
    const std::string command = c.command;
    // publish and kit need more options than the others and go through the Origin helpers; verify
    // and inspect take the same two.
    Outcome out = command == "publish" ? o.publish(6)
                  : command == "kit"
                      ? o.kit("kit")
                      : tool({c.command, "--origin", (o.dir / "origin").string(), "--public", o.publicHex});
    EXPECT_NE(out.status, 0);
    // The message names the limit of the document concerned, which shows that the right one of the
    // three was applied.
    EXPECT_NE(out.err.find(format("larger than the %d bytes", c.limit)), std::string::npos) << out.err;
  }
}

TEST(ReleaseTool, PublishRefusesATimeWindowLaunchersRefuseUnlessForced) {
  const int64_t now = nowSeconds();
  auto at = [](int64_t t) { return std::to_string(t); };
  struct Case {
    const char* name;
    std::vector<std::string> window;
    bool refused;
  };
  // The edges matter: an expiry equal to the current second is already too late, while 60 seconds
  // from now, reached by issuing 60 seconds ago for 120, is enough. An issue time five minutes
  // ahead is let through as clock difference; an hour ahead is not.
  const Case cases[] = {
      {"expired long ago", {"--issued-at", "1000000000", "--valid-for", "60"}, true},
      {"expiring this second", {"--issued-at", at(now - 60), "--expires-at", at(now)}, true},
      {"issued an hour ahead", {"--issued-at", at(now + 3600)}, true},
      {"issued five minutes ahead", {"--issued-at", at(now + 300)}, false},
      {"expiring in a minute", {"--issued-at", at(now - 60), "--valid-for", "120"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Origin o;
    Outcome p = o.publish(5, c.window);
    if (!c.refused) {
      EXPECT_EQ(p.status, 0) << p.err;
      continue;
    }
    EXPECT_EQ(p.status, 1);
    // The refusal has to mention the option that overrides it.
    EXPECT_NE(p.err.find("--force"), std::string::npos) << p.err;
    EXPECT_FALSE(std::filesystem::exists(o.dir / "origin/.release.json"));
    // The same window and the same sequence with --force must succeed, which shows that the window
    // was the sole objection and that the refused run left nothing behind.
    std::vector<std::string> forced = c.window;
    forced.push_back("--force");
    p = o.publish(5, forced);
    EXPECT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(catalogOf(o).anchor.Sequence, 5);
  }
}

// A link in the release folder is refused, and the message must give the path of the link itself
// rather than the place it leads to.
TEST(ReleaseTool, ALinkIsNamedByItsOwnPath) {
  struct Case {
    const char* name;
    const char* link;    // in the release folder
    const char* target;  // the link's target, relative to the test folder
    bool kit;            // made by kit, after the release was published without the link
  };
  const Case cases[] = {
      {"file link in publish", "data/a.pak", "elsewhere/target-name.pak", false},
      {"folder link in publish", "data", "elsewhere", false},
      {"file link in kit", "data/a.pak", "elsewhere/target-name.pak", true},
      {"folder link in kit", "data", "elsewhere", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Origin o;
    o.dir.write("elsewhere/target-name.pak", "same");
    // The target folder holds files with the names and content the release expects, so following a
    // folder link would find matching data and the refusal must come from the link.
    o.dir.write("elsewhere/a.pak", "same");
    o.dir.write("elsewhere/B.pak", "same");
    if (c.kit) {
      // For kit the release is published while the folder is still whole, because publish would
      // refuse the link itself.
      ASSERT_EQ(o.publish(5).status, 0);
    }
    // Takes away either the single file or the whole data folder, so that the link can be made
    // under that name.
    std::filesystem::remove_all(o.dir / "release" / c.link);
    std::filesystem::create_symlink(o.dir / c.target, o.dir / "release" / c.link);
    Outcome out = c.kit ? o.kit("kit") : o.publish(6);
    EXPECT_EQ(out.status, 1);
    EXPECT_NE(out.err.find((o.dir / "release" / c.link).string() + ": a link"), std::string::npos) << out.err;
    // "elsewhere" is part of every link target here, so its absence from the output shows that the
    // path was not resolved before it was printed.
    EXPECT_EQ(out.err.find("elsewhere"), std::string::npos) << out.err;
  }
}

}  // namespace
}  // namespace alpha::release
