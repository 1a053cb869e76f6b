// The measurement cache: fingerprints of installed files, the record store in
// ".update/verified-files.json", and matching a file against its signed entry.
#include "alphaplan/measurements.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/format.h"
#include "base/thread.h"
#include "crypto/sha256.h"

namespace alpha::alphaplan {

namespace {

// Hashing streams through one buffer this large: few system calls per file, long runs
// for the SHA-256 core, and the bytes a read has just copied are still in the core's
// own cache when SHA-256 takes them (a buffer of 1 MiB measured no faster).
constexpr std::size_t kHashBuffer = 256 << 10;

void appendHex(std::string& out, uint64_t v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  char buf[16];
  int i = 16;
  do {
    buf[--i] = kDigits[v & 15];
    v >>= 4;
  } while (v != 0);
  out.append(buf + i, static_cast<std::size_t>(16 - i));
}

void appendSignedHex(std::string& out, int64_t v) {
  if (v < 0) {
    out += '-';
    // Unsigned negation, so that the most negative value prints its magnitude too.
    appendHex(out, 0 - static_cast<uint64_t>(v));
  } else {
    appendHex(out, static_cast<uint64_t>(v));
  }
}

// Windows reports a 32-bit volume serial; POSIX st_dev is 64 bits wide. Folding the
// high half into the low one keeps both halves' information and leaves a 32-bit value
// unchanged, so the scan and an open handle name the same volume the same way.
uint32_t foldVolume(uint64_t volume) { return static_cast<uint32_t>(volume ^ (volume >> 32)); }

std::string fingerprintOf(const platform::FileInfo& info) {
  if (info.changed == 0) return {};
  return fingerprint(foldVolume(info.volume), info.fileId, info.size, info.modified, info.changed);
}

// A plain regular file of exactly size bytes.
bool regularOfSize(const platform::FileInfo& info, int64_t size) {
  return info.isRegular() && !linkOrReparse(info) &&
         (info.attributes & (platform::kAttrDirectory | platform::kAttrReparsePoint)) == 0 &&
         info.size == static_cast<uint64_t>(size);
}

// Whether a relative slash path is already clean: no empty, "." or ".." element.
bool isClean(std::string_view p) {
  if (p.empty()) return false;
  std::size_t from = 0;
  while (true) {
    std::size_t cut = p.find('/', from);
    std::string_view part = p.substr(from, cut == std::string_view::npos ? std::string_view::npos : cut - from);
    if (part.empty() || part == "." || part == "..") return false;
    if (cut == std::string_view::npos) return true;
    from = cut + 1;
  }
}

// The lexical clean of a relative slash path: empty and "." elements dropped, ".."
// taking back the element before it; "." when nothing remains.
std::string cleanRelative(std::string_view p) {
  if (isClean(p)) return std::string(p);
  std::vector<std::string_view> parts;
  std::size_t from = 0;
  while (from <= p.size()) {
    std::size_t cut = p.find('/', from);
    if (cut == std::string_view::npos) cut = p.size();
    std::string_view part = p.substr(from, cut - from);
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else {
        parts.push_back(part);
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    from = cut + 1;
  }
  if (parts.empty()) return ".";
  std::string out;
  for (std::string_view part : parts) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

// A record key's folder (cleaned; "." for the installation folder) and last element,
// trailing slashes left out: ./a/b.dat is in a, ./b.dat in ".".
struct KeyParts {
  std::string folder;
  std::string_view name;
};

KeyParts splitKey(std::string_view key) {
  while (key.size() > 1 && key.back() == '/') key.remove_suffix(1);
  std::size_t cut = key.rfind('/');
  if (cut == std::string_view::npos) return {".", key};
  std::string_view dir = key.substr(0, cut);
  // Keys begin with "./"; past it the folder is normally clean already.
  while (dir.starts_with("./")) dir.remove_prefix(2);
  return {cleanRelative(dir), key.substr(cut + 1)};
}

// The buffer and the hasher a thread hashes files with, kept from one file to the next:
// a libgcrypt context and a buffer per file cost more than hashing a small file does.
struct hashScratch {
  std::unique_ptr<uint8_t[]> buffer;
  Sha256 hasher;
};

// The calling thread's scratch, ready for a new message. Hashing never calls back into
// hashing on the same thread, so one per thread serves every caller; it goes with the
// thread.
hashScratch& threadScratch() {
  thread_local hashScratch scratch;
  if (!scratch.buffer) scratch.buffer = std::make_unique_for_overwrite<uint8_t[]>(kHashBuffer);
  scratch.hasher.reset();
  return scratch;
}

// Feeds what reader gives into the scratch's hasher until total reaches limit, the
// source ends or a read fails; returns the failure.
Error hashUpTo(Reader& reader, hashScratch& scratch, uint64_t limit, uint64_t& total) {
  while (total < limit) {
    const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(kHashBuffer, limit - total));
    auto n = reader.read(std::span<uint8_t>(scratch.buffer.get(), want));
    if (!n) return n.error();
    if (*n == 0) break;
    scratch.hasher.update(std::span<const uint8_t>(scratch.buffer.get(), *n));
    total += *n;
  }
  return nullptr;
}

// Hashes file, expected to hold exactly size bytes, reading on ctx; read tells how many
// bytes went into SHA-256. before is the fingerprint taken when the file was opened.
// The digest is the lower-case hex text, or none when a read failed, the file did not
// end at exactly size, or its fingerprint moved while it was read.
//
// The end is proved by one read past it (at most size + 1 bytes are read), unless the
// fingerprint taken after the last byte is still before: it carries the size, so the
// file then holds exactly the bytes read and that read could only come back empty.
// Without a fingerprint (no change time) the read past the end is always made; when the
// fingerprint moved it is made too, so a file that grew counts its extra byte.
std::optional<std::string> hashExactly(const Context& ctx, platform::File& file, uint64_t size, std::string_view before,
                                       int64_t& read) {
  fileReader source(file);
  cancelReader reader(ctx, source);
  hashScratch& scratch = threadScratch();
  uint64_t total = 0;
  Error failed = hashUpTo(reader, scratch, size, total);
  bool unmoved = false;
  if (!failed && total == size) {
    unmoved = !before.empty() && fileFingerprint(file) == before;
    if (!unmoved) {
      failed = hashUpTo(reader, scratch, size + 1, total);
    } else if (ctx.done()) {
      // The read that was spared would have failed on the ended context.
      failed = ctx.err();
    }
  }
  read = static_cast<int64_t>(total);
  if (failed || total != size || (!before.empty() && !unmoved)) return std::nullopt;
  return hexEncode(scratch.hasher.finish());
}

// The file at key ("./" + path), open, when it is a plain regular file of size bytes with
// a single link, with the status read from the open handle. Only the key's folder is
// looked at beforehand (once per confirmed set): the Root refuses a link, a reparse
// point or anything but a file or folder on the way when it opens, and the handle's own
// status settles the rest, so the file costs one open and one status call.
struct openedFile {
  platform::FilePtr file;
  platform::FileInfo info;
};

std::optional<openedFile> openExpected(Installer& in, std::string_view key, SeenDirs& confirmed, int64_t size) {
  if (size < 0) return std::nullopt;
  std::string_view rel = key;
  if (rel.starts_with("./") && rel.size() > 2) rel.remove_prefix(2);
  const std::size_t cut = rel.rfind('/');
  if (cut != std::string_view::npos) {
    const std::string folder(rel.substr(0, cut));
    if (!confirmed.contains(folder)) {
      auto stat = in.checkedStat(folder, &confirmed);
      if (!stat || !*stat || !(*stat)->isDirectory()) return std::nullopt;
      confirmed.insert(folder);
    }
  }
  auto opened = in.Root->openRead(rel);
  if (!opened) return std::nullopt;
  auto info = (*opened)->info();
  if (!info || !regularOfSize(*info, size) || info->links != 1) {
    closeReader(**opened);
    return std::nullopt;
  }
  return openedFile{std::move(*opened), *info};
}

// Hashes the opened file against want on ctx. A match also needs the fingerprint taken
// after hashing to equal the one before: a writer that kept the size (or a rename over
// the name while it was read) shows up as a new change time or identity.
examinedFile hashOpened(const Context& ctx, openedFile& opened, std::string before, const File& want) {
  examinedFile out;
  out.fingerprint = std::move(before);
  auto digest = hashExactly(ctx, *opened.file, static_cast<uint64_t>(want.Size), out.fingerprint, out.hashBytes);
  if (digest && *digest == want.SHA256) {
    out.matched = true;
    out.sha256 = std::move(*digest);
  }
  closeReader(*opened.file);
  return out;
}

// Puts rec under key, marking the cache dirty only when the record is new or differs.
// One search serves both the lookup and the insertion: a first verification stores
// every file of the catalog.
void store(measurementCache& cache, std::string_view key, measurement rec) {
  auto it = cache.entries.lower_bound(key);
  if (it == cache.entries.end() || it->first != key) {
    cache.entries.emplace_hint(it, std::string(key), std::move(rec));
    cache.dirty = true;
  } else if (it->second != rec) {
    it->second = std::move(rec);
    cache.dirty = true;
  }
}

// The older document: a bare object of records, without schema or "files". Its keys
// are the same.
using bareDocument = measurementMap;

// The document as loading sees it: "files" absent (or null) tells the older form apart
// from a current document with no records.
struct loadedDocument {
  int Schema = 0;
  std::optional<measurementMap> Files;
  static constexpr auto jsonFields =
      json::fields(json::field("schema", &loadedDocument::Schema),
                   json::field("files", &loadedDocument::Files, json::maxElements(kMaxMeasurements)));
};

}  // namespace

std::string fingerprint(uint32_t volume, uint64_t fileIndex, uint64_t size, int64_t modified, int64_t changed) {
  std::string out;
  out.reserve(80);
  appendHex(out, volume);
  out += ':';
  appendHex(out, fileIndex >> 32);
  out += ':';
  appendHex(out, fileIndex & 0xffffffffu);
  out += ':';
  appendHex(out, size >> 32);
  out += ':';
  appendHex(out, size & 0xffffffffu);
  out += ':';
  appendSignedHex(out, modified);
  out += ':';
  appendSignedHex(out, changed);
  return out;
}

std::string fileFingerprint(platform::File& file) {
  auto info = file.info();
  if (!info) return {};
  return fingerprintOf(*info);
}

std::string fileFingerprint(const platform::FileInfo& info) { return fingerprintOf(info); }

std::optional<directoryListing> directoryFingerprints(const Context& ctx, platform::Root& root,
                                                      std::string_view folder) {
  auto scan = root.scanFiles(ctx, folder, kMaxListing);
  if (!scan) return std::nullopt;
  if (scan->files.size() > kMaxListing) return std::nullopt;
  const uint32_t volume = foldVolume(scan->volume);
  directoryListing listing;
  listing.reserve(scan->files.size());
  for (auto& f : scan->files) {
    if (f.fileId == 0 || f.changed == 0) continue;
    directoryMeasurement m{fingerprint(volume, f.fileId, f.size, f.modified, f.changed), static_cast<int64_t>(f.size)};
    listing.insert_or_assign(std::move(f.name), std::move(m));
  }
  return listing;
}

// ---- the record store ----

namespace {

// The records of the document at path, or none. Decoding stops at the first record past
// the limit, so a document of millions of tiny records costs no more than the limit's
// worth of them.
std::optional<measurementMap> loadRecords(Installer& in, std::string_view path) {
  // The document's own limit bounds the read (a larger file costs at most 64 MiB + 1
  // bytes, not the 90 MiB of a signed document). The path must pass checkedStat and
  // be a regular file with a single link.
  auto data = in.readLimited(path, kMeasurementDocumentLimit);
  if (!data) return std::nullopt;

  loadedDocument doc;
  if (json::decodeLoose(*data, doc)) return std::nullopt;
  if (doc.Schema == 0 && !doc.Files) {
    bareDocument bare;
    if (json::decodeLoose(*data, bare, json::maxElements(kMaxMeasurements))) return std::nullopt;
    // The older form only ever recorded hashed files; a trusted record in it was not
    // written by this engine, so nothing in that document is believed.
    for (const auto& [key, rec] : bare) {
      if (rec.Trusted) return std::nullopt;
    }
    return bare;
  }
  if (doc.Schema != 2 || !doc.Files) return std::nullopt;
  return std::move(doc.Files);
}

}  // namespace

measurementCache loadMeasurements(Installer& in, std::string_view path, std::string_view prefix) {
  measurementCache cache;
  try {
    auto files = loadRecords(in, path);
    if (!files) return cache;
    const std::string want = std::string(prefix) + "/";
    for (auto it = files->begin(); it != files->end();) {
      if (it->first.starts_with(want)) {
        ++it;
      } else {
        it = files->erase(it);
      }
    }
    cache.entries = std::move(*files);
  } catch (const std::bad_alloc&) {
    // A document too large for the memory at hand costs the cache, as a damaged one does.
    cache.entries.clear();
  } catch (const std::length_error&) {
    cache.entries.clear();
  }
  return cache;
}

Error saveMeasurements(Installer& in, std::string_view path, measurementCache& cache) {
  if (!cache.dirty) return nullptr;
  std::string out;
  // About 170 bytes per record; one reservation instead of a doubling series.
  out.reserve(64 + cache.entries.size() * 176);
  out += R"({"schema":2,"files":)";
  json::encodeTo(out, cache.entries);
  out += '}';
  if (out.size() > static_cast<std::size_t>(kMeasurementDocumentLimit)) {
    return errorf("%w: %s: mas de %d bytes", errors::kRejected, path, kMeasurementDocumentLimit);
  }
  if (Error err = in.write(path, asBytes(out))) return err;
  cache.dirty = false;
  return nullptr;
}

// ---- matching ----

bool matchFile(Installer& in, std::string_view key, SeenDirs& confirmed, measurementCache* cache, const File& want) {
  auto opened = openExpected(in, key, confirmed, want.Size);
  if (!opened) return false;
  std::string before = fingerprintOf(opened->info);
  if (cache != nullptr && !in.FullVerification) {
    auto it = cache->entries.find(key);
    if (it != cache->entries.end() && it->second.matches(before, want.SHA256)) {
      closeReader(*opened->file);
      ++in.CacheHits;
      return true;
    }
  }
  return recordExamined(in, key, cache, hashOpened(in.Context, *opened, std::move(before), want));
}

examinedFile examineFile(Installer& in, const Context& ctx, std::string_view key, SeenDirs& confirmed,
                         const File& want) {
  auto opened = openExpected(in, key, confirmed, want.Size);
  if (!opened) return {};
  std::string before = fingerprintOf(opened->info);
  return hashOpened(ctx, *opened, std::move(before), want);
}

bool recordExamined(Installer& in, std::string_view key, measurementCache* cache, examinedFile&& seen) {
  in.HashBytes += seen.hashBytes;
  if (!seen.matched) return false;
  if (cache != nullptr) store(*cache, key, measurement{std::move(seen.fingerprint), std::move(seen.sha256), false});
  return true;
}

hashedPrefix hashPrefix(const Context& ctx, platform::File& file, uint64_t limit) {
  fileReader source(file);
  cancelReader reader(ctx, source);
  hashScratch& scratch = threadScratch();
  hashedPrefix out;
  out.err = hashUpTo(reader, scratch, limit, out.count);
  if (!out.err) out.sha256 = hexEncode(scratch.hasher.finish());
  return out;
}

int hashWorkers() {
  const unsigned cores = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(cores, 1u, 4u));
}

namespace {

// Files are handed to workers in batches, so that a tree of small files does not cost a
// lock and a wake-up per file; a batch ends early at this many expected bytes so that
// large files still spread over the workers.
constexpr std::size_t kBatchFiles = 32;
constexpr int64_t kBatchBytes = 1 << 20;

}  // namespace

void examineInOrder(Installer& in, const std::vector<File>& files, int workers,
                    const std::function<bool(std::size_t position, examinedFile& seen)>& take) {
  // batchStart[b] is the first file of batch b; the last entry is files.size().
  std::vector<std::size_t> batchStart;
  for (std::size_t i = 0; i < files.size();) {
    batchStart.push_back(i);
    int64_t bytes = 0;
    std::size_t end = i;
    while (end < files.size() && end - i < kBatchFiles && bytes < kBatchBytes) {
      bytes += std::max<int64_t>(0, files[end++].Size);
    }
    i = end;
  }
  const std::size_t batches = batchStart.size();
  batchStart.push_back(files.size());

  struct Batch {
    std::vector<examinedFile> seen;
    bool done = false;
  };
  std::vector<Batch> results(batches);
  std::mutex mu;
  std::condition_variable ready;
  std::atomic<std::size_t> next{0};
  auto run = withCancelCause(in.Context);

  // Every batch is claimed and published, even after the run stopped (then without
  // examining anything), so that the caller never waits for a batch nobody finishes.
  auto work = [&] {
    SeenDirs confirmed;
    std::string key;
    for (std::size_t b; (b = next.fetch_add(1)) < batches;) {
      std::vector<examinedFile> seen(batchStart[b + 1] - batchStart[b]);
      for (std::size_t i = batchStart[b]; i < batchStart[b + 1] && !run.context.done(); ++i) {
        key.assign("./");
        key += files[i].Path;
        seen[i - batchStart[b]] = examineFile(in, run.context, key, confirmed, files[i]);
      }
      {
        std::lock_guard lock(mu);
        results[b].seen = std::move(seen);
        results[b].done = true;
      }
      ready.notify_all();
    }
  };

  // Declared after what the workers use, so that they are joined before it goes; the
  // guard stops them first on every way out.
  std::vector<JoiningThread> pool;
  struct Stop {
    CancelCauseContext& run;
    ~Stop() { run.cancel(nullptr); }
  } stop{run};
  const int count = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(std::max(workers, 1)), batches));
  pool.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    try {
      pool.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // the ones that started do the work; with none, this thread does it below
    }
  }
  if (pool.empty()) work();

  for (std::size_t b = 0; b < batches; ++b) {
    std::vector<examinedFile> seen;
    {
      std::unique_lock lock(mu);
      ready.wait(lock, [&] { return results[b].done; });
      seen = std::move(results[b].seen);
    }
    for (std::size_t i = 0; i < seen.size(); ++i) {
      if (!take(batchStart[b] + i, seen[i])) return;
    }
  }
}

