/*
 * Makes sure libgcrypt is initialised before drawing from it, so even an empty buffer reports that
 * failure.
 */
#include "crypto/random.h"

#include <gcrypt.h>

#include "crypto/gcrypt_init.h"

namespace alpha {

Error randomBytes(std::span<uint8_t> buf) {
  if (Error err = gcryptReady()) return err;
  if (!buf.empty()) gcry_randomize(buf.data(), buf.size(), GCRY_STRONG_RANDOM);
  return nullptr;
}

}  // namespace alpha
