// The launcher's only window: a fixed-size Win32 top-level window with a heading, a hint
// line, the user name and password fields with a show-password box, one main button, a
// status line and a thin progress bar. It is built on the Windows API alone (no dialog
// resources), laid out in device-independent pixels scaled to the monitor's DPI, and
// drawn from the status model. What the controls look like is in window_layout.h; how
// work reaches the window, in window_events.h.
//
// Threading: everything here runs on the one thread that calls runWindow, which owns the
// NativeWindow and its controls. Other threads only post WM_APP+1 (events waiting in the
// queue) and WM_APP+2 (the worker has ended) to the window.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "launcher/build_settings.h"
#include "launcher/main.h"
#include "launcher/window_events.h"
#include "launcher/window_layout.h"

namespace alpha {

// Posted by a worker's notify function: events wait in the queue.
inline constexpr UINT kEventsWaiting = WM_APP + 1;
// Posted when a worker has ended: a window asked to close while busy may go now.
inline constexpr UINT kWorkerEnded = WM_APP + 2;

// The window's state: what the driver fills before runWindow (WindowState's fields,
// onSubmit and the flows' hooks, the install lock, the build) and the handles runWindow
// creates. One per process: the window procedure finds it through a process-wide
// reference set by runWindow.
struct NativeWindow : WindowState {
  HWND hwnd = nullptr;
  HWND username = nullptr;
  HWND password = nullptr;
  HWND show = nullptr;
  HWND enter = nullptr;
  HWND status = nullptr;
  HWND userLabel = nullptr;
  HWND passLabel = nullptr;
  HFONT font = nullptr;  // current body font
  HWND heading = nullptr;
  HWND contextLine = nullptr;
  HWND progress = nullptr;
  HFONT headingFont = nullptr;
  HBRUSH brush = nullptr;  // white background

  // What Enter in the password field and the main button do.
  std::function<void()> onSubmit;
  // Each tick of timer 1 (the boot-health wait); nothing when unset.
  std::function<void()> onTimer;
  // The housekeeping task, run at most once on its own thread (see applyEvent); runWindow
  // waits for it before it returns. Nothing is started when unset.
  std::function<void(const Context& ctx, const std::string& root)> housekeeping;

  HANDLE lock = nullptr;  // install lock held by this window; closed when runWindow returns
  BuildSettings build;
  // Times the workers' progress pumps (poster). Whoever opens the window sets it, from
  // the clock its entry hands down.
  Clock* clock = nullptr;
};

// Creates and shows the window, calls start once, runs the message loop, and returns nil
// when the window was closed normally, or the error that ended it (start's error ends it
// too). On every way out it waits for a started housekeeping task (after cancelling the
// window's context) and closes the install lock. Only one window may run at a time.
Error runWindow(NativeWindow& w, const std::function<Error()>& start);

// Places every control at the window's DPI and re-creates both fonts for it.
void layout(NativeWindow& w);
// Shows the status model: texts, enabling, the button's label, the progress bar.
void render(NativeWindow& w);
// Takes every waiting event from the queue and applies it (WM_APP+1).
void drain(NativeWindow& w);
// A post and a stop function for one worker: events go to the window's queue, and
// WM_APP+1 wakes the window. REQUIRES: w.clock is set.
Poster poster(NativeWindow& w);

LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);

// Shows the window, also when the process was started with a hidden-window request.
void showMainWindow(HWND hwnd);
// The window's DPI (the system's for null); 96 when the system cannot tell.
unsigned windowDPI(HWND hwnd);
// The outer size of a window of our style whose client area is 480 x 458
// device-independent pixels at dpi.
SIZE outerSize(unsigned dpi);

// The window in account mode, for a build without updates: one worker at a time reads
// the stored credential (after enrolling the device from the sign-in form, when the
// player submitted it) and runs the game session in the installation folder, which is
// the game folder. Returns when the window has gone and its worker has ended; nil when
// the window was closed normally. A minimum build above buildNumber fails at once with
// errors::kUpdateRequired.
Error accountWindow(platform::Env& env, SessionSystem& session, const BuildSettings& build, int32_t buildNumber,
                    std::string_view installDir, const Config& config, int64_t minBuild);

LRESULT send(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
// Sets a control's text.
void textControl(HWND hwnd, std::string_view text);
// One visible child control at (0,0), 100 x 25, until the layout places it; null on
// failure.
HWND control(std::string_view className, std::string_view text, DWORD style, HWND parent, int id);
// The control's text; empty when it is longer than 512 UTF-16 units. It may be a
// password: the only copy left is the returned one, which the caller owns (and wipes).
std::string readControl(HWND hwnd);
// Empties a control that held a secret. Emptying alone only ends the text early in the
// control's own buffer; the text is first overwritten there with filler of its length.
void clearSecretControl(HWND hwnd);

// The sign-in form as submitted, in one heap block from the read to the wipe: only the
// pointer to it moves, because moving a short std::string copies its bytes out of the
// object and leaves them behind in the source. Wiped, whole capacity, when it goes.
struct SignIn {
  std::string user;
  std::string password;
  SignIn() = default;
  SignIn(const SignIn&) = delete;
  SignIn& operator=(const SignIn&) = delete;
  ~SignIn();
};
// Reads both fields into a new SignIn; the converted texts on the way are wiped.
std::unique_ptr<SignIn> readSignIn(HWND user, HWND password);

}  // namespace alpha