namespace {

// The listing of folder, or none when it is not a plain folder or cannot be scanned.
std::optional<directoryListing> listFolder(Installer& in, const Context& ctx, std::string_view folder,
                                           SeenDirs& confirmed) {
  auto stat = in.checkedStat(folder, &confirmed);
  if (!stat || !*stat || !(*stat)->isDirectory() || linkOrReparse(**stat)) return std::nullopt;
  return directoryFingerprints(ctx, *in.Root, folder);
}

// The name of key's file when key is "./" + folder + "/" + a name (or "./" + a name for
// "."), which is how splitKey would cut it; an empty view otherwise.
std::string_view nameIn(std::string_view key, std::string_view folder) {
  if (!key.starts_with("./")) return {};
  key.remove_prefix(2);
  if (folder != ".") {
    if (key.size() <= folder.size() || !key.starts_with(folder) || key[folder.size()] != '/') return {};
    key.remove_prefix(folder.size() + 1);
  }
  if (key.find('/') != std::string_view::npos) return {};
  return key;
}

// The entry of key's file in its folder's listing, scanning the folder when the pass
// has not yet; null when the folder has no listing or the listing no such file.
const directoryMeasurement* lookInPass(Installer& in, std::string_view key, measurementPass& pass) {
  // A catalog lists a folder's files one after another: the key is usually in the folder
  // looked up last.
  std::string_view name = pass.lastListing != nullptr ? nameIn(key, pass.lastFolder) : std::string_view();
  if (name.empty()) {
    KeyParts parts = splitKey(key);
    name = parts.name;
    if (pass.lastListing == nullptr || parts.folder != pass.lastFolder) {
      auto found = pass.listings.find(parts.folder);
      if (found == pass.listings.end()) {
        found = pass.listings.emplace(parts.folder, listFolder(in, in.Context, parts.folder, pass.confirmed)).first;
      }
      // Elements of an unordered_map stay where they are while others are added.
      pass.lastListing = &found->second;
      pass.lastFolder = std::move(parts.folder);
    }
  }
  const std::optional<directoryListing>& listing = *pass.lastListing;
  if (!listing) return nullptr;
  auto entry = listing->find(name);
  return entry == listing->end() ? nullptr : &entry->second;
}

}  // namespace

