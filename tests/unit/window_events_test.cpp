/*
 * Checks how reports from a worker thread reach the launcher window and change its model. Poster
 * makes ordinary events wait for room in a shared 64-slot EventQueue, while progress goes through
 * a ProgressPump that keeps the latest report and forwards it at intervals. The receiving side
 * pops events and gives them to applyEvent, which updates WindowState and returns an Applied with
 * what the window must do next. Pump and poster tests run on a ManualClock, so an interval passes
 * when the test advances it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "alphaplan/fresh.h"
#include "alphaplan/window.h"
#include "base/context.h"
#include "base/format.h"
#include "base/logger.h"
#include "launcher/account.h"
#include "launcher/bootstrap.h"
#include "launcher/checks.h"
#include "launcher/window_events.h"

namespace alpha {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

UiEvent named(std::string name) {
  UiEvent ev;
  ev.event = std::move(name);
  return ev;
}

// The total is fixed at 100, so files alone identifies a report; the pump tests read it back to
// see which reports got through.
UiEvent progressOf(int64_t files) {
  UiEvent ev;
  ev.progress = true;
  ev.files = files;
  ev.fileTotal = 100;
  return ev;
}

// ---- queue ----

TEST(EventQueue, HoldsSixtyFourEventsInOrder) {
  EventQueue q;
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(q.tryPush(named(std::to_string(i)))) << i;
  // The 65th push is refused at once and displaces nothing: the pops that follow still return 0 to
  // 63 in push order.
  EXPECT_FALSE(q.tryPush(named("extra")));
  for (int i = 0; i < 64; ++i) {
    auto ev = q.tryPop();
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->event, std::to_string(i));
  }
  EXPECT_FALSE(q.tryPop());
}

TEST(EventQueue, PushWaitsForRoomUntilTheContextEnds) {
  EventQueue q;
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(q.tryPush(named("old")));

  // A full queue and an ended context: the event is refused at once.
  auto ended = withCancel(background());
  ended.cancel();
  EXPECT_TRUE(is(q.push(ended.context, named("late")), errors::kCanceled));

  // A full queue and a live context: the push goes in once the window takes one out.
  auto live = withCancel(background());
  std::promise<Error> pushed;
  // Either order of the two threads gives the same result: if the pop below comes first, the push
  // finds room at once; otherwise it waits for that pop. The lambda borrows locals, so the thread
  // must be joined before they go out of scope.
  std::thread worker([&] { pushed.set_value(q.push(live.context, named("new"))); });
  ASSERT_TRUE(q.tryPop());
  EXPECT_FALSE(pushed.get_future().get());
  worker.join();
  std::string last;
  while (auto ev = q.tryPop()) last = ev->event;
  EXPECT_EQ(last, "new");

  // A push that waits is released by the end of its context.
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(q.tryPush(named("old")));
  std::promise<Error> waited;
  std::thread blocked([&] { waited.set_value(q.push(live.context, named("never"))); });
  // Nothing pops here, so the end of the context is the one way out of the wait. If it lands
  // before the worker reaches push, the push meets an ended context and still returns kCanceled.
  live.cancel();
  EXPECT_TRUE(is(waited.get_future().get(), errors::kCanceled));
  blocked.join();
  int count = 0;
  while (q.tryPop()) ++count;
  EXPECT_EQ(count, 64);
}

// ---- pump ----

// Collects what a pump forwards, and lets the test wait for the n-th.
class Forwarded {
 public:
  void operator()(UiEvent ev) {
    std::lock_guard lock(mu_);
    files_.push_back(ev.files);
    cv_.notify_all();
  }
  void waitFor(size_t n) {
    std::unique_lock lock(mu_);
    // The predicate looks at the count, not at the signal, so a forward that came before this call
    // is not missed and a spurious wake-up goes back to waiting. There is no timeout: a missing
    // forward hangs the test.
    cv_.wait(lock, [&] { return files_.size() >= n; });
  }
  std::vector<int64_t> files() {
    std::lock_guard lock(mu_);
    return files_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int64_t> files_;
};

TEST(ProgressPump, ForwardsOnlyTheLatestOncePerInterval) {
  ManualClock clock;
  ProgressPump pump;
  Forwarded out;
  auto ctx = withCancel(background());
  // std::ref is needed because Forwarded holds a mutex and cannot be copied; the pump then writes
  // to the very object the test waits on.
  std::thread runner([&] { pump.Run(ctx.context, clock, kProgressInterval, std::ref(out)); });

  pump.Set(progressOf(1));
  out.waitFor(1);
  // Without this wait the clock could move before the pump has set its timer, and the advances
  // below would be lost on it.
  ASSERT_TRUE(clock.waitForTimers(1));  // the pump rests for its interval
  for (int64_t f = 2; f <= 50; ++f) pump.Set(progressOf(f));
  clock.advance(std::chrono::milliseconds(99));
  clock.advance(std::chrono::milliseconds(1));
  out.waitFor(2);
  ASSERT_TRUE(clock.waitForTimers(1));
  // Nothing new: the pump waits for the next report, not for the clock.
  clock.advance(std::chrono::seconds(1));
  pump.Set(progressOf(60));
  out.waitFor(3);

  // Run returns once its context ends, and the join makes the list final, so a repeated 50 would
  // show up in the comparison.
  ctx.cancel();
  runner.join();
  EXPECT_THAT(out.files(), ElementsAre(1, 50, 60));
}

TEST(ProgressPump, TenThousandReportsInOneSecondMakeAboutTenUpdates) {
  ManualClock clock;
  auto queue = std::make_shared<EventQueue>();
  std::atomic<int> notified{0};
  auto ctx = withCancel(background());
  Poster p = newPoster(
      ctx.context, queue, [&] { notified.fetch_add(1); }, clock);
  int taken = 0;
  for (int i = 1; i <= 10000; ++i) {
    p.post(progressOf(i));
    // 10000 steps of 100 microseconds make one simulated second. At one update per 100 ms that
    // allows ten, plus the first, which goes out without a rest: hence the upper bound of 11.
    clock.advance(std::chrono::microseconds(100));
    while (queue->tryPop()) ++taken;
  }
  p.stop();
  while (queue->tryPop()) ++taken;
  // The lower bound is loose because the pump runs on a real thread, which the scheduler may hold
  // back while the simulated second goes by.
  EXPECT_GE(taken, 1);
  EXPECT_LE(taken, 11);
  EXPECT_EQ(notified.load(), taken);
}

// ---- poster ----

TEST(Poster, ProgressNeverWaitsForAFullQueue) {
  ManualClock clock;
  auto queue = std::make_shared<EventQueue>();
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(queue->tryPush(named("old")));
  auto ctx = withCancel(background());
  Poster p = newPoster(
      ctx.context, queue, [] {}, clock);
  // Would hang here if progress waited for room.
  for (int i = 0; i < 1000; ++i) p.post(progressOf(i));
  p.stop();
  int progress = 0;
  while (auto ev = queue->tryPop()) progress += ev->progress;
  EXPECT_EQ(progress, 0);  // the one the pump tried to forward found no room
}

TEST(Poster, OrdinaryEventsArriveInOrderWithOneWakeUpEach) {
  ManualClock clock;
  auto queue = std::make_shared<EventQueue>();
  std::atomic<int> notified{0};
  auto ctx = withCancel(background());
  Poster p = newPoster(
      ctx.context, queue, [&] { notified.fetch_add(1); }, clock);
  // More than the queue holds: the worker waits for the window, which drains as it goes.
  std::thread worker([&] {
    // With 200 events for 64 slots, post can block until the loop below pops one. Posting from the
    // test's own thread would deadlock, since that thread is also the one that drains.
    for (int i = 0; i < 200; ++i) p.post(named(std::to_string(i)));
    p.stop();
  });
  std::vector<std::string> got;
  while (got.size() < 200) {
    if (auto ev = queue->tryPop())
      got.push_back(ev->event);
    else
      std::this_thread::yield();
  }
  // Join before reading the counter: the last event can be popped before its wake-up has been
  // counted.
  worker.join();
  for (int i = 0; i < 200; ++i) ASSERT_EQ(got[i], std::to_string(i));
  EXPECT_EQ(notified.load(), 200);
}

TEST(Poster, AClosedWindowReleasesAWaitingWorker) {
  ManualClock clock;
  auto queue = std::make_shared<EventQueue>();
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(queue->tryPush(named("old")));
  auto window = withCancel(background());
  Poster p = newPoster(
      window.context, queue, [] {}, clock);
  std::thread worker([&] {
    UiEvent last;
    // Even the event that announces the worker's end is given up when the window closes: the queue
    // still holds just the 64 old ones afterwards.
    last.finished = true;
    p.post(last);  // waits: nobody drains
    p.stop();
  });
  window.cancel();
  worker.join();
  int count = 0;
  while (queue->tryPop()) ++count;
  EXPECT_EQ(count, 64);
}

// ---- draining ----

class ApplyEvent : public ::testing::Test {
 protected:
  WindowState w;
  BuildSettings build;
  // Must stay above log: members are built in declaration order, and log is constructed from
  // clock.
  ManualClock clock;
  LogCapture log{clock};

  Applied apply(const UiEvent& ev) { return applyEvent(w, ev, build); }
  Applied apply(std::string name) { return apply(named(std::move(name))); }
  // Sends an error as a worker's last event; pass false for finished to report one while the
  // worker is still busy.
  Applied fail(Error err, bool finished = true) {
    UiEvent ev;
    ev.err = std::move(err);
    ev.finished = finished;
    return apply(ev);
  }
};

TEST_F(ApplyEvent, EventsDrainedInOrderWalkTheModel) {
  // The whole sign-in road through the real queue: out of order it would stop early.
  auto queue = std::make_shared<EventQueue>();
  for (const char* name : {"need_credentials", "submit", "saved", "grant", "started"}) {
    ASSERT_TRUE(queue->tryPush(named(name)));
  }
  while (auto ev = queue->tryPop()) apply(*ev);
  EXPECT_EQ(w.model.State, alphaplan::kStateRunning);
  EXPECT_EQ(w.model.Tone, alphaplan::kToneSuccess);
  EXPECT_TRUE(w.model.HasDevice);
  // Five events but four lines: need_credentials moves the model to the form without logging the
  // state.
  EXPECT_THAT(log.messages(), ElementsAre("estado=enrolling", "estado=starting", "estado=launching", "estado=running"));
}

TEST_F(ApplyEvent, AnEventThatDoesNotApplyIsLoggedWithTheStateKept) {
  // A fresh model is in checking, where grant has no effect; it applies later, in starting. The
  // log line names the state that was kept.
  apply("grant");
  EXPECT_EQ(w.model, alphaplan::Controller());
  EXPECT_THAT(log.messages(), ElementsAre("estado=checking"));
}

TEST_F(ApplyEvent, RestartEndsTheWindowBeforeAnythingElse) {
  w.busy = true;
  UiEvent ev;
  ev.restart = true;
  ev.finished = true;
  // The error and finished are set too, to show that restart outranks them: the model stays as new
  // and no error kind is logged.
  ev.err = errors::kUpdateFailed;
  Applied out = apply(ev);
  EXPECT_TRUE(out.endWindow);
  EXPECT_EQ(w.model, alphaplan::Controller());
  EXPECT_THAT(log.messages(), IsEmpty());
}

TEST_F(ApplyEvent, NeedCredentialsForcesTheFormAndFocusesTheUserName) {
  w.model.HasDevice = true;
  w.model.Message = "x";
  w.model.Tone = alphaplan::kToneError;
  w.busy = true;
  UiEvent ev = named("need_credentials");
  ev.finished = true;
  Applied out = apply(ev);
  EXPECT_EQ(w.model.State, alphaplan::kStateCredentials);
  EXPECT_FALSE(w.model.HasDevice);
  EXPECT_EQ(w.model.Message, "");
  EXPECT_EQ(w.model.Tone, alphaplan::kToneNeutral);
  EXPECT_FALSE(w.busy);
  EXPECT_EQ(out.focus, Applied::Focus::Username);
  EXPECT_FALSE(out.endWindow);
}

TEST_F(ApplyEvent, HaveDeviceThenReadyGoesStraightToStarting) {
  apply("have_device");
  apply("ready");
  EXPECT_EQ(w.model.State, alphaplan::kStateStarting);
}

TEST_F(ApplyEvent, ConfigurationIsAdopted) {
  UiEvent ev;
  auto c = std::make_shared<Config>();
  c->Mode = "account";
  c->IP = "10.1.2.3";
  ev.configuration = c;
  apply(ev);
  EXPECT_EQ(w.c, *c);
}

TEST_F(ApplyEvent, ProgressShowsOnlyWhileUpdating) {
  // A plain update shows the file counts and done with one decimal. With install set the text uses
  // done and total in whole MB instead, rounded and not cut: 1'600'000 appears as 2. The file
  // counts are stored in WindowState either way.
  struct Case {
    bool install;
    int64_t files, fileTotal, done, total;
    std::string want;
  } cases[] = {
      {false, 3, 10, 1'540'000, 9'000'000, "Actualizando… 3 de 10 archivos / 1.5 MB"},
      {false, 0, 0, 0, 0, "Actualizando… 0 de 0 archivos / 0.0 MB"},
      {true, 1, 4, 1'600'000, 4'200'000, "Descargando el juego… 2 de 4 MB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    w = WindowState();
    apply("patch");
    UiEvent ev;
    ev.progress = true;
    ev.install = c.install;
    ev.files = c.files;
    ev.fileTotal = c.fileTotal;
    ev.done = c.done;
    ev.total = c.total;
    apply(ev);
    EXPECT_EQ(w.model.Message, c.want);
    EXPECT_EQ(w.files, c.files);
    EXPECT_EQ(w.fileTotal, c.fileTotal);
    EXPECT_EQ(w.done, c.done);
    EXPECT_EQ(w.total, c.total);
  }

  // A late report after the update ended changes nothing.
  w = WindowState();
  apply("ready");
  const WindowState before = w;
  apply(progressOf(40));
  EXPECT_EQ(w.model, before.model);
  EXPECT_EQ(w.files, 0);
}

// The logged kind follows from the error, but the message also depends on the state. kAccessDenied
// is "invalid" in both enrolling and starting, with different texts; kUpdateFailed is "unsafe" in
// both updating and running, but can be retried only after running. Missing files have the kind
// "network", yet get their own text and no retry. Rows built with errorf and %w check that the
// match looks inside a wrapped error.
TEST_F(ApplyEvent, ErrorsBecomeFailureKinds) {
  const std::string network = "No se pudo conectar de forma segura. Reintenta en unos momentos.";
  struct Case {
    std::string_view name;
    std::string_view state;  // before the error
    Error err;
    std::string_view wantState;
    std::string wantMessage;
    bool wantRetry;
    std::string wantKind;
  } cases[] = {
      {"wrapped access denied while enrolling", "enrolling", errorf("enroll: %w", errors::kAccessDenied), "credentials",
       "No se pudo entrar con esos datos. Comprueba el usuario y la contraseña o contacta al administrador.", false,
       "invalid"},
      {"stored credential refused", "starting", errors::kAccessDenied, "credentials",
       "El acceso guardado ya no está disponible. Vuelve a entrar con usuario y contraseña.", false, "invalid"},
      // "invalid" does not apply while checking: the model stays where it is.
      {"access denied while checking", "checking", errors::kAccessDenied, "checking", "Buscando actualizaciones…",
       false, "invalid"},
      {"too many attempts", "starting", errors::kTooManyAttempts, "failed",
       "El acceso está temporalmente bloqueado por intentos. Inténtalo más tarde.", true, "limited"},
      {"update required", "checking", errors::kUpdateRequired, "failed",
       "Actualiza el lanzador para entrar. Solicita la versión más reciente al administrador.", false,
       "update_required"},
      {"profile", "starting", errors::kProfile, "failed",
       "No se pudo abrir el acceso guardado en este perfil de Windows. Contacta al administrador para restablecerlo.",
       false, "profile"},
      {"folder", "updating", errors::kFreshFolder, "failed",
       "Para instalar el juego, pon NimbarocaAlpha.exe y alpha.ini solos en una carpeta vacía y ábrelo desde ahí.",
       false, "folder"},
      {"space", "updating", errorf("preparar: %w", errors::kNoSpace), "failed",
       "No hay espacio suficiente en el disco de la instalación. Libera espacio y reintenta.", true, "space"},
      {"unsafe", "updating", errors::kUpdateFailed, "failed",
       "No se pudo verificar la actualización. Contacta al administrador para continuar.", false, "unsafe"},
      {"close game", "checking", errors::kCloseGame, "failed",
       "Cierra Nimbaroca y Orvel de esta instalación antes de actualizar. Luego reintenta.", true, "close_game"},
      {"anything else", "checking", Error::make("boom"), "failed", network, true, "network"},
      {"service unavailable", "enrolling", errors::kServiceUnavailable, "failed", network, true, "network"},
      {"the game ended badly", "running", errors::kUpdateFailed, "failed",
       "El juego terminó antes de lo esperado. Reintenta o contacta al administrador.", true, "unsafe"},
      {"missing game files", "starting", errorf("%w: falta qmt.dll", errors::kGameFilesMissing), "failed",
       "Faltan archivos del juego. Extrae el paquete completo antes de volver a entrar.", false, "network"},
      {"file not found", "starting", notFound("zormel/config.ini"), "failed",
       "Faltan archivos del juego. Extrae el paquete completo antes de volver a entrar.", false, "network"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    w = WindowState();
    w.model.State = c.state;
    w.busy = true;
    // A new capture for each row, so that the exact match below sees one line and none from
    // earlier rows.
    LogCapture caseLog(clock);
    fail(c.err);
    EXPECT_EQ(w.model.State, c.wantState);
    EXPECT_EQ(w.model.Message, c.wantMessage);
    EXPECT_EQ(w.model.Retryable, c.wantRetry);
    EXPECT_FALSE(w.busy);
    EXPECT_THAT(caseLog.messages(), ElementsAre("error=" + c.wantKind));
  }
}

TEST_F(ApplyEvent, AGameFileErrorShowsItsOwnTextWhenModsAreChecked) {
  // Both are kept because the window must show the inner error's text, without the "sesion: " that
  // the wrapper puts in front.
  const Error altered = gameFileError("nbmods.dll", "AB12");
  const Error wrapped = errorf("sesion: %w", altered);

  build.modsSHA256 = "AB34";
  w.model.State = alphaplan::kStateStarting;
  fail(wrapped);
  EXPECT_EQ(w.model.State, alphaplan::kStateFailed);
  EXPECT_EQ(w.model.Message, altered.text());
  EXPECT_FALSE(w.model.Retryable);
  EXPECT_THAT(log.messages(), ElementsAre(altered.text(), "error=no_game"));

  // Without a mods digest an altered file is no missing file: the generic network kind.
  build.modsSHA256.clear();
  w = WindowState();
  w.model.State = alphaplan::kStateStarting;
  fail(wrapped);
  EXPECT_EQ(w.model.Message, "No se pudo conectar de forma segura. Reintenta en unos momentos.");
}

TEST_F(ApplyEvent, CancellationShowsNothing) {
  auto ctx = withCancel(background());
  // The context has ended and the error wraps kCanceled. Model and log stay untouched, but
  // finished must still clear busy, or the window would remain locked.
  w.ctx = ctx.context;
  ctx.cancel();
  w.model.State = alphaplan::kStateUpdating;
  w.busy = true;
  fail(errorf("descarga: %w", errors::kCanceled));
  EXPECT_EQ(w.model.State, alphaplan::kStateUpdating);
  EXPECT_FALSE(w.busy);
  EXPECT_THAT(log.messages(), IsEmpty());
}

TEST_F(ApplyEvent, AWrongPasswordFocusesThePasswordOnceTheWorkerHasEnded) {
  apply("need_credentials");
  apply("submit");
  w.busy = true;
  // The form is back, but the worker is still busy and a busy form has its fields disabled, so the
  // focus stays put. The second report ends the worker, and the password field can then take the
  // focus.
  EXPECT_EQ(fail(errors::kAccessDenied, /*finished=*/false).focus, Applied::Focus::Keep);
  EXPECT_EQ(fail(errors::kAccessDenied).focus, Applied::Focus::Password);
  EXPECT_EQ(w.model.Tone, alphaplan::kToneError);
}

