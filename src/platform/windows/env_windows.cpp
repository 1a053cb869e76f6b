// The system environment on Windows. Everything here is reached through systemEnv().
#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/wide.h"
#include "crypto/random.h"
#include "platform/env.h"
#include "platform/windows/fs_windows.h"

namespace alpha::platform {

namespace win {
namespace {

// Go's filepath.Clean, as far as std::filesystem gets: "." and ".." resolved, repeated
// separators merged, no trailing separator except after a volume root.
std::wstring clean(const std::wstring& path) {
  std::wstring out = std::filesystem::path(path).lexically_normal().wstring();
  while (out.size() > 1 && out.back() == L'\\' && !(out.size() == 3 && out[1] == L':')) out.pop_back();
  return out;
}

// The \\?\ form of path's full name: long names pass, and the system applies no further
// rule of its own to the text (trailing dots and blanks stay part of a name).
Result<std::wstring> systemPath(std::string_view path, const std::string& op) {
  auto w = widePath(path);
  if (!w) return fail(w.error());
  if (w->empty()) return fail(win32Error(ERROR_PATH_NOT_FOUND, op));
  auto full = fullPath(*w);
  if (!full) return fail(full.error());
  return verbatim(*full);
}

// Opens a regular file with the sharing of the Root's files. Null security attributes:
// the handle is never inherited by a child process.
Result<FilePtr> openRegular(std::string_view verb, std::string_view path, DWORD access, DWORD disposition) {
  const std::string op = std::string(verb) + " " + std::string(path);
  auto p = systemPath(path, op);
  if (!p) return fail(p.error());
  HANDLE h = CreateFileW(p->c_str(), access, kShareAll, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(lastError(op));
  FilePtr file = makeFile(h, std::string(path));
  // A device or pipe reached by name is no file to read or write.
  BY_HANDLE_FILE_INFORMATION bh;
  if (!GetFileInformationByHandle(h, &bh)) return fail(lastError(op));
  if ((bh.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0 ||
      GetFileType(h) != FILE_TYPE_DISK) {
    return fail(errorf("%s: %w", op, kNotAFile));
  }
  return file;
}

DWORD attributesOf(const std::wstring& path) { return GetFileAttributesW(path.c_str()); }

// The length of the volume part of a \\?\ path: "\\?\C:" or "\\?\UNC\server\share".
size_t volumeLength(const std::wstring& path) {
  const std::wstring unc = L"\\\\?\\UNC\\";
  if (path.starts_with(unc)) {
    size_t server = path.find(L'\\', unc.size());
    if (server == std::wstring::npos) return path.size();
    size_t share = path.find(L'\\', server + 1);
    return share == std::wstring::npos ? path.size() : share;
  }
  const size_t colon = path.find(L':');
  return colon == std::wstring::npos ? 4 : colon + 1;
}

class WinEnv final : public Env {
 public:
  Result<RootPtr> openRoot(std::string_view dir) override { return win::openRoot(dir); }

  Result<FileInfo> lstat(std::string_view path) override {
    const std::string op = "lstat " + std::string(path);
    auto p = systemPath(path, op);
    if (!p) return fail(p.error());
    HANDLE h = CreateFileW(p->c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      auto info = infoFromHandle(h, path);
      CloseHandle(h);
      return info;
    }
    DWORD code = GetLastError();
    // Some system folders refuse even FILE_READ_ATTRIBUTES to a handle; their attributes
    // are still readable by name, and that is all the ancestor walk needs.
    WIN32_FILE_ATTRIBUTE_DATA data;
    if ((code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION) &&
        GetFileAttributesExW(p->c_str(), GetFileExInfoStandard, &data)) {
      FileInfo info;
      info.attributes = data.dwFileAttributes;
      info.reparsePoint = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
      info.kind = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? FileKind::Directory : FileKind::Regular;
      info.size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
      info.modified = fileTime(data.ftLastWriteTime);
      return info;
    }
    return fail(win32Error(code, op));
  }

  Result<FilePtr> openRead(std::string_view path) override {
    return openRegular("open", path, GENERIC_READ, OPEN_EXISTING);
  }

  // mode: the file gets the folder's inherited permissions, as every file Windows makes.
  Result<FilePtr> createExclusive(std::string_view path, uint32_t) override {
    return openRegular("create", path, GENERIC_WRITE | FILE_READ_ATTRIBUTES, CREATE_NEW);
  }

  // Without FILE_WRITE_DATA the system places every write at the end of the file, even
  // when another process appends at the same time.
  Result<FilePtr> openAppend(std::string_view path, uint32_t) override {
    return openRegular("open", path, FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE, OPEN_ALWAYS);
  }

  Error rename(std::string_view from, std::string_view to) override {
    const std::string op = "rename " + std::string(from) + " " + std::string(to);
    auto src = systemPath(from, op);
    if (!src) return src.error();
    auto dst = systemPath(to, op);
    if (!dst) return dst.error();
    if (!MoveFileExW(src->c_str(), dst->c_str(), MOVEFILE_REPLACE_EXISTING)) return lastError(op);
    return nullptr;
  }

  // Without MOVEFILE_REPLACE_EXISTING the move fails with ERROR_ALREADY_EXISTS when the
  // name is taken, in the same step that would claim it.
  Error renameNoReplace(std::string_view from, std::string_view to) override {
    const std::string op = "rename " + std::string(from) + " " + std::string(to);
    auto src = systemPath(from, op);
    if (!src) return src.error();
    auto dst = systemPath(to, op);
    if (!dst) return dst.error();
    if (!MoveFileExW(src->c_str(), dst->c_str(), MOVEFILE_WRITE_THROUGH)) return lastError(op);
    return nullptr;
  }

  Error durableReplace(std::string_view from, std::string_view to) override {
    auto src = widePath(from);
    if (!src) return src.error();
    auto dst = widePath(to);
    if (!dst) return dst.error();
    std::wstring a = clean(*src);
    std::wstring b = clean(*dst);
    if (!MoveFileExW(a.c_str(), b.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return lastError("rename " + std::string(from) + " " + std::string(to));
    }
    return nullptr;
  }

  Error remove(std::string_view path) override {
    const std::string op = "remove " + std::string(path);
    auto p = systemPath(path, op);
    if (!p) return p.error();
    // A folder, and a link or junction to one, goes with RemoveDirectoryW, which removes
    // a reparse point itself and never what it leads to.
    const DWORD attrs = attributesOf(*p);
    const bool folder = attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (folder ? RemoveDirectoryW(p->c_str()) : DeleteFileW(p->c_str())) return nullptr;
    return lastError(op);
  }

  Error mkdirAll(std::string_view path, uint32_t) override {
    const std::string op = "mkdir " + std::string(path);
    auto p = systemPath(path, op);
    if (!p) return p.error();
    // Up the path to the first folder that exists, then down again creating each one.
    std::wstring target = *p;
    while (target.size() > 1 && target.back() == L'\\') target.pop_back();
    const size_t volume = volumeLength(target);
    std::vector<std::wstring> missing;
    std::wstring at = target;
    // The volume itself is never created; a missing one fails at the first creation.
    while (at.size() > volume) {
      const DWORD attrs = attributesOf(at);
      if (attrs != INVALID_FILE_ATTRIBUTES) {
        // Something other than a folder where one belongs is reported as existing.
        if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) return win32Error(ERROR_ALREADY_EXISTS, "mkdir " + narrow(at));
        break;
      }
      const DWORD code = GetLastError();
      if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) return win32Error(code, op);
      missing.push_back(at);
      at.resize(at.find_last_of(L'\\'));
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (CreateDirectoryW(it->c_str(), nullptr)) continue;
      const DWORD code = GetLastError();
      // Made by someone else in the meantime: fine when it is a folder.
      const DWORD attrs = attributesOf(*it);
      if (code == ERROR_ALREADY_EXISTS && attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) {
        continue;
      }
      return win32Error(code, "mkdir " + narrow(*it));
    }
    return nullptr;
  }

  Result<uint64_t> availableBytes(std::string_view folder) override {
    auto w = widePath(folder);
    if (!w) return fail(w.error());
    ULARGE_INTEGER avail;
    if (!GetDiskFreeSpaceExW(w->c_str(), &avail, nullptr, nullptr)) {
      return fail(lastError("free space " + std::string(folder)));
    }
    return static_cast<uint64_t>(avail.QuadPart);
  }

  Result<std::string> absolutePath(std::string_view path) override {
    auto w = widePath(path);
    if (!w) return fail(w.error());
    if (w->empty()) return fail(win32Error(ERROR_PATH_NOT_FOUND, "abs \"\""));
    auto full = fullPath(*w);
    if (!full) return fail(full.error());
    return narrow(*full);
  }

  Clock& clock() override { return systemClock(); }

  Error randomBytes(std::span<uint8_t> out) override { return alpha::randomBytes(out); }

  Result<std::shared_ptr<HTTPDoer>> newUpdateHTTP(const UpdateHTTPOptions& options) override {
    return alpha::newUpdateHTTP(options);
  }
  Result<std::unique_ptr<AccountHTTP>> newAccountHTTP(const AccountHTTPOptions& options) override {
    return alpha::newAccountHTTP(options);
  }
};

}  // namespace
}  // namespace win

Env& systemEnv() {
  static win::WinEnv env;
  return env;
}

}  // namespace alpha::platform
