// Slot preparation: from the origin's signed catalog to a stored, fully staged
// transaction. Preparation only reads the live files; everything it writes lies below
// .update, so a failure at any point leaves the installed game exactly as it was.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "alphaplan/fresh.h"
#include "alphaplan/installer.h"
#include "alphaplan/measurements.h"
#include "alphaplan/release_head.h"
#include "alphaplan/slot_commit.h"
#include "alphaplan/slot_files.h"
#include "alphaplan/slot_plan.h"
#include "alphaplan/slot_retention.h"
#include "alphaplan/update.h"
#include "base/format.h"

namespace alpha::errors {

const Error kActiveNeedsRepair = Error::make("la version activa necesita reparacion antes de restaurar la anterior");

}  // namespace alpha::errors

namespace alpha::alphaplan {

namespace {

using namespace std::chrono_literals;

constexpr auto kCatalogTimeout = 600s;
// Kept free beyond the staged files, so that activation, the journal and the game's own
// writes still find room once the transaction is staged.
constexpr uint64_t kSpaceReserve = 134217728;  // 128 MiB
// What the file system spends beyond a staged file's bytes, at most, per file.
constexpr int64_t kSpacePerFile = 4096;

Error rejected(std::string_view why) { return errorf("%w: %s", errors::kRejected, why); }

// Whether candidate would lead behind base: an older release, or the same sequence
// signed as another catalog.
bool behind(const Anchor& candidate, const Anchor& base) {
  return candidate.Sequence < base.Sequence || (candidate.Sequence == base.Sequence && candidate.Digest != base.Digest);
}

std::optional<slotAsset> assetOf(const File* f) {
  if (f == nullptr) return std::nullopt;
  return slotAsset{f->SHA256, f->Size};
}

std::string liveKey(std::string_view path) { return "./" + std::string(path); }

// The space check of a plan that stages `staged` bytes: asks once, reclaims retired
// trees when the answer is short, and asks once more.
Error checkSpace(Installer& in, const Pulse& pulse, uint64_t need) {
  auto available = in.availableBytes();
  if (available && *available < need) {
    if (Error err = reclaimRetired(in, pulse)) return join(errors::kNoSpace, err);
    available = in.availableBytes();
  }
  if (!available) return join(errors::kNoSpace, available.error());
  if (*available < need) {
    return errorf("%w: hacen falta %d bytes y hay %d", errors::kNoSpace, need, *available);
  }
  return {};
}

}  // namespace

void slotPhase(Installer& in, std::string_view phase) {
  if (in.UpdatePhase) in.UpdatePhase(phase);
}

Error slotPrepare(Installer& in, const Context& ctx, std::string_view catalogURL, const Pulse& pulse, Active& release,
                  Manifest& catalog) {
  in.slotPrepared.reset();
  slotPhase(in, "catalogos");

  // A transaction that began to move files must be finished or undone first.
  auto journal = slotReadJournal(in);
  if (!journal) return join(errors::kRejected, journal.error());
  if (*journal) return rejected(format("transaccion %s pendiente de recuperar", (*journal)->ID));

  // The folders the measurement cache vouches for are scanned while the catalog loads.
  measurementPrefetch prefetch(in, kMeasurementsFile, kMeasurementsPrefix);

  // The candidate: the stored catalog when the signed head names it, else downloaded.
  std::optional<localSlotCatalog> stored = matchReleaseHead(in, ctx, catalogURL);
  Manifest downloaded;
  Manifest* candidate = &downloaded;
  Anchor candidateAnchor;
  Bytes downloadedRaw;
  std::span<const uint8_t> candidateRaw;
  if (stored) {
    candidate = &stored->manifest;
    candidateAnchor = stored->slot.Active.Anchor;
    candidateRaw = stored->raw;
  } else {
    auto data = in.fetch(ctx, catalogURL, Installer::kManifestLimit, kCatalogTimeout);
    // The player is told only that the catalog could not be had; why is no business of
    // the window, and an origin's answer is never echoed.
    if (!data) return errors::kCatalogDownload;
    auto got = slotCatalog(in, *data, true, downloaded);
    if (!got) return got.error();
    candidateAnchor = *got;
    downloadedRaw = std::move(*data);
    candidateRaw = downloadedRaw;
  }

  auto highest = anchor(in);
  if (Error err = checkRollback(highest.value_or(Anchor{}), highest ? Error() : highest.error(), candidateAnchor)) {
    return err;
  }

  // The release the installation stands on, and whether its files may be trusted by
  // their folder listing alone. With the stored catalog, that catalog is both the
  // current and the candidate one.
  slotState current;
  Manifest baseCatalog;
  const Manifest* currentCatalog = &baseCatalog;
  bool trust = false;
  if (stored) {
    current = stored->slot;
    currentCatalog = &stored->manifest;
    if (stored->base) {
      if (Error err = storeSlotCatalog(in, candidateAnchor, stored->raw)) return err;
      // Only an untouched kit earns trust; anything doubtful about fresh.json counts
      // as a fresh install.
      auto fresh = in.slotStat(kFreshFile);
      trust = !in.FullVerification && fresh && !*fresh;
    }
  } else {
    slotBaseResult base;
    if (Error err = slotBase(in, baseCatalog, base)) return err;
    current = base.state;
    trust = base.trustKit;
  }
  if (behind(candidateAnchor, current.Active.Anchor)) {
    return rejected(format("la release %d-%s es anterior a la instalada %d-%s", candidateAnchor.Sequence,
                           candidateAnchor.Digest, current.Active.Anchor.Sequence, current.Active.Anchor.Digest));
  }

  slotState next = newSlotState(candidateAnchor);
  Manifest* nextCatalog = candidate;
  Manifest held;
  if (current.Hold && *current.Hold == candidateAnchor) {
    // The origin still offers the release a rollback left: keep the installed release,
    // hold included, and only repair it.
    next = current;
    if (Error err = loadSlotCatalog(in, current.Active.Anchor, true, held)) return err;
    nextCatalog = &held;
  } else {
    if (candidateAnchor != current.Active.Anchor) {
      if (Error err = storeSlotCatalog(in, candidateAnchor, candidateRaw)) return err;
    }
    if (highest && candidateAnchor != *highest) {
      if (Error err = in.json(kHighestFile, candidateAnchor)) return err;
    }
  }

  if (Error err =
          slotBuildPlan(in, current, pulse, next, *currentCatalog, *nextCatalog, nullptr, trust, &prefetch)) {
    return err;
  }
  release = next.Active;
  // The plan holds its own copies of what it needs from the catalogs.
  catalog = std::move(*nextCatalog);
  return {};
}

Error slotBuildPlan(Installer& in, const slotState& currentState, const Pulse& pulse, const slotState& nextState,
                    const Manifest& current, const Manifest& next, const slotPlan* source, bool trust,
                    measurementPrefetch* prefetched) {
  if (!slotCompatible(current, next)) {
    return rejected("los catalogos escriben una ruta con otras mayusculas o como archivo y carpeta");
  }
  slotPhase(in, "inventario");
  catalogIndex remaining = indexFiles(current);

  auto plan = std::make_shared<slotPlan>();
  plan->Schema = kSlotSchema;
  plan->Previous = currentState;
  plan->Next = nextState;
  plan->Rollbackable = true;

  measurementPass pass;
  measurementCache cache = prefetched != nullptr ? prefetched->take(pass)
                                                 : loadMeasurements(in, kMeasurementsFile, kMeasurementsPrefix);
  in.TrustedFiles = 0;
  in.VerifiedFiles = 0;
  int64_t total = 0;
  for (const File& f : next.Files) total += f.Size;
  const int files = static_cast<int>(next.Files.size());
  if (in.FileProgress) in.FileProgress(0, files, 0, total);

  uint64_t staged = 0;
  int64_t done = 0;
  std::string key;
  for (int i = 0; i < files; ++i) {
    const File& f = next.Files[static_cast<size_t>(i)];
    if (in.Context.done()) return in.Context.cause();
    const File* was = nullptr;
    if (auto it = remaining.find(f.Path); it != remaining.end()) {
      was = it->second;
      remaining.erase(it);
    }
    const bool unchanged = was != nullptr && was->SHA256 == f.SHA256 && was->Size == f.Size;
    key.assign("./");
    key += f.Path;
    const measurement* record = nullptr;
    if (unchanged && !in.FullVerification) {
      auto it = cache.entries.find(key);
      if (it != cache.entries.end()) record = &it->second;
    }

    if (unchanged && cachedInPass(in, key, pass, record, f)) {
      if (record->Trusted) {
        ++in.TrustedFiles;
      } else {
        ++in.VerifiedFiles;
      }
    } else if (unchanged && trust && trustInPass(in, key, pass, &cache, f)) {
      ++in.TrustedFiles;
    } else {
      const std::optional<slotAsset> expected = assetOf(was);
      auto measured = slotMeasure(in, key, expected, &pass.confirmed, &cache);
      if (!measured) return errorf("%s: %w", f.Path, measured.error());
      if (measured->content != expected) plan->Rollbackable = false;
      const slotAsset wanted{f.SHA256, f.Size};
      if (measured->content == wanted) {
        ++in.VerifiedFiles;
      } else {
        std::string_view action;
        if (was == nullptr) {
          // A file the installed release does not own belongs to the player.
          if (measured->content) return errorf("alta en ruta de usuario %s: %w", f.Path, errors::kRejected);
          action = kActionAdd;
        } else {
          action = unchanged ? kActionRepair : kActionReplace;
        }
        plan->Changes.push_back(
            slotChange{f.Path, std::string(action), measured->content, wanted, std::move(measured->fingerprint), ""});
        staged += static_cast<uint64_t>(f.Size) + kSpacePerFile;
      }
    }
    if (pulse) pulse();
    done += f.Size;
    if (in.FileProgress) in.FileProgress(i + 1, files, done, total);
  }

  for (const File& d : current.Files) {
    if (!remaining.contains(d.Path)) continue;
    if (in.Context.done()) return in.Context.cause();
    if (isLauncherPath(d.Path)) return rejected(format("la release nueva no trae %s", d.Path));
    const std::optional<slotAsset> expected = assetOf(&d);
    auto measured = slotMeasure(in, liveKey(d.Path), expected, &pass.confirmed, &cache);
    if (!measured) return measured.error();
    if (measured->content != expected) plan->Rollbackable = false;
    plan->Changes.push_back(slotChange{d.Path, std::string(kActionDelete), measured->content, std::nullopt,
                                       std::move(measured->fingerprint), ""});
    if (pulse) pulse();
  }

  if (source != nullptr && !plan->Rollbackable) return errors::kActiveNeedsRepair;
  if (Error err = saveMeasurements(in, kMeasurementsFile, cache)) return err;
  // From here on no earlier prepared transaction survives, also when nothing new is
  // prepared.
  if (Error err = discardSlotWork(in)) return err;

  auto active = slotCurrent(in);
  if (!active) return active.error();
  // A folder without active.json always gets a transaction: its activation is what
  // writes the state.
  if (*active && (*active)->Active.Release == nextState.Active.Release &&
      (*active)->Active.Anchor == nextState.Active.Anchor && plan->Changes.empty()) {
    return {};
  }

  if (Error err = checkSpace(in, pulse, staged + kSpaceReserve)) return err;

  auto retired = slotRef(in, kSlotPreviousFile);
  if (!retired) return retired.error();
  plan->Retired = std::move(*retired);

  auto id = newSlotID(in);
  if (!id) return id.error();
  plan->ID = std::move(*id);
  if (Error err = in.json(kSlotWorkFile, slotReference{kSlotSchema, plan->ID})) return err;
  if (Error err = in.slotParents(plan->document())) return err;

  slotPhase(in, "stage");
  const catalogIndex nextIndex = indexFiles(next);
  if (Error err = slotStage(in, *plan, nextIndex, source, pulse)) return err;

  // Written last: a transaction without its plan document is never activated.
  auto text = refuseExhaustion("plan", [&]() -> Result<std::string> { return json::encode(*plan); });
  if (!text) return text.error();
  if (static_cast<int64_t>(text->size()) > Installer::kManifestLimit) {
    return rejected(format("plan de %d bytes", text->size()));
  }
  if (Error err = in.write(plan->document(), asBytes(*text))) return err;
  in.slotPrepared = std::move(plan);
  return {};
}

Error discardSlotWork(Installer& in) {
  auto work = slotRef(in, kSlotWorkFile);
  if (!work) return work.error();
  if (work->empty()) return {};
  auto previous = slotRef(in, kSlotPreviousFile);
  if (!previous) return join(errors::kRejected, previous.error());
  // The rollback point holds the release before the active one; it is never discarded.
  if (*previous == *work) return rejected(format("la transaccion %s es el punto de vuelta atras", *work));
  const std::string tree = std::string(kTransactionsFolder) + "/" + *work;
  if (Error err = slotRemoveTreeWith(in, tree, [&in](std::string_view path) { return in.slotRemove(path); })) {
    return err;
  }
  return in.slotRemove(kSlotWorkFile);
}

}  // namespace alpha::alphaplan
