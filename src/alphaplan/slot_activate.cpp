// Activation: a prepared transaction is proven unchanged, then applied to the live
// folder by renames alone under a journal, verified, made current and committed. Up to
// the journal nothing changes; after it, every state the disk can be left in is one
// that recovery completes or undoes.
#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "alphaplan/files.h"
#include "alphaplan/measurements.h"
#include "alphaplan/slot_commit.h"
#include "alphaplan/slot_files.h"
#include "alphaplan/slot_plan.h"
#include "alphaplan/slot_retention.h"
#include "base/format.h"
#include "base/thread.h"
#include "platform/wrappers.h"
#include "platform/root.h"

namespace alpha::alphaplan {

namespace {

constexpr int kDefaultMoveWorkers = 4;
constexpr int kMaxMoveWorkers = 8;

// errors::kRejected with why, joined with the failure behind it when there is one.
Error refused(std::string_view why, const Error& cause = nullptr) {
  return join(errorf("%w: %s", errors::kRejected, why), cause);
}

std::string livePath(std::string_view path) { return "./" + std::string(path); }

bool sameState(const slotState& a, const slotState& b) {
  return a.Active.Release == b.Active.Release && a.Active.Anchor == b.Active.Anchor && a.Hold == b.Hold;
}

// A worker's own Installer: the owner's folder, HTTP client, key, origins, path rule and
// verification mode, the pass's context, and counters that start at 0. No callbacks:
// only the activating task reports.
std::unique_ptr<Installer> workerInstaller(Installer& in, const Context& ctx) {
  platform::RootPtr root;
  // The owner's folder handle, lent: closing the worker leaves it open for its owner.
  if (in.Root) root = std::make_unique<platform::RootWrapper>(*in.Root);
  auto worker = std::make_unique<Installer>(in.Env, std::move(root), in.HTTP);
  worker->Public = in.Public;
  worker->Origins = in.Origins;
  worker->Allow = in.Allow;
  worker->FullVerification = in.FullVerification;
  worker->StageWorkers = in.StageWorkers;
  worker->MoveWorkers = in.MoveWorkers;
  worker->Context = ctx;
  return worker;
}

}  // namespace

int moveWorkers(const Installer& in, std::size_t changes) {
  int n = in.MoveWorkers;
  if (n == 0) n = kDefaultMoveWorkers;
  n = std::clamp(n, 1, kMaxMoveWorkers);
  return static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(n), changes));
}

Error slotParallel(Installer& in, const slotPlan& plan, std::string_view label, const slotChangeOp& op) {
  auto pass = withCancelCause(in.Context);
  const std::size_t total = plan.Changes.size();
  const int workers = moveWorkers(in, total);
  std::atomic<std::size_t> taken{0};
  std::mutex countersMu;

  auto work = [&](Installer& worker) {
    SeenDirs seen;
    while (!pass.context.done()) {
      const std::size_t position = taken.fetch_add(1);
      if (position >= total) break;
      if (Error err = op(worker, position, seen)) {
        pass.cancel(errorf("%s %s: %w", label, plan.Changes[position].Path, err));
        break;
      }
    }
    std::lock_guard lock(countersMu);
    in.HashBytes += worker.HashBytes.load();
    in.CacheHits += worker.CacheHits.load();
  };

  std::vector<std::unique_ptr<Installer>> copies;
  copies.reserve(static_cast<std::size_t>(workers));
  for (int i = 0; i < workers; ++i) copies.push_back(workerInstaller(in, pass.context));
  {
    std::vector<JoiningThread> pool;
    pool.reserve(copies.size());
    for (auto& worker : copies) {
      try {
        pool.emplace_back(work, std::ref(*worker));
      } catch (const std::system_error& e) {
        // The workers already running stop before their next change.
        pass.cancel(errorf("%s: no se pudo iniciar un trabajador: %s", label, e.what()));
        break;
      }
    }
  }
  for (auto& worker : copies) ignoreError(worker->Close());  // a borrowed Root closes nothing
  Error cause = pass.context.cause();
  pass.cancel(nullptr);
  return cause;
}

bool preflightListings::vouches(Installer& worker, std::string_view path, std::string_view fingerprint) {
  if (fingerprint.empty()) return false;
  const std::size_t cut = path.rfind('/');
  const std::string_view name = cut == std::string_view::npos ? path : path.substr(cut + 1);
  const std::string_view at = cut == std::string_view::npos ? std::string_view(".") : path.substr(0, cut);
  folder* f = nullptr;
  {
    std::lock_guard lock(mu_);
    auto it = folders_.find(at);
    if (it == folders_.end()) it = folders_.emplace(std::string(at), std::make_unique<folder>()).first;
    f = it->second.get();
  }
  // The others wait for the scan: they want the same folder, and scanning it again
  // would cost what opening its files one by one does.
  std::call_once(f->scanned, [&] { f->listing = directoryFingerprints(worker.Context, *worker.Root, at); });
  if (!f->listing) return false;
  auto found = f->listing->find(name);
  return found != f->listing->end() && found->second.fingerprint == fingerprint;
}

