#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/wide.h"
#include "platform/folder_cache.h"
#include "platform/root.h"
#include "platform/windows/fs_windows.h"

namespace alpha::platform {

namespace win {
namespace {

// FileDispositionInfoEx and the flags of it and of the extended rename, spelled out
// because older SDK headers lack some of them.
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

// The native calls that resolve a name relative to an open folder. ntdll is mapped
// into every process before any of our code runs, so it cannot be planted beside us.
using NtCreateFileFn = LONG(WINAPI*)(HANDLE*, ACCESS_MASK, void*, void*, LARGE_INTEGER*, ULONG, ULONG, ULONG, ULONG,
                                     void*, ULONG);
using NtSetInformationFileFn = LONG(WINAPI*)(HANDLE, void*, void*, ULONG, int);
using RtlNtStatusToDosErrorFn = ULONG(WINAPI*)(LONG);

struct NtCalls {
  NtCreateFileFn createFile = nullptr;
  NtSetInformationFileFn setInformation = nullptr;
  RtlNtStatusToDosErrorFn toWin32 = nullptr;
};

template <class Fn>
Fn ntdllProc(const char* name) {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(ntdll, name))) : nullptr;
}

const NtCalls* ntCalls() {
  static const NtCalls calls{ntdllProc<NtCreateFileFn>("NtCreateFile"),
                             ntdllProc<NtSetInformationFileFn>("NtSetInformationFile"),
                             ntdllProc<RtlNtStatusToDosErrorFn>("RtlNtStatusToDosError")};
  return calls.createFile && calls.setInformation && calls.toWin32 ? &calls : nullptr;
}

// The records of those calls, as the kernel lays them out.
struct NtName {
  USHORT Length;
  USHORT MaximumLength;
  const wchar_t* Buffer;
};
struct NtObjectAttributes {
  ULONG Length;
  HANDLE RootDirectory;
  NtName* ObjectName;
  ULONG Attributes;
  void* SecurityDescriptor;
  void* SecurityQualityOfService;
};
struct NtIoStatus {
  union {
    LONG Status;
    void* Pointer;
  };
  ULONG_PTR Information;
};

constexpr ULONG kObjCaseInsensitive = 0x40;
constexpr ULONG kFileOpen = 1;
constexpr ULONG kFileCreate = 2;
constexpr ULONG kFileOpenIf = 3;
constexpr ULONG kDirectoryFile = 0x1;
constexpr ULONG kSynchronousIo = 0x20;
constexpr ULONG kNonDirectoryFile = 0x40;
constexpr ULONG kForBackupIntent = 0x4000;
constexpr ULONG kOpenReparsePoint = 0x200000;
constexpr LONG kStatusNotADirectory = static_cast<LONG>(0xC0000103);
constexpr int kFileRenameInformation = 10;
constexpr int kFileRenameInformationEx = 65;

// Native answers meaning "this system or file system does not know that request".
bool unsupportedStatus(LONG status) {
  switch (static_cast<ULONG>(status)) {
    case 0xC0000002:  // STATUS_NOT_IMPLEMENTED
    case 0xC0000003:  // STATUS_INVALID_INFO_CLASS
    case 0xC000000D:  // STATUS_INVALID_PARAMETER
    case 0xC00000BB:  // STATUS_NOT_SUPPORTED
      return true;
    default: return false;
  }
}

Error statusError(LONG status, const std::string& op) {
  // A file where a folder belongs is something standing in the way, never "not found".
  if (status == kStatusNotADirectory) return wrapWith(op + ": " + kNotAFolder.text(), {kNotAFolder});
  return win32Error(ntCalls()->toWin32(status), op);
}

class Handle {
 public:
  explicit Handle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
  Handle(Handle&& o) noexcept : h_(o.release()) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = o.release();
    }
    return *this;
  }
  ~Handle() { reset(); }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  HANDLE get() const { return h_; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    return h;
  }

 private:
  void reset() {
    if (valid()) CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
  }
  HANDLE h_;
};

using Names = std::vector<std::string_view>;

