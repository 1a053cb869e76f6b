// Win32 file steps of the game's configuration files: the seeded "UISetting.dat" and
// the write-through replacement of the companion's config.ini.
#include <windows.h>

#include <random>
#include <string>

#include "base/format.h"
#include "base/logger.h"
#include "launcher/game_config.h"
#include "launcher/ui_settings.h"
#include "launcher/watch.h"

namespace alpha {

namespace {

constexpr DWORD kMoveReplaceWriteThrough = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;  // 9
constexpr int kTempAttempts = 10000;

bool alreadyExists(DWORD code) { return code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS; }

// A new, exclusively created file in dir named ".uisetting-" and a random number.
Result<HANDLE> createTemp(const std::string& dir, std::string* path) {
  thread_local std::mt19937 rng(std::random_device{}() ^ static_cast<unsigned>(GetTickCount64()) ^
                                static_cast<unsigned>(GetCurrentProcessId()));
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    *path = cleanWindowsPath(dir + "\\.uisetting-" + std::to_string(rng()));
    HANDLE h = CreateFileW(detail::utf16(*path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) return h;
    DWORD code = GetLastError();
    if (!alreadyExists(code)) return fail(win32Error(code, "CreateFileW " + *path));
  }
  return fail(win32Error(ERROR_FILE_EXISTS, "CreateFileW " + dir + "\\.uisetting-*"));
}

}  // namespace

Error writeUISettings(std::string_view gameDir) {
  const std::string dir(gameDir);
  const std::string target = cleanWindowsPath(dir + "\\UISetting.dat");
  const std::wstring wideTarget = detail::utf16(target);

  // Attributes of the name itself, links not followed: whatever is there, the game's.
  if (GetFileAttributesW(wideTarget.c_str()) != INVALID_FILE_ATTRIBUTES) return nullptr;
  DWORD code = GetLastError();
  if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) return win32Error(code, "GetFileAttributesW " + target);

  std::string tmp;
  auto h = createTemp(dir, &tmp);
  if (!h) return h.error();
  const std::wstring wideTmp = detail::utf16(tmp);

  Error err;
  DWORD written = 0;
  if (!WriteFile(*h, kUISettingsTemplate.data(), kUISettingsTemplate.size(), &written, nullptr)) {
    err = win32Error(GetLastError(), "WriteFile " + tmp);
  } else if (written != kUISettingsTemplate.size()) {
    err = win32Error(ERROR_WRITE_FAULT, "WriteFile " + tmp);
  } else if (!FlushFileBuffers(*h)) {
    err = win32Error(GetLastError(), "FlushFileBuffers " + tmp);
  }
  if (!CloseHandle(*h) && !err) err = win32Error(GetLastError(), "CloseHandle " + tmp);
  if (err) {
    DeleteFileW(wideTmp.c_str());
    return err;
  }

  // Never replaces: a file the game (or another launcher) wrote meanwhile wins.
  if (!MoveFileW(wideTmp.c_str(), wideTarget.c_str())) {
    code = GetLastError();
    DeleteFileW(wideTmp.c_str());
    if (alreadyExists(code)) return nullptr;
    return win32Error(code, "MoveFileW " + tmp + " " + target);
  }
  logf("UISetting.dat: configuracion en ventana sembrada");
  return nullptr;
}

void seedUISettings(std::string_view gameDir) {
  if (Error err = writeUISettings(gameDir)) logf("UISetting.dat: no se pudo sembrar la configuracion en ventana: %v", err);
}

Error detail::replaceFileDurably(const std::string& from, const std::string& to) {
  if (!MoveFileExW(utf16(from).c_str(), utf16(to).c_str(), kMoveReplaceWriteThrough)) {
    return win32Error(GetLastError(), "MoveFileExW " + from + " " + to);
  }
  return nullptr;
}

}  // namespace alpha
