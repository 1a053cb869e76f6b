// Content operations of the slot transactions: every byte that enters a stage or backup
// tree is hashed on its way in, and every file a transaction relies on is confirmed by
// its fingerprint or by hashing it again.
#include "alphaplan/slot_files.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "alphaplan/files.h"
#include "base/bytes.h"
#include "base/format.h"
#include "crypto/sha256.h"
#include "platform/root.h"

namespace alpha::alphaplan {

namespace {

// Large enough that the per-read overhead of a loopback download or a local copy
// vanishes beside SHA-256 and the disk; small enough for eight workers at once.
constexpr std::size_t kCopyBuffer = 256 * 1024;

// errors::kRejected with why, joined with the failure behind it when there is one.
Error rejectedWith(std::string_view why, const Error& cause) {
  Error err = errorf("%w: %s", errors::kRejected, why);
  return cause ? join(err, cause) : err;
}

// What the Root refuses while resolving a path is a tree the engine must not touch.
Error confined(Error err) {
  if (is(err, platform::kRefusedPath) || is(err, platform::kNotAFolder) || is(err, platform::kNotAFile)) {
    return errorf("%w: %w", errors::kRejected, err);
  }
  return err;
}

struct Hashed {
  std::string digest;
  uint64_t count = 0;
  Error err;
};

// Reads at most cap bytes of src into SHA-256, handing each piece to sink as well when
// one is given. Stops at the first failure of the read or of the sink.
Hashed hashStream(Reader& src, uint64_t cap, const std::function<Error(std::span<const uint8_t>)>& sink) {
  Hashed out;
  const std::size_t size = static_cast<std::size_t>(std::clamp<uint64_t>(cap, 1, kCopyBuffer));
  std::unique_ptr<uint8_t[]> buf(new uint8_t[size]);
  Sha256 hasher;
  while (out.count < cap) {
    const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(size, cap - out.count));
    auto n = src.read(std::span<uint8_t>(buf.get(), want));
    if (!n) {
      out.err = n.error();
      return out;
    }
    if (*n == 0) break;
    std::span<const uint8_t> piece(buf.get(), *n);
    hasher.update(piece);
    out.count += *n;
    if (sink) {
      if (Error err = sink(piece)) {
        out.err = err;
        return out;
      }
    }
  }
  Digest d = hasher.finish();
  out.digest = hexEncode(d);
  return out;
}

}  // namespace

Result<std::string> slotWriteAsset(Installer& in, const Context& ctx, std::string_view path, Reader& src,
                                   const slotAsset& expected) {
  if (expected.Size < 0 || expected.Size > kMaxAssetSize) {
    return fail(errorf("%w: %s: tamano esperado %d", errors::kRejected, path, expected.Size));
  }
  Error err = in.slotWriteSynced(path, [&](platform::File& file) -> Error {
    cancelReader reader(ctx, src);
    Hashed got = hashStream(reader, static_cast<uint64_t>(expected.Size) + 1,
                            [&](std::span<const uint8_t> piece) { return file.write(piece); });
    if (got.err) return got.err;
    if (got.count != static_cast<uint64_t>(expected.Size) || got.digest != expected.SHA256) {
      return errorf("%w: %s: contenido distinto del esperado (%d bytes)", errors::kRejected, path, got.count);
    }
    return nullptr;
  });
  if (err) return fail(err);
  auto written = in.slotOpen(path);
  if (!written) return fail(written.error());
  std::string fp = fileFingerprint(**written);
  closeReader(**written);
  return fp;
}

Result<slotAsset> slotHash(Installer& in, platform::File& file) {
  auto info = file.info();
  if (!info || info->size > static_cast<uint64_t>(kMaxAssetSize)) {
    return fail(rejectedWith(format("%s: tamano ilegible o mayor que %d bytes", file.name(), kMaxAssetSize),
                             info ? Error() : info.error()));
  }
  const uint64_t size = info->size;
  hashedPrefix got = hashPrefix(in.Context, file, size + 1);
  in.HashBytes += static_cast<int64_t>(got.count);
  if (got.err || got.count != size) {
    return fail(rejectedWith(format("%s: se leyeron %d de %d bytes", file.name(), got.count, size), got.err));
  }
  return slotAsset{std::move(got.sha256), static_cast<int64_t>(got.count)};
}