// A folder handle of the caller's own, or one that the Root keeps.
struct FolderRef {
  Handle owned;
  std::shared_ptr<const Handle> kept;
  HANDLE get() const { return kept ? kept->get() : owned.get(); }
};

bool isReparsePoint(HANDLE h, bool* reparse) {
  FILE_ATTRIBUTE_TAG_INFO tag;
  if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) return false;
  *reparse = (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  return true;
}

// Every path is resolved one name at a time, each opened relative to the handle of the
// folder above it (the root's own handle at the top) without following a reparse
// point, and each folder on the way is checked not to be one. No path text is ever
// handed to the system whole, so nothing can be swapped between a check and its use,
// and renaming the folder away while it is open changes nothing.
class WinRoot final : public Root {
 public:
  WinRoot(HANDLE dir, std::string path) : dir_(dir), path_(std::move(path)) {}
  ~WinRoot() override {
    if (dir_ != INVALID_HANDLE_VALUE) CloseHandle(dir_);
  }

  const std::string& path() const override { return path_; }

  Result<FileInfo> lstat(std::string_view rel) override {
    std::string op = "lstat " + std::string(rel);
    auto h = openEntry(rel, FILE_READ_ATTRIBUTES, kFileOpen, kOpenReparsePoint | kForBackupIntent, op);
    if (!h) return fail(h.error());
    return infoFromHandle(h->get(), rel);
  }

  Result<FilePtr> openRead(std::string_view rel) override {
    std::string op = "open " + std::string(rel);
    auto h = openEntry(rel, GENERIC_READ, kFileOpen, kOpenReparsePoint | kForBackupIntent, op);
    if (!h) return fail(h.error());
    if (Error err = plainFileOrFolder(h->get(), op, true)) return fail(err);
    return makeFile(h->release(), std::string(rel));
  }

  Result<FilePtr> createExclusive(std::string_view rel, uint32_t) override {
    return create("create", rel, GENERIC_WRITE | FILE_READ_ATTRIBUTES, kFileCreate);
  }

  Result<FilePtr> openAppend(std::string_view rel, uint32_t) override {
    return create("open", rel, FILE_APPEND_DATA | FILE_READ_ATTRIBUTES, kFileOpenIf);
  }

  Error rename(std::string_view from, std::string_view to, AtTarget atTarget) override {
    std::string op = "rename " + std::string(from) + " " + std::string(to);
    auto src = splitRelative(from);
    auto dst = splitRelative(to);
    if (!src || !dst || src->empty() || dst->empty()) return errorf("%s: %w", op, kRefusedPath);
    auto target = wideStrict(dst->back());
    if (!target) return errorf("%s: %w", op, kRefusedPath);
    // Windows may refuse to move or remove a folder while a handle below it is open, so
    // the Root's own go first.
    kept_.forget(*src);
    kept_.forget(*dst);
    auto h = openEntry(from, DELETE | FILE_READ_ATTRIBUTES, kFileOpen, kOpenReparsePoint | kForBackupIntent, op);
    if (!h) return h.error();
    auto dstFolder = entryFolder(parentNames(*dst), op);
    if (!dstFolder) return dstFolder.error();

    // The new name is given relative to the handle of its folder. POSIX semantics replace
    // a target that others hold open (with delete sharing); systems without them get the
    // plain rename. Without ReplaceIfExists the system refuses an existing target
    // (STATUS_OBJECT_NAME_COLLISION) in the same step as it moves.
    const bool replace = atTarget == AtTarget::Replace;
    size_t nameBytes = target->size() * sizeof(wchar_t);
    size_t bytes = offsetof(FILE_RENAME_INFO, FileName) + nameBytes + sizeof(wchar_t);
    std::vector<uint64_t> buf((bytes + 7) / 8);
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
    info->Flags = (replace ? kRenameReplaceIfExists : 0) | kRenamePosixSemantics;
    info->RootDirectory = dstFolder->get();
    info->FileNameLength = static_cast<DWORD>(nameBytes);
    std::memcpy(info->FileName, target->c_str(), nameBytes + sizeof(wchar_t));
    const NtCalls* nt = ntCalls();
    NtIoStatus io{};
    LONG status = nt->setInformation(h->get(), &io, info, static_cast<ULONG>(bytes), kFileRenameInformationEx);
    if (status < 0 && unsupportedStatus(status)) {
      info->Flags = 0;
      info->ReplaceIfExists = replace ? TRUE : FALSE;
      status = nt->setInformation(h->get(), &io, info, static_cast<ULONG>(bytes), kFileRenameInformation);
    }
    if (status < 0) return statusError(status, op);
    // Another thread may have kept either folder again meanwhile.
    kept_.forget(*src);
    kept_.forget(*dst);
    return nullptr;
  }

