// An Installer on a temporary folder at a fixed time: what most engine tests stand on.
// The Installer takes its services from an EngineEnv, the real system with three
// seams a test may turn: the wall time, the clock as a whole (a ManualClock), and the
// Root (a double in front of the real folder), plus the HTTP client.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "alphaplan/installer.h"
#include "base/clock.h"
#include "crypto/ed25519.h"
#include "net/http.h"
#include "platform/env.h"
#include "support/temp_dir.h"
#include "support/test_time.h"

namespace alpha::testing {

// The key that signs the test documents; one per test program.
inline const Ed25519KeyPair& signingKey() {
  static const Ed25519KeyPair key = *ed25519GenerateKey();
  return key;
}

// A clock whose wall time stands where the test puts it (kNowTime at first), so that
// validity windows are checked at an exact second; its monotonic reading and its timers
// are the system's, so the engine's waits pass as they would in the product.
class StillClock final : public Clock {
 public:
  explicit StillClock(WallTime at = kNowTime) : at_(at) {}

  void set(WallTime at) {
    std::lock_guard lock(mu_);
    at_ = at;
  }
  WallTime now() override {
    std::lock_guard lock(mu_);
    return at_;
  }
  Instant monotonic() override { return system().monotonic(); }
  Timer afterFunc(Duration d, std::function<void()> fn) override { return system().afterFunc(d, std::move(fn)); }

 private:
  static Clock& system() { return platform::systemEnv().clock(); }

  std::mutex mu_;
  WallTime at_;
};

// The real system on a clock of the test's (a ManualClock that drives every wait).
class ClockEnv final : public platform::EnvWrapper {
 public:
  explicit ClockEnv(Clock& clock) : EnvWrapper(platform::systemEnv()), clock_(&clock) {}
  Clock& clock() override { return *clock_; }

 private:
  Clock* clock_;
};

// The real system with the seams an engine test turns. Each seam is read when an
// Installer is opened, so a test sets it and then (re)opens.
class EngineEnv final : public platform::EnvWrapper {
 public:
  EngineEnv() : EnvWrapper(platform::systemEnv()) {}

  // The clock of the Installers opened while clockOverride is null.
  StillClock wall;
  // A test's own clock (a ManualClock), when it drives the engine's waits.
  Clock* clockOverride = nullptr;
  // Puts a double in front of each Root opened.
  std::function<platform::RootPtr(platform::RootPtr)> wrapRoot;
  // The update HTTP client handed out instead of a real one.
  std::shared_ptr<HTTPDoer> http;

  Clock& clock() override { return clockOverride != nullptr ? *clockOverride : wall; }

  Result<platform::RootPtr> openRoot(std::string_view dir) override {
    auto root = target().openRoot(dir);
    if (!root || !wrapRoot) return root;
    return wrapRoot(std::move(*root));
  }

  Result<std::shared_ptr<HTTPDoer>> newUpdateHTTP(const UpdateHTTPOptions& options) override {
    if (http) return http;
    return target().newUpdateHTTP(options);
  }
};

// A temporary installation folder with an open Installer whose clock stands at kNow.
struct EngineFolder {
  struct Options {
    std::vector<uint8_t> key = std::vector<uint8_t>(signingKey().publicKey.begin(), signingKey().publicKey.end());
    std::vector<std::string> origins{};
    alphaplan::PathPredicate allow = [](std::string_view) { return true; };
    UpdateHTTPOptions http{};
  };

  EngineFolder() : EngineFolder(Options{}) {}
  explicit EngineFolder(Options o) : options(std::move(o)) { reopen(); }
  ~EngineFolder() { close(); }
  EngineFolder(const EngineFolder&) = delete;
  EngineFolder& operator=(const EngineFolder&) = delete;

  // Closes the Installer and opens another on the same folder, with the seams of env as
  // they are now.
  void reopen() {
    close();
    auto opened = alphaplan::OpenSlotInstaller(env, dir.path().string(), options.key, options.origins, options.allow,
                                               options.http);
    ASSERT_TRUE(opened) << opened.error().text();
    in = std::move(*opened);
  }

  // Reopens with a double of type R (made from the real Root and args) in front of the
  // folder, and returns it. It lives as long as the Installer.
  template <class R, class... Args>
  R& wrapRoot(Args&&... args) {
    R* made = nullptr;
    env.wrapRoot = [&](platform::RootPtr inner) -> platform::RootPtr {
      auto wrapped = std::make_unique<R>(std::move(inner), std::forward<Args>(args)...);
      made = wrapped.get();
      return wrapped;
    };
    reopen();
    env.wrapRoot = nullptr;
    return *made;
  }

  // Reopens with clock as the Installer's clock.
  void useClock(Clock& clock) {
    env.clockOverride = &clock;
    reopen();
  }

  void close() {
    // The tests judge what reached the disk; the folder handle's closing has nothing
    // left to report on it.
    if (in) ignoreError(in->Close());
    in.reset();
  }

  Options options;
  TempDir dir;
  EngineEnv env;
  alphaplan::InstallerPtr in;
};

}  // namespace alpha::testing
