// The journal of a transaction being applied, and the older journal that the launcher of
// the laboratory layout left behind.
#include "alphaplan/slot_commit.h"
#include "base/format.h"
#include "json/json.h"

namespace alpha::alphaplan {

namespace {

// The journal an older launcher wrote while it switched between release folders. Only
// its next release matters here: it tells whether the folder is of that layout.
struct olderJournal {
  json::RawValue Previous;
  Active Next;
  bool Self = false;
  static constexpr auto jsonFields =
      json::fields(json::field("previous", &olderJournal::Previous), json::field("next", &olderJournal::Next),
                   json::field("self", &olderJournal::Self));
};

}  // namespace

Result<std::optional<slotDecision>> slotReadJournal(Installer& in) {
  slotDecision d;
  if (Error err = in.readJSON(kJournalFile, d)) {
    if (isNotExist(err)) return std::optional<slotDecision>{};
    olderJournal old;
    if (!in.readJSON(kJournalFile, old)) {
      const Anchor& a = old.Next.Anchor;
      if (releasePath(old.Next.Release, a.Sequence, a.Digest)) {
        return fail(errorf("%w: %s: %s", errors::kOldScheme, kJournalFile, old.Next.Release));
      }
    }
    if (is(err, errors::kRejected)) return fail(errorf("%s: %w", kJournalFile, err));
    return fail(errorf("%w: %s: %w", errors::kRejected, kJournalFile, err));
  }
  if (d.Schema != kSlotSchema || !validSlotID(d.ID) || (d.Phase != kPhaseApply && d.Phase != kPhaseCommit)) {
    return fail(errorf("%w: %s: diario invalido", errors::kRejected, kJournalFile));
  }
  return std::optional<slotDecision>(std::move(d));
}

}  // namespace alpha::alphaplan
