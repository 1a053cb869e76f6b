/*
 * Plans stored by a preparation are read back here and compared, change by change, with the
 * previous and next catalogs. A caller arrives with an id or through the work file; the plan is
 * decoded and checked on its own, then its catalogs are loaded and each change is tested against
 * both. The order matters: the per-action rules rely on New having been matched to the next
 * catalog first. Failures come back as errors, and the release is handed out only once the whole
 * plan has passed.
 */
#include "alphaplan/slot_commit.h"

#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "alphaplan/files.h"
#include "base/format.h"

namespace alpha::alphaplan {

namespace {

// A path the catalog doesn't hold becomes an empty optional, so "no entry" compares equal to a
// change with no Old or no New.
std::optional<slotAsset> assetOf(const File* f) {
  if (!f) return std::nullopt;
  return slotAsset{f->SHA256, f->Size};
}

// The rules of one action, given what the two catalogs hold for the change's path.
Error checkAction(const slotChange& c, const File* previous, const File* next) {
  const auto refuse = [&](std::string_view why) {
    return errorf("%w: %s %q: %s", errors::kRejected, c.Action, c.Path, why);
  };
  if (c.Action == kActionAdd) {
    if (previous) return refuse("ya esta en el catalogo anterior");
    if (!next) return refuse("no esta en el catalogo nuevo");
    if (c.Old) return refuse("con contenido anterior");
    // The launcher's executable is never created or removed by a transaction: a folder
    // without it could not start again to finish or undo the change.
    if (isLauncherPath(c.Path)) return refuse("es el ejecutable del lanzador");
    return {};
  }
  // New isn't tested here: the caller has already matched it to the next catalog, so with no next
  // entry it is empty.
  if (c.Action == kActionDelete) {
    if (!previous) return refuse("no esta en el catalogo anterior");
    if (next) return refuse("sigue en el catalogo nuevo");
    if (isLauncherPath(c.Path)) return refuse("es el ejecutable del lanzador");
    return {};
  }
  if (c.Action == kActionReplace || c.Action == kActionRepair) {
    if (!previous || !next) return refuse("no esta en ambos catalogos");
    // Example: with content A in the previous catalog, Old B and New A is a repair, while Old A
    // and New C is a replace. Two empty sides also count as equal and are refused.
    if (c.Old == c.New) return refuse("el contenido anterior y el nuevo son iguales");
    const bool sameAsPrevious = c.New == assetOf(previous);
    if (c.Action == kActionRepair && !sameAsPrevious) return refuse("el contenido difiere del catalogo anterior");
    if (c.Action == kActionReplace && sameAsPrevious) return refuse("el contenido es el del catalogo anterior");
    return {};
  }
  return errorf("%w: accion desconocida %q para %q", errors::kRejected, c.Action, c.Path);
}

Result<slotPlan> readPlanDocument(Installer& in, std::string_view id) {
  slotPlan plan;
  // The id is set before document() is asked for the path. Decoding then fills this same plan, so
  // the id is compared again afterwards with the one requested.
  plan.ID = std::string(id);
  const std::string path = plan.document();
  {
    auto data = in.signedManifest(path);
    if (!data) return fail(data.error());
    // The plan's declaration bounds its changes, so decoding stops at the first one past
    // the limit, whatever the document's size. The document's bytes go before the
    // checks below.
    if (Error err = decode(*data, plan)) return fail(errorf("%s: %w", path, err));
  }
  const auto refuse = [&](std::string_view why) { return fail(errorf("%w: %s: %s", errors::kRejected, path, why)); };
  if (plan.ID != id) return refuse(format("es de la transaccion %q", plan.ID));
  if (plan.Schema != kSlotSchema) return refuse(format("esquema %d", plan.Schema));
  if (!validSlot(plan.Previous)) return refuse("estado anterior no valido");
  if (!validSlot(plan.Next)) return refuse("estado nuevo no valido");
  // An empty Retired means there is nothing to retire. Naming the plan's own id is refused,
  // because finishing the plan would then retire the transaction it had just committed.
  if (!plan.Retired.empty() && (!validSlotID(plan.Retired) || plan.Retired == plan.ID)) {
    return refuse(format("transaccion retirada %q no valida", plan.Retired));
  }
  return plan;
}

}  // namespace

Result<slotPlan> readSlotPlan(Installer& in, std::string_view id) {
  // The id becomes part of a file path, so its form is checked before any path is built from it.
  if (!validSlotID(id)) return fail(errorf("%w: transaccion %q no valida", errors::kRejected, id));
  return refuseExhaustion(format("%s/%s/plan.json", kTransactionsFolder, id), [&] { return readPlanDocument(in, id); });
}

Result<slotPlan> slotReadPrepared(Installer& in) {
  auto id = slotRef(in, kSlotWorkFile);
  if (!id) return fail(join(errors::kRejected, id.error()));
  // An empty id is a successful read that found no prepared transaction, so it needs its own
  // refusal.
  if (id->empty()) {
    return fail(errorf("%w: %s no existe: ninguna transaccion preparada", errors::kRejected, kSlotWorkFile));
  }
  return readSlotPlan(in, *id);
}

Error slotPreparedRelease(Installer& in, std::string_view id, Active& release, Manifest& next) {
  release = {};
  next = {};
  auto plan = slotReadPrepared(in);
  // A missing plan document arrives as a plain not-found error. Joining kRejected lets callers
  // test for a refusal while the cause stays in the error.
  if (!plan) return is(plan.error(), errors::kRejected) ? plan.error() : join(errors::kRejected, plan.error());
  if (plan->ID != id) {
    return errorf("%w: la transaccion preparada es %s, no %s", errors::kRejected, plan->ID, id);
  }
  if (Error err = slotPlanCatalogs(in, *plan, true, next)) {
    // A release beside a refusal would invite its use; the caller gets neither.
    next = {};
    return err;
  }
  release = plan->Next.Active;
  return {};
}

Error Installer::PreparedRelease(std::string_view id, Active& release, Manifest& catalog) {
  return slotPreparedRelease(*this, id, release, catalog);
}

namespace {

Error checkPlanCatalogs(Installer& in, const slotPlan& plan, bool checkTime, Manifest& next) {
  next = {};
  Manifest previous;
  // The previous catalog is loaded without the time check, even when checkTime is set for the next
  // one.
  if (Error err = loadSlotCatalog(in, plan.Previous.Active.Anchor, false, previous)) return err;
  // Equal anchors allow the loaded catalog to be copied, but not under checkTime, since the load
  // above skipped that check.
  if (!(plan.Next.Active.Anchor == plan.Previous.Active.Anchor) || checkTime) {
    if (Error err = loadSlotCatalog(in, plan.Next.Active.Anchor, checkTime, next)) return err;
  } else {
    next = previous;
  }

  const catalogIndex before = indexFiles(previous);
  const catalogIndex after = indexFiles(next);
  // The views point into plan.Changes, which stays unmodified throughout the check.
  std::unordered_set<std::string_view> seen;
  seen.reserve(plan.Changes.size());
  for (const slotChange& c : plan.Changes) {
    if (!in.allowed(c.Path)) return errorf("%w: ruta no permitida %q", errors::kRejected, c.Path);
    if (!seen.insert(c.Path).second) return errorf("%w: ruta repetida %q", errors::kRejected, c.Path);
    if (!validAsset(c.Old) || !validAsset(c.New)) {
      return errorf("%w: contenido no valido para %q", errors::kRejected, c.Path);
    }
    const File* was = lookup(before, c.Path);
    const File* will = lookup(after, c.Path);
    // For a path dropped from the next catalog, will is null and New must be empty; otherwise hash
    // and size must both match.
    if (c.New != assetOf(will)) {
      return errorf("%w: %q: el contenido nuevo no es el del catalogo nuevo", errors::kRejected, c.Path);
    }
    // The backup tree of a rollbackable plan must end up holding exactly the previous
    // release, so what was measured must be that release's content.
    if (plan.Rollbackable && was && c.Old != assetOf(was)) {
      return errorf("%w: %q: el contenido medido no es el del catalogo anterior", errors::kRejected, c.Path);
    }
    if (Error err = checkAction(c, was, will)) return err;
  }
  // Being in seen is enough: with an entry before and none after, delete is the only action that
  // checkAction accepts.
  for (const File& f : previous.Files) {
    if (!lookup(after, f.Path) && !seen.count(f.Path)) {
      return errorf("%w: %q deja el catalogo y el plan no lo quita", errors::kRejected, f.Path);
    }
  }
  return {};
}

}  // namespace

Error slotPlanCatalogs(Installer& in, const slotPlan& plan, bool checkTime, Manifest& next) {
  // Stays false only if the check is cut short by an exception. An ordinary refusal sets it and
  // may leave next loaded, so callers must not use next when an error is returned.
  bool finished = false;
  Error err = refuseExhaustion("catalogos del plan", [&] {
    Error checked = checkPlanCatalogs(in, plan, checkTime, next);
    finished = true;
    return checked;
  });
  // A catalog half copied when memory ran out is no catalog.
  if (!finished) next = {};
  return err;
}

}  // namespace alpha::alphaplan
