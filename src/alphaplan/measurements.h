// What the engine remembers about installed files so that an unchanged installation is
// confirmed from folder scans alone: a fingerprint of each file's identity and last
// change, the digest last seen with it, and the operations that match a file against a
// signed entry with as little reading as that memory allows.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "alphaplan/installer.h"
#include "alphaplan/paths.h"
#include "alphaplan/update.h"
#include "base/context.h"
#include "base/thread.h"
#include "json/json.h"
#include "platform/file.h"
#include "platform/root.h"

namespace alpha::alphaplan {

// Seven numbers in lower-case hex joined by colons: volume serial, file index high and
// low halves, size high and low halves, last-write time and change time (both signed).
std::string fingerprint(uint32_t volume, uint64_t fileIndex, uint64_t size, int64_t modified, int64_t changed);

// The fingerprint of an open file, or "" when its metadata cannot be read or carries no
// change time (FAT and exFAT).
std::string fileFingerprint(platform::File& file);
// The same from metadata already read.
std::string fileFingerprint(const platform::FileInfo& info);

struct directoryMeasurement {
  std::string fingerprint;
  int64_t size = 0;
};

// Hashes a name the same as string or view, so a listing is searched without a copy.
struct nameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const noexcept { return std::hash<std::string_view>{}(name); }
};

// File name (exact text) -> measurement, for the regular files directly in one folder.
using directoryListing = std::unordered_map<std::string, directoryMeasurement, nameHash, std::equal_to<>>;

inline constexpr size_t kMaxMeasurements = 150000;
inline constexpr size_t kMaxListing = 150000;
inline constexpr int64_t kMeasurementDocumentLimit = 67108864;  // 64 MiB
inline constexpr std::string_view kMeasurementsFile = ".update/verified-files.json";
inline constexpr std::string_view kMeasurementsPrefix = ".";

// The listing of folder (relative to root), or none when it cannot be scanned: not a
// plain folder, not on a file system with stable identities, a malformed entry, more
// than kMaxListing files, or ctx ended.
std::optional<directoryListing> directoryFingerprints(const Context& ctx, platform::Root& root,
                                                      std::string_view folder);

// The stored record of one file.
struct measurement {
  std::string Fingerprint;
  std::string SHA256;
  // Made from a folder listing without reading the file.
  bool Trusted = false;

  bool operator==(const measurement&) const = default;
  // A non-empty fingerprint equal to the stored one, and the same digest.
  bool matches(std::string_view fp, std::string_view sha256) const {
    return !fp.empty() && fp == Fingerprint && sha256 == SHA256;
  }
  static constexpr auto jsonFields =
      json::fields(json::field("fingerprint", &measurement::Fingerprint), json::field("sha256", &measurement::SHA256),
                   json::field("trusted", &measurement::Trusted, json::omitEmpty));
};

// Record key -> record, looked up by string_view without building a key string.
using measurementMap = std::map<std::string, measurement, std::less<>>;

// ".update/verified-files.json". Record keys are "./" + the manifest path.
struct measurementDocument {
  int Schema = 0;
  measurementMap Files;
  static constexpr auto jsonFields = json::fields(json::field("schema", &measurementDocument::Schema),
                                                  json::field("files", &measurementDocument::Files));
};

struct measurementCache {
  measurementMap entries;
  // Changed since it was loaded or last saved.
  bool dirty = false;

  void forget(std::string_view key) {
    auto it = entries.find(key);
    if (it == entries.end()) return;
    entries.erase(it);
    dirty = true;
  }
};

// Scratch state of one walk over a tree: folders already confirmed real, and each
// folder's listing (none when its scan failed; it is not retried in the same pass).
struct measurementPass {
  measurementPass() = default;
  // lastListing points into listings: a copy would point into the original.
  measurementPass(const measurementPass&) = delete;
  measurementPass& operator=(const measurementPass&) = delete;
  measurementPass(measurementPass&&) = default;
  measurementPass& operator=(measurementPass&&) = default;

  SeenDirs confirmed;
  std::unordered_map<std::string, std::optional<directoryListing>> listings;
  // The folder looked up last and its entry in listings: a catalog lists a folder's
  // files one after another.
  std::string lastFolder;
  const std::optional<directoryListing>* lastListing = nullptr;
};

// The cache stored at path, keeping only keys that begin with prefix + "/". Never fails:
// a missing, damaged or foreign document gives an empty cache.
measurementCache loadMeasurements(Installer& in, std::string_view path, std::string_view prefix);

// Writes the cache when it is dirty, and clears dirty once written.
Error saveMeasurements(Installer& in, std::string_view path, measurementCache& cache);

