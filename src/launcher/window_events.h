// How work behind the window reaches it. A worker never touches the window: it sends
// UiEvent records through a bounded EventQueue, progress through a coalescing
// ProgressPump, and wakes the window thread (WM_APP+1). The window thread drains the
// queue and applies each event to its state (applyEvent), which feeds the status model,
// turns errors into failure kinds and says what the window must do next. Everything
// here is portable; window_windows.cpp supplies the window and the posted messages.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "alphaplan/window.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "launcher/build_settings.h"
#include "launcher/config.h"

namespace alpha {

// One worker-to-window event.
struct UiEvent {
  std::string event;      // a model event, a driver event ("have_device", "need_credentials"), or empty
  Error err;              // the worker's result, on its final event
  bool progress = false;  // coalesced, may be dropped
  bool install = false;   // progress of a fresh install rather than of an update
  int64_t done = 0;       // bytes done
  int64_t total = 0;      // bytes expected
  int64_t files = 0;      // units done, for the bar
  int64_t fileTotal = 0;  // units expected
  bool finished = false;  // the worker has ended, or is about to
  bool restart = false;   // an updated launcher will be started: the window closes
  std::shared_ptr<const Config> configuration;  // a configuration to adopt, or null
};

// The bounded worker-to-window channel. Any thread.
class EventQueue {
 public:
  static constexpr std::size_t kCapacity = 64;

  // Puts the event in when there is room; never waits. False when the queue is full.
  bool tryPush(UiEvent ev);
  // Waits until there is room or ctx ends. Nil when the event went in, else ctx's cause
  // (the event is then dropped).
  Error push(const Context& ctx, UiEvent ev);
  // The oldest event, or none when the queue is empty; never waits.
  std::optional<UiEvent> tryPop();

 private:
  std::mutex mu_;
  std::condition_variable room_;
  std::deque<UiEvent> events_;  // guarded by mu_
};

// Coalesces progress: only the latest event is kept, and Run forwards at most one per
// interval, so a flood of progress reports never blocks the worker that makes them.
class ProgressPump {
 public:
  // Keeps ev as the latest progress and wakes Run. Never waits for Run.
  void Set(UiEvent ev);
  // Until ctx ends: waits for a Set, forwards (a copy of) the latest event, then waits
  // the interval on the clock. Runs on its own thread; forward must not wait for the
  // window.
  void Run(const Context& ctx, Clock& clock, Clock::Duration interval, const std::function<void(UiEvent)>& forward);

 private:
  std::mutex mu_;
  std::condition_variable kicked_;
  std::optional<UiEvent> latest_;  // guarded by mu_
  bool kick_ = false;              // guarded by mu_: at most one pending wake-up
};

inline constexpr Clock::Duration kProgressInterval = std::chrono::milliseconds(100);

// What one worker sends through. post takes any event: progress goes to the worker's
// pump (and is dropped when it finds the queue full); any other event waits for room
// until ctx ends, then is dropped. After an event went in, notify wakes the window.
// stop ends the pump; it is called once the worker has posted its last event, and is
// safe to call again or not at all (the pump also ends when the last copy of post
// and stop is gone). Both may be called from any thread but the pump's own.
struct Poster {
  std::function<void(UiEvent)> post;
  std::function<void()> stop;
};

// Starts the pump's thread. The queue is shared with the window, which may end first.
Poster newPoster(const Context& ctx, std::shared_ptr<EventQueue> queue, std::function<void()> notify, Clock& clock);

// The state of the window that draining changes; the Win32 window (NativeWindow)
// adds its handles. Owned by the window thread alone.
struct WindowState {
  alphaplan::Controller model;
  std::shared_ptr<EventQueue> queue = std::make_shared<EventQueue>();
  Context ctx;        // cancelled when the window closes
  CancelFunc cancel;  // cancels ctx
  std::string root;   // installation folder
  Config c;           // the configuration in force
  int64_t files = 0;  // progress figures for the bar
  int64_t fileTotal = 0;
  int64_t done = 0;  // byte figures of the last progress event
  int64_t total = 0;
  bool busy = false;      // a worker is running
  bool visible = false;   // the password is shown in clear
  bool closing = false;   // the player asked to close the window
  std::string bootToken;  // boot-health token still waiting for confirmation, or empty
  Clock::WallTime bootDeadline{};
  // Ready once the housekeeping task has ended; not valid until it is started.
  std::shared_future<void> retention;
};

// What the window must do after one event has been applied.
struct Applied {
  // Cancel the window's context, destroy the window and stop draining.
  bool endWindow = false;
  // Start the housekeeping task (once per window; see applyEvent).
  bool startHousekeeping = false;
  // Where the keyboard focus goes after the redraw.
  enum class Focus { Keep, Username, Password } focus = Focus::Keep;
};

// The failure kind of a worker error, by the first shared error it is or wraps;
// "network" for every other error.
std::string_view failureKind(const Error& err);

// Applies one drained event to the window's state: busy, configuration, progress, the
// model's state and message, the failure kind of an error. Logs "estado=..." and
// "error=..." as the model moves. The build tells whether housekeeping exists (an
// update key) and whether a game-file error shows its own text (a mods digest). The
// caller redraws after each event unless endWindow is set.
Applied applyEvent(WindowState& w, const UiEvent& ev, const BuildSettings& build);

}  // namespace alpha