namespace {

// slotExpected; the file's fingerprint is taken from checked when its status was read
// just now, else from the file.
Error expectedOf(Installer& in, platform::File& file, const platform::FileInfo* checked,
                 const std::optional<slotAsset>& expected, std::string_view knownFingerprint) {
  if (!expected) return errorf("%w: %s: hay un archivo donde no se esperaba ninguno", errors::kRejected, file.name());
  if (!knownFingerprint.empty() &&
      (checked != nullptr ? fileFingerprint(*checked) : fileFingerprint(file)) == knownFingerprint) {
    ++in.CacheHits;
    return nullptr;
  }
  auto got = slotHash(in, file);
  if (got && *got == *expected) return nullptr;
  return rejectedWith(format("%s: contenido distinto del esperado", file.name()), got ? Error() : got.error());
}

}  // namespace

Error slotExpected(Installer& in, platform::File& file, const std::optional<slotAsset>& expected,
                   std::string_view knownFingerprint) {
  return expectedOf(in, file, nullptr, expected, knownFingerprint);
}

Result<slotMeasured> slotMeasure(Installer& in, std::string_view path, const std::optional<slotAsset>& expected,
                                 SeenDirs* seen, measurementCache* cache) {
  auto opened = in.slotOpen(path, seen, false);
  if (!opened) {
    if (isNotExist(opened.error())) return slotMeasured{};
    return fail(opened.error());
  }
  platform::File& file = **opened;
  const std::string before = fileFingerprint(file);

  if (expected && !in.FullVerification && cache != nullptr && !before.empty()) {
    auto it = cache->entries.find(path);
    // A trusted record was never read: it proves the size, not the content.
    if (it != cache->entries.end() && !it->second.Trusted && it->second.Fingerprint == before &&
        it->second.SHA256 == expected->SHA256) {
      closeReader(file);
      ++in.CacheHits;
      return slotMeasured{expected, before};
    }
  }

  auto hashed = slotHash(in, file);
  if (!hashed) {
    closeReader(file);
    return fail(hashed.error());
  }
  // A writer that kept the size shows up as a new change time.
  const std::string after = fileFingerprint(file);
  closeReader(file);
  if (after != before) {
    return fail(errorf("%w: %s: el archivo cambio mientras se leia", errors::kRejected, path));
  }
  if (!before.empty() && cache != nullptr) {
    measurement rec{before, hashed->SHA256, false};
    auto it = cache->entries.find(path);
    if (it == cache->entries.end()) {
      cache->entries.emplace(std::string(path), std::move(rec));
      cache->dirty = true;
    } else if (it->second != rec) {
      it->second = std::move(rec);
      cache->dirty = true;
    }
  }
  return slotMeasured{std::move(*hashed), before};
}

namespace {

// path without a leading "./", as checkedStat keys the folders it puts in seen.
std::string_view seenKey(std::string_view path) {
  if (path.starts_with("./") && path.size() > 2) path.remove_prefix(2);
  return path;
}

// What folder is, every element on the way confirmed not to be a link or reparse point,
// unless seen already holds it: then it is a folder, and none is returned. A folder
// found here joins seen.
//
// Remembering a folder is sound although the player may swap it for a link at any
// time: the Root resolves every path of an open, create or rename again, refusing any
// link or reparse point on the way (openat2 RESOLVE_NO_SYMLINKS, one name at a time on
// Windows), so a swap after the check fails the operation instead of leading it out of
// the installation. The walk only turns such a tree into a clean refusal before
// anything moves; once per folder and worker is enough for that.
Result<std::optional<platform::FileInfo>> confirmFolder(Installer& in, std::string_view folder, SeenDirs* seen,
                                                        bool& known) {
  known = seen != nullptr && seen->contains(std::string(folder));
  if (known) return std::optional<platform::FileInfo>{};
  auto info = in.checkedStat(folder, seen);
  if (info && *info && (*info)->isDirectory() && seen != nullptr) seen->insert(std::string(folder));
  return info;
}

// Installer::slotOpen through seen, without an lstat of the file itself: the Root
// refuses a link or reparse point there when it opens it, and anything that is neither a
// regular file nor a folder (kNotAFile) before it could block on it; singleLink then
// refuses a folder, a second link or a reparse point through the open handle, last on
// the lease. checked, when given, receives the metadata of that last check.
Result<platform::FilePtr> openChecked(Installer& in, std::string_view path, SeenDirs* seen, bool lease,
                                      platform::FileInfo* checked = nullptr) {
  const std::string_view folder = slotFolderOf(path);
  bool known = false;
  auto info = confirmFolder(in, folder, seen, known);
  if (!known) {
    if (!info) return fail(info.error());
    if (*info && !(*info)->isDirectory()) {
      return fail(errorf("%w: %s: no es una carpeta", errors::kRejected, folder));
    }
  }
  auto opened = in.Root->openRead(path);
  if (!opened) return fail(confined(opened.error()));
  platform::FilePtr file = std::move(*opened);
  if (lease && !file->holdsLease()) {
    // A folder or a file with a second name is refused before a lease is tried on it.
    if (auto linked = singleLinkOpened(*file); !linked) {
      closeReader(*file);
      return fail(linked.error());
    }
    auto leased = leaseFile(*file);
    closeReader(*file);
    if (!leased) return fail(leased.error());
    file = std::move(*leased);
  }
  auto linked = singleLinkOpened(*file);
  if (!linked) {
    closeReader(*file);
    return fail(linked.error());
  }
  if (checked != nullptr) *checked = *linked;
  return file;
}

}  // namespace

