// Verification of an installation as the engine does it, against the tools a person
// would use instead. Builds two synthetic trees in a folder (default: a new folder
// under /tmp, removed at the end unless --keep):
//   install: 20,000 files, about 2 GB, in a few nested folders, sizes from 0 bytes to
//            64 MiB;
//   catalog: 150,000 small files, the most a catalog may list.
// For each tree it times the first verification (every file opened and hashed by
// slotVerifyTree with an empty cache, on 1 and 2 workers and on the default number, then
// the document saved), the verification of the unchanged tree from the document and
// folder scans (loadMeasurements + matchInPass), `sha256sum` over the same files, a bare
// status walk with `find`, SHA-256 of as many bytes in memory on one core, and a plain
// loop that opens each file and reads it with read() into SHA-256 on one and two threads
// (the floor of any verification that copies the bytes out of the page cache). Each step
// runs with the files in the page cache (they were just written or read) and, when the
// system lets this program drop the page cache, once more from a cold cache. Everything
// ends in one table, each figure beside its reference.
//
// usage: measurements_bench [--keep] [--reuse] [--no-cold] [DIR]
//   --reuse  DIR already holds the trees of a --keep run: do not write them again.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "alphaplan/installer.h"
#include "alphaplan/measurements.h"
#include "alphaplan/slot_files.h"
#include "base/bytes.h"
#include "base/format.h"
#include "crypto/sha256.h"
#include "platform/env.h"

using namespace alpha;
using namespace alpha::bench;
using namespace alpha::alphaplan;
namespace fs = std::filesystem;

