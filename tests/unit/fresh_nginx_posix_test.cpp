// The fresh install against a real static web server: the release tool publishes a
// release with packs into an origin folder, nginx serves that folder as any operator's
// server would, and the Installer turns a folder holding only the launcher and alpha.ini
// into the release, also across an interruption that nginx must resume with a range.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "alphaplan/fresh.h"
#include "alphaplan/installer.h"
#include "alphaplan/paths.h"
#include "base/bytes.h"
#include "base/context.h"
#include "crypto/sha256.h"
#include "json/json.h"
#include "support/engine_fixture.h"
#include "support/nginx_server.h"
#include "support/slot_fixture.h"
#include "support/temp_dir.h"
#include "support/test_time.h"
#include "tools/release.h"

namespace alpha::testing {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Bytes that do not compress, so a pack is about as large as what it holds.
std::string noise(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    uint64_t v = rng();
    for (size_t j = 0; j < 8 && i + j < n; ++j) s[i + j] = static_cast<char>(v >> (8 * j));
  }
  return s;
}

// Every file and folder below root except .update: relative path -> SHA-256 of the
// content, or "folder".
std::map<std::string, std::string> liveTree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).generic_string();
    if (rel == ".update") {
      it.disable_recursion_pending();
      continue;
    }
    out[rel] = it->is_directory() ? "folder" : sha256Hex(asBytes(readFile(it->path())));
  }
  return out;
}

// The tree a release leaves behind: its files and their folders.
std::map<std::string, std::string> releaseTree(const ReleaseFiles& files) {
  std::map<std::string, std::string> out;
  for (const auto& [path, content] : files) {
    out[path] = sha256Hex(asBytes(content));
    for (auto slash = path.rfind('/'); slash != std::string::npos; slash = path.rfind('/', slash - 1)) {
      out[path.substr(0, slash)] = "folder";
      if (slash == 0) break;
    }
  }
  return out;
}

