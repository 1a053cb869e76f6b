// The content operations every slot transaction shares: writing a file from a byte
// stream while checking its size and digest, hashing an open file, confirming an open
// file against an expected content, measuring a live file with the measurement cache,
// and removing a folder tree without ever following a link out of it.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "alphaplan/installer.h"
#include "alphaplan/measurements.h"
#include "alphaplan/slot_plan.h"
#include "base/context.h"
#include "base/error.h"
#include "net/http.h"
#include "platform/file.h"
#include "platform/root.h"

namespace alpha::alphaplan {

// Creates path (it must not exist yet) from src, read on ctx and limited to the expected
// size plus one byte, hashing while writing; flushed to the disk before it is reported.
// A size or digest other than expected is errors::kRejected. On failure the partly
// written file stays for the caller to remove. Returns the written file's fingerprint.
Result<std::string> slotWriteAsset(Installer& in, const Context& ctx, std::string_view path, Reader& src,
                                   const slotAsset& expected);

// The digest and size of an open file, read on the Installer's context and counted in
// HashBytes. A file above kMaxAssetSize is refused before any byte is read.
Result<slotAsset> slotHash(Installer& in, platform::File& file);

// Succeeds when the open file holds expected: at once when knownFingerprint is its
// fingerprint (one CacheHits), else by hashing it. No expected content refuses.
Error slotExpected(Installer& in, platform::File& file, const std::optional<slotAsset>& expected,
                   std::string_view knownFingerprint);

// What a live file holds: none when it does not exist.
struct slotMeasured {
  std::optional<slotAsset> content;
  // "" when the file is absent or its fingerprint cannot be read.
  std::string fingerprint;
};

// Measures the live file at path ("./" + catalog path). The cache, when given, may
// confirm an expected content without reading the file, and learns every hashed file.
Result<slotMeasured> slotMeasure(Installer& in, std::string_view path, const std::optional<slotAsset>& expected,
                                 SeenDirs* seen, measurementCache* cache);

// Confirms what path holds without changing it: succeeds when the file there is exactly
// expected (by knownFingerprint, else by hashing), or when nothing is expected and
// nothing is there. Opening is retried while the file is shared. Any other absence
// fails with the platform's not-found error.
Error slotCheckIn(Installer& in, std::string_view path, const std::optional<slotAsset>& expected,
                  std::string_view knownFingerprint, SeenDirs* seen);

// Moves the file at from to to once it is proven to be expected, holding a lease on it so
// that nobody can write it between the check and the move. Without replace the
// destination must be empty; with it (the content the destination is known to hold) the
// destination is replaced. Folders in seen are not looked at again, and the ones
// confirmed here join it. Returns the moved file's fingerprint.
Result<std::string> slotMoveAsset(Installer& in, std::string_view from, std::string_view to, const slotAsset& expected,
                                  std::string_view knownFingerprint, const std::optional<slotAsset>& replace,
                                  SeenDirs* seen = nullptr);

// Renames from to to while file, opened at from, stays open; afterwards the file must
// still have exactly one link, so no second name can reach the installed content. With
// AtTarget::Keep a taken destination is refused ("hay un archivo donde no se esperaba
// ninguno") and nothing moves. The destination folder is not looked at again when seen
// holds it. Returns the file's fingerprint taken after the move.
Result<std::string> slotRename(Installer& in, platform::File& file, std::string_view from, std::string_view to,
                               platform::AtTarget atTarget, SeenDirs* seen = nullptr);

// The folder that holds path ("." at the top), without a leading "./": the key under
// which slotParents and checkedStat put a folder in a seen set.
std::string_view slotFolderOf(std::string_view path);

// The folders whose entries a pass of renames, creations or removals changed. Such a
// change survives a power cut only once its folders are flushed, and a record that
// relies on it (the commit record, the journal's removal, a pack marked done) may be
// written only after that: a pass adds its folders here as it goes and flushes each of
// them once at the end, not once per change. Any thread may add.
class touchedFolders {
 public:
  // A rename from from to to changed the entries of both their folders.
  void renamed(std::string_view from, std::string_view to);
  // The folder holding path changed.
  void changed(std::string_view path);
  // The folders on the way to path may have just been created (slotParents): each one
  // created changed the folder above it, so every folder above path's own joins.
  void created(std::string_view path);
  // The folders added so far, as the Root names them ("." for the top).
  std::set<std::string> folders() const;
  // Flushes every folder added, each once. A folder that is gone, or is no folder any
  // more, holds no entry to lose and is passed over.
  Error sync(Installer& in) const;

 private:
  void add(std::string_view folder);
  mutable std::mutex mu_;
  std::set<std::string, std::less<>> folders_;  // guarded by mu_
};

// Matches every file of catalog at its live path ("./" + path) with the cache and folder
// fingerprints first, counting TrustedFiles and VerifiedFiles from 0. A mismatch is
// "inventario activo <path>: actualizacion rechazada": the first ends the walk, unless
// FullVerification is on, which forgets the path's record and names every mismatch.
// Files that the catalog does not list are not looked at.
// Files are hashed on hashWorkers() threads when no record can vouch for them (under
// FullVerification, or with an empty cache); the outcome is the same as on one.
Error slotVerifyTree(Installer& in, measurementCache& cache, const Manifest& catalog);
// The same on at most workers threads; 1 walks the catalog on the calling thread alone.
Error slotVerifyTree(Installer& in, measurementCache& cache, const Manifest& catalog, int workers);
// The same with the listings of a measurementPrefetch taken with the cache.
Error slotVerifyTree(Installer& in, measurementCache& cache, const Manifest& catalog, int workers,
                     measurementPass& pass);

// Every path that plan deletes is absent (errors::kRejected otherwise).
Error slotVerifyNoDeletion(Installer& in, const slotPlan& plan);

// Removes the tree at path depth-first, each non-folder through removeFile and each
// emptied folder under retrySharing. A missing path is success; a link or reparse point
// anywhere refuses (errors::kRejected) and nothing below it is touched. Ends with the
// Installer's context's cause once that has ended.
Error slotRemoveTreeWith(Installer& in, std::string_view path,
                         const std::function<Error(std::string_view path)>& removeFile);
// The same with Installer::slotRemove.
Error slotRemoveTree(Installer& in, std::string_view path);

}  // namespace alpha::alphaplan
