#include "launcher/window_windows.h"

#include <commctrl.h>

#include <future>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/wide.h"
#include "launcher/account.h"
#include "launcher/bootstrap.h"
#include "launcher/device.h"
#include "platform/windows/system_library_windows.h"

namespace alpha {
namespace {

using window::Slot;

// The one window of the process, for the window procedure. Set before the class is
// registered, cleared when runWindow returns; touched by the window thread alone.
NativeWindow* g_window = nullptr;

constexpr UINT kTimerBootHealth = 1;
// DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2.
const auto kPerMonitorV2 = reinterpret_cast<DPI_AWARENESS_CONTEXT>(static_cast<intptr_t>(-4));

HWND& handle(NativeWindow& w, Slot slot) {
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
    case Slot::Status: break;
  }
  return w.status;
}

COLORREF colour(window::Colour c) { return RGB(c.red, c.green, c.blue); }

// Functions of user32 newer than the oldest system the launcher runs on, and comctl32's,
// which is not a KnownDLL: found by name, null when missing.
template <class Fn>
Fn optionalFunction(const wchar_t* library, const char* name) {
  auto fn = platform::win::systemFunction<Fn>(library, name);
  return fn ? *fn : nullptr;
}

HFONT createFont(window::FontStyle style) {
  auto face = wide(window::kFontFace);
  if (!face) return nullptr;
  return CreateFontW(style.height, 0, 0, 0, style.weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                     CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, 0, face->c_str());
}

template <class Handle>
void deleteObject(Handle& h) {
  if (h != nullptr) DeleteObject(h);
  h = nullptr;
}

void setFont(HWND control, HFONT font) { send(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE); }

// The controls that take the body font: all but the heading and the progress bar.
std::vector<HWND> bodyControls(NativeWindow& w) {
  return {w.username, w.password, w.show, w.enter, w.status, w.userLabel, w.passLabel, w.contextLine};
}

Error createControls(NativeWindow& w) {
  for (const window::ControlLayout& entry : window::controls()) {
    if (entry.slot == Slot::Progress) {
      INITCOMMONCONTROLSEX icc{sizeof(INITCOMMONCONTROLSEX), ICC_PROGRESS_CLASS};
      using InitFn = BOOL(WINAPI*)(const INITCOMMONCONTROLSEX*);
      if (auto init = optionalFunction<InitFn>(L"comctl32.dll", "InitCommonControlsEx")) init(&icc);
    }
    const std::string_view text = entry.slot == Slot::Status ? std::string_view(w.model.Message) : entry.text;
    handle(w, entry.slot) = control(entry.className, text, entry.extraStyle, w.hwnd, entry.id);
  }
  for (HWND h : {w.username, w.password, w.show, w.enter, w.status, w.heading, w.contextLine, w.progress}) {
    if (h == nullptr) return Error::make("no se pudieron crear controles Win32");
  }
  send(w.username, EM_LIMITTEXT, window::kUsernameLimit, 0);
  send(w.password, EM_LIMITTEXT, window::kPasswordLimit, 0);
  HGDIOBJ gui = GetStockObject(DEFAULT_GUI_FONT);
  for (HWND h : {w.username, w.password, w.show, w.enter, w.status, w.userLabel, w.passLabel}) {
    if (h != nullptr) send(h, WM_SETFONT, reinterpret_cast<WPARAM>(gui), TRUE);
  }
  return nullptr;
}

// Waits for the housekeeping task and lets go of what the window held, on every way out
// of runWindow.
void finish(NativeWindow& w, const wchar_t* className, HINSTANCE module) {
  if (w.retention.valid()) {
    if (w.cancel) w.cancel();
    w.retention.wait();
  }
  if (w.lock != nullptr) {
    CloseHandle(w.lock);
    w.lock = nullptr;
  }
  // A window that failed to come up still holds what was made for it.
  if (w.hwnd != nullptr && IsWindow(w.hwnd)) DestroyWindow(w.hwnd);
  deleteObject(w.brush);
  // Destroying the window posted the quit message; it must not end the next loop of
  // this thread.
  MSG quit;
  PeekMessageW(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE);
  UnregisterClassW(className, module);
  g_window = nullptr;
}

void startHousekeeping(NativeWindow& w) {
  if (!w.housekeeping) return;
  w.retention =
      std::async(std::launch::async, [fn = w.housekeeping, ctx = w.ctx, root = w.root] { fn(ctx, root); }).share();
}

void onClose(NativeWindow& w) {
  w.closing = true;
  if (w.cancel) w.cancel();
  clearSecretControl(w.password);
  if (w.busy) {
    textControl(w.status, window::kClosingText);
    EnableWindow(w.enter, FALSE);
    return;
  }
  DestroyWindow(w.hwnd);
}

void onTogglePassword(NativeWindow& w) {
  if (!window::mayTogglePassword(w.model, w.busy)) return;
  w.visible = !w.visible;
  send(w.password, EM_SETPASSWORDCHAR, w.visible ? 0 : '*', 0);
  InvalidateRect(w.password, nullptr, TRUE);
}

void onDPIChanged(NativeWindow& w, unsigned dpi) {
  RECT r{};
  GetWindowRect(w.hwnd, &r);
  const SIZE size = outerSize(dpi);
  // The rectangle the system suggests is not used: the top-left corner stays put.
  SetWindowPos(w.hwnd, nullptr, r.left, r.top, size.cx, size.cy, SWP_NOZORDER | SWP_NOACTIVATE);
  layout(w);
}

LRESULT onCtlColor(NativeWindow& w, HDC dc, HWND control) {
  SetTextColor(dc, colour(control == w.status ? window::toneColour(w.model.Tone) : window::kNeutralText));
  SetBkColor(dc, colour(window::kBackground));
  return reinterpret_cast<LRESULT>(w.brush);
}

}  // namespace

