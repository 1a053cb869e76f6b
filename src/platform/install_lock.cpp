#include "platform/install_lock.h"

#include <utility>

#include "base/format.h"
#include "platform/root.h"

namespace alpha::errors {

const Error kUpdateFolderUnsafe = Error::make("directorio de update inseguro");
const Error kLockFileUnsafe = Error::make("archivo de bloqueo de update inseguro");
const Error kInstallLocked = Error::make("otro lanzador esta abierto para esta instalacion");

}  // namespace alpha::errors

namespace alpha::platform {

namespace {

constexpr std::string_view kUpdateFolder = ".update";
constexpr std::string_view kLockFile = ".update/install.lock";

Error unsafeLockFile(const Error& cause) { return errorf("%w: %w", errors::kLockFileUnsafe, cause); }

Result<InstallLock> lockIn(Root& root) {
  auto update = root.lstat(kUpdateFolder);
  if (update) {
    if (update->kind == FileKind::Symlink || update->reparsePoint) {
      return fail(errorf("%w: %s is a link", errors::kUpdateFolderUnsafe, kUpdateFolder));
    }
  } else if (!isNotExist(update.error())) {
    return fail(update.error());
  }
  // The Root resolves without following links, so a link planted after the look above
  // is refused here and below all the same.
  if (Error err = root.mkdirAll(kUpdateFolder, 0700)) {
    if (is(err, kRefusedPath)) return fail(errorf("%w: %w", errors::kUpdateFolderUnsafe, err));
    return fail(err);
  }
  auto file = root.openAppend(kLockFile, 0600);
  if (!file) {
    Error err = file.error();
    if (!is(err, kRefusedPath) && !is(err, kNotAFile)) {
      // What stands there decides: a folder or a FIFO answers the open with an error of
      // its own (EISDIR, ENXIO), a regular file only for a reason like permissions.
      auto there = root.lstat(kLockFile);
      if (!there || there->isRegular()) return fail(err);
    }
    return fail(unsafeLockFile(err));
  }
  // A second name would let whatever else goes by it (another installation's lock file,
  // a file of someone else's) decide who holds this installation.
  auto info = (*file)->info();
  if (!info) return fail(unsafeLockFile(info.error()));
  if (!info->isRegular()) return fail(errorf("%w: %s is not a regular file", errors::kLockFileUnsafe, kLockFile));
  if (info->links != 1) {
    return fail(errorf("%w: %s has %d names", errors::kLockFileUnsafe, kLockFile, info->links));
  }
  if (Error err = (*file)->lockExclusive()) {
    if (is(err, kLocked)) return fail(errors::kInstallLocked);
    return fail(err);
  }
  return InstallLock(std::move(*file));
}

}  // namespace

Error InstallLock::release() {
  if (!file_) return nullptr;
  Error err = file_->close();
  file_.reset();
  return err;
}

Result<InstallLock> installLock(Env& env, std::string_view dir) {
  auto root = env.openRoot(dir);
  if (!root) return fail(root.error());
  auto lock = lockIn(**root);
  // Only the lock's own handle needs to stay open; the folder's closing loses nothing.
  ignoreError((*root)->close());
  return lock;
}

}  // namespace alpha::platform
