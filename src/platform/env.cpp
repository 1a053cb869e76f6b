// Placeholder system environment: forwards to the free functions of the platform layer
// while the per-system implementations are written. To be replaced by env_posix.cpp and
// env_windows.cpp.
#include "platform/env.h"

#include "crypto/random.h"

namespace alpha::platform {
namespace {

// Operations that use this fail before touching the system, so a caller gets an error naming the
// operation instead of a false success.
Error notYet(std::string_view what) { return Error::make(std::string(what) + ": not implemented yet"); }

class SystemEnv final : public Env {
 public:
  // The platform:: qualifier is needed: inside the class a plain openRoot would find this member
  // and call itself without end. The same holds for durableReplace, availableBytes, absolutePath
  // and, with alpha::, randomBytes and newUpdateHTTP.
  Result<RootPtr> openRoot(std::string_view dir) override { return platform::openRoot(dir); }
  Result<FileInfo> lstat(std::string_view path) override { return lstatPath(path); }
  Result<FilePtr> openRead(std::string_view path) override { return fail(notYet("openRead")); }
  Result<FilePtr> createExclusive(std::string_view path, uint32_t) override {
    return fail(notYet("createExclusive"));
  }
  Result<FilePtr> openAppend(std::string_view path, uint32_t) override { return fail(notYet("openAppend")); }
  Error rename(std::string_view, std::string_view) override { return notYet("rename"); }
  // Unlike rename, this move is forwarded and really replaces the destination.
  Error durableReplace(std::string_view from, std::string_view to) override {
    return platform::durableReplace(from, to);
  }
  Error remove(std::string_view) override { return notYet("remove"); }
  Error mkdirAll(std::string_view, uint32_t) override { return notYet("mkdirAll"); }
  Result<uint64_t> availableBytes(std::string_view folder) override { return platform::availableBytes(folder); }
  Result<std::string> absolutePath(std::string_view path) override { return platform::absolutePath(path); }
  Clock& clock() override { return systemClock(); }
  Error randomBytes(std::span<uint8_t> out) override { return alpha::randomBytes(out); }
  Result<std::shared_ptr<HTTPDoer>> newUpdateHTTP(const UpdateHTTPOptions& options) override {
    return alpha::newUpdateHTTP(options);
  }
};

}  // namespace

// The object is built on the first call, also when several threads make it at once, and every
// caller shares it. It has no fields of its own, so sharing it adds no state to guard here.
Env& systemEnv() {
  static SystemEnv env;
  return env;
}

}  // namespace alpha::platform
