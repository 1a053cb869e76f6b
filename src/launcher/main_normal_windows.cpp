// The process entry of NimbarocaAlpha.exe. Each executable target compiles this file
// with its own generated "alpha_build_settings.h".
#include <windows.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "alpha_build_settings.h"
#include "base/logger.h"
#include "launcher/account.h"
#include "launcher/checks.h"
#include "launcher/device.h"
#include "launcher/main.h"
#include "launcher/window_windows.h"
#include "base/wide.h"
#ifdef ALPHA_TEST_MESSAGES
#include "launcher/window_state_windows.h"
#endif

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
    if (n < buf.size()) return narrow(std::wstring_view(buf.data(), n));
    buf.resize(n);
  }
}

// The folder of the running executable, or empty when its path cannot be found.
std::string installationFolder() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) return installationFolderOf(narrow(std::wstring_view(buf.data(), n)));
    if (buf.size() >= 32768) return {};
    buf.resize(buf.size() * 2);
  }
}

#ifdef ALPHA_TEST_MESSAGES
// Wine gives every process its own "SystemRoot", so the test variant takes the
// prerequisites' system root from ALPHA_TEST_SYSTEMROOT when that is set.
class TestSessionSystem final : public SessionSystemWrapper {
 public:
  TestSessionSystem(SessionSystem& real, platform::Env& env) : SessionSystemWrapper(real), env_(env) {}
  std::vector<std::string> prerequisites() override {
    std::string root = environmentValue("ALPHA_TEST_SYSTEMROOT");
    return root.empty() ? SessionSystemWrapper::prerequisites() : alpha::prerequisites(env_, root);
  }

 private:
  platform::Env& env_;
};
#endif

// The device credential of this Windows user: beside the log, sealed with DPAPI.
launcher::DeviceStore deviceStore() {
  return {launcher::profileFolder(environmentValue("LOCALAPPDATA")), &launcher::protectKey};
}

class WinEntrySystem final : public EntrySystem {
 public:
  WinEntrySystem(std::vector<std::string> args, platform::Env& env, ProcessTable& table, BuildSettings build)
      : env_(env), build_(std::move(build)), session_(newSystemSession(std::move(args), env, table, deviceStore())) {}

  void message(std::string_view text) override {
#ifdef ALPHA_TEST_MESSAGES
    // The test variant records the text instead of blocking on a box nobody can close.
    std::string file = environmentValue("ALPHA_TEST_MESSAGE_FILE");
    if (!file.empty()) {
      if (auto out = env_.openAppend(file, 0600)) {
        // The test that reads the file finds out what is missing.
        ignoreError((*out)->write(text));
        ignoreError((*out)->close());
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
  SessionSystem& session() override { return *session_; }
#endif
  Error forgetAccount(const Config& config) override { return launcher::forgetAccount(env_, config, deviceStore()); }
  Error accountMain(std::string_view installDir, const Config& config, std::string_view bootToken, int64_t minBuild,
                    int32_t buildNumber) override {
    if (buildNumber < minBuild) return errors::kUpdateRequired;
    // The boot-health handshake belongs to a launcher that replaced itself, which a
    // build without the update step never does.
    if (!bootToken.empty()) return notAvailable("--boot-health");
    return accountWindow(env_, session(), build_, buildNumber, installDir, config, minBuild);
  }

 private:
  platform::Env& env_;
  BuildSettings build_;
  std::unique_ptr<SessionSystem> session_;
#ifdef ALPHA_TEST_MESSAGES
  TestSessionSystem testSession_{*session_, env_};
#endif
};

}  // namespace
}  // namespace alpha

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  // The game folder is writable by the player: no library may ever come from it.
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
#ifdef ALPHA_TEST_MESSAGES
  // The test variant shows its window alone in a given state ("--window-state NAME").
  if (auto code = alpha::windowStateMain(alpha::processArguments())) return *code;
#endif

  // The one place that takes the system's services; everything below is handed them.
  alpha::platform::Env& env = alpha::platform::systemEnv();
  alpha::logger().setClock(&env.clock());
  const alpha::BuildSettings build = alpha::buildSettings();
  std::vector<std::string> args = alpha::processArguments();
  alpha::WinEntrySystem sys(args, env, alpha::systemProcesses(), build);
  const std::string installDir = alpha::installationFolder();
  return alpha::processMain(env, sys, build, args, installDir);
}
