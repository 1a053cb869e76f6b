// The confined file layer: every update-state file and every installed file goes
// through the Installer's Root, never through a path the system resolves on its own.
#include "alphaplan/files.h"

#include <algorithm>

#include "alphaplan/installer.h"
#include "base/format.h"
#include "platform/root.h"
#include "platform/system_errors.h"

namespace alpha::alphaplan {

using namespace std::chrono_literals;

namespace {

constexpr alpha::Clock::Duration kSharingPatience = 5s;
constexpr alpha::Clock::Duration kSharingPause = 100ms;

// Reads r until its end or until cap bytes have arrived.
Result<Bytes> readUpTo(Reader& r, uint64_t cap, uint64_t sizeHint) {
  constexpr std::size_t kPiece = 64 * 1024;
  Bytes out;
  // One piece beyond the expected size: the read that finds the end must not make the
  // buffer double, a 90 MiB document would briefly hold three times its size.
  out.reserve(static_cast<std::size_t>(std::min<uint64_t>(sizeHint + kPiece, cap)));
  while (out.size() < cap) {
    std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(kPiece, cap - out.size()));
    std::size_t at = out.size();
    out.resize(at + want);
    auto n = r.read(std::span<uint8_t>(out.data() + at, want));
    if (!n) return fail(n.error());
    out.resize(at + *n);
    if (*n == 0) break;
  }
  return out;
}

std::string_view withoutDotSlash(std::string_view path) {
  if (path.starts_with("./") && path.size() > 2) path.remove_prefix(2);
  return path;
}

// The folder that holds path ("." at the top).
std::string_view folderOf(std::string_view path) {
  path = withoutDotSlash(path);
  std::size_t cut = path.rfind('/');
  return cut == std::string_view::npos ? std::string_view(".") : path.substr(0, cut);
}

// What the Root refuses while resolving a path (a link on the way, a file where a folder
// belongs, something that is no regular file) is, for the update engine, an installation
// it must not touch; anything else passes unchanged.
Error confined(Error err) {
  if (is(err, platform::kRefusedPath) || is(err, platform::kNotAFolder) || is(err, platform::kNotAFile)) {
    return errorf("%w: %w", errors::kRejected, err);
  }
  return err;
}
template <class T>
Result<T> confined(Result<T> r) {
  if (r) return r;
  return fail(confined(r.error()));
}

}  // namespace

bool linkOrReparse(const platform::FileInfo& info) {
  return info.kind == platform::FileKind::Symlink || info.reparsePoint ||
         (info.attributes & platform::kAttrReparsePoint) != 0;
}

// ---- free helpers ----

Error rejectedJSON(const Error& fault) { return errorf("%w: %v", errors::kRejected, fault); }

Error retrySharing(const Context& ctx, Clock& clock, const std::function<Error()>& operation) {
  const auto deadline = clock.monotonic() + kSharingPatience;
  while (true) {
    Error err = operation();
    if (!err || !platform::isSharingViolation(err) || clock.monotonic() > deadline) return err;
    if (Error stopped = sleep(ctx, clock, kSharingPause)) return stopped;
  }
}

Result<platform::FilePtr> leaseFile(platform::File& file) { return file.lease(); }

Result<platform::FilePtr> leaseInstead(platform::FilePtr file) {
  if (file->holdsLease()) return file;
  auto leased = leaseFile(*file);
  closeReader(*file);
  return leased;
}

Error singleLink(platform::File& file) {
  auto info = singleLinkInfo(file);
  return info ? Error() : info.error();
}

namespace {

Result<platform::FileInfo> singleLinkOf(const platform::FileInfo& info, const platform::File& file) {
  if (info.links != 1 || !info.isRegular() || linkOrReparse(info) ||
      (info.attributes & (platform::kAttrDirectory | platform::kAttrReparsePoint)) != 0) {
    return fail(errorf("%w: %s: enlace multiple, carpeta, punto de reanalisis o archivo no regular",
                       errors::kRejected, file.name()));
  }
  return info;
}

}  // namespace

Result<platform::FileInfo> singleLinkInfo(platform::File& file) {
  auto info = file.info();
  if (!info) return fail(info.error());
  return singleLinkOf(*info, file);
}

Result<platform::FileInfo> singleLinkOpened(platform::File& file) {
  if (auto opened = file.openedInfo()) return singleLinkOf(*opened, file);
  return singleLinkInfo(file);
}

// ---- the Installer's file layer ----

Result<std::optional<platform::FileInfo>> Installer::checkedStat(std::string_view path, SeenDirs* seen) {
  std::string_view p = withoutDotSlash(path);
  std::size_t from = 0;
  while (true) {
    std::size_t cut = p.find('/', from);
    bool whole = cut == std::string_view::npos;
    std::string_view prefix = p.substr(0, cut);
    if (!whole && seen != nullptr && seen->contains(std::string(prefix))) {
      from = cut + 1;
      continue;
    }
    auto info = Root->lstat(prefix);
    if (!info) {
      // Only a missing element is absence; a file where a folder belongs is not (the
      // Root reports it as kNotAFolder, also below a prefix skipped as seen).
      if (isNotExist(info.error())) return std::optional<platform::FileInfo>{};
      return fail(confined(info.error()));
    }
    if (linkOrReparse(*info)) {
      return fail(errorf("%w: %s: enlace o punto de reanalisis", errors::kRejected, prefix));
    }
    if (whole) return std::optional<platform::FileInfo>(*info);
    if (!info->isDirectory()) {
      return fail(errorf("%w: %s: no es una carpeta", errors::kRejected, prefix));
    }
    if (seen != nullptr) seen->insert(std::string(prefix));
    from = cut + 1;
  }
}