directoryMeasurement observeInPass(Installer& in, std::string_view key, measurementPass& pass) {
  const directoryMeasurement* seen = lookInPass(in, key, pass);
  return seen != nullptr ? *seen : directoryMeasurement{};
}

bool cachedInPass(Installer& in, std::string_view key, measurementPass& pass, const measurementCache& cache,
                  const File& want) {
  if (in.FullVerification) return false;
  auto it = cache.entries.find(key);
  return cachedInPass(in, key, pass, it == cache.entries.end() ? nullptr : &it->second, want);
}

bool cachedInPass(Installer& in, std::string_view key, measurementPass& pass, const measurement* record,
                  const File& want) {
  if (in.FullVerification || record == nullptr) return false;
  const measurement& rec = *record;
  if (rec.Fingerprint.empty() || rec.SHA256 != want.SHA256) return false;
  const directoryMeasurement* seen = lookInPass(in, key, pass);
  if (seen == nullptr || seen->size != want.Size || seen->fingerprint != rec.Fingerprint) return false;
  ++in.CacheHits;
  return true;
}

bool trustInPass(Installer& in, std::string_view key, measurementPass& pass, measurementCache* cache,
                 const File& want) {
  directoryMeasurement seen = observeInPass(in, key, pass);
  if (seen.fingerprint.empty() || seen.size != want.Size) return false;
  if (cache != nullptr) store(*cache, key, measurement{std::move(seen.fingerprint), want.SHA256, true});
  return true;
}

