// The launcher log on POSIX: a file opened for appending already places each write at
// the end in one step, so each line written with one write call arrives whole even when
// two launchers log at once.
#include <memory>

#include "launcher/main.h"

namespace alpha {

Result<std::shared_ptr<LogSink>> openLogFile(platform::Env& env, const std::string& path) {
  auto file = env.openAppend(path, 0600);
  if (!file) return fail(file.error());
  return std::make_shared<FileLogSink>(std::move(*file));
}

}  // namespace alpha
