// The seeded "UISetting.dat": written beside its final name and moved there without
// replacing, so that a file the game (or another launcher) wrote first always wins.
#include "launcher/ui_settings.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "base/logger.h"
#include "launcher/main.h"
#include "launcher/watch.h"

namespace alpha {

namespace {

constexpr int kTempAttempts = 10000;

// name in the folder dir, in the form the launcher names the game's other files.
std::string inFolder(std::string_view dir, std::string_view name) {
#ifdef _WIN32
  return cleanWindowsPath(std::string(dir) + "\\" + std::string(name));
#else
  return joinPath(dir, name);
#endif
}

// A new, exclusively created file in dir named ".uisetting-" and a random number.
Result<platform::FilePtr> createTemp(platform::Env& env, std::string_view dir, std::string* path) {
  Error taken;
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    std::array<uint8_t, 4> random;
    if (Error err = env.randomBytes(random)) return fail(err);
    const uint32_t number =
        uint32_t{random[0]} | uint32_t{random[1]} << 8 | uint32_t{random[2]} << 16 | uint32_t{random[3]} << 24;
    *path = inFolder(dir, ".uisetting-" + std::to_string(number));
    auto file = env.createExclusive(*path, 0600);
    if (file || !platform::isExist(file.error())) return file;
    taken = file.error();
  }
  return fail(taken);
}

}  // namespace

Error writeUISettings(platform::Env& env, std::string_view gameDir) {
  const std::string target = inFolder(gameDir, "UISetting.dat");
  // The name itself, links not followed: whatever is there is the game's.
  auto existing = env.lstat(target);
  if (existing) return nullptr;
  if (!isNotExist(existing.error())) return existing.error();

  std::string tmp;
  auto file = createTemp(env, gameDir, &tmp);
  if (!file) return file.error();
  Error err = (*file)->write(std::span<const uint8_t>(kUISettingsTemplate));
  if (!err) err = (*file)->sync();
  if (Error closed = (*file)->close(); closed && !err) err = closed;
  if (err) {
    // Only tidies up: the write's own failure is the one to report.
    ignoreError(env.remove(tmp));
    return err;
  }

  // Never replaces: a file the game (or another launcher) wrote meanwhile wins.
  if (Error moved = env.renameNoReplace(tmp, target)) {
    ignoreError(env.remove(tmp));  // only tidies up, as above
    return platform::isExist(moved) ? Error() : moved;
  }
  logf("UISetting.dat: configuracion en ventana sembrada");
  return nullptr;
}

void seedUISettings(platform::Env& env, std::string_view gameDir) {
  if (Error err = writeUISettings(env, gameDir))
    logf("UISetting.dat: no se pudo sembrar la configuracion en ventana: %v", err);
}

}  // namespace alpha
