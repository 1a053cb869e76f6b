// What a launcher start costs on an unchanged installation of 150,000 small files (the
// most a catalog may list), beside the bare status walk of the same tree.
//
// The installation is active with its signed catalog stored and the measurement
// document written by a first verification; the tests' loopback HTTPS origin offers the
// same release through its signed head. Then, page cache warm, each the best of three
// as the machine is shared:
//   catalog             the stored catalog read, its signature checked and decoded
//                       (loadSlotCatalog);
//   release head        the signed head fetched and matched against the stored catalog
//                       (matchReleaseHead, which loads the catalog);
//   start               what the launcher's update step runs before sign-in: Recover,
//                       Current, InstallFromOrigin (nothing to install) and
//                       PrepareSlotFromOrigin (head, stored catalog, inventory with the
//                       measurement cache), which finds nothing to do. A preparation
//                       that finds nothing to do has verified the release, so the start
//                       runs no second verification;
//   verification        VerifyRelease with the measurement document present (catalog,
//                       document, one scan per folder), as a process that has not
//                       prepared runs it (the helper, the maintenance commands);
// against two walks of the same tree by find: the status walk reads every file's status
// (-printf '%s'), which is what confirming a file from its folder's listing needs, and
// the name walk reads the folders only (-printf '').
//
// usage: startup_bench [--files N] [DIR]
//   --files N  files of the installation (default 150000)
//   DIR        where the folder is made (default: the tests' temporary folder)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "alphaplan/installer.h"
#include "alphaplan/measurements.h"
#include "alphaplan/release_head.h"
#include "alphaplan/slot_plan.h"
#include "alphaplan/update.h"
#include "base/context.h"
#include "base/format.h"
#include "support/slot_fixture.h"
#include "support/test_origin.h"

using namespace alpha;
using namespace alpha::bench;
using namespace alpha::alphaplan;
namespace fs = std::filesystem;

namespace {

// The best of three runs of step, in seconds.
double best(const std::function<void()>& step) {
  double t = 1e9;
  for (int round = 0; round < 3; ++round) {
    auto start = Steady::now();
    step();
    t = std::min(t, secondsSince(start));
  }
  return t;
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

}  // namespace

int main(int argc, char** argv) {
  int count = 150000;
  std::string base;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--files" && i + 1 < argc) {
      count = std::atoi(argv[++i]);
    } else if (!a.empty() && a[0] != '-' && base.empty()) {
      base = a;
    } else {
      std::fprintf(stderr, "usage: startup_bench [--files N] [DIR]\n");
      return 2;
    }
  }
  if (count < 1) die("--files must be positive");
  if (!base.empty()) setenv("TMPDIR", base.c_str(), 1);

  alpha::testing::TestOrigin origin;
  alpha::testing::ReleaseFiles files;
  files.reserve(static_cast<std::size_t>(count));
  Rng r{150000};
  for (int i = 0; i < count; ++i) {
    // 1,000 files to a folder, 16 bytes to 1 KiB each: a start never reads them.
    std::string body(16 + r.next() % 1009, '\0');
    for (char& c : body) c = static_cast<char>('a' + r.next() % 26);
    files.emplace_back(format("data/pak%03d/item_%06d.dat", i / 1000, i), std::move(body));
  }
  std::sort(files.begin(), files.end());
  auto t = Steady::now();
  // At the origin's root: the head is found beside "/.release.json" only.
  const alpha::testing::SignedRelease release = alpha::testing::signRelease(1, std::move(files), "");
  // An unchanged start reads no file from the origin but its head (and the catalog,
  // were the head not to match).
  origin.write("/.release.json", release.envelope);
  alpha::testing::publishHead(origin, release);
  alpha::testing::SlotFolder game(origin);
  game.install(release);
  // The first verification writes the document every later start finds.
  check(game.in->VerifyRelease(".", release.anchor.Sequence, release.anchor.Digest), "first verification");
  std::printf("installation of %d files written and verified in %.1f s below %s\n", count, secondsSince(t),
              game.dir.path().c_str());
  const std::string catalogURL = release.catalogURL(origin);

  const double catalog = best([&] {
    game.reopen();
    Manifest m;
    check(loadSlotCatalog(*game.in, release.anchor, true, m), "catalog");
    if (m.Files.size() != static_cast<std::size_t>(count)) die("catalog: wrong number of files");
  });
  const double head = best([&] {
    game.reopen();
    if (!matchReleaseHead(*game.in, background(), catalogURL)) {
      auto h = fetchReleaseHead(*game.in, background(), catalogURL);
      die("release head: the stored catalog was not taken" + (h ? std::string() : ": " + h.error().text()));
    }
  });
  int64_t startHashBytes = 0, startHits = 0;
  const double start = best([&] {
    game.reopen();
    check(game.in->Recover(), "recover");
    auto current = game.in->Current();
    if (!current || !*current) die("no active release");
    check(game.in->InstallFromOrigin(background(), catalogURL), "install");
    Active next;
    Manifest m;
    check(game.in->PrepareSlotFromOrigin(background(), catalogURL, next, m), "prepare");
    if (game.in->slotPrepared && !game.in->slotPrepared->ID.empty()) die("prepare: a change was planned");
    startHashBytes = game.in->HashBytes;
    startHits = game.in->CacheHits;
  });
  int64_t verifyHashBytes = 0, verifyHits = 0;
  const double verify = best([&] {
    game.reopen();
    check(game.in->VerifyRelease(".", release.anchor.Sequence, release.anchor.Digest), "verify");
    verifyHashBytes = game.in->HashBytes;
    verifyHits = game.in->CacheHits;
  });
  auto walkOf = [&](const char* print) {
    const std::string command = "find " + quoted(game.dir.path()) + " -path " + quoted(game.dir.path() / ".update") +
                                " -prune -o -type f -printf '" + print + "' >/dev/null";
    return best([&] {
      if (int rc = std::system(command.c_str()); rc != 0) die("find failed");
    });
  };
  const double statusWalk = walkOf("%s");
  const double nameWalk = walkOf("");
  game.close();

  struct Row {
    const char* step;
    double seconds;
    std::string figures;
  };
  const Row rows[] = {
      {"catalog (loadSlotCatalog)", catalog, ""},
      {"release head (matchReleaseHead)", head, "includes the catalog"},
      {"start (Recover, Current, Install..., Prepare...)", start,
       format("nothing planned; cache_hits=%d hash_bytes=%d", startHits, startHashBytes)},
      {"verification (VerifyRelease, cached)", verify,
       format("cache_hits=%d hash_bytes=%d", verifyHits, verifyHashBytes)},
  };
  std::printf("\nstart of an unchanged installation of %d files, page cache warm, best of 3\n", count);
  std::printf("%-50s %8s  %-30s %8s %6s %8s  %s\n", "step", "seconds", "reference", "seconds", "x ref", "x names",
              "figures");
  for (const Row& row : rows) {
    std::printf("%-50s %8.3f  %-30s %8.3f %6.2f %8.2f  %s\n", row.step, row.seconds, "status walk, find -printf '%s'",
                statusWalk, row.seconds / statusWalk, row.seconds / nameWalk, row.figures.c_str());
  }
  std::printf("x ref: the step's time over the status walk's; x names: over the name walk's (find -printf '', %.3f s)\n",
              nameWalk);
  return 0;
}
