// "--window-state NAME" of the test variant: the real window, brought to one state by the
// same events a worker would send, drained by the window itself. No worker runs, nothing
// is read or written; closing the window ends the process.
#include <windows.h>

#include <cstdio>
#include <memory>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "launcher/account.h"
#include "launcher/bootstrap.h"
#include "launcher/window_state_windows.h"
#include "launcher/window_windows.h"

namespace alpha {
namespace {

UiEvent named(std::string_view name, bool finished = false) {
  UiEvent ev;
  ev.event = name;
  ev.finished = finished;
  return ev;
}

UiEvent failed(Error err) {
  UiEvent ev;
  ev.err = std::move(err);
  ev.finished = true;
  return ev;
}

UiEvent updateProgress() {
  UiEvent ev;
  ev.progress = true;
  ev.files = 500;
  ev.fileTotal = 1000;
  ev.done = 123'400'000;
  ev.total = 250'000'000;
  return ev;
}

UiEvent installProgress() {
  UiEvent ev;
  ev.progress = true;
  ev.install = true;
  ev.done = 700'000'000;
  ev.total = 1'400'000'000;
  ev.files = ev.done / 1'048'576;
  ev.fileTotal = ev.total / 1'048'576;
  return ev;
}

struct WindowStateCase {
  std::string_view name;
  bool busy;  // a worker would still be running
  std::vector<UiEvent> events;
  bool close = false;  // the player then closes the window
};

std::vector<WindowStateCase> cases() {
  const UiEvent credentials = named("need_credentials", true);
  return {
      {"checking", true, {}},
      {"updating", true, {named("patch"), updateProgress()}},
      {"installing", true, {named("patch"), installProgress()}},
      {"credentials", false, {credentials}},
      {"invalid", false, {credentials, named("submit"), failed(errors::kAccessDenied)}},
      {"enrolling", true, {credentials, named("submit")}},
      {"starting", true, {named("have_device"), named("ready")}},
      {"launching", true, {named("have_device"), named("ready"), named("grant")}},
      {"running", true, {named("have_device"), named("ready"), named("grant"), named("started")}},
      {"failed", false, {failed(Error::make("sin conexion"))}},
      {"failed-final", false, {failed(errors::kUpdateFailed)}},
      {"closing", true, {named("patch"), updateProgress()}, true},
  };
}

}  // namespace

std::optional<int> windowStateMain(const std::vector<std::string>& args) {
  if (args.size() != 2 || args[0] != "--window-state") return std::nullopt;
  for (const WindowStateCase& c : cases()) {
    if (c.name != args[1]) continue;
    NativeWindow w;
    auto ctx = withCancel(background());
    w.ctx = ctx.context;
    w.cancel = ctx.cancel;
    w.busy = c.busy;
    Error err = runWindow(w, [&]() -> Error {
      for (const UiEvent& ev : c.events) {
        if (!w.queue->tryPush(ev)) return Error::make("window-state: queue full");
      }
      PostMessageW(w.hwnd, kEventsWaiting, 0, 0);
      if (c.close) PostMessageW(w.hwnd, WM_CLOSE, 0, 0);
      // The screenshot script waits for this line before it looks at the display.
      std::fprintf(stderr, "window-state %s: shown\n", args[1].c_str());
      std::fflush(stderr);
      return nullptr;
    });
    ctx.cancel();
    if (err) {
      std::fprintf(stderr, "window-state: %s\n", err.text().c_str());
      return 1;
    }
    return 0;
  }
  std::fprintf(stderr, "window-state: unknown state %s\n", args[1].c_str());
  return 2;
}

}  // namespace alpha
