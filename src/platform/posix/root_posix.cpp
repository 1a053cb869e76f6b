#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/format.h"
#include "platform/folder_cache.h"
#include "platform/posix/fs_posix.h"

namespace alpha::platform {

namespace posix {
namespace {

// Set once a kernel answers ENOSYS; from then on every Root walks names one by one.
std::atomic<bool> openat2Missing{false};

using Names = std::span<const std::string_view>;

std::string joinNames(Names names) {
  if (names.empty()) return ".";
  std::string out;
  for (auto n : names) {
    if (!out.empty()) out += '/';
    out += n;
  }
  return out;
}

// openat that never follows a link as the last name. O_DIRECTORY together with
// O_NOFOLLOW answers ENOTDIR for a link; it is reported as ELOOP, like openat2 does.
int openatNoFollow(int dirfd, const std::string& name, int flags, uint32_t mode) {
  int fd = ::openat(dirfd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0 && errno == ENOTDIR) {
    struct stat st;
    bool link = ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
    errno = link ? ELOOP : ENOTDIR;
  }
  return fd;
}

// Owns a descriptor, borrows the root's, or shares a kept folder's.
class Fd {
 public:
  Fd() = default;
  Fd(int fd, bool owned) : fd_(fd), owned_(owned) {}
  explicit Fd(std::shared_ptr<const Fd> kept) : fd_(kept->get()), kept_(std::move(kept)) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_), owned_(o.owned_), kept_(std::move(o.kept_)) { o.owned_ = false; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.fd_;
      owned_ = o.owned_;
      kept_ = std::move(o.kept_);
      o.owned_ = false;
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() {
    owned_ = false;
    return fd_;
  }

 private:
  void reset() {
    if (owned_ && fd_ >= 0) {
      int saved = errno;
      ::close(fd_);
      errno = saved;
    }
    owned_ = false;
    if (kept_) {
      int saved = errno;
      kept_.reset();
      errno = saved;
    }
  }
  int fd_ = -1;
  bool owned_ = false;
  std::shared_ptr<const Fd> kept_;
};

class PosixRoot final : public Root {
 public:
  PosixRoot(int fd, std::string path, bool walk) : fd_(fd), path_(std::move(path)), walk_(walk) {}
  ~PosixRoot() override {
    if (fd_ >= 0) ::close(fd_);
  }

  const std::string& path() const override { return path_; }

