/*
 * Passes SystemRoot to the two-argument overload, as empty text when unset.
 */
#include <cstdlib>

#include "launcher/checks.h"

namespace alpha {

std::vector<std::string> prerequisites(platform::Env& env) {
  const char* root = std::getenv("SystemRoot");
  return prerequisites(env, root ? root : "");
}

}  // namespace alpha
