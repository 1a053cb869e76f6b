// The seeded "UISetting.dat". Its move must never replace what is there, which no Env
// operation offers, so these steps stay Win32 calls.
#include <windows.h>

#include <random>
#include <string>

#include "base/format.h"
#include "base/logger.h"
#include "base/wide.h"
#include "launcher/ui_settings.h"
#include "launcher/watch.h"

namespace alpha {

namespace {

constexpr int kTempAttempts = 10000;

bool alreadyExists(DWORD code) { return code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS; }

// A path for the system; one holding a NUL names no file.
Result<std::wstring> widePath(const std::string& path, std::string_view op) {
  auto w = wide(path);
  if (!w) return fail(win32Error(ERROR_INVALID_NAME, std::string(op) + " " + path));
  return std::move(*w);
}

// A new, exclusively created file in dir named ".uisetting-" and a random number.
Result<HANDLE> createTemp(const std::string& dir, std::string* path) {
  thread_local std::mt19937 rng(std::random_device{}() ^ static_cast<unsigned>(GetTickCount64()) ^
                                static_cast<unsigned>(GetCurrentProcessId()));
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    *path = cleanWindowsPath(dir + "\\.uisetting-" + std::to_string(rng()));
    auto name = widePath(*path, "CreateFileW");
    if (!name) return fail(name.error());
    HANDLE h = CreateFileW(name->c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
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
  auto targetName = widePath(target, "GetFileAttributesW");
  if (!targetName) return targetName.error();
  const std::wstring& wideTarget = *targetName;

  // Attributes of the name itself, links not followed: whatever is there, the game's.
  if (GetFileAttributesW(wideTarget.c_str()) != INVALID_FILE_ATTRIBUTES) return nullptr;
  DWORD code = GetLastError();
  if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) return win32Error(code, "GetFileAttributesW " + target);

  std::string tmp;
  auto h = createTemp(dir, &tmp);
  if (!h) return h.error();
  // Made from the same folder as the target, which converted: it converts too.
  const std::wstring wideTmp = wide(tmp).value_or(std::wstring());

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

}  // namespace alpha
