// The process log: one logger shared by every thread. Each message becomes one line
// that starts with a date and time and a blank; lines of different threads are never
// mixed. There are no levels.
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/format.h"

namespace alpha {

enum class LogPrefix {
  Utc,       // "2024/01/31 14:05:09 "
  UtcMicro,  // "2024/01/31 14:05:09.123456 "
  Local,     // local time, as Utc: the form used on standard error before a log file exists
};

// The prefix of a line written at time t.
std::string logPrefix(LogPrefix style, Clock::WallTime t);

// Where whole lines go. writeLine receives one complete line, prefix and final line
// break included, and is never called by two threads at once. Sinks over files belong
// to the layers that open files (the launcher's log file); this layer opens none.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void writeLine(std::string_view line) = 0;
};

// Standard error, through the C stream (which is unbuffered): works from the first line
// of the process and does nothing harmful when a GUI process has no standard error.
std::shared_ptr<LogSink> stderrSink();

// Keeps every line in memory, for tests.
class MemorySink final : public LogSink {
 public:
  void writeLine(std::string_view line) override;
  // Each logged line as written, prefix and line break included.
  std::vector<std::string> lines() const;
  std::string text() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class Logger {
 public:
  // Writes to standard error with the Local prefix, timed by the system clock.
  Logger();

  // Sends all further lines to sink (standard error when null) with the given prefix.
  // Once this returns the previous sink receives nothing more from this logger.
  void setOutput(std::shared_ptr<LogSink> sink, LogPrefix prefix);
  // Back to the start-up output: standard error, Local prefix.
  void setStderr() { setOutput(nullptr, LogPrefix::Local); }
  // The clock that dates the lines; null means the system clock. The clock must outlive
  // its use here.
  void setClock(Clock* clock);

  // Logs one message: prefix + msg, plus a line break unless msg ends with one.
  void logLine(std::string_view msg);
  template <class... Args>
  void logf(std::string_view fmt, const Args&... args) {
    logLine(format(fmt, args...));
  }

  struct State {
    std::shared_ptr<LogSink> sink;
    LogPrefix prefix = LogPrefix::Local;
    Clock* clock = nullptr;
  };
  State state() const;
  void restore(State s);

 private:
  mutable std::mutex mu_;
  State state_;
};

// The process's logger. Usable at any moment, including before main and during exit.
Logger& logger();

inline void logLine(std::string_view msg) { logger().logLine(msg); }
template <class... Args>
void logf(std::string_view fmt, const Args&... args) {
  logger().logf(fmt, args...);
}

// For tests: sends the process logger to memory, dated by the given clock, for the life
// of this object; the previous output and clock come back afterwards.
class LogCapture {
 public:
  explicit LogCapture(Clock& clock, LogPrefix prefix = LogPrefix::Utc);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Each logged line as written.
  std::vector<std::string> lines() const { return sink_->lines(); }
  // The messages without prefix and without the added line break.
  std::vector<std::string> messages() const;
  std::string text() const { return sink_->text(); }

 private:
  std::shared_ptr<MemorySink> sink_;
  Logger::State saved_;
};

}  // namespace alpha