  Result<FileInfo> lstat(std::string_view rel) override {
    auto names = splitRelative(rel);
    if (!names) return fail(refused("lstat", rel));
    struct stat st;
    if (names->empty()) {
      if (::fstat(fd_, &st) != 0) return fail(errnoError(errno, "lstat " + std::string(rel)));
      return infoFromStat(st);
    }
    Fd parent = openFolder(parentNames(*names));
    if (parent.get() < 0) return fail(resolveError(errno, "lstat", rel));
    std::string last(names->back());
    if (::fstatat(parent.get(), last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return fail(errnoError(errno, "lstat " + std::string(rel)));
    }
    return infoFromStat(st);
  }

  Result<FilePtr> openRead(std::string_view rel) override { return openFile("open", rel, O_RDONLY, 0); }

  Result<FilePtr> createExclusive(std::string_view rel, uint32_t mode) override {
    return openFile("create", rel, O_WRONLY | O_CREAT | O_EXCL, mode);
  }

  Result<FilePtr> openAppend(std::string_view rel, uint32_t mode) override {
    return openFile("open", rel, O_WRONLY | O_APPEND | O_CREAT, mode);
  }

  Error rename(std::string_view from, std::string_view to, AtTarget atTarget) override {
    auto src = splitRelative(from);
    auto dst = splitRelative(to);
    // Built only on failure: activation renames every changed file twice.
    auto op = [&] { return "rename " + std::string(from) + " " + std::string(to); };
    if (!src || !dst || src->empty() || dst->empty()) return refusedOp(op());
    int err = 0;
    const Names srcFolder = parentNames(*src), dstFolder = parentNames(*dst);
    Fd srcParent = openFolder(srcFolder);
    if (srcParent.get() < 0) {
      err = errno;
      return resolveError(err, op());
    }
    // A document's temporary file is renamed within its folder: one resolution serves.
    Fd dstParent = std::ranges::equal(srcFolder, dstFolder) ? Fd(srcParent.get(), false) : openFolder(dstFolder);
    if (dstParent.get() < 0) {
      err = errno;
      return resolveError(err, op());
    }
    std::string a(src->back()), b(dst->back());
    if (atTarget == AtTarget::Keep) {
#ifdef RENAME_NOREPLACE
      if (::renameat2(srcParent.get(), a.c_str(), dstParent.get(), b.c_str(), RENAME_NOREPLACE) == 0) return nullptr;
      err = errno;
#else
      err = ENOSYS;
#endif
      // Only file systems without the flag (and kernels before 3.15) get the check apart
      // from the move; link and unlink would close the gap, but a crash between them
      // would leave a moved file with two names, which recovery must refuse.
      if (err == EINVAL || err == ENOSYS) {
        struct stat st;
        err = ::fstatat(dstParent.get(), b.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? EEXIST : errno;
        if (err == ENOENT) err = 0;
      }
    }
    if (err == 0 && ::renameat(srcParent.get(), a.c_str(), dstParent.get(), b.c_str()) != 0) err = errno;
    if (err != 0) return errnoError(err, op());
    // Either name may have been a folder, or had one below it.
    kept_.forget(*src);
    kept_.forget(*dst);
    return nullptr;
  }

  Error remove(std::string_view rel) override {
    auto names = splitRelative(rel);
    if (!names || names->empty()) return refused("remove", rel);
    Fd parent = openFolder(parentNames(*names));
    if (parent.get() < 0) return resolveError(errno, "remove", rel);
    std::string last(names->back());
    if (::unlinkat(parent.get(), last.c_str(), 0) == 0) return nullptr;
    int err = errno;
    if (err == EISDIR || err == EPERM) {
      struct stat st;
      if (::fstatat(parent.get(), last.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
        if (::unlinkat(parent.get(), last.c_str(), AT_REMOVEDIR) == 0) {
          kept_.forget(*names);
          return nullptr;
        }
        err = errno;
      }
    }
    return errnoError(err, "remove " + std::string(rel));
  }

  Error syncFolder(std::string_view rel) override {
    auto names = splitRelative(rel);
    if (!names) return refused("sync", rel);
    Fd dir(openNames(*names, O_RDONLY | O_DIRECTORY, 0), true);
    if (dir.get() < 0) return resolveError(errno, "sync", rel);
    if (::fsync(dir.get()) != 0) return errnoError(errno, "sync " + std::string(rel));
    return nullptr;
  }

  Error mkdirAll(std::string_view rel, uint32_t mode) override {
    auto names = splitRelative(rel);
    if (!names) return refused("mkdir", rel);
    Fd cur(fd_, false);
    std::string prefix;
    for (auto name : *names) {
      if (!prefix.empty()) prefix += '/';
      prefix += name;
      std::string n(name);
      if (::mkdirat(cur.get(), n.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
        return errnoError(errno, "mkdir " + prefix);
      }
      Fd next = openOne(cur.get(), n, O_DIRECTORY);
      if (next.get() < 0) {
        // An existing name that is not a folder: report it as existing, not as missing.
        if (errno == ENOTDIR) return errnoError(EEXIST, "mkdir " + prefix);
        return resolveError(errno, "mkdir", prefix);
      }
      cur = std::move(next);
    }
    return nullptr;
  }

  Result<std::vector<std::string>> list(std::string_view rel) override {
    auto names = splitRelative(rel);
    if (!names) return fail(refused("list", rel));
    int fd = openNames(*names, O_RDONLY | O_DIRECTORY, 0);
    if (fd < 0) return fail(resolveError(errno, "list", rel));
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
      int err = errno;
      ::close(fd);
      return fail(errnoError(err, "list " + std::string(rel)));
    }
    std::vector<std::string> out;
    while (true) {
      errno = 0;
      struct dirent* e = ::readdir(dir);
      if (!e) break;
      std::string_view n = e->d_name;
      if (n == "." || n == "..") continue;
      out.emplace_back(n);
    }
    int err = errno;
    ::closedir(dir);
    if (err != 0) return fail(errnoError(err, "list " + std::string(rel)));
    std::sort(out.begin(), out.end());
    return out;
  }

  Result<FolderScan> scanFiles(const Context& ctx, std::string_view rel, size_t limit) override {
    const std::string op = "scan " + std::string(rel);
    auto names = splitRelative(rel);
    if (!names) return fail(refused("scan", rel));
    Fd dir(openNames(*names, O_RDONLY | O_DIRECTORY, 0), true);
    if (dir.get() < 0) return fail(resolveError(errno, "scan", rel));
    struct stat st;
    if (::fstat(dir.get(), &st) != 0) return fail(errnoError(errno, op));
    if (!S_ISDIR(st.st_mode)) return fail(errnoError(ENOTDIR, op));
    // FAT and exFAT make inode numbers up at mount time and keep no change time, so a
    // file copied back over a measured one could look unchanged.
    struct statfs fs;
    if (::fstatfs(dir.get(), &fs) != 0) return fail(errnoError(errno, op));
    constexpr long kMsdosMagic = 0x4d44;
    constexpr long kExfatMagic = 0x2011BAB0;
    if (fs.f_type == kMsdosMagic || fs.f_type == kExfatMagic) {
      return fail(errorf("%s: sistema de archivos sin identidades estables", op));
    }
    FolderScan out;
    out.volume = static_cast<uint64_t>(st.st_dev);
    std::vector<char> block(65536);
    while (true) {
      if (ctx.done()) return fail(ctx.cause());
      long n = ::syscall(SYS_getdents64, dir.get(), block.data(), block.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(errnoError(errno, op));
      }
      if (n == 0) break;
      for (long at = 0; at < n;) {
        // struct linux_dirent64: ino (8), off (8), reclen (2), type (1), name.
        const char* rec = block.data() + at;
        uint16_t reclen;
        std::memcpy(&reclen, rec + 16, sizeof reclen);
        if (reclen < 20 || at + reclen > n) return fail(errnoError(EIO, op));
        const unsigned char type = static_cast<unsigned char>(rec[18]);
        const char* name = rec + 19;
        at += reclen;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        // Only regular files (or entries whose type the file system does not say) cost
        // a status call.
        if (type != DT_REG && type != DT_UNKNOWN) continue;
        struct stat fst;
        if (::fstatat(dir.get(), name, &fst, AT_SYMLINK_NOFOLLOW) != 0) {
          // Removed between the listing and the status call: it is simply not there.
          if (errno == ENOENT) continue;
          return fail(errnoError(errno, op + "/" + name));
        }
        if (!S_ISREG(fst.st_mode)) continue;
        FileInfo info = infoFromStat(fst);
        if (info.fileId == 0 || info.changed == 0) continue;
        if (out.files.size() >= limit) return fail(errorf("%s: mas de %d archivos", op, limit));
        out.files.push_back(ScannedFile{name, info.fileId, info.size, info.modified, info.changed});
      }
    }
    return out;
  }

  void keepFolders(bool keep) override { kept_.keep(keep); }

  Error close() override {
    if (fd_ < 0) return errnoError(EBADF, "close " + path_);
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) return errnoError(errno, "close " + path_);
    return nullptr;
  }

 private:
  static Names parentNames(const std::vector<std::string_view>& names) { return Names(names.data(), names.size() - 1); }

  bool useOpenat2() const { return !walk_ && !openat2Missing.load(std::memory_order_relaxed); }

  static long openat2Beneath(int dirfd, const std::string& path, int flags, uint32_t mode) {
    struct open_how how {};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    for (int attempt = 0;; ++attempt) {
      long fd = ::syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof how);
      // EAGAIN: a concurrent rename raced the lookup; the kernel asks for a retry.
      if (fd >= 0 || (errno != EAGAIN && errno != EINTR) || attempt == 16) return fd;
    }
  }

  // Opens the path made of names below the root with flags, refusing links anywhere on
  // the way (also as the last name). -1 with errno on failure.
  int openNames(Names names, int flags, uint32_t mode) const {
    if (names.size() > 1 && kept_.keeping()) {
      Fd parent = keptFolder(names.first(names.size() - 1));
      if (parent.get() < 0) return -1;
      return openIn(parent.get(), std::string(names.back()), flags, mode);
    }
    if (useOpenat2()) {
      long fd = openat2Beneath(fd_, joinNames(names), flags, mode);
      if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
      openat2Missing.store(true, std::memory_order_relaxed);
    }
    if (names.empty()) return ::openat(fd_, ".", flags | O_CLOEXEC, mode);
    Fd parent = walk(names.first(names.size() - 1));
    if (parent.get() < 0) return -1;
    return openatNoFollow(parent.get(), std::string(names.back()), flags, mode);
  }

  // The folder made of names (the root itself when there are none).
  Fd openFolder(Names names) const {
    if (names.empty()) return Fd(fd_, false);
    if (kept_.keeping()) return keptFolder(names);
    return resolveFolder(names);
  }

  Fd resolveFolder(Names names) const {
    if (useOpenat2()) {
      long fd = openat2Beneath(fd_, joinNames(names), O_PATH | O_DIRECTORY, 0);
      if (fd >= 0) return Fd(static_cast<int>(fd), true);
      if (errno != ENOSYS) return Fd();
      openat2Missing.store(true, std::memory_order_relaxed);
    }
    return walk(names);
  }

  // Without openat2: one name at a time, each a real folder (a link fails with ELOOP; no
  // ".." gets this far).
  Fd walk(Names names) const {
    Fd cur(fd_, false);
    for (auto name : names) {
      int fd = openatNoFollow(cur.get(), std::string(name), O_PATH | O_DIRECTORY, 0);
      if (fd < 0) return Fd();
      cur = Fd(fd, true);
    }
    return cur;
  }

  // One name inside an open folder, never through a link.
  Fd openOne(int dirfd, const std::string& name, int flags) const {
    int fd = openIn(dirfd, name, O_PATH | flags, 0);
    return fd < 0 ? Fd() : Fd(fd, true);
  }

  int openIn(int dirfd, const std::string& name, int flags, uint32_t mode) const {
    if (useOpenat2()) {
      long fd = openat2Beneath(dirfd, name, flags, mode);
      if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
      openat2Missing.store(true, std::memory_order_relaxed);
    }
    return openatNoFollow(dirfd, name, flags, mode);
  }

  // names resolved once while folders are kept.
  Fd keptFolder(Names names) const {
    std::string key = FolderCache<Fd>::keyOf(names);
    if (auto kept = kept_.find(key)) return Fd(std::move(kept));
    Fd fresh = resolveFolder(names);
    if (fresh.get() < 0) return fresh;
    return Fd(kept_.add(std::move(key), std::move(fresh)));
  }

  Result<FilePtr> openFile(std::string_view op, std::string_view rel, int flags, uint32_t mode) {
    auto names = splitRelative(rel);
    if (!names) return fail(refused(op, rel));
    // O_NONBLOCK keeps a planted FIFO from blocking the open; files ignore it.
    Fd fd(openNames(*names, flags | O_NONBLOCK | O_NOCTTY, mode), true);
    if (fd.get() < 0) return fail(resolveError(errno, op, rel));
    // Checked on the descriptor itself: a FIFO swapped in after the caller's status
    // check would otherwise block the first read until some writer came.
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return fail(errnoError(errno, std::string(op) + " " + std::string(rel)));
    const bool reading = (flags & O_ACCMODE) == O_RDONLY;
    if (!S_ISREG(st.st_mode) && !(reading && S_ISDIR(st.st_mode))) {
      return fail(errorf("%s %s: %w", op, rel, kNotAFile));
    }
    // Linux ignores O_NONBLOCK for regular files and folders (reads and writes of them
    // never return EAGAIN), so the flag is left on them: clearing it cost two system
    // calls on every open, and activation opens every changed file several times.
    return makeFile(fd.release(), std::string(rel), reading, &st);
  }

  static Error refused(std::string_view op, std::string_view rel) {
    return refusedOp(std::string(op) + " " + std::string(rel));
  }
  static Error refusedOp(const std::string& op) { return errorf("%s: %w", op, kRefusedPath); }

  // ELOOP (a link on the way) and EXDEV (the path left the folder) are refusals; they
  // keep the system error as a cause too. ENOTDIR (a file where a folder belongs) must
  // not read as "not found", so it does not carry the system error.
  static Error resolveError(int err, std::string_view op, std::string_view rel) {
    return resolveError(err, std::string(op) + " " + std::string(rel));
  }
  static Error resolveError(int err, const std::string& op) {
    if (err == ENOTDIR) return wrapWith(op + ": " + kNotAFolder.text(), {kNotAFolder});
    Error sys = errnoError(err, op);
    if (err == ELOOP || err == EXDEV) return wrapWith(op + ": " + kRefusedPath.text(), {kRefusedPath, sys});
    return sys;
  }

  int fd_;
  std::string path_;
  bool walk_;
  mutable FolderCache<Fd> kept_;
};

// Opens the folder at the absolute, lexically cleaned form of dir, one name at a time
// from "/" and never through a link: what the caller checked by that cleaned name
// (the installer walks its ancestors) is what gets opened, and "link/../game" cannot
// reach a folder that only the link leads to.
int openCleaned(const std::string& dir) {
  auto abs = absolutePath(dir);
  if (!abs) {
    errno = ENOENT;
    return -1;
  }
  Fd cur(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC), true);
  if (cur.get() < 0) return -1;
  std::string_view rest = *abs;
  std::vector<std::string> names;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view name = rest.substr(0, slash);
    if (!name.empty()) names.emplace_back(name);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  for (size_t i = 0; i < names.size(); ++i) {
    const bool last = i + 1 == names.size();
    int fd = openatNoFollow(cur.get(), names[i], (last ? O_RDONLY : O_PATH) | O_DIRECTORY, 0);
    if (fd < 0) return -1;
    cur = Fd(fd, true);
  }
  if (names.empty()) return ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return cur.release();
}

Result<RootPtr> openRootWith(std::string_view dir, bool walkOnly) {
  std::string p(dir);
  int fd = openCleaned(p);
  if (fd < 0) {
    int err = errno;
    Error sys = errnoError(err, "open " + p);
    if (err == ELOOP) return fail(wrapWith("open " + p + ": " + kRefusedPath.text(), {kRefusedPath, sys}));
    return fail(sys);
  }
  if (!walkOnly && !openat2Missing.load(std::memory_order_relaxed)) {
    // Older container filters answer EPERM instead of ENOSYS for system calls they do
    // not know; opening "." can fail for no other reason, so either means: walk.
    struct open_how how {};
    how.flags = O_PATH | O_CLOEXEC;
    long probe = ::syscall(SYS_openat2, fd, ".", &how, sizeof how);
    if (probe >= 0) {
      ::close(static_cast<int>(probe));
    } else if (errno == ENOSYS) {
      openat2Missing.store(true, std::memory_order_relaxed);
    } else if (errno == EPERM) {
      walkOnly = true;
    }
  }
  return RootPtr(std::make_unique<PosixRoot>(fd, p, walkOnly));
}

}  // namespace

Result<RootPtr> openRoot(std::string_view dir) { return openRootWith(dir, false); }

Result<RootPtr> openRootWalking(std::string_view dir) { return openRootWith(dir, true); }

}  // namespace posix

}  // namespace alpha::platform
