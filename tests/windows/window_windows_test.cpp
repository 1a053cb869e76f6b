// The real window, created in this process and examined through the Win32 API. Each test
// runs the window with a list of steps: every step runs on the window thread after all
// messages posted before it have been handled, and the window is closed after the last.
// The DPI is the one the Wine prefix gives; the test registration runs this program
// again in a prefix set to 144 DPI, and says so in ALPHA_WINDOW_TEST_DPI.
#include <windows.h>
#include <commctrl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/logger.h"
#include "base/wide.h"
#include "launcher/account.h"
#include "launcher/window_windows.h"
#include "support/windows_test.h"

namespace alpha {
namespace {

using ::testing::ElementsAre;
using window::Slot;

constexpr UINT kStep = WM_APP + 40;

// Globals, because a window procedure is a plain function with no access to the fixture. run()
// sets all three again for each window, so steps left over from an earlier window are dropped.
std::deque<std::function<void()>> g_steps;
WNDPROC g_windowProc = nullptr;
bool g_closeAfterSteps = true;

// The main window, subclassed: kStep runs the next step, then asks for the one after it
// (or closes the window when none is left, unless the test closes it otherwise).
LRESULT CALLBACK stepProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg != kStep) return CallWindowProcW(g_windowProc, hwnd, msg, wp, lp);
  if (!g_steps.empty()) {
    // The step leaves the queue before it runs, so it may append further steps itself; the check
    // below then finds them and keeps the chain going.
    auto step = std::move(g_steps.front());
    g_steps.pop_front();
    step();
  }
  if (!g_steps.empty()) {
    // Posted rather than looped, so the next step queues up behind whatever this one posted. A
    // step can post WM_CLOSE and leave it to the following step to check the outcome.
    PostMessageW(hwnd, kStep, 0, 0);
  } else if (g_closeAfterSteps) {
    PostMessageW(hwnd, WM_CLOSE, 0, 0);
  }
  return 0;
}

std::wstring text(HWND h) {
  wchar_t buf[1024];
  int n = GetWindowTextW(h, buf, 1024);
  // GetWindowTextW returns the length without the terminator, and 0 for an empty text or a
  // failure; both come back as an empty string. Texts over 1023 units are cut.
  return std::wstring(buf, n > 0 ? n : 0);
}

std::wstring className(HWND h) {
  wchar_t buf[256];
  int n = GetClassNameW(h, buf, 256);
  return std::wstring(buf, n > 0 ? n : 0);
}

std::wstring wideOf(std::string_view s) { return *wide(s); }

// The control's rectangle in its parent's client area.
window::Rect placeOf(HWND control) {
  RECT r;
  GetWindowRect(control, &r);
  // GetWindowRect answers in screen coordinates. The RECT is passed as two POINTs, its top left
  // and bottom right corners, and both are moved into the parent's client area before width and
  // height are taken.
  MapWindowPoints(HWND_DESKTOP, GetParent(control), reinterpret_cast<POINT*>(&r), 2);
  return {r.left, r.top, r.right - r.left, r.bottom - r.top};
}

class WindowTest : public ::testing::Test {
 protected:
  WindowTest() {
    // Both halves come from the same CancelContext, so a cancellation made through w.cancel can be
    // seen in w.ctx.done().
    w.ctx = ctx.context;
    w.cancel = ctx.cancel;
    w.onSubmit = [this] { ++submits; };
  }

  // Runs the window through the steps; the window's result.
  Error run(std::vector<std::function<void()>> steps, bool closeAfterSteps = true) {
    g_steps.assign(steps.begin(), steps.end());
    g_closeAfterSteps = closeAfterSteps;
    // runWindow calls this function once w.hwnd exists. The procedure is swapped before the first
    // kStep is posted, because only stepProc knows that message; the null error lets the window
    // carry on.
    return runWindow(w, [&]() -> Error {
      g_windowProc =
          reinterpret_cast<WNDPROC>(SetWindowLongPtrW(w.hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(stepProc)));
      PostMessageW(w.hwnd, kStep, 0, 0);
      return nullptr;
    });
  }

