// Crash points of whole slot transactions. A task (an update from the origin, the
// activation of a prepared transaction, a recovery, a rollback) is run once unarmed on a
// copy of a folder to count its mutating file operations; then, for every N from 1 to
// that count, on a fresh copy of the same folder, it is stopped at its N-th operation,
// either by a failure of that operation (in this process) or by the end of a child
// process that runs it (nothing in memory survives). A fresh Installer then recovers
// the folder, which must stand exactly at the release before or the release after (every
// file's bytes, no file outside ".update" that neither has, ".update/active.json" naming
// it, no journal), and the task that leads to the release after must still get there.
//
// The child process is the test program itself, started with kCrashChildFlag; its
// main() hands such a start to crashChildMain before anything else.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "alphaplan/installer.h"
#include "alphaplan/slot_plan.h"
#include "base/error.h"
#include "net/http.h"
#include "platform/env.h"
#include "support/slot_fixture.h"
#include "support/temp_dir.h"
#include "support/test_origin.h"

namespace alpha::testing {

// First argument of a child run: kCrashChildFlag TASK N WORKERS; the folder and the
// origin come in the environment (see CrashSite).
inline constexpr std::string_view kCrashChildFlag = "--crash-child";

// What a task needs besides the folder: the served origin, the key that signs its
// documents, and the catalog an update asks for.
struct CrashSite {
  std::string origin;
  std::string caFile;
  std::string publicKeyHex;
  std::string catalogURL;
  // One update client for every Installer of this process on the site, so that its
  // connections are kept between runs; null: a new client for each Installer.
  std::shared_ptr<HTTPDoer> http;
};

// The tasks. Each opens no Installer of its own: it runs on the one it is given.
//  "update":   PrepareSlotFromOrigin of the site's catalog, then "activate" when a
//              transaction was prepared.
//  "prepare":  PrepareSlotFromOrigin alone.
//  "activate": Activate of the transaction named by ".update/slot-work.json", with self
//              when the plan replaces the launcher and an acknowledgement that agrees at
//              once.
//  "recover":  Recover.
//  "rollback": PrepareRollback, then "activate".
//  "unwind":   PrepareRollback alone.
Error runCrashTask(alphaplan::Installer& in, std::string_view task, const CrashSite& site);

// An Installer on dir as the launcher opens one, on env (which may count through a
// FaultEnv), at the fixed test time, trusting the site's origin (and kFilesOrigin).
// workers sets both StageWorkers and MoveWorkers (0: the product's defaults; 1 makes
// the order of the operations, and so the meaning of each N, the same in every run).
Result<alphaplan::InstallerPtr> openCrashInstaller(platform::Env& env, const std::string& dir, const CrashSite& site,
                                                   int workers);

// A folder's files outside ".update": relative path -> content. Folders are left out: an
// emptied folder may stay behind, as the player's own folders do.
using LiveFiles = std::map<std::string, std::string>;
LiveFiles liveFiles(const std::filesystem::path& dir);
LiveFiles filesOf(const ReleaseFiles& files);

// One end of a transaction: the files and the active state.
struct CrashEnd {
  std::string name;
  LiveFiles files;
  alphaplan::slotState state;
};

// One interruptible task and the folder each of its runs starts from.
struct CrashStage {
  std::string name;
  // Run at every stop.
  std::string task;
  std::shared_ptr<TempDir> from;
  // The task whose operations are the stops when it is only the first part of task
  // ("prepare" of "update"); empty: task itself.
  std::string counted;
  // Measured by measureStage: the count and what each operation was.
  uint64_t points = 0;
  std::vector<std::string> operations;
};

CrashStage crashStage(std::string name, std::string task, std::shared_ptr<TempDir> from, std::string counted = {});

// Where the folder stood when the task stopped, before recovery.
enum class CrashState {
  BeforeJournal,        // no journal, the pointer at the release before: nothing applied
  JournalNothingMoved,  // journal "apply", every live file as before
  JournalMoving,        // journal "apply", pointer still before, live files partly or wholly moved
  JournalPointerNext,   // journal "apply", pointer already at the release after
  JournalCommitted,     // journal "commit": retention bookkeeping pending
  Finished,             // no journal, pointer at the release after
  Unknown,              // anything else (a failure of the harness's expectations)
};
std::string_view crashStateName(CrashState s);

struct CrashScenario {
  std::string name;
  CrashSite site;
  CrashEnd before;
  CrashEnd after;
  // What leads from before to after once more once the folder has been recovered.
  std::string follow;
  std::vector<CrashStage> stages;
  int workers = 1;
  // False where the platform cannot finish the transaction at all (Wine and the launcher's
  // own executable): every stop must then recover to before; the follow task is not run.
  bool reachesAfter = true;
};

// The counts of one harness run, for the test's output.
struct CrashTally {
  uint64_t points = 0;
  // Stage name and its points.
  std::vector<std::pair<std::string, uint64_t>> stages;
  std::map<CrashState, int> states;
  int atBefore = 0;
  int atAfter = 0;
  // Child runs (Windows) that had to be ended by the test after a stop (see crashByExit).
  int endedByParent = 0;
  // Child runs with several workers that succeeded before one of the last operations
  // came: their run had fewer operations than the counted one.
  int finishedEarly = 0;
  // "<scenario>: N points (stage a, stage b); before journal x, ..."
  std::string summary(std::string_view scenario) const;
};

// Copies a folder (files and folders) into a new temporary one.
std::shared_ptr<TempDir> copyFolder(const std::filesystem::path& from);

// Runs task unarmed on a copy of stage.from through a FaultEnv and records its count
// and operations; the task must succeed, and when it did its log must show the order of
// durability (durabilityFaults). The copy, at the end of the task, is returned.
std::shared_ptr<TempDir> measureStage(CrashStage& stage, const CrashScenario& scenario);

// What the operation log of an activation or a recovery that succeeded shows out of the
// order of durability (see support/durability.h), one line each; empty when nothing, and
// for any other task. A power cut keeps only what was flushed, so: both folders of every
// rename, and the folder above every folder made, before the write of the commit record
// (an activation) and before the journal's removal, together with every other removal;
// and .update after that removal.
std::vector<std::string> durabilityFaults(const CrashStage& stage);

// Runs task on a copy of from, stopped by a failure at operation n (n of 0: not stopped),
// and returns the folder as the task left it; result, when given, receives the task's.
std::shared_ptr<TempDir> stopTaskAt(const std::filesystem::path& from, std::string_view task, uint64_t n,
                                    const CrashScenario& scenario, Error* result);

// The judgement after a stop: classifies the folder, recovers it with a fresh Installer,
// checks that it stands exactly at before or after, and takes it on to after with the
// scenario's follow task. Failures are reported with gtest. taskResult, when the task
// returned (a stop by failure), is what it returned: a task other than a recovery that
// reports success must have finished.
void judgeCrash(const std::filesystem::path& dir, const CrashScenario& scenario, CrashTally& tally,
                const Error* taskResult, std::string_view task);

// Every N of every stage, stopped by a failure in this process.
CrashTally crashByFailure(const CrashScenario& scenario);
// Every N of every stage, stopped by the end of a child process (the test program run
// with kCrashChildFlag); workers as the scenario says.
CrashTally crashByExit(const CrashScenario& scenario);

// The child's side: runs argv's task on the folder of the environment and ends at the
// armed operation. Returns the exit status when the task got past it.
int crashChildMain(int argc, char** argv);
bool isCrashChild(int argc, char** argv);

// ---- the releases and folders of the scenarios ----

// Installs release r in a new folder as an activated release: its files, its stored
// catalog and ".update/active.json"; damage overrides the content of some of its files.
std::shared_ptr<TempDir> installedFolder(const CrashSite& site, const SignedRelease& r,
                                         const ReleaseFiles& damage = {});

CrashSite crashSite(const TestOrigin& origin, const SignedRelease& offered);
CrashEnd crashEnd(std::string name, const LiveFiles& files, const SignedRelease& r,
                  const std::optional<alphaplan::Anchor>& hold = {});

// The update whose every kind of change is present: from r1 as installed (with one
// damaged file, so that the plan repairs it) to r2, prepared and activated. Two stages:
// the preparation (each run from the installed folder) and the activation (each run from
// the prepared folder). reachesAfter: see CrashScenario.
CrashScenario updateScenario(const TestOrigin& origin, const SignedRelease& r1, const SignedRelease& r2,
                             const ReleaseFiles& damage, int workers, bool reachesAfter = true);
// A rollback of the clean update r1 -> r2: PrepareRollback, then its activation.
CrashScenario rollbackScenario(const TestOrigin& origin, const SignedRelease& r1, const SignedRelease& r2, int workers);
// Recoveries of the update of `update` that were themselves interrupted: one stage per
// chosen stop of the activation (just after the "apply" record, in the middle of the
// moves, just after the pointer switch, just after the commit record), each a recovery
// from the folder that stop left.
CrashScenario recoveryScenario(const CrashScenario& update);

}  // namespace alpha::testing
