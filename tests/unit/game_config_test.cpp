/*
 * Tests two layers of one job: patchINI, which turns config text and an IPv4 address into new text
 * or an error, and ensureINI, which applies that to a file on disk and keeps a backup. The
 * patchINI tests pin exact bytes with literal expectations. The ensureINI tests then use patchINI
 * itself to compute the expected file content, so they rely on the first group for its
 * correctness. The last test reruns ensureINI with a fault injected at each counted step.
 */
#include "launcher/game_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/clock.h"
#include "base/logger.h"
#include "platform/env.h"
#include "support/fault_env.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace alpha {
namespace {

using ::alpha::testing::FaultEnv;
using ::alpha::testing::IsOk;
using ::testing::ElementsAre;

constexpr const char* kURL1 = "http://10.0.0.5/lls/orvel/real/";
constexpr const char* kURL2 = "http://10.0.0.5/game09/lls/orvel/real/";

// Joins the pieces without adding separators. Each piece carries its own ending, which lets one
// input mix LF and CRLF.
std::string lines(std::initializer_list<std::string> ls) {
  std::string out;
  for (const auto& l : ls) out += l;
  return out;
}

TEST(PatchINI, ChangesOnlyTheTwoURLValues) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const std::string u1 = kURL1;
  const std::string u2 = kURL2;
  const Case cases[] = {
      {"plain", "[url]\nURL1=http://1.1.1.1/a/\nURL2=http://1.1.1.1/b/\n", "[url]\nURL1=" + u1 + "\nURL2=" + u2 + "\n"},
      {"key and blank before = stay, blank after = goes, CRLF kept", "[URL]\r\nUrl1 = http://old/\r\n  url2\t=x\r\n",
       "[URL]\r\nUrl1 =" + u1 + "\r\n  url2\t=" + u2 + "\r\n"},
      {"last line without line feed stays without", "[url]\nURL2=a\nURL1=b", "[url]\nURL2=" + u2 + "\nURL1=" + u1},
      {"value cut at the first =", "[url]\nURL1=http://a/?x=y\nURL2=z\n", "[url]\nURL1=" + u1 + "\nURL2=" + u2 + "\n"},
      {"everything else untouched",
       lines({"; cabecera\n", "[main]\n", "URL1=keep\n", "[url]  \r\n", "; URL1=comentario\n", "name = x\n",
              "URL1=old\n", "URL2=old\n", "URL3=keep\n", "[other]\n", "URL2=keep\n", "\n"}),
       lines({"; cabecera\n", "[main]\n", "URL1=keep\n", "[url]  \r\n", "; URL1=comentario\n", "name = x\n",
              "URL1=" + u1 + "\n", "URL2=" + u2 + "\n", "URL3=keep\n", "[other]\n", "URL2=keep\n", "\n"})},
  };
  for (const Case& c : cases) {
    auto got = patchINI(c.in, "10.0.0.5");
    // Must be an ASSERT, because the next line dereferences got.
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(PatchINI, RefusesFilesWithoutExactlyOneURL1AndURL2InURL) {
  // In order: duplicate URL1, missing URL1, wrong section, no section, blanks inside the brackets,
  // empty input. Blanks after the closing bracket are accepted, as the table above shows.
  const char* bad[] = {
      "[url]\nURL1=a\nURL1=b\nURL2=c\n", "[url]\nURL2=c\n",
      "[main]\nURL1=a\nURL2=b\n",        "URL1=a\nURL2=b\n",
      "[ url ]\nURL1=a\nURL2=b\n",       "",
  };
  for (const char* in : bad) {
    auto got = patchINI(in, "10.0.0.5");
    ASSERT_FALSE(got) << in;
    EXPECT_EQ(got.error().text(), "config.ini requiere una sola URL1 y URL2 en [url]") << in;
  }
}

TEST(PatchINI, RefusesAnAddressThatIsNotAUsableIPv4) {
  // The INI text is valid here, so only the address can cause the refusal: empty, leading zero,
  // port attached, all zeros, IPv6.
  for (const char* ip : {"", "010.0.0.5", "10.0.0.5:80", "0.0.0.0", "::1"}) {
    auto got = patchINI("[url]\nURL1=a\nURL2=b\n", ip);
    ASSERT_FALSE(got) << ip;
    EXPECT_EQ(got.error().text(), "IPv4 invalida") << ip;
  }
}

class EnsureINITest : public ::testing::Test {
 protected:
  std::string path() const { return (dir_ / "zormel/config.ini").string(); }
  bool present(const std::string& rel) const { return std::filesystem::exists(dir_ / rel); }

  testing::TempDir dir_;
  ManualClock clock_;
  // Built from clock_, so it must stay declared after it; members are constructed in declaration
  // order.
  LogCapture log_{clock_};
};

constexpr const char* kOriginal = "[url]\r\nURL1=http://1.1.1.1/a/\r\nURL2=http://1.1.1.1/b/\r\n";

TEST_F(EnsureINITest, RewritesOnceAndKeepsTheFirstContentAsBackup) {
  dir_.write("zormel/config.ini", kOriginal);
  // Error converts to true on failure, so ASSERT_FALSE means the call succeeded.
  ASSERT_FALSE(ensureINI(platform::systemEnv(), path(), "10.0.0.5"));
  EXPECT_EQ(dir_.read("zormel/config.ini"), *patchINI(kOriginal, "10.0.0.5"));
  EXPECT_EQ(dir_.read("zormel/config.ini.orig"), kOriginal);
  EXPECT_FALSE(present("zormel/config.ini.launcher-tmp"));

  // A second server address: the backup still holds the very first content.
  ASSERT_FALSE(ensureINI(platform::systemEnv(), path(), "10.0.0.6"));
  EXPECT_EQ(dir_.read("zormel/config.ini"), *patchINI(kOriginal, "10.0.0.6"));
  EXPECT_EQ(dir_.read("zormel/config.ini.orig"), kOriginal);
  EXPECT_THAT(log_.messages(), ElementsAre("Orvel URL1/URL2 actualizadas; original conservado",
                                           "Orvel URL1/URL2 actualizadas; original conservado"));
}

TEST_F(EnsureINITest, AFileThatAlreadyMatchesIsNotRewrittenButGetsItsBackup) {
  const std::string current = *patchINI(kOriginal, "10.0.0.5");
  dir_.write("zormel/config.ini", current);
  // Taken before the call, since equal content alone would not reveal a rewrite with the same
  // bytes.
  auto before = std::filesystem::last_write_time(path());
  ASSERT_FALSE(ensureINI(platform::systemEnv(), path(), "10.0.0.5"));
  EXPECT_EQ(dir_.read("zormel/config.ini"), current);
  EXPECT_EQ(std::filesystem::last_write_time(path()), before);
  // The backup holds whatever content was found first, even if that was already patched.
  EXPECT_EQ(dir_.read("zormel/config.ini.orig"), current);
  EXPECT_THAT(log_.messages(), ElementsAre("Orvel config.ini ya coincide; .orig conservado"));
}

TEST_F(EnsureINITest, AnExistingBackupIsNeverRewritten) {
  dir_.write("zormel/config.ini", kOriginal);
  // Differs from kOriginal, so replacing the backup would show.
  dir_.write("zormel/config.ini.orig", "mas antiguo");
  ASSERT_FALSE(ensureINI(platform::systemEnv(), path(), "10.0.0.5"));
  EXPECT_EQ(dir_.read("zormel/config.ini.orig"), "mas antiguo");
}

TEST_F(EnsureINITest, APatchErrorWritesNothing) {
  // URL2 is missing, so patching fails, and this must happen before a backup or temporary file is
  // left on disk.
  dir_.write("zormel/config.ini", "[url]\nURL1=a\n");
  Error err = ensureINI(platform::systemEnv(), path(), "10.0.0.5");
  EXPECT_EQ(err.text(), "config.ini requiere una sola URL1 y URL2 en [url]");
  EXPECT_FALSE(present("zormel/config.ini.orig"));
  EXPECT_FALSE(present("zormel/config.ini.launcher-tmp"));
}

TEST_F(EnsureINITest, ALeftoverTemporaryFileStopsTheRewriteAndIsKept) {
  dir_.write("zormel/config.ini", kOriginal);
  dir_.write("zormel/config.ini.launcher-tmp", "resto");
  EXPECT_TRUE(ensureINI(platform::systemEnv(), path(), "10.0.0.5"));
  EXPECT_EQ(dir_.read("zormel/config.ini"), kOriginal);
  EXPECT_EQ(dir_.read("zormel/config.ini.launcher-tmp"), "resto");
}

TEST_F(EnsureINITest, AMissingFileIsAReadError) {
  Error err = ensureINI(platform::systemEnv(), path(), "10.0.0.5");
  EXPECT_TRUE(isNotExist(err)) << err.text();
  EXPECT_FALSE(present("zormel/config.ini.orig"));
}

// A failure at any step of the rewrite (each creation, write, flush and move, in turn):
// the call fails, the companion file holds either its first content or the patched
// one, a backup that exists holds the first content, no temporary file stays behind,
// and the next start brings the file up to date.
TEST(EnsureINI, AFailureAtAnyStepLeavesTheFileWholeAndTheNextRunFinishes) {
  const std::string patched = *patchINI(kOriginal, "10.0.0.5");
  uint64_t steps = 0;
  {
    // A separate directory keeps this fault-free run, which only counts steps, away from the loop
    // below.
    testing::TempDir dir;
    dir.write("zormel/config.ini", kOriginal);
    FaultEnv counting(platform::systemEnv());
    ASSERT_THAT(ensureINI(counting, (dir / "zormel/config.ini").string(), "10.0.0.5"), IsOk());
    steps = counting.count();
  }
  // With zero steps the loop would never run and the test would pass without checking anything.
  ASSERT_GT(steps, 0u);
  ManualClock clock;
  LogCapture log(clock);
  // Steps count from 1, so the bound is inclusive: a count of 3 arms faults 1, 2 and 3, each with
  // a new directory and FaultEnv.
  for (uint64_t n = 1; n <= steps; ++n) {
    SCOPED_TRACE(n);
    testing::TempDir dir;
    dir.write("zormel/config.ini", kOriginal);
    const std::string path = (dir / "zormel/config.ini").string();
    FaultEnv env(platform::systemEnv());
    env.arm(n, FaultEnv::Fault::Error);
    Error err = ensureINI(env, path, "10.0.0.5");
    // The injected error itself must come back, so ensureINI may not swallow a failure at any
    // step.
    EXPECT_TRUE(is(err, testing::kInjectedFault)) << err.text();
    const std::string now = dir.read("zormel/config.ini");
    EXPECT_TRUE(now == kOriginal || now == patched) << now;
    if (std::filesystem::exists(dir / "zormel/config.ini.orig")) {
      EXPECT_EQ(dir.read("zormel/config.ini.orig"), kOriginal);
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "zormel/config.ini.launcher-tmp"));

    // The directory is kept, so the second run starts from whatever state the failure left.
    env.disarm();
    EXPECT_THAT(ensureINI(env, path, "10.0.0.5"), IsOk());
    EXPECT_EQ(dir.read("zormel/config.ini"), patched);
    // This also fixes the order of steps: the backup must exist before the config is replaced.
    // Otherwise a fault in between would leave patched content to be saved as the backup on the
    // next run.
    EXPECT_EQ(dir.read("zormel/config.ini.orig"), kOriginal);
  }
}

}  // namespace
}  // namespace alpha