namespace {

long peakKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

struct Tree {
  std::string name;
  fs::path dir;
  std::vector<File> files;  // in path order, as a catalog lists them
  uint64_t bytes = 0;
  // Where the tree is written and the Installer opened.
  platform::Env* env = nullptr;
};

// Deterministic content for one file; the same seed gives the same bytes, so --reuse
// can rebuild the catalog without writing.
void fillContent(std::vector<uint8_t>& buf, uint64_t seed) {
  Rng r{seed * 0x9E3779B97F4A7C15ULL + 1};
  std::size_t i = 0;
  for (; i + 8 <= buf.size(); i += 8) {
    uint64_t v = r.next();
    std::memcpy(buf.data() + i, &v, 8);
  }
  for (; i < buf.size(); ++i) buf[i] = static_cast<uint8_t>(r.next());
}

bool writeWhole(platform::Env& env, const fs::path& p, const std::vector<uint8_t>& data) {
  if (Error err = env.remove(p.string()); err && !isNotExist(err)) return false;
  auto file = env.createExclusive(p.string(), 0644);
  if (!file) return false;
  Error err = (*file)->write(data);
  Error closed = (*file)->close();
  return !err && !closed;
}

// Adds one file of the given size to the tree (and to the disk unless reuse).
bool addFile(Tree& t, const std::string& rel, uint64_t size, uint64_t seed, bool reuse, std::vector<uint8_t>& buf) {
  buf.resize(static_cast<std::size_t>(size));
  fillContent(buf, seed);
  if (!reuse) {
    if (!t.env->mkdirAll((t.dir / rel).parent_path().string(), 0777).ok() || !writeWhole(*t.env, t.dir / rel, buf)) {
      std::fprintf(stderr, "cannot write %s\n", (t.dir / rel).c_str());
      return false;
    }
  }
  t.files.push_back(File{rel, "", static_cast<int64_t>(size), sha256Hex(buf)});
  t.bytes += size;
  return true;
}

bool buildInstall(Tree& t, bool reuse) {
  std::vector<uint8_t> buf;
  Rng r{20000};
  uint64_t seed = 1;
  // A few large archives, as games ship their videos and level packs.
  for (int i = 0; i < 10; ++i) {
    if (!addFile(t, format("data/video/movie%02d.bik", i), 64ULL << 20, seed++, reuse, buf)) return false;
  }
  // The rest in 4 x 5 nested folders, 0 to 144 KiB each (about 72 KiB on average).
  const char* top[] = {"bin", "data/maps", "data/textures", "data/sound"};
  for (int i = 0; i < 19990; ++i) {
    std::string rel = format("%s/set%d/file_%05d.pak", top[i % 4], (i / 4) % 5, i);
    if (!addFile(t, rel, r.next() % (144 * 1024), seed++, reuse, buf)) return false;
  }
  return true;
}

bool buildCatalog(Tree& t, bool reuse) {
  std::vector<uint8_t> buf;
  Rng r{150000};
  for (int i = 0; i < 150000; ++i) {
    std::string rel = format("pak/%03d/item_%06d.dat", i / 1000, i);
    if (!addFile(t, rel, 1 + r.next() % 4096, 1000000 + static_cast<uint64_t>(i), reuse, buf)) return false;
  }
  return true;
}

Result<InstallerPtr> openTree(const Tree& t) {
  return OpenSlotInstaller(*t.env, t.dir.string(), Bytes(32, 1), {}, [](std::string_view) { return true; });
}

bool dropCaches(platform::Env& env) {
  ::sync();
  auto file = env.openAppend("/proc/sys/vm/drop_caches", 0644);
  if (!file) return false;
  Error err = (*file)->write(std::string_view("3\n"));
  Error closed = (*file)->close();
  return !err && !closed;
}

double runShell(const std::string& cmd) {
  auto t = Steady::now();
  int rc = std::system(cmd.c_str());
  double s = secondsSince(t);
  if (rc != 0) {
    std::fprintf(stderr, "command failed (%d): %s\n", rc, cmd.c_str());
    std::exit(1);
  }
  return s;
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

struct Steps {
  // Full verification on 1 worker, 2 workers and the default number, and the part of
  // each that saving the document took (a flushed write).
  double full[3] = {0, 0, 0};
  double save[3] = {0, 0, 0};
  double load = 0, walk = 0, sha256sum = 0, stat = 0;
  // The plain read() loop: with SHA-256 on one and two threads, without it on one.
  double readHash = 0, readHash2 = 0, readOnly = 0;
  int64_t fullHashBytes = 0, cachedHashBytes = 0, cacheHits = 0;
  std::size_t documentBytes = 0;
};

// (1) every file hashed with an empty cache, on workers, then the document written.
bool fullPass(const Tree& t, int workers, double& seconds, double& saving, Steps& s) {
  auto in = openTree(t);
  if (!in) return false;
  fs::remove(t.dir / std::string(kMeasurementsFile));
  Manifest catalog;
  catalog.Files = t.files;
  measurementCache cache;
  auto start = Steady::now();
  if (Error err = slotVerifyTree(**in, cache, catalog, workers)) {
    std::fprintf(stderr, "full: %s\n", err.text().c_str());
    return false;
  }
  const auto saved = Steady::now();
  if (Error err = saveMeasurements(**in, kMeasurementsFile, cache)) {
    std::fprintf(stderr, "save: %s\n", err.text().c_str());
    return false;
  }
  seconds = secondsSince(start);
  saving = secondsSince(saved);
  s.fullHashBytes = (*in)->HashBytes;
  s.documentBytes = static_cast<std::size_t>(fs::file_size(t.dir / std::string(kMeasurementsFile)));
  if (Error err = (*in)->Close()) {
    std::fprintf(stderr, "close: %s\n", err.text().c_str());
    return false;
  }
  return true;
}

// (2) the unchanged tree from the document and one scan per folder.
bool cachedPass(const Tree& t, Steps& s) {
  auto in = openTree(t);
  if (!in) return false;
  auto start = Steady::now();
  measurementCache cache = loadMeasurements(**in, kMeasurementsFile, kMeasurementsPrefix);
  s.load = secondsSince(start);
  start = Steady::now();
  measurementPass pass;
  for (const File& f : t.files) {
    if (!matchInPass(**in, "./" + f.Path, pass, cache, f)) {
      std::fprintf(stderr, "cached: %s does not match\n", f.Path.c_str());
      return false;
    }
  }
  s.walk = secondsSince(start);
  s.cachedHashBytes = (*in)->HashBytes;
  s.cacheHits = (*in)->CacheHits;
  if (Error err = (*in)->Close()) {
    std::fprintf(stderr, "close: %s\n", err.text().c_str());
    return false;
  }
  return true;
}

// Opens every file of the tree, reads it to its end with read() through a 256 KiB buffer
// and, with hash, feeds a reused SHA-256: no checks, no records. On several threads each
// takes the next file.
double plainLoop(const Tree& t, bool hash, int threads = 1) {
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    std::vector<uint8_t> buf(256 << 10);
    Sha256 hasher;
    for (std::size_t i; (i = next.fetch_add(1)) < t.files.size();) {
      const File& f = t.files[i];
      const int fd = ::open((t.dir / f.Path).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) die("open " + f.Path);
      struct stat st;
      if (::fstat(fd, &st) != 0) die("fstat " + f.Path);
      ssize_t n;
      while ((n = ::read(fd, buf.data(), buf.size())) > 0) {
        if (hash) hasher.update(std::span<const uint8_t>(buf.data(), static_cast<std::size_t>(n)));
      }
      if (n < 0) die("read " + f.Path);
      ::close(fd);
      if (hash) hasher.finish();
    }
  };
  auto start = Steady::now();
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back(work);
  work();
  for (std::thread& th : pool) th.join();
  return secondsSince(start);
}

double mbps(uint64_t bytes, double seconds) { return seconds > 0 ? bytes / seconds / 1e6 : 0; }

// One row of the final table: a step, its reference, and the time of each.
struct Row {
  std::string tree, step, reference;
  double seconds = 0, refSeconds = 0;
  std::string figures;
};
std::vector<Row> rows;

// One-core SHA-256 speed in memory, bytes per second (hashSpeed).
double hashRate = 0;

void report(const Tree& t, const char* cache, const Steps& s) {
  const std::string tree = format("%s, %s", t.name, cache);
  const double memory = t.bytes / hashRate;
  const bool large = t.name == "install";
  const char* fullRef = large ? "SHA-256 in memory, 1 core" : "sha256sum";
  const double fullRefSeconds = large ? memory : s.sha256sum;
  const char* names[] = {"first verification, 1 worker", "first verification, 2 workers",
                         "first verification, default"};
  for (int i = 0; i < 3; ++i) {
    std::string step = names[i];
    if (i == 2) step += format(" (%d)", hashWorkers());
    rows.push_back(Row{tree, step, fullRef, s.full[i], fullRefSeconds,
                       format("%.0f MB/s, save %.3f s", mbps(t.bytes, s.full[i]), s.save[i])});
  }
  rows.back().figures += format(" hash_bytes=%d document=%d B", s.fullHashBytes, s.documentBytes);
  rows.push_back(Row{tree, "sha256sum", "SHA-256 in memory, 1 core", s.sha256sum, memory,
                     format("%.0f MB/s", mbps(t.bytes, s.sha256sum))});
  rows.push_back(Row{tree, "plain loop: read() + SHA-256, 1 thread", "SHA-256 in memory, 1 core", s.readHash, memory,
                     format("%.0f MB/s", mbps(t.bytes, s.readHash))});
  rows.push_back(Row{tree, "plain loop: read() + SHA-256, 2 threads", "SHA-256 in memory, 1 core", s.readHash2, memory,
                     format("%.0f MB/s", mbps(t.bytes, s.readHash2))});
  rows.push_back(Row{tree, "plain loop: read() alone, 1 thread", "SHA-256 in memory, 1 core", s.readOnly, memory,
                     format("%.0f MB/s", mbps(t.bytes, s.readOnly))});
  rows.push_back(Row{tree, format("cached verification (load %.3f s)", s.load), "status walk, find -printf",
                     s.load + s.walk, s.stat,
                     format("%.0f files/s cache_hits=%d hash_bytes=%d", t.files.size() / (s.load + s.walk), s.cacheHits,
                            s.cachedHashBytes)});
}

void printTable() {
  std::printf("\n%-14s %-40s %8s  %-26s %8s %6s  %s\n", "tree", "step", "seconds", "reference", "seconds", "x ref",
              "figures");
  for (const Row& r : rows) {
    std::printf("%-14s %-40s %8.3f  %-26s %8.3f %6.2f  %s\n", r.tree.c_str(), r.step.c_str(), r.seconds,
                r.reference.c_str(), r.refSeconds, r.seconds / r.refSeconds, r.figures.c_str());
  }
  std::printf("x ref: the step's time over its reference's (below 1: faster than the reference)\n");
}

// Runs the steps; with cold, the page cache is dropped before each. Warm figures are the
// best of three, as the machine is shared; the first reference run also brings a reused
// tree into the page cache before the first full pass.
bool measure(const Tree& t, bool cold) {
  Steps s;
  const std::string d = quoted(t.dir);
  const std::string sums =
      "cd " + d + " && find . -path ./.update -prune -o -type f -print0 | xargs -0 sha256sum >/dev/null";
  const std::string walk =
      "find " + d + " -path " + quoted(t.dir / ".update") + " -prune -o -type f -printf '%s %T@ %C@ %i\\n' >/dev/null";
  if (cold) dropCaches(*t.env);
  s.sha256sum = runShell(sums);
  if (cold) dropCaches(*t.env);
  s.stat = runShell(walk);
  if (cold) dropCaches(*t.env);
  s.readHash = plainLoop(t, true);
  if (cold) dropCaches(*t.env);
  s.readHash2 = plainLoop(t, true, 2);
  if (cold) dropCaches(*t.env);
  s.readOnly = plainLoop(t, false);
  const int workers[] = {1, 2, hashWorkers()};
  for (int i = 0; i < 3; ++i) {
    if (cold) dropCaches(*t.env);
    if (!fullPass(t, workers[i], s.full[i], s.save[i], s)) return false;
  }
  if (cold) dropCaches(*t.env);
  if (!cachedPass(t, s)) return false;
  if (s.cachedHashBytes != 0 || s.cacheHits != static_cast<int64_t>(t.files.size())) {
    std::fprintf(stderr, "cached pass read files: hash_bytes=%lld cache_hits=%lld\n",
                 static_cast<long long>(s.cachedHashBytes), static_cast<long long>(s.cacheHits));
    return false;
  }
  for (int i = 0; !cold && i < 2; ++i) {
    Steps again = s;
    if (!cachedPass(t, again)) return false;
    if (again.load + again.walk < s.load + s.walk) {
      s.load = again.load;
      s.walk = again.walk;
    }
    s.sha256sum = std::min(s.sha256sum, runShell(sums));
    s.stat = std::min(s.stat, runShell(walk));
    s.readHash = std::min(s.readHash, plainLoop(t, true));
    s.readHash2 = std::min(s.readHash2, plainLoop(t, true, 2));
    s.readOnly = std::min(s.readOnly, plainLoop(t, false));
    for (int w = 0; w < 3; ++w) {
      double seconds = 0, saving = 0;
      if (!fullPass(t, workers[w], seconds, saving, again)) return false;
      if (seconds < s.full[w]) {
        s.full[w] = seconds;
        s.save[w] = saving;
      }
    }
  }
  report(t, cold ? "cold" : "warm", s);
  return true;
}

void hashSpeed() {
  std::vector<uint8_t> buf(256u << 20);
  fillContent(buf, 7);
  constexpr std::size_t kChunk = 1 << 20;
  double best = 1e9;
  for (int round = 0; round < 3; ++round) {
    Sha256 h;
    auto t = Steady::now();
    for (std::size_t at = 0; at < buf.size(); at += kChunk) h.update(std::span<const uint8_t>(buf.data() + at, kChunk));
    h.finish();
    best = std::min(best, secondsSince(t));
  }
  hashRate = buf.size() / best;
}

}  // namespace