Error slotPreflight(Installer& in, const slotPlan& plan, SeenDirs& seen, bool backupExists, const slotChange& c,
                    preflightListings* listings) {
  // What slotCheckIn counts for a fingerprint that vouches for a file.
  auto vouched = [&](std::string_view path, const std::optional<slotAsset>& expected, std::string_view known) {
    if (!expected || listings == nullptr || !listings->vouches(in, path, known)) return false;
    ++in.CacheHits;
    return true;
  };
  const std::string live = livePath(c.Path);
  if (!vouched(live, c.Old, c.Before)) {
    if (Error err = slotCheckIn(in, live, c.Old, c.Before, &seen)) return err;
  }
  if (backupExists) {
    if (Error err = slotCheckIn(in, plan.backup(c.Path), std::nullopt, "", &seen)) return err;
  }
  const std::string stage = plan.stage(c.Path);
  if (vouched(stage, c.New, c.Staged)) return nullptr;
  return slotCheckIn(in, stage, c.New, c.Staged, &seen);
}

// A folder stays in seen for the rest of the pass: the Root refuses a link planted on
// the way later at the open or rename itself (see confirmFolder in slot_files.cpp), and folders are
// created here only where they were found missing, exactly as without seen.
Result<std::string> slotMove(Installer& in, const slotPlan& plan, const slotChange& c, SeenDirs* seen,
                             touchedFolders* touched) {
  // A folder this worker has confirmed already was not created here.
  auto parents = [&](std::string_view path) -> Error {
    if (touched != nullptr && (seen == nullptr || !seen->contains(std::string(slotFolderOf(path))))) {
      touched->created(path);
    }
    return in.slotParents(path, seen);
  };
  const std::string live = livePath(c.Path);
  if (c.Old) {
    const std::string backup = plan.backup(c.Path);
    if (Error err = parents(backup)) return fail(err);
    if (touched != nullptr) touched->renamed(live, backup);
    auto moved = slotMoveAsset(in, live, backup, *c.Old, c.Before, std::nullopt, seen);
    if (!moved) return fail(moved.error());
  }
  if (!c.New) return std::string();
  if (Error err = parents(c.Path)) return fail(err);
  const std::string stage = plan.stage(c.Path);
  if (touched != nullptr) touched->renamed(stage, live);
  return slotMoveAsset(in, stage, live, *c.New, c.Staged, std::nullopt, seen);
}

namespace {

// Records that the live file at key holds digest, as read (not trusted).
void remember(measurementCache& cache, const std::string& key, std::string fingerprint, const std::string& digest) {
  measurement rec{std::move(fingerprint), digest, false};
  auto it = cache.entries.find(key);
  if (it == cache.entries.end()) {
    cache.entries.emplace(key, std::move(rec));
    cache.dirty = true;
  } else if (it->second != rec) {
    it->second = std::move(rec);
    cache.dirty = true;
  }
}

// The copy of the running executable into the backup tree, through the held lease.
Error backUpLauncher(Installer& in, const std::string& backup, platform::File& lease, const slotAsset& old,
                     touchedFolders* touched) {
  const std::string tmp = backup + ".tmp";
  if (touched != nullptr) touched->renamed(tmp, backup);
  // A copy that an interrupted attempt left behind is of no use; it is ours to remove.
  if (Error err = in.slotRemove(tmp)) return err;
  fileReader reader(lease);
  auto copied = slotWriteAsset(in, in.Context, tmp, reader, old);
  if (!copied) {
    Error removed = in.slotRemove(tmp);
    return join(copied.error(), removed);
  }
  auto moved = slotMoveAsset(in, tmp, backup, old, *copied, std::nullopt);
  return moved ? Error() : moved.error();
}

}  // namespace