bool matchInPass(Installer& in, std::string_view key, measurementPass& pass, measurementCache& cache,
                 const File& want) {
  if (cachedInPass(in, key, pass, cache, want)) return true;
  return matchFile(in, key, pass.confirmed, &cache, want);
}

// ---- the cache and its folders, ahead of a pass ----

measurementPrefetch::measurementPrefetch(Installer& in, std::string_view path, std::string_view prefix)
    : in_(in), path_(path), prefix_(prefix), run_(withCancelCause(in.Context)) {
  try {
    thread_.emplace([this] {
      load();
      scan(threadConfirmed_);
    });
  } catch (const std::system_error&) {
    // take() does the work on the caller's thread.
  }
}

measurementPrefetch::~measurementPrefetch() {
  run_.cancel(nullptr);
  thread_.reset();
}

void measurementPrefetch::load() {
  cache_ = loadMeasurements(in_, path_, prefix_);
  if (!in_.FullVerification) {
    // Records are sorted, so a folder's records follow one another.
    std::unordered_set<std::string> listed;
    for (const auto& [key, record] : cache_.entries) {
      KeyParts parts = splitKey(key);
      if (!folders_.empty() && parts.folder == folders_.back()) continue;
      if (!listed.insert(parts.folder).second) continue;
      folders_.push_back(std::move(parts.folder));
    }
    listings_.resize(folders_.size());
  }
  std::lock_guard lock(mu_);
  ready_ = true;
  loaded_.notify_all();
}

void measurementPrefetch::scan(SeenDirs& confirmed) {
  for (std::size_t i; (i = next_.fetch_add(1)) < folders_.size();) {
    if (run_.context.done()) return;
    listings_[i] = listFolder(in_, run_.context, folders_[i], confirmed);
  }
}

measurementCache measurementPrefetch::take(measurementPass& pass) {
  if (thread_) {
    std::unique_lock lock(mu_);
    loaded_.wait(lock, [this] { return ready_; });
  } else {
    load();
  }
  SeenDirs confirmed;
  scan(confirmed);
  thread_.reset();

  pass = measurementPass{};
  // A scan cut short by the end of the run is not a listing: the pass would take it for
  // one that failed.
  if (!run_.context.done()) {
    pass.confirmed = std::move(confirmed);
    pass.confirmed.merge(threadConfirmed_);
    for (std::size_t i = 0; i < folders_.size(); ++i) {
      pass.listings.emplace(std::move(folders_[i]), std::move(listings_[i]));
    }
  }
  folders_.clear();
  listings_.clear();
  return std::move(cache_);
}

}  // namespace alpha::alphaplan
