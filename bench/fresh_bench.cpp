// A fresh install from packs against curl | tar: the same packs, from the same loopback
// HTTPS origin, with the same parallelism, in the same run. The release: 2,404 files,
// about 1.06 GB, of mixed sizes (2 of 128 MiB, 16 of 24 MiB, 120 of 2 MiB, 266 from 64 KiB
// to 1 MiB, 2,000 from 100 bytes to 32 KiB); the large files are random bytes, as
// compressed game data is, the small ones text that compresses. alpha-release's library
// publishes it in 8 packs (or --packs N); nginx (the tests' NginxServer, TLS with a CA
// made at start) serves the origin. Timed:
//   - one curl | tar xz pipeline per pack, 8 at a time, each extracting into one empty
//     folder;
//   - the same, followed by an fsync of every file tar wrote, 8 at a time (what
//     flushing costs);
//   - InstallFromOrigin into a folder holding only the launcher and alpha.ini, with its
//     default 8 pack workers: it also writes each pack to disk, hashes it, hashes every
//     file it extracts and flushes every file before it counts it.
// The table gives each time, the throughput in content bytes, and the speed relative to
// curl | tar and to curl | tar with the flushes (above 1: faster).
//
// usage: fresh_bench [--keep] [--small] [--packs N] [--reuse WORK] [--install-only] [DIR]
//   DIR: where the work folder is made (default /tmp); it needs about 6 GB.
//   --small: every file 64 times smaller (about 17 MB), to check the program itself.
//   --packs N: publish N packs instead of 8 (the pipelines still run 8 at a time).
//   --reuse WORK: take the origin published by an earlier run kept with --keep (its
//     work folder), without making or publishing the release again; WORK is kept.
//   --install-only: time only InstallFromOrigin (to profile it); the table then has no
//     reference.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "alphaplan/installer.h"
#include "alphaplan/paths.h"
#include "base/bytes.h"
#include "base/context.h"
#include "base/format.h"
#include "crypto/ed25519.h"
#include "platform/env.h"
#include "support/engine_fixture.h"
#include "support/nginx_server.h"
#include "support/slot_fixture.h"
#include "support/test_time.h"
#include "tools/release.h"

extern char** environ;

using namespace alpha;
using namespace alpha::bench;
namespace fs = std::filesystem;

namespace {

// The Installer's default number of pack workers, and so the pipelines run at once.
constexpr size_t kWorkers = 8;

// The release's file sizes: a few large files and many small ones, no size a multiple
// of a buffer.
std::vector<int64_t> sizes(int64_t divisor) {
  constexpr int64_t KiB = 1024, MiB = 1024 * KiB;
  std::vector<int64_t> s;
  for (int i = 0; i < 2; ++i) s.push_back(128 * MiB + 13 * i);
  for (int i = 0; i < 16; ++i) s.push_back(24 * MiB + 5 * i);
  for (int i = 0; i < 120; ++i) s.push_back(2 * MiB + 7 * i);
  for (int i = 0; i < 266; ++i) s.push_back((64 * KiB << (i % 5)) + 11 * i);
  for (int i = 0; i < 2000; ++i) s.push_back(100 + (i * 331) % (32 * KiB));
  for (auto& size : s) size /= divisor;
  return s;
}

// Fills buf with incompressible bytes (xorshift), or with text of a small vocabulary.
void fill(std::vector<uint8_t>& buf, size_t n, bool text, uint64_t& x) {
  static constexpr std::string_view kWords[] = {"castillo ", "espada ", "mapa ",  "norte ", "molino ",
                                                "puente ",   "rio ",    "torre ", "valle ", "camino\n"};
  for (size_t i = 0; i < n;) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    if (text) {
      std::string_view w = kWords[x % std::size(kWords)];
      const size_t k = std::min(w.size(), n - i);
      std::memcpy(buf.data() + i, w.data(), k);
      i += k;
    } else {
      const size_t k = std::min<size_t>(8, n - i);
      std::memcpy(buf.data() + i, &x, k);
      i += k;
    }
  }
}

// Writes the release into dir; returns its size in bytes. Paths lie in the folders the
// launcher manages.
int64_t makeRelease(const fs::path& dir, int64_t divisor, size_t& count) {
  static constexpr const char* kFolders[] = {"data", "maps", "sound", "ui", "zormel"};
  uint64_t x = 0x9e3779b97f4a7c15ull;
  std::vector<uint8_t> buf(1 << 20);
  int64_t total = 0;
  int n = 0;
  for (int64_t size : sizes(divisor)) {
    const fs::path path = dir / format("%s/set%02d/f%04d.dat", kFolders[n % 5], n % 37, n);
    ++n;
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const bool text = size < 1024 * 1024;
    for (int64_t left = size; left > 0;) {
      const size_t chunk = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
      fill(buf, chunk, text, x);
      out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(chunk));
      left -= static_cast<int64_t>(chunk);
    }
    if (!out) die("cannot write " + path.string());
    total += size;
  }
  count = static_cast<size_t>(n);
  return total;
}