Error slotReplace(Installer& in, const slotPlan& plan, measurementCache& cache, touchedFolders* touched) {
  const slotChange* c = plan.selfChange();
  if (c == nullptr || !c->New) return refused("el plan no reemplaza el ejecutable del lanzador");
  const std::string live = livePath(c->Path);
  // Held from the copy to the replacement: nobody writes the old executable meanwhile,
  // and the rename may replace it while it stays open.
  platform::FilePtr lease;
  std::optional<slotAsset> replace;
  if (c->Old) {
    const std::string backup = plan.backup(c->Path);
    if (touched != nullptr) touched->created(backup);
    if (Error err = in.slotParents(backup)) return err;
    Error opened = retrySharing(in.Context, in.Clock, [&]() -> Error {
      auto f = in.slotOpen(live, nullptr, true);
      if (!f) return f.error();
      lease = std::move(*f);
      return nullptr;
    });
    if (opened) return opened;
    if (Error err = backUpLauncher(in, backup, *lease, *c->Old, touched)) {
      closeReader(*lease);
      return err;
    }
    replace = c->Old;
  }
  const std::string stage = plan.stage(c->Path);
  if (touched != nullptr) touched->renamed(stage, live);
  auto installed = slotMoveAsset(in, stage, live, *c->New, c->Staged, replace);
  if (lease) closeReader(*lease);
  if (!installed) return installed.error();
  remember(cache, live, std::move(*installed), c->New->SHA256);
  return nullptr;
}

Error slotVerify(Installer& in, const Active& release, Manifest& catalog) {
  catalog = {};
  slotPhase(in, "verificacion");
  if (release.Release != ".") return refused(format("la version %q no es una instalacion por ranura", release.Release));
  // The folders the cache vouches for are scanned while the catalog loads.
  measurementPrefetch prefetch(in, kMeasurementsFile, kMeasurementsPrefix);
  if (Error err = loadSlotCatalog(in, release.Anchor, true, catalog)) return err;
  measurementPass pass;
  measurementCache cache = prefetch.take(pass);
  Error tree = slotVerifyTree(in, cache, catalog, hashWorkers(), pass);
  Error saved;
  // Even a damaged tree's cache is worth keeping under a full check: it has forgotten
  // the damaged files and learnt the rest.
  if (!tree || in.FullVerification) saved = saveMeasurements(in, kMeasurementsFile, cache);
  return join(tree, saved);
}

Error Installer::VerifyRelease(std::string_view release, int64_t sequence, std::string_view digest) {
  Manifest catalog;
  return slotVerify(*this, Active{std::string(release), Anchor{sequence, std::string(digest)}}, catalog);
}

Error slotFinish(Installer& in, const slotPlan& plan) {
  if (!(plan.Previous.Active.Anchor == plan.Next.Active.Anchor)) {
    if (Error err = in.json(kSlotPreviousFile, slotReference{kSlotSchema, plan.ID})) return err;
    if (Error err = in.slotRemove(kSlotWorkFile)) return err;
    if (!plan.Retired.empty()) {
      if (Error err = slotQueueRetirement(in, plan.Retired)) return err;
    }
    // Once the journal is gone nothing repeats this bookkeeping, so it must be on the
    // disk first.
    if (Error err = in.Root->syncFolder(".update")) return err;
  }
  if (Error err = in.slotRemove(kJournalFile)) return err;
  return in.Root->syncFolder(".update");
}

Error slotVerifyBootstrap(Installer& in, const Active& release) {
  auto journal = slotReadJournal(in);
  if (!journal) return refused("no se pudo leer el diario", journal.error());
  if (!*journal || !(*journal)->Self || (*journal)->Phase != kPhaseApply) {
    return refused("no hay un reemplazo del lanzador en curso");
  }
  auto plan = readSlotPlan(in, (*journal)->ID);
  if (!plan) return refused("no se pudo leer el plan del diario", plan.error());
  const slotChange* self = plan->selfChange();
  if (plan->Next.Active.Release != release.Release || !(plan->Next.Active.Anchor == release.Anchor) ||
      self == nullptr) {
    return refused("el reemplazo en curso es de otra version");
  }
  Manifest catalog;
  if (Error err = loadSlotCatalog(in, release.Anchor, true, catalog)) return err;
  const auto found =
      std::find_if(catalog.Files.begin(), catalog.Files.end(), [&](const File& f) { return f.Path == self->Path; });
  if (found == catalog.Files.end()) return refused(format("%s no esta en el catalogo", self->Path));
  return slotCheckIn(in, livePath(found->Path), slotAsset{found->SHA256, found->Size}, "", nullptr);
}