// True when the file at key ("./" + path) is exactly want, by its stored record when the
// fingerprint proves it unchanged (and FullVerification is off), or else by hashing it.
// A hashed file's record is stored in cache (when given).
bool matchFile(Installer& in, std::string_view key, SeenDirs& confirmed, measurementCache* cache, const File& want);

// What opening and hashing one file found, for a caller that settles the outcomes of
// several workers in an order of its own (examineInOrder).
struct examinedFile {
  bool matched = false;
  // Taken before hashing; "" when the file has none.
  std::string fingerprint;
  // Lower-case hex; "" unless matched.
  std::string sha256;
  // Bytes read into SHA-256, also when the file did not match.
  int64_t hashBytes = 0;
};

// matchFile without a cache, reading on ctx: the file at key is opened and hashed, and
// neither a cache nor the Installer's counters are touched, so several threads may
// examine files of one Installer at once. Folders confirmed on the way join confirmed.
examinedFile examineFile(Installer& in, const Context& ctx, std::string_view key, SeenDirs& confirmed,
                         const File& want);

// What matchFile does after hashing: adds the bytes read to HashBytes and, for a match,
// stores the record in cache (when given). Returns whether the file matched.
bool recordExamined(Installer& in, std::string_view key, measurementCache* cache, examinedFile&& seen);

// SHA-256 of at most limit bytes of file from its current offset, read on ctx through a
// buffer and a hasher that the calling thread keeps for its next file.
struct hashedPrefix {
  // Lower-case hex; "" when err.
  std::string sha256;
  // Bytes read into SHA-256, also when a read then failed.
  uint64_t count = 0;
  // The read's failure (the context's when it ended).
  Error err;
};
hashedPrefix hashPrefix(const Context& ctx, platform::File& file, uint64_t limit);

// min(cores, 4): hashing threads beyond that only compete for the disk.
int hashWorkers();

// Examines every file of files (key "./" + path) on up to workers threads and hands
// each outcome to take on the calling thread, in the order of files. When take returns
// false nothing further is handed over and the workers stop before their next file.
// Nothing here watches in's Context beyond the reads: a caller that must stop when it
// ends checks it in take (files read after it ended come out unmatched).
void examineInOrder(Installer& in, const std::vector<File>& files, int workers,
                    const std::function<bool(std::size_t position, examinedFile& seen)>& take);

// The fingerprint and size that key's folder listing shows for it ("" and 0 when none).
directoryMeasurement observeInPass(Installer& in, std::string_view key, measurementPass& pass);

// True when the stored record and the folder listing prove the file unchanged; the file
// is not opened.
bool cachedInPass(Installer& in, std::string_view key, measurementPass& pass, const measurementCache& cache,
                  const File& want);
// The same for a walker that has looked up key's record itself (null: the cache has none).
bool cachedInPass(Installer& in, std::string_view key, measurementPass& pass, const measurement* record,
                  const File& want);

// True when the listing shows a file of the expected size; records it as trusted with
// want's digest. Never reads the file.
bool trustInPass(Installer& in, std::string_view key, measurementPass& pass, measurementCache* cache, const File& want);

// cachedInPass, or else matchFile with the pass's confirmed folders.
bool matchInPass(Installer& in, std::string_view key, measurementPass& pass, measurementCache& cache, const File& want);

// The measurement cache and the listings of the folders its records name, gathered on a
// thread of their own while the caller loads and checks a catalog. On an unchanged
// installation those listings are all a pass needs, and scanning them costs about as
// much as the catalog, so the two overlap; the caller helps with the folders left when
// it comes to take them. Nothing is scanned under FullVerification, where no record is
// believed.
class measurementPrefetch {
 public:
  // Starts on in's Context as it is now; without a thread, take() does all the work.
  measurementPrefetch(Installer& in, std::string_view path, std::string_view prefix);
  // Stops the work and waits for it.
  ~measurementPrefetch();
  measurementPrefetch(const measurementPrefetch&) = delete;
  measurementPrefetch& operator=(const measurementPrefetch&) = delete;

  // Finishes the work; the cache as loadMeasurements gives it, and the listings in pass.
  // Once only.
  measurementCache take(measurementPass& pass);

 private:
  void load();
  // Scans folders nobody has claimed yet, until none is left.
  void scan(SeenDirs& confirmed);

  Installer& in_;
  std::string path_;
  std::string prefix_;
  CancelCauseContext run_;
  measurementCache cache_;
  // Set by load(); listings_[i] is written only by whoever claimed folders_[i].
  std::vector<std::string> folders_;
  std::vector<std::optional<directoryListing>> listings_;
  std::atomic<std::size_t> next_{0};
  std::mutex mu_;
  std::condition_variable loaded_;
  bool ready_ = false;
  SeenDirs threadConfirmed_;
  std::optional<JoiningThread> thread_;
};

}  // namespace alpha::alphaplan