// Runs argv with its output thrown away and waits; the exit status, or -1.
int runQuiet(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Writes back what earlier steps left in the page cache (and lets the file system
// finish freeing what they removed), so that no timed row pays for the one before it.
void settle() { ::sync(); }

std::vector<fs::path> regularFiles(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out.push_back(e.path());
  }
  return out;
}

// One curl | tar xz per pack, at most kWorkers at a time, into out; with flush, every
// file written is then flushed. Returns the seconds taken and the number of files
// extracted.
double curlTar(const alpha::testing::NginxServer& nginx, const std::vector<std::string>& packs, const fs::path& out,
               bool flush, size_t& extracted) {
  fs::remove_all(out);
  fs::create_directories(out);
  settle();
  const auto start = Steady::now();
  // Waits for one of the pipelines (only those: nginx is a child of this process too).
  std::vector<pid_t> running;
  auto reapOne = [&] {
    for (;;) {
      for (size_t i = 0; i < running.size(); ++i) {
        int status = 0;
        const pid_t got = ::waitpid(running[i], &status, WNOHANG);
        if (got == 0 || (got < 0 && errno == EINTR)) continue;
        if (got < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) die("curl | tar failed");
        running.erase(running.begin() + static_cast<std::ptrdiff_t>(i));
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  };
  for (const auto& p : packs) {
    if (running.size() == kWorkers) reapOne();
    const std::string pipeline =
        format("set -o pipefail; curl --http1.1 --silent --show-error --fail --cacert '%s' '%s' | tar xz -C '%s'",
               nginx.caFile().string(), nginx.url("/packs/" + p), out.string());
    const std::vector<std::string> args{"bash", "-c", pipeline};
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "bash", nullptr, nullptr, argv.data(), environ) != 0) die("cannot start bash");
    running.push_back(pid);
  }
  while (!running.empty()) reapOne();
  const auto files = regularFiles(out);
  if (flush) {
    // As many flushing threads as pipelines, each taking the next file.
    std::atomic<size_t> next{0};
    std::vector<std::thread> flushers;
    for (size_t t = 0; t < kWorkers; ++t) {
      flushers.emplace_back([&] {
        for (size_t i = next++; i < files.size(); i = next++) {
          int fd = ::open(files[i].c_str(), O_RDONLY | O_CLOEXEC);
          if (fd < 0 || ::fsync(fd) != 0) die("cannot flush " + files[i].string());
          ::close(fd);
        }
      });
    }
    for (auto& t : flushers) t.join();
  }
  const double took = secondsSince(start);
  extracted = files.size();
  fs::remove_all(out);
  return took;
}

struct Row {
  std::string what;
  double seconds = 0;
};

// What a kept work folder needs to be measured again: the release's shape, beside its
// origin.
constexpr const char* kShapeFile = "shape.txt";

struct Shape {
  size_t files = 0;
  int64_t bytes = 0;
  size_t contents = 0;
};

// The key that signed the origin is kept with it (a bench folder, no secret).
void saveShape(const fs::path& work, const Shape& s, const Ed25519KeyPair& key) {
  std::ofstream(work / kShapeFile) << s.files << ' ' << s.bytes << ' ' << s.contents << ' ' << hexEncode(key.seed)
                                   << '\n';
}

Shape loadShape(const fs::path& work, Ed25519KeyPair& key) {
  Shape s;
  std::string seed;
  std::ifstream in(work / kShapeFile);
  if (!(in >> s.files >> s.bytes >> s.contents >> seed)) die("no release shape in " + work.string());
  auto bytes = hexDecode(seed);
  if (!bytes || bytes->size() != key.seed.size()) die("bad key in " + work.string());
  std::copy(bytes->begin(), bytes->end(), key.seed.begin());
  auto pub = ed25519PublicKey(key.seed);
  if (!pub) die(pub.error().text());
  key.publicKey = *pub;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  bool keep = false;
  bool installOnly = false;
  fs::path reuse;
  int64_t divisor = 1;
  int packCount = 8;
  fs::path base = "/tmp";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--keep") {
      keep = true;
    } else if (a == "--small") {
      divisor = 64;
    } else if (a == "--packs" && i + 1 < argc) {
      packCount = std::atoi(argv[++i]);
    } else if (a == "--reuse" && i + 1 < argc) {
      reuse = argv[++i];
    } else if (a == "--install-only") {
      installOnly = true;
    } else if (!a.starts_with("--")) {
      base = a;
    } else {
      die("usage: fresh_bench [--keep] [--small] [--packs N] [--reuse WORK] [--install-only] [DIR]");
    }
  }
  if (!alpha::testing::NginxServer::available()) {
    die(std::string(alpha::testing::NginxServer::kProgram) + " is not installed");
  }
  if (runQuiet({"curl", "--version"}) != 0 || runQuiet({"tar", "--version"}) != 0) {
    die("needs the curl and tar programs");
  }
  // The documents are signed and checked at the tests' fixed moment.
  alpha::testing::EngineEnv env;
  fs::path work;
  Shape shape;
  Ed25519KeyPair key = alpha::testing::signingKey();
  if (!reuse.empty()) {
    work = reuse;
    keep = true;
    shape = loadShape(work, key);
    fs::remove_all(work / "install");
    fs::remove_all(work / "curl");
  } else {
    std::string pattern = (base / "alpha-fresh-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) die("cannot make a work folder in " + base.string());
    work = pattern;
    std::printf("work folder %s\n", work.c_str());

    auto start = Steady::now();
    shape.bytes = makeRelease(work / "release", divisor, shape.files);
    std::printf("%zu files, %.1f MB written in %.1f s\n", shape.files, static_cast<double>(shape.bytes) / 1e6,
                secondsSince(start));

    start = Steady::now();
    release::PublishOptions o;
    o.ReleaseDir = (work / "release").string();
    o.OriginDir = (work / "origin").string();
    o.BaseURL = std::string(alpha::testing::kFilesOrigin);
    o.Sequence = 1;
    o.Release = "bench";
    o.IssuedAt = alpha::testing::kNow - 3600;
    o.ExpiresAt = alpha::testing::kNow + 86400;
    o.Packs = packCount;
    auto published = release::publish(env, o, key.seed);
    if (!published) die("publish: " + published.error().text());
    if (published->Unpacked != 0) die(format("%d contents were left out of the packs", published->Unpacked));
    shape.contents = published->StoredObjects;
    std::printf("published %.1f MB of packs in %.1f s\n", static_cast<double>(published->PackBytes) / 1e6,
                secondsSince(start));
    // The release tool's copies of the files are not needed any more.
    fs::remove_all(work / "release");
    fs::remove_all(work / "origin/files");
    saveShape(work, shape, key);
  }
  const size_t count = shape.files;
  const int64_t total = shape.bytes;
  std::vector<std::string> packs;
  for (const auto& e : fs::directory_iterator(work / "origin/packs")) packs.push_back(e.path().filename().string());
  std::printf("%zu packs\n", packs.size());

  alpha::testing::NginxServer nginx(alpha::testing::NginxServer::Options{.Root = work / "origin", .Workers = 2});
  UpdateHTTPOptions http;
  http.ExtraCAFile = nginx.caFile().string();
  auto real = platform::systemEnv().newUpdateHTTP(http);
  if (!real) die(real.error().text());
  env.http = std::make_shared<alpha::testing::FilesOriginHTTP>(*real, nginx.origin());

  std::vector<Row> table;
  if (!installOnly) {
    size_t extracted = 0;
    table.push_back({format("curl | tar xz, %d at a time", std::min(packs.size(), kWorkers)),
                     curlTar(nginx, packs, work / "curl", false, extracted)});
    if (extracted != shape.contents) die(format("tar extracted %d files for %d contents", extracted, shape.contents));
    table.push_back({"curl | tar xz, then fsync each file", curlTar(nginx, packs, work / "curl", true, extracted)});
  }

  const fs::path folder = work / "install";
  fs::create_directories(folder);
  std::ofstream(folder / "NimbarocaAlpha.exe") << "MZ";
  std::ofstream(folder / "alpha.ini") << "[alpha]\n";
  const Bytes publicKey(key.publicKey.begin(), key.publicKey.end());
  auto in = alphaplan::OpenSlotInstaller(env, folder.string(), publicKey,
                                         {nginx.origin(), std::string(alpha::testing::kFilesOrigin)},
                                         [](std::string_view p) { return alphaplan::SafePath(p); });
  if (!in) die(in.error().text());
  settle();
  const auto start = Steady::now();
  Error err = (*in)->InstallFromOrigin(background(), nginx.url("/.release.json"));
  const double took = secondsSince(start);
  if (err) die("fresh install: " + err.text());
  ignoreError((*in)->Close());  // the figure is taken; the folder goes next
  size_t installed = 0;
  for (const auto& f : regularFiles(folder)) {
    if (!fs::relative(f, folder).generic_string().starts_with(".update/")) ++installed;
  }
  // The release, and the launcher and alpha.ini that were there before.
  if (installed != count + 2) die(format("the install holds %d files for %d in the release", installed, count));
  table.push_back({format("InstallFromOrigin, %d pack workers", std::min(packs.size(), kWorkers)), took});

  std::printf("\n%zu packs, %.1f MB of content\n", packs.size(), static_cast<double>(total) / 1e6);
  std::printf("%-40s %9s %9s %12s %12s\n", "what", "time s", "MB/s", "vs curl|tar", "vs +fsync");
  for (const auto& r : table) {
    std::printf("%-40s %9.2f %9.1f", r.what.c_str(), r.seconds, static_cast<double>(total) / 1e6 / r.seconds);
    if (installOnly) {
      std::printf(" %12s %12s\n", "-", "-");
    } else {
      std::printf(" %11.2fx %11.2fx\n", table[0].seconds / r.seconds, table[1].seconds / r.seconds);
    }
  }
  std::printf("MB/s: content bytes of the release per second; vs: that row's time / this time (above 1: faster)\n");
  if (!keep) fs::remove_all(work);
  return 0;
}
