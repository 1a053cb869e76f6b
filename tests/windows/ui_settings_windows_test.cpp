// Seeding the game's "UISetting.dat" in a real folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/clock.h"
#include "base/logger.h"
#include "launcher/ui_settings.h"
#include "platform/env.h"
#include "support/temp_dir.h"
#include "support/windows_test.h"

namespace alpha {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::utf8;

// Sorted because directory_iterator promises no order. The tests compare the whole listing, so an
// extra file left beside the settings would make them fail.
std::vector<std::string> names(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(utf8(e.path().filename()));
  std::sort(out.begin(), out.end());
  return out;
}

class UISettingsTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  platform::Env& env_ = platform::systemEnv();
  ManualClock clock_;
  // Built from clock_, so it must stay declared after it: members are initialised in declaration
  // order.
  LogCapture log_{clock_};
};

// The window-mode template row by row, as the game's format lays it out: the offset
// where each row starts and its bytes.
std::string windowTemplate() {
  struct Row {
    size_t offset;
    std::string bytes;
  };
  // Literals holding zero bytes carry an explicit length, since a string built from a plain
  // literal would stop at the first zero.
  const Row rows[] = {
      {0, std::string("\x16\x00\x00\x00", 4)},  // 22
      {4, std::string("\x00", 1)},
      {5, std::string(6, '\x01')},
      {11, std::string(4, '\x00')},
      {15, std::string("\x01\x01", 2)},
      {17, std::string("\x00", 1)},
      {18, std::string("\x01", 1)},
      {19, std::string("\x64\x00\x00\x00", 4)},  // 100
      {23, std::string("\x64\x00\x00\x00", 4)},  // 100
      {27, std::string("\x01\x01", 2)},
      {29, std::string(28, '\x00')},
  };
  std::string out;
  for (const Row& r : rows) {
    // Checked before the row is appended, so a row of the wrong length shows up at the next
    // offset: 4 + 1 + 6 bytes must bring the fourth row to 11.
    EXPECT_EQ(out.size(), r.offset);
    out += r.bytes;
  }
  EXPECT_EQ(out.size(), 57u);
  return out;
}

TEST_F(UISettingsTest, AMissingFileIsCreatedFromTheWindowTemplate) {
  ASSERT_FALSE(writeUISettings(env_, utf8(dir_.path())));
  EXPECT_EQ(dir_.read("UISetting.dat"), windowTemplate());
  EXPECT_THAT(names(dir_.path()), ElementsAre("UISetting.dat"));
  EXPECT_THAT(log_.messages(), ElementsAre("UISetting.dat: configuracion en ventana sembrada"));
}

TEST_F(UISettingsTest, AnExistingFileIsNeverChanged) {
  // An empty file counts as existing too: it must stay empty and not be filled from the template.
  for (const char* content : {"", "del juego"}) {
    dir_.write("UISetting.dat", content);
    ASSERT_FALSE(writeUISettings(env_, utf8(dir_.path())));
    EXPECT_EQ(dir_.read("UISetting.dat"), content);
    EXPECT_THAT(names(dir_.path()), ElementsAre("UISetting.dat"));
  }
  EXPECT_THAT(log_.messages(), IsEmpty());
}

TEST_F(UISettingsTest, ASeedingFailureIsOnlyLogged) {
  // This folder is never created, so the write has to fail. writeUISettings hands the error back
  // without logging it; the single line expected below comes from seedUISettings.
  const std::string missing = utf8(dir_.path() / "no-existe");
  EXPECT_TRUE(writeUISettings(env_, missing));
  seedUISettings(env_, missing);
  ASSERT_EQ(log_.messages().size(), 1u);
  EXPECT_THAT(log_.messages()[0], HasSubstr("UISetting.dat: no se pudo sembrar la configuracion en ventana: "));
}

}  // namespace
}  // namespace alpha
