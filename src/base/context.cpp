#include "base/context.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <thread>

namespace alpha {

namespace errors {
const Error kCanceled = Error::make("context canceled");
const Error kDeadlineExceeded = Error::make("context deadline exceeded");
}  // namespace errors

namespace detail {

// Something waiting for a context to end: a callback of afterFunc, or a child.
struct Listener {
  std::function<void()> fn;
  // Weak: a child nobody holds any more must be able to go away (its destructor
  // detaches it).
  std::weak_ptr<ContextNode> child;
  bool user = false;
  enum class State { Pending, Running, Done, Stopped } state = State::Pending;
  std::thread::id runner;
};

struct ContextNode : std::enable_shared_from_this<ContextNode> {
  // Fixed before the node is shared.
  std::shared_ptr<ContextNode> parent;
  std::optional<Clock::WallTime> deadline;
  // Written under parent->mu when the node registers with its parent.
  uint64_t idInParent = 0;

  mutable std::mutex mu;
  std::condition_variable listenerDone;
  std::atomic<bool> ended{false};
  // Written once, under mu, before `ended` is set; read freely afterwards.
  Error err;
  Error cause;
  std::map<uint64_t, std::shared_ptr<Listener>> listeners;
  uint64_t nextId = 1;
  std::size_t userCount = 0;
  // A node with callbacks waiting stays alive until they run or are stopped, even when
  // nobody holds a handle to it: its deadline or its parent may still end it.
  std::shared_ptr<ContextNode> keepAlive;
  Timer timer;

  ~ContextNode() {
    if (parent && idInParent != 0) parent->removeChild(idInParent);
    timer.stop();
  }

  bool isDone() const { return ended.load(std::memory_order_acquire); }

  // Registers l; 0 when the node has ended already (l is then not registered).
  uint64_t add(const std::shared_ptr<Listener>& l, uint64_t* idOut = nullptr) {
    std::lock_guard lock(mu);
    if (isDone()) return 0;
    const uint64_t id = nextId++;
    listeners.emplace(id, l);
    if (idOut) *idOut = id;
    if (l->user && userCount++ == 0) keepAlive = shared_from_this();
    return id;
  }

  void removeChild(uint64_t id) {
    std::shared_ptr<Listener> removed;  // released after the lock
    std::lock_guard lock(mu);
    auto it = listeners.find(id);
    if (it != listeners.end() && it->second->state == Listener::State::Pending) {
      removed = std::move(it->second);
      listeners.erase(it);
    }
  }

  bool stop(uint64_t id, const std::shared_ptr<Listener>& l) {
    // Released after the lock: the callback's captures and possibly this node's last
    // self-reference.
    std::shared_ptr<ContextNode> keep;
    std::function<void()> fn;
    std::unique_lock lock(mu);
    switch (l->state) {
      case Listener::State::Pending:
        l->state = Listener::State::Stopped;
        fn = std::move(l->fn);
        listeners.erase(id);
        if (!isDone() && --userCount == 0) keep = std::move(keepAlive);
        return true;
      case Listener::State::Running:
        if (l->runner != std::this_thread::get_id()) {
          listenerDone.wait(lock, [&] { return l->state != Listener::State::Running; });
        }
        return false;
      default: return false;
    }
  }

