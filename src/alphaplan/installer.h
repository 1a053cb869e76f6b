// The update engine's Installer: the one object through which the launcher reads and
// changes its installation folder and talks to the update origins. Opened on the folder
// by OpenSlotInstaller, used by one task (and that task's workers), closed when the
// task ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "alphaplan/files.h"
#include "alphaplan/paths.h"
#include "alphaplan/update.h"
#include "base/bytes.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "net/http.h"
#include "platform/env.h"
#include "platform/file.h"
#include "platform/root.h"

namespace alpha::errors {

// Shared error values, compared with is() (also through wrapping), never by text.
extern const Error kRejected;    // "actualizacion rechazada"
extern const Error kNoProgress;  // "actualizacion sin progreso"

}  // namespace alpha::errors

namespace alpha::alphaplan {

// Made by the slot preparation; only held here.
struct slotPlan;

using PathPredicate = std::function<bool(std::string_view path)>;

// A failure that may be retried (a transient network or server answer). Its text is
// the wrapped error's, and is() sees through it.
struct Retryable {
  Error err;
};
Error retryable(Error err);
// True when err is, or wraps, a Retryable failure.
bool isRetryable(const Error& err);

// Runs body and returns its result (an Error or a Result). An allocation failure inside
// it (std::bad_alloc, or std::length_error for a size no container can hold) becomes
// errors::kRejected naming what: a document too large for the memory at hand is refused
// like one past its limits, and the exception never leaves the engine.
template <class F>
auto refuseExhaustion(std::string_view what, F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  // The failed operation's memory is free again once its frames have unwound.
  Error err = errorf("%w: %s: memoria insuficiente", errors::kRejected, what);
  if constexpr (std::is_same_v<decltype(body()), Error>) {
    return err;
  } else {
    return fail(std::move(err));
  }
}

// ---- reader adapters: each wraps a byte source and is one ----

// Fails at once with the context's error once ctx has ended; reads src otherwise.
struct cancelReader final : Reader {
  cancelReader(alpha::Context ctx, Reader& src) : ctx(std::move(ctx)), src(&src) {}
  Result<std::size_t> read(std::span<uint8_t> buf) override;
  alpha::Context ctx;
  Reader* src;
};

// Calls add(n) for every read that returned n > 0 bytes.
struct countingReader final : Reader {
  countingReader(Reader& r, std::function<void(int64_t)> add) : r(&r), add(std::move(add)) {}
  Result<std::size_t> read(std::span<uint8_t> buf) override;
  Reader* r;
  std::function<void(int64_t)> add;
};

// Calls pulse() for every read that returned bytes (feeds a stall watchdog).
struct pulsingReader final : Reader {
  pulsingReader(Reader& r, std::function<void()> pulse) : r(&r), pulse(std::move(pulse)) {}
  Result<std::size_t> read(std::span<uint8_t> buf) override;
  Reader* r;
  std::function<void()> pulse;
};

// An open file as a byte source.
struct fileReader final : Reader {
  explicit fileReader(platform::File& f) : f(&f) {}
  Result<std::size_t> read(std::span<uint8_t> buf) override { return f->read(buf); }
  platform::File* f;
};

// ---- stall watchdog ----

struct Watchdog {
  // Ends with the cause errors::kNoProgress after `stall` without a pulse, with the
  // parent's cause when the parent ends, and without that cause after stop().
  alpha::Context context;
  // Never blocks; may be called from any thread, also after the end.
  std::function<void()> pulse;
  std::function<void()> stop;
};
Watchdog prepareWatchdog(const alpha::Context& ctx, alpha::Clock& clock, alpha::Clock::Duration stall);

// Retry delays: 1 s shifted left by min(attempt, 5), no jitter. Nil once waited, the
// context's cause when it ended first.
alpha::Clock::Duration backoffDelay(int attempt);

struct Installer {
  // An Installer on no folder, with no HTTP client: what is left works on its origins,
  // path policy and clock alone (origin, allowed, backoff, prepareWatchdog).
  explicit Installer(platform::Env& env);
  // Made by OpenSlotInstaller, which checks the folder and the origins first.
  Installer(platform::Env& env, platform::RootPtr root, std::shared_ptr<HTTPDoer> http);

