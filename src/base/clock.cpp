/*
 * Runs callbacks at their due time, on real time or on a clock moved by hand. Both clocks share
 * one queue design: afterFunc() adds an entry, takeDue() removes the earliest due one and run()
 * calls it with the queue's mutex released. The system clock does this on a background thread, the
 * manual clock inside advance(). One condition variable reports queue and state changes to every
 * kind of waiter, hence notify_all.
 */
#include "base/clock.h"

#include <algorithm>
#include <vector>

namespace alpha {
namespace detail {

// Comparing d with the room left avoids overflow in the sum: a delay of Duration::max() gives
// Instant::max(). A zero or negative delay is due at once.
Clock::Instant addSaturated(Clock::Instant t, Clock::Duration d) {
  if (d <= Clock::Duration::zero()) return t;
  const auto room = Clock::Instant::max() - t;
  if (d >= room) return Clock::Instant::max();
  return t + d;
}

Timer TimerQueue::add(Clock::Instant due, std::function<void()> fn) {
  std::lock_guard lock(mu);
  return addLocked(due, std::move(fn));
}

// The caller holds mu. The sequence number orders timers with equal due times by when they were
// added. The handle shares ownership of the queue, so it can still call stop() after the clock is
// gone.
Timer TimerQueue::addLocked(Clock::Instant due, std::function<void()> fn) {
  auto entry = std::make_shared<Entry>();
  entry->fn = std::move(fn);
  entry->key = {due, seq_++};
  pending.emplace(entry->key, entry);
  changed.notify_all();
  return Timer([self = shared_from_this(), entry] { return self->stop(entry); });
}

// Returns true only when the callback was kept from running.
bool TimerQueue::stop(const EntryPtr& entry) {
  std::function<void()> dropped;  // destroyed after the lock is released
  std::unique_lock lock(mu);
  switch (entry->state) {
    case Entry::State::Pending:
      pending.erase(entry->key);
      entry->state = Entry::State::Stopped;
      dropped = std::move(entry->fn);
      changed.notify_all();
      return true;
    case Entry::State::Running:
      // A callback that stops its own timer must not wait here, since it would wait for itself to
      // finish.
      if (entry->runner != std::this_thread::get_id()) {
        changed.wait(lock, [&] { return entry->state != Entry::State::Running; });
      }
      return false;
    default: return false;
  }
}

// The caller holds mu. Erasing the entry and marking it Running under one lock means stop() sees
// it either pending or running, never in between.
TimerQueue::EntryPtr TimerQueue::takeDue(Clock::Instant limit) {
  if (pending.empty()) return nullptr;
  auto it = pending.begin();
  if (it->first.first > limit) return nullptr;
  EntryPtr entry = std::move(it->second);
  pending.erase(it);
  entry->state = Entry::State::Running;
  entry->runner = std::this_thread::get_id();
  return entry;
}

// Enters and returns with the lock held. It is released around the call so that the callback can
// add or stop timers itself.
void TimerQueue::run(std::unique_lock<std::mutex>& lock, const EntryPtr& entry) {
  std::function<void()> fn = std::move(entry->fn);
  lock.unlock();
  fn();
  // Whatever the callback captured goes before stop() callers are released.
  fn = nullptr;
  lock.lock();
  entry->state = Entry::State::Done;
  changed.notify_all();
}

}  // namespace detail

namespace {

class SystemClock final : public Clock {
 public:
  WallTime now() override { return std::chrono::system_clock::now(); }
  Instant monotonic() override { return std::chrono::steady_clock::now(); }

  Timer afterFunc(Duration d, std::function<void()> fn) override {
    std::call_once(started_, [this] { std::thread([this] { loop(); }).detach(); });
    return queue_->add(detail::addSaturated(std::chrono::steady_clock::now(), d), std::move(fn));
  }

 private:
  void loop() {
    auto& q = *queue_;
    std::unique_lock lock(q.mu);
    for (;;) {
      if (q.pending.empty()) {
        q.changed.wait(lock);
        continue;
      }
      if (auto entry = q.takeDue(std::chrono::steady_clock::now())) {
        q.run(lock, entry);
        continue;
      }
      // A copy: the entry may be stopped, and erased, while we wait.
      const Instant next = q.pending.begin()->first.first;
      // A newly added timer wakes this wait early, so one due sooner than next is picked up on the
      // following pass.
      q.changed.wait_until(lock, next);
    }
  }

  std::shared_ptr<detail::TimerQueue> queue_ = std::make_shared<detail::TimerQueue>();
  std::once_flag started_;
};

}  // namespace

Clock& systemClock() {
  // Never destroyed: its thread and timers may be in use while statics are torn down.
  static SystemClock* clock = new SystemClock;
  return *clock;
}

// 2024-01-01 00:00:00 UTC.
ManualClock::ManualClock() : ManualClock(WallTime(std::chrono::seconds(1704067200))) {}

ManualClock::ManualClock(WallTime start)
    : queue_(std::make_shared<detail::TimerQueue>()), wall_(start), mono_(Instant(std::chrono::hours(1))) {}

// Handles may outlive the clock, so entries are marked Stopped and a later stop() returns false.
ManualClock::~ManualClock() {
  std::vector<detail::TimerQueue::EntryPtr> dropped;
  std::lock_guard lock(queue_->mu);
  for (auto& [key, entry] : queue_->pending) {
    entry->state = detail::TimerQueue::Entry::State::Stopped;
    dropped.push_back(std::move(entry));
  }
  queue_->pending.clear();
  queue_->changed.notify_all();
  // The lock is released before `dropped` (declared first) destroys the callbacks.
}

Clock::WallTime ManualClock::now() {
  std::lock_guard lock(queue_->mu);
  return wall_;
}

Clock::Instant ManualClock::monotonic() {
  std::lock_guard lock(queue_->mu);
  return mono_;
}

Timer ManualClock::afterFunc(Duration d, std::function<void()> fn) {
  std::lock_guard lock(queue_->mu);
  return queue_->addLocked(detail::addSaturated(mono_, d), std::move(fn));
}

// Steps from one due time to the next, so each callback sees the clock at its own due time. With
// timers at 2 s and 5 s, advance(10 s) runs them at 2 and 5, then adds the last 5 s. A 3 s timer
// added by the first callback also runs in this call.
void ManualClock::advance(Duration d) {
  std::lock_guard advancing(advanceMu_);
  auto& q = *queue_;
  std::unique_lock lock(q.mu);
  const Instant target = detail::addSaturated(mono_, d);
  while (auto entry = q.takeDue(target)) {
    const Instant due = entry->key.first;
    if (due > mono_) {
      wall_ += std::chrono::duration_cast<WallTime::duration>(due - mono_);
      mono_ = due;
    }
    q.run(lock, entry);
  }
  wall_ += std::chrono::duration_cast<WallTime::duration>(target - mono_);
  mono_ = target;
}

// Moves wall time only; timers are keyed on monotonic time and keep their due moments.
void ManualClock::set(WallTime t) {
  std::lock_guard lock(queue_->mu);
  wall_ = t;
}

std::size_t ManualClock::pendingTimers() {
  std::lock_guard lock(queue_->mu);
  return queue_->pending.size();
}

bool ManualClock::waitForTimers(std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(queue_->mu);
  return queue_->changed.wait_for(lock, limit, [&] { return queue_->pending.size() >= n; });
}

}  // namespace alpha
