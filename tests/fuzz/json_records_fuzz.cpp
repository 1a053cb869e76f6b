// The strict JSON reader decoding every record the engine reads: what it accepts it must
// also pass the structural check, and what it writes back must read again to the same
// text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "alphaplan/measurements.h"
#include "alphaplan/slot_plan.h"
#include "alphaplan/update.h"
#include "fuzz_support.h"
#include "json/json.h"

namespace {

using namespace alpha;

template <class T>
void roundTrip(std::string_view input) {
  T first{};
  if (json::decode(input, first)) return;
  fuzz::require(!json::distinct(input), "a decoded document passes the structural check");
  const std::string written = json::encode(first);
  T second{};
  fuzz::require(!json::decode(written, second), "a written record reads back");
  fuzz::require(json::encode(second) == written, "a record read back writes the same text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzz::text(data, size);
  roundTrip<alphaplan::envelope>(input);
  roundTrip<alphaplan::Manifest>(input);
  roundTrip<alphaplan::releaseHead>(input);
  roundTrip<alphaplan::packIndex>(input);
  roundTrip<alphaplan::Anchor>(input);
  roundTrip<alphaplan::slotState>(input);
  roundTrip<alphaplan::slotPlan>(input);
  roundTrip<alphaplan::slotReference>(input);
  roundTrip<alphaplan::measurementDocument>(input);
  roundTrip<alphaplan::measurementMap>(input);  // the older bare form
  // The loose reader of the path policy shares the tokenizer; it must not fail harder.
  alphaplan::PathPolicy policy;
  (void)json::decodeLoose(input, policy);
  return 0;
}
