#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/wide.h"
#include "platform/windows/fs_windows.h"

namespace alpha::platform {

namespace win {
namespace {

constexpr DWORD kMaxChunk = 1u << 30;

class WinFile final : public File {
 public:
  WinFile(HANDLE h, std::string name) : h_(h), name_(std::move(name)) {}
  ~WinFile() override {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }

  const std::string& name() const override { return name_; }

  Result<size_t> read(std::span<uint8_t> buf) override {
    if (h_ == INVALID_HANDLE_VALUE) return fail(closedError("read"));
    DWORD want = static_cast<DWORD>(std::min<size_t>(buf.size(), kMaxChunk));
    DWORD got = 0;
    if (!ReadFile(h_, buf.data(), want, &got, nullptr)) {
      DWORD code = GetLastError();
      if (code == ERROR_HANDLE_EOF || code == ERROR_BROKEN_PIPE) return size_t{0};
      return fail(win32Error(code, "read " + name_));
    }
    return static_cast<size_t>(got);
  }

  using File::write;
  Error write(std::span<const uint8_t> data) override {
    if (h_ == INVALID_HANDLE_VALUE) return closedError("write");
    while (!data.empty()) {
      DWORD want = static_cast<DWORD>(std::min<size_t>(data.size(), kMaxChunk));
      DWORD put = 0;
      if (!WriteFile(h_, data.data(), want, &put, nullptr)) return lastError("write " + name_);
      if (put == 0) return win32Error(ERROR_WRITE_FAULT, "write " + name_);
      data = data.subspan(put);
    }
    return nullptr;
  }

  Error sync() override {
    if (h_ == INVALID_HANDLE_VALUE) return closedError("sync");
    if (!FlushFileBuffers(h_)) return lastError("sync " + name_);
    return nullptr;
  }

  Result<FileInfo> info() override {
    if (h_ == INVALID_HANDLE_VALUE) return fail(closedError("stat"));
    return infoFromHandle(h_, name_);
  }

  Result<FilePtr> lease() override {
    if (h_ == INVALID_HANDLE_VALUE) return fail(closedError("lease"));
    HANDLE h = ReOpenFile(h_, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, 0);
    if (h == INVALID_HANDLE_VALUE) return fail(lastError("lease " + name_));
    return makeFile(h, name_);
  }

  Error close() override {
    if (h_ == INVALID_HANDLE_VALUE) return closedError("close");
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    if (!CloseHandle(h)) return lastError("close " + name_);
    return nullptr;
  }

 private:
  Error closedError(std::string_view op) const {
    return win32Error(ERROR_INVALID_HANDLE, std::string(op) + " " + name_);
  }

  HANDLE h_;
  std::string name_;
};

}  // namespace

Result<std::wstring> widePath(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return fail(win32Error(ERROR_INVALID_NAME, "utf-16 conversion"));
  auto w = wideStrict(path);
  if (!w) return fail(win32Error(ERROR_NO_UNICODE_TRANSLATION, "utf-16 conversion"));
  return std::move(*w);
}

int64_t fileTime(const FILETIME& ft) {
  return static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

Error lastError(std::string_view op) { return win32Error(GetLastError(), op); }

Result<std::wstring> fullPath(std::wstring_view path) {
  std::wstring in(path);
  std::vector<wchar_t> buf(MAX_PATH);
  while (true) {
    DWORD n = GetFullPathNameW(in.c_str(), static_cast<DWORD>(buf.size()), buf.data(), nullptr);
    if (n == 0) return fail(lastError("abs " + narrow(path)));
    if (n < buf.size()) return std::wstring(buf.data(), n);
    buf.resize(n + 1);
  }
}

std::wstring verbatim(const std::wstring& full) {
  if (full.starts_with(L"\\\\?\\") || full.starts_with(L"\\\\.\\")) return full;
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

Result<FileInfo> infoFromHandle(HANDLE h, std::string_view name) {
  BY_HANDLE_FILE_INFORMATION bh;
  if (!GetFileInformationByHandle(h, &bh)) return fail(lastError("stat " + std::string(name)));
  FileInfo info;
  info.attributes = bh.dwFileAttributes;
  info.reparsePoint = (bh.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  info.size = (static_cast<uint64_t>(bh.nFileSizeHigh) << 32) | bh.nFileSizeLow;
  info.links = bh.nNumberOfLinks;
  info.volume = bh.dwVolumeSerialNumber;
  info.fileId = (static_cast<uint64_t>(bh.nFileIndexHigh) << 32) | bh.nFileIndexLow;
  info.modified = fileTime(bh.ftLastWriteTime);
  // The change time exists only in the basic information record; without it the
  // fingerprint stays empty rather than failing the whole stat.
  FILE_BASIC_INFO basic;
  if (GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) {
    info.modified = basic.LastWriteTime.QuadPart;
    info.changed = basic.ChangeTime.QuadPart;
  }
  bool symlink = false;
  if (info.reparsePoint) {
    FILE_ATTRIBUTE_TAG_INFO tag;
    symlink = GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) &&
              tag.ReparseTag == IO_REPARSE_TAG_SYMLINK;
  }
  if (symlink) {
    info.kind = FileKind::Symlink;
  } else if (bh.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    info.kind = FileKind::Directory;
  } else if ((bh.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) == 0 && GetFileType(h) == FILE_TYPE_DISK) {
    info.kind = FileKind::Regular;
  } else {
    info.kind = FileKind::Other;
  }
  return info;
}

FilePtr makeFile(HANDLE h, std::string name) { return std::make_unique<WinFile>(h, std::move(name)); }

}  // namespace win
}  // namespace alpha::platform
