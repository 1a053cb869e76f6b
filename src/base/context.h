// Cancellation contexts. A Context is a cheap copyable handle; contexts form a tree in
// which ending a parent ends all its children (with the parent's cause), while ending
// a child never touches its parent. Closing the window cancels the root of the tree,
// and every network, update and watch operation observes it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/clock.h"
#include "base/error.h"

namespace alpha {

namespace errors {
// Context::err() of a context that was cancelled, or whose parent was.
extern const Error kCanceled;  // "context canceled"
// Context::err() of a context whose deadline passed.
extern const Error kDeadlineExceeded;  // "context deadline exceeded"
}  // namespace errors

namespace detail {
struct ContextNode;
}

class Context {
 public:
  // The background context: never ends, no deadline.
  Context() = default;

  // True once the context has ended. Never goes back to false.
  bool done() const;
  // Nil while the context runs; then errors::kCanceled or errors::kDeadlineExceeded.
  Error err() const;
  // The cause given when the context was cancelled (through a parent too); err() when
  // none was given; nil while the context runs.
  Error cause() const;
  // The earliest deadline of this context and its ancestors, if any.
  std::optional<Clock::WallTime> deadline() const;

  // Children and callbacks still waiting for this context to end. For tests and
  // diagnostics: children that ended or were dropped no longer count.
  std::size_t waitingCount() const;

 private:
  explicit Context(std::shared_ptr<detail::ContextNode> node) : node_(std::move(node)) {}
  std::shared_ptr<detail::ContextNode> node_;

  friend struct ContextAccess;
};

using CancelFunc = std::function<void()>;
// A nil cause counts as errors::kCanceled.
using CancelCauseFunc = std::function<void(Error cause)>;
// See afterFunc.
using StopFunc = std::function<bool()>;

struct CancelContext {
  Context context;
  CancelFunc cancel;
};
struct CancelCauseContext {
  Context context;
  CancelCauseFunc cancel;
};

inline Context background() { return Context(); }

// A child that also ends when its cancel function is called (only the first call
// counts). Call cancel when the work is over, so that the parent forgets the child
// at once; a child whose handles are all gone is forgotten as well.
CancelContext withCancel(const Context& parent);
CancelCauseContext withCancelCause(const Context& parent);

// A child that ends with errors::kDeadlineExceeded when the deadline passes on the given
// clock (a timer of that clock; no thread of its own). A parent's earlier deadline wins.
CancelContext withTimeout(const Context& parent, Clock& clock, Clock::Duration timeout);
CancelContext withDeadline(const Context& parent, Clock& clock, Clock::WallTime deadline);

// Runs fn once when ctx ends: on the thread that ends it (the one calling cancel, or
// the clock's timer thread for a deadline), or at once on this thread when ctx has
// already ended. Keep fn short and never let it take a lock that the cancelling
// thread may hold. The returned stop function prevents fn from running: it returns
// true when it did so, false when fn has run, is running or was stopped already; when
// fn is running on another thread it waits until fn has returned.
StopFunc afterFunc(const Context& ctx, std::function<void()> fn);

// Waits for the duration on the clock. Nil when the time has passed; the context's
// cause when it ended first (also at once when it had already ended).
Error sleep(const Context& ctx, Clock& clock, Clock::Duration d);

// Waits on cv, with the lock held on entry, until pred() holds or ctx ends. Returns
// nil when pred() holds (checked under the lock), else ctx's cause. The lock is held
// on return, but is released now and then, as cv.wait() does. Whoever makes pred()
// true must notify cv; ctx ending notifies it by itself (taking the lock's mutex,
// so do not cancel ctx while holding that mutex).
Error waitUntil(const Context& ctx, std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                const std::function<bool()>& pred);

}  // namespace alpha
