// The install lock: whoever changes an installation (the launcher's window, its helper,
// recovery, the maintenance modes, alpha-engine) holds it first, and nobody waits for
// it. It is the only exclusion between processes on one installation folder.
//
// The lock is the first byte of ".update/install.lock", locked exclusively through a
// handle the holder keeps open (File::lockExclusive). Closing the handle lets it go, and
// so does the holder's process ending in any way, a kill included. The handle is never
// inherited by a child process, so a program the holder starts does not keep the
// installation locked once the holder is gone.
#pragma once

#include <string_view>

#include "base/error.h"
#include "platform/env.h"
#include "platform/file.h"

namespace alpha::errors {

// Shared error values, compared with is() (also through wrapping), never by text.
extern const Error kUpdateFolderUnsafe;  // "directorio de update inseguro"
extern const Error kLockFileUnsafe;      // "archivo de bloqueo de update inseguro"
extern const Error kInstallLocked;       // "otro lanzador esta abierto para esta instalacion"

}  // namespace alpha::errors

namespace alpha::platform {

// The install lock of one installation, held while this object holds it. Moving it
// moves the holding; destroying it or release() lets the lock go.
class InstallLock {
 public:
  explicit InstallLock(FilePtr file) : file_(std::move(file)) {}
  InstallLock(InstallLock&&) = default;
  InstallLock& operator=(InstallLock&&) = default;

  // Closes the lock's handle; a second call does nothing.
  Error release();

 private:
  FilePtr file_;
};

// Takes the install lock of the installation folder dir, never waiting:
// - ".update" that is a link or reparse point: kUpdateFolderUnsafe, before anything is
//   created; ".update" is created (0700) when it is missing;
// - "install.lock" that is a link, not a regular file, has more than one name or cannot
//   be examined: kLockFileUnsafe; it is created (0600) when it is missing;
// - a lock another holder has, in this process or another: kInstallLocked.
// Other failures (a missing dir, permissions) are returned as the system gave them.
Result<InstallLock> installLock(Env& env, std::string_view dir);

}  // namespace alpha::platform
