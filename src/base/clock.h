// Time goes through a Clock so that every wait of the launcher (retry delays, watchdogs,
// session limits) can be driven by a manual clock in tests, in milliseconds of real time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace alpha {

// A timer started by Clock::afterFunc. Dropping the handle does not stop the timer.
class Timer {
 public:
  Timer() = default;
  explicit Timer(std::function<bool()> stop) : stop_(std::move(stop)) {}

  // Prevents the callback from running. True when this call stopped it; false when it
  // already ran, is running, or was stopped before. If the callback is running on
  // another thread, waits until it has returned, so whatever it uses may be released
  // afterwards (do not hold a lock the callback takes while calling this).
  bool stop() { return stop_ ? stop_() : false; }

 private:
  std::function<bool()> stop_;
};

class Clock {
 public:
  using WallTime = std::chrono::system_clock::time_point;
  using Instant = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::nanoseconds;

  virtual ~Clock() = default;

  // Wall-clock time: log prefixes and expiry checks.
  virtual WallTime now() = 0;
  // A reading that never goes back, for measuring elapsed time.
  virtual Instant monotonic() = 0;
  // Runs fn once after d (measured on the monotonic reading), on a thread of the clock.
  // A d of zero or less fires as soon as the clock gets to it, never inside this call.
  // Callbacks should be short: they delay the clock's other timers.
  virtual Timer afterFunc(Duration d, std::function<void()> fn) = 0;
};

// The process's real clock. Its timers run on one background thread, started on first use.
Clock& systemClock();

namespace detail {

// Timers ordered by due instant, then by creation. Shared by the clocks of this file.
class TimerQueue : public std::enable_shared_from_this<TimerQueue> {
 public:
  struct Entry {
    std::function<void()> fn;
    enum class State { Pending, Running, Done, Stopped } state = State::Pending;
    std::thread::id runner;
    std::pair<Clock::Instant, uint64_t> key;
  };
  using EntryPtr = std::shared_ptr<Entry>;

  Timer add(Clock::Instant due, std::function<void()> fn);
  Timer addLocked(Clock::Instant due, std::function<void()> fn);  // caller holds mu
  bool stop(const EntryPtr& entry);

  // Caller holds mu. Removes the earliest entry due at or before limit, marks it
  // running on this thread; null when none is due.
  EntryPtr takeDue(Clock::Instant limit);
  // Caller holds the lock on mu; runs the entry's callback with the lock released.
  void run(std::unique_lock<std::mutex>& lock, const EntryPtr& entry);

  std::mutex mu;
  // Signalled whenever a timer is added, stopped or has finished running.
  std::condition_variable changed;
  std::map<std::pair<Clock::Instant, uint64_t>, EntryPtr> pending;

 private:
  uint64_t seq_ = 0;
};

// Instant + duration without overflow (far deadlines are common: "never").
Clock::Instant addSaturated(Clock::Instant t, Clock::Duration d);

}  // namespace detail

// A clock for tests: time moves only when advance() is called. Timers fire during
// advance(), on the calling thread, in due order, with now() and monotonic() reading
// each timer's due time while its callback runs.
class ManualClock final : public Clock {
 public:
  // Starts at 2024-01-01 00:00:00 UTC unless told otherwise.
  ManualClock();
  explicit ManualClock(WallTime start);
  ~ManualClock() override;

  WallTime now() override;
  Instant monotonic() override;
  Timer afterFunc(Duration d, std::function<void()> fn) override;

  // Moves both readings forward by d, firing every timer that becomes due (including
  // timers that callbacks start and that fall due within d) before returning. Must not
  // be called from a timer callback.
  void advance(Duration d);
  // Sets the wall reading only, as an adjustment of the system time would: timers and
  // the monotonic reading are not moved.
  void set(WallTime t);

  // Timers started and neither fired nor stopped (sleepers count: they wait on a timer).
  std::size_t pendingTimers();
  // Blocks until at least n timers are pending, so a test can advance the clock only
  // once the code under test is waiting. The real-time limit only keeps a broken test
  // from hanging; it returns false when it is reached.
  bool waitForTimers(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(60));

 private:
  std::shared_ptr<detail::TimerQueue> queue_;
  std::mutex advanceMu_;
  // Guarded by queue_->mu.
  WallTime wall_;
  Instant mono_;
};

}  // namespace alpha