  Error remove(std::string_view rel) override {
    std::string op = "remove " + std::string(rel);
    auto names = splitRelative(rel);
    if (!names || names->empty()) return errorf("%s: %w", op, kRefusedPath);
    kept_.forget(*names);
    auto h = openEntry(rel, DELETE | FILE_READ_ATTRIBUTES, kFileOpen, kOpenReparsePoint | kForBackupIntent, op);
    if (!h) return h.error();
    return deleteByHandle(h->get(), op);
  }

  // Windows gives a process without administrator rights no flush of a folder's
  // entries; the folder is still resolved, so a wrong path fails as it would elsewhere.
  Error syncFolder(std::string_view rel) override {
    std::string op = "sync " + std::string(rel);
    auto names = splitRelative(rel);
    if (!names) return errorf("%s: %w", op, kRefusedPath);
    auto h = openFolder(*names, FILE_READ_ATTRIBUTES, op);
    return h ? Error() : h.error();
  }

  Error mkdirAll(std::string_view rel, uint32_t) override {
    std::string op = "mkdir " + std::string(rel);
    auto names = splitRelative(rel);
    if (!names) return errorf("%s: %w", op, kRefusedPath);
    if (dir_ == INVALID_HANDLE_VALUE) return win32Error(ERROR_INVALID_HANDLE, op);
    Handle cur;
    std::string prefix;
    for (auto name : *names) {
      if (!prefix.empty()) prefix += '/';
      prefix += name;
      auto w = wideStrict(name);
      if (!w) return errorf("%s: %w", op, kRefusedPath);
      const std::string step = "mkdir " + prefix;
      auto next = openAt(cur.valid() ? cur.get() : dir_, *w, FILE_READ_ATTRIBUTES, kFileOpenIf,
                         kDirectoryFile | kOpenReparsePoint | kForBackupIntent, FILE_ATTRIBUTE_NORMAL, step);
      if (!next) {
        // An existing name that is not a folder: report it as existing, not as missing.
        if (is(next.error(), kNotAFolder)) return win32Error(ERROR_ALREADY_EXISTS, "mkdir " + prefix);
        return next.error();
      }
      if (Error err = notReparse(next->get(), "mkdir " + prefix)) return err;
      cur = std::move(*next);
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
        if (name != L"." && name != L"..") out.push_back(narrow(name));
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
    if ((bh.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != FILE_ATTRIBUTE_DIRECTORY) {
      return fail(win32Error(ERROR_DIRECTORY, op));
    }
    // Only NTFS keeps file IDs and change times that identify a file's content over time;
    // folders elsewhere are not scanned, so their files are always opened one by one.
    wchar_t fsName[16] = {};
    if (!GetVolumeInformationByHandleW(h.get(), nullptr, 0, nullptr, nullptr, nullptr, fsName, 16)) {
      return fail(lastError(op));
    }
    if (std::wstring_view(fsName) != L"NTFS") {
      return fail(errorf("%s: sistema de archivos %s sin identidades estables", op, narrow(fsName)));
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
          out.files.push_back(ScannedFile{narrow(name), fileId, static_cast<uint64_t>(e.EndOfFile.QuadPart),
                                          e.LastWriteTime.QuadPart, e.ChangeTime.QuadPart});
        }
        if (e.NextEntryOffset == 0) break;
        at += e.NextEntryOffset;
      }
    }
    return out;
  }

  void keepFolders(bool keep) override { kept_.keep(keep); }