LRESULT send(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) { return SendMessageW(hwnd, msg, wp, lp); }

void textControl(HWND hwnd, std::string_view text) {
  auto w = wide(text);
  SetWindowTextW(hwnd, w ? w->c_str() : L"");
}

HWND control(std::string_view className, std::string_view text, DWORD style, HWND parent, int id) {
  auto cls = wide(className);
  auto txt = wide(text);
  if (!cls || !txt) return nullptr;
  return CreateWindowExW(0, cls->c_str(), txt->c_str(), window::kChildStyle | style, 0, 0, 100, 25, parent,
                         reinterpret_cast<HMENU>(static_cast<intptr_t>(id)), GetModuleHandleW(nullptr), nullptr);
}

std::string readControl(HWND hwnd) {
  const int n = GetWindowTextLengthW(hwnd);
  if (n <= 0 || n > window::kMaxControlText) return {};
  std::vector<wchar_t> buf(static_cast<size_t>(n) + 1);
  const int got = GetWindowTextW(hwnd, buf.data(), n + 1);
  // narrow sizes its result once, so no growing copy of the text is left behind.
  std::string out = got > 0 ? narrow(std::wstring_view(buf.data(), static_cast<size_t>(got))) : std::string();
  SecureZeroMemory(buf.data(), buf.size() * sizeof(wchar_t));
  return out;
}

void clearSecretControl(HWND hwnd) {
  const int n = GetWindowTextLengthW(hwnd);
  if (n > 0) {
    // Same length: the control keeps its buffer and writes the filler over the text.
    const std::wstring filler(static_cast<size_t>(n), L'*');
    SetWindowTextW(hwnd, filler.c_str());
  }
  SetWindowTextW(hwnd, L"");
}

namespace {

// Zeroes the whole buffer, not only the text now in it: a shorter text may have followed
// a longer one.
void wipeCapacity(std::string& s) {
  s.resize(s.capacity());
  wipe(s);
  s.clear();
}

void readInto(HWND hwnd, std::string& out) {
  std::string text = readControl(hwnd);
  out.assign(text);
  wipeCapacity(text);
}

}  // namespace

SignIn::~SignIn() {
  wipeCapacity(user);
  wipeCapacity(password);
}

std::unique_ptr<SignIn> readSignIn(HWND user, HWND password) {
  auto s = std::make_unique<SignIn>();
  readInto(user, s->user);
  readInto(password, s->password);
  return s;
}