std::string_view slotFolderOf(std::string_view path) {
  path = seenKey(path);
  const std::size_t cut = path.rfind('/');
  return cut == std::string_view::npos ? std::string_view(".") : path.substr(0, cut);
}

Error slotCheckIn(Installer& in, std::string_view path, const std::optional<slotAsset>& expected,
                  std::string_view knownFingerprint, SeenDirs* seen) {
  platform::FilePtr file;
  platform::FileInfo checked;
  Error opened = retrySharing(in.Context, in.Clock, [&]() -> Error {
    auto f = openChecked(in, path, seen, false, &checked);
    if (!f) return f.error();
    file = std::move(*f);
    return nullptr;
  });
  if (opened) return !expected && isNotExist(opened) ? Error() : opened;
  Error err = expectedOf(in, *file, &checked, expected, knownFingerprint);
  closeReader(*file);
  return err;
}

Result<std::string> slotMoveAsset(Installer& in, std::string_view from, std::string_view to, const slotAsset& expected,
                                  std::string_view knownFingerprint, const std::optional<slotAsset>& replace,
                                  SeenDirs* seen) {
  platform::FilePtr source;
  platform::FileInfo checked;
  Error opened = retrySharing(in.Context, in.Clock, [&]() -> Error {
    auto f = openChecked(in, from, seen, true, &checked);
    if (!f) return f.error();
    source = std::move(*f);
    return nullptr;
  });
  if (opened) return fail(opened);
  // The lease keeps writers out from the check to the rename, so what moves is what was
  // checked. Without replace, the rename itself refuses a destination that is taken.
  Error err = expectedOf(in, *source, &checked, expected, knownFingerprint);
  Result<std::string> moved =
      err ? Result<std::string>(fail(err))
          : slotRename(in, *source, from, to, replace ? platform::AtTarget::Replace : platform::AtTarget::Keep, seen);
  closeReader(*source);
  return moved;
}

Result<std::string> slotRename(Installer& in, platform::File& file, std::string_view from, std::string_view to,
                               platform::AtTarget atTarget, SeenDirs* seen) {
  bool known = false;
  auto info = confirmFolder(in, slotFolderOf(to), seen, known);
  if (!known) {
    if (!info) return fail(info.error());
    if (!*info || !(*info)->isDirectory()) {
      return fail(errorf("%w: %s: la carpeta de destino no existe o no es una carpeta", errors::kRejected, to));
    }
  }
  if (Error err = retrySharing(in.Context, in.Clock, [&] { return in.Root->rename(from, to, atTarget); })) {
    if (atTarget == platform::AtTarget::Keep && platform::isExist(err)) {
      return fail(errorf("%w: %s: hay un archivo donde no se esperaba ninguno", errors::kRejected, to));
    }
    return fail(confined(err));
  }
  // A second name given to the file between the check and the move would let someone
  // change the installed content through it.
  auto moved = singleLinkInfo(file);
  if (!moved) return fail(moved.error());
  return fileFingerprint(*moved);
}

void touchedFolders::add(std::string_view folder) {
  std::lock_guard lock(mu_);
  if (folders_.find(folder) == folders_.end()) folders_.emplace(folder);
}

void touchedFolders::renamed(std::string_view from, std::string_view to) {
  changed(from);
  changed(to);
}

void touchedFolders::changed(std::string_view path) { add(slotFolderOf(path)); }

void touchedFolders::created(std::string_view path) {
  std::string_view folder = slotFolderOf(path);
  while (folder != ".") {
    folder = slotFolderOf(folder);
    add(folder);
  }
}

std::set<std::string> touchedFolders::folders() const {
  std::lock_guard lock(mu_);
  return {folders_.begin(), folders_.end()};
}

Error touchedFolders::sync(Installer& in) const {
  for (const std::string& folder : folders()) {
    Error err = in.Root->syncFolder(folder);
    if (err && !isNotExist(err) && !is(err, platform::kNotAFolder)) return confined(err);
  }
  return nullptr;
}

Error slotVerifyTree(Installer& in, measurementCache& cache, const Manifest& catalog) {
  return slotVerifyTree(in, cache, catalog, hashWorkers());
}