  // Ties a layout slot to the handle kept in NativeWindow, so a test can check that the control
  // found on screen is the one the launcher will use for that slot.
  HWND controlAt(Slot slot) {
    switch (slot) {
      case Slot::UserLabel: return w.userLabel;
      case Slot::PassLabel: return w.passLabel;
      case Slot::Username: return w.username;
      case Slot::Password: return w.password;
      case Slot::Show: return w.show;
      case Slot::Enter: return w.enter;
      case Slot::Heading: return w.heading;
      case Slot::ContextLine: return w.contextLine;
      case Slot::Progress: return w.progress;
      case Slot::Status: return w.status;
    }
    return nullptr;
  }

  // Changes the model only. Nothing on screen follows until render(w) is called, which some steps
  // leave out on purpose.
  void setState(std::string_view state, bool retryable = false) {
    w.model.State = state;
    w.model.Retryable = retryable;
    w.model.Message = "mensaje";
  }

  CancelContext ctx = withCancel(background());
  NativeWindow w;
  int submits = 0;
};

TEST_F(WindowTest, ClassTitleStyleAndClientArea) {
  EXPECT_FALSE(run({[&] {
    EXPECT_EQ(className(w.hwnd), L"NimbarocaAlphaWindow");
    EXPECT_EQ(text(w.hwnd), L"Nimbaroca Rirev");
    // The system adds the visible and clip-siblings bits to any shown top-level window.
    const DWORD style = GetWindowLongW(w.hwnd, GWL_STYLE) & ~(WS_VISIBLE | WS_CLIPSIBLINGS);
    EXPECT_EQ(style, 0x00CA0000u) << std::hex << style;
    EXPECT_TRUE(IsWindowVisible(w.hwnd));

    const unsigned dpi = windowDPI(w.hwnd);
    // When the variable is not set, whatever DPI the system gives is accepted. When it is set,
    // this check stops a run meant for another DPI from passing at the default one.
    const std::wstring expected = testing::environmentVariable(L"ALPHA_WINDOW_TEST_DPI");
    if (!expected.empty()) {
      EXPECT_EQ(dpi, std::stoul(expected));
    }
    RECT client;
    GetClientRect(w.hwnd, &client);
    EXPECT_EQ(client.right - client.left, window::scale(480, dpi)) << "dpi " << dpi;
    EXPECT_EQ(client.bottom - client.top, window::scale(458, dpi)) << "dpi " << dpi;
    // The window can neither be resized nor maximised.
    EXPECT_EQ(GetWindowLongW(w.hwnd, GWL_STYLE) & (WS_THICKFRAME | WS_MAXIMIZEBOX), 0);
  }}));
}

