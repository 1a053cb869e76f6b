// Stored slot plans: reading them back and checking them again, strictly, against the
// signed catalogs before anything acts on them. A plan is plain local JSON; nothing in it
// is believed until it agrees with both catalogs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "alphaplan/installer.h"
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

}  // namespace alpha::alphaplan
