// The system environment on Linux. Everything here is reached through systemEnv().
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "base/format.h"
#include "crypto/random.h"
#include "platform/env.h"
#include "platform/posix/fs_posix.h"

namespace alpha::platform {

namespace posix {
namespace {

std::string clean(std::string_view path) {
  std::string out = std::filesystem::path(std::string(path)).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string parentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A path for the system's calls: a NUL inside would silently cut the name short, so it
// is refused like the system refuses other impossible names.
Result<std::string> systemPath(std::string_view path, std::string_view op) {
  if (path.find('\0') != std::string_view::npos) return fail(errnoError(EINVAL, std::string(op)));
  if (path.empty()) return fail(errnoError(ENOENT, std::string(op)));
  return std::string(path);
}

Error syncFolder(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errnoError(errno, "open " + folder);
  Error err;
  if (::fsync(fd) != 0) err = errnoError(errno, "sync " + folder);
  ::close(fd);
  return err;
}

// Opens a regular file. O_NONBLOCK keeps a FIFO planted at the name from blocking the
// open; anything but a regular file is refused, and the flag is cleared again before
// the file is handed out.
Result<FilePtr> openRegular(std::string_view op, std::string_view path, int flags, uint32_t mode) {
  const std::string what = std::string(op) + " " + std::string(path);
  auto p = systemPath(path, what);
  if (!p) return fail(p.error());
  int fd = ::open(p->c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, static_cast<mode_t>(mode));
  if (fd < 0) return fail(errnoError(errno, what));
  FilePtr file = makeFile(fd, *p);
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(errnoError(errno, what));
  if (!S_ISREG(st.st_mode)) return fail(errorf("%s: %w", what, kNotAFile));
  int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) return fail(errnoError(errno, what));
  return file;
}

class PosixEnv final : public Env {
 public:
  Result<RootPtr> openRoot(std::string_view dir) override { return posix::openRoot(dir); }

  Result<FileInfo> lstat(std::string_view path) override {
    auto p = systemPath(path, "lstat");
    if (!p) return fail(p.error());
    struct stat st;
    if (::lstat(p->c_str(), &st) != 0) return fail(errnoError(errno, "lstat " + *p));
    return infoFromStat(st);
  }

  Result<FilePtr> openRead(std::string_view path) override { return openRegular("open", path, O_RDONLY, 0); }

  Result<FilePtr> createExclusive(std::string_view path, uint32_t mode) override {
    return openRegular("create", path, O_WRONLY | O_CREAT | O_EXCL, mode);
  }

  Result<FilePtr> openAppend(std::string_view path, uint32_t mode) override {
    return openRegular("open", path, O_WRONLY | O_APPEND | O_CREAT, mode);
  }

  Error rename(std::string_view from, std::string_view to) override {
    const std::string op = "rename " + std::string(from) + " " + std::string(to);
    auto src = systemPath(from, op);
    if (!src) return src.error();
    auto dst = systemPath(to, op);
    if (!dst) return dst.error();
    if (::rename(src->c_str(), dst->c_str()) != 0) return errnoError(errno, op);
    return nullptr;
  }

  Error renameNoReplace(std::string_view from, std::string_view to) override {
    const std::string op = "rename " + std::string(from) + " " + std::string(to);
    auto src = systemPath(from, op);
    if (!src) return src.error();
    auto dst = systemPath(to, op);
    if (!dst) return dst.error();
#ifdef RENAME_NOREPLACE
    if (::renameat2(AT_FDCWD, src->c_str(), AT_FDCWD, dst->c_str(), RENAME_NOREPLACE) == 0) return nullptr;
    // EINVAL: this file system has no RENAME_NOREPLACE; ENOSYS: nor the kernel renameat2.
    if (errno != EINVAL && errno != ENOSYS) return errnoError(errno, op);
#endif
    // rename() always replaces, and checking first would let a file that appears between
    // the check and the move be replaced. link() never replaces: it fails with EEXIST when
    // the name is taken, so the new name is claimed in one step and the old one dropped
    // after. A crash in between leaves both names on the same file.
    if (::link(src->c_str(), dst->c_str()) != 0) return errnoError(errno, op);
    if (::unlink(src->c_str()) != 0) return errnoError(errno, op);
    return nullptr;
  }

  Error durableReplace(std::string_view from, std::string_view to) override {
    const std::string op = "rename " + std::string(from) + " " + std::string(to);
    if (auto p = systemPath(from, op); !p) return p.error();
    if (auto p = systemPath(to, op); !p) return p.error();
    std::string src = clean(from);
    std::string dst = clean(to);
    if (::rename(src.c_str(), dst.c_str()) != 0) return errnoError(errno, "rename " + src + " " + dst);
    std::string dstFolder = parentOf(dst);
    std::string srcFolder = parentOf(src);
    Error err = syncFolder(dstFolder);
    if (!err && srcFolder != dstFolder) err = syncFolder(srcFolder);
    return err;
  }

  Error remove(std::string_view path) override {
    const std::string op = "remove " + std::string(path);
    auto p = systemPath(path, op);
    if (!p) return p.error();
    if (::unlink(p->c_str()) == 0) return nullptr;
    int err = errno;
    // unlink answers EISDIR (Linux) or EPERM (POSIX) for a folder; a link to a folder
    // is unlinked above, never followed here.
    struct stat st;
    if ((err == EISDIR || err == EPERM) && ::lstat(p->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      if (::rmdir(p->c_str()) == 0) return nullptr;
      err = errno;
    }
    return errnoError(err, op);
  }

  Error mkdirAll(std::string_view path, uint32_t mode) override {
    auto p = systemPath(path, "mkdir");
    if (!p) return p.error();
    const std::string target = clean(*p);
    std::string prefix;
    size_t at = 0;
    if (target.front() == '/') {
      prefix = "/";
      at = 1;
    }
    while (at < target.size()) {
      size_t slash = target.find('/', at);
      if (slash == std::string::npos) slash = target.size();
      if (!prefix.empty() && prefix.back() != '/') prefix += '/';
      prefix.append(target, at, slash - at);
      at = slash + 1;
      if (::mkdir(prefix.c_str(), static_cast<mode_t>(mode)) == 0) continue;
      int err = errno;
      struct stat st;
      // An existing folder (or a link to one, as the system would follow it) is fine;
      // anything else standing there is reported as existing, not as missing.
      if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return errnoError(err, "mkdir " + prefix);
    }
    return nullptr;
  }

  Result<uint64_t> availableBytes(std::string_view folder) override {
    auto p = systemPath(folder, "statvfs");
    if (!p) return fail(p.error());
    struct statvfs vfs;
    if (::statvfs(p->c_str(), &vfs) != 0) return fail(errnoError(errno, "statvfs " + *p));
    return static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
  }

  Result<std::string> absolutePath(std::string_view path) override { return posix::absolutePath(path); }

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

Result<std::string> absolutePath(std::string_view path) {
  if (path.empty()) return fail(errnoError(ENOENT, "abs \"\""));
  if (path.find('\0') != std::string_view::npos) return fail(errnoError(EINVAL, "abs"));
  if (path.front() == '/') return clean(path);
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return fail(errnoError(ec.value(), "getcwd"));
  return clean(cwd.string() + "/" + std::string(path));
}

}  // namespace posix

Env& systemEnv() {
  static posix::PosixEnv env;
  return env;
}

}  // namespace alpha::platform
