// The installation as one slot: the active-release pointer (.update/active.json), the
// store of signed catalogs the active file list is always taken from, the base catalog of
// a kit, and the records that slot transactions are written in.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "alphaplan/installer.h"
#include "base/context.h"
#include "alphaplan/update.h"
#include "base/error.h"
#include "json/json.h"

namespace alpha::errors {

// Shared error values, compared with is() (also through wrapping), never by text.
extern const Error
    kOldScheme;  // "instalacion de laboratorio con esquema anterior; prepara un kit nuevo en otra carpeta"
extern const Error kNoKitBase;  // "falta el catalogo firmado de la base del kit"
// A rollback refused because the active release no longer matches its catalog.
extern const Error kActiveNeedsRepair;  // "la version activa necesita reparacion antes de restaurar la anterior"

}  // namespace alpha::errors

namespace alpha::alphaplan {

class measurementPrefetch;

// ---- files ----

inline constexpr std::string_view kActiveFile = ".update/active.json";
inline constexpr std::string_view kCatalogsFolder = ".update/catalogs";
inline constexpr std::string_view kBaseCatalogFile = ".update/base.release.json";
inline constexpr std::string_view kFreshFile = ".update/fresh.json";
inline constexpr std::string_view kSlotWorkFile = ".update/slot-work.json";
inline constexpr std::string_view kSlotPreviousFile = ".update/slot-previous.json";
inline constexpr std::string_view kTransactionsFolder = ".update/tx";

// The catalog path of the launcher's own executable.
inline constexpr std::string_view kLauncherPath = "NimbarocaAlpha.exe";

inline constexpr int kSlotSchema = 2;
inline constexpr size_t kMaxChanges = 300000;
inline constexpr int64_t kMaxAssetSize = 8589934592;  // 8 GiB

// ".update/catalogs/<digest>.json"
std::string catalogPath(std::string_view digest);

// ---- slot state ----

// .update/active.json: the active release, and the hold a rollback leaves.
struct slotState {
  int Schema = 0;
  alphaplan::Active Active;
  std::optional<alphaplan::Anchor> Hold;

  static constexpr auto jsonFields =
      json::fields(json::field("schema", &slotState::Schema), json::inlined(&slotState::Active),
                   json::field("hold", &slotState::Hold, json::omitEmpty));
};

// A new state (schema 2, release ".") for anchor a, without a hold.
slotState newSlotState(const Anchor& a);

// A catalog read from .update together with the state it belongs to.
struct localSlotCatalog {
  Bytes raw;
  alphaplan::Manifest manifest;
  slotState slot;
  // The catalog is the base of a folder without an active state.
  bool base = false;
};

// Schema 2, release ".", a valid anchor, and no hold or a valid hold whose sequence is
// at least the active one.
bool validSlot(int schema, std::string_view release, int64_t sequence, std::string_view digest,
               const std::optional<Anchor>& hold);
bool validSlot(const slotState& s);
// 32 lower-case hexadecimal characters.
bool validSlotID(std::string_view id);

// The active state: none when .update/active.json does not exist; errors::kOldScheme
// for the older launcher's layout; errors::kRejected when it does not read or is not
// valid.
Result<std::optional<slotState>> slotCurrent(Installer& in);

// Verifies a catalog envelope with the Installer's key and clock (minimum sequence 0),
// and every file's path (allowed) and URL (origin). Returns its anchor.
Result<Anchor> slotCatalog(Installer& in, std::span<const uint8_t> envelope, bool checkTime, Manifest& out);

// Stores the envelope as .update/catalogs/<digest>.json unless the same bytes are
// already there.
Error storeSlotCatalog(Installer& in, const Anchor& a, std::span<const uint8_t> envelope);

// Loads and verifies the stored catalog of anchor a. A missing file gives the platform's
// not-found error; a file of another release gives errors::kRejected.
Error loadSlotCatalog(Installer& in, const Anchor& a, bool checkTime, Manifest& out);

// The release the installation stands on: the active state and its catalog (time not
// checked), or, without an active state, the kit's base catalog (time checked), stored
// as an ordinary catalog. trustKit tells whether files matching the base may be trusted
// without hashing (an unpacked kit, not a fresh install, FullVerification off).
struct slotBaseResult {
  slotState state;
  bool trustKit = false;
};
// On a catalog that fails to load for an active state, the state is still returned in
// base beside the error.
Error slotBase(Installer& in, Manifest& out, slotBaseResult& base);

// The transaction id named by a reference document ("" when it does not exist).
Result<std::string> slotRef(Installer& in, std::string_view path);

// Whether the files of two manifests can live in one folder: no file or folder spelt in
// two letter cases, no path used as a file by one and a folder by the other.
bool slotCompatible(const Manifest& first, const Manifest& second);

// ---- plan records ----

// One file's content.
struct slotAsset {
  std::string SHA256;
  int64_t Size = 0;
  bool operator==(const slotAsset&) const = default;
  static constexpr auto jsonFields =
      json::fields(json::field("sha256", &slotAsset::SHA256), json::field("size", &slotAsset::Size));
};

// Absent, or a size within 0..8 GiB and a 64-character lower-case hex digest.
bool validAsset(const std::optional<slotAsset>& asset);

// One path the transaction changes.
struct slotChange {
  std::string Path;
  // "add", "replace", "repair" or "delete"
  std::string Action;
  std::optional<slotAsset> Old;
  std::optional<slotAsset> New;
  // Fingerprint of the live file when it was measured.
  std::string Before;
  // Fingerprint of the staged file.
  std::string Staged;
  static constexpr auto jsonFields = json::fields(
      json::field("path", &slotChange::Path), json::field("action", &slotChange::Action),
      json::field("old", &slotChange::Old, json::omitEmpty), json::field("new", &slotChange::New, json::omitEmpty),
      json::field("before", &slotChange::Before, json::omitEmpty),
      json::field("staged", &slotChange::Staged, json::omitEmpty));
};

inline constexpr std::string_view kActionAdd = "add";
inline constexpr std::string_view kActionReplace = "replace";
inline constexpr std::string_view kActionRepair = "repair";
inline constexpr std::string_view kActionDelete = "delete";

// A slot transaction: .update/tx/<id>/plan.json.
struct slotPlan {
  int Schema = 0;
  slotState Previous;
  slotState Next;
  // Every measured live file matched the current catalog, so the backup tree will hold
  // exactly the previous release.
  bool Rollbackable = false;
  std::vector<slotChange> Changes;
  std::string ID;
  // The older transaction this one retires when it commits a release change.
  std::string Retired;