  // The environment the Installer was opened in. It outlives the Installer. Env, Root,
  // HTTP and Clock are fixed at construction: a double of any of them comes in through
  // the Env (its openRoot, newUpdateHTTP or clock), never by replacing a field.
  platform::Env& Env;
  // Every file operation resolves a relative path through this handle.
  const platform::RootPtr Root;
  // Ed25519 key (32 bytes) that signs every update document.
  Bytes Public;
  const std::shared_ptr<HTTPDoer> HTTP;
  // "https://host" or "https://host:port", exactly as the build lists them.
  std::set<std::string> Origins;
  PathPredicate Allow;
  std::function<void(int64_t done, int64_t total)> Progress;
  std::function<void(int filesDone, int filesTotal, int64_t bytesDone, int64_t bytesTotal)> FileProgress;
  // The background context (never ends) unless the launcher or a watchdog sets one.
  alpha::Context Context;
  bool FullVerification = false;
  std::atomic<int64_t> HashBytes{0};
  std::atomic<int64_t> CacheHits{0};
  std::atomic<int> TrustedFiles{0};
  std::atomic<int> VerifiedFiles{0};
  std::shared_ptr<slotPlan> slotPrepared;
  int StageWorkers = 0;
  int MoveWorkers = 0;
  std::function<void(std::string_view phase)> UpdatePhase;
  std::function<void(int64_t done, int64_t total)> InstallProgress;
  // The Env's clock, the engine's one time source: wall time for the validity windows
  // of signed documents, and every wait (timeouts, retry delays, the watchdog).
  alpha::Clock& Clock;

  Installer(const Installer&) = delete;
  Installer& operator=(const Installer&) = delete;

  Error Close();

  // True when url may be fetched: https, no user information, query or fragment, and
  // its scheme://host[:port] is one of Origins (exact text).
  bool origin(std::string_view url) const;
  // SafePath, and Allow says yes.
  bool allowed(std::string_view path) const;

  // Downloads one document of at most limit bytes within timeout. Every failure (not
  // an allowed origin, transport, redirect, status other than 200, read failure, more
  // than limit bytes) carries errors::kRejected.
  Result<Bytes> fetch(const alpha::Context& ctx, std::string_view url, int64_t limit, alpha::Clock::Duration timeout);

  // Waits the retry delay of a zero-based attempt on the Installer's clock.
  Error backoff(const alpha::Context& ctx, int attempt);

  Watchdog prepareWatchdog(const alpha::Context& ctx, alpha::Clock::Duration stall);

  // Runs body under a watchdog of stall on ctx whose context stands in as the
  // Installer's Context until body returns, so every step of it ends when the work
  // stalls. Whatever ended that context decides the result: a step that failed only
  // because it was cut short must not hide the stall or the caller's cancellation.
  Error underWatchdog(const alpha::Context& ctx, alpha::Clock::Duration stall,
                      const std::function<Error(const Watchdog&)>& body);

  // Bytes available to the calling user on the volume of the installation folder.
  Result<uint64_t> availableBytes();

  // ---- slot state for the launcher (slot_plan.cpp, slot_commit.cpp) ----

  // The active release, none before the first activation.
  Result<std::optional<Active>> Current();
  // The release and catalog that prepared transaction id leads to, checked against its
  // catalogs and their validity window. On failure release is left empty.
  Error PreparedRelease(std::string_view id, Active& release, Manifest& catalog);

  // Prepares the transaction to the release that the origin's catalog at catalogURL
  // offers (release_head.cpp), under a stall watchdog of 600 s on ctx. release and
  // catalog are the release that is current, or will be after activation; slotPrepared
  // tells whether a transaction waits.
  Error PrepareSlotFromOrigin(const alpha::Context& ctx, std::string_view catalogURL, Active& release,
                              Manifest& catalog);
  // Applies the prepared transaction that leads to release (slot_activate.cpp). A plan
  // that replaces the launcher's executable needs self and an acknowledgement, called
  // once the new release is active and before the commit record.
  Error Activate(const Active& release, bool self, std::function<Error()> acknowledge = {});
  // Verifies the installed files of the release against its stored catalog.
  Error VerifyRelease(std::string_view release, int64_t sequence, std::string_view digest);
  // Deletes the retired transaction trees (slot_retention.cpp).
  Error ReclaimRetired();