TEST_F(WindowTest, TenControlsInTabOrderWithClassTextStyleIdAndPlace) {
  w.model.State = "updating";  // the bar is visible; the fields are disabled
  w.model.Message = "Actualizando…";
  EXPECT_FALSE(run({[&] {
    const unsigned dpi = windowDPI(w.hwnd);
    // Walks the real sibling chain beside the layout table. Dialog keyboard navigation follows
    // that sibling order, so a control created out of turn fails here even if its place is right.
    HWND child = GetWindow(w.hwnd, GW_CHILD);
    for (const window::ControlLayout& entry : window::controls()) {
      SCOPED_TRACE(std::string(entry.className) + " " + std::string(entry.text));
      ASSERT_NE(child, nullptr);
      EXPECT_EQ(child, controlAt(entry.slot));
      EXPECT_EQ(_wcsicmp(className(child).c_str(), wideOf(entry.className).c_str()), 0) << className(child).c_str();
      // The status line shows the model's message; the other controls show the text of their
      // layout entry.
      const std::string_view want = entry.slot == Slot::Status ? std::string_view("Actualizando…") : entry.text;
      EXPECT_EQ(text(child), wideOf(want));
      DWORD wantStyle = window::kChildStyle | entry.extraStyle;
      if (entry.className == "EDIT") {
        // The edit control takes the border bit out of its style and draws the border
        // itself (as a client edge on Windows).
        wantStyle &= ~WS_BORDER;
      }
      // The state chosen above disables the fields, so that bit is left out. WS_VISIBLE is still
      // compared, which is why the state must be one that shows the bar.
      const DWORD style = GetWindowLongW(child, GWL_STYLE) & ~WS_DISABLED;
      EXPECT_EQ(style, wantStyle) << std::hex << style;
      EXPECT_EQ(GetDlgCtrlID(child), entry.id);
      EXPECT_EQ(placeOf(child), window::scale(entry.place, dpi)) << "dpi " << dpi;
      child = GetWindow(child, GW_HWNDNEXT);
    }
    EXPECT_EQ(child, nullptr) << "more than ten controls";

    EXPECT_EQ(send(w.username, EM_GETLIMITTEXT, 0, 0), 64);
    EXPECT_EQ(send(w.password, EM_GETLIMITTEXT, 0, 0), 256);
  }}));
}

TEST_F(WindowTest, TheFormOpensWithTheFocusOnTheUserName) {
  w.model.State = "credentials";
  w.model.Message = "";
  // GetFocus answers for the calling thread, so it has to be asked inside a step, on the window's
  // own thread.
  EXPECT_FALSE(run({[&] { EXPECT_EQ(GetFocus(), w.username); }}));
}

TEST_F(WindowTest, RenderEnablesLabelsAndShowsProgressByState) {
  // The two "credentials" rows differ only in busy: idle opens the fields and the button, busy
  // shuts them all. "failed" opens the button alone, and only when a retry is possible; that is
  // also the one case where its label changes.
  struct Case {
    std::string_view state;
    bool retryable;
    bool busy;
    bool fields;
    bool enter;
    const wchar_t* button;
    bool bar;
  } cases[] = {
      {"checking", false, true, false, false, L"Entrar", false},
      {"updating", false, true, false, false, L"Entrar", true},
      {"credentials", false, false, true, true, L"Entrar", false},
      {"credentials", false, true, false, false, L"Entrar", false},
      {"enrolling", false, true, false, false, L"Entrar", false},
      {"running", false, true, false, false, L"Entrar", false},
      {"failed", true, false, false, true, L"Reintentar", false},
      {"failed", false, false, false, false, L"Entrar", false},
  };
  std::vector<std::function<void()>> steps;
  for (const Case& c : cases) {
    // The row is captured by value because the steps run later, inside run(), when the loop
    // variable is gone.
    steps.push_back([&, c] {
      SCOPED_TRACE(std::string(c.state) + (c.retryable ? " retryable" : "") + (c.busy ? " busy" : ""));
      setState(c.state, c.retryable);
      w.busy = c.busy;
      render(w);
      EXPECT_EQ(text(w.status), L"mensaje");
      EXPECT_EQ(IsWindowEnabled(w.username) != 0, c.fields);
      EXPECT_EQ(IsWindowEnabled(w.password) != 0, c.fields);
      EXPECT_EQ(IsWindowEnabled(w.show) != 0, c.fields);
      EXPECT_EQ(IsWindowEnabled(w.enter) != 0, c.enter);
      EXPECT_EQ(text(w.enter), c.button);
      EXPECT_EQ(IsWindowVisible(w.progress) != 0, c.bar);
    });
  }
  // The window is closed after the last step, and a busy window would wait for a kWorkerEnded that
  // nothing posts here. Clearing the flag keeps run() from hanging whichever row the table ends
  // with.
  steps.push_back([&] { w.busy = false; });
  EXPECT_FALSE(run(steps));
}