TEST_F(ApplyEvent, ACleanEndOfTheGameClosesTheWindow) {
  w.model.State = alphaplan::kStateRunning;
  w.busy = true;
  // No error is set: an end with an error while running leads to failed instead, as the error
  // table shows.
  UiEvent end;
  end.finished = true;
  EXPECT_TRUE(apply(end).endWindow);

  // A finished worker elsewhere leaves the window open.
  w.model.State = alphaplan::kStateStarting;
  EXPECT_FALSE(apply(end).endWindow);
}

// Four conditions must hold together: the event is need_credentials or started, an update key is
// set, the window is not closing, and no earlier run is recorded. Each row that expects false
// breaks one of them.
TEST_F(ApplyEvent, HousekeepingStartsOnceWithAnUpdateKeyAndNotWhileClosing) {
  struct Case {
    std::string_view name;
    std::string key;
    bool closing;
    bool started;
    std::string_view event;
    bool want;
  } cases[] = {
      {"sign-in form", "ab", false, false, "need_credentials", true},
      {"game started", "ab", false, false, "started", true},
      {"other event", "ab", false, false, "ready", false},
      {"no update key", "", false, false, "need_credentials", false},
      {"closing", "ab", true, false, "need_credentials", false},
      {"already started", "ab", false, true, "need_credentials", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    w = WindowState();
    build.updateKeyHex = c.key;
    w.closing = c.closing;
    // started applies from launching, so the fresh model, which is in checking, has to be put
    // there first.
    if (c.event == "started") w.model.State = alphaplan::kStateLaunching;
    if (c.started) {
      // The stored future is already ready, so a run that has ended still counts as started and is
      // not begun a second time.
      std::promise<void> ended;
      ended.set_value();
      w.retention = ended.get_future().share();
    }
    EXPECT_EQ(apply(std::string(c.event)).startHousekeeping, c.want);
  }
}

// kTooManyAttempts alone gives "limited" and stands first in the join, so a lookup that followed
// the order of the operands would fail here. No error at all gets the fallback kind.
TEST(FailureKind, FirstMatchWinsThroughJoins) {
  // Both access denied and too many attempts: the table's order decides.
  EXPECT_EQ(failureKind(join(errors::kTooManyAttempts, errors::kAccessDenied)), "invalid");
  EXPECT_EQ(failureKind(nullptr), "network");
}

}  // namespace
}  // namespace alpha