  // ---- recovery and rollback (slot_recover.cpp) ----

  // Brings the folder back to exactly one release when a journal is pending: completes a
  // committed transaction or undoes an applied one. Without a journal it does nothing.
  Error Recover();
  // Prepares the transaction back to the release installed before the last release
  // change; on success slotPrepared holds it and the result is the release it installs.
  Result<Active> PrepareRollback();
  // True while a replacement of the launcher's executable is being applied.
  Result<bool> PendingSelf();
  // Succeeds only while a self change to release is applied and the executable on disk
  // is the one release lists.
  Error VerifyPendingBootstrap(const Active& release);

  // ---- fresh install (fresh.cpp) ----

  // Turns a folder holding only the launcher and alpha.ini into an installation whose
  // base release is the one the manifest at manifestURL names, filling it from the
  // release's packs. Resumable; success also when there is nothing to install.
  Error InstallFromOrigin(const alpha::Context& ctx, std::string_view manifestURL);

  // ---- the confined file layer (files.cpp) ----
  // Paths are relative and slash-separated; a leading "./" is accepted and "." is the
  // folder itself.

  // Information on path (none when it does not exist), refusing a link or reparse point
  // at any element of the path with errors::kRejected.
  Result<std::optional<platform::FileInfo>> checkedStat(std::string_view path, SeenDirs* seen = nullptr);
  // checkedStat, admitting only a regular file.
  Result<std::optional<platform::FileInfo>> slotStat(std::string_view path, SeenDirs* seen = nullptr);
  // A regular single-link file opened for reading; with lease, a lease on it.
  Result<platform::FilePtr> slotOpen(std::string_view path, SeenDirs* seen = nullptr, bool lease = false);
  // Removes a regular single-link file; a missing one is success.
  Error slotRemove(std::string_view path);
  // Makes sure the folder of path exists. With seen, a folder this worker has already
  // confirmed is not looked at again, and one confirmed here joins it.
  Error slotParents(std::string_view path, SeenDirs* seen = nullptr);
  // Creates path (it must not exist), lets fill write it, flushes it to the disk.
  Error slotWriteSynced(std::string_view path, const std::function<Error(platform::File&)>& fill);
  // Durable replacement: path + ".tmp", flushed, moved over path.
  Error write(std::string_view path, std::span<const uint8_t> data);
  template <class T>
  Error json(std::string_view path, const T& value) {
    std::string text = alpha::json::encode(value);
    return write(path, asBytes(text));
  }
  // A small state file (at most 4096 bytes), read strictly.
  template <class T>
  Error readJSON(std::string_view path, T& target) {
    auto data = readLimited(path, kStateFileLimit);
    if (!data) return data.error();
    return decode(*data, target);
  }
  // A large local document (at most 90 MiB), read on the Installer's context.
  Result<Bytes> signedManifest(std::string_view path);

  static constexpr int64_t kStateFileLimit = 4096;
  static constexpr int64_t kManifestLimit = 94371840;

  // checkedStat, open, singleLink, then at most limit bytes (more fails with
  // errors::kRejected). Not cut short by the Installer's context: small state files
  // are read whole even while an operation is being cancelled.
  Result<Bytes> readLimited(std::string_view path, int64_t limit);
};

using InstallerPtr = std::unique_ptr<Installer>;

// Opens the Installer on the installation folder dir, with the Root, update HTTP client
// and clock of env (which must outlive it). origins are bare https origins; allow is the
// managed-path predicate. httpOptions shapes the update HTTP client (the product keeps
// the defaults; tests add their CA).
Result<InstallerPtr> OpenSlotInstaller(platform::Env& env, std::string_view dir, std::span<const uint8_t> publicKey,
                                       const std::vector<std::string>& origins, PathPredicate allow,
                                       const UpdateHTTPOptions& httpOptions = {});

}  // namespace alpha::alphaplan
