#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "base/format.h"
#include "platform/root.h"
#include "platform/windows/fs_windows.h"

namespace alpha::platform {

namespace win {
namespace {

// FileRenameInfoEx / FileDispositionInfoEx and their flags, spelled out because older
// SDK headers lack some of them.
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr auto kFileDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr DWORD kRenameReplaceIfExists = 0x1;
constexpr DWORD kRenamePosixSemantics = 0x2;
constexpr DWORD kDispositionDelete = 0x1;
constexpr DWORD kDispositionPosixSemantics = 0x2;

// Answers meaning "this file system or system does not know the POSIX variant".
bool unsupported(DWORD code) {
  return code == ERROR_INVALID_PARAMETER || code == ERROR_INVALID_FUNCTION || code == ERROR_NOT_SUPPORTED ||
         code == ERROR_CALL_NOT_IMPLEMENTED;
}

class Handle {
 public:
  explicit Handle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (valid()) CloseHandle(h_);
  }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  HANDLE get() const { return h_; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    return h;
  }

 private:
  HANDLE h_;
};

class WinRoot final : public Root {
 public:
  WinRoot(HANDLE dir, std::string path, std::wstring base, std::wstring final)
      : dir_(dir), path_(std::move(path)), base_(std::move(base)), final_(std::move(final)) {}
  ~WinRoot() override {
    if (dir_ != INVALID_HANDLE_VALUE) CloseHandle(dir_);
  }

  const std::string& path() const override { return path_; }

