// Staging against curl: the same set of files, from the same loopback HTTPS origin, in
// the same run. The set: 256 files, about 1.1 GB, mixed sizes (4 of 160 MiB, 12 of 24 MiB,
// 40 of 2 MiB, 200 from 1 KiB to 1 MiB), of random bytes so that nothing compresses. The
// origin is the tests' OriginServer (cpp-httplib, TLS with a CA made at start). Timed:
//   - curl --parallel --parallel-max 8 --http1.1 fetching every URL into a folder (one
//     -o per file, from a config file given with -K), trusting the same CA;
//   - slotStage with StageWorkers 8, which also hashes every byte, checks size and digest
//     and flushes every file to the disk before it reports it;
//   - and, for what the flushes cost, curl followed by an fsync of every file it wrote.
// Rounds alternate (curl first); the table gives every round and the ratio of each time to
// the same round's curl time.
//
// usage: stage_bench [--rounds N] [--keep] [--stage-only] [DIR]
//   DIR: where the work folder is made (default /tmp); it needs about 3.5 GB.
//   --stage-only: no curl (to profile the staging alone); no ratio then.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "alphaplan/installer.h"
#include "alphaplan/paths.h"
#include "alphaplan/slot_plan.h"
#include "base/bytes.h"
#include "base/context.h"
#include "base/format.h"
#include "crypto/sha256.h"
#include "platform/env.h"
#include "support/origin_server.h"

extern char** environ;

using namespace alpha;
using namespace alpha::bench;
using namespace alpha::alphaplan;
namespace fs = std::filesystem;

namespace {

struct BenchFile {
  std::string name;  // below the origin's files/
  int64_t size = 0;
  std::string sha256;
};

// The set of files: a few large ones and many small ones.
std::vector<int64_t> sizes() {
  constexpr int64_t MiB = 1 << 20;
  std::vector<int64_t> s;
  for (int i = 0; i < 4; ++i) s.push_back(160 * MiB);
  for (int i = 0; i < 12; ++i) s.push_back(24 * MiB);
  for (int i = 0; i < 40; ++i) s.push_back(2 * MiB);
  // 1 KiB to 1 MiB, spread evenly on a logarithmic scale, plus a few odd bytes so that no
  // size is a multiple of a buffer.
  for (int i = 0; i < 200; ++i) s.push_back((int64_t{1024} << (i % 11)) + 7 * i);
  return s;
}

// Writes the files with random content (xorshift: fast, and incompressible enough).
std::vector<BenchFile> makeFiles(const fs::path& dir) {
  fs::create_directories(dir);
  std::vector<BenchFile> files;
  uint64_t x = 0x9e3779b97f4a7c15ull;
  std::vector<uint8_t> buf(1 << 20);
  int n = 0;
  for (int64_t size : sizes()) {
    BenchFile f{format("f%03d.pak", n++), size, ""};
    std::ofstream out(dir / f.name, std::ios::binary | std::ios::trunc);
    Sha256 hash;
    for (int64_t left = size; left > 0;) {
      const size_t chunk = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
      for (size_t i = 0; i < chunk; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(buf.data() + i, &x, std::min<size_t>(8, chunk - i));
      }
      out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(chunk));
      hash.update(std::span<const uint8_t>(buf.data(), chunk));
      left -= static_cast<int64_t>(chunk);
    }
    if (!out) die("cannot write " + (dir / f.name).string());
    f.sha256 = hexEncode(hash.finish());
    files.push_back(std::move(f));
  }
  return files;
}

