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
  const Case cases[] = {
      {"", "\n"},
      {"estado=listo", "estado=listo\n"},
      {"estado=listo\n", "estado=listo\n"},
      {"a\n\n", "a\n\n"},
      {"uno\ndos", "uno\ndos\n"},
      {"fin\r\n", "fin\r\n"},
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
  logLine("fuera");
  EXPECT_EQ(outer.text(), "2024/01/31 14:05:09 fuera\n");
  EXPECT_EQ(outer.messages(), (std::vector<std::string>{"fuera"}));
}

TEST(Logger, ReplacedSinkReceivesNothingMore) {
  ManualClock clock(at(2024, 1, 31, 14, 5, 9));
  Logger log;
  log.setClock(&clock);
  auto first = std::make_shared<MemorySink>();
  auto second = std::make_shared<MemorySink>();
  log.setOutput(first, LogPrefix::Utc);
  log.logLine("uno");
  log.setOutput(second, LogPrefix::Utc);
  log.logLine("dos");
  EXPECT_EQ(first->text(), "2024/01/31 14:05:09 uno\n");
  EXPECT_EQ(second->text(), "2024/01/31 14:05:09 dos\n");
}

TEST(Logger, FileSinkKeepsEarlierBufferedOutputFirst) {
  alpha::testing::TempDir dir;
  const auto path = (dir / "launcher.log").string();
  std::FILE* f = std::fopen(path.c_str(), "ab");
  ASSERT_NE(f, nullptr);
  std::fputs("anterior\n", f);  // still in the stream's buffer
  ManualClock clock(at(2024, 1, 31, 14, 5, 9));
  Logger log;
  log.setClock(&clock);
  log.setOutput(std::make_shared<FileSink>(f, true), LogPrefix::Utc);
  log.logLine("build=7");
  log.setStderr();  // closes the file
  EXPECT_EQ(dir.read("launcher.log"), "anterior\n2024/01/31 14:05:09 build=7\n");
}

// Many threads logging at once, through a real file: every line arrives whole, including
// lines longer than a stdio buffer.
TEST(Logger, ConcurrentLinesArriveWhole) {
  enum class Kind { File, Fd };
  for (Kind kind : {Kind::File, Kind::Fd}) {
    SCOPED_TRACE(kind == Kind::File ? "FileSink" : "FdSink");
    alpha::testing::TempDir dir;
    const auto path = (dir / "launcher.log").string();
    std::FILE* f = std::fopen(path.c_str(), "ab");
    ASSERT_NE(f, nullptr);
    ManualClock clock(at(2024, 1, 31, 14, 5, 9));
    Logger log;
    log.setClock(&clock);
    if (kind == Kind::File) {
      log.setOutput(std::make_shared<FileSink>(f, false), LogPrefix::UtcMicro);
    } else {
#ifdef _WIN32
      log.setOutput(std::make_shared<FdSink>(_fileno(f), false), LogPrefix::UtcMicro);
#else
      log.setOutput(std::make_shared<FdSink>(fileno(f), false), LogPrefix::UtcMicro);
#endif
    }

    constexpr int kThreads = 6, kLines = 150;
    // Every tenth line is longer than a stdio buffer.
    auto padding = [](int t, int i) {
      return std::string(static_cast<size_t>(i % 10 == 0 ? 5000 + i : (i * 7 + t) % 60), static_cast<char>('a' + t));
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) log.logf("t=%d i=%d %s", t, i, padding(t, i));
      });
    }
    for (auto& th : threads) th.join();
    log.setStderr();
    std::fclose(f);

    std::istringstream in(dir.read("launcher.log"));
    std::vector<int> next(kThreads, 0);
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
      ++count;
      const std::string prefix = "2024/01/31 14:05:09.000000 t=";
      ASSERT_EQ(line.compare(0, prefix.size(), prefix), 0) << line.substr(0, 80);
      int t = -1, i = -1;
      ASSERT_EQ(std::sscanf(line.c_str() + prefix.size(), "%d i=%d", &t, &i), 2) << line.substr(0, 80);
      ASSERT_TRUE(t >= 0 && t < kThreads);
      EXPECT_EQ(i, next[t]++) << "lines of one thread keep their order";
      const std::string want = "t=" + std::to_string(t) + " i=" + std::to_string(i) + " " + padding(t, i);
      ASSERT_EQ(line.substr(prefix.size() - 2), want);
    }
    EXPECT_EQ(count, kThreads * kLines);
  }
}

}  // namespace
}  // namespace alpha