// The paths where two trees differ, at most a few of them, empty when they are equal.
std::string treeDiff(const std::map<std::string, std::string>& got, const std::map<std::string, std::string>& want) {
  std::ostringstream out;
  int shown = 0;
  auto note = [&](const std::string& path, const char* what) {
    if (shown++ < 8) out << path << ": " << what << "\n";
  };
  for (const auto& [path, sha] : want) {
    auto it = got.find(path);
    if (it == got.end()) {
      note(path, "missing");
    } else if (it->second != sha) {
      note(path, "other content");
    }
  }
  for (const auto& [path, sha] : got) {
    if (!want.contains(path)) note(path, "not in the release");
  }
  if (shown > 8) out << "... " << shown - 8 << " more\n";
  return out.str();
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

struct PackFile {
  std::string path;  // as served: "/packs/<sha256>.tar.gz"
  std::string sha256;
  int64_t size = 0;
};

// What the launcher finds in the folder it was put into.
constexpr std::string_view kPlayerLauncher = "MZ the launcher the player started";
constexpr std::string_view kPlayerConfig = "[alpha]\nserver=play.example\n";

class FreshNginxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NginxServer::available()) {
      GTEST_SKIP() << "nginx is not installed (" << NginxServer::kProgram
                   << "); install the package nginx-light to run the fresh install against it";
    }
  }

  void TearDown() override {
    for (auto& in : opened_) {
      if (in) ignoreError(in->Close());
    }
  }

  // Publishes files as release 1 in packs packs and serves the origin with nginx.
  void publishAndServe(const ReleaseFiles& files, int packs) {
    for (const auto& [path, content] : files) release_.write(path, content);
    release::PublishOptions o;
    o.ReleaseDir = release_.path().string();
    o.OriginDir = origin_.path().string();
    // The file objects' URLs name the catalog's files origin (a URL there carries no
    // port); the packs follow its root, which the Installer's client sends to nginx.
    o.BaseURL = std::string(kFilesOrigin);
    o.Sequence = 1;
    o.Release = "r1";
    o.IssuedAt = kNow - 3600;
    o.ExpiresAt = kNow + 86400;
    o.Packs = packs;
    auto published = release::publish(env_, o, signingKey().seed);
    ASSERT_TRUE(published) << published.error().text();
    // Every content has a pack, or the release would not be complete after the install.
    ASSERT_EQ(published->Unpacked, 0u);
    ASSERT_GE(published->Packs, 2u);

    for (const auto& entry : fs::directory_iterator(origin_.path() / "packs")) {
      const std::string name = entry.path().filename().string();
      ASSERT_TRUE(name.ends_with(".tar.gz")) << name;
      packs_.push_back({"/packs/" + name, name.substr(0, name.size() - 7), static_cast<int64_t>(entry.file_size())});
    }
    ASSERT_EQ(packs_.size(), published->Packs);

    nginx_ = std::make_unique<NginxServer>(NginxServer::Options{.Root = origin_.path()});
    UpdateHTTPOptions http;
    http.ExtraCAFile = nginx_->caFile().string();
    auto real = platform::systemEnv().newUpdateHTTP(http);
    ASSERT_TRUE(real) << real.error().text();
    env_.http = std::make_shared<FilesOriginHTTP>(*real, nginx_->origin());
  }

  // A folder as a player prepares it: the launcher and alpha.ini, nothing else.
  void prepareFolder() {
    folder_.write("NimbarocaAlpha.exe", std::string(kPlayerLauncher));
    folder_.write("alpha.ini", std::string(kPlayerConfig));
  }

  // A new Installer on the folder, as each start of the launcher opens one.
  alphaplan::Installer& open() {
    const Bytes key(signingKey().publicKey.begin(), signingKey().publicKey.end());
    auto in =
        alphaplan::OpenSlotInstaller(env_, folder_.path().string(), key, {nginx_->origin(), std::string(kFilesOrigin)},
                                     [](std::string_view p) { return alphaplan::SafePath(p); });
    if (!in) throw std::runtime_error(in.error().text());
    // Pack workers report a skipped pack at the same time.
    (*in)->UpdatePhase = [this](std::string_view phase) {
      std::lock_guard lock(phasesMu_);
      phases_.emplace_back(phase);
    };
    opened_.push_back(std::move(*in));
    return *opened_.back();
  }

  // Closes an Installer of open(), as the launcher does before it exits.
  void close(alphaplan::Installer& in) {
    for (auto& held : opened_) {
      if (held.get() != &in) continue;
      Error err = held->Close();
      held.reset();
      ASSERT_FALSE(err) << err.text();
    }
  }

  // The phases that said a pack was skipped as invalid.
  std::vector<std::string> skippedPacks() {
    std::lock_guard lock(phasesMu_);
    std::vector<std::string> out;
    for (const auto& p : phases_) {
      if (p.starts_with("paquete-omitido:")) out.push_back(p);
    }
    return out;
  }

  std::string manifestURL() const { return nginx_->url("/.release.json"); }

  // The folder's tree is the release's, but for the launcher and alpha.ini the player
  // brought, and the install's records say it is complete.
  void expectInstalled(const ReleaseFiles& files) {
    EXPECT_EQ(skippedPacks(), std::vector<std::string>{});
    auto want = releaseTree(files);
    want["NimbarocaAlpha.exe"] = sha256Hex(asBytes(kPlayerLauncher));
    want["alpha.ini"] = sha256Hex(asBytes(kPlayerConfig));
    EXPECT_EQ(treeDiff(liveTree(folder_.path()), want), "");

    EXPECT_EQ(readFile(folder_ / ".update/base.release.json"), readFile(origin_ / ".release.json"));
    EXPECT_FALSE(fs::exists(folder_ / ".update/packs"));
    alphaplan::freshState state;
    ASSERT_FALSE(json::decode(readFile(folder_ / ".update/fresh.json"), state));
    EXPECT_TRUE(state.Complete);
    EXPECT_TRUE(state.Done.empty());
  }

  EngineEnv env_;
  TempDir release_;
  TempDir origin_;
  TempDir folder_;
  std::vector<PackFile> packs_;
  std::unique_ptr<NginxServer> nginx_;
  std::vector<alphaplan::InstallerPtr> opened_;
  std::mutex phasesMu_;
  std::vector<std::string> phases_;
};