  static constexpr auto jsonFields =
      json::fields(json::field("schema", &slotPlan::Schema), json::field("previous", &slotPlan::Previous),
                   json::field("next", &slotPlan::Next), json::field("rollbackable", &slotPlan::Rollbackable),
                   json::field("changes", &slotPlan::Changes, json::maxElements(kMaxChanges)),
                   json::field("id", &slotPlan::ID), json::field("retired", &slotPlan::Retired, json::omitEmpty));

  // The change of the launcher's executable (its path in any letter case), or null.
  const slotChange* selfChange() const;
  // ".update/tx/<id>"
  std::string tree() const;
  // ".update/tx/<id>/plan.json"
  std::string document() const;
  // ".update/tx/<id>/s/<path>": the new content.
  std::string stage(std::string_view path) const;
  // ".update/tx/<id>/b/<path>": what activation moved out of the live path.
  std::string backup(std::string_view path) const;
};

// Whether path names the launcher's executable, in any letter case.
bool isLauncherPath(std::string_view path);

// .update/slot-work.json and .update/slot-previous.json.
struct slotReference {
  int Schema = 0;
  std::string ID;
  static constexpr auto jsonFields =
      json::fields(json::field("schema", &slotReference::Schema), json::field("id", &slotReference::ID));
};

// A new transaction id: 16 random bytes of the Installer's Env in lower-case hex.
Result<std::string> newSlotID(Installer& in);

// A catalog's files by exact path; the manifest must outlive the index.
using catalogIndex = std::unordered_map<std::string_view, const File*>;
catalogIndex indexFiles(const Manifest& m);
// The file at path, or null.
const File* lookup(const catalogIndex& index, std::string_view path);

// Called by every long step so that a stall watchdog sees progress; never blocks.
using Pulse = std::function<void()>;

// ---- staging (slot_stage.cpp) ----

// Download workers: StageWorkers within 1..8; 8 for 0 and above 8; 1 below 0.
int stageWorkers(const Installer& in);

// Fills the stage tree of plan with the New content of every change that has one, from
// the URLs of next (the next catalog's files) or, with a source transaction, from its
// backup tree; sets Staged of each change. Workers write only their own stage files;
// the plan and the progress callbacks are touched by the calling task alone. The first
// failure, "stage %s: %w" with the catalog path, stops every worker and is returned.
Error slotStage(Installer& in, slotPlan& plan, const catalogIndex& next, const slotPlan* source, const Pulse& pulse);

// Stages one file at stagePath: copied from source's backup tree, or downloaded with up
// to four attempts and the backoff between them. Returns the staged file's fingerprint.
Result<std::string> slotStageFile(Installer& in, const Context& ctx, std::string_view stagePath,
                                  const slotPlan* source, const Pulse& pulse, const File& file);

// One download attempt of url into stagePath. Transport failures, 408, 429, 5xx and bad
// bodies are retryable; any other refusal is final.
Result<std::string> slotStageObject(Installer& in, const Context& ctx, std::string_view stagePath, const Pulse& pulse,
                                    std::string_view catalogPath, std::string_view url, int64_t size,
                                    std::string_view digest);

// ---- preparation (slot_prepare.cpp) ----

// Reports a phase through UpdatePhase when it is set.
void slotPhase(Installer& in, std::string_view phase);

// The body of Installer::PrepareSlotFromOrigin, without the origin check and the
// watchdog: ctx is the watchdog's context, already installed as the Installer's.
Error slotPrepare(Installer& in, const Context& ctx, std::string_view catalogURL, const Pulse& pulse,
                  Active& release, Manifest& catalog);

// Inventories the live files against current, computes the changes that lead to next,
// checks the disk space and, unless nothing is to be done, creates the transaction, has
// it staged (from source's backups when given) and writes its plan; in.slotPrepared then
// holds it. trust lets unchanged files be accepted by folder fingerprint and size.
// prefetched, when given, supplies the measurement cache and folder listings gathered
// while the catalogs were loaded.
Error slotBuildPlan(Installer& in, const slotState& currentState, const Pulse& pulse, const slotState& nextState,
                    const Manifest& current, const Manifest& next, const slotPlan* source, bool trust,
                    measurementPrefetch* prefetched = nullptr);

// Removes the transaction named by .update/slot-work.json, and that document, unless it
// is the rollback point named by .update/slot-previous.json (which refuses).
Error discardSlotWork(Installer& in);

}  // namespace alpha::alphaplan
