// Fresh installation from signed packs: a folder that holds only the launcher and
// alpha.ini becomes an installation whose base release is known, filled from the
// release's packs (gzip-compressed tar archives of contents named by their SHA-256).
// Whatever the packs do not deliver is fetched file by file by the next slot update,
// which starts from the base catalog and the measurements written here.
//
// The install is resumable: .update/fresh.json lists the packs already handled, and each
// download lives in .update/packs/<sha256>.part until its pack is extracted.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "alphaplan/update.h"
#include "base/context.h"
#include "base/error.h"
#include "json/json.h"
#include "net/http.h"

namespace alpha::errors {

// Shared error values, compared with is() (also through wrapping), never by text.
extern const Error kInvalidPack;      // "paquete invalido"
extern const Error kCatalogDownload;  // "no se pudo descargar el catalogo"
extern const Error kFreshFolder;      // "la instalacion nueva necesita una carpeta vacia con el launcher y alpha.ini"
extern const Error kNoSpace;          // "espacio insuficiente para preparar la actualizacion"

}  // namespace alpha::errors

namespace alpha::alphaplan {

class touchedFolders;  // slot_files.h

struct Installer;
struct measurementCache;

inline constexpr std::string_view kPacksFolder = ".update/packs";
inline constexpr int kFreshSchema = 1;
inline constexpr size_t kMaxFreshDone = 4096;
// Attempts at downloading one pack, counting every attempt (five waits between them).
inline constexpr int kPackAttempts = 6;
// Kept free beyond the files and the downloads in flight.
inline constexpr uint64_t kFreshSpaceReserve = 268435456;  // 256 MiB

// .update/fresh.json: the progress of a fresh install.
struct freshState {
  int Schema = 0;
  // The release being installed.
  alphaplan::Anchor Anchor;
  // SHA-256 of every pack installed or skipped, in the order they finished. Written as
  // an array also when empty.
  std::vector<std::string> Done;
  // Set once, after the base catalog was written; Done is emptied then.
  bool Complete = false;

  static constexpr auto jsonFields =
      json::fields(json::field("schema", &freshState::Schema), json::field("anchor", &freshState::Anchor),
                   json::field("done", &freshState::Done), json::field("complete", &freshState::Complete));
};

// The fresh state, none when no fresh install has started. Anything else wrong with the
// file (not strict JSON, another schema, an invalid anchor, more than kMaxFreshDone or
// malformed entries) is errors::kRejected.
Result<std::optional<freshState>> readFresh(Installer& in);

// Succeeds when the installation folder holds nothing but the launcher, alpha.ini and
// .update (names compared in lower case); errors::kFreshFolder otherwise.
Error freshFolder(Installer& in);

// What the packs of one install are extracted into.
struct freshTargets {
  // The manifest's files grouped by content, each group in manifest order.
  std::map<std::string, std::vector<const File*>, std::less<>> files;

  // Whether folder has already been made sure of during this install. Safe from any
  // thread.
  bool hasDir(std::string_view folder);
  void addDir(std::string_view folder);

 private:
  std::mutex mu_;
  std::set<std::string, std::less<>> dirs_;
};
// Groups the files of m; m must outlive the targets.
void buildTargets(freshTargets& targets, const Manifest& m);

// A resumed install whose release changed: removes every file this install wrote (as
// the measurement cache records it, and still exactly as written) at a path that
// manifest, the release now installed, does not list, and forgets its record. A file
// the player replaced or changed since, or one that is not a regular single-link file,
// is not this install's and stays; the launcher and alpha.ini are never touched. The
// folders of the removed files are flushed before it returns, so that no later record
// of the new release outlives a removal.
Error freshDropStale(Installer& in, measurementCache& cache, const Manifest& manifest);

// Byte progress of the pack workers (may be negative: bytes to be fetched again).
using PackProgress = std::function<void(int64_t n)>;
// Notes that target was written with fingerprint and content sha256.
using PackRecord = std::function<void(std::string_view target, std::string_view fingerprint, std::string_view sha256)>;

// Installs the packs of index that state has not seen yet with StageWorkers workers,
// after checking the free space; marks each pack done in state (and fresh.json) as it
// ends. The first failure stops every worker and is returned. pulse feeds the stall
// watchdog; cache learns every written file and is saved at most every 30 seconds.
Error installPacks(Installer& in, const Context& ctx, const packIndex& index, freshState& state,
                   measurementCache& cache, const std::function<void()>& pulse, const Manifest& manifest);

// One pack: download, checksum, extraction, removal of the download. An invalid pack
// is reported as skipped and succeeds; a download that gave up is
// errors::kCatalogDownload joined with the last failure. pulse is called while the
// download is checked and extracted (progress pulses the downloads).
// The folders the pack's files went into are flushed before it returns success, so that
// a pack marked done afterwards cannot lose its files to a power cut.
Error installPack(Installer& in, const Context& ctx, const pack& p, freshTargets& targets, const PackProgress& progress,
                  const PackRecord& record, const std::function<void()>& pulse = {});

// Downloads the pack into part (resuming what is there) with up to kPackAttempts
// attempts and backoff, and checks it; a pack failing its checksum is fetched once more
// from the start.
Error fetchPack(Installer& in, const Context& ctx, const pack& p, const PackProgress& progress, std::string_view part,
                const std::function<void()>& pulse = {});

// One download attempt, appending to part with a range request when it holds a start.
// Transport failures, 408, 429, 5xx and short bodies are retryable; other answers make
// the pack errors::kInvalidPack.
Error fetchPackOnce(Installer& in, const Context& ctx, const pack& p, const PackProgress& progress,
                    std::string_view part);

// errors::kInvalidPack unless part holds exactly size bytes with digest sha256; ends
// early with ctx's cause. pulse is called for every block read.
Error checkPack(Installer& in, const Context& ctx, std::string_view part, std::string_view sha256, int64_t size,
                const std::function<void()>& pulse = {});

// Extracts every entry of the archive at part whose content the manifest lists. Anything
// in the archive that breaks its rules (an entry larger than kMaxAssetSize among them)
// is errors::kInvalidPack. Small entries are read whole (a bounded amount at a time)
// and written by several threads, so that their flushes overlap; every entry is still
// checked against its digest as it is written, and the first failure stops the
// extraction once the writes under way have ended. pulse is called for every piece
// written. touched learns the folders of every file written.
Error extractPack(Installer& in, const Context& ctx, std::string_view part, freshTargets& targets,
                  touchedFolders& touched, const PackRecord& record, const std::function<void()>& pulse = {});

// Writes the content read from entry to every file of group that is to be written; the
// entry is read once, further copies come from the first file written. touched learns
// the folders of every file created, also of one removed again after a failure.
Error extractObject(Installer& in, const Context& ctx, Reader& entry, const std::vector<const File*>& group,
                    freshTargets& targets, touchedFolders& touched, const PackRecord& record);

// Whether the file is to be written: never the launcher, never an existing alpha.ini;
// any other file found at its path is removed first.
Result<bool> freshWritable(Installer& in, const File& file);

// Makes sure the folder of target exists, once per folder and install.
Error freshParents(Installer& in, freshTargets& targets, std::string_view target);

}  // namespace alpha::alphaplan