TEST_F(FreshNginxTest, InstallsTheReleaseIntoAFolderWithOnlyTheLauncherAndItsConfiguration) {
  // Mixed sizes, nested folders, an empty file, one content at several paths, and the
  // release's own launcher and alpha.ini, which must not replace the player's.
  ReleaseFiles files{
      {"NimbarocaAlpha.exe", "MZ the launcher of release r1"},
      {"alpha.ini", "[alpha]\nserver=release.example\n"},
      {"Nimbaroca.exe", noise(700000, 1)},
      {"data/shared.pak", noise(300000, 2)},
      {"data/maps/shared.pak", noise(300000, 2)},
      {"zormel/z/shared.pak", noise(300000, 2)},
      {"data/empty.txt", ""},
      {"data/maps/deep/er/than/most/level.map", noise(90000, 3)},
  };
  const char* const folders[] = {"data/a", "maps", "sound/fx", "ui", "zormel/lang"};
  for (int i = 0; i < 120; ++i) {
    files.emplace_back(std::string(folders[i % 5]) + "/item" + std::to_string(i) + ".dat",
                       noise(static_cast<size_t>(i * 997 % 20000), 100 + i));
  }
  ASSERT_NO_FATAL_FAILURE(publishAndServe(files, 3));

  ASSERT_NO_FATAL_FAILURE(prepareFolder());
  alphaplan::Installer& in = open();
  ASSERT_FALSE(in.InstallFromOrigin(background(), manifestURL()));
  close(in);
  expectInstalled(files);

  // Every pack came from nginx in one whole download.
  for (const PackFile& p : packs_) {
    SCOPED_TRACE(p.path);
    auto got = nginx_->requests(p.path);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Status, 200);
    EXPECT_EQ(got[0].Range, "");
    EXPECT_EQ(got[0].BodyBytes, p.size);
  }

  // The next start finds the install complete and asks nothing more of the origin.
  const size_t before = nginx_->accessLog().size();
  alphaplan::Installer& again = open();
  ASSERT_FALSE(again.InstallFromOrigin(background(), manifestURL()));
  close(again);
  EXPECT_EQ(nginx_->accessLog().size(), before);
  expectInstalled(files);
}