unsigned windowDPI(HWND hwnd) {
  UINT dpi = 0;
  if (hwnd != nullptr) {
    using Fn = UINT(WINAPI*)(HWND);
    if (auto fn = optionalFunction<Fn>(L"user32.dll", "GetDpiForWindow")) dpi = fn(hwnd);
  } else {
    using Fn = UINT(WINAPI*)();
    if (auto fn = optionalFunction<Fn>(L"user32.dll", "GetDpiForSystem")) dpi = fn();
  }
  return dpi == 0 ? window::kBaseDPI : dpi;
}

SIZE outerSize(unsigned dpi) {
  RECT r{0, 0, window::scale(window::kClientWidth, dpi), window::scale(window::kClientHeight, dpi)};
  using Fn = BOOL(WINAPI*)(RECT*, DWORD, BOOL, DWORD, UINT);
  if (auto fn = optionalFunction<Fn>(L"user32.dll", "AdjustWindowRectExForDpi")) {
    fn(&r, window::kWindowStyle, FALSE, 0, dpi);
  } else {
    AdjustWindowRectEx(&r, window::kWindowStyle, FALSE, 0);
  }
  return {r.right - r.left, r.bottom - r.top};
}

void showMainWindow(HWND hwnd) {
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  GetStartupInfoW(&si);
  // The first ShowWindow of a process follows the show command it was started with.
  ShowWindow(hwnd, SW_SHOWNORMAL);
  if ((si.dwFlags & STARTF_USESHOWWINDOW) != 0 && si.wShowWindow == SW_HIDE && !IsWindowVisible(hwnd)) {
    ShowWindow(hwnd, SW_SHOWNORMAL);
  }
}

void layout(NativeWindow& w) {
  const unsigned dpi = windowDPI(w.hwnd);
  for (const window::ControlLayout& entry : window::controls()) {
    const window::Rect r = window::scale(entry.place, dpi);
    MoveWindow(handle(w, entry.slot), r.x, r.y, r.width, r.height, TRUE);
  }
  if (HFONT body = createFont(window::bodyFont(dpi))) {
    for (HWND h : bodyControls(w)) setFont(h, body);
    if (w.font != nullptr) DeleteObject(w.font);
    w.font = body;
  }
  if (HFONT headingFont = createFont(window::headingFont(dpi))) {
    setFont(w.heading, headingFont);
    if (w.headingFont != nullptr) DeleteObject(w.headingFont);
    w.headingFont = headingFont;
  }
}

void render(NativeWindow& w) {
  const window::View v = window::view(w.model, w.busy, w.files, w.fileTotal);
  textControl(w.status, v.status);
  for (HWND h : {w.username, w.password, w.show}) EnableWindow(h, v.fieldsEnabled);
  EnableWindow(w.enter, v.enterEnabled);
  textControl(w.enter, v.buttonText);
  ShowWindow(w.progress, v.progressVisible ? SW_SHOW : SW_HIDE);
  send(w.progress, PBM_SETRANGE32, 0, window::kProgressRange);
  if (v.progressPosition) send(w.progress, PBM_SETPOS, static_cast<WPARAM>(*v.progressPosition), 0);
  InvalidateRect(w.hwnd, nullptr, TRUE);
}

void drain(NativeWindow& w) {
  while (auto ev = w.queue->tryPop()) {
    const Applied step = applyEvent(w, *ev, w.build);
    if (step.startHousekeeping) startHousekeeping(w);
    if (step.endWindow) {
      if (w.cancel) w.cancel();
      DestroyWindow(w.hwnd);
      return;
    }
    render(w);
    if (step.focus == Applied::Focus::Username) SetFocus(w.username);
    if (step.focus == Applied::Focus::Password) SetFocus(w.password);
  }
}

Poster poster(NativeWindow& w) {
  HWND hwnd = w.hwnd;
  return newPoster(
      w.ctx, w.queue, [hwnd] { PostMessageW(hwnd, kEventsWaiting, 0, 0); }, *w.clock);
}

LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  NativeWindow* w = g_window;
  if (w == nullptr || (w->hwnd != nullptr && hwnd != w->hwnd)) return DefWindowProcW(hwnd, msg, wp, lp);
  switch (msg) {
    case WM_DESTROY:
      deleteObject(w->headingFont);
      deleteObject(w->brush);
      deleteObject(w->font);
      PostQuitMessage(0);
      return 0;
    case WM_CLOSE: onClose(*w); return 0;
    case WM_COMMAND:
      if (LOWORD(wp) == window::kShowId) {
        onTogglePassword(*w);
      } else if (LOWORD(wp) == window::kEnterId) {
        if (w->onSubmit) w->onSubmit();
      }
      return 0;
    case WM_TIMER:
      if (wp == kTimerBootHealth && w->onTimer) w->onTimer();
      return 0;
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORSTATIC: return onCtlColor(*w, reinterpret_cast<HDC>(wp), reinterpret_cast<HWND>(lp));
    case WM_DPICHANGED: onDPIChanged(*w, LOWORD(wp)); return 0;
    case kEventsWaiting: drain(*w); return 0;
    case kWorkerEnded:
      if (w->closing) DestroyWindow(hwnd);
      return 0;
    default: return DefWindowProcW(hwnd, msg, wp, lp);
  }
}

