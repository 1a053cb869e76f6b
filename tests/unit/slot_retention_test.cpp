// Deleting retired transaction trees on real folders: what is deleted, where a pass
// stops, and the lock that keeps two passes of one process apart.
#include "alphaplan/slot_retention.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/wrappers.h"
#include "support/engine_fixture.h"
#include "support/matchers.h"

namespace alpha::alphaplan {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::EngineFolder;
using testing::IsOk;

const std::string kA(32, 'a');
const std::string kB(32, 'b');
const std::string kC(32, 'c');

std::string retired(const std::string& rel) { return std::string(kRetiredFolder) + "/" + rel; }

// Writes a whole transaction tree below .update/retired: plan, staged and backed-up
// files, three of them in all.
void retiredTree(testing::TempDir& dir, const std::string& id) {
  dir.write(retired(id + "/plan.json"), "{}");
  dir.write(retired(id + "/s/data/new.pak"), "new");
  dir.write(retired(id + "/b/data/deep/old.pak"), "old");
}

TEST(ReclaimRetiredTest, DeletesEveryTreeAndPulsesPerFile) {
  EngineFolder g;
  EXPECT_THAT(g.in->ReclaimRetired(), IsOk()) << "nothing retired yet";

  retiredTree(g.dir, kA);
  retiredTree(g.dir, kB);
  fs::create_directories(g.dir / retired(kC));
  // Live files and transactions that are not retired are never touched.
  g.dir.write("data/new.pak", "live");
  g.dir.write(".update/tx/" + kA + "/plan.json", "{}");
  int pulses = 0;
  ASSERT_THAT(reclaimRetired(*g.in, [&] { ++pulses; }), IsOk());
  EXPECT_EQ(pulses, 6);
  EXPECT_TRUE(fs::is_empty(g.dir / std::string(kRetiredFolder)));
  EXPECT_EQ(g.dir.read("data/new.pak"), "live");
  EXPECT_TRUE(fs::exists(g.dir / (".update/tx/" + kA + "/plan.json")));

  retiredTree(g.dir, kA);
  ASSERT_THAT(g.in->ReclaimRetired(), IsOk());
  EXPECT_FALSE(fs::exists(g.dir / retired(kA)));
}

TEST(ReclaimRetiredTest, StopsAtWhatIsNoRetiredTree) {
  const struct {
    const char* what;
    // Between the trees of kA and kC in listing order.
    std::function<void(testing::TempDir&)> plant;
  } cases[] = {
      {"a name that is no transaction id", [](testing::TempDir& d) { d.write(retired("b-not-an-id/x"), "x"); }},
      {"an id with upper-case letters",
       [](testing::TempDir& d) { d.write(retired("b" + std::string(31, 'B') + "/x"), "x"); }},
      {"a file named like an id", [](testing::TempDir& d) { d.write(retired(kB), "file"); }},
      {"a hard-linked file inside a tree",
       [](testing::TempDir& d) {
         d.write(retired(kB + "/s/x.pak"), "x");
         std::error_code ec;
         fs::create_hard_link(d / retired(kB + "/s/x.pak"), d / "data/x.pak", ec);
         ASSERT_FALSE(ec) << ec.message();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EngineFolder g;
    fs::create_directories(g.dir / "data");
    retiredTree(g.dir, kA);
    c.plant(g.dir);
    retiredTree(g.dir, kC);
    Error err = g.in->ReclaimRetired();
    EXPECT_TRUE(is(err, errors::kRejected)) << err.text();
    EXPECT_FALSE(fs::exists(g.dir / retired(kA))) << "the trees before it are gone";
    EXPECT_TRUE(fs::exists(g.dir / retired(kC + "/b/data/deep/old.pak"))) << "the trees after it stay";
  }
  {
    SCOPED_TRACE(".update/retired is a file");
    EngineFolder g;
    g.dir.write(std::string(kRetiredFolder), "file");
    EXPECT_TRUE(is(g.in->ReclaimRetired(), errors::kRejected));
    EXPECT_EQ(g.dir.read(std::string(kRetiredFolder)), "file");
  }
#ifndef _WIN32
  {
    SCOPED_TRACE("a link to a folder named like an id");
    EngineFolder g;
    g.dir.write("outside/keep.pak", "keep");
    fs::create_directories(g.dir / std::string(kRetiredFolder));
    fs::create_directory_symlink(g.dir / "outside", g.dir / retired(kA));
    EXPECT_TRUE(is(g.in->ReclaimRetired(), errors::kRejected));
    EXPECT_EQ(g.dir.read("outside/keep.pak"), "keep");
  }
#endif
}

// Holds the first removal of a pass until released, and notes every folder operation so
// that a second pass can be seen acting while the first one is held.
class HeldRoot final : public platform::RootWrapper {
 public:
  HeldRoot(platform::RootPtr inner, bool hold) : RootWrapper(std::move(inner)), hold_(hold) {}

  Result<platform::FileInfo> lstat(std::string_view rel) override {
    ++operations;
    return RootWrapper::lstat(rel);
  }
  Error remove(std::string_view rel) override {
    ++operations;
    if (hold_) {
      std::unique_lock lock(mu_);
      holding_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
      hold_ = false;
    }
    return RootWrapper::remove(rel);
  }
  void waitHolding() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return holding_; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

  std::atomic<int> operations{0};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_;
  bool holding_ = false;
  bool released_ = false;
};

TEST(ReclaimRetiredTest, TwoPassesInOneProcessTakeTurns) {
  EngineFolder first;
  retiredTree(first.dir, kA);
  retiredTree(first.dir, kB);
  HeldRoot& held = first.wrapRoot<HeldRoot>(true);
  // A second Installer on the same folder, as the window's housekeeping task has, whose
  // Root is watched but never held.
  auto root = first.env.openRoot(first.dir.path().string());
  ASSERT_THAT(root, IsOk());
  auto wrapped = std::make_unique<HeldRoot>(std::move(*root), false);
  HeldRoot* watched = wrapped.get();
  auto second = std::make_unique<Installer>(first.env, std::move(wrapped), nullptr);

  auto one = std::async(std::launch::async, [&] { return first.in->ReclaimRetired(); });
  held.waitHolding();
  auto two = std::async(std::launch::async, [&] { return second->ReclaimRetired(); });
  // While the first pass is held, the second must not look at the folder at all. Its
  // absence can only be watched for a while; a pass that ignored the lock acts at once.
  const auto until = std::chrono::steady_clock::now() + 300ms;
  while (watched->operations == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(watched->operations, 0) << "the second pass ran while the first held the lock";
  held.release();
  EXPECT_THAT(one.get(), IsOk());
  EXPECT_THAT(two.get(), IsOk());
  EXPECT_GT(watched->operations, 0);
  EXPECT_TRUE(fs::is_empty(first.dir / std::string(kRetiredFolder)));
  ignoreError(second->Close());  // the folder is judged on disk
}

}  // namespace
}  // namespace alpha::alphaplan
