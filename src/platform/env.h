// The program's operating-system services in one object: files on absolute paths (and
// the confined folders opened from them), time, randomness and the update HTTP client.
// The program's entry takes the real one (systemEnv) and hands it down; nothing below an
// entry calls the system or a factory directly, so a test can give the engine and the
// launcher an environment that counts, fails or stops any operation, or keeps its files
// in memory. The launcher's own Windows services (processes, the game session, the
// message box) are interfaces of the launcher, handed down the same way.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "net/account_http.h"
#include "net/http.h"
#include "platform/file.h"
#include "platform/root.h"

namespace alpha::platform {

class Env {
 public:
  Env() = default;
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;
  virtual ~Env() = default;

  // ---- files on absolute platform paths (or paths relative to the working folder) ----
  //
  // A path is taken exactly as given: a NUL inside it, and on Windows a text that is not
  // valid UTF-8, fail rather than name some other file. These paths follow links as the
  // system does (openRoot refuses a link at the folder itself, and on POSIX anywhere on
  // the way). Files opened here are never inherited by a child process, and on Windows
  // they have the sharing of a Root's files (others may read, write, rename and delete
  // them). Operating-system failures carry their errno or Win32 code; ask isNotExist,
  // isExist, isSharingViolation (platform/system_errors.h) what kind they are.

  // Opens the folder dir as a confined Root.
  virtual Result<RootPtr> openRoot(std::string_view dir) = 0;
  // Metadata of path without following a final link or reparse point.
  virtual Result<FileInfo> lstat(std::string_view path) = 0;
  // Opens an existing regular file for reading; anything else (a folder, a FIFO, a
  // device) fails, kNotAFile where the open itself got that far.
  virtual Result<FilePtr> openRead(std::string_view path) = 0;
  // Creates a new file for writing; fails (isExist) when path exists. mode: POSIX
  // permission bits, ignored on Windows.
  virtual Result<FilePtr> createExclusive(std::string_view path, uint32_t mode) = 0;
  // Opens path for appending, creating it when missing: every write goes to the end of
  // the file, also while other handles append to it.
  virtual Result<FilePtr> openAppend(std::string_view path, uint32_t mode) = 0;
  // Moves from to to, replacing to; not made durable (see durableReplace).
  virtual Error rename(std::string_view from, std::string_view to) = 0;
  // Moves from to to, never replacing: fails (isExist) when anything is at to, a link
  // or an empty folder included. Not made durable. Windows: MoveFileExW with
  // MOVEFILE_WRITE_THROUGH and without MOVEFILE_REPLACE_EXISTING. POSIX: renameat2 with
  // RENAME_NOREPLACE, or where the file system lacks it link and unlink (files only).
  virtual Error renameNoReplace(std::string_view from, std::string_view to) = 0;
  // Moves from over to and makes the move durable. Windows: MoveFileExW with
  // MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH. POSIX: rename, then fsync of the
  // destination's folder (and the source's, when it differs).
  virtual Error durableReplace(std::string_view from, std::string_view to) = 0;
  // Removes a file, a link itself, or an empty folder.
  virtual Error remove(std::string_view path) = 0;
  // Creates path and its missing parents; existing folders are fine, anything else in
  // the way fails (isExist).
  virtual Error mkdirAll(std::string_view path, uint32_t mode) = 0;
  // Bytes available to the calling user on the volume of folder.
  virtual Result<uint64_t> availableBytes(std::string_view folder) = 0;
  // The absolute, lexically cleaned form of path; the file need not exist.
  virtual Result<std::string> absolutePath(std::string_view path) = 0;

  // ---- time, randomness, network ----

  // The one time source: wall time, the monotonic reading and every wait.
  virtual Clock& clock() = 0;
  // Cryptographically strong random bytes.
  virtual Error randomBytes(std::span<uint8_t> out) = 0;
  // A new update HTTP client (see newUpdateHTTP in net/http.h).
  virtual Result<std::shared_ptr<HTTPDoer>> newUpdateHTTP(const UpdateHTTPOptions& options) = 0;
  // A new account service client for one request (see newAccountHTTP in
  // net/account_http.h).
  virtual Result<std::unique_ptr<AccountHTTP>> newAccountHTTP(const AccountHTTPOptions& options) = 0;
};

// The real system. Only program entries (the launcher's, the tools', a test's set-up)
// call it.
Env& systemEnv();

// Forwards every call to another Env, so a double overrides only what it changes.
class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(Env& target) : target_(&target) {}

  Env& target() const { return *target_; }

  Result<RootPtr> openRoot(std::string_view dir) override { return target_->openRoot(dir); }
  Result<FileInfo> lstat(std::string_view path) override { return target_->lstat(path); }
  Result<FilePtr> openRead(std::string_view path) override { return target_->openRead(path); }
  Result<FilePtr> createExclusive(std::string_view path, uint32_t mode) override {
    return target_->createExclusive(path, mode);
  }
  Result<FilePtr> openAppend(std::string_view path, uint32_t mode) override { return target_->openAppend(path, mode); }
  Error rename(std::string_view from, std::string_view to) override { return target_->rename(from, to); }
  Error renameNoReplace(std::string_view from, std::string_view to) override {
    return target_->renameNoReplace(from, to);
  }
  Error durableReplace(std::string_view from, std::string_view to) override {
    return target_->durableReplace(from, to);
  }
  Error remove(std::string_view path) override { return target_->remove(path); }
  Error mkdirAll(std::string_view path, uint32_t mode) override { return target_->mkdirAll(path, mode); }
  Result<uint64_t> availableBytes(std::string_view folder) override { return target_->availableBytes(folder); }
  Result<std::string> absolutePath(std::string_view path) override { return target_->absolutePath(path); }
  Clock& clock() override { return target_->clock(); }
  Error randomBytes(std::span<uint8_t> out) override { return target_->randomBytes(out); }
  Result<std::shared_ptr<HTTPDoer>> newUpdateHTTP(const UpdateHTTPOptions& options) override {
    return target_->newUpdateHTTP(options);
  }
  Result<std::unique_ptr<AccountHTTP>> newAccountHTTP(const AccountHTTPOptions& options) override {
    return target_->newAccountHTTP(options);
  }

 private:
  Env* target_;
};

}  // namespace alpha::platform