TEST_F(WindowTest, ProgressBarPositionInThousandths) {
  // The position is files * 1000 / fileTotal rounded down: 1 of 3 gives 333. The rows share one
  // window and their order matters, since 0 of 0 must leave the 333 set by the row before it. The
  // last row checks that the bar can also go back, from 1000 to 0.
  struct Case {
    int64_t files;
    int64_t fileTotal;
    int want;
  } cases[] = {
      {1, 2, 500},  {1, 3, 333}, {0, 0, 333},  // no total: the bar keeps its position
      {9, 9, 1000}, {0, 5, 0},
  };
  std::vector<std::function<void()>> steps;
  for (const Case& c : cases) {
    steps.push_back([&, c] {
      SCOPED_TRACE(std::to_string(c.files) + "/" + std::to_string(c.fileTotal));
      setState("updating");
      w.files = c.files;
      w.fileTotal = c.fileTotal;
      render(w);
      PBRANGE range{};
      send(w.progress, PBM_GETRANGE, FALSE, reinterpret_cast<LPARAM>(&range));
      EXPECT_EQ(range.iLow, 0);
      EXPECT_EQ(range.iHigh, 1000);
      EXPECT_EQ(send(w.progress, PBM_GETPOS, 0, 0), c.want);
    });
  }
  EXPECT_FALSE(run(steps));
}

TEST_F(WindowTest, ShowPasswordFlipsOnlyInAnIdleForm) {
  auto passwordChar = [&] { return send(w.password, EM_GETPASSWORDCHAR, 0, 0); };
  auto click = [&] {
    // Sent straight to the main window instead of clicking the box, so the box's own enabled state
    // plays no part and the handler has to refuse the click by itself.
    send(w.hwnd, WM_COMMAND, MAKEWPARAM(window::kShowId, BN_CLICKED), reinterpret_cast<LPARAM>(w.show));
  };
  EXPECT_FALSE(run({
      [&] {
        setState("credentials");
        render(w);
        // The initial mask character only has to be non-zero; once the text has been shown and
        // hidden again it must be exactly '*'.
        const LRESULT hidden = passwordChar();
        EXPECT_NE(hidden, 0);
        click();
        EXPECT_EQ(passwordChar(), 0);
        EXPECT_TRUE(w.visible);
        click();
        EXPECT_EQ(passwordChar(), '*');
        EXPECT_FALSE(w.visible);
      },
      [&] {
        // A worker runs: the click changes nothing.
        w.busy = true;
        click();
        EXPECT_EQ(passwordChar(), '*');
        w.busy = false;
        // Outside the form, neither.
        setState("failed", true);
        click();
        EXPECT_EQ(passwordChar(), '*');
        EXPECT_FALSE(w.visible);
      },
  }));
}

TEST_F(WindowTest, CloseWhileBusyWaitsForTheWorker) {
  bool destroyed = false;
  EXPECT_FALSE(run({
      [&] {
        setState("updating");
        w.busy = true;
        render(w);
        SetWindowTextW(w.password, L"secreto");
        // The next step is posted behind this message, so it finds the close request already
        // handled.
        PostMessageW(w.hwnd, WM_CLOSE, 0, 0);
      },
      [&] {
        EXPECT_TRUE(IsWindow(w.hwnd));
        EXPECT_TRUE(w.closing);
        EXPECT_TRUE(w.ctx.done());
        EXPECT_EQ(text(w.status), L"Cerrando...");
        EXPECT_FALSE(IsWindowEnabled(w.enter));
        EXPECT_EQ(text(w.password), L"");
        // The worker ends: only now does the window go.
        w.busy = false;
        HWND hwnd = w.hwnd;
        PostMessageW(hwnd, kWorkerEnded, 0, 0);
        // This step's kStep lands behind kWorkerEnded. By then the window is destroyed and its
        // pending messages go with it, so the step stays in g_steps until the next run() replaces
        // the list.
        g_steps.push_back([&, hwnd] { destroyed = !IsWindow(hwnd); });
      },
  }));
  // The last step never ran: the window was gone before it.
  EXPECT_FALSE(destroyed);
  EXPECT_FALSE(IsWindow(w.hwnd));
}

