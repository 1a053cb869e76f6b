#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/format.h"
#include "platform/posix/fs_posix.h"

namespace alpha::platform {

namespace posix {
namespace {

// Seconds between 1601-01-01 and 1970-01-01: times are kept as Windows file times so
// that fingerprints have one shape on both systems.
constexpr int64_t kEpochDelta = 11644473600;

int64_t ticks(const struct timespec& ts) {
  return (static_cast<int64_t>(ts.tv_sec) + kEpochDelta) * 10'000'000 + ts.tv_nsec / 100;
}

class PosixFile final : public File {
 public:
  // positioned: fd's open file description is shared with another PosixFile, so this one
  // keeps its own offset and reads with pread.
  PosixFile(int fd, std::string name, bool readOnly, bool positioned)
      : fd_(fd), name_(std::move(name)), readOnly_(readOnly), positioned_(positioned) {}
  ~PosixFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  void setOpenedInfo(FileInfo info) { opened_ = info; }

  const std::string& name() const override { return name_; }

  Result<size_t> read(std::span<uint8_t> buf) override {
    if (fd_ < 0) return fail(closedError("read"));
    while (true) {
      ssize_t n = positioned_ ? ::pread(fd_, buf.data(), buf.size(), offset_) : ::read(fd_, buf.data(), buf.size());
      if (n >= 0) {
        if (positioned_) offset_ += n;
        return static_cast<size_t>(n);
      }
      if (errno != EINTR) return fail(errnoError(errno, "read " + name_));
    }
  }

  using File::write;
  Error write(std::span<const uint8_t> data) override {
    if (fd_ < 0) return closedError("write");
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return errnoError(errno, "write " + name_);
      }
      data = data.subspan(static_cast<size_t>(n));
    }
    return nullptr;
  }

  Error sync() override {
    if (fd_ < 0) return closedError("sync");
    if (::fdatasync(fd_) != 0) return errnoError(errno, "sync " + name_);
    return nullptr;
  }

  Result<FileInfo> info() override {
    if (fd_ < 0) return fail(closedError("stat"));
    struct stat st;
    if (::fstat(fd_, &st) != 0) return fail(errnoError(errno, "stat " + name_));
    return infoFromStat(st);
  }

  Result<FilePtr> lease() override {
    if (fd_ < 0) return fail(closedError("lease"));
    // A read-only handle is simply duplicated, the lease reading at its own offset: the
    // update engine leases every file it moves, and reopening through /proc costs a
    // path walk through procfs each time.
    if (readOnly_) {
      int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
      if (fd < 0) return fail(errnoError(errno, "lease " + name_));
      return std::make_unique<PosixFile>(fd, name_, true, true);
    }
    // Reopening through /proc gives a new open file description with read access on the
    // very same inode, whatever the name points to by now.
    std::string self = "/proc/self/fd/" + std::to_string(fd_);
    int fd = ::open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    bool shared = false;
    if (fd < 0 && (errno == ENOENT || errno == ENOTDIR)) {
      fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
      shared = true;
    }
    if (fd < 0) return fail(errnoError(errno, "lease " + name_));
    return std::make_unique<PosixFile>(fd, name_, !shared, shared);
  }

  bool holdsLease() const override { return readOnly_; }

  Error lockExclusive() override {
    if (fd_ < 0) return closedError("lock");
    // An open file description's lock, not a process's: it is not dropped when another
    // descriptor of the same file in this process closes, and a second description
    // opened by this process is refused like another process.
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    range.l_start = 0;
    range.l_len = 1;
    while (::fcntl(fd_, F_OFD_SETLK, &range) != 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EACCES) return errorf("lock %s: %w", name_, kLocked);
      return errnoError(errno, "lock " + name_);
    }
    return nullptr;
  }

  std::optional<FileInfo> openedInfo() const override { return opened_; }

  Error close() override {
    if (fd_ < 0) return closedError("close");
    int fd = fd_;
    fd_ = -1;
    // The descriptor is released even when close reports an error; never retry it.
    if (::close(fd) != 0 && errno != EINTR) return errnoError(errno, "close " + name_);
    return nullptr;
  }

 private:
  Error closedError(std::string_view op) const { return errnoError(EBADF, std::string(op) + " " + name_); }

  int fd_;
  std::string name_;
  bool readOnly_;
  bool positioned_;
  off_t offset_ = 0;
  std::optional<FileInfo> opened_;
};

}  // namespace

FilePtr makeFile(int fd, std::string name, bool readOnly, const struct stat* opened) {
  auto file = std::make_unique<PosixFile>(fd, std::move(name), readOnly, false);
  if (opened != nullptr) file->setOpenedInfo(infoFromStat(*opened));
  return file;
}

FileInfo infoFromStat(const struct stat& st) {
  FileInfo info;
  switch (st.st_mode & S_IFMT) {
    case S_IFREG: info.kind = FileKind::Regular; break;
    case S_IFDIR: info.kind = FileKind::Directory; break;
    case S_IFLNK: info.kind = FileKind::Symlink; break;
    default: info.kind = FileKind::Other; break;
  }
  info.attributes = info.kind == FileKind::Directory ? kAttrDirectory : 0;
  info.mode = st.st_mode;
  info.size = static_cast<uint64_t>(st.st_size);
  info.links = static_cast<uint64_t>(st.st_nlink);
  info.modified = ticks(st.st_mtim);
  info.changed = ticks(st.st_ctim);
  info.volume = static_cast<uint64_t>(st.st_dev);
  info.fileId = static_cast<uint64_t>(st.st_ino);
  return info;
}

}  // namespace posix
}  // namespace alpha::platform
