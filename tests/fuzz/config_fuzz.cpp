// parseConfig on arbitrary alpha.ini files: an accepted file gives a record that holds
// the rules the rest of the launcher relies on.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "launcher/config.h"

using namespace alpha;

// Feeds the input to parseConfig as text and sorts the result by mode. A refused text needs only a
// non-empty reason, while an accepted one must meet the address, mode and key rules below.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto c = parseConfig(fuzz::text(data, size));
  if (!c) {
    fuzz::require(!c.error().text().empty(), "a refusal says why");
    return 0;
  }
  fuzz::require(ipv4(c->IP), "server_ip is a usable IPv4 literal");
  fuzz::require(c->Mode.empty() || c->Mode == "fixture" || c->Mode == "grant" || c->Mode == "account",
                "mode is one of the three");
  if (c->Mode == "grant" || c->Mode == "account") {
    fuzz::require(c->Sesskey.empty() && c->MAC == "0", "no session key and mac 0 outside fixture mode");
  } else {
    // An empty mode lands here along with fixture. The emptiness test comes first so that the
    // first character exists when it is read; a key of 0 fails too.
    fuzz::require(!c->Sesskey.empty() && c->Sesskey[0] != '0', "a canonical session key in fixture mode");
    fuzz::require(c->ServiceURL.empty() && c->SPKI.empty() && c->Trust.empty() && c->LegacySPKI.empty(),
                  "no service settings outside account mode");
  }
  if (c->Mode == "account") fuzz::require(!validateService(*c), "an accepted account record validates");
  return 0;
}
