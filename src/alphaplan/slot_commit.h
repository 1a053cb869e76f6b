// Stored slot plans: reading them back and checking them again, strictly, against the
// signed catalogs before anything acts on them. A plan is plain local JSON; nothing in it
// is believed until it agrees with both catalogs.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "alphaplan/installer.h"
#include "alphaplan/measurements.h"
#include "alphaplan/slot_files.h"
#include "alphaplan/slot_plan.h"
#include "alphaplan/update.h"
#include "base/error.h"

namespace alpha::alphaplan {

inline constexpr std::string_view kJournalFile = ".update/journal.json";
inline constexpr std::string_view kPhaseApply = "apply";
inline constexpr std::string_view kPhaseCommit = "commit";

// .update/journal.json: present only while a transaction is applied or finished.
struct slotDecision {
  int Schema = 0;
  std::string ID;
  // "apply" from the first move until the commit record, "commit" after it.
  std::string Phase;
  // The plan replaces the launcher's executable.
  bool Self = false;
  static constexpr auto jsonFields =
      json::fields(json::field("schema", &slotDecision::Schema), json::field("id", &slotDecision::ID),
                   json::field("phase", &slotDecision::Phase), json::field("self", &slotDecision::Self));
};

// The pending journal, none when there is none. A journal of the older laboratory layout
// gives errors::kOldScheme; one that does not read or is not valid errors::kRejected.
Result<std::optional<slotDecision>> slotReadJournal(Installer& in);

// The plan of transaction id, read strictly and checked on its own (schema, states,
// retired id, number of changes). A missing plan gives the platform's not-found error;
// anything else wrong errors::kRejected.
Result<slotPlan> readSlotPlan(Installer& in, std::string_view id);

// The plan named by .update/slot-work.json.
Result<slotPlan> slotReadPrepared(Installer& in);

// The prepared plan, which must be transaction id, checked against its catalogs with
// the validity window: its next release and the next catalog.
Error slotPreparedRelease(Installer& in, std::string_view id, Active& release, Manifest& next);

// Checks every change of plan against the previous and next catalogs and loads the next
// catalog into next. Refusals are errors::kRejected.
Error slotPlanCatalogs(Installer& in, const slotPlan& plan, bool checkTime, Manifest& next);

// ---- activation (slot_activate.cpp) ----

// Move workers: MoveWorkers within 1..8; 4 for 0; 1 below 0; 8 above 8; never more
// than changes.
int moveWorkers(const Installer& in, std::size_t changes);

// One change of a parallel pass, run on a worker: worker is that worker's own Installer
// (the same folder, origins and clock, the pass's context, counters of its own), position
// the change's index in the plan, seen the folders this worker has already confirmed.
using slotChangeOp = std::function<Error(Installer& worker, std::size_t position, SeenDirs& seen)>;

// Runs op for every change of plan on moveWorkers workers. The first failure,
// "<label> <path>: <failure>", stops the others before their next change and is
// returned; so is the cause of the Installer's own context when that ends. Each worker's
// HashBytes and CacheHits are added to in's when it ends.
Error slotParallel(Installer& in, const slotPlan& plan, std::string_view label, const slotChangeOp& op);

// The folder listings of one preflight pass, shared by its workers: each folder is
// scanned once, by the first worker that asks. A file that its folder's listing shows
// with the fingerprint known for it is the file that was checked when the fingerprint
// was taken: a regular file with one name (staging and measuring refuse anything else),
// and giving it a second name would have moved its change time.
class preflightListings {
 public:
  // Whether the listing of path's folder shows path with fingerprint (never for "").
  // The first worker to ask for a folder scans it through its own Installer.
  bool vouches(Installer& worker, std::string_view path, std::string_view fingerprint);

 private:
  struct folder {
    std::once_flag scanned;
    std::optional<directoryListing> listing;  // none: the folder cannot be scanned
  };
  std::mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<folder>, nameHash, std::equal_to<>> folders_;
};

// Proves that nothing changed since preparation for change c: the live path holds Old
// (or nothing), the backup slot is empty (looked at only when the backup folder
// exists) and the stage slot holds New (or nothing). A file that listings vouch for by
// its known fingerprint is not opened.
Error slotPreflight(Installer& in, const slotPlan& plan, SeenDirs& seen, bool backupExists, const slotChange& c,
                    preflightListings* listings = nullptr);

// Moves the live file of c into the backup tree (when there is an Old) and the staged
// file into place (when there is a New). Folders in seen (those this worker has already
// confirmed) are not looked at again. touched, when given, learns every folder whose
// entries the move may change, before it changes them. Returns the installed file's
// fingerprint, "" for a delete.
Result<std::string> slotMove(Installer& in, const slotPlan& plan, const slotChange& c, SeenDirs* seen = nullptr,
                             touchedFolders* touched = nullptr);

// Replaces the launcher's executable for the plan's self change: a copy of the running
// one goes to the backup tree, then the new one is renamed over it while a lease holds
// the old one open. The cache learns the new executable's record, and touched, when
// given, every folder whose entries the replacement may change.
Error slotReplace(Installer& in, const slotPlan& plan, measurementCache& cache, touchedFolders* touched = nullptr);

// Verifies the installed release (which must be ".") against its stored catalog with
// the validity window, through the measurement cache, and saves the cache when the tree
// matched or FullVerification is on. catalog receives the release's catalog.
Error slotVerify(Installer& in, const Active& release, Manifest& catalog);

// The bookkeeping after a commit: a release change makes the transaction the rollback
// point, drops .update/slot-work.json and retires the plan's Retired tree; then the
// journal goes. Run again by recovery until it succeeds.
Error slotFinish(Installer& in, const slotPlan& plan);

// Succeeds only while a self change to release is being applied and the launcher
// executable on disk is exactly the one release's catalog lists.
Error slotVerifyBootstrap(Installer& in, const Active& release);

// Applies the prepared transaction (.update/slot-work.json), which must lead to release.
// Every refusal before the journal is written leaves the folder as it was and carries
// errors::kRejected or the catalog check's failure; after it, only recovery may follow.
// With self (the plan replaces the launcher) an acknowledgement is required; it is
// called once the pointer names the new release, and its failure is returned as it is.
Error slotActivate(Installer& in, const Active& release, bool self, const std::function<Error()>& acknowledge);

// ---- recovery (slot_recover.cpp) ----

// What Recover does: with no journal nothing; a committed transaction is finished; an
// applied one is undone change by change in reverse order.
Error slotRecover(Installer& in);

// Undoes change c of plan, from what is on disk only. Running it again after it
// succeeded, or after it was interrupted, is harmless. touched, when given, learns the
// folders above any folder the undo had to create.
Error slotUndo(Installer& in, const slotPlan& plan, const slotChange& c, touchedFolders* touched = nullptr);

}  // namespace alpha::alphaplan

namespace alpha::errors {

// Rollback refusals (slot_recover.cpp), compared with is().
extern const Error kNoPrevious;           // "no hay una version anterior disponible"
extern const Error kPreviousNeedsRepair;  // "la version anterior tenia archivos por reparar"

}  // namespace alpha::errors