Error runWindow(NativeWindow& w, const std::function<Error()>& start) {
  // Win32 windows belong to the thread that creates them: this thread runs the window
  // until runWindow returns, so it is already bound.
  g_window = &w;
  using AwarenessFn = BOOL(WINAPI*)(DPI_AWARENESS_CONTEXT);
  if (auto aware = optionalFunction<AwarenessFn>(L"user32.dll", "SetProcessDpiAwarenessContext")) {
    aware(kPerMonitorV2);  // refused when the manifest has set it already; either way it is set
  }
  HINSTANCE module = GetModuleHandleW(nullptr);
  const SIZE size = outerSize(windowDPI(nullptr));
  auto className = wide(window::kClassName);
  auto title = wide(window::kTitle);

  struct Finish {
    NativeWindow& w;
    const wchar_t* className;
    HINSTANCE module;
    ~Finish() { finish(w, className, module); }
  } finishOnReturn{w, className->c_str(), module};

  w.brush = CreateSolidBrush(colour(window::kBackground));
  if (w.brush == nullptr) return Error::make("no se pudo crear fondo Win32");

  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = windowProc;
  wc.hInstance = module;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = w.brush;
  wc.lpszClassName = className->c_str();
  if (RegisterClassExW(&wc) == 0) return win32Error(GetLastError(), "RegisterClassExW");

  w.hwnd = CreateWindowExW(0, className->c_str(), title->c_str(), window::kWindowStyle, CW_USEDEFAULT, CW_USEDEFAULT,
                           size.cx, size.cy, nullptr, nullptr, module, nullptr);
  if (w.hwnd == nullptr) return win32Error(GetLastError(), "CreateWindowExW");

  if (Error err = createControls(w)) return err;
  layout(w);
  showMainWindow(w.hwnd);
  render(w);
  UpdateWindow(w.hwnd);
  SetFocus(w.username);

  if (Error err = start ? start() : Error()) return err;

  MSG msg;
  for (;;) {
    const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    if (got == -1) return win32Error(GetLastError(), "GetMessageW");
    if (got == 0) return nullptr;
    // Enter submits from the password field and the main button; elsewhere it is the
    // dialog navigation's (and does nothing in the user name field).
    if (msg.message == WM_KEYDOWN && msg.wParam == VK_RETURN && (msg.hwnd == w.password || msg.hwnd == w.enter)) {
      if (w.onSubmit) w.onSubmit();
      continue;
    }
    if (IsDialogMessageW(w.hwnd, &msg)) continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

// ---- account mode ----

namespace {

// What the account window's workers share with it. The window thread alone touches w.
struct AccountDriver {
  platform::Env& env;
  SessionSystem& session;
  int32_t buildNumber;
  NativeWindow w;
  std::future<void> worker;
};

UiEvent named(std::string_view name, bool finished = false) {
  UiEvent ev;
  ev.event = name;
  ev.finished = finished;
  return ev;
}

// One run of the sequence, on the worker's own thread: enrollment (with credentials),
// the stored credential, the game session. It shares nothing with the window but the
// queue it posts to.
void accountWork(AccountDriver& d, const Poster& p, HWND hwnd, const Context& ctx, const Config& config,
                 const BuildSettings& build, const std::string& installDir, std::unique_ptr<SignIn> signIn) {
  const bool withCredentials = signIn != nullptr;
  bool askCredentials = false;
  Error err = [&]() -> Error {
    const launcher::DeviceStore store = d.session.deviceStore();
    if (withCredentials) {
      Error enrolled = launcher::enrollDevice(d.env, ctx, signIn->user, signIn->password, config, store, d.buildNumber);
      signIn.reset();
      if (enrolled) return enrolled;
      p.post(named("saved"));
    } else if (!build.updateKeyHex.empty()) {
      // This window cannot bring the installation up to date, and a build that updates
      // never starts a game it has not verified.
      return errors::kUpdateFailed;
    }
    auto key = launcher::storedAccountKey(d.env, config, store);
    if (!key) {
      if (!is(key.error(), errors::kNeedCredentials)) return key.error();
      askCredentials = true;
      return nullptr;
    }
    // Only whether there is one counts here; the session reads it again.
    wipe(*key);
    if (!withCredentials) {
      p.post(named("have_device"));
      p.post(named("ready"));
    }
    return runWithManagedEvents(
        d.env, d.session, build, ctx, installDir, [&](std::string_view event) { p.post(named(event)); }, false);
  }();
  signIn.reset();
  if (askCredentials) {
    p.post(named("need_credentials", true));
  } else {
    UiEvent last;
    last.err = err;
    last.finished = true;
    p.post(std::move(last));
  }
  p.stop();
  PostMessageW(hwnd, kWorkerEnded, 0, 0);
}

void startAccountWorker(AccountDriver& d, bool withCredentials) {
  NativeWindow& w = d.w;
  if (w.busy || w.closing) return;
  w.busy = true;
  std::unique_ptr<SignIn> signIn;
  if (withCredentials) {
    signIn = readSignIn(w.username, w.password);
    clearSecretControl(w.password);
    w.model.Event("submit");
  }
  render(w);
  Poster p = poster(w);
  // The previous worker has posted its last event; what is left of it ends at once.
  if (d.worker.valid()) d.worker.wait();
  d.worker = std::async(std::launch::async, [&d, p, hwnd = w.hwnd, ctx = w.ctx, config = w.c, build = w.build,
                                             root = w.root, signIn = std::move(signIn)]() mutable {
    accountWork(d, p, hwnd, ctx, config, build, root, std::move(signIn));
  });
}

void submitAccount(AccountDriver& d) {
  NativeWindow& w = d.w;
  if (w.busy || w.closing) return;
  if (w.model.State == alphaplan::kStateFailed && w.model.Retryable) {
    w.model.Event("retry");
    startAccountWorker(d, false);
  } else if (w.model.State == alphaplan::kStateCredentials) {
    startAccountWorker(d, true);
  }
}

}  // namespace

Error accountWindow(platform::Env& env, SessionSystem& session, const BuildSettings& build, int32_t buildNumber,
                    std::string_view installDir, const Config& config, int64_t minBuild) {
  if (buildNumber < minBuild) return errors::kUpdateRequired;
  AccountDriver d{env, session, buildNumber, {}, {}};
  auto ctx = withCancel(background());
  d.w.ctx = ctx.context;
  d.w.cancel = ctx.cancel;
  d.w.root = std::string(installDir);
  d.w.c = config;
  d.w.build = build;
  d.w.clock = &env.clock();
  d.w.onSubmit = [&d] { submitAccount(d); };
  Error err = runWindow(d.w, [&d]() -> Error {
    startAccountWorker(d, false);
    return nullptr;
  });
  ctx.cancel();
  if (d.worker.valid()) d.worker.wait();
  return err;
}

}  // namespace alpha
