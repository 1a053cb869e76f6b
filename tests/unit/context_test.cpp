/*
 * Exercises timers, cancellation trees and interruptible waits. Most tests use a ManualClock,
 * whose timers fire only inside advance, so deadlines are checked to the nanosecond without real
 * waiting. Contexts form a tree in which an end travels from parent to descendants with its cause,
 * while waitingCount and pendingTimers reveal anything left attached afterwards. Threaded tests
 * use flags, condition variables or waitForTimers to bring the other thread to a known point
 * before acting, and join it before reading its results.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/format.h"

namespace alpha {
namespace {

using namespace std::chrono_literals;

const Error kStalled = Error::make("actualizacion sin progreso");

// ---- ManualClock ----

TEST(ManualClock, AdvanceFiresDueTimersInOrderAtTheirDueTime) {
  ManualClock clock;
  const auto start = clock.now();
  std::vector<std::string> fired;
  // Makes a callback that logs its name and the whole seconds elapsed when it runs. The name is
  // captured by copy because the parameter is gone by the time the timer fires; the clock and the
  // log are locals of the test and outlive it.
  auto record = [&](std::string name) {
    return [&, name] { fired.push_back(name + "@" + std::to_string((clock.now() - start) / 1s)); };
  };
  clock.afterFunc(30s, record("c"));
  clock.afterFunc(10s, record("a"));
  clock.afterFunc(10s, record("b"));  // same due time: creation order
  clock.afterFunc(61s, record("late"));
  // A timer started by a callback fires in the same advance when it falls due within it.
  clock.afterFunc(20s, [&] { clock.afterFunc(5s, record("chained")); });

  // The callback due at 20 s starts a 5 s timer, which must land at 25 and so before c at 30. That
  // works only if the clock reads each timer's own due time during its callback, not the final 60
  // s.
  clock.advance(60s);
  EXPECT_EQ(fired, (std::vector<std::string>{"a@10", "b@10", "chained@25", "c@30"}));
  EXPECT_EQ(clock.now() - start, 60s);
  EXPECT_EQ(clock.pendingTimers(), 1u);
  clock.advance(1s);
  EXPECT_EQ(fired.back(), "late@61");
}

TEST(ManualClock, TimerFiresExactlyAtItsDueTime) {
  ManualClock clock;
  int fired = 0;
  clock.afterFunc(45s, [&] { ++fired; });
  clock.advance(45s - 1ns);
  EXPECT_EQ(fired, 0);
  clock.advance(1ns);
  EXPECT_EQ(fired, 1);
}

TEST(ManualClock, StopAndZeroDelay) {
  ManualClock clock;
  int fired = 0;
  // The two callbacks add different amounts, so the total tells which of them ran.
  Timer stopped = clock.afterFunc(1s, [&] { fired += 10; });
  Timer immediate = clock.afterFunc(0s, [&] { ++fired; });
  EXPECT_EQ(fired, 0) << "a zero delay never fires inside afterFunc";
  EXPECT_TRUE(stopped.stop());
  EXPECT_FALSE(stopped.stop());
  // Advancing by nothing is enough to fire a timer that is already due.
  clock.advance(0s);
  EXPECT_EQ(fired, 1);
  EXPECT_FALSE(immediate.stop()) << "already fired";
  clock.advance(1h);
  EXPECT_EQ(fired, 1);
  // A default-constructed Timer refers to no timer, and stopping it simply reports false.
  EXPECT_FALSE(Timer().stop());
}

TEST(ManualClock, SetMovesOnlyTheWallReading) {
  ManualClock clock;
  int fired = 0;
  clock.afterFunc(10s, [&] { ++fired; });
  const auto mono = clock.monotonic();
  clock.set(clock.now() + 1h);
  EXPECT_EQ(fired, 0);
  EXPECT_EQ(clock.monotonic(), mono);
  const Clock::WallTime past(std::chrono::seconds(1000000000));
  clock.set(past);
  // The wall clock was moved forward and then to a fixed date, yet the timer still needs exactly
  // 10 s of advance, because due times follow the monotonic reading.
  clock.advance(10s);
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(clock.now(), past + 10s);
  EXPECT_EQ(clock.monotonic() - mono, 10s);
}

TEST(SystemClock, TimersFireAndStop) {
  Clock& clock = systemClock();
  Timer never = clock.afterFunc(24h, [] { ADD_FAILURE() << "stopped timer fired"; });
  EXPECT_TRUE(never.stop());
  // Nothing is timed here: only that a short timer ends the sleep at all.
  EXPECT_FALSE(sleep(background(), clock, 1ms));
  auto [ctx, cancel] = withTimeout(background(), clock, 1ms);
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock lock(mu);
  // The predicate never holds and nobody notifies cv, so only the deadline can end this wait.
  EXPECT_TRUE(is(waitUntil(ctx, lock, cv, [] { return false; }), errors::kDeadlineExceeded));
}

// ---- Context ----

TEST(Context, BackgroundNeverEnds) {
  Context bg = background();
  EXPECT_FALSE(bg.done());
  EXPECT_FALSE(bg.err());
  EXPECT_FALSE(bg.cause());
  EXPECT_FALSE(bg.deadline());
  StopFunc stop = afterFunc(bg, [] { ADD_FAILURE() << "background ended"; });
  // Stopping reports true because the callback was still registered and had not run.
  EXPECT_TRUE(stop());
}

TEST(Context, CancelReachesEveryDescendantWithItsCause) {
  ManualClock clock;
  auto root = withCancelCause(background());
  auto child = withCancel(root.context);
  auto grandchild = withTimeout(child.context, clock, 600s);
  auto sibling = withCancelCause(root.context);
  int callbacks = 0;
  // Dropping the returned StopFunc does not unregister the callback, as the count of 1 below
  // shows.
  afterFunc(grandchild.context, [&] { ++callbacks; });

  root.cancel(kStalled);
  for (const Context& c : {root.context, child.context, grandchild.context, sibling.context}) {
    EXPECT_TRUE(c.done());
    // err() gives the general reason, cancelled, while cause() keeps the specific error handed to
    // the root.
    EXPECT_EQ(c.err(), errors::kCanceled);
    EXPECT_EQ(c.cause(), kStalled);
  }
  EXPECT_EQ(callbacks, 1);
  EXPECT_EQ(clock.pendingTimers(), 0u) << "the deadline timer is stopped";

  // Later cancels and the old deadline change nothing.
  root.cancel(Error::make("otra"));
  sibling.cancel(Error::make("otra"));
  grandchild.cancel();
  clock.advance(600s);
  EXPECT_EQ(sibling.context.cause(), kStalled);
  EXPECT_EQ(grandchild.context.err(), errors::kCanceled);
  EXPECT_EQ(callbacks, 1);
}

TEST(Context, CancelCauseVariants) {
  auto plain = withCancel(background());
  plain.cancel();
  EXPECT_EQ(plain.context.cause(), errors::kCanceled);

  auto nilCause = withCancelCause(background());
  // An empty Error counts as no cause given, so cause() falls back to the cancelled error.
  nilCause.cancel(Error());
  EXPECT_EQ(nilCause.context.err(), errors::kCanceled);
  EXPECT_EQ(nilCause.context.cause(), errors::kCanceled);

  // A wrapped cause stays recognisable by identity.
  auto wrapped = withCancelCause(background());
  wrapped.cancel(errorf("preparar: %w", kStalled));
  EXPECT_TRUE(is(wrapped.context.cause(), kStalled));
  EXPECT_EQ(wrapped.context.err(), errors::kCanceled);
}

TEST(Context, CancellingAChildLeavesParentAndSiblings) {
  auto parent = withCancel(background());
  auto a = withCancelCause(parent.context);
  auto b = withCancel(parent.context);
  auto grandchild = withCancel(a.context);
  a.cancel(kStalled);
  EXPECT_TRUE(grandchild.context.done());
  EXPECT_EQ(grandchild.context.cause(), kStalled);
  EXPECT_FALSE(parent.context.done());
  EXPECT_FALSE(b.context.done());
  // a left the parent's list when it was cancelled, although its context is still held here.
  EXPECT_EQ(parent.context.waitingCount(), 1u) << "only b is still attached";
}

TEST(Context, ChildOfEndedParentEndsAtOnce) {
  ManualClock clock;
  auto parent = withCancelCause(background());
  parent.cancel(kStalled);
  auto c1 = withCancel(parent.context);
  auto c2 = withTimeout(parent.context, clock, 10s);
  for (const Context& c : {c1.context, c2.context}) {
    EXPECT_TRUE(c.done());
    EXPECT_EQ(c.cause(), kStalled);
  }
  // The child with a 10 s limit ended with its parent and must leave no timer behind.
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST(Context, ChildrenDetachFromLongLivedParent) {
  ManualClock clock;
  auto parent = withCancel(background());
  for (int i = 0; i < 1000; ++i) {
    auto c = withCancel(parent.context);
    afterFunc(c.context, [] {});
    c.cancel();
  }
  EXPECT_EQ(parent.context.waitingCount(), 0u) << "cancelled children";
  // These children are never cancelled, only dropped at the end of each pass. The count can reach
  // zero only if neither the parent nor the clock keeps them alive.
  for (int i = 0; i < 1000; ++i) {
    auto c = withTimeout(parent.context, clock, 1s);
    auto grandchild = withCancel(c.context);
  }
  EXPECT_EQ(parent.context.waitingCount(), 0u) << "children nobody holds any more";
  EXPECT_EQ(clock.pendingTimers(), 0u) << "their timers are stopped";
  std::vector<CancelContext> expiring;
  // Holding them in a vector keeps the hundred contexts alive, so here it is the deadline that
  // detaches them.
  for (int i = 0; i < 100; ++i) expiring.push_back(withTimeout(parent.context, clock, 1s));
  EXPECT_EQ(parent.context.waitingCount(), 100u);
  clock.advance(1s);
  EXPECT_EQ(parent.context.waitingCount(), 0u) << "children whose deadline passed";
}

// A registered callback must still run after the last handle to its context is gone, unlike the
// bare children above, which just vanish. The deadline at 5 s adds 10, then the parent's cancel
// adds 1, making 11.
TEST(Context, CallbackOnUnheldChildStillRuns) {
  ManualClock clock;
  auto parent = withCancel(background());
  int ran = 0;
  {
    auto c = withCancel(parent.context);
    afterFunc(c.context, [&] { ++ran; });
    auto d = withTimeout(background(), clock, 5s);
    afterFunc(d.context, [&] { ran += 10; });
  }
  clock.advance(5s);
  EXPECT_EQ(ran, 10) << "deadline of a context nobody holds";
  parent.cancel();
  EXPECT_EQ(ran, 11) << "parent of a context nobody holds";
  EXPECT_EQ(parent.context.waitingCount(), 0u);
}

TEST(Context, DeadlineFiresExactlyAtTheDeadline) {
  struct Case {
    const char* name;
    Clock::Duration limit;
    bool absolute;
  };
  // The same limits are reached once through a relative timeout and once through an absolute
  // deadline, and both must end at the same instant.
  for (const Case& tc : {Case{"watchdog 600s", 600s, false}, Case{"limit 45s", 45s, true}}) {
    SCOPED_TRACE(tc.name);
    ManualClock clock;
    const auto start = clock.now();
    auto d =
        tc.absolute ? withDeadline(background(), clock, start + tc.limit) : withTimeout(background(), clock, tc.limit);
    auto child = withCancel(d.context);
    ASSERT_TRUE(d.context.deadline());
    EXPECT_EQ(*d.context.deadline(), start + tc.limit);
    EXPECT_EQ(child.context.deadline(), d.context.deadline());
    clock.advance(tc.limit - 1ns);
    EXPECT_FALSE(d.context.done());
    clock.advance(1ns);
    EXPECT_TRUE(d.context.done());
    EXPECT_EQ(d.context.err(), errors::kDeadlineExceeded);
    EXPECT_EQ(d.context.cause(), errors::kDeadlineExceeded);
    EXPECT_EQ(child.context.err(), errors::kDeadlineExceeded);
    d.cancel();
    EXPECT_EQ(d.context.err(), errors::kDeadlineExceeded) << "the first end stays";
  }
}

TEST(Context, EarlierDeadlineOfParentWins) {
  ManualClock clock;
  auto parent = withTimeout(background(), clock, 600s);
  auto child = withTimeout(parent.context, clock, 1000s);
  EXPECT_EQ(child.context.deadline(), parent.context.deadline());
  auto shorter = withTimeout(parent.context, clock, 30s);
  EXPECT_EQ(*shorter.context.deadline(), clock.now() + 30s);
  clock.advance(30s);
  EXPECT_TRUE(shorter.context.done());
  EXPECT_FALSE(parent.context.done());
  // 30 s and 570 s add up to the parent's 600 s, which ends the child 400 s before its own limit.
  clock.advance(570s);
  EXPECT_EQ(child.context.err(), errors::kDeadlineExceeded);
}

TEST(Context, PastDeadlineEndsAtOnce) {
  ManualClock clock;
  auto zero = withTimeout(background(), clock, 0s);
  auto past = withDeadline(background(), clock, clock.now() - 1s);
  EXPECT_EQ(zero.context.err(), errors::kDeadlineExceeded);
  EXPECT_EQ(past.context.err(), errors::kDeadlineExceeded);
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST(Context, AfterFuncRunsOnceAndStops) {
  auto c = withCancel(background());
  int ran = 0;
  StopFunc kept = afterFunc(c.context, [&] { ++ran; });
  StopFunc stopped = afterFunc(c.context, [&] { ran += 100; });
  EXPECT_TRUE(stopped());
  EXPECT_FALSE(stopped());
  // Callbacks count as waiting too, so one remains after the other was stopped.
  EXPECT_EQ(c.context.waitingCount(), 1u);
  c.cancel();
  c.cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_FALSE(kept()) << "already ran";

  // On an ended context the callback runs at once, on this thread.
  const auto self = std::this_thread::get_id();
  // A default id matches no running thread, so equality with self proves that the callback ran
  // here.
  std::thread::id where;
  StopFunc late = afterFunc(c.context, [&] { where = std::this_thread::get_id(); });
  EXPECT_EQ(where, self);
  EXPECT_FALSE(late());
}

TEST(Context, StopInsideOwnCallbackDoesNotDeadlock) {
  auto c = withCancel(background());
  // Declared before it is assigned so that the callback can refer to it; cancel runs only after
  // the assignment. A stop that waited for its own running callback would never return.
  StopFunc stop;
  // Starts as true so that the final false can only come from the call inside the callback.
  bool result = true;
  stop = afterFunc(c.context, [&] { result = stop(); });
  c.cancel();
  EXPECT_FALSE(result);
}

TEST(Context, StopWaitsForCallbackRunningElsewhere) {
  auto c = withCancel(background());
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  std::atomic<bool> finished{false};
  StopFunc stop = afterFunc(c.context, [&] {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    // Set as the last step, so that stop returning before the callback is over could be seen as
    // false in the stopper thread.
    finished = true;
  });
  std::thread canceller([&] { c.cancel(); });
  {
    std::unique_lock lock(mu);
    // Waiting for entered makes sure that the callback is already running when stop is called.
    // Without it, stop could win the race, remove the callback and return true.
    cv.wait(lock, [&] { return entered; });
  }
  bool stopResult = true;
  bool finishedWhenStopped = false;
  std::thread stopper([&] {
    stopResult = stop();
    finishedWhenStopped = finished;
  });
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  stopper.join();
  canceller.join();
  EXPECT_FALSE(stopResult);
  EXPECT_TRUE(finishedWhenStopped);
}

TEST(Context, SleepEndsAfterTheDurationOrWithTheCause) {
  ManualClock clock;
  {
    // Starts as a real error, so an empty result proves that sleep returned normally.
    Error result = Error::make("no ha vuelto");
    std::thread sleeper([&] { result = sleep(background(), clock, 32s); });
    // The clock may move only once the sleeper has registered its timer; advancing sooner would
    // push its due time past 32 s and leave the join waiting.
    ASSERT_TRUE(clock.waitForTimers(1));
    clock.advance(32s - 1ns);
    EXPECT_EQ(clock.pendingTimers(), 1u);
    clock.advance(1ns);
    sleeper.join();
    EXPECT_FALSE(result);
  }
  {
    auto c = withCancelCause(background());
    Error result;
    std::thread sleeper([&] { result = sleep(c.context, clock, 600s); });
    ASSERT_TRUE(clock.waitForTimers(1));
    c.cancel(kStalled);
    sleeper.join();
    EXPECT_EQ(result, kStalled);
    EXPECT_EQ(clock.pendingTimers(), 0u) << "the sleep's timer is stopped";
    EXPECT_EQ(c.context.waitingCount(), 0u);
  }
  {
    auto c = withCancelCause(background());
    c.cancel(kStalled);
    // An ended context is noticed before any timer is set, so no advance is needed.
    EXPECT_EQ(sleep(c.context, clock, 32s), kStalled) << "ended before: at once";
    EXPECT_FALSE(sleep(background(), clock, 0s));
    EXPECT_EQ(clock.pendingTimers(), 0u);
  }
}

TEST(Context, SleepEndsAtTheContextDeadline) {
  ManualClock clock;
  auto d = withTimeout(background(), clock, 10s);
  Error result;
  std::thread sleeper([&] { result = sleep(d.context, clock, 30s); });
  // Two timers are expected, the context's deadline and the sleep's own. Waiting for one would
  // return at once, since the deadline timer already exists.
  ASSERT_TRUE(clock.waitForTimers(2));
  clock.advance(10s);
  sleeper.join();
  EXPECT_EQ(result, errors::kDeadlineExceeded);
}

TEST(Context, WaitUntilSeesThePredicateOrTheEnd) {
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  auto c = withCancelCause(background());

  Error first = Error::make("no ha vuelto");
  std::thread waiter([&] {
    std::unique_lock lock(mu);
    first = waitUntil(c.context, lock, cv, [&] { return ready; });
    // waitUntil must hand the lock back held, as a plain condition variable wait does.
    EXPECT_TRUE(lock.owns_lock());
  });
  {
    // The flag changes under the mutex so that the waiter cannot check it, miss the notification
    // and then block.
    std::lock_guard lock(mu);
    ready = true;
  }
  cv.notify_all();
  waiter.join();
  EXPECT_FALSE(first);

  // No lock is needed here because the only other thread has been joined.
  ready = false;
  // Sized before the threads start, so the references they write through stay valid.
  std::vector<Error> results(4, Error());
  std::vector<std::thread> waiters;
  for (auto& r : results) {
    waiters.emplace_back([&] {
      std::unique_lock lock(mu);
      r = waitUntil(c.context, lock, cv, [&] { return ready; });
    });
  }
  // Nobody notifies cv here: the cancel itself must wake all four waiters, and one that starts
  // late must see the ended context at once.
  c.cancel(kStalled);
  for (auto& t : waiters) t.join();
  for (const Error& r : results) EXPECT_EQ(r, kStalled);
  EXPECT_EQ(c.context.waitingCount(), 0u);
}

// Children, callbacks and cancels racing from several threads: every callback runs at
// most once, and nothing stays attached to the parent.
TEST(Context, ConcurrentChildrenAndCancel) {
  for (int round = 0; round < 20; ++round) {
    auto parent = withCancelCause(background());
    std::atomic<int> ran{0}, stopped{0}, registered{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w) {
      // w is captured by copy because the loop changes it while the threads run.
      workers.emplace_back([&, w] {
        for (int i = 0; i < 100; ++i) {
          auto c = withCancel(parent.context);
          ++registered;
          StopFunc stop = afterFunc(c.context, [&] { ++ran; });
          // About a third of the children are cancelled here; the rest race between stop and the
          // parent's cancel.
          if ((i + w) % 3 == 0) c.cancel();
          // True means that the callback was removed and will not run; false means that it has
          // run, because stop waits for one in progress.
          if (stop()) ++stopped;
        }
      });
    }
    parent.cancel(kStalled);
    for (auto& t : workers) t.join();
    // Each registration must land in exactly one tally, so 4 threads with 100 children each give
    // 400 per round.
    EXPECT_EQ(ran + stopped, registered);
    EXPECT_EQ(parent.context.waitingCount(), 0u);
  }
}

}  // namespace
}  // namespace alpha
