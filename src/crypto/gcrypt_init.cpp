#include "crypto/gcrypt_init.h"

#include <gcrypt.h>

#include <mutex>

#include "base/format.h"

namespace alpha {

namespace {

Error initialise() {
  // The version check is what actually initialises the library; it must come first.
  if (!gcry_check_version(GCRYPT_VERSION)) {
    return errorf("libgcrypt %s or newer is required, found %s", GCRYPT_VERSION, gcry_check_version(nullptr));
  }
  // No secret lives long inside libgcrypt: the launcher only verifies and hashes, and the
  // signing seed of the release tool sits in our own buffers, wiped after use. Secure
  // memory would need mlock rights (and warn without them) for no real gain.
  gcry_error_t err = gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
  if (err) return gcryptError("libgcrypt disable secure memory", err);
  err = gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  if (err) return gcryptError("libgcrypt initialisation", err);
  return nullptr;
}

}  // namespace

Error gcryptReady() {
  static std::once_flag once;
  static Error result;
  std::call_once(once, [] { result = initialise(); });
  return result;
}

Error gcryptError(std::string_view op, unsigned int code) { return errorf("%s: %s", op, gcry_strerror(code)); }

}  // namespace alpha
