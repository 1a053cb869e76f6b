// alpha-engine as operators run it: real processes of alpha-release and alpha-engine on
// real folders, against the test origin over HTTPS.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "alphaplan/slot_plan.h"
#include "base/bytes.h"
#include "base/clock.h"
#include "crypto/sha256.h"
#include "json/json.h"
#include "platform/env.h"
#include "support/origin_server.h"
#include "support/temp_dir.h"
#include "tools/engine.h"

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the children
// inherit the environment of the tests.
extern char** environ;

namespace alpha::engine {
namespace {

namespace fs = std::filesystem;

// Reads the bytes unchanged. A file that cannot be opened gives an empty string, the same as an
// empty file, so callers that care about the difference check for existence themselves.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The status stays -1 when the program did not start or was ended by a signal. The tests expect 0,
// 1 or 2, so -1 cannot be taken for a result.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// A program started with its standard output and error going to files of a folder.
struct Started {
  // Stays positive from a successful start until finish collects the process; -1 tells finish that
  // there is nothing to wait for.
  pid_t pid = -1;
  std::string program;
  fs::path scratch;
  // Why it could not start, when pid is -1.
  std::string error;
};

// Returns at once, while the program may still be running. Each successful start needs one finish,
// which reaps the process. The scratch folder must exist, and two programs running together need
// different ones, because the names stdout and stderr are fixed.
Started startProgram(const std::string& program, const std::vector<std::string>& args, const fs::path& scratch) {
  const fs::path outPath = scratch / "stdout", errPath = scratch / "stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child opens the file, before the program begins. O_TRUNC matters because a scratch folder
  // is used again: a short output would otherwise keep the tail of a longer one before it.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The array type asks for char*, but the strings are not modified. They are borrowed from
  // program and args, which outlive the call. The first entry is the program's own name, and the
  // list must end with a null pointer.
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  Started s;
  s.program = program;
  s.scratch = scratch;
  // posix_spawn returns the error number and need not set errno, hence strerror(rc). It takes
  // program as a path and does not search PATH.
  int rc = posix_spawn(&s.pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // After a failed spawn the content of pid is unspecified, so it is set back to the value
    // finish tests for.
    s.pid = -1;
    s.error = "cannot start " + program + ": " + std::strerror(rc);
  }
  return s;
}

// Waits for a started program to end and collects what it wrote.
Outcome finish(const Started& s) {
  Outcome o;
  // This must come before the wait: waitpid with -1 waits for any child, and would collect a
  // different program that is still running.
  if (s.pid < 0) {
    o.err = s.error;
    return o;
  }
  int wstatus = 0;
  // A signal handled by the test process can interrupt the wait without the child having ended, so
  // the wait is taken up again.
  while (waitpid(s.pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  // The exit code exists only after a normal exit. A program ended by a signal gives -1 and fails
  // each status check.
  o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  o.out = readFile(s.scratch / "stdout");
  o.err = readFile(s.scratch / "stderr");
  return o;
}

// Runs program with args, its standard output and error captured in files of scratch.
Outcome runProgram(const std::string& program, const std::vector<std::string>& args, const fs::path& scratch) {
  return finish(startProgram(program, args, scratch));
}

// Calls the command line's run function inside the test process: quick and without a scratch
// folder, but the program's own main is not exercised. ProgramExitStatus covers that with a real
// process.
Outcome inProcess(const std::vector<std::string>& args, bool terminal = false) {
  std::ostringstream out, err;
  Outcome o;
  o.status = run(platform::systemEnv(), args, out, err, terminal);
  o.out = out.str();
  o.err = err.str();
  return o;
}

// ---- the origin on a port a catalog may name ----

// File URLs in a catalog may carry no port but 443 or 8443, and the test origin listens
// on a port of the system's choosing: this relays 127.0.0.1:8443 to it, byte for byte, so
// TLS is still the origin's own. Test programs of other build trees may want the port at
// the same time; a lock file makes them take turns.
class PortRelay {
 public:
  // The catalogs, the release URL and the relay have to agree on this port; origin() builds its
  // URLs from it.
  static constexpr int kPort = 8443;

  // Takes the lock first, then the pipe, the socket and the thread. A step that fails fills error_
  // and returns with the thread not started; the destructor then closes what was opened. The owner
  // must check error() before using the relay.
  explicit PortRelay(int target) : target_(target) {
    // O_CLOEXEC keeps the descriptor out of the programs the tests start. A flock lock belongs to
    // the open file, so an inherited copy would hold the port lock even after this process closed
    // its own.
    lockFd_ = ::open("/tmp/alpha-engine-tool-test-8443.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0666);
    // Without LOCK_NB this call blocks until the holder has let go, so a second test program waits
    // here and does not fail at bind.
    if (lockFd_ < 0 || ::flock(lockFd_, LOCK_EX) != 0) {
      error_ = std::string("port lock: ") + std::strerror(errno);
      return;
    }
    // One byte written to this pipe is the stop signal. poll can wait for it together with the
    // sockets, so the threads need no timeouts.
    if (::pipe2(wake_, O_CLOEXEC) != 0) {
      error_ = std::string("pipe: ") + std::strerror(errno);
      return;
    }
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Each test makes a new relay on the same port. SO_REUSEADDR lets bind succeed while
    // connections of the relay before it linger in TIME_WAIT.
    int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr = loopback(kPort);
    // The lock binds just the programs that take it, so the port can still be in use by another
    // one. That is reported as an error, with no second try.
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_, 64) != 0) {
      error_ = "127.0.0.1:8443 is taken by another program: " + std::string(std::strerror(errno));
      return;
    }
    // Started last, since the thread reads listen_ and wake_ without a lock and both must be set
    // by then.
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~PortRelay() {
    // The byte is not read by anyone, so the pipe stays readable and this one write wakes the
    // acceptor and every pump, including those that reach poll later.
    if (wake_[1] >= 0) ignoreResult(::write(wake_[1], "x", 1));
    // The acceptor must end before pumps_ is walked, because it may still be adding a thread to
    // the vector.
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : pumps_) t.join();
    // Closing waits until no thread uses the descriptors. lockFd_ comes last: its closing lets the
    // next program in, which must find the listening port already closed.
    for (int fd : {listen_, wake_[0], wake_[1], lockFd_}) {
      if (fd >= 0) ::close(fd);
    }
  }

  const std::string& error() const { return error_; }

 private:
  // Takes the result of write as an argument, because compilers may warn about a dropped result
  // even behind a cast to void.
  static void ignoreResult(ssize_t) {}

  // Serves both ends: the fixed port the relay listens on and the origin's port it connects to.
  // Port and address go in network byte order, and the loopback address keeps the relay off the
  // network.
  static sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
  }

  void acceptLoop() {
    for (;;) {
      pollfd fds[2] = {{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Looked at before the listening socket, so a stop wins over a connection that is already
      // waiting.
      if (fds[1].revents) return;
      int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      // The client may have gone away between poll and accept; the loop simply waits for the next
      // one.
      if (client < 0) continue;
      int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr = loopback(target_);
      // When the origin does not accept, both sockets are closed and the client sees its
      // connection end. The relay itself goes on.
      if (::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(client);
        ::close(upstream);
        continue;
      }
      // Each connection gets its own thread, so a stalled request does not hold up others. The
      // descriptors are captured by value because the loop's variables are gone by the next turn;
      // from here on pump owns and closes them.
      pumps_.emplace_back([this, client, upstream] { pump(client, upstream); });
    }
  }

  // Copies both ways until both sides have finished sending, or the relay stops.
  void pump(int a, int b) {
    // The two directions end separately. A client may finish sending its request while the answer
    // is still on its way, so one closed direction must not end the other.
    bool open[2] = {true, true};  // a->b, b->a
    char buf[65536];
    while (open[0] || open[1]) {
      // poll skips negative descriptors and reports nothing for them. A finished direction is
      // hidden this way; its end-of-file would otherwise be reported at once each time, and the
      // loop would spin.
      pollfd fds[3] = {{open[0] ? a : -1, POLLIN, 0}, {open[1] ? b : -1, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[2].revents) break;
      for (int dir = 0; dir < 2; ++dir) {
        // Any event leads to a read, hang-ups and errors included: read then returns the remaining
        // bytes, 0 or -1, and the branch below handles the last two.
        if (!open[dir] || !fds[dir].revents) continue;
        const int from = dir == 0 ? a : b, to = dir == 0 ? b : a;
        ssize_t n = ::read(from, buf, sizeof buf);
        // End of input is passed on as a half close with SHUT_WR, so the receiver sees the end of
        // the data and can still send in the other direction.
        if (n <= 0) {
          ::shutdown(to, SHUT_WR);
          open[dir] = false;
          continue;
        }
        // send may take just part of the buffer, so the loop goes on from what was sent.
        // MSG_NOSIGNAL turns a vanished receiver into an error; the default SIGPIPE would end the
        // test process.
        for (ssize_t sent = 0; sent < n;) {
          ssize_t w = ::send(to, buf + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
          if (w <= 0) {
            // With the receiver gone there is no use in either direction, so both are marked
            // finished and the outer loop ends.
            open[0] = open[1] = false;
            break;
          }
          sent += w;
        }
      }
    }
    ::close(a);
    ::close(b);
  }

  int target_;
  // -1 marks a descriptor not opened yet. The destructor relies on it after a constructor that
  // returned early.
  int lockFd_ = -1;
  int listen_ = -1;
  int wake_[2] = {-1, -1};
  std::string error_;
  std::thread acceptor_;
  // Only the acceptor adds to it; joined after the acceptor has ended.
  std::vector<std::thread> pumps_;
};

// ---- a published origin and a kit ----

// What alpha-engine's callers have: a signing key, an origin folder served over HTTPS
// on 127.0.0.1:8443, and a kit made from release 1, after which release 2 is published.
class EngineToolTest : public ::testing::Test {
 protected:
  // Release 1, and what release 2 changes: "" deletes a file.
  static inline const std::map<std::string, std::string> kRelease1 = {
      {"NimbarocaAlpha.exe", "launcher 1"},
      {"nimbaroca.exe", "the game"},
      {"version.dat", "1"},
      {"data/keep.pak", std::string(5000, 'k')},
      {"data/change.pak", "old content"},
      {"data/old.pak", "dropped in release 2"},
  };
  // Laid over kRelease1. Three paths are new, three have other contents and one is deleted, which
  // gives the 7 changes and 6 staged files the tests expect. Release 2 then has 6 - 1 + 3 = 8
  // files; nimbaroca.exe and data/keep.pak are not listed and stay the same. A path added here
  // must also go into kExpectedChanges.
  static inline const std::map<std::string, std::string> kRelease2Changes = {
      {"NimbarocaAlpha.exe", "launcher 2"},
      {"version.dat", "2"},
      {"data/change.pak", "new content, longer than the old"},
      {"data/old.pak", ""},
      {"data/new.pak", std::string(70000, 'n')},
      {"data/mapas/Montaña_Norte.map", "a path outside ASCII"},
      {"maps/north/added.map", "in a new folder"},
  };
  // Written out by hand, not derived from the tables, so that it checks them as well. As a set of
  // path and action it does not depend on the order of the plan.
  static inline const std::set<std::pair<std::string, std::string>> kExpectedChanges = {
      {"NimbarocaAlpha.exe", "replace"}, {"version.dat", "replace"}, {"data/change.pak", "replace"},
      {"data/old.pak", "delete"},        {"data/new.pak", "add"},    {"data/mapas/Montaña_Norte.map", "add"},
      {"maps/north/added.map", "add"},
  };

  void SetUp() override {
    fs::create_directories(t.path() / "origin");
    // Needed before the first program runs, since its output files are opened inside and opening
    // does not create folders.
    fs::create_directories(t.path() / "scratch");
    server = std::make_unique<testing::OriginServer>(testing::OriginServer::Options{.Root = t.path() / "origin"});
    relay = std::make_unique<PortRelay>(server->port());
    ASSERT_EQ(relay->error(), "");

    Outcome k = release({"keygen", "--key", (t.path() / "signing.key").string()});
    ASSERT_EQ(k.status, 0) << k.err;
    // keygen prints the public key on its first line, and the newline must not become part of the
    // --key argument.
    publicHex = k.out.substr(0, k.out.find('\n'));
    // A second, valid key that signs nothing here. It lets a test offer a well-formed key that is
    // still the wrong one.
    k = release({"keygen", "--key", (t.path() / "other.key").string()});
    ASSERT_EQ(k.status, 0) << k.err;
    otherHex = k.out.substr(0, k.out.find('\n'));

    // Both folders start with the files of release 1; the next loop turns r2 into release 2.
    for (const auto& [path, content] : kRelease1) {
      t.write("r1/" + path, content);
      t.write("r2/" + path, content);
    }
    for (const auto& [path, content] : kRelease2Changes) {
      if (content.empty()) {
        // The table holds UTF-8 bytes. Going through u8string tells fs::path so, whatever the
        // narrow encoding is, which matters for the name with ñ.
        fs::remove(fs::path(t.path() / "r2") / fs::path(std::u8string(path.begin(), path.end())));
      } else {
        t.write("r2/" + path, content);
      }
    }
    ASSERT_EQ(publish(1, "r1").status, 0);
    // Made while the origin holds release 1 alone, so that release 2, published next, is an update
    // for the kit.
    Outcome kit = release({"kit", "--public", publicHex, "--release-dir", (t.path() / "r1").string(), "--origin",
                           (t.path() / "origin").string(), "--out", kitDir().string()});
    ASSERT_EQ(kit.status, 0) << kit.err;
    ASSERT_EQ(publish(2, "r2").status, 0);
  }

  // This and engine share one scratch folder, so they must not overlap with a program still
  // running there. Each call returns after the program has ended and its output has been read.
  Outcome release(const std::vector<std::string>& args) {
    return runProgram(ALPHA_RELEASE_PROGRAM, args, t.path() / "scratch");
  }
  Outcome engine(const std::vector<std::string>& args) {
    return runProgram(ALPHA_ENGINE_PROGRAM, args, t.path() / "scratch");
  }

  // Signs with signing.key. A failure is recorded here with the program's error text; callers
  // assert on the returned status when going on makes no sense. more goes at the end, as in
  // {"--packs", "2"}.
  Outcome publish(int sequence, const std::string& name, const std::vector<std::string>& more = {}) {
    std::vector<std::string> args{"publish",
                                  "--key",
                                  (t.path() / "signing.key").string(),
                                  "--release-dir",
                                  (t.path() / name).string(),
                                  "--origin",
                                  (t.path() / "origin").string(),
                                  "--base-url",
                                  origin(),
                                  "--sequence",
                                  std::to_string(sequence),
                                  "--name",
                                  name};
    args.insert(args.end(), more.begin(), more.end());
    Outcome o = release(args);
    EXPECT_EQ(o.status, 0) << o.err;
    return o;
  }

  // Names the relay's port, not the one the server listens on, because this URL ends up in the
  // signed catalog.
  static std::string origin() { return "https://127.0.0.1:" + std::to_string(PortRelay::kPort); }
  fs::path kitDir() const { return t.path() / "kit"; }

  // The arguments of a prepare of the kit against the origin, with the key given.
  std::vector<std::string> prepareArgs(const std::string& key) const {
    // --ca-file and its value must stay the last two: one refusal case removes them by shortening
    // the list by 2.
    return {"prepare",
            "--dir",
            kitDir().string(),
            "--key",
            key,
            "--release-url",
            origin() + "/.release.json",
            "--ca-file",
            server->caFile().string()};
  }

  // The digest of every live file of the kit, or of dir (everything outside .update), by
  // path.
  std::map<std::string, std::string> liveTree() const { return treeAt(kitDir()); }
  // Keys are paths relative to dir with forward slashes, the form the release tables use, so the
  // result can be compared with treeOf directly. Empty folders do not appear, so one left behind
  // would go unnoticed.
  static std::map<std::string, std::string> treeAt(const fs::path& dir) {
    std::map<std::string, std::string> tree;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
      const fs::path rel = fs::relative(it->path(), dir);
      if (rel == ".update") {
        // Skipping the entry alone would still descend into it; this call is what keeps the
        // engine's own files out of the result.
        it.disable_recursion_pending();
        continue;
      }
      if (it->is_regular_file()) tree[rel.generic_string()] = sha256Hex(asBytes(readFile(it->path())));
    }
    return tree;
  }

  // The transaction a reference document of .update names.
  std::string referenced(const std::string& name) const {
    alphaplan::slotReference ref;
    // decode returns an Error that is true when something went wrong, so false is the good
    // outcome.
    EXPECT_FALSE(json::decode(readFile(kitDir() / ".update" / name), ref));
    return ref.ID;
  }
  std::string workID() const { return referenced("slot-work.json"); }

  alphaplan::slotPlan storedPlan(const std::string& id) const {
    alphaplan::slotPlan plan;
    Error err = json::decode(readFile(kitDir() / ".update/tx" / id / "plan.json"), plan);
    EXPECT_FALSE(err) << err.text();
    return plan;
  }

  // Looks at release 2's changes first and falls back to release 1 for files left as they were. A
  // file deleted in release 2 gives an empty string. A path neither table knows makes at() throw.
  static std::string contentOf(const std::string& path, int release) {
    if (release == 2) {
      auto it = kRelease2Changes.find(path);
      if (it != kRelease2Changes.end()) return it->second;
    }
    return kRelease1.at(path);
  }

  // The stored plan of id names exactly the expected changes, with the contents of both
  // releases, and every new content is staged.
  void expectPlan(const std::string& id) const {
    // The ASSERT lines in here leave this function, not the test that called it, which goes on
    // with its next line.
    alphaplan::slotPlan plan = storedPlan(id);
    EXPECT_EQ(plan.ID, id);
    EXPECT_EQ(plan.Previous.Active.Anchor.Sequence, 1);
    EXPECT_EQ(plan.Next.Active.Anchor.Sequence, 2);
    EXPECT_TRUE(plan.Rollbackable);
    std::set<std::pair<std::string, std::string>> changes;
    for (const auto& c : plan.Changes) {
      SCOPED_TRACE(c.Path);
      changes.emplace(c.Path, c.Action);
      // An added file has no old asset and a deleted one no new asset; a replaced file has both.
      // For data/change.pak, Old holds the digest and size of the 11-byte text and New those of
      // the 32-byte one.
      if (c.Action != "add") {
        std::string old = contentOf(c.Path, 1);
        ASSERT_TRUE(c.Old.has_value());
        EXPECT_EQ(*c.Old, (alphaplan::slotAsset{sha256Hex(asBytes(old)), static_cast<int64_t>(old.size())}));
      }
      if (c.Action == "delete") {
        EXPECT_FALSE(c.New.has_value());
        continue;
      }
      std::string next = contentOf(c.Path, 2);
      ASSERT_TRUE(c.New.has_value());
      EXPECT_EQ(*c.New, (alphaplan::slotAsset{sha256Hex(asBytes(next)), static_cast<int64_t>(next.size())}));
      EXPECT_FALSE(c.Staged.empty());
      // Reads the staged copy from the transaction's own tree. A digest in the plan would not show
      // that the bytes are really there.
      EXPECT_EQ(readFile(kitDir() / ".update/tx" / id / "s" / fs::path(std::u8string(c.Path.begin(), c.Path.end()))),
                next);
    }
    EXPECT_EQ(changes, kExpectedChanges);
  }

  // The live files of a clean folder of release 1 or 2: path -> digest.
  static std::map<std::string, std::string> treeOf(int release) {
    // Computed from the tables alone, without touching the disk, so that it is an independent
    // measure for what liveTree finds.
    std::map<std::string, std::string> tree;
    for (const auto& [path, content] : kRelease1) tree[path] = sha256Hex(asBytes(content));
    if (release == 2) {
      for (const auto& [path, content] : kRelease2Changes) {
        if (content.empty()) {
          tree.erase(path);
        } else {
          tree[path] = sha256Hex(asBytes(content));
        }
      }
    }
    return tree;
  }

  // command on the kit with the key, then more.
  std::vector<std::string> kitArgs(const std::string& command, std::vector<std::string> more = {}) const {
    std::vector<std::string> a{command, "--dir", kitDir().string(), "--key", publicHex};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
  // command on the kit against the origin.
  std::vector<std::string> originArgs(const std::string& command, std::vector<std::string> more = {}) const {
    std::vector<std::string> a =
        kitArgs(command, {"--release-url", origin() + "/.release.json", "--ca-file", server->caFile().string()});
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }

  // active.json first appears with an activation. Before that the read gives an empty text and
  // this reports a failure, so call it after an update, an activate or a rollback.
  alphaplan::slotState activeState() const {
    alphaplan::slotState state;
    Error err = json::decode(readFile(kitDir() / ".update/active.json"), state);
    EXPECT_FALSE(err) << err.text();
    return state;
  }

  std::string statusText() {
    Outcome o = engine({"status", "--dir", kitDir().string(), "--key", publicHex});
    EXPECT_EQ(o.status, 0) << o.err;
    return o.out;
  }

  // Each missing part is reported by itself, with the whole text. The order of the parts within
  // the text is not checked.
  static void expectAll(const std::string& text, const std::vector<std::string>& parts) {
    for (const auto& part : parts) EXPECT_NE(text.find(part), std::string::npos) << part << " in\n" << text;
  }

  // The order of these members matters, as they are destroyed from the last to the first: the
  // relay stops its threads before the server goes, and the folder that both the server and the
  // programs use goes last.
  testing::TempDir t;
  std::unique_ptr<testing::OriginServer> server;
  std::unique_ptr<PortRelay> relay;
  std::string publicHex, otherHex;
};

TEST_F(EngineToolTest, PrepareStagesTheNextReleaseOfAKit) {
  const auto live = liveTree();
  // Guards the baseline: with .update left out, the kit must hold exactly the 6 files of release
  // 1.
  ASSERT_EQ(live.size(), kRelease1.size());

  Outcome first = engine(prepareArgs(publicHex));
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string id = workID();
  ASSERT_TRUE(alphaplan::validSlotID(id)) << id;
  expectPlan(id);
  EXPECT_EQ(liveTree(), live);
  // What was prepared, for the operator: the transaction, its actions, the bytes staged
  // and the launcher's replacement.
  int64_t staged = 0;
  // The deleted file counts 0 because its content is empty. The sum is 10 + 1 + 32 + 70000 + 20 +
  // 15 = 70078.
  for (const auto& [path, content] : kRelease2Changes) staged += static_cast<int64_t>(content.size());
  EXPECT_NE(first.out.find("prepared id=" + id + " release=r2 sequence=2 "), std::string::npos) << first.out;
  EXPECT_NE(first.out.find(std::string("changes=7 add=3 replace=3 repair=0 delete=1 staged_bytes=") +
                           std::to_string(staged) + " self_change=yes"),
            std::string::npos)
      << first.out;
  // Progress went to standard error as plain lines (it is no terminal here).
  for (const char* phase : {"phase=catalogos\n", "phase=inventario\n", "phase=stage\n"}) {
    EXPECT_NE(first.err.find(phase), std::string::npos) << first.err;
  }
  // 6 files for 7 changes: the deletion has nothing to stage.
  EXPECT_NE(first.err.find("stage files=6/6 bytes="), std::string::npos) << first.err;
  EXPECT_EQ(first.err.find('\r'), std::string::npos);

  // A second prepare before any activation discards the first transaction.
  Outcome second = engine(prepareArgs(publicHex));
  ASSERT_EQ(second.status, 0) << second.err;
  const std::string id2 = workID();
  EXPECT_NE(id2, id);
  // The new transaction takes the place of the old one and the old tree is removed, so repeated
  // prepares do not pile up staged files.
  EXPECT_FALSE(fs::exists(kitDir() / ".update/tx" / id));
  expectPlan(id2);
  EXPECT_EQ(liveTree(), live);

  // status shows it, checked against the signed catalogs with the key, as stored without.
  Outcome verified = engine({"status", "--dir", kitDir().string(), "--key", publicHex});
  EXPECT_EQ(verified.status, 0) << verified.err;
  Outcome unverified = engine({"status", "--dir", kitDir().string()});
  EXPECT_EQ(unverified.status, 0) << unverified.err;
  // Pairs a text with the run that must print it, so the checks with and without a key fit in one
  // table.
  struct Line {
    const Outcome* of;
    std::string text;
  };
  const Line lines[] = {
      {&verified, "active=none\n"},
      {&verified, "base release=r1 sequence=1 files=6 "},
      {&verified, "catalog=verified\n"},
      {&verified, "journal=none\n"},
      {&verified, "prepared id=" + id2 + " release=r2 sequence=2 "},
      {&verified, " changes=7 add=3 replace=3 repair=0 delete=1 "},
      {&verified, " self_change=yes rollbackable=yes catalogs=agree\n"},
      {&verified, "rollback=none\n"},
      {&unverified, "no --key: signatures are not checked"},
      {&unverified, "base release=r1 sequence=1 files=6 "},
      {&unverified, "catalog=unverified\n"},
      {&unverified, "prepared id=" + id2 + " release=r2 sequence=2 "},
      {&unverified, " self_change=yes rollbackable=yes\n"},
  };
  for (const auto& l : lines) EXPECT_NE(l.of->out.find(l.text), std::string::npos) << l.text << " in\n" << l.of->out;
  EXPECT_EQ(liveTree(), live);
}

TEST_F(EngineToolTest, RefusedPreparationsChangeNothing) {
  Outcome prepared = engine(prepareArgs(publicHex));
  ASSERT_EQ(prepared.status, 0) << prepared.err;
  const std::string id = workID();
  // Kept as raw text, so that even a rewrite of the plan with the same meaning would be noticed.
  const std::string plan = readFile(kitDir() / ".update/tx" / id / "plan.json");
  const auto live = liveTree();

  struct Case {
    const char* name;
    std::function<std::vector<std::string>()> args;
    // Texts the error on standard error must hold.
    std::vector<std::string> errors;
    // The defaults do nothing but can be called, so the loop runs setup and cleanup without asking
    // whether a case has them.
    std::function<void()> setup = [] {};
    std::function<void()> cleanup = [] {};
  };
  const fs::path journal = kitDir() / ".update/journal.json";
  const Case cases[] = {
      {"a key that did not sign the release", [&] { return prepareArgs(otherHex); }, {"actualizacion rechazada"}},
      {"the catalog outside the allowed origins",
       [&] {
         auto a = prepareArgs(publicHex);
         a.insert(a.end(), {"--origins", "https://127.0.0.1:9,https://updates.example"});
         return a;
       },
       {"no se pudo descargar el catalogo"}},
      {"the origin's CA not given",
       [&] {
         auto a = prepareArgs(publicHex);
         // Drops --ca-file and its value, the last two arguments. The client then has no reason to
         // accept the origin's certificate.
         a.resize(a.size() - 2);
         return a;
       },
       {"no se pudo descargar el catalogo"}},
      {"a journal that does not read: the whole joined error, every line",
       [&] { return prepareArgs(publicHex); },
       {"actualizacion rechazada\n", "journal"},
       [&] { std::ofstream(journal) << "{not json"; },
       [&] { fs::remove(journal); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    Outcome o = engine(c.args());
    // Comes before the checks, so the damaged journal is gone when the next case starts. The
    // checks below do not stop the test on failure.
    c.cleanup();
    EXPECT_EQ(o.status, 1) << o.out;
    EXPECT_TRUE(o.err.find("alpha-engine: ") != std::string::npos) << o.err;
    for (const auto& text : c.errors) EXPECT_NE(o.err.find(text), std::string::npos) << o.err;
    EXPECT_EQ(o.out, "");
    // A refused preparation must leave the earlier transaction in place: the same id, the same
    // plan and the same live files.
    EXPECT_EQ(workID(), id);
    EXPECT_EQ(readFile(kitDir() / ".update/tx" / id / "plan.json"), plan);
    EXPECT_EQ(liveTree(), live);
  }
}

TEST_F(EngineToolTest, StatusOfWhatCannotBeRead) {
  // An unreadable journal is shown, and makes status fail once everything else is shown.
  std::ofstream(kitDir() / ".update/journal.json") << "{not json";
  // The exit status is 1, yet the lines after the journal's are still printed: one damaged
  // document does not hide the rest from the operator.
  Outcome o = engine({"status", "--dir", kitDir().string(), "--key", publicHex});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.out.find("journal=unreadable\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("prepared=none\nrollback=none\n"), std::string::npos) << o.out;
  EXPECT_NE(o.err.find("alpha-engine: journal: "), std::string::npos) << o.err;
  fs::remove(kitDir() / ".update/journal.json");

  // A folder the engine never worked on stays as it was.
  fs::create_directories(t.path() / "plain");
  o = engine({"status", "--dir", (t.path() / "plain").string()});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("no update state"), std::string::npos) << o.out;
  EXPECT_FALSE(fs::exists(t.path() / "plain/.update"));
  // A folder that is not there is a failure.
  o = engine({"status", "--dir", (t.path() / "missing").string()});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("alpha-engine: "), std::string::npos);
}

TEST_F(EngineToolTest, UpdateThenRollbackOverTheOrigin) {
  const auto release1 = liveTree();
  ASSERT_EQ(release1, treeOf(1));

  // Release 2 replaces the launcher: with --self it is applied and acknowledged here.
  Outcome updated = engine(originArgs("update", {"--self"}));
  ASSERT_EQ(updated.status, 0) << updated.err;
  EXPECT_EQ(liveTree(), treeOf(2));
  const alphaplan::slotState two = activeState();
  // An ordinary update leaves no hold; the rollback further down sets one to this same anchor.
  EXPECT_EQ(two.Active.Anchor.Sequence, 2);
  EXPECT_FALSE(two.Hold.has_value());
  const std::string digest2 = two.Active.Anchor.Digest;
  expectAll(updated.out, {"nothing to install: the folder already holds its base release\n",
                          "prepared id=", " release=r2 sequence=2 digest=" + digest2 + " self_change=yes\n"});
  expectAll(updated.err, {"phase=movimientos\n", "phase=bootstrap\n", "phase=ACK\n", "phase=retencion\n"});
  EXPECT_FALSE(fs::exists(kitDir() / ".update/journal.json"));

  // verify finds release 2 from the cached measurements, or by hashing every byte.
  int64_t bytes2 = 0;
  // Sizes are taken from the installed files: 75086 bytes in 8 files, of which 5008 belong to the
  // two files the update left alone.
  for (const auto& [path, digest] : treeOf(2)) {
    bytes2 += static_cast<int64_t>(fs::file_size(kitDir() / fs::path(std::u8string(path.begin(), path.end()))));
  }
  const std::string files2 = std::to_string(treeOf(2).size());
  struct Verify {
    const char* name;
    std::vector<std::string> more;
    std::string counters;
  };
  // The plain run must read no content, since the update has just left measurements for the 8
  // files. With --full the cache goes unused and the byte count covers the whole release.
  const Verify verifies[] = {
      {"cached", {}, "hash_bytes=0 cache_hits=" + files2 + " "},
      {"full",
       {"--full"},
       "hash_bytes=" + std::to_string(bytes2) + " cache_hits=0 trusted=0 verified=" + files2 + "\n"},
  };
  for (const auto& v : verifies) {
    SCOPED_TRACE(v.name);
    Outcome o = engine(kitArgs("verify", v.more));
    EXPECT_EQ(o.status, 0) << o.err;
    // rfind with position 0 tests whether the text starts with the argument, without searching the
    // rest.
    EXPECT_EQ(o.out.rfind("sequence=2 digest=" + digest2 + " " + v.counters, 0), 0u) << o.out;
    EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), 1) << o.out;
  }
  // After an update this reference names the update's own transaction, the one whose backups a
  // rollback restores from.
  const std::string updateID = referenced("slot-previous.json");
  expectAll(statusText(), {"active release=r2 sequence=2 digest=" + digest2 + " hold=none ",
                           "rollback id=" + updateID + " restores release=r1 sequence=1 "});

  // Back to release 1 from the backups, byte for byte, with release 2 held.
  Outcome back = engine(kitArgs("rollback", {"--self"}));
  ASSERT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(liveTree(), release1);
  const alphaplan::slotState one = activeState();
  EXPECT_EQ(one.Active.Anchor.Sequence, 1);
  // The hold is release 2's anchor, sequence and digest. It is what makes the later update pass
  // over a release that has a higher sequence than the active one.
  EXPECT_EQ(one.Hold, two.Active.Anchor);
  expectAll(back.out, {"prepared rollback id=",
                       " release=r1 sequence=1 digest=" + one.Active.Anchor.Digest + " self_change=yes\n"});
  expectAll(statusText(), {"active release=r1 sequence=1 digest=" + one.Active.Anchor.Digest +
                           " hold_sequence=2 hold_digest=" + digest2 + " "});

  // The origin still offers the held release: an update keeps release 1.
  Outcome again = engine(originArgs("update", {"--self"}));
  // Nothing to do is a success, so the exit status is 0 and the output says which release stays.
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(liveTree(), release1);
  EXPECT_EQ(activeState().Hold, two.Active.Anchor);
  expectAll(again.out, {"up to date: release r1 sequence=1 "});

  // The rollback retired the update's transaction tree; reclaim deletes it.
  ASSERT_TRUE(fs::exists(kitDir() / ".update/retired" / updateID));
  Outcome reclaimed = engine({"reclaim", "--dir", kitDir().string()});
  ASSERT_EQ(reclaimed.status, 0) << reclaimed.err;
  EXPECT_EQ(reclaimed.out, "reclaimed retired=1\n");
  // The retired trees go, but the folder that held them remains; is_empty would throw if it were
  // missing.
  EXPECT_TRUE(fs::is_empty(kitDir() / ".update/retired"));
  EXPECT_EQ(liveTree(), release1);
}

TEST_F(EngineToolTest, ANewLauncherIsActivatedOnlyWithSelf) {
  Outcome prepared = engine(prepareArgs(publicHex));
  ASSERT_EQ(prepared.status, 0) << prepared.err;
  const std::string id = workID();
  const std::string plan = readFile(kitDir() / ".update/tx" / id / "plan.json");
  const auto live = liveTree();

  // Replacing NimbarocaAlpha.exe needs the operator's explicit --self. Without it the command
  // fails and names the transaction and the file.
  Outcome refused = engine(kitArgs("activate"));
  EXPECT_EQ(refused.status, 1);
  expectAll(refused.err,
            {"alpha-engine: transaction " + id + " replaces the launcher's executable NimbarocaAlpha.exe", "--self"});
  EXPECT_EQ(refused.out, "");
  // Refused before anything moved: the same transaction is still there to activate.
  EXPECT_EQ(liveTree(), live);
  EXPECT_FALSE(fs::exists(kitDir() / ".update/journal.json"));
  EXPECT_FALSE(fs::exists(kitDir() / ".update/active.json"));
  EXPECT_EQ(workID(), id);
  EXPECT_EQ(readFile(kitDir() / ".update/tx" / id / "plan.json"), plan);

  Outcome activated = engine(kitArgs("activate", {"--self"}));
  ASSERT_EQ(activated.status, 0) << activated.err;
  EXPECT_EQ(liveTree(), treeOf(2));
  expectAll(activated.out, {"activated id=" + id + " release=r2 sequence=2 "});
  EXPECT_EQ(activeState().Active.Anchor.Sequence, 2);

  // An activated transaction is no longer a prepared one, so repeating the command fails and
  // leaves the new files alone.
  Outcome nothing = engine(kitArgs("activate", {"--self"}));
  EXPECT_EQ(nothing.status, 1);
  expectAll(nothing.err, {"alpha-engine: no prepared transaction to activate"});
  EXPECT_EQ(liveTree(), treeOf(2));
}

TEST_F(EngineToolTest, VerifyNamesTheDamagedFiles) {
  Outcome updated = engine(originArgs("update", {"--self"}));
  ASSERT_EQ(updated.status, 0) << updated.err;
  const std::string digest2 = activeState().Active.Anchor.Digest;
  // Same size, other bytes; and a file gone.
  std::ofstream(kitDir() / "data/keep.pak", std::ios::binary | std::ios::trunc) << std::string(5000, 'x');
  fs::remove(kitDir() / "version.dat");
  // data/keep.pak keeps its 5000 bytes and differs in content alone, so comparing sizes would not
  // reveal it; version.dat is simply missing.
  const std::string keep = "inventario activo data/keep.pak: actualizacion rechazada";
  const std::string version = "inventario activo version.dat: actualizacion rechazada";

  struct Case {
    const char* name;
    std::vector<std::string> more;
    std::vector<std::string> named;
    std::vector<std::string> notNamed;
  };
  const Case cases[] = {
      {"full: every damaged file", {"--full"}, {keep, version}, {}},
      // The cached walk stops at the first, in catalog order.
      {"cached: the first", {}, {keep}, {version}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = engine(kitArgs("verify", c.more));
    EXPECT_EQ(o.status, 1);
    // The summary first, then the failure; the failure again on standard error.
    EXPECT_EQ(o.out.rfind("sequence=2 digest=" + digest2 + " hash_bytes=", 0), 0u) << o.out;
    for (const auto& line : c.named) {
      // The newlines on both sides make this match a full line, not a piece of a longer message.
      EXPECT_NE(o.out.find("\n" + line + "\n"), std::string::npos) << o.out;
      EXPECT_NE(o.err.find(line), std::string::npos) << o.err;
    }
    for (const auto& line : c.notNamed) EXPECT_EQ(o.out.find(line), std::string::npos) << o.out;
    EXPECT_NE(o.err.find("\nalpha-engine: inventario activo "), std::string::npos) << o.err;
  }

  // Files in the middle of a transaction are not verified at all.
  std::ofstream(kitDir() / ".update/journal.json")
      << R"({"schema":2,"id":"0123456789abcdef0123456789abcdef","phase":"apply","self":false})";
  // The journal names a made-up transaction with no tree behind it. Its presence alone must stop
  // the command, before any output.
  Outcome pending = engine(kitArgs("verify", {"--full"}));
  EXPECT_EQ(pending.status, 1);
  EXPECT_EQ(pending.out, "");
  expectAll(pending.err, {"pending", "run recover first"});
}

TEST_F(EngineToolTest, RecoverUndoesAnInterruptedActivation) {
  Outcome nothing = engine(kitArgs("recover"));
  ASSERT_EQ(nothing.status, 0) << nothing.err;
  // No journal means that no activation was interrupted. That is a success, so recover can be run
  // without knowing whether it is needed.
  EXPECT_EQ(nothing.out, "nothing to recover: no journal\n");

  Outcome prepared = engine(prepareArgs(publicHex));
  ASSERT_EQ(prepared.status, 0) << prepared.err;
  const std::string id = workID();
  const alphaplan::slotPlan plan = storedPlan(id);
  const auto live = liveTree();
  // What an activation stopped in its move pass leaves: the journal, and one change
  // moved (the old file into the backup tree, the staged one into place).
  const std::string path = "data/change.pak";
  std::ofstream(kitDir() / ".update/journal.json")
      << R"({"schema":2,"id":")" << id << R"(","phase":"apply","self":true})";
  // rename does not create folders, so the backup's parent has to exist first.
  fs::create_directories((kitDir() / plan.backup(path)).parent_path());
  // The live file moves away before the staged one takes its place. In the reverse order the
  // second rename would overwrite the old content, and there would be nothing to restore.
  fs::rename(kitDir() / path, kitDir() / plan.backup(path));
  fs::rename(kitDir() / plan.stage(path), kitDir() / path);

  Outcome recovered = engine(kitArgs("recover"));
  ASSERT_EQ(recovered.status, 0) << recovered.err;
  EXPECT_EQ(recovered.out, "recovered id=" + id + " phase=apply undone\n");
  EXPECT_EQ(liveTree(), live);
  EXPECT_FALSE(fs::exists(kitDir() / ".update/journal.json"));
  // Undoing also returns the new content to the staging tree. The activation below needs it there,
  // as nothing is downloaded again.
  EXPECT_EQ(readFile(kitDir() / plan.stage(path)), contentOf(path, 2));

  // The transaction can be activated again.
  Outcome activated = engine(kitArgs("activate", {"--self"}));
  ASSERT_EQ(activated.status, 0) << activated.err;
  EXPECT_EQ(liveTree(), treeOf(2));
}

TEST_F(EngineToolTest, AFreshFolderIsInstalledFromPacksAndUpdated) {
  // Release 3 holds release 2's files and is published with packs.
  fs::copy(t.path() / "r2", t.path() / "r3", fs::copy_options::recursive);
  ASSERT_EQ(publish(3, "r3", {"--packs", "2"}).status, 0);
  // Release 3 has release 2's files, plus an alpha.ini that belongs to no release: installing and
  // updating must leave the player's own file alone.
  auto expected = treeOf(2);
  const std::string ini = "[alpha]\nserver=127.0.0.1\n";
  expected["alpha.ini"] = sha256Hex(asBytes(ini));

  struct Case {
    const char* name;
    bool installFirst;
  };
  for (const Case c : {Case{"install, then update", true}, Case{"update alone", false}}) {
    SCOPED_TRACE(c.name);
    const fs::path dir = t.path() / (c.installFirst ? "fresh-install" : "fresh-update");
    // An older launcher and a settings file are all the folder holds at first, with no .update.
    // fs::relative is needed because t.write takes names below the temporary folder.
    t.write(fs::relative(dir / "NimbarocaAlpha.exe", t.path()).string(), contentOf("NimbarocaAlpha.exe", 1));
    t.write(fs::relative(dir / "alpha.ini", t.path()).string(), ini);
    const std::vector<std::string> args = {"--dir",         dir.string(),
                                           "--key",         publicHex,
                                           "--release-url", origin() + "/.release.json",
                                           "--ca-file",     server->caFile().string()};
    auto command = [&](std::vector<std::string> a) {
      // Puts the common options right after the command name: {"update", "--self"} becomes update,
      // --dir and the rest, then --self.
      a.insert(a.begin() + 1, args.begin(), args.end());
      return engine(a);
    };

    if (c.installFirst) {
      Outcome installed = command({"install"});
      ASSERT_EQ(installed.status, 0) << installed.err;
      EXPECT_EQ(installed.out, "installed base release=r3 sequence=3 files=" + std::to_string(treeOf(2).size()) + "\n");
      expectAll(installed.err, {"phase=instalacion\n", "phase=paquetes\n", "paquetes bytes=0/"});
      // The packs delivered every file but the running launcher, which stays the player's.
      auto delivered = treeAt(dir);
      auto withOldLauncher = expected;
      // install leaves release 1's launcher in place although release 3 has another; the update
      // with --self replaces it later.
      withOldLauncher["NimbarocaAlpha.exe"] = sha256Hex(asBytes(contentOf("NimbarocaAlpha.exe", 1)));
      EXPECT_EQ(delivered, withOldLauncher);
      Outcome again = command({"install"});
      ASSERT_EQ(again.status, 0) << again.err;
      EXPECT_EQ(again.out, "nothing to install: the folder already holds its base release\n");
    }

    Outcome updated = command({"update", "--self"});
    ASSERT_EQ(updated.status, 0) << updated.err;
    EXPECT_EQ(treeAt(dir), expected);
    // Only the launcher was left for the update to replace.
    expectAll(updated.out, {"changes=1 ", " release=r3 sequence=3 ", " self_change=yes\n"});
    // With nothing installed, update first does the install itself and reports it, then goes on to
    // the launcher.
    if (!c.installFirst) expectAll(updated.out, {"installed base release=r3 sequence=3 "});

    Outcome verified = engine({"verify", "--dir", dir.string(), "--key", publicHex, "--full"});
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  }
}

TEST_F(EngineToolTest, OneCommandAtATimeChangesAFolder) {
  // The first prepare waits for the release document, which the origin holds back, and
  // holds the folder's install lock meanwhile.
  server->setFault("/.release.json", testing::OriginFault{.StallHeader = true});
  // A scratch folder of its own: the commands below truncate the output files in the shared one
  // while this program is still running.
  fs::create_directories(t.path() / "first");
  const Started first = startProgram(ALPHA_ENGINE_PROGRAM, prepareArgs(publicHex), t.path() / "first");
  ASSERT_GT(first.pid, 0) << first.error;
  // Goes on only when the first request has reached the stall. Without this wait the commands
  // below could run before the lock is taken, and succeed.
  ASSERT_TRUE(server->waitStalled(1));

  // Every command that may write is refused without waiting (a wait would last until the
  // stall is let go below, and then succeed); status still looks.
  const std::vector<std::string> refused[] = {
      prepareArgs(publicHex),
      originArgs("update", {"--self"}),
      originArgs("install"),
      kitArgs("activate", {"--self"}),
      kitArgs("recover"),
      kitArgs("rollback", {"--self"}),
      {"reclaim", "--dir", kitDir().string()},
      kitArgs("verify"),
  };
  for (const auto& args : refused) {
    SCOPED_TRACE(args[0]);
    Outcome o = engine(args);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "alpha-engine: otro lanzador esta abierto para esta instalacion\n");
    EXPECT_EQ(o.out, "");
  }
  expectAll(statusText(), {"active=none\n", "prepared=none\n"});
  // The first prepare made this one request. The refused commands were turned away at the lock,
  // before contacting the origin.
  EXPECT_EQ(server->requests("/.release.json"), 1);

  // The fault is cleared before the waiting request is let go, so that no request after it stalls
  // again.
  server->clearFaults();
  server->releaseStalls();
  Outcome prepared = finish(first);
  ASSERT_EQ(prepared.status, 0) << prepared.err;
  const std::string id = workID();
  expectPlan(id);
  EXPECT_EQ(liveTree(), treeOf(1));

  // Once it has ended, the next command runs.
  Outcome activated = engine(kitArgs("activate", {"--self"}));
  ASSERT_EQ(activated.status, 0) << activated.err;
  expectAll(activated.out, {"activated id=" + id + " release=r2 sequence=2 "});
  EXPECT_EQ(liveTree(), treeOf(2));
}

// ---- the command line ----

TEST(EngineToolCommandLine, UsageErrors) {
  // 64 hex digits have the form of a public key, so cases that use it fail for their own reason
  // and not for a bad key.
  const std::string key(64, 'a');
  const std::vector<std::string> cases[] = {
      {},
      {"activate"},
      {"activate", "--dir", "d"},
      {"help", "bogus"},
      {"reclaim", "--dir", "d", "--key", key},
      {"verify", "--dir", "d", "--key", key, "--self"},
      {"rollback", "--dir", "d", "--key", key, "--full"},
      {"install", "--dir", "d", "--key", key},
      {"update", "--dir", "d", "--key", key, "--release-url", "https://h/.release.json", "--self=yes"},
      {"status"},
      {"status", "--dir"},
      {"status", "--dir", ""},
      {"status", "--dir", "d", "--dir", "e"},
      {"status", "--dir", "d", "--release-url", "https://h/.release.json"},
      {"status", "--dir", "d", "--key", "00"},
      {"status", "--dir", "d", "--key", "/nonexistent/key"},
      {"status", "d"},
      {"prepare", "--dir", "d", "--release-url", "https://h/.release.json"},
      {"prepare", "--dir", "d", "--key", key},
      {"prepare", "--dir", "d", "--key", key, "--release-url", "http://h/.release.json"},
      {"prepare", "--dir", "d", "--key", key, "--release-url", "not a url"},
      {"prepare", "--dir", "d", "--key", key, "--release-url", "https://h/.release.json", "--origins", ""},
      {"prepare", "--dir", "d", "--key", key, "--release-url", "https://h/.release.json", "--origins", "https://h,"},
      {"prepare", "--dir", "d", "--key", key, "--release-url", "https://h/.release.json", "--ca-file", ""},
      {"prepare", "--dir", "d", "--key", key, "--release-url", "https://h/.release.json", "--full=yes"},
      {"prepare", "--dir", "d", "--key", key, "--release-url", "https://h/.release.json", "--full", "--full"},
      {"prepare", "--dir", "d", "--key", key, "--release-url", "https://h/.release.json", "--workers", "3"},
  };
  for (const auto& args : cases) {
    std::string line;
    for (const auto& a : args) line += a + " ";
    SCOPED_TRACE(line);
    Outcome o = inProcess(args);
    // 2 is kept for a wrong command line and 1 for a command that failed. The folder d need not
    // exist, since these errors come before any work on it.
    EXPECT_EQ(o.status, 2);
    EXPECT_NE(o.err.find("usage"), std::string::npos) << o.err;
    EXPECT_EQ(o.out, "");
  }
}

TEST(EngineToolCommandLine, HelpOnEveryCommand) {
  // Goes through the program's own list, so a new command is covered without a change here.
  for (std::string_view name : commandNames()) {
    SCOPED_TRACE(name);
    // Even among arguments that would not do.
    for (const std::vector<std::string>& args : {std::vector<std::string>{std::string(name), "--help"},
                                                 {std::string(name), "--bogus", "--help"},
                                                 {"help", std::string(name)}}) {
      Outcome o = inProcess(args);
      EXPECT_EQ(o.status, 0);
      EXPECT_EQ(o.out.rfind("usage: alpha-engine " + std::string(name) + " --dir DIR", 0), 0u) << o.out;
      EXPECT_EQ(o.err, "");
    }
  }
  Outcome o = inProcess({"help"});
  EXPECT_EQ(o.status, 0);
  for (std::string_view name : commandNames()) {
    EXPECT_NE(o.out.find("alpha-engine " + std::string(name) + " "), std::string::npos) << o.out;
  }
}

TEST(EngineToolCommandLine, ProgramExitStatus) {
  testing::TempDir scratch;
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {
      {{"--help"}, 0},
      {{"prepare", "--help"}, 0},
      {{}, 2},
      {{"status", "--dir", (scratch.path() / "missing").string()}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? std::string("no arguments") : c.args[0]);
    // Uses the real program to see that main passes the status on. A missing folder gives 1, not
    // 2, because the command line itself is correct.
    EXPECT_EQ(runProgram(ALPHA_ENGINE_PROGRAM, c.args, scratch.path()).status, c.status);
  }
}

// ---- progress ----

TEST(EngineToolProgress, FewLinesForManyFiles) {
  struct Case {
    const char* name;
    bool terminal;
  };
  for (const Case c : {Case{"plain lines", false}, Case{"a line drawn in place", true}}) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    std::ostringstream err;
    ProgressPrinter p(err, c.terminal, clock);
    p.phase("inventario");
    constexpr int kFiles = 150000;
    // Both ends are included, so this reports 150001 times; the checks below show how few of these
    // reach the output.
    for (int i = 0; i <= kFiles; ++i) p.files(i, kFiles, int64_t{i} * 1000, int64_t{kFiles} * 1000);
    p.phase("stage");
    // A phase with nothing to do has zero totals. It must count as complete at 100 % and not
    // divide by zero.
    p.files(0, 0, 0, 0);
    p.finish();
    const std::string text = err.str();
    const size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    if (c.terminal) {
      // The clock stands still: the first and the last state are drawn, and the line
      // ends only when the next phase starts and at the end.
      EXPECT_EQ(text,
                "phase=inventario\n"
                "\rinventario: 0/150000 files, 0.0/150.0 MB (0%)\x1b[K"
                "\rinventario: 150000/150000 files, 150.0/150.0 MB (100%)\x1b[K\n"
                "phase=stage\n"
                "\rstage: 0/0 files, 0.0/0.0 MB (100%)\x1b[K\n");
    } else {
      // One line per 5 %, the first and the last included.
      EXPECT_EQ(lines, 2u + 21u + 1u) << text;
      // Plain mode prints at each 5 %, which is 7500 of 150000 files: 0, 7500 and so on to 150000
      // make 21 lines. Two phase lines and the single stage line bring the total to 24.
      EXPECT_NE(text.find("inventario files=0/150000 bytes=0/150000000\n"), std::string::npos);
      EXPECT_NE(text.find("inventario files=7500/150000 bytes=7500000/150000000\n"), std::string::npos);
      EXPECT_NE(text.find("inventario files=150000/150000 bytes=150000000/150000000\n"), std::string::npos);
      EXPECT_NE(text.find("stage files=0/0 bytes=0/0\n"), std::string::npos);
      EXPECT_EQ(text.find('\r'), std::string::npos);
    }
  }
}

TEST(EngineToolProgress, TheLineRedrawsAsTimePasses) {
  ManualClock clock;
  std::ostringstream err;
  ProgressPrinter p(err, true, clock);
  // No phase has been set yet, so the line carries the plain label "files". The first state is
  // drawn at once.
  p.files(1, 10, 1, 10);
  p.files(2, 10, 2, 10);  // within 100 ms of the last drawing: skipped
  // Exactly 100 ms is enough for the next drawing. The skipped state 2/10 is not made up for; the
  // line goes straight to 3/10.
  clock.advance(std::chrono::milliseconds(100));
  p.files(3, 10, 3, 10);
  p.phase("stage");  // the open line ends first
  EXPECT_EQ(err.str(),
            "\rfiles: 1/10 files, 0.0/0.0 MB (10%)\x1b[K"
            "\rfiles: 3/10 files, 0.0/0.0 MB (30%)\x1b[K\n"
            "phase=stage\n");
}

}  // namespace
}  // namespace alpha::engine