TEST_F(WindowTest, WorkerEndedWithoutACloseRequestKeepsTheWindow) {
  EXPECT_FALSE(run({
      [&] { PostMessageW(w.hwnd, kWorkerEnded, 0, 0); },
      [&] { EXPECT_TRUE(IsWindow(w.hwnd)); },
  }));
}

// Counts the Enter key-downs that reach a control's own procedure.
WNDPROC g_controlProc = nullptr;
int g_enterSeen = 0;
// Counts both messages because either one reaching the control means the key was not held back. In
// WM_CHAR the wParam is a character code, and Enter's equals VK_RETURN.
LRESULT CALLBACK countingProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if ((msg == WM_KEYDOWN || msg == WM_CHAR) && wp == VK_RETURN) ++g_enterSeen;
  return CallWindowProcW(g_controlProc, hwnd, msg, wp, lp);
}

TEST_F(WindowTest, EnterSubmitsOnceFromThePasswordAndTheButtonOnly) {
  struct Case {
    const char* name;
    Slot target;
    int submits;
  } cases[] = {
      {"password", Slot::Password, 1},
      {"main button", Slot::Enter, 1},
      {"user name", Slot::Username, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    submits = 0;
    g_enterSeen = 0;
    // Each row runs a whole window from creation to close, so it needs a new NativeWindow and a
    // context that has not been cancelled. The assignment also drops onSubmit, which is why it is
    // set again.
    w = NativeWindow();
    auto fresh = withCancel(background());
    w.ctx = fresh.context;
    w.cancel = fresh.cancel;
    w.onSubmit = [this] { ++submits; };
    EXPECT_FALSE(run({
        [&] {
          setState("credentials");
          render(w);
          HWND target = controlAt(c.target);
          SetFocus(target);
          g_controlProc = reinterpret_cast<WNDPROC>(
              SetWindowLongPtrW(target, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(countingProc)));
          // Posted, not sent: a posted key passes through the window's message loop, where it can
          // be taken before it is dispatched. A sent one would go directly to countingProc and
          // skip that path.
          PostMessageW(target, WM_KEYDOWN, VK_RETURN, 0x001C0001);
        },
        [&] { SetWindowLongPtrW(controlAt(c.target), GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(g_controlProc)); },
    }));
    EXPECT_EQ(submits, c.submits);
    // In the user name field Enter submits nothing, and whether the key reaches the control is
    // left open.
    if (c.submits > 0) {
      EXPECT_EQ(g_enterSeen, 0) << "the key went on to the control";
    }
  }
}

TEST_F(WindowTest, TheMainButtonSubmits) {
  EXPECT_FALSE(run({[&] {
    setState("credentials");
    render(w);
    // BM_CLICK makes the button notify its parent as a real click would. It is sent, so the
    // submission has been counted before the step returns.
    send(w.enter, BM_CLICK, 0, 0);
  }}));
  EXPECT_EQ(submits, 1);
}

TEST_F(WindowTest, ToneColoursOfTheStatusLine) {
  struct Case {
    alphaplan::Tone tone;
    COLORREF status;
  } cases[] = {
      {alphaplan::kToneNeutral, RGB(72, 72, 72)},
      {alphaplan::kToneError, RGB(160, 32, 32)},
      {alphaplan::kToneSuccess, RGB(32, 104, 50)},
  };
  EXPECT_FALSE(run({[&] {
    // The handler sets its colours on the device context it is given, so they can be read back
    // from this one without painting anything.
    HDC dc = GetDC(w.hwnd);
    for (const Case& c : cases) {
      SCOPED_TRACE(int(c.tone));
      // Set without a render: the colour must follow the tone held in the model when the message
      // arrives.
      w.model.Tone = c.tone;
      EXPECT_EQ(send(w.hwnd, WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(w.status)),
                reinterpret_cast<LRESULT>(w.brush));
      EXPECT_EQ(GetTextColor(dc), c.status);
      EXPECT_EQ(GetBkColor(dc), RGB(255, 255, 255));
      // Every other control stays neutral whatever the tone.
      send(w.hwnd, WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(w.contextLine));
      EXPECT_EQ(GetTextColor(dc), RGB(72, 72, 72));
      send(w.hwnd, WM_CTLCOLORBTN, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(w.show));
      EXPECT_EQ(GetTextColor(dc), RGB(72, 72, 72));
    }
    ReleaseDC(w.hwnd, dc);
  }}));
}

TEST_F(WindowTest, DPIChangeKeepsTheCornerAndRemakesTheFonts) {
  EXPECT_FALSE(run({[&] {
    const unsigned dpi = windowDPI(w.hwnd);
    SetWindowPos(w.hwnd, nullptr, 40, 30, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    RECT before;
    GetWindowRect(w.hwnd, &before);
    const HFONT oldBody = w.font;
    const HFONT oldHeading = w.headingFont;
    // The suggested rectangle is elsewhere and of another size: it must not be used.
    RECT suggested{500, 400, 900, 700};
    // The DPI announced is the one the window already has, so the test works at any DPI. Even so
    // the handler must set the size from outerSize and make new fonts.
    send(w.hwnd, WM_DPICHANGED, MAKEWPARAM(dpi, dpi), reinterpret_cast<LPARAM>(&suggested));
    RECT after;
    GetWindowRect(w.hwnd, &after);
    EXPECT_EQ(after.left, before.left);
    EXPECT_EQ(after.top, before.top);
    const SIZE size = outerSize(dpi);
    EXPECT_EQ(after.right - after.left, size.cx);
    EXPECT_EQ(after.bottom - after.top, size.cy);
    EXPECT_NE(w.font, nullptr);
    EXPECT_NE(w.headingFont, nullptr);
    EXPECT_NE(w.font, oldBody);
    EXPECT_NE(w.headingFont, oldHeading);
    // The old fonts were deleted; the new ones are on the controls.
    EXPECT_EQ(GetObjectType(oldBody), 0u);
    EXPECT_EQ(GetObjectType(oldHeading), 0u);
    EXPECT_EQ(reinterpret_cast<HFONT>(send(w.password, WM_GETFONT, 0, 0)), w.font);
    EXPECT_EQ(reinterpret_cast<HFONT>(send(w.heading, WM_GETFONT, 0, 0)), w.headingFont);
    LOGFONTW lf{};
    GetObjectW(w.font, sizeof(lf), &lf);
    EXPECT_EQ(lf.lfHeight, window::bodyFont(dpi).height);
    EXPECT_STREQ(lf.lfFaceName, L"Segoe UI");
  }}));
}

TEST_F(WindowTest, WorkerEventsReachTheModelInOrder) {
  ManualClock clock;
  LogCapture log(clock);
  w.clock = &clock;
  w.busy = true;
  std::thread worker;
  EXPECT_FALSE(run({[&] {
                     // The step only starts the worker and returns. The window thread must get
                     // back to its message loop, because draining the queue there is what lets the
                     // blocked worker go on.
                     Poster p = poster(w);
                     HWND hwnd = w.hwnd;
                     // More events than the queue holds, from another thread: the worker waits for the
                     // window to drain, and nothing is lost or reordered.
                     worker = std::thread([p, hwnd] {
                       auto named = [](const char* name) {
                         UiEvent ev;
                         ev.event = name;
                         return ev;
                       };
                       for (int i = 0; i < 100; ++i) p.post(named("grant"));
                       p.post(named("patch"));
                       p.post(named("ready"));
                       UiEvent last;
                       last.event = "need_credentials";
                       last.finished = true;
                       p.post(last);
                       p.stop();
                       // Posted after the last event and after stop(), so the window is told of
                       // the end only when the worker has nothing more to hand over.
                       PostMessageW(hwnd, kWorkerEnded, 0, 0);
                     });
                     w.closing = true;  // the window goes once the worker has ended
                   }},
                   /*closeAfterSteps=*/false));
  // Joined only after run() returns. Joining inside the step would block the window thread while
  // the worker waits for it to empty the queue, and neither would move.
  worker.join();
  EXPECT_EQ(w.model.State, alphaplan::kStateCredentials);
  EXPECT_FALSE(w.busy);
  auto lines = log.messages();
  // 103 events give 102 lines: 100 for "grant", one for "need_credentials", and a single
  // "updating" from "patch" and "ready" together.
  ASSERT_EQ(lines.size(), 102u);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(lines[i], "estado=checking") << i;
  EXPECT_EQ(lines[100], "estado=updating");
  EXPECT_EQ(lines[101], "estado=credentials");
}

TEST_F(WindowTest, AStartErrorEndsTheWindowAndClosesTheLock) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE copy = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS));
  // The window takes ownership of the duplicate and must close it. The test keeps the original
  // handle and closes that one itself, so the two never get mixed up.
  w.lock = copy;
  const Error refused = Error::make("handshake refused");
  HWND seen = nullptr;
  Error err = runWindow(w, [&]() -> Error {
    // Noted while the window exists, so the check after runWindow can show that this very window
    // was destroyed.
    seen = w.hwnd;
    return refused;
  });
  EXPECT_EQ(err, refused);
  EXPECT_FALSE(IsWindow(seen));
  EXPECT_EQ(w.lock, nullptr);
  DWORD flags = 0;
  // GetHandleInformation fails on a closed handle, which is how the test learns that the duplicate
  // is gone.
  EXPECT_FALSE(GetHandleInformation(copy, &flags)) << "the lock handle is still open";
  CloseHandle(event);

  // The thread can run the next window: the class is free again and no quit is pending.
  NativeWindow next;
  EXPECT_FALSE(runWindow(next, [&]() -> Error {
    PostMessageW(next.hwnd, WM_CLOSE, 0, 0);
    return nullptr;
  }));
}