Result<std::optional<platform::FileInfo>> Installer::slotStat(std::string_view path, SeenDirs* seen) {
  auto info = checkedStat(path, seen);
  if (!info) return info;
  if (*info && !(*info)->isRegular()) {
    return fail(errorf("%w: %s: no es un archivo regular", errors::kRejected, path));
  }
  return info;
}

Result<platform::FilePtr> Installer::slotOpen(std::string_view path, SeenDirs* seen, bool lease) {
  auto info = slotStat(path, seen);
  if (!info) return fail(info.error());
  // A missing file fails here with the platform's own not-found error.
  auto opened = confined(Root->openRead(path));
  if (!opened) return fail(opened.error());
  platform::FilePtr file = std::move(*opened);
  if (lease) {
    auto leased = leaseInstead(std::move(file));
    if (!leased) return fail(leased.error());
    file = std::move(*leased);
  }
  if (auto linked = singleLinkOpened(*file); !linked) {
    closeReader(*file);
    return fail(linked.error());
  }
  return file;
}

Error Installer::slotRemove(std::string_view path) {
  auto file = slotOpen(path);
  if (!file) return isNotExist(file.error()) ? Error() : file.error();
  closeReader(**file);
  return confined(retrySharing(Context, Clock, [&] { return Root->remove(path); }));
}

Error Installer::slotParents(std::string_view path, SeenDirs* seen) {
  std::size_t cut = path.rfind('/');
  std::string_view folder = cut == std::string_view::npos ? std::string_view(".") : path.substr(0, cut);
  if (seen != nullptr && seen->contains(std::string(withoutDotSlash(folder)))) return nullptr;
  auto info = checkedStat(folder, seen);
  if (!info) return info.error();
  if (!*info) return confined(Root->mkdirAll(folder, 0700));
  if (!(*info)->isDirectory()) return errorf("%w: %s: no es una carpeta", errors::kRejected, folder);
  if (seen != nullptr) seen->insert(std::string(withoutDotSlash(folder)));
  return nullptr;
}

Error Installer::slotWriteSynced(std::string_view path, const std::function<Error(platform::File&)>& fill) {
  auto created = confined(Root->createExclusive(path, 0600));
  if (!created) return created.error();
  platform::File& file = **created;
  Error first = singleLink(file);
  if (!first) first = fill(file);
  if (!first) first = file.sync();
  Error closed = file.close();
  if (!first) return closed;
  if (!closed) return first;
  return join(first, closed);
}

Error Installer::write(std::string_view path, std::span<const uint8_t> data) {
  // The target must be absent or a regular single-link file.
  if (auto target = slotOpen(path); target) {
    closeReader(**target);
  } else if (!isNotExist(target.error())) {
    return target.error();
  }
  const std::string tmp = std::string(path) + ".tmp";
  if (Error err = slotRemove(tmp)) return err;
  bool created = false;
  Error err = slotWriteSynced(tmp, [&](platform::File& f) {
    created = true;
    return f.write(data);
  });
  if (err) {
    // A half-written temporary file is of no use to anyone; one that could not even be
    // created is not ours to remove.
    if (!created) return err;
    Error removed = Root->remove(tmp);
    return removed ? join(err, removed) : err;
  }
  // Until this move the target keeps its previous content.
  if (Error moved = retrySharing(Context, Clock, [&] { return Root->rename(tmp, path); })) return confined(moved);
  // The move is durable only once the folder's entries are.
  return confined(Root->syncFolder(folderOf(path)));
}

namespace {

// checkedStat, open, single link: the opening of a local document.
Result<platform::FilePtr> openDocument(Installer& in, std::string_view path, uint64_t* size) {
  auto info = in.checkedStat(path);
  if (!info) return fail(info.error());
  if (*info && !(*info)->isRegular()) {
    return fail(errorf("%w: %s: no es un archivo regular", errors::kRejected, path));
  }
  auto opened = confined(in.Root->openRead(path));
  if (!opened) return fail(opened.error());
  if (Error err = singleLink(**opened)) {
    closeReader(**opened);
    return fail(err);
  }
  *size = *info ? (*info)->size : 0;
  return std::move(*opened);
}

}  // namespace

Result<Bytes> Installer::readLimited(std::string_view path, int64_t limit) {
  uint64_t size = 0;
  auto file = openDocument(*this, path, &size);
  if (!file) return fail(file.error());
  fileReader reader(**file);
  auto data = readUpTo(reader, static_cast<uint64_t>(limit) + 1, size);
  closeReader(**file);
  if (!data) return fail(data.error());
  if (data->size() > static_cast<uint64_t>(limit)) {
    return fail(errorf("%w: %s: mas de %d bytes", errors::kRejected, path, limit));
  }
  return data;
}

Result<Bytes> Installer::signedManifest(std::string_view path) {
  uint64_t size = 0;
  auto file = openDocument(*this, path, &size);
  if (!file) return fail(file.error());
  fileReader source(**file);
  cancelReader reader(Context, source);
  auto data = readUpTo(reader, static_cast<uint64_t>(kManifestLimit) + 1, size);
  closeReader(**file);
  if (Context.done()) return fail(Context.cause());
  if (!data) return fail(errorf("%w: %s: %w", errors::kRejected, path, data.error()));
  if (data->size() > static_cast<uint64_t>(kManifestLimit)) {
    return fail(errorf("%w: %s: mas de %d bytes", errors::kRejected, path, kManifestLimit));
  }
  return data;
}

}  // namespace alpha::alphaplan
