#include "alphaplan/release_head.h"

#include <chrono>

#include "alphaplan/fresh.h"
#include "crypto/sha256.h"

namespace alpha::alphaplan {

// Every refusal here only means "download the manifest": the head is a shortcut, and the
// full path checks everything again.
std::optional<localSlotCatalog> matchReleaseHead(Installer& in, const Context& ctx, std::string_view manifestURL) {
  auto head = fetchReleaseHead(in, ctx, manifestURL);
  if (!head) return std::nullopt;
  const Anchor& offered = head->Anchor;

  auto current = slotCurrent(in);
  if (!current) return std::nullopt;
  if (*current && (*current)->Active.Anchor != offered) return std::nullopt;

  // A head may not lead back behind a release already accepted from an origin.
  auto highest = anchor(in);
  if (!highest) return std::nullopt;
  if (offered.Sequence < highest->Sequence) return std::nullopt;
  if (offered.Sequence == highest->Sequence && offered.Digest != highest->Digest) return std::nullopt;

  const std::string local = *current ? catalogPath((*current)->Active.Anchor.Digest) : std::string(kBaseCatalogFile);
  auto raw = in.signedManifest(local);
  if (!raw) return std::nullopt;
  if (static_cast<int64_t>(raw->size()) != head->EnvelopeSize || sha256Hex(*raw) != head->EnvelopeSHA256) {
    return std::nullopt;
  }

  Manifest manifest;
  auto got = slotCatalog(in, *raw, true, manifest);
  if (!got || *got != offered || manifest.ExpiresAt != head->ExpiresAt) return std::nullopt;

  localSlotCatalog out;
  out.raw = std::move(*raw);
  out.manifest = std::move(manifest);
  out.base = !*current;
  out.slot = *current ? **current : newSlotState(offered);
  return out;
}

// Under the watchdog, every step of the preparation (the inventory's hashing, the staging
// workers, the removal of an old tree) ends when it stalls.
Error Installer::PrepareSlotFromOrigin(const alpha::Context& ctx, std::string_view catalogURL, Active& release,
                                       Manifest& catalog) {
  release = Active{};
  catalog = Manifest{};
  slotPrepared.reset();
  if (!origin(catalogURL)) return errors::kCatalogDownload;

  Active next;
  Manifest nextCatalog;
  Error err = underWatchdog(ctx, std::chrono::seconds(600), [&](const Watchdog& watchdog) {
    return slotPrepare(*this, watchdog.context, catalogURL, watchdog.pulse, next, nextCatalog);
  });
  if (err) {
    slotPrepared.reset();
    return err;
  }
  release = std::move(next);
  catalog = std::move(nextCatalog);
  return {};
}

}  // namespace alpha::alphaplan
