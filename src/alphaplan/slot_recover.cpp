// Recovery and rollback. Recovery brings the folder back to exactly one release from what
// is on disk alone (the journal, the plan, the live, stage and backup files): a committed
// transaction is completed, an applied one undone change by change. Rollback prepares an
// ordinary transaction whose new contents are copied from the last release change's
// backup tree, so it needs no network.
#include <optional>
#include <string>
#include <string_view>

#include "alphaplan/installer.h"
#include "alphaplan/measurements.h"
#include "alphaplan/slot_commit.h"
#include "alphaplan/slot_files.h"
#include "alphaplan/slot_plan.h"
#include "alphaplan/update.h"
#include "base/format.h"

namespace alpha::errors {

const Error kNoPrevious = Error::make("no hay una version anterior disponible");
const Error kPreviousNeedsRepair = Error::make("la version anterior tenia archivos por reparar");

}  // namespace alpha::errors

namespace alpha::alphaplan {

namespace {

// errors::kRejected with why, joined with the failure behind it when there is one.
Error refused(std::string_view why, const Error& cause = nullptr) {
  Error err = errorf("%w: %s", errors::kRejected, why);
  return cause ? join(err, cause) : err;
}

std::string livePath(std::string_view path) { return "./" + std::string(path); }

bool sameState(const slotState& a, const slotState& b) {
  return a.Active.Release == b.Active.Release && a.Active.Anchor == b.Active.Anchor && a.Hold == b.Hold;
}

// What one slot of a change holds, hashed now: a record taken before the interruption
// proves nothing about what the interrupted work left behind.
Result<slotMeasured> measureNow(Installer& in, std::string_view path) {
  return slotMeasure(in, path, std::nullopt, nullptr, nullptr);
}

Error finishCommitted(Installer& in, const slotPlan& plan, const std::optional<slotState>& current,
                      const Manifest& next) {
  if (!current || !sameState(*current, plan.Next)) {
    return refused(format("la transaccion %s esta confirmada pero la version activa no es la nueva", plan.ID));
  }
  measurementCache cache = loadMeasurements(in, kMeasurementsFile, kMeasurementsPrefix);
  if (Error err = slotVerifyTree(in, cache, next)) return err;
  if (Error err = slotVerifyNoDeletion(in, plan)) return err;
  if (Error err = saveMeasurements(in, kMeasurementsFile, cache)) return err;
  return slotFinish(in, plan);
}

Error undoApplied(Installer& in, const slotPlan& plan) {
  // Every folder a change's three slots lie in, whether this run renamed there or an
  // earlier, interrupted one did: a rename outlives a power cut only once its folders
  // are synced. slotUndo adds those above a folder it had to create.
  touchedFolders touched;
  for (auto c = plan.Changes.rbegin(); c != plan.Changes.rend(); ++c) {
    if (Error err = slotUndo(in, plan, *c, &touched)) return errorf("recuperacion %s: %w", c->Path, err);
    touched.changed(c->Path);
    if (c->Old) touched.changed(plan.backup(c->Path));
    if (c->New) touched.changed(plan.stage(c->Path));
  }
  // Once the journal is gone nothing undoes these changes again: a power cut that then
  // lost a rename would leave new files live under a pointer that names the previous
  // release.
  if (Error err = touched.sync(in)) return err;
  // Also when the pointer was never switched or never existed: the folder now holds
  // exactly the previous release, and the pointer must say so before the journal goes.
  if (Error err = in.json(kActiveFile, plan.Previous)) return err;
  if (Error err = in.slotRemove(kJournalFile)) return err;
  // As at the end of a commit: the journal's removal must outlive a power cut.
  return in.Root->syncFolder(".update");
}

}  // namespace

Error slotRecover(Installer& in) {
  auto journal = slotReadJournal(in);
  if (!journal) return journal.error();
  if (!*journal) return nullptr;
  const slotDecision& decision = **journal;
  slotPhase(in, "recuperacion");

  auto plan = readSlotPlan(in, decision.ID);
  if (!plan) return refused(format("no se pudo leer el plan de la transaccion %s", decision.ID), plan.error());
  if (decision.Self != (plan->selfChange() != nullptr)) {
    return refused(format("el diario y el plan de %s no coinciden en el lanzador", decision.ID));
  }

  auto current = slotCurrent(in);
  if (!current) return refused("no se pudo leer la version activa", current.error());
  if (*current && !sameState(**current, plan->Previous) && !sameState(**current, plan->Next)) {
    return refused(format("la version activa no es ni la anterior ni la nueva de %s", decision.ID));
  }

  // Without the validity window: a transaction must be finishable, or undoable, long
  // after its catalogs have expired.
  Manifest next;
  if (Error err = slotPlanCatalogs(in, *plan, false, next)) return err;

  if (decision.Phase == kPhaseCommit) return finishCommitted(in, *plan, *current, next);
  return undoApplied(in, *plan);
}

Error slotUndo(Installer& in, const slotPlan& plan, const slotChange& c, touchedFolders* touched) {
  const std::string live = livePath(c.Path);
  const std::string backup = plan.backup(c.Path);
  const std::string stage = plan.stage(c.Path);

  auto L = measureNow(in, live);
  if (!L) return L.error();
  auto B = measureNow(in, backup);
  if (!B) return refused(format("%s: no se pudo medir", backup), B.error());
  // With no Old, any backup is a stranger's file.
  if (B->content && B->content != c.Old) return refused(format("%s: no es el contenido anterior", backup));
  auto S = measureNow(in, stage);
  if (!S) return refused(format("%s: no se pudo medir", stage), S.error());
  if (S->content && S->content != c.New) return refused(format("%s: no es el contenido nuevo", stage));

  const bool launcher = isLauncherPath(c.Path);
  if (L->content == c.Old) {
    // The launcher's backup is a copy made before the replacement: while the old
    // executable is live, a backup beside it means nothing was replaced yet.
    if (!B->content || launcher) return nullptr;
  }
  if (c.Old && !B->content) return refused("el contenido anterior no esta ni instalado ni respaldado");

  if (L->content) {
    // Old live here means its backup exists as well (the launcher aside): no move
    // leaves that behind.
    if (L->content == c.Old) return refused("el archivo anterior esta instalado y respaldado a la vez");
    if (L->content != c.New) return refused("el archivo instalado no es el anterior ni el nuevo");
    if (S->content) return refused(format("el nuevo contenido sigue preparado en %s", stage));
    if (launcher && B->content) {
      // One rename puts the old executable back over the new one.
      auto restored = slotMoveAsset(in, backup, live, *c.Old, B->fingerprint, c.New);
      return restored ? Error() : restored.error();
    }
    if (touched != nullptr) touched->created(stage);
    if (Error err = in.slotParents(stage)) return err;
    auto unstaged = slotMoveAsset(in, live, stage, *c.New, L->fingerprint, std::nullopt);
    if (!unstaged) return unstaged.error();
  }
  if (c.Old) {
    if (touched != nullptr) touched->created(c.Path);
    if (Error err = in.slotParents(c.Path)) return err;
    auto restored = slotMoveAsset(in, backup, live, *c.Old, B->fingerprint, std::nullopt);
    return restored ? Error() : restored.error();
  }
  return nullptr;
}

Error Installer::Recover() { return slotRecover(*this); }

Result<Active> Installer::PrepareRollback() {
  slotPrepared.reset();

  auto journal = slotReadJournal(*this);
  if (!journal) return fail(refused("no se pudo leer el diario", journal.error()));
  if (*journal) return fail(refused(format("transaccion %s pendiente de recuperar", (*journal)->ID)));

  auto id = slotRef(*this, kSlotPreviousFile);
  if (!id) return fail(join(errors::kNoPrevious, id.error()));
  if (id->empty()) return fail(errors::kNoPrevious);
  auto earlier = readSlotPlan(*this, *id);
  if (!earlier) return fail(earlier.error());
  // Its backup tree holds what was live then, which was the previous release only when
  // every file matched that release's catalog.
  if (!earlier->Rollbackable) return fail(errors::kPreviousNeedsRepair);

  auto current = slotCurrent(*this);
  if (!current) return fail(refused("no se pudo leer la version activa", current.error()));
  if (!*current || !sameState(**current, earlier->Next)) {
    return fail(refused(format("la version activa ya no es la que dejo la transaccion %s", earlier->ID)));
  }

  Manifest currentCatalog;
  if (Error err = loadSlotCatalog(*this, (*current)->Active.Anchor, true, currentCatalog)) return fail(err);
  Manifest targetCatalog;
  if (Error err = loadSlotCatalog(*this, earlier->Previous.Active.Anchor, true, targetCatalog)) return fail(err);

  auto highest = anchor(*this);
  if (!highest) return fail(highest.error());
  // The release left behind stays on hold, so that the next update does not simply
  // install it again.
  slotState target = earlier->Previous;
  target.Hold = *highest;

  if (Error err = slotBuildPlan(
          *this, **current, [] {}, target, currentCatalog, targetCatalog, &*earlier, false)) {
    return fail(err);
  }
  return target.Active;
}

Result<bool> Installer::PendingSelf() {
  auto journal = slotReadJournal(*this);
  if (!journal) return fail(journal.error());
  return *journal && (*journal)->Self && (*journal)->Phase == kPhaseApply;
}

Error Installer::VerifyPendingBootstrap(const Active& release) { return slotVerifyBootstrap(*this, release); }

}  // namespace alpha::alphaplan