  Result<FileInfo> lstat(std::string_view rel) override {
    std::string op = "lstat " + std::string(rel);
    auto p = resolve(rel, op);
    if (!p) return fail(p.error());
    Handle h(CreateFileW(p->c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h.valid()) return fail(lastError(op));
    if (Error err = confine(h.get(), op, false)) return fail(err);
    return infoFromHandle(h.get(), rel);
  }

  Result<FilePtr> openRead(std::string_view rel) override {
    std::string op = "open " + std::string(rel);
    auto p = resolve(rel, op);
    if (!p) return fail(p.error());
    Handle h(CreateFileW(p->c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h.valid()) return fail(lastError(op));
    if (Error err = confine(h.get(), op, true)) return fail(err);
    return makeFile(h.release(), std::string(rel));
  }

  Result<FilePtr> createExclusive(std::string_view rel, uint32_t) override {
    return create("create", rel, GENERIC_WRITE | FILE_READ_ATTRIBUTES, CREATE_NEW);
  }

  Result<FilePtr> openAppend(std::string_view rel, uint32_t) override {
    return create("open", rel, FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE, OPEN_ALWAYS);
  }

  Error rename(std::string_view from, std::string_view to) override {
    std::string op = "rename " + std::string(from) + " " + std::string(to);
    auto src = resolve(from, op);
    if (!src) return src.error();
    auto dst = resolve(to, op);
    if (!dst) return dst.error();
    if (*src == base_ || *dst == base_) return errorf("%s: %w", op, kRefusedPath);
    if (Error err = confineParent(to, op)) return err;
    Handle h(CreateFileW(src->c_str(), DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h.valid()) return lastError(op);
    if (Error err = confine(h.get(), op, false)) return err;

    // POSIX semantics replace a target that others hold open (with delete sharing),
    // which MoveFileExW refuses. The name is given in NT form (\??\...) since it goes
    // to the kernel as it is.
    std::wstring target = L"\\??\\" + dst->substr(4);
    size_t bytes = offsetof(FILE_RENAME_INFO, FileName) + (target.size() + 1) * sizeof(wchar_t);
    std::vector<uint64_t> buf((bytes + 7) / 8);
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
    info->Flags = kRenameReplaceIfExists | kRenamePosixSemantics;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
    std::memcpy(info->FileName, target.c_str(), (target.size() + 1) * sizeof(wchar_t));
    if (SetFileInformationByHandle(h.get(), kFileRenameInfoEx, info, static_cast<DWORD>(bytes))) return nullptr;
    DWORD code = GetLastError();
    if (!unsupported(code)) return win32Error(code, op);
    CloseHandle(h.release());
    if (!MoveFileExW(src->c_str(), dst->c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return lastError(op);
    }
    return nullptr;
  }

  Error remove(std::string_view rel) override {
    std::string op = "remove " + std::string(rel);
    auto p = resolve(rel, op);
    if (!p) return p.error();
    if (*p == base_) return errorf("%s: %w", op, kRefusedPath);
    Handle h(CreateFileW(p->c_str(), DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h.valid()) return lastError(op);
    if (Error err = confine(h.get(), op, false)) return err;
    return deleteByHandle(h.get(), op);
  }

  Error mkdirAll(std::string_view rel, uint32_t) override {
    std::string op = "mkdir " + std::string(rel);
    auto names = splitRelative(rel);
    if (!names) return errorf("%s: %w", op, kRefusedPath);
    std::wstring p = base_;
    std::string prefix;
    for (auto name : *names) {
      auto w = toWide(name);
      if (!w) return errorf("%s: %w", op, kRefusedPath);
      if (!p.ends_with(L'\\')) p += L'\\';
      p += *w;
      if (!prefix.empty()) prefix += '/';
      prefix += name;
      if (CreateDirectoryW(p.c_str(), nullptr)) continue;
      DWORD code = GetLastError();
      if (code != ERROR_ALREADY_EXISTS) return win32Error(code, "mkdir " + prefix);
      DWORD attrs = GetFileAttributesW(p.c_str());
      if (attrs == INVALID_FILE_ATTRIBUTES) return lastError("mkdir " + prefix);
      if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) return errorf("mkdir %s: %w", prefix, kRefusedPath);
      if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) return win32Error(ERROR_ALREADY_EXISTS, "mkdir " + prefix);
    }
    return nullptr;
  }

  Result<std::vector<std::string>> list(std::string_view rel) override {
    std::string op = "list " + std::string(rel);
    auto opened = openListing(rel, op);
    if (!opened) return fail(opened.error());
    Handle h(*opened);
    std::vector<uint64_t> buf(65536 / sizeof(uint64_t));
    const auto* bytes = reinterpret_cast<const uint8_t*>(buf.data());
    constexpr size_t kFixed = offsetof(FILE_ID_BOTH_DIR_INFO, FileName);
    std::vector<std::string> out;
    while (true) {
      if (!GetFileInformationByHandleEx(h.get(), FileIdBothDirectoryInfo, buf.data(), 65536)) {
        DWORD code = GetLastError();
        if (code == ERROR_NO_MORE_FILES) break;
        return fail(win32Error(code, op));
      }
      size_t at = 0;
      while (true) {
        if (at + kFixed > 65536) return fail(win32Error(ERROR_INVALID_DATA, op));
        const auto* e = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(bytes + at);
        size_t nameBytes = e->FileNameLength;
        if (at + kFixed + nameBytes > 65536) return fail(win32Error(ERROR_INVALID_DATA, op));
        std::wstring_view name(reinterpret_cast<const wchar_t*>(bytes + at + kFixed), nameBytes / sizeof(wchar_t));
        if (name != L"." && name != L"..") out.push_back(fromWide(name));
        if (e->NextEntryOffset == 0) break;
        at += e->NextEntryOffset;
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  Result<FolderScan> scanFiles(const Context& ctx, std::string_view rel, size_t limit) override {
    const std::string op = "scan " + std::string(rel);
    auto opened = openListing(rel, op);
    if (!opened) return fail(opened.error());
    Handle h(*opened);
    BY_HANDLE_FILE_INFORMATION bh;
    if (!GetFileInformationByHandle(h.get(), &bh)) return fail(lastError(op));
    if ((bh.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) !=
        FILE_ATTRIBUTE_DIRECTORY) {
      return fail(win32Error(ERROR_DIRECTORY, op));
    }
    // Only NTFS keeps file IDs and change times that identify a file's content over time;
    // folders elsewhere are not scanned, so their files are always opened one by one.
    wchar_t fsName[16] = {};
    if (!GetVolumeInformationByHandleW(h.get(), nullptr, 0, nullptr, nullptr, nullptr, fsName, 16)) {
      return fail(lastError(op));
    }
    if (std::wstring_view(fsName) != L"NTFS") {
      return fail(errorf("%s: sistema de archivos %s sin identidades estables", op, fromWide(fsName)));
    }
    FolderScan out;
    out.volume = bh.dwVolumeSerialNumber;
    constexpr size_t kBlock = 65536;
    constexpr size_t kFixed = offsetof(FILE_ID_BOTH_DIR_INFO, FileName);
    static_assert(kFixed == 104);
    std::vector<uint64_t> buf(kBlock / sizeof(uint64_t));
    const auto* bytes = reinterpret_cast<const uint8_t*>(buf.data());
    while (true) {
      if (ctx.done()) return fail(ctx.cause());
      if (!GetFileInformationByHandleEx(h.get(), FileIdBothDirectoryInfo, buf.data(), kBlock)) {
        DWORD code = GetLastError();
        if (code == ERROR_NO_MORE_FILES) break;
        return fail(win32Error(code, op));
      }
      // The system says how far each entry reaches only through its own fields; an entry
      // that does not fit the block is a fault, never something to read past.
      size_t at = 0;
      while (true) {
        const size_t remains = kBlock - at;
        if (remains < kFixed + 2) return fail(win32Error(ERROR_INVALID_DATA, op));
        FILE_ID_BOTH_DIR_INFO e;
        std::memcpy(&e, bytes + at, kFixed);
        const size_t nameBytes = e.FileNameLength;
        if (nameBytes < 2 || nameBytes % 2 != 0 || nameBytes > remains - kFixed) {
          return fail(win32Error(ERROR_INVALID_DATA, op));
        }
        if (e.NextEntryOffset != 0 && (e.NextEntryOffset < kFixed + nameBytes || e.NextEntryOffset > remains)) {
          return fail(win32Error(ERROR_INVALID_DATA, op));
        }
        constexpr DWORD kSkipped = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_REPARSE_POINT;
        const auto fileId = static_cast<uint64_t>(e.FileId.QuadPart);
        if ((e.FileAttributes & kSkipped) == 0 && fileId != 0 && e.ChangeTime.QuadPart != 0) {
          if (out.files.size() >= limit) return fail(errorf("%s: mas de %d archivos", op, limit));
          std::wstring name(nameBytes / sizeof(wchar_t), L'\0');
          std::memcpy(name.data(), bytes + at + kFixed, nameBytes);
          out.files.push_back(ScannedFile{fromWide(name), fileId, static_cast<uint64_t>(e.EndOfFile.QuadPart),
                                          e.LastWriteTime.QuadPart, e.ChangeTime.QuadPart});
        }
        if (e.NextEntryOffset == 0) break;
        at += e.NextEntryOffset;
      }
    }
    return out;
  }

  Error close() override {
    if (dir_ == INVALID_HANDLE_VALUE) return win32Error(ERROR_INVALID_HANDLE, "close " + path_);
    HANDLE h = dir_;
    dir_ = INVALID_HANDLE_VALUE;
    if (!CloseHandle(h)) return lastError("close " + path_);
    return nullptr;
  }

 private:
  // A handle for reading the entries of folder rel: below the root and not itself a
  // reparse point.
  Result<HANDLE> openListing(std::string_view rel, const std::string& op) const {
    auto p = resolve(rel, op);
    if (!p) return fail(p.error());
    Handle h(CreateFileW(p->c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareAll, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h.valid()) return fail(lastError(op));
    if (Error err = confine(h.get(), op, true)) return fail(err);
    return h.release();
  }

  // The \\?\ path of rel below the folder ("." is the folder itself).
  Result<std::wstring> resolve(std::string_view rel, const std::string& op) const {
    if (dir_ == INVALID_HANDLE_VALUE) return fail(win32Error(ERROR_INVALID_HANDLE, op));
    auto names = splitRelative(rel);
    if (!names) return fail(errorf("%s: %w", op, kRefusedPath));
    std::wstring p = base_;
    for (auto name : *names) {
      auto w = toWide(name);
      if (!w) return fail(errorf("%s: %w", op, kRefusedPath));
      if (!p.ends_with(L'\\')) p += L'\\';
      p += *w;
    }
    return p;
  }

  // The handle must lie below the folder: a junction or link in the middle of the path
  // would show in its final path. With refuseReparse the handle must not be a reparse
  // point itself either (it was opened without following one).
  Error confine(HANDLE h, const std::string& op, bool refuseReparse) const {
    if (!final_.empty()) {
      std::wstring got = finalPath(h);
      if (got.empty()) return lastError(op);
      bool below = got.size() >= final_.size() &&
                   CompareStringOrdinal(got.data(), static_cast<int>(final_.size()), final_.data(),
                                        static_cast<int>(final_.size()), TRUE) == CSTR_EQUAL &&
                   (got.size() == final_.size() || final_.ends_with(L'\\') || got[final_.size()] == L'\\');
      if (!below) return errorf("%s: %w", op, kRefusedPath);
    }
    if (refuseReparse) {
      FILE_ATTRIBUTE_TAG_INFO tag;
      if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) return lastError(op);
      if (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return errorf("%s: %w", op, kRefusedPath);
    }
    return nullptr;
  }

  // Checks the folder that will hold rel before anything is created in it.
  Error confineParent(std::string_view rel, const std::string& op) const {
    auto names = splitRelative(rel);
    if (!names || names->empty()) return errorf("%s: %w", op, kRefusedPath);
    if (names->size() == 1 || final_.empty()) return nullptr;
    std::wstring p = base_;
    for (size_t i = 0; i + 1 < names->size(); ++i) {
      auto w = toWide((*names)[i]);
      if (!w) return errorf("%s: %w", op, kRefusedPath);
      if (!p.ends_with(L'\\')) p += L'\\';
      p += *w;
    }
    Handle h(CreateFileW(p.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h.valid()) return lastError(op);
    return confine(h.get(), op, true);
  }

  Result<FilePtr> create(std::string_view verb, std::string_view rel, DWORD access, DWORD disposition) {
    std::string op = std::string(verb) + " " + std::string(rel);
    auto p = resolve(rel, op);
    if (!p) return fail(p.error());
    if (Error err = confineParent(rel, op)) return fail(err);
    Handle h(CreateFileW(p->c_str(), access, kShareAll, nullptr, disposition,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h.valid()) return fail(lastError(op));
    if (Error err = confine(h.get(), op, true)) return fail(err);
    return makeFile(h.release(), std::string(rel));
  }

  // Deletes through an open handle: POSIX semantics free the name at once even while
  // others hold the file open; without them the name goes when the last handle closes.
  static Error deleteByHandle(HANDLE h, const std::string& op) {
    FILE_DISPOSITION_INFO_EX ex{kDispositionDelete | kDispositionPosixSemantics};
    if (SetFileInformationByHandle(h, kFileDispositionInfoEx, &ex, sizeof ex)) return nullptr;
    DWORD code = GetLastError();
    if (!unsupported(code)) return win32Error(code, op);
    FILE_DISPOSITION_INFO plain{TRUE};
    if (!SetFileInformationByHandle(h, FileDispositionInfo, &plain, sizeof plain)) return lastError(op);
    return nullptr;
  }

  HANDLE dir_;
  std::string path_;
  std::wstring base_;   // \\?\ full path of the folder, the prefix of every path built
  std::wstring final_;  // NT final path of the folder handle; empty when unavailable
};

}  // namespace
}  // namespace win

Result<RootPtr> openRoot(std::string_view dir) {
  std::string op = "open " + std::string(dir);
  auto wide = win::toWide(dir);
  if (!wide) return fail(wide.error());
  if (wide->empty()) return fail(win32Error(ERROR_PATH_NOT_FOUND, op));
  auto full = win::fullPath(*wide);
  if (!full) return fail(full.error());
  std::wstring base = win::verbatim(*full);
  while (base.size() > 4 && base.ends_with(L'\\') && !base.ends_with(L":\\")) base.pop_back();
  HANDLE h = CreateFileW(base.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | FILE_TRAVERSE | SYNCHRONIZE,
                         win::kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(win::lastError(op));
  BY_HANDLE_FILE_INFORMATION bh;
  DWORD code = ERROR_SUCCESS;
  if (!GetFileInformationByHandle(h, &bh)) {
    code = GetLastError();
  } else if (!(bh.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    code = ERROR_DIRECTORY;
  }
  if (code != ERROR_SUCCESS) {
    CloseHandle(h);
    return fail(win32Error(code, op));
  }
  std::wstring final = win::finalPath(h);
  return RootPtr(std::make_unique<win::WinRoot>(h, std::string(dir), std::move(base), std::move(final)));
}

}  // namespace alpha::platform
