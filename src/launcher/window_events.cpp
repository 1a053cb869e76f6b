/*
 * Carries events from worker threads to the window and turns each into a change of the window's
 * state. A Poster puts ordinary events straight into the bounded queue, waiting for room, while
 * progress goes through a ProgressPump thread that forwards only the latest value per interval.
 * Each event stored by a Poster is followed by notify. Events taken out with tryPop are in the
 * form applyEvent accepts; it updates the model and returns what the window must do next: close,
 * start housekeeping or move the focus.
 */
#include "launcher/window_events.h"

#include <thread>
#include <utility>

#include "alphaplan/fresh.h"
#include "base/format.h"
#include "base/logger.h"
#include "launcher/account.h"
#include "launcher/bootstrap.h"
#include "launcher/checks.h"

namespace alpha {

// ---- queue ----

bool EventQueue::tryPush(UiEvent ev) {
  std::lock_guard lock(mu_);
  if (events_.size() >= kCapacity) return false;
  events_.push_back(std::move(ev));
  return true;
}

// Waits for room, so a full queue delays an ordinary event instead of losing it; if ctx ends
// first, the event is not stored and the error is returned.
Error EventQueue::push(const Context& ctx, UiEvent ev) {
  std::unique_lock lock(mu_);
  Error err = waitUntil(ctx, lock, room_, [&] { return events_.size() < kCapacity; });
  if (err) return err;
  events_.push_back(std::move(ev));
  return nullptr;
}

std::optional<UiEvent> EventQueue::tryPop() {
  std::optional<UiEvent> ev;
  {
    std::lock_guard lock(mu_);
    if (events_.empty()) return std::nullopt;
    ev = std::move(events_.front());
    events_.pop_front();
  }
  // Sent after the lock is released, so a woken push can take mu_ at once. Each one rechecks the
  // size, so waking them all cannot exceed kCapacity.
  room_.notify_all();
  return ev;
}

// ---- pump ----

void ProgressPump::Set(UiEvent ev) {
  {
    std::lock_guard lock(mu_);
    // Overwrites a value not yet forwarded: five calls during one interval give one event, the
    // fifth. kick_ remembers the call when Run is not waiting.
    latest_ = std::move(ev);
    kick_ = true;
  }
  kicked_.notify_one();
}

void ProgressPump::Run(const Context& ctx, Clock& clock, Clock::Duration interval,
                       const std::function<void(UiEvent)>& forward) {
  for (;;) {
    UiEvent ev;
    {
      std::unique_lock lock(mu_);
      if (waitUntil(ctx, lock, kicked_, [&] { return kick_; })) return;
      kick_ = false;
      if (!latest_) continue;
      ev = *latest_;
    }
    forward(std::move(ev));
    if (sleep(ctx, clock, interval)) return;
  }
}

// ---- poster ----

namespace {

// One worker's pump and its thread. The thread ends when the child context is
// cancelled: by stop, or when the last copy of post and stop goes.
struct PosterState {
  CancelContext child;
  ProgressPump pump;
  std::thread thread;

