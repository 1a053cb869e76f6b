// Activation and verification of large installations, each beside the plainest way to do
// the same physical work, in one run.
//
// Activation: release 1 of 10,000 small files (0.5 to 4 KiB, in 4 x 5 nested folders, as
// measurements_bench lays out its tree) plus the launcher is installed; release 2 changes
// every one of those files. The transaction is prepared from the tests' loopback HTTPS
// origin (timed, but not part of the comparison) and then activated with the default
// move workers. Against it, on a second folder of the same layout with the same live and
// staged files, a plain loop on one thread does what activation moves physically: for
// each file, create its backup folder when new, rename the live file into the backup
// tree and the staged file into place. That loop is the floor: activation adds the
// proofs before the journal (preflight), the journal and pointer documents, the cache
// and the verification of the whole live tree. Each round prepares a new installation;
// the fastest activation and the fastest loop are compared.
//
// Verification: an installation of 20,000 files of about 2 GB (measurements_bench's
// shape: 10 of 64 MiB, the rest up to 144 KiB), active with its signed catalog stored:
// verify --full (every file hashed, the cache rewritten) against sha256sum over the same
// files and against SHA-256 of as many bytes in memory on one core; then the cached
// verification (folder scans and the measurement document) against a bare status walk
// of the tree with find. Page cache warm throughout; the cheap steps are the best of
// three, as the machine is shared.
//
// usage: activate_bench [--files N] [--workers N] [--rounds N] [--verify-files N] [--small] [--no-verify] [DIR]
//   --files N         changed files of the update (default 10000)
//   --workers N       move workers of the activation (default: the launcher's, 4)
//   --rounds N        activations, each on a new installation, and as many rename loops;
//                     the fastest of each is shown (default 3)
//   --verify-files N  files of the verified installation (default 20000)
//   --small           smaller files for the verified installation (at most 16 KiB)
//   --no-verify       only the activation
//   DIR               where the folders are made (default: the tests' temporary folder)
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "bench_support.h"
#include "alphaplan/installer.h"
#include "alphaplan/measurements.h"
#include "alphaplan/paths.h"
#include "alphaplan/slot_commit.h"
#include "alphaplan/slot_plan.h"
#include "alphaplan/update.h"
#include "base/bytes.h"
#include "base/context.h"
#include "base/format.h"
#include "crypto/sha256.h"
#include "json/json.h"
#include "platform/env.h"
#include "support/engine_fixture.h"
#include "support/slot_fixture.h"
#include "support/test_origin.h"
#include "support/test_time.h"

using namespace alpha;
using namespace alpha::bench;
using namespace alpha::alphaplan;
namespace fs = std::filesystem;

