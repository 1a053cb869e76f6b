// A confined installation folder: every operation takes a relative, slash-separated path
// and can never reach outside the folder through "..", an absolute path or a link.
//
// Paths are resolved through handles, never by their text: Linux resolves each path
// with openat2(RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS) on the folder's descriptor (or,
// where the kernel lacks openat2, walks the names one by one with O_NOFOLLOW); Windows
// opens one name at a time relative to the handle of the folder above it (NtCreateFile
// with a root directory), never through a reparse point. A link or junction planted
// between two checks is therefore refused too, and renaming the folder away while it is
// open changes nothing: the handles still lead to the same folder.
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

// The error for a path one of whose elements above the last exists but is no folder
// (ENOTDIR, STATUS_NOT_A_DIRECTORY). It is not "not found": something stands there.
extern const Error kNotAFolder;

// The error for opening something that is neither a regular file nor a folder (a FIFO,
// a device, a socket): refused before anything could block on it.
extern const Error kNotAFile;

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

// What a rename does about a file already at its target.
enum class AtTarget { Replace, Keep };

// Open handle on a folder. Operations may run on several threads at once; close() must
// come after all of them. Files are opened sharing read, write and delete on Windows,
// so that open files can be renamed over or removed as far as Windows allows.
class Root {
 public:
  Root() = default;
  Root(const Root&) = delete;
  Root& operator=(const Root&) = delete;
  virtual ~Root() = default;

  // The folder as it was given to Env::openRoot.
  virtual const std::string& path() const = 0;

  // Every operation below but mkdirAll fails with kNotAFolder when an element of rel
  // above the last exists but is no folder, and with an error for which isNotExist
  // holds when an element is missing.

  // Metadata of rel without following a final link ("." is the folder itself).
  virtual Result<FileInfo> lstat(std::string_view rel) = 0;

  // Opens an existing regular file (or folder) for reading. Anything else (a FIFO, a
  // device) fails with kNotAFile, without waiting for a writer at the other end.
  virtual Result<FilePtr> openRead(std::string_view rel) = 0;

  // Creates a new file for writing only; fails (isExist) when rel already exists, also
  // as a dangling link. mode: POSIX permission bits (0600), ignored on Windows.
  virtual Result<FilePtr> createExclusive(std::string_view rel, uint32_t mode) = 0;

  // Opens rel for appending, creating it when missing; an existing rel must be a
  // regular file (kNotAFile otherwise).
  virtual Result<FilePtr> openAppend(std::string_view rel, uint32_t mode) = 0;

  // Moves from to to. With AtTarget::Replace an existing file at to is replaced. With
  // AtTarget::Keep anything at to (also a dangling link) fails the move (isExist), the
  // system checking in the same step as it moves (renameat2 RENAME_NOREPLACE; a rename
  // without ReplaceIfExists on Windows) where it can, so that nothing created at to in
  // between is ever lost. Windows renames through the open source handle, naming the
  // target relative to the handle of its folder, with POSIX semantics where the system
  // has them (a target held open with delete sharing is then replaced) and as a plain
  // rename elsewhere.
  virtual Error rename(std::string_view from, std::string_view to, AtTarget atTarget) = 0;
  Error rename(std::string_view from, std::string_view to) { return rename(from, to, AtTarget::Replace); }

  // Removes a file, a link itself, or an empty folder.
  virtual Error remove(std::string_view rel) = 0;

  // Makes the entries of folder rel durable: after a rename into it, the new name
  // survives a crash of the system. POSIX: fsync of the folder. Windows only resolves
  // the folder: it gives a process without administrator rights no way to flush a
  // folder's entries (only a whole volume's).
  virtual Error syncFolder(std::string_view rel) = 0;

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

  // While kept (keepFolders(true) until as many keepFolders(false); calls may nest and
  // come from any thread), the folders that operations resolve stay open for the
  // operations after them, which then look up only their last name: a pass that moves
  // thousands of files in a few folders saves a walk of every path. Folders this Root
  // renames or removes are resolved again. A folder that someone else renames or
  // replaces meanwhile (or another thread through this Root, while an operation is
  // resolving it) is not noticed: operations go on in it where it now is, also outside
  // this folder. Whoever keeps folders checks the result by path after the pass.
  virtual void keepFolders(bool keep) = 0;

  // Closes the folder handle; operations after it fail.
  virtual Error close() = 0;
};

// Keeps root's folders resolved while it lives.
class KeptFolders {
 public:
  explicit KeptFolders(Root& root) : root_(root) { root_.keepFolders(true); }
  ~KeptFolders() { root_.keepFolders(false); }
  KeptFolders(const KeptFolders&) = delete;
  KeptFolders& operator=(const KeptFolders&) = delete;

 private:
  Root& root_;
};

using RootPtr = std::unique_ptr<Root>;

}  // namespace alpha::platform