  void stop() {
    child.cancel();
    // A thread cannot join itself: when stop is called from the pump thread it only cancels, and
    // the join is left to the destructor.
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
  }
  ~PosterState() {
    child.cancel();
    if (thread.joinable()) thread.join();
  }
};

}  // namespace

Poster newPoster(const Context& ctx, std::shared_ptr<EventQueue> queue, std::function<void()> notify, Clock& clock) {
  auto state = std::make_shared<PosterState>();
  state->child = withCancel(ctx);
  // The thread uses the state through a plain pointer: the state joins it before going.
  PosterState* s = state.get();
  state->thread = std::thread([s, queue, notify, &clock] {
    s->pump.Run(s->child.context, clock, kProgressInterval, [&](UiEvent ev) {
      // Does not wait: with a full queue this progress event is dropped and the window is not
      // notified.
      if (queue->tryPush(std::move(ev))) notify();
    });
  });
  // A mutex so that two threads calling stop do not both join.
  auto stopMu = std::make_shared<std::mutex>();
  Poster p;
  // Pushes with the caller's ctx, not the child's, so ordinary events still get through after
  // stop, when progress is no longer forwarded.
  p.post = [state, queue, notify, ctx](UiEvent ev) {
    if (ev.progress) {
      state->pump.Set(std::move(ev));
      return;
    }
    // A window that is closing may never drain again: the event is dropped then.
    if (!queue->push(ctx, std::move(ev))) notify();
  };
  p.stop = [state, stopMu] {
    std::lock_guard lock(*stopMu);
    state->stop();
  };
  return p;
}

// ---- draining ----

std::string_view failureKind(const Error& err) {
  struct Row {
    const Error& shared;
    std::string_view kind;
  };
  // The first matching row wins, so order matters for an error that matches several; one that
  // matches none counts as "network".
  const Row rows[] = {
      {errors::kAccessDenied, "invalid"},
      {errors::kTooManyAttempts, "limited"},
      {errors::kUpdateRequired, "update_required"},
      {errors::kProfile, "profile"},
      {errors::kFreshFolder, "folder"},
      {errors::kNoSpace, "space"},
      {errors::kUpdateFailed, "unsafe"},
      {errors::kCloseGame, "close_game"},
  };
  for (const Row& r : rows) {
    if (is(err, r.shared)) return r.kind;
  }
  return "network";
}

namespace {

void applyProgress(WindowState& w, const UiEvent& ev) {
  // Progress takes the pump's detour and may arrive after a later ordinary event; once the state
  // has moved on, it must not overwrite the message.
  if (w.model.State != alphaplan::kStateUpdating) return;
  w.files = ev.files;
  w.fileTotal = ev.fileTotal;
  w.done = ev.done;
  w.total = ev.total;
  if (ev.install) {
    w.model.Message = format("Descargando el juego… %.0f de %.0f MB", static_cast<double>(ev.done) / 1e6,
                             static_cast<double>(ev.total) / 1e6);
  } else {
    w.model.Message =
        format("Actualizando… %d de %d archivos / %.1f MB", ev.files, ev.fileTotal, static_cast<double>(ev.done) / 1e6);
  }
}

// Also covers the cause the window's own context ended with, which need not match kCanceled.
bool cancellation(const WindowState& w, const Error& err) {
  return is(err, errors::kCanceled) || (w.ctx.done() && is(err, w.ctx.cause()));
}

// The model's answer to a worker's error; returns the kind that was applied.
std::string_view applyError(WindowState& w, const Error& err, const BuildSettings& build) {
  std::string_view kind = failureKind(err);
  const GameFileError* gameFile = as<GameFileError>(err);
  // A running game comes first: whatever the error's kind, the model is told of a game failure.
  if (w.model.State == alphaplan::kStateRunning) {
    w.model.Failure("game");
  } else if (!build.modsSHA256.empty() && gameFile != nullptr) {
    w.model.Failure("no_game");
    // The game-file error's own text names the file: that is what the player must restore.
    std::string text = gameFileError(gameFile->name, gameFile->digest).text();
    w.model.Message = text;
    logLine(text);
    kind = "no_game";
  } else if (is(err, errors::kGameFilesMissing) || isNotExist(err)) {
    w.model.Failure("no_game");
  } else if (kind == "invalid" || kind == "limited") {
    w.model.Event(kind);
  } else {
    w.model.Failure(kind);
  }
  logf("error=%s", kind);
  return kind;
}

}  // namespace

Applied applyEvent(WindowState& w, const UiEvent& ev, const BuildSettings& build) {
  Applied out;
  if (ev.restart) {
    out.endWindow = true;
    return out;
  }
  // Cleared before the focus is chosen, because moving to the password field below requires a
  // window that is not busy.
  if (ev.finished) w.busy = false;
  if (ev.configuration) w.c = *ev.configuration;
  if (ev.event == "have_device") w.model.HasDevice = true;

  if (ev.progress) {
    applyProgress(w, ev);
  } else if (ev.event == "need_credentials") {
    w.model.HasDevice = false;
    w.model.State = alphaplan::kStateCredentials;
    w.model.Message.clear();
    w.model.Tone = alphaplan::kToneNeutral;
  } else if (!ev.event.empty()) {
    w.model.Event(ev.event);
    logf("estado=%s", w.model.State);
  }

  // Only a request, which the caller carries out: it needs an update key and a window that is not
  // closing, and is not made while w.retention is valid.
  if ((ev.event == "started" || ev.event == "need_credentials") && !w.retention.valid() &&
      !build.updateKeyHex.empty() && !w.closing) {
    out.startHousekeeping = true;
  }

  bool credentialsError = false;
  if (ev.err && !cancellation(w, ev.err)) {
    std::string_view kind = applyError(w, ev.err, build);
    credentialsError = kind == "invalid";
  }

  // Judged after Event has run, so one event that both enters the running state and finishes
  // closes the window. An event with an error, even a cancellation, does not close it here.
  if (ev.finished && !ev.err && w.model.State == alphaplan::kStateRunning) {
    out.endWindow = true;
    return out;
  }

  if (ev.event == "need_credentials") {
    out.focus = Applied::Focus::Username;
  } else if (credentialsError && w.model.State == alphaplan::kStateCredentials && !w.busy) {
    out.focus = Applied::Focus::Password;
  }
  return out;
}

}  // namespace alpha