namespace {

void fill(std::string& buf, uint64_t seed) {
  Rng r{seed * 0x9E3779B97F4A7C15ULL + 1};
  for (char& c : buf) c = static_cast<char>(r.next());
}

// The layout of measurements_bench (four top folders, five sets in each), in folders a
// release may manage.
std::string layoutPath(int i) {
  static const char* top[] = {"maps", "data/maps", "data/textures", "sound"};
  return format("%s/set%d/file_%05d.pak", top[i % 4], (i / 4) % 5, i);
}

void writeFile(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::FILE* f = std::fopen(p.c_str(), "wb");
  if (!f) die("cannot write " + p.string());
  const bool ok = std::fwrite(content.data(), 1, content.size(), f) == content.size();
  if (std::fclose(f) != 0 || !ok) die("cannot write " + p.string());
}

// ---- activation ----

struct ActivationFigures {
  int files = 0;
  double prepare = 0, floor = 0, activate = 0;
  // Seconds from each reported phase to the next (or to the end).
  std::vector<std::pair<std::string, double>> phases;
  int64_t hashBytes = 0;
  int workers = 0;
  int rounds = 1;
};

// The floor: the renames of an activation, one file after the other.
double renameLoop(const fs::path& dir, const std::string& id, const std::vector<std::string>& paths) {
  const std::string tree = ".update/tx/" + id;
  std::set<std::string> made;
  auto start = Steady::now();
  for (const std::string& p : paths) {
    const std::string live = (dir / p).string();
    const std::string backup = (dir / (tree + "/b/" + p)).string();
    const std::string stage = (dir / (tree + "/s/" + p)).string();
    // Backup folders, each made once.
    const std::string folder = backup.substr(0, backup.rfind('/'));
    if (made.insert(folder).second) {
      std::error_code ec;
      fs::create_directories(folder, ec);
      if (ec) die("mkdir " + folder + ": " + ec.message());
    }
    if (::rename(live.c_str(), backup.c_str()) != 0) die("rename " + live + ": " + std::strerror(errno));
    if (::rename(stage.c_str(), live.c_str()) != 0) die("rename " + stage + ": " + std::strerror(errno));
  }
  return secondsSince(start);
}

ActivationFigures activation(const alpha::testing::TestOrigin& origin, int count, int workers) {
  ActivationFigures fig;
  fig.files = count;
  alpha::testing::ReleaseFiles files1, files2;
  files1.emplace_back(std::string(kLauncherPath), "launcher");
  files2.emplace_back(std::string(kLauncherPath), "launcher");
  std::vector<std::string> paths;
  Rng sizes{10000};
  for (int i = 0; i < count; ++i) {
    std::string a(512 + sizes.next() % 3585, '\0'), b(a.size() + sizes.next() % 64, '\0');
    fill(a, 2 * static_cast<uint64_t>(i) + 1);
    fill(b, 2 * static_cast<uint64_t>(i) + 2);
    paths.push_back(layoutPath(i));
    files1.emplace_back(paths.back(), std::move(a));
    files2.emplace_back(paths.back(), std::move(b));
  }
  std::sort(files1.begin(), files1.end());
  std::sort(files2.begin(), files2.end());
  origin.folder("activate-bench");
  const alpha::testing::SignedRelease r1 = alpha::testing::signRelease(1, files1, "/activate-bench");
  const alpha::testing::SignedRelease r2 = alpha::testing::signRelease(2, files2, "/activate-bench");
  alpha::testing::publish(origin, r2);

  alpha::testing::SlotFolder g(origin);
  g.install(r1);
  Active release;
  Manifest catalog;
  auto start = Steady::now();
  check(g.in->PrepareSlotFromOrigin(background(), r2.catalogURL(origin), release, catalog), "prepare");
  fig.prepare = secondsSince(start);
  if (!g.in->slotPrepared || g.in->slotPrepared->Changes.size() != static_cast<size_t>(count)) {
    die("the prepared transaction does not change every file");
  }
  const std::string id = g.in->slotPrepared->ID;
  const std::size_t changes = g.in->slotPrepared->Changes.size();

  // The floor's folder: the same live files and staged files at the same paths.
  alpha::testing::TempDir plain;
  for (const auto& [path, content] : files1) writeFile(plain / path, content);
  for (const auto& [path, content] : files2) writeFile(plain / (".update/tx/" + id + "/s/" + path), content);
  // Neither side pays for the write-back of the files just written.
  ::sync();
  fig.floor = renameLoop(plain.path(), id, paths);

  // Reopened, so that nothing of the preparation is held in memory.
  g.reopen();
  g.in->MoveWorkers = workers;
  fig.workers = moveWorkers(*g.in, changes);
  ::sync();
  std::mutex mu;
  // What comes before the first phase: the journal, plan, anchor and catalog checks.
  std::string current = "checks of the plan and catalogs";
  start = Steady::now();
  Steady::time_point last = start;
  g.in->UpdatePhase = [&](std::string_view phase) {
    std::lock_guard lock(mu);
    const auto now = Steady::now();
    fig.phases.emplace_back(current, std::chrono::duration<double>(now - last).count());
    current = phase;
    last = now;
  };
  check(g.in->Activate(release, false), "activate");
  fig.activate = secondsSince(start);
  fig.phases.emplace_back(current, secondsSince(last));
  fig.hashBytes = g.in->HashBytes.load();
  g.in->UpdatePhase = nullptr;
  for (size_t i = 0; i < files2.size(); i += std::max<size_t>(1, files2.size() / 50)) {
    if (g.dir.read(files2[i].first) != files2[i].second) die("activation left " + files2[i].first + " wrong");
  }
  return fig;
}

void report(const ActivationFigures& f) {
  std::printf("\nactivation of an update changing %d small files (%d renames), page cache warm, best of %d\n",
              f.files, 2 * f.files, f.rounds);
  std::printf("  %-44s %9s %9s\n", "", "seconds", "ratio");
  std::printf("  %-44s %9.3f %9.2f\n", "rename loop, one thread (floor)", f.floor, 1.0);
  std::printf("  %-44s %9.3f %9.2f\n", format("Activate, %d move workers", f.workers).c_str(), f.activate,
              f.floor > 0 ? f.activate / f.floor : 0.0);
  for (const auto& [phase, seconds] : f.phases) {
    std::printf("    %-42s %9.3f %9.2f\n", phase.c_str(), seconds, f.floor > 0 ? seconds / f.floor : 0.0);
  }
  std::printf("  %-44s %9.3f\n", "(preparation from the origin, not compared)", f.prepare);
  std::printf("  activation hash_bytes=%lld (preflight and validation by fingerprints)\n",
              static_cast<long long>(f.hashBytes));
}

// ---- verification ----

struct VerifyFigures {
  int files = 0;
  uint64_t bytes = 0;
  double full = 0, cached = 0, sha256sum = 0, walk = 0, memoryHash = 0;
  int64_t fullHashBytes = 0, cachedHashBytes = 0, cacheHits = 0;
};

double runShell(const std::string& cmd) {
  auto t = Steady::now();
  if (int rc = std::system(cmd.c_str()); rc != 0) die(format("command failed (%d): %s", rc, cmd));
  return secondsSince(t);
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// SHA-256 of bytes bytes in memory on one core, in 1 MiB pieces: the hashing floor.
double memoryHash(uint64_t bytes) {
  std::string buf(1 << 20, '\0');
  fill(buf, 7);
  const auto piece = asBytes(buf);
  Sha256 h;
  auto t = Steady::now();
  for (uint64_t done = 0; done < bytes; done += piece.size()) {
    h.update(piece.first(static_cast<size_t>(std::min<uint64_t>(piece.size(), bytes - done))));
  }
  h.finish();
  return secondsSince(t);
}

VerifyFigures verification(const alpha::testing::TestOrigin& origin, int count, bool small) {
  VerifyFigures fig;
  fig.files = count;
  alpha::testing::SlotFolder v(origin);
  Manifest m;
  m.Schema = 1;
  m.Channel = "alpha";
  m.Sequence = 1;
  m.Release = "r1";
  m.IssuedAt = alpha::testing::kNow - 3600;
  m.ExpiresAt = alpha::testing::kNow + 86400;
  Rng r{20000};
  std::string buf;
  auto add = [&](const std::string& path, uint64_t size, uint64_t seed) {
    buf.resize(static_cast<size_t>(size));
    fill(buf, seed);
    writeFile(v.dir / path, buf);
    const std::string sha = sha256Hex(asBytes(buf));
    m.Files.push_back(File{path, std::string(alpha::testing::kFilesOrigin) + "/verify-bench/f/" + sha,
                           static_cast<int64_t>(size), sha});
    fig.bytes += size;
  };
  const int large = small ? 0 : std::min(10, count);
  for (int i = 0; i < large; ++i) add(format("data/video/movie%02d.bik", i), 64ULL << 20, 1 + i);
  for (int i = large; i < count; ++i) {
    add(layoutPath(i), small ? r.next() % (16 * 1024) : r.next() % (144 * 1024), 100 + static_cast<uint64_t>(i));
  }
  std::sort(m.Files.begin(), m.Files.end(), [](const File& a, const File& b) { return a.Path < b.Path; });
  auto envelope = signManifest(m, alpha::testing::signingKey().seed, [](std::string_view p) { return SafePath(p); });
  if (!envelope) die("sign: " + envelope.error().text());
  const Anchor anchor{m.Sequence, sha256Hex(asBytes(json::encode(m)))};
  check(storeSlotCatalog(*v.in, anchor, asBytes(*envelope)), "store the catalog");
  check(v.in->json(kActiveFile, newSlotState(anchor)), "write the active state");

  // verify --full: every file hashed, with no document to start from.
  fs::remove(v.dir / std::string(kMeasurementsFile));
  v.reopen();
  v.in->FullVerification = true;
  auto start = Steady::now();
  check(v.in->VerifyRelease(".", anchor.Sequence, anchor.Digest), "verify --full");
  fig.full = secondsSince(start);
  fig.fullHashBytes = v.in->HashBytes.load();

  const std::string d = quoted(v.dir.path());
  fig.sha256sum =
      runShell("cd " + d + " && find . -path ./.update -prune -o -type f -print0 | xargs -0 sha256sum >/dev/null");
  const std::string walk =
      "find " + d + " -path " + quoted(v.dir / ".update") + " -prune -o -type f -printf '%s %T@ %C@ %i\\n' >/dev/null";
  fig.walk = 1e9;
  fig.cached = 1e9;
  for (int round = 0; round < 3; ++round) {
    v.reopen();
    start = Steady::now();
    check(v.in->VerifyRelease(".", anchor.Sequence, anchor.Digest), "verify");
    fig.cached = std::min(fig.cached, secondsSince(start));
    fig.cachedHashBytes = v.in->HashBytes.load();
    fig.cacheHits = v.in->CacheHits.load();
    fig.walk = std::min(fig.walk, runShell(walk));
  }
  fig.memoryHash = memoryHash(fig.bytes);
  return fig;
}

void report(const VerifyFigures& f) {
  std::printf("\nverification of an installation of %d files, %.2f GB, page cache warm\n", f.files, f.bytes / 1e9);
  std::printf("  %-44s %9s %9s  %s\n", "", "seconds", "ratio", "figures");
  std::printf("  %-44s %9.3f %9.2f  %.0f MB/s\n", "SHA-256 in memory, one core (floor)", f.memoryHash, 1.0,
              f.bytes / f.memoryHash / 1e6);
  std::printf("  %-44s %9.3f %9.2f  %.0f MB/s\n", "sha256sum over the files", f.sha256sum, f.sha256sum / f.memoryHash,
              f.bytes / f.sha256sum / 1e6);
  std::printf("  %-44s %9.3f %9.2f  %.0f MB/s hash_bytes=%lld\n", "verify --full (VerifyRelease, full)", f.full,
              f.full / f.memoryHash, f.bytes / f.full / 1e6, static_cast<long long>(f.fullHashBytes));
  std::printf("  %-44s %9.3f %9.2f  %.0f files/s\n", "status walk, find -printf (floor)", f.walk, 1.0,
              f.files / f.walk);
  std::printf("  %-44s %9.3f %9.2f  %.0f files/s cache_hits=%lld hash_bytes=%lld\n", "verify (VerifyRelease, cached)",
              f.cached, f.cached / f.walk, f.files / f.cached, static_cast<long long>(f.cacheHits),
              static_cast<long long>(f.cachedHashBytes));
}

}  // namespace

int main(int argc, char** argv) {
  int files = 10000, verifyFiles = 20000, workers = 0, rounds = 3;
  bool small = false, verify = true;
  fs::path base;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto number = [&](int& n) {
      if (i + 1 >= argc || (n = std::atoi(argv[++i])) <= 0) die("usage: " + a + " needs a positive number");
    };
    if (a == "--files") {
      number(files);
    } else if (a == "--workers") {
      number(workers);
    } else if (a == "--rounds") {
      number(rounds);
    } else if (a == "--verify-files") {
      number(verifyFiles);
    } else if (a == "--small") {
      small = true;
    } else if (a == "--no-verify") {
      verify = false;
    } else if (!a.empty() && a[0] != '-' && base.empty()) {
      base = a;
    } else {
      std::fprintf(stderr,
                   "usage: activate_bench [--files N] [--workers N] [--rounds N] [--verify-files N] [--small] "
                   "[--no-verify] [DIR]\n");
      return 2;
    }
  }
  // The tests' temporary folders go below TMPDIR.
  if (!base.empty()) {
    fs::create_directories(base);
    ::setenv("TMPDIR", fs::absolute(base).c_str(), 1);
  }
  alpha::testing::TestOrigin origin;
  if (!origin) die("no test origin: " + origin.reason());

  // Both sides move a lot between runs on a shared machine: the fastest of each.
  ActivationFigures a = activation(origin, files, workers);
  for (int r = 1; r < rounds; ++r) {
    ActivationFigures next = activation(origin, files, workers);
    const double floor = std::min(a.floor, next.floor);
    if (next.activate < a.activate) a = std::move(next);
    a.floor = floor;
  }
  a.rounds = rounds;
  report(a);
  if (verify) report(verification(origin, verifyFiles, small));
  std::fflush(stdout);
  return 0;
}