Error slotVerifyTree(Installer& in, measurementCache& cache, const Manifest& catalog, int workers) {
  measurementPass pass;
  return slotVerifyTree(in, cache, catalog, workers, pass);
}

Error slotVerifyTree(Installer& in, measurementCache& cache, const Manifest& catalog, int workers,
                     measurementPass& pass) {
  in.TrustedFiles = 0;
  in.VerifiedFiles = 0;
  std::vector<Error> damaged;
  std::string key;
  // Settles the file at key in catalog order; an error ends the walk. record: key's
  // record when it vouched for the file, else null (looked up again here).
  auto settle = [&](const File& f, bool matched, const measurement* record = nullptr) -> Error {
    if (matched) {
      if (record == nullptr) {
        auto it = cache.entries.find(key);
        if (it != cache.entries.end()) record = &it->second;
      }
      if (record != nullptr && record->Trusted) {
        ++in.TrustedFiles;
      } else {
        ++in.VerifiedFiles;
      }
      return nullptr;
    }
    // A read cut short by the end of the run is no damage.
    if (in.Context.done()) return in.Context.cause();
    Error err = errorf("inventario activo %s: %w", f.Path, errors::kRejected);
    if (!in.FullVerification) return err;
    // A record that no longer matches must not vouch for the file again.
    cache.forget(key);
    damaged.push_back(std::move(err));
    return nullptr;
  };

  if (workers > 1 && (in.FullVerification || cache.entries.empty())) {
    // No record can vouch for any file (catalog paths are unique), so every file is
    // opened and hashed: on several workers, settled here one by one in catalog order,
    // so the cache, the counters and the failures come out as from the walk below, and
    // a first failure leaves the records of the files before it only.
    Error stopped;
    examineInOrder(in, catalog.Files, workers, [&](std::size_t i, examinedFile& seen) {
      if (in.Context.done()) {
        stopped = in.Context.cause();
        return false;
      }
      const File& f = catalog.Files[i];
      key.assign("./");
      key += f.Path;
      stopped = settle(f, recordExamined(in, key, &cache, std::move(seen)));
      return !stopped;
    });
    return stopped ? stopped : join(damaged);
  }

  // A catalog and the cache both list paths in order, so the record of the next file is
  // normally the one after the last: a cursor spares a search of the whole cache per
  // file. Nothing is removed from the cache on this way unless FullVerification is on,
  // when no record is looked up, so the cursor stays valid.
  auto cursor = cache.entries.begin();
  for (const File& f : catalog.Files) {
    if (in.Context.done()) return in.Context.cause();
    key.assign("./");
    key += f.Path;
    const measurement* record = nullptr;
    if (!in.FullVerification) {
      if (cursor != cache.entries.end() && cursor->first != key) ++cursor;
      if (cursor == cache.entries.end() || cursor->first != key) cursor = cache.entries.find(key);
      if (cursor != cache.entries.end()) record = &cursor->second;
    }
    Error err = cachedInPass(in, key, pass, record, f) ? settle(f, true, record)
                                                       : settle(f, matchFile(in, key, pass.confirmed, &cache, f));
    if (err) return err;
  }
  return join(damaged);
}

Error slotVerifyNoDeletion(Installer& in, const slotPlan& plan) {
  for (const slotChange& c : plan.Changes) {
    if (c.New) continue;
    const std::string live = "./" + c.Path;
    auto info = in.slotStat(live);
    if (!info) return rejectedWith(format("%s: no se pudo comprobar su borrado", live), info.error());
    if (*info) return rejectedWith(format("%s: sigue en la instalacion", live), nullptr);
  }
  return nullptr;
}

Error slotRemoveTreeWith(Installer& in, std::string_view path,
                         const std::function<Error(std::string_view path)>& removeFile) {
  if (in.Context.done()) return in.Context.cause();
  auto info = in.checkedStat(path);
  if (!info) return info.error();
  if (!*info) return nullptr;
  if (!(*info)->isDirectory()) return removeFile(path);
  auto names = in.Root->list(path);
  if (!names) return confined(names.error());
  std::string child(path);
  child += '/';
  const std::size_t base = child.size();
  for (const std::string& name : *names) {
    child.resize(base);
    child += name;
    if (Error err = slotRemoveTreeWith(in, child, removeFile)) return err;
  }
  return confined(retrySharing(in.Context, in.Clock, [&] { return in.Root->remove(path); }));
}

Error slotRemoveTree(Installer& in, std::string_view path) {
  return slotRemoveTreeWith(in, path, [&in](std::string_view p) { return in.slotRemove(p); });
}

}  // namespace alpha::alphaplan
