/*
 * Checks the exact text the logger writes, with time frozen in a ManualClock and output collected
 * in memory. Tests built on LogCapture write through the free functions logf and logLine, so the
 * capture must be alive while they run. Others own a Logger and give it clock and sink themselves.
 * One test leaves the clock alone, so it can compare just the shape of the stamp.
 */
#include "base/logger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "support/temp_dir.h"

namespace alpha {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Builds a UTC instant from calendar fields. sys_days counts from the Unix epoch, so the machine's
// time zone has no part in it; frac adds the part below a second, such as 7us for .000007.
Clock::WallTime at(int y, unsigned mo, unsigned d, int h, int mi, int s, nanoseconds frac = 0ns) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + frac;
}

TEST(Logger, PrefixIsExactUtcDateAndTime) {
  struct Case {
    LogPrefix style;
    Clock::WallTime t;
    const char* want;
  };
  const Case cases[] = {
      {LogPrefix::Utc, at(2024, 1, 31, 14, 5, 9, 123456789ns), "2024/01/31 14:05:09 build=7\n"},
      {LogPrefix::UtcMicro, at(2024, 1, 31, 14, 5, 9, 123456789ns), "2024/01/31 14:05:09.123456 build=7\n"},
      {LogPrefix::UtcMicro, at(2024, 3, 5, 4, 5, 6, 7us), "2024/03/05 04:05:06.000007 build=7\n"},
      {LogPrefix::UtcMicro, at(2024, 3, 5, 4, 5, 6), "2024/03/05 04:05:06.000000 build=7\n"},
      // Truncated, never rounded up into the next second (or year).
      {LogPrefix::Utc, at(1999, 12, 31, 23, 59, 59, 999999999ns), "1999/12/31 23:59:59 build=7\n"},
      {LogPrefix::UtcMicro, at(1999, 12, 31, 23, 59, 59, 999999999ns), "1999/12/31 23:59:59.999999 build=7\n"},
      {LogPrefix::Utc, at(2024, 2, 29, 0, 0, 0), "2024/02/29 00:00:00 build=7\n"},
  };
  ManualClock clock;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.want);
    clock.set(tc.t);
    LogCapture capture(clock, tc.style);
    logf("build=%d", 7);
    EXPECT_EQ(capture.text(), tc.want);
  }
}

TEST(Logger, LineBreakAddedOnlyWhenMissing) {
  struct Case {
    const char* msg;
    const char* body;
  };
  // The last character decides: "a\n\n" keeps both breaks, "uno\ndos" gets one despite the break
  // inside, and an empty message still yields a line.
  const Case cases[] = {
      {"", "\n"},         {"estado=listo", "estado=listo\n"}, {"estado=listo\n", "estado=listo\n"},
      {"a\n\n", "a\n\n"}, {"uno\ndos", "uno\ndos\n"},         {"fin\r\n", "fin\r\n"},
  };
  ManualClock clock(at(2024, 1, 31, 14, 5, 9));
  for (const Case& tc : cases) {
    SCOPED_TRACE(quote(tc.msg));
    LogCapture capture(clock);
    logLine(tc.msg);
    EXPECT_EQ(capture.text(), std::string("2024/01/31 14:05:09 ") + tc.body);
  }
}

TEST(Logger, LocalPrefixFollowsTheTimeZone) {
  // Three hours east of UTC, no daylight saving.
#ifdef _WIN32
  _putenv_s("TZ", "XST-3");
  _tzset();
#else
  // POSIX offsets count westward, so XST-3 is UTC plus three hours: 22:05:09 on January 31 becomes
  // 01:05:09 on February 1, and the date has to roll over too.
  setenv("TZ", "XST-3", 1);
  tzset();
#endif
  ManualClock clock(at(2024, 1, 31, 22, 5, 9, 500ms));
  LogCapture capture(clock, LogPrefix::Local);
  logLine("hola");
#ifdef _WIN32
  _putenv_s("TZ", "");
  _tzset();
#else
  unsetenv("TZ");
  tzset();
#endif
  EXPECT_EQ(capture.text(), "2024/02/01 01:05:09 hola\n");
}

TEST(Logger, StartsOnStandardErrorWithAReadableStamp) {
  Logger fresh;
  ::testing::internal::CaptureStderr();
  fresh.logf("modo=%s", "grant");
  std::string out = ::testing::internal::GetCapturedStderr();
  if (out.size() >= 2 && out[out.size() - 2] == '\r') out.erase(out.size() - 2, 1);  // text-mode stderr
  const std::string shape = "####/##/## ##:##:## modo=grant\n";
  // Must stop on a mismatch, because the loop below indexes out with positions taken from shape.
  ASSERT_EQ(out.size(), shape.size()) << out;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == '#') {
      EXPECT_TRUE(out[i] >= '0' && out[i] <= '9') << out;
    } else {
      EXPECT_EQ(out[i], shape[i]) << out;
    }
  }
}

TEST(Logger, CaptureRestoresThePreviousOutput) {
  ManualClock clock(at(2024, 1, 31, 14, 5, 9));
  LogCapture outer(clock);
  {
    ManualClock other(at(2030, 6, 1, 0, 0, 0));
    LogCapture inner(other, LogPrefix::UtcMicro);
    logLine("dentro");
    EXPECT_EQ(inner.text(), "2030/06/01 00:00:00.000000 dentro\n");
  }
  // inner is destroyed by now, so sink, clock and prefix style must be outer's again: a 2024 stamp
  // without microseconds.
  logLine("fuera");
  EXPECT_EQ(outer.text(), "2024/01/31 14:05:09 fuera\n");
  EXPECT_EQ(outer.messages(), (std::vector<std::string>{"fuera"}));
}

TEST(Logger, ReplacedSinkReceivesNothingMore) {
  ManualClock clock(at(2024, 1, 31, 14, 5, 9));
  Logger log;
  log.setClock(&clock);
  // The test keeps its own shared_ptr, so the first sink can still be read after the logger has
  // let go of it.
  auto first = std::make_shared<MemorySink>();
  auto second = std::make_shared<MemorySink>();
  log.setOutput(first, LogPrefix::Utc);
  log.logLine("uno");
  log.setOutput(second, LogPrefix::Utc);
  log.logLine("dos");
  EXPECT_EQ(first->text(), "2024/01/31 14:05:09 uno\n");
  EXPECT_EQ(second->text(), "2024/01/31 14:05:09 dos\n");
}

}  // namespace
}  // namespace alpha
