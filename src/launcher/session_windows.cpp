/*
 * Runs the Windows side of a game session: splitting the command line, elevating the game through
 * the shell, and showing errors in a message box. The session object mostly forwards to free
 * functions, supplying the environment, clock and process table it was built with. COM has to be
 * initialised on the calling thread before the launch. The launch yields a process handle, which
 * the wait takes and closeProcess gives back to the table.
 */
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include <cstring>
#include <memory>

#include "base/format.h"
#include "launcher/checks.h"
#include "launcher/grant.h"
#include "launcher/main.h"
#include "launcher/ui_settings.h"
#include "base/wide.h"

namespace alpha {

namespace {

// Guards the literal 112 stored in cbSize: a 32-bit build has a smaller record and stops here.
static_assert(sizeof(SHELLEXECUTEINFOW) == 112, "the shell expects the 64-bit record");

// Length counts characters, so ten of them clear 20 bytes. SecureZeroMemory is used because a
// plain memset before destruction may be optimised away.
void zeroWide(std::wstring& s) {
  if (!s.empty()) SecureZeroMemory(s.data(), s.size() * sizeof(wchar_t));
}

// Owns its arguments and device store, but only borrows env and table, which must outlive it.
class WinSessionSystem final : public SessionSystem {
 public:
  WinSessionSystem(std::vector<std::string> args, platform::Env& env, ProcessTable& table, launcher::DeviceStore store)
      : args_(std::move(args)), env_(env), table_(table), store_(std::move(store)) {}

  std::vector<std::string> arguments() override { return args_; }
  std::vector<std::string> prerequisites() override { return alpha::prerequisites(env_); }
  Result<uint32_t> ownSession() override { return table_.sessionOf(GetCurrentProcessId()); }
  Result<ScanResult> scan(std::string_view clientPath, uint32_t session) override {
    return alpha::scan(table_, clientPath, session);
  }
  void closeProcess(ProcessHandle h) override { table_.close(h); }
  Result<Bytes> receiveGrant(bool grantStdin) override { return alpha::receiveGrant(grantStdin, env_.clock()); }
  // The session runs on one thread from here on (C++ threads never migrate), so the
  // apartment and the shell call share it.
  Error comInitialize() override {
    // S_FALSE, an apartment already initialised on this thread, passes as success and still needs
    // its matching CoUninitialize.
    const HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(hr)) return comFailure(hr);
    return nullptr;
  }
  void comUninitialize() override { CoUninitialize(); }
  Result<ProcessHandle> launch(std::string_view clientPath, std::string_view gameDir,
                               std::string_view params) override {
    return alpha::launch(env_, clientPath, gameDir, params);
  }
  Error waitGame(const Context& ctx, ProcessHandle started, std::string_view clientPath, uint32_t session) override {
    return waitGameContext(ctx, table_, env_.clock(), started, clientPath, session);
  }
  launcher::DeviceStore deviceStore() override { return store_; }

 private:
  std::vector<std::string> args_;
  platform::Env& env_;
  ProcessTable& table_;
  launcher::DeviceStore store_;
};

}  // namespace

// Blocks until the box is closed; 0x10 is the error icon with a lone OK button.
void message(std::string_view text) {
  auto body = wide(text);
  auto caption = wide("Nimbaroca Rirev");
  MessageBoxW(nullptr, body ? body->c_str() : nullptr, caption->c_str(), 0x10);
}

Result<ProcessHandle> launch(platform::Env& env, std::string_view clientPath, std::string_view gameDir,
                             std::string_view params) {
  // Runs before the shell call so the settings exist when the game starts.
  seedUISettings(env, gameDir);
  auto verb = wide("runas");
  auto file = wide(clientPath);
  auto parameters = wide(params);
  auto directory = wide(gameDir);

  SHELLEXECUTEINFOW info;
  std::memset(&info, 0, sizeof info);
  info.cbSize = 112;
  // Without the first flag hProcess stays null; the last makes failures come back as codes instead
  // of shell dialogs.
  info.fMask = 0x540;  // SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI
  info.hwnd = nullptr;
  info.lpVerb = verb ? verb->c_str() : nullptr;
  info.lpFile = file ? file->c_str() : nullptr;
  info.lpParameters = parameters ? parameters->c_str() : nullptr;
  info.lpDirectory = directory ? directory->c_str() : nullptr;
  info.nShow = 1;
  const BOOL ok = ShellExecuteExW(&info);
  // Read at once, since later calls may overwrite the thread's last error.
  const DWORD code = ok ? 0 : GetLastError();
  // Placed ahead of both returns, so the wide copy is wiped on failure too.
  if (parameters) zeroWide(*parameters);

  if (!ok) return fail(errorf("ShellExecuteExW runas: %w (1223 = UAC cancelado)", win32Error(code, "")));
  // The shell can succeed without creating a process, leaving nothing to wait on.
  if (info.hProcess == nullptr)
    return fail(Error::make("ShellExecute no devolvio handle; no se puede seguir el proceso"));
  return reinterpret_cast<ProcessHandle>(info.hProcess);
}

std::unique_ptr<SessionSystem> newSystemSession(std::vector<std::string> args, platform::Env& env, ProcessTable& table,
                                                launcher::DeviceStore store) {
  return std::make_unique<WinSessionSystem>(std::move(args), env, table, std::move(store));
}

// Skips the program name: "x.exe --a b" gives two entries. A failed split gives an empty list,
// like no arguments.
std::vector<std::string> processArguments() {
  std::vector<std::string> out;
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr) return out;
  for (int i = 1; i < argc; ++i) out.push_back(narrow(argv[i]));
  LocalFree(argv);
  return out;
}

}  // namespace alpha