  Error close() override {
    if (dir_ == INVALID_HANDLE_VALUE) return win32Error(ERROR_INVALID_HANDLE, "close " + path_);
    HANDLE h = dir_;
    dir_ = INVALID_HANDLE_VALUE;
    if (!CloseHandle(h)) return lastError("close " + path_);
    return nullptr;
  }

 private:
  static Names parentNames(const Names& names) { return Names(names.begin(), names.end() - 1); }

  // One name opened relative to the folder handle parent; an empty name reopens parent
  // itself. The handle is synchronous, like those CreateFileW gives.
  static Result<Handle> openAt(HANDLE parent, const std::wstring& name, ACCESS_MASK access, ULONG disposition,
                               ULONG options, ULONG attributes, const std::string& op) {
    const NtCalls* nt = ntCalls();
    if (!nt) return fail(win32Error(ERROR_PROC_NOT_FOUND, op));
    if (name.size() * sizeof(wchar_t) > 0xFFF0) return fail(win32Error(ERROR_FILENAME_EXCED_RANGE, op));
    const auto bytes = static_cast<USHORT>(name.size() * sizeof(wchar_t));
    NtName ntName{bytes, bytes, name.c_str()};
    NtObjectAttributes attrs{sizeof(NtObjectAttributes), parent, &ntName, kObjCaseInsensitive, nullptr, nullptr};
    NtIoStatus io{};
    HANDLE h = nullptr;
    LONG status = nt->createFile(&h, access | SYNCHRONIZE, &attrs, &io, nullptr, attributes, kShareAll, disposition,
                                 options | kSynchronousIo, nullptr, 0);
    if (status < 0) return fail(statusError(status, op));
    return Handle(h);
  }

  static Error notReparse(HANDLE h, const std::string& op) {
    bool reparse = false;
    if (!isReparsePoint(h, &reparse)) return lastError(op);
    if (reparse) return errorf("%s: %w", op, kRefusedPath);
    return nullptr;
  }

  // The folder made of names below the root (the root itself when there are none),
  // opened with access, every element a real folder and none a reparse point.
  Result<Handle> openFolder(const Names& names, ACCESS_MASK access, const std::string& op) const {
    if (dir_ == INVALID_HANDLE_VALUE) return fail(win32Error(ERROR_INVALID_HANDLE, op));
    if (names.empty()) {
      return openAt(dir_, std::wstring(), access | FILE_READ_ATTRIBUTES, kFileOpen, kDirectoryFile | kForBackupIntent,
                    0, op);
    }
    Handle cur;
    for (size_t i = 0; i < names.size(); ++i) {
      auto w = wideStrict(names[i]);
      if (!w) return fail(errorf("%s: %w", op, kRefusedPath));
      ACCESS_MASK want = FILE_READ_ATTRIBUTES | (i + 1 == names.size() ? access : 0);
      auto next = openAt(cur.valid() ? cur.get() : dir_, *w, want, kFileOpen,
                         kDirectoryFile | kOpenReparsePoint | kForBackupIntent, 0, op);
      if (!next) return fail(next.error());
      if (Error err = notReparse(next->get(), op)) return fail(err);
      cur = std::move(*next);
    }
    return cur;
  }

  // The last name of rel opened relative to its folder; "." reopens the root (only to
  // open it, never to create or remove it).
  Result<Handle> openEntry(std::string_view rel, ACCESS_MASK access, ULONG disposition, ULONG options,
                           const std::string& op, ULONG attributes = 0) const {
    auto names = splitRelative(rel);
    if (!names) return fail(errorf("%s: %w", op, kRefusedPath));
    if (names->empty()) {
      if (disposition != kFileOpen) return fail(errorf("%s: %w", op, kRefusedPath));
      return openFolder(*names, access, op);
    }
    auto last = wideStrict(names->back());
    if (!last) return fail(errorf("%s: %w", op, kRefusedPath));
    auto folder = entryFolder(parentNames(*names), op);
    if (!folder) return fail(folder.error());
    return openAt(folder->get(), *last, access, disposition, options, attributes, op);
  }

