// Open files and what their metadata says. One implementation per system (posix/,
// windows/); files are opened through a Root or an Env, and test doubles implement the
// same File interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/system_errors.h"

namespace alpha::platform {

enum class FileKind { Regular, Directory, Symlink, Other };

// Windows attribute bits that callers test directly; on POSIX `attributes` carries
// only kAttrDirectory, synthesised from the file type.
inline constexpr uint32_t kAttrDirectory = 0x10;
inline constexpr uint32_t kAttrReparsePoint = 0x400;

// The error for a lock that another handle holds (File::lockExclusive). Found with is().
extern const Error kLocked;

// What a file's metadata says, read without following a final link. It carries every
// part of a measurement fingerprint: identity (volume, fileId), size and both times.
struct FileInfo {
  FileKind kind = FileKind::Other;
  // Windows FILE_ATTRIBUTE_REPARSE_POINT (junctions, mount points, links); always false
  // on POSIX, where a link shows as FileKind::Symlink.
  bool reparsePoint = false;
  // Windows: the raw FILE_ATTRIBUTE_* bits. POSIX: kAttrDirectory for a folder, else 0.
  uint32_t attributes = 0;
  // POSIX st_mode (type and permission bits); 0 on Windows.
  uint32_t mode = 0;
  uint64_t size = 0;
  uint64_t links = 0;
  // Last write and change time in 100-ns ticks since 1601-01-01 UTC (Windows file
  // time, also on POSIX). `changed` is 0 when the system does not report it.
  int64_t modified = 0;
  int64_t changed = 0;
  // Volume serial number (Windows) or st_dev (POSIX).
  uint64_t volume = 0;
  // 64-bit file index (Windows) or inode number (POSIX).
  uint64_t fileId = 0;

  bool isRegular() const { return kind == FileKind::Regular && !reparsePoint; }
  bool isDirectory() const { return kind == FileKind::Directory; }
};

// An open file. Destroying it closes it; close() does the same and reports the failure.
// Not safe for concurrent use of one object; different objects are independent.
class File {
 public:
  File() = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  virtual ~File() = default;

  // The path the file was opened with (relative to its Root, or absolute).
  virtual const std::string& name() const = 0;

  // Reads up to buf.size() bytes at the current offset; 0 means end of file.
  virtual Result<size_t> read(std::span<uint8_t> buf) = 0;

  // Writes all of data (retrying short writes).
  virtual Error write(std::span<const uint8_t> data) = 0;
  Error write(std::string_view text) {
    return write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }

  // Pushes the file's data to the disk (fdatasync; FlushFileBuffers).
  virtual Error sync() = 0;

  // Metadata of the open file itself, whatever its name points to by now.
  virtual Result<FileInfo> info() = 0;

  // A second, read-only handle on the same file, with its own offset; the original stays
  // open. Windows: ReOpenFile with GENERIC_READ and sharing FILE_SHARE_READ |
  // FILE_SHARE_DELETE, so while the lease is open nobody can open the file for writing,
  // and the lease fails with ERROR_SHARING_VIOLATION (32) while a writer has it open.
  // POSIX has no share modes: a read-only handle is duplicated (the lease keeps its own
  // offset), any other is reopened through /proc/self/fd; either only guarantees that
  // the same file stays readable even when its name is replaced or removed.
  virtual Result<std::unique_ptr<File>> lease() = 0;

  // Whether this handle already gives all that lease() would, so that a caller about to
  // lease it and close it may keep it instead. POSIX: every read-only handle, as a lease
  // there keeps nobody out. Windows: none (a handle opened to read shares writing).
  virtual bool holdsLease() const { return false; }

  // The metadata read as the handle was opened, when the system read it then (POSIX,
  // where the open checks the file's type through it): a check made right after the open
  // may take it in place of info(). It is never refreshed.
  virtual std::optional<FileInfo> openedInfo() const { return std::nullopt; }

  // Locks the file's first byte exclusively for this handle, never waiting: kLocked when
  // another handle holds it, in this process or another. The lock lasts until the handle
  // is closed (or its process ends) and is for those who ask for it: reads and writes
  // through other handles go on. POSIX: an open-file-description lock (F_OFD_SETLK),
  // which needs a handle open for writing and meets other processes' fcntl record locks
  // on that byte. Files that cannot be locked (the default) fail.
  virtual Error lockExclusive();

  // Closes the handle. A second call fails.
  virtual Error close() = 0;
};

using FilePtr = std::unique_ptr<File>;

// Closes a file that was only read. Its close can lose nothing (no byte was written
// through it, and what was read from it stays good), so a failed close is not reported
// over the caller's own outcome.
inline void closeReader(File& file) { ignoreError(file.close()); }

}  // namespace alpha::platform
