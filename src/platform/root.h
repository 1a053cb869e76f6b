// A confined installation folder: every operation takes a relative, slash-separated path
// and can never reach outside the folder through "..", an absolute path or a link.
//
// Linux resolves each path with openat2(RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS) on the
// folder's descriptor (or, where the kernel lacks openat2, walks the names one by one
// with O_NOFOLLOW), so a link planted between two checks is refused too. Windows holds
// a handle on the folder, checks the relative path by its text and builds \\?\ paths
// below the folder's full path; files are opened without following a final reparse
// point, and every handle it opens is checked to lie below the folder's final path.
// Reparse points in the middle of a path are the caller's to refuse through lstat,
// as the file layer does for each path element.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/file.h"

namespace alpha::platform {

// The error for a path that is not a plain relative path below the folder, or whose
// resolution met a link. Found with is() through the operation's wrapping.
extern const Error kRefusedPath;

// Splits a relative path into its names. "." (and "./") is the folder itself (no names);
// one leading "./" is dropped. Refused with kRefusedPath: the empty path, absolute
// paths, empty, "." and ".." names, NUL; on Windows also backslashes, drive letters and
// stream names (":"), and the characters Windows forbids in names.
Result<std::vector<std::string_view>> splitRelative(std::string_view rel);

// One regular file found by Root::scanFiles: every part of a measurement fingerprint
// except the volume, which is the folder's.
struct ScannedFile {
  // The name exactly as the file system reports it (UTF-8).
  std::string name;
  // 64-bit file ID (Windows) or inode number (POSIX); never 0.
  uint64_t fileId = 0;
  // End-of-file size in bytes.
  uint64_t size = 0;
  // Last write and change time in 100-ns ticks since 1601-01-01 UTC; changed is never 0.
  int64_t modified = 0;
  int64_t changed = 0;
};

struct FolderScan {
  // Volume serial number (Windows) or st_dev (POSIX) of the folder, the same value
  // File::info() reports as FileInfo::volume for the files inside it.
  uint64_t volume = 0;
  // In the order the system lists them.
  std::vector<ScannedFile> files;
};

// Open handle on a folder. Operations may run on several threads at once; close() must
// come after all of them. Files are opened sharing read, write and delete on Windows,
// so that open files can be renamed over or removed as far as Windows allows.
class Root {
 public:
  Root() = default;
  Root(const Root&) = delete;
  Root& operator=(const Root&) = delete;
  virtual ~Root() = default;

  // The folder as it was given to openRoot.
  virtual const std::string& path() const = 0;

  // Metadata of rel without following a final link ("." is the folder itself). A missing
  // file gives an error for which isNotExist holds.
  virtual Result<FileInfo> lstat(std::string_view rel) = 0;

  // Opens an existing file (or folder) for reading.
  virtual Result<FilePtr> openRead(std::string_view rel) = 0;

  // Creates a new file for writing only; fails (isExist) when rel already exists, also
  // as a dangling link. mode: POSIX permission bits (0600), ignored on Windows.
  virtual Result<FilePtr> createExclusive(std::string_view rel, uint32_t mode) = 0;

  // Opens rel for appending, creating it when missing.
  virtual Result<FilePtr> openAppend(std::string_view rel, uint32_t mode) = 0;

  // Moves from to to, replacing an existing file at to. Windows renames through the
  // open source handle with POSIX semantics (FileRenameInfoEx), so a target held open
  // with delete sharing is replaced; where that is unsupported it falls back to
  // MoveFileExW(MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH).
  virtual Error rename(std::string_view from, std::string_view to) = 0;

  // Removes a file, a link itself, or an empty folder.
  virtual Error remove(std::string_view rel) = 0;

  // Creates rel and its missing parents with the given POSIX permission bits (0700).
  // Existing folders are fine; an existing non-folder fails (isExist).
  virtual Error mkdirAll(std::string_view rel, uint32_t mode) = 0;

  // Names of the entries of a folder, without "." and "..", sorted bytewise.
  virtual Result<std::vector<std::string>> list(std::string_view rel) = 0;

  // The regular files directly inside folder rel, with their identities, sizes and
  // times, read in large blocks (Windows: FileIdBothDirectoryInfo in 64 KiB blocks;
  // POSIX: the directory's entries and an fstatat of each). Subfolders, devices, links,
  // reparse points and entries without a file ID or change time are left out. Fails when
  // rel is not a folder or is a link or reparse point, when the folder's file system
  // cannot be trusted to keep file identities and change times (anything but NTFS on
  // Windows; FAT and exFAT on POSIX), on a malformed entry, with ctx's cause once ctx has
  // ended (checked before each block), and when more than limit files are found.
  virtual Result<FolderScan> scanFiles(const Context& ctx, std::string_view rel, size_t limit) = 0;

  // Closes the folder handle; operations after it fail.
  virtual Error close() = 0;
};

using RootPtr = std::unique_ptr<Root>;

// Opens the folder dir (absolute or relative to the working folder) as a Root.
Result<RootPtr> openRoot(std::string_view dir);

}  // namespace alpha::platform
