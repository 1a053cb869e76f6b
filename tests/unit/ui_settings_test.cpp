// Seeding "UISetting.dat" through an environment that can make what a disk cannot on
// demand: a file appearing at the target in the middle of the seeding, a failure at any
// step, a temporary name already taken.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/logger.h"
#include "launcher/ui_settings.h"
#include "platform/env.h"
#include "support/fault_env.h"
#include "support/memory_env.h"

namespace alpha {
namespace {

using ::testing::ElementsAre;
using testing::FaultEnv;
using ::testing::IsEmpty;
using testing::MemoryEnv;

// Built from both ends of the range, so a zero byte in the template would not cut the expected
// content short.
const std::string kTemplate(kUISettingsTemplate.begin(), kUISettingsTemplate.end());

// Gives each test its own in-memory disk with an empty game folder, and captures the log so tests
// can also check when the seeding stays silent.
class UISettingsTest : public ::testing::Test {
 protected:
  // An Error is true when it holds a failure, so EXPECT_FALSE means success throughout. ASSERT
  // macros cannot be used in a constructor.
  UISettingsTest() { EXPECT_FALSE(memory_.mkdirAll(dir_, 0700)); }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // The names in the game folder.
  std::vector<std::string> names() {
    auto root = memory_.openRoot(dir_);
    // The error becomes a fake name in angle brackets, so a list comparison fails and shows the
    // cause.
    if (!root) return {"<" + root.error().text() + ">"};
    return (*root)->list(".").value();
  }