  void cancel(const Error& why, const Error& givenCause) {
    std::shared_ptr<ContextNode> keep;  // declared first: released last
    std::map<uint64_t, std::shared_ptr<Listener>> firing;
    Timer ownTimer;
    {
      std::lock_guard lock(mu);
      if (isDone()) return;
      err = why;
      cause = givenCause ? givenCause : why;
      firing.swap(listeners);
      keep = std::move(keepAlive);
      userCount = 0;
      ownTimer = std::move(timer);
      ended.store(true, std::memory_order_release);
    }
    for (auto& [id, l] : firing) {
      {
        std::lock_guard lock(mu);
        if (l->state != Listener::State::Pending) continue;  // stopped meanwhile
        l->state = Listener::State::Running;
        l->runner = std::this_thread::get_id();
      }
      if (l->user) {
        std::function<void()> fn = std::move(l->fn);
        fn();
      } else if (auto child = l->child.lock()) {
        child->cancel(err, cause);
      }
      {
        std::lock_guard lock(mu);
        l->state = Listener::State::Done;
      }
      listenerDone.notify_all();
    }
    ownTimer.stop();
    // An ended child has nothing more to learn from its parent.
    if (parent && idInParent != 0) parent->removeChild(idInParent);
  }
};

}  // namespace detail

using detail::ContextNode;
using detail::Listener;

struct ContextAccess {
  static const std::shared_ptr<ContextNode>& node(const Context& c) { return c.node_; }
  static Context make(std::shared_ptr<ContextNode> n) { return Context(std::move(n)); }
};

namespace {

std::shared_ptr<ContextNode> newChild(const Context& parent) {
  auto n = std::make_shared<ContextNode>();
  n->parent = ContextAccess::node(parent);
  if (n->parent) n->deadline = n->parent->deadline;
  return n;
}

// Links n to its parent so that the parent's end reaches it; ends it at once when the
// parent has ended already.
void attach(const std::shared_ptr<ContextNode>& n) {
  if (!n->parent) return;
  auto l = std::make_shared<Listener>();
  l->child = n;
  if (n->parent->add(l, &n->idInParent) == 0) n->cancel(n->parent->err, n->parent->cause);
}

CancelFunc cancelFunc(std::shared_ptr<ContextNode> n) {
  return [n = std::move(n)] { n->cancel(errors::kCanceled, errors::kCanceled); };
}

CancelContext withDeadlineAfter(const Context& parent, Clock& clock, Clock::WallTime deadline,
                                Clock::Duration timeout) {
  const auto& p = ContextAccess::node(parent);
  if (p && p->deadline && *p->deadline < deadline) return withCancel(parent);
  auto n = newChild(parent);
  n->deadline = deadline;
  attach(n);
  if (timeout <= Clock::Duration::zero()) {
    n->cancel(errors::kDeadlineExceeded, errors::kDeadlineExceeded);
  } else if (!n->isDone()) {
    Timer t = clock.afterFunc(timeout, [weak = std::weak_ptr<ContextNode>(n)] {
      if (auto self = weak.lock()) self->cancel(errors::kDeadlineExceeded, errors::kDeadlineExceeded);
    });
    bool endedMeanwhile = false;
    {
      std::lock_guard lock(n->mu);
      endedMeanwhile = n->isDone();
      if (!endedMeanwhile) n->timer = t;
    }
    if (endedMeanwhile) t.stop();
  }
  return {ContextAccess::make(n), cancelFunc(n)};
}

}  // namespace

bool Context::done() const { return node_ && node_->isDone(); }

Error Context::err() const { return done() ? node_->err : Error(); }

Error Context::cause() const { return done() ? node_->cause : Error(); }

std::optional<Clock::WallTime> Context::deadline() const {
  if (!node_) return std::nullopt;
  return node_->deadline;
}

std::size_t Context::waitingCount() const {
  if (!node_) return 0;
  std::lock_guard lock(node_->mu);
  return node_->listeners.size();
}

CancelContext withCancel(const Context& parent) {
  auto n = newChild(parent);
  attach(n);
  return {ContextAccess::make(n), cancelFunc(n)};
}

CancelCauseContext withCancelCause(const Context& parent) {
  auto n = newChild(parent);
  attach(n);
  CancelCauseFunc cancel = [n](Error cause) { n->cancel(errors::kCanceled, cause); };
  return {ContextAccess::make(n), std::move(cancel)};
}

CancelContext withTimeout(const Context& parent, Clock& clock, Clock::Duration timeout) {
  return withDeadlineAfter(parent, clock, clock.now() + std::chrono::duration_cast<Clock::WallTime::duration>(timeout),
                           timeout);
}

CancelContext withDeadline(const Context& parent, Clock& clock, Clock::WallTime deadline) {
  return withDeadlineAfter(parent, clock, deadline, deadline - clock.now());
}

StopFunc afterFunc(const Context& ctx, std::function<void()> fn) {
  const auto& node = ContextAccess::node(ctx);
  if (!node) {
    // The background context never ends: fn never runs, and the first stop "stops" it.
    return [stopped = std::make_shared<std::atomic<bool>>(false)] { return !stopped->exchange(true); };
  }
  auto l = std::make_shared<Listener>();
  l->user = true;
  l->fn = std::move(fn);
  const uint64_t id = node->add(l);
  if (id == 0) {
    l->state = Listener::State::Done;
    std::function<void()> now = std::move(l->fn);
    now();
    return [] { return false; };
  }
  return [node, l, id] { return node->stop(id, l); };
}

Error waitUntil(const Context& ctx, std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                const std::function<bool()>& pred) {
  std::mutex* mu = lock.mutex();
  for (;;) {
    if (pred()) return Error();
    if (ctx.done()) return ctx.cause();
    // The wake-up must take the mutex before notifying, or it could slip in between our
    // check and our wait. It may run at once on this thread, so register unlocked.
    lock.unlock();
    StopFunc stop = afterFunc(ctx, [mu, &cv] {
      std::lock_guard g(*mu);
      cv.notify_all();
    });
    lock.lock();
    while (!pred() && !ctx.done()) cv.wait(lock);
    // stop() may wait for a wake-up that is taking the mutex: release it meanwhile.
    lock.unlock();
    stop();
    lock.lock();
  }
}

Error sleep(const Context& ctx, Clock& clock, Clock::Duration d) {
  if (ctx.done()) return ctx.cause();
  if (d <= Clock::Duration::zero()) return Error();
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool fired = false;
  };
  auto st = std::make_shared<State>();
  Timer timer = clock.afterFunc(d, [st] {
    std::lock_guard lock(st->mu);
    st->fired = true;
    st->cv.notify_all();
  });
  Error result;
  {
    std::unique_lock lock(st->mu);
    result = waitUntil(ctx, lock, st->cv, [&] { return st->fired; });
  }
  timer.stop();
  return result;
}

}  // namespace alpha