// Runs a program found on PATH and waits for it; its exit status, or -1.
int runProgram(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Timing {
  std::string what;
  int round = 0;
  double seconds = 0;
  double reference = 0;  // the same round's curl time
};

struct Bench {
  fs::path work;
  std::vector<BenchFile> files;
  int64_t total = 0;
  testing::OriginServer* server = nullptr;
  Installer* in = nullptr;

  // curl into a new folder; with flush, every file written is then flushed to the disk.
  double curl(int round, bool flush) {
    const fs::path out = work / format("curl-%d", round);
    fs::remove_all(out);
    fs::create_directories(out);
    const fs::path config = work / "curl.config";
    {
      std::ofstream cfg(config, std::ios::trunc);
      for (const auto& f : files) {
        cfg << "url = \"" << server->url("/files/" + f.name) << "\"\n";
        cfg << "output = \"" << (out / f.name).string() << "\"\n";
      }
    }
    const auto start = Steady::now();
    int status =
        runProgram({"curl", "--parallel", "--parallel-max", "8", "--http1.1", "--silent", "--show-error",
                    "--no-progress-meter", "--fail", "--cacert", server->caFile().string(), "-K", config.string()});
    if (status != 0) die(format("curl failed with status %d", status));
    if (flush) {
      for (const auto& f : files) {
        int fd = ::open((out / f.name).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::fsync(fd) != 0) die("cannot flush " + f.name);
        ::close(fd);
      }
    }
    const double took = secondsSince(start);
    for (const auto& f : files) {
      if (static_cast<int64_t>(fs::file_size(out / f.name)) != f.size) die("curl wrote a wrong size for " + f.name);
    }
    fs::remove_all(out);
    return took;
  }

  // The staging of one transaction that adds every file.
  double stage() {
    Manifest next;
    for (const auto& f : files) {
      next.Files.push_back(File{"data/bench/" + f.name, server->url("/files/" + f.name), f.size, f.sha256});
    }
    slotPlan plan;
    plan.Schema = kSlotSchema;
    auto id = newSlotID(*in);
    if (!id) die(id.error().text());
    plan.ID = *id;
    for (const auto& f : next.Files) {
      slotChange c;
      c.Path = f.Path;
      c.Action = std::string(kActionAdd);
      c.New = slotAsset{f.SHA256, f.Size};
      plan.Changes.push_back(std::move(c));
    }
    const catalogIndex index = indexFiles(next);
    const auto start = Steady::now();
    Error err = slotStage(*in, plan, index, nullptr, [] {});
    const double took = secondsSince(start);
    if (err) die("staging failed: " + err.text());
    for (const auto& c : plan.Changes) {
      if (c.Staged.empty()) die("not staged: " + c.Path);
    }
    fs::remove_all(work / "install" / plan.tree());
    return took;
  }
};

}  // namespace

int main(int argc, char** argv) {
  int rounds = 2;
  bool keep = false;
  bool stageOnly = false;
  fs::path base = "/tmp";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--rounds" && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else if (a == "--keep") {
      keep = true;
    } else if (a == "--stage-only") {
      stageOnly = true;
    } else if (!a.starts_with("--")) {
      base = a;
    } else {
      die("usage: stage_bench [--rounds N] [--keep] [--stage-only] [DIR]");
    }
  }
  std::string pattern = (base / "alpha-stage-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) die("cannot make a work folder in " + base.string());

  platform::Env& env = platform::systemEnv();
  Bench b;
  b.work = pattern;
  std::printf("work folder %s\n", b.work.c_str());
  auto start = Steady::now();
  b.files = makeFiles(b.work / "origin/files");
  for (const auto& f : b.files) b.total += f.size;
  std::printf("%zu files, %.1f MB written in %.1f s\n", b.files.size(), static_cast<double>(b.total) / 1e6,
              secondsSince(start));

  testing::OriginServer server(testing::OriginServer::Options{.Root = b.work / "origin"});
  b.server = &server;
  fs::create_directories(b.work / "install");
  UpdateHTTPOptions http;
  http.ExtraCAFile = server.caFile().string();
  const Bytes key(32, 0);  // nothing signed is read
  auto in = OpenSlotInstaller(
      env, (b.work / "install").string(), key, {server.origin()}, [](std::string_view p) { return SafePath(p); }, http);
  if (!in) die(in.error().text());
  (*in)->StageWorkers = 8;
  b.in = in->get();

  std::vector<Timing> table;
  for (int round = 1; round <= rounds; ++round) {
    if (stageOnly) {
      const double took = b.stage();
      table.push_back({"slotStage, StageWorkers 8", round, took, took});
      continue;
    }
    const double reference = b.curl(round, false);
    table.push_back({"curl --parallel-max 8", round, reference, reference});
    table.push_back({"slotStage, StageWorkers 8", round, b.stage(), reference});
    table.push_back({"curl, then fsync of each file", round, b.curl(round, true), reference});
  }
  ignoreError((*in)->Close());  // the figures are taken; the folder goes next

  std::printf("\n%-32s %5s %9s %9s %7s\n", "what", "round", "time s", "MB/s", "ratio");
  for (const auto& t : table) {
    std::printf("%-32s %5d %9.2f %9.1f %7.2f\n", t.what.c_str(), t.round, t.seconds,
                static_cast<double>(b.total) / 1e6 / t.seconds, t.seconds / t.reference);
  }
  std::printf("ratio: time / the same round's curl time (below 1: faster than curl)\n");
  if (!keep) fs::remove_all(b.work);
  return 0;
}
