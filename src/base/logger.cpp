/*
 * Turns each message into one dated line and hands it to the current sink while holding the
 * logger's mutex, which keeps the lines of different threads whole and in order. Sink, prefix
 * style and clock sit together in one State, so a capture can copy it, swap in a memory sink and
 * put the copy back at its end. A null sink is replaced by standard error before it is stored, so
 * logging uses it unchecked.
 */
#include "base/logger.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace alpha {

namespace {

struct CivilTime {
  int year, month, day, hour, minute, second;
};

CivilTime utcParts(std::chrono::sys_seconds t) {
  using namespace std::chrono;
  // Rounds down, not toward zero, so one second before 1970 gives 31 December 1969, 23:59:59, not
  // a negative time of day.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{t - day};
  return {int(ymd.year()),          int(unsigned(ymd.month())), int(unsigned(ymd.day())),
          int(hms.hours().count()), int(hms.minutes().count()), int(hms.seconds().count())};
}

CivilTime localParts(std::chrono::sys_seconds t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
#ifdef _WIN32
  // The two variants take their arguments in opposite order and report success differently: zero
  // here, a non-null pointer below.
  const bool ok = localtime_s(&tm, &tt) == 0;
#else
  const bool ok = localtime_r(&tt, &tm) != nullptr;
#endif
  // Any readable stamp will do on standard error; UTC if the local time is unknown.
  if (!ok) return utcParts(t);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

class StderrSink final : public LogSink {
 public:
  void writeLine(std::string_view line) override {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
};

}  // namespace

std::string logPrefix(LogPrefix style, Clock::WallTime t) {
  using namespace std::chrono;
  const auto micros = floor<microseconds>(t);
  // Rounding down keeps micros - secs within 0 to 999999, so it fits the six digits.
  const auto secs = floor<seconds>(micros);
  const CivilTime c = style == LogPrefix::Local ? localParts(secs) : utcParts(secs);
  char buf[64];
  int n;
  if (style == LogPrefix::UtcMicro) {
    n = std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d.%06lld ", c.year, c.month, c.day, c.hour,
                      c.minute, c.second, static_cast<long long>((micros - secs).count()));
  } else {
    n = std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", c.year, c.month, c.day, c.hour, c.minute,
                      c.second);
  }
  return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

std::shared_ptr<LogSink> stderrSink() {
  // Allocated once and never freed, so the sink still takes lines while static objects are
  // destroyed at exit.
  static const auto* sink = new std::shared_ptr<LogSink>(std::make_shared<StderrSink>());
  return *sink;
}

void MemorySink::writeLine(std::string_view line) {
  std::lock_guard lock(mu_);
  lines_.emplace_back(line);
}

std::vector<std::string> MemorySink::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::string MemorySink::text() const {
  std::lock_guard lock(mu_);
  std::string all;
  for (const auto& l : lines_) all += l;
  return all;
}

Logger::Logger() { state_.sink = stderrSink(); }

void Logger::setOutput(std::shared_ptr<LogSink> sink, LogPrefix prefix) {
  std::shared_ptr<LogSink> old;  // closed after the lock is released
  std::lock_guard lock(mu_);
  // Dropping the last reference under the lock would deadlock if that sink's destructor logged, as
  // mu_ is not recursive.
  old = std::move(state_.sink);
  state_.sink = sink ? std::move(sink) : stderrSink();
  state_.prefix = prefix;
}

void Logger::setClock(Clock* clock) {
  std::lock_guard lock(mu_);
  state_.clock = clock;
}

void Logger::logLine(std::string_view msg) {
  std::string body(msg);
  if (body.empty() || body.back() != '\n') body += '\n';
  std::lock_guard lock(mu_);
  Clock& clock = state_.clock ? *state_.clock : systemClock();
  // The clock is read under the lock, so stamps are taken in the order the lines are written.
  // Neither clock nor sink may log here: that would lock mu_ twice.
  std::string line = logPrefix(state_.prefix, clock.now());
  line += body;
  state_.sink->writeLine(line);
}

Logger::State Logger::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

void Logger::restore(State s) {
  if (!s.sink) s.sink = stderrSink();
  std::lock_guard lock(mu_);
  // The replaced state leaves in s, which is destroyed only after the lock is released.
  std::swap(state_, s);
}

Logger& logger() {
  // Never destroyed: threads may still log while the process exits.
  static Logger* instance = new Logger;
  return *instance;
}

LogCapture::LogCapture(Clock& clock, LogPrefix prefix)
    : sink_(std::make_shared<MemorySink>()), saved_(logger().state()) {
  // Captures must end in reverse order of creation, or an older state overwrites a newer one.
  logger().restore({sink_, prefix, &clock});
}

LogCapture::~LogCapture() { logger().restore(saved_); }

std::vector<std::string> LogCapture::messages() const {
  std::vector<std::string> out;
  for (const auto& line : sink_->lines()) {
    // The prefix is a date and a time, each followed by one blank.
    std::size_t start = line.find(' ');
    start = start == std::string::npos ? 0 : line.find(' ', start + 1);
    start = start == std::string::npos ? 0 : start + 1;
    std::string msg = line.substr(start);
    // Removes the message's own final line break too, since logLine adds none in that case: "a"
    // and "a\n" both come back as "a".
    if (!msg.empty() && msg.back() == '\n') msg.pop_back();
    out.push_back(std::move(msg));
  }
  return out;
}

}  // namespace alpha