TEST_F(FreshNginxTest, AnInstallStoppedInsideAPackResumesItWithARangeRequest) {
  // Large incompressible files, so that every pack takes many reads and the stop falls
  // inside the packs' downloads.
  ReleaseFiles files{{"alpha.ini", "[alpha]\nserver=release.example\n"}};
  for (int i = 0; i < 24; ++i) {
    files.emplace_back("data/part" + std::to_string(i) + ".pak", noise(1000000 + 1000 * i, 500 + i));
  }
  files.emplace_back("data/readme.txt", "pack me too");
  ASSERT_NO_FATAL_FAILURE(publishAndServe(files, 3));

  ASSERT_NO_FATAL_FAILURE(prepareFolder());

  // The first start is stopped from another thread, as the window stops its worker, once
  // 40% of the packs' bytes have arrived.
  const Error stopped = Error::make("ventana cerrada");
  auto [ctx, cancel] = withCancelCause(background());
  std::promise<void> reached;
  std::atomic<bool> fired{false};
  alphaplan::Installer& first = open();
  first.InstallProgress = [&](int64_t done, int64_t total) {
    if (total > 0 && done * 10 >= total * 4 && !fired.exchange(true)) reached.set_value();
  };
  std::thread stopper([&, cancel = cancel, at = reached.get_future()] {
    at.wait();
    cancel(stopped);
  });
  Error err = first.InstallFromOrigin(ctx, manifestURL());
  if (!fired.exchange(true)) reached.set_value();
  stopper.join();
  close(first);
  ASSERT_TRUE(is(err, stopped)) << (err ? err.text() : "the install ended before it was stopped");

  // What the stop left: the state of an unfinished install and the partial downloads.
  alphaplan::freshState state;
  ASSERT_FALSE(json::decode(readFile(folder_ / ".update/fresh.json"), state));
  EXPECT_FALSE(state.Complete);
  std::map<std::string, int64_t> partial;  // served pack path -> bytes kept
  for (const PackFile& p : packs_) {
    const fs::path part = folder_ / ".update/packs" / (p.sha256 + ".part");
    if (fs::exists(part)) partial[p.path] = static_cast<int64_t>(fs::file_size(part));
  }
  ASSERT_TRUE(std::any_of(packs_.begin(), packs_.end(), [&](const PackFile& p) {
    return partial.contains(p.path) && partial[p.path] > 0 && partial[p.path] < p.size;
  })) << "the stop left no pack partly downloaded";

  alphaplan::Installer& second = open();
  ASSERT_FALSE(second.InstallFromOrigin(background(), manifestURL()));
  close(second);
  expectInstalled(files);

  // Each pack was taken up where the first start left it: a pack installed before the
  // stop, or downloaded whole with only its check left, is not asked for again; a partial
  // download goes on with one range request; a pack of which nothing was kept is
  // downloaded whole (the first start may not have got as far as asking for it).
  auto nothingKept = [&](const PackFile& p) {
    return !contains(state.Done, p.sha256) && (!partial.contains(p.path) || partial[p.path] == 0);
  };
  auto resumed = [&](const PackFile& p) {
    return !contains(state.Done, p.sha256) && partial.contains(p.path) && partial[p.path] > 0 &&
           partial[p.path] < p.size;
  };
  auto split = [](const std::vector<NginxServer::Request>& log, const PackFile& p) {
    std::pair<std::vector<NginxServer::Request>, std::vector<NginxServer::Request>> out;  // whole, ranged
    for (const auto& r : log) {
      if (r.Path == p.path) (r.Range.empty() ? out.first : out.second).push_back(r);
    }
    return out;
  };
  auto wholeServed = [](const std::vector<NginxServer::Request>& whole, const PackFile& p) {
    return std::any_of(whole.begin(), whole.end(),
                       [&](const auto& r) { return r.Status == 200 && r.BodyBytes == p.size; });
  };
  // nginx logs a request when it is done with it: a stopped one once it notices, a
  // finished one maybe a moment after the client has the last byte.
  auto settled = [&](const std::vector<NginxServer::Request>& log) {
    return std::all_of(packs_.begin(), packs_.end(), [&](const PackFile& p) {
      auto [whole, ranged] = split(log, p);
      if (nothingKept(p)) return wholeServed(whole, p);
      return !whole.empty() && (!ranged.empty() || !resumed(p));
    });
  };
  auto log = nginx_->accessLog();
  for (int i = 0; i < 500 && !settled(log); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    log = nginx_->accessLog();
  }
  for (const PackFile& p : packs_) {
    auto [whole, ranged] = split(log, p);
    std::ostringstream seen;
    for (const auto& r : log) {
      if (r.Path == p.path) seen << " [" << r.Status << " " << r.BodyBytes << " bytes, range \"" << r.Range << "\"]";
    }
    const int64_t kept = partial.contains(p.path) ? partial[p.path] : 0;
    SCOPED_TRACE(p.path + " of " + std::to_string(p.size) + " bytes, " + std::to_string(kept) +
                 " kept; requests:" + seen.str());
    if (nothingKept(p)) {
      EXPECT_TRUE(ranged.empty());
      EXPECT_LE(whole.size(), 2u);
      EXPECT_TRUE(wholeServed(whole, p));
      continue;
    }
    // The first start's request, and no other whole one.
    EXPECT_EQ(whole.size(), 1u);
    if (!resumed(p)) {
      EXPECT_TRUE(ranged.empty());
      continue;
    }
    ASSERT_EQ(ranged.size(), 1u);
    EXPECT_EQ(ranged[0].Status, 206);
    EXPECT_EQ(ranged[0].Range, "bytes=" + std::to_string(kept) + "-");
    EXPECT_EQ(ranged[0].ContentRange,
              "bytes " + std::to_string(kept) + "-" + std::to_string(p.size - 1) + "/" + std::to_string(p.size));
    EXPECT_EQ(ranged[0].BodyBytes, p.size - kept);
  }
}

}  // namespace
}  // namespace alpha::testing