int main(int argc, char** argv) {
  bool keep = false, reuse = false, cold = true;
  fs::path base;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--keep") {
      keep = true;
    } else if (a == "--reuse") {
      reuse = true;
    } else if (a == "--no-cold") {
      cold = false;
    } else if (!a.empty() && a[0] != '-' && base.empty()) {
      base = a;
    } else {
      std::fprintf(stderr, "usage: measurements_bench [--keep] [--reuse] [--no-cold] [DIR]\n");
      return 2;
    }
  }
  bool made = false;
  if (base.empty()) {
    char tmpl[] = "/tmp/measurements-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    base = tmpl;
    made = true;
  }
  if (reuse && made) reuse = false;
  fs::create_directories(base);
  base = fs::absolute(base);

  hashSpeed();
  platform::Env& env = platform::systemEnv();
  Tree install{"install", base / "install", {}, 0, &env};
  Tree catalog{"catalog", base / "catalog", {}, 0, &env};
  auto t = Steady::now();
  if (!buildInstall(install, reuse) || !buildCatalog(catalog, reuse)) return 1;
  std::printf("trees %s in %.1f s below %s\n", reuse ? "reused" : "written", secondsSince(t), base.c_str());
  const bool canDrop = dropCaches(env);
  std::printf("page cache drop (/proc/sys/vm/drop_caches): %s\n",
              canDrop ? "permitted" : "not permitted; only warm figures");

  bool ok = true;
  for (const Tree* tree : {&install, &catalog}) {
    ok = ok && measure(*tree, false);
    if (ok && cold && canDrop) ok = measure(*tree, true);
  }
  if (ok) printTable();
  std::printf("SHA-256 in memory on one core (256 MiB in 1 MiB pieces): %.0f MB/s; peak_rss_kib=%ld\n", hashRate / 1e6,
              peakKiB());
  if (!keep) {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
  return ok ? 0 : 1;
}