Error slotActivate(Installer& in, const Active& release, bool self, const std::function<Error()>& acknowledge) {
  // 1-8: proofs only; nothing on disk changes.
  auto journal = slotReadJournal(in);
  if (!journal) return refused("no se pudo leer el diario", journal.error());
  if (*journal) return refused(format("hay una transaccion pendiente (%s)", (*journal)->ID));

  auto read = slotReadPrepared(in);
  if (!read) return refused("no hay una transaccion preparada", read.error());
  const slotPlan& plan = *read;
  if (plan.Next.Active.Release != release.Release || !(plan.Next.Active.Anchor == release.Anchor)) {
    return refused(format("la transaccion preparada lleva a otra version (%d)", plan.Next.Active.Anchor.Sequence));
  }
  const slotChange* selfChange = plan.selfChange();
  if (self != (selfChange != nullptr)) {
    return refused(self ? "el plan no reemplaza el lanzador" : "el plan reemplaza el lanzador");
  }
  if (self && !acknowledge) return refused("el reemplazo del lanzador necesita una confirmacion");

  auto highest = anchor(in);
  if (!highest) return refused("no se pudo leer el ancla", highest.error());
  if (!(*highest == plan.Next.Active.Anchor) && !(plan.Next.Hold && *highest == *plan.Next.Hold)) {
    return refused("el ancla mas alta no es la de la version nueva");
  }

  auto current = slotCurrent(in);
  if (!current) return refused("no se pudo leer la version activa", current.error());
  if (*current && !sameState(**current, plan.Previous)) {
    return refused("la version activa no es la de partida del plan");
  }

  Manifest next;
  if (Error err = slotPlanCatalogs(in, plan, true, next)) return err;

  slotPhase(in, "preflight");
  const std::string backupFolder = plan.tree() + "/b";
  auto backup = in.checkedStat(backupFolder);
  if (!backup) return refused("no se pudo examinar la carpeta de respaldo", backup.error());
  if (*backup && !(*backup)->isDirectory()) return refused(format("%s no es una carpeta", backupFolder));
  const bool backupExists = backup->has_value();
  preflightListings listings;
  if (Error err = slotParallel(in, plan, "preflight", [&](Installer& worker, std::size_t i, SeenDirs& seen) {
        return slotPreflight(worker, plan, seen, backupExists, plan.Changes[i], &listings);
      })) {
    return err;
  }

  // 9 on: the installation changes; recovery undoes or completes from here.
  if (Error err = in.json(kJournalFile, slotDecision{kSlotSchema, plan.ID, std::string(kPhaseApply), self})) {
    return err;
  }

  slotPhase(in, "movimientos");
  measurementCache cache = loadMeasurements(in, kMeasurementsFile, kMeasurementsPrefix);
  // One slot per change, each written by the one worker that moved it.
  std::vector<std::string> installed(plan.Changes.size());
  // Every folder a move or the launcher's replacement changed, flushed before the
  // commit record: a commit over renames that a power cut then loses would be finished
  // by recovery over the old files, or refused for good.
  touchedFolders touched;
  {
    // Every change moves between the same few folders. A folder that someone swaps
    // meanwhile leaves a file where its path no longer leads, which the validation of
    // the live tree by path below finds.
    platform::KeptFolders kept(*in.Root);
    if (Error err = slotParallel(in, plan, "commit", [&](Installer& worker, std::size_t i, SeenDirs& seen) -> Error {
          const slotChange& c = plan.Changes[i];
          if (&c == selfChange) return nullptr;
          auto fp = slotMove(worker, plan, c, &seen, &touched);
          if (!fp) return fp.error();
          installed[i] = std::move(*fp);
          return nullptr;
        })) {
      return err;
    }
  }
  for (std::size_t i = 0; i < plan.Changes.size(); ++i) {
    const slotChange& c = plan.Changes[i];
    if (&c == selfChange) continue;
    const std::string key = livePath(c.Path);
    if (c.New && !installed[i].empty()) {
      remember(cache, key, std::move(installed[i]), c.New->SHA256);
    } else {
      cache.forget(key);
    }
  }

  if (self) {
    slotPhase(in, "bootstrap");
    if (Error err = slotReplace(in, plan, cache, &touched)) return err;
  }
  if (Error err = touched.sync(in)) return err;

  slotPhase(in, "validacion-activa");
  if (Error err = slotVerifyTree(in, cache, next)) return err;
  if (Error err = saveMeasurements(in, kMeasurementsFile, cache)) return err;

  if (Error err = in.json(kActiveFile, plan.Next)) return err;

  if (acknowledge) {
    slotPhase(in, "ACK");
    if (Error err = acknowledge()) return err;
  }

  if (Error err = in.json(kJournalFile, slotDecision{kSlotSchema, plan.ID, std::string(kPhaseCommit), self})) {
    return err;
  }

  slotPhase(in, "retencion");
  return slotFinish(in, plan);
}

Error Installer::Activate(const Active& release, bool self, std::function<Error()> acknowledge) {
  return slotActivate(*this, release, self, acknowledge);
}

}  // namespace alpha::alphaplan