  // Declaration order matters: log_ is built from clock_, and dir_ from memory_.
  ManualClock clock_;
  LogCapture log_{clock_};
  MemoryEnv memory_{platform::systemEnv()};
  const std::string dir_ = memory_.absolutePath("/juego").value();
};

TEST_F(UISettingsTest, AnythingAtTheNameIsLeftAloneLinksNotFollowed) {
  struct Case {
    const char* name;
    Error (*make)(MemoryEnv&, const std::string&);
  };
  const Case cases[] = {
      {"a file", [](MemoryEnv& m, const std::string& p) { return m.writeFile(p, "del juego"); }},
      {"a folder", [](MemoryEnv& m, const std::string& p) { return m.mkdirAll(p, 0700); }},
      {"a link", [](MemoryEnv& m, const std::string& p) { return m.symlink(p); }},
      {"a FIFO", [](MemoryEnv& m, const std::string& p) { return m.special(p); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh disk per case, because each one puts something different at the same name.
    MemoryEnv env{platform::systemEnv()};
    const std::string dir = env.absolutePath("/juego").value();
    const std::string target = env.absolutePath("/juego/UISetting.dat").value();
    ASSERT_FALSE(env.mkdirAll(dir, 0700));
    ASSERT_FALSE(c.make(env, target));
    auto before = env.lstat(target);
    ASSERT_TRUE(before);
    // Finding the name taken counts as success, not as an error.
    EXPECT_FALSE(writeUISettings(env, dir));
    auto after = env.lstat(target);
    ASSERT_TRUE(after);
    // The same fileId shows that the entry was not replaced, and the same time that it was not
    // rewritten. lstat looks at a link itself, not at its target.
    EXPECT_EQ(after->fileId, before->fileId);
    EXPECT_EQ(after->modified, before->modified);
    EXPECT_THAT(env.openRoot(dir).value()->list(".").value(), ElementsAre("UISetting.dat"));
  }
  EXPECT_THAT(log_.messages(), IsEmpty());
}

// Writes the game's own file at the target just before the seeding's move.
class GameWritesFirst : public platform::EnvWrapper {
 public:
  GameWritesFirst(MemoryEnv& memory, std::string target)
      : EnvWrapper(static_cast<platform::Env&>(memory)), memory_(memory), target_(std::move(target)) {}
  Error renameNoReplace(std::string_view from, std::string_view to) override {
    // Writes to memory_ directly, so the move that follows finds the name taken however early the
    // seeding looked at it. A failed write is returned as the move's error and so fails the test.
    if (Error err = memory_.writeFile(target_, "del juego")) return err;
    return EnvWrapper::renameNoReplace(from, to);
  }

 private:
  MemoryEnv& memory_;
  std::string target_;
};

TEST_F(UISettingsTest, ATargetAppearingBeforeTheMoveWinsAndTheTemporaryGoes) {
  GameWritesFirst env(memory_, path("UISetting.dat"));
  // Losing the race is also a success: the game's content stays, the temporary is removed and
  // nothing is logged.
  EXPECT_FALSE(writeUISettings(env, dir_));
  EXPECT_EQ(memory_.readFile(path("UISetting.dat")).value(), "del juego");
  EXPECT_THAT(names(), ElementsAre("UISetting.dat"));
  EXPECT_THAT(log_.messages(), IsEmpty());
}

// Random bytes from a fixed list, then a failure.
class FixedRandom : public platform::EnvWrapper {
 public:
  FixedRandom(platform::Env& target, std::vector<std::array<uint8_t, 4>> draws)
      : EnvWrapper(target), draws_(std::move(draws)) {}
  Error randomBytes(std::span<uint8_t> out) override {
    // Each call uses up one draw. A request for any size but four bytes fails too, so a changed
    // request size shows up as a failed seeding.
    if (next_ >= draws_.size() || out.size() != 4) return Error::make("sin azar");
    std::copy(draws_[next_].begin(), draws_[next_].end(), out.begin());
    ++next_;
    return nullptr;
  }

 private:
  std::vector<std::array<uint8_t, 4>> draws_;
  size_t next_ = 0;
};

TEST_F(UISettingsTest, ATakenTemporaryNameIsSkippedAndNoRandomnessWritesNothing) {
  // 0x01020304 little-endian is 67305985.
  ASSERT_FALSE(memory_.writeFile(path(".uisetting-67305985"), "de otro"));
  FixedRandom env(memory_, {{4, 3, 2, 1}, {1, 2, 3, 4}, {9, 9, 9, 9}});
  ASSERT_FALSE(writeUISettings(env, dir_));
  EXPECT_EQ(memory_.readFile(path(".uisetting-67305985")).value(), "de otro");
  EXPECT_EQ(memory_.readFile(path("UISetting.dat")).value(), kTemplate);
  // The other file keeps its place, and no second ".uisetting-" name remains beside the finished
  // target.
  EXPECT_THAT(names(), ElementsAre(".uisetting-67305985", "UISetting.dat"));
  EXPECT_THAT(log_.messages(), ElementsAre("UISetting.dat: configuracion en ventana sembrada"));

  // The target has to go first, so that the next call has something to seed. With an empty list
  // its first request for random bytes fails.
  ASSERT_FALSE(memory_.remove(path("UISetting.dat")));
  FixedRandom none(memory_, {});
  EXPECT_TRUE(writeUISettings(none, dir_));
  EXPECT_THAT(names(), ElementsAre(".uisetting-67305985"));
}

// Each mutating step failing in turn: the seeding reports it, leaves neither a temporary
// nor a partial "UISetting.dat", and a later seeding is not blocked by anything left.
TEST_F(UISettingsTest, AFailureAtAnyStepLeavesNothingBehind) {
  // A run with no fault armed counts the steps that the loop below will fail one by one.
  FaultEnv probe(memory_);
  ASSERT_FALSE(writeUISettings(probe, dir_));
  const uint64_t steps = probe.count();
  // With zero steps the loop would not run and the test would prove nothing.
  ASSERT_GT(steps, 0u);
  EXPECT_EQ(memory_.readFile(path("UISetting.dat")).value(), kTemplate);

  for (uint64_t n = 1; n <= steps; ++n) {
    SCOPED_TRACE(n);
    // Each step needs an untouched folder; memory_ already holds the file seeded by the probe.
    MemoryEnv memory{platform::systemEnv()};
    const std::string dir = memory.absolutePath("/juego").value();
    ASSERT_FALSE(memory.mkdirAll(dir, 0700));
    FaultEnv env(memory);
    env.arm(n, FaultEnv::Fault::Error);
    Error err = writeUISettings(env, dir);
    // Shows that step n was really reached, so the error comes from the injected fault.
    EXPECT_TRUE(env.fired());
    EXPECT_TRUE(is(err, testing::kInjectedFault)) << err.text();
    EXPECT_THAT(memory.openRoot(dir).value()->list(".").value(), IsEmpty());

    // Seeds again in the same folder, now without a fault, to show that the failed attempt left
    // nothing in the way.
    env.disarm();
    ASSERT_FALSE(writeUISettings(env, dir));
    EXPECT_EQ(memory.readFile(memory.absolutePath("/juego/UISetting.dat").value()).value(), kTemplate);
  }
}

}  // namespace
}  // namespace alpha