TEST_F(WindowTest, HousekeepingIsAwaitedAfterTheContextIsCancelled) {
  w.build.updateKeyHex = "ab";
  std::atomic<bool> sawCancel{false};
  std::atomic<bool> ended{false};
  // The predicate is never true and nobody notifies the condition variable, so only a cancelled
  // context ends the wait. If the window waited for this function before cancelling, run() would
  // never return; if it did not wait at all, ended could still be false below.
  w.housekeeping = [&](const Context& hctx, const std::string&) {
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock lock(mu);
    ignoreError(waitUntil(hctx, lock, cv, [] { return false; }));  // only the cancellation ends it
    sawCancel = hctx.done();
    ended = true;
  };
  EXPECT_FALSE(run({[&] {
    UiEvent ev;
    ev.event = "need_credentials";
    ev.finished = true;
    // The event is queued and drained by hand on the window thread, so the housekeeping has been
    // started by the time retention is checked on the next line. The window then closes with that
    // work still running.
    ASSERT_TRUE(w.queue->tryPush(ev));
    drain(w);
    EXPECT_TRUE(w.retention.valid());
  }}));
  // The flags are atomic because the housekeeping sets them away from the test's own flow. It also
  // holds references to these locals, so it must have finished before the test returns.
  EXPECT_TRUE(ended);
  EXPECT_TRUE(sawCancel);
}

}  // namespace
}  // namespace alpha