  // The folder an entry is opened in, or renamed into: while folders are kept, walked
  // once and then reused.
  Result<FolderRef> entryFolder(const Names& names, const std::string& op) const {
    if (!kept_.keeping()) {
      auto h = openFolder(names, FILE_READ_ATTRIBUTES, op);
      if (!h) return fail(h.error());
      return FolderRef{std::move(*h), nullptr};
    }
    std::string key = FolderCache<Handle>::keyOf(names);
    if (auto kept = kept_.find(key)) return FolderRef{Handle(), std::move(kept)};
    auto h = openFolder(names, FILE_READ_ATTRIBUTES, op);
    if (!h) return fail(h.error());
    return FolderRef{Handle(), kept_.add(std::move(key), std::move(*h))};
  }

  // An opened handle that is a reparse point, or neither a disk file nor (when allowed)
  // a folder, is refused; a FIFO or device never gets to be read.
  static Error plainFileOrFolder(HANDLE h, const std::string& op, bool folderAllowed) {
    if (Error err = notReparse(h, op)) return err;
    BY_HANDLE_FILE_INFORMATION bh;
    if (!GetFileInformationByHandle(h, &bh)) return lastError(op);
    if (bh.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      return folderAllowed ? Error() : errorf("%s: %w", op, kNotAFile);
    }
    if ((bh.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) != 0 || GetFileType(h) != FILE_TYPE_DISK) {
      return errorf("%s: %w", op, kNotAFile);
    }
    return nullptr;
  }

  // A handle for reading the entries of folder rel: below the root and not itself a
  // reparse point.
  Result<HANDLE> openListing(std::string_view rel, const std::string& op) const {
    auto names = splitRelative(rel);
    if (!names) return fail(errorf("%s: %w", op, kRefusedPath));
    auto h = openFolder(*names, FILE_LIST_DIRECTORY, op);
    if (!h) return fail(h.error());
    return h->release();
  }

  Result<FilePtr> create(std::string_view verb, std::string_view rel, DWORD access, ULONG disposition) {
    std::string op = std::string(verb) + " " + std::string(rel);
    auto names = splitRelative(rel);
    if (!names || names->empty()) return fail(errorf("%s: %w", op, kRefusedPath));
    auto h = openEntry(rel, access, disposition, kNonDirectoryFile | kOpenReparsePoint, op, FILE_ATTRIBUTE_NORMAL);
    if (!h) return fail(h.error());
    if (Error err = plainFileOrFolder(h->get(), op, false)) return fail(err);
    return makeFile(h->release(), std::string(rel));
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
  mutable FolderCache<Handle> kept_;
};

}  // namespace

// The folder itself is opened by its full name, the one the installer's walk over its
// ancestors checked; it must not be a reparse point itself. Everything below it is
// resolved through the handle.
Result<RootPtr> openRoot(std::string_view dir) {
  std::string op = "open " + std::string(dir);
  auto w = widePath(dir);
  if (!w) return fail(w.error());
  if (w->empty()) return fail(win32Error(ERROR_PATH_NOT_FOUND, op));
  if (!ntCalls()) return fail(win32Error(ERROR_PROC_NOT_FOUND, op));
  auto full = fullPath(*w);
  if (!full) return fail(full.error());
  std::wstring base = verbatim(*full);
  while (base.size() > 4 && base.ends_with(L'\\') && !base.ends_with(L":\\")) base.pop_back();
  Handle h(CreateFileW(base.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | FILE_TRAVERSE | SYNCHRONIZE,
                       kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                       nullptr));
  if (!h.valid()) return fail(lastError(op));
  BY_HANDLE_FILE_INFORMATION bh;
  if (!GetFileInformationByHandle(h.get(), &bh)) return fail(lastError(op));
  if (bh.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return fail(errorf("%s: %w", op, kRefusedPath));
  if (!(bh.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return fail(win32Error(ERROR_DIRECTORY, op));
  return RootPtr(std::make_unique<WinRoot>(h.release(), std::string(dir)));
}

}  // namespace win
}  // namespace alpha::platform
