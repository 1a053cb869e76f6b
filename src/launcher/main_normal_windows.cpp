// The process entry of NimbarocaAlpha.exe. Each executable target compiles this file
// with its own generated "alpha_build_settings.h".
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "alpha_build_settings.h"
#include "launcher/checks.h"
#include "launcher/main.h"
#include "launcher/wide.h"

namespace alpha {
namespace {

BuildSettings buildSettings() {
  BuildSettings b;
  b.buildNumber = ALPHA_BUILD_NUMBER;
  b.updateKeyHex = ALPHA_UPDATE_KEY_HEX;
  b.releaseURL = ALPHA_RELEASE_URL;
  b.updateOrigins = ALPHA_UPDATE_ORIGINS;
  b.clientSHA256 = ALPHA_CLIENT_SHA256;
  b.modsSHA256 = ALPHA_MODS_SHA256;
  return b;
}

std::string environmentValue(std::string_view name) {
  auto key = wide(name);
  if (!key) return {};
  std::vector<wchar_t> buf(256);
  for (;;) {
    DWORD n = GetEnvironmentVariableW(key->c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) return detail::utf8(std::wstring_view(buf.data(), n));
    buf.resize(n);
  }
}

// The folder of the running executable, or empty when its path cannot be found.
std::string installationFolder() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) return installationFolderOf(detail::utf8(std::wstring_view(buf.data(), n)));
    if (buf.size() >= 32768) return {};
    buf.resize(buf.size() * 2);
  }
}

#ifdef ALPHA_TEST_MESSAGES
// Wine gives every process its own "SystemRoot", so the test variant takes the
// prerequisites' system root from ALPHA_TEST_SYSTEMROOT when that is set.
class TestSessionSystem final : public SessionSystem {
 public:
  explicit TestSessionSystem(SessionSystem& real) : real_(real) {}
  std::vector<std::string> arguments() override { return real_.arguments(); }
  std::vector<std::string> prerequisites() override {
    std::string root = environmentValue("ALPHA_TEST_SYSTEMROOT");
    return root.empty() ? real_.prerequisites() : alpha::prerequisites(root);
  }
  Result<uint32_t> ownSession() override { return real_.ownSession(); }
  Result<ScanResult> scan(std::string_view clientPath, uint32_t session) override {
    return real_.scan(clientPath, session);
  }
  void closeProcess(ProcessHandle h) override { real_.closeProcess(h); }
  Result<Bytes> receiveGrant(bool grantStdin) override { return real_.receiveGrant(grantStdin); }
  int32_t comInitialize() override { return real_.comInitialize(); }
  void comUninitialize() override { real_.comUninitialize(); }
  Result<ProcessHandle> launch(std::string_view clientPath, std::string_view gameDir,
                               std::string_view params) override {
    return real_.launch(clientPath, gameDir, params);
  }
  Error waitGame(const Context& ctx, ProcessHandle started, std::string_view clientPath,
                 uint32_t session) override {
    return real_.waitGame(ctx, started, clientPath, session);
  }

 private:
  SessionSystem& real_;
};
#endif

class WinEntrySystem final : public EntrySystem {
 public:
  explicit WinEntrySystem(std::vector<std::string> args) : session_(systemSession(std::move(args))) {}

  void message(std::string_view text) override {
#ifdef ALPHA_TEST_MESSAGES
    // The test variant records the text instead of blocking on a box nobody can close.
    std::string file = environmentValue("ALPHA_TEST_MESSAGE_FILE");
    if (!file.empty()) {
      if (auto path = wide(file)) {
        HANDLE h = CreateFileW(path->c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
          DWORD written = 0;
          WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
          CloseHandle(h);
        }
      }
      return;
    }
#endif
    alpha::message(text);
  }
  std::string environment(std::string_view name) override { return environmentValue(name); }
  void writeStderr(std::string_view text) override {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  }
#ifdef ALPHA_TEST_MESSAGES
  SessionSystem& session() override { return testSession_; }
#else
  SessionSystem& session() override { return session_; }
#endif

 private:
  SessionSystem& session_;
#ifdef ALPHA_TEST_MESSAGES
  TestSessionSystem testSession_{session_};
#endif
};

}  // namespace
}  // namespace alpha

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  // The game folder is writable by the player: no library may ever come from it.
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);

  const alpha::BuildSettings build = alpha::buildSettings();
  std::vector<std::string> args = alpha::processArguments();
  alpha::WinEntrySystem sys(args);
  const std::string installDir = alpha::installationFolder();
  return alpha::processMain(sys, build, args, installDir);
}
