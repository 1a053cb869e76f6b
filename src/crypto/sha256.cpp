/*
 * Streaming hashers open a libgcrypt context on first use and keep it across messages. The
 * one-shot functions hash without one. Both paths initialise the library first and abort on
 * failure, as their return types carry no error.
 */
#include "crypto/sha256.h"

#include <gcrypt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/bytes.h"
#include "crypto/gcrypt_init.h"

namespace alpha {

namespace {

[[noreturn]] void fatal(const Error& err) {
  std::fprintf(stderr, "sha256: %s\n", err.text().c_str());
  std::abort();
}

}  // namespace

Sha256::~Sha256() {
  if (handle_) gcry_md_close(handle_);
}

Sha256::Sha256(Sha256&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  // Without this test, self-assignment would close the context and then keep its dangling handle.
  if (this != &other) {
    if (handle_) gcry_md_close(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

gcry_md_handle* Sha256::handle() {
  if (handle_) return handle_;
  if (Error err = gcryptReady()) fatal(err);
  gcry_md_hd_t h = nullptr;
  if (gcry_error_t err = gcry_md_open(&h, GCRY_MD_SHA256, 0)) fatal(gcryptError("gcry_md_open", err));
  handle_ = h;
  return handle_;
}

void Sha256::update(std::span<const uint8_t> data) {
  gcry_md_hd_t h = handle();
  if (!data.empty()) gcry_md_write(h, data.data(), data.size());
}

Digest Sha256::finish() {
  gcry_md_hd_t h = handle();
  Digest out;
  // The digest is copied out before the reset, because gcry_md_read returns a pointer into the
  // context itself.
  std::memcpy(out.data(), gcry_md_read(h, GCRY_MD_SHA256), out.size());
  gcry_md_reset(h);
  return out;
}

void Sha256::reset() {
  // A hasher that was never opened holds nothing to drop.
  if (handle_) gcry_md_reset(handle_);
}

Digest sha256(std::span<const uint8_t> data) {
  if (Error err = gcryptReady()) fatal(err);
  Digest out;
  // An empty span may hold a null pointer, so a real address goes with the zero length.
  static const uint8_t kEmpty = 0;
  gcry_md_hash_buffer(GCRY_MD_SHA256, out.data(), data.empty() ? &kEmpty : data.data(), data.size());
  return out;
}

std::string sha256Hex(std::span<const uint8_t> data) { return hexEncode(sha256(data)); }

}  // namespace alpha
