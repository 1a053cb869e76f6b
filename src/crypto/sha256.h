// SHA-256 (FIPS 180-4) on libgcrypt: one-shot and streaming.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

struct gcry_md_handle;

namespace alpha {

using Digest = std::array<uint8_t, 32>;

// A streaming hasher for data that arrives in pieces (files of several GiB, downloads).
// update() feeds libgcrypt directly, so any chunk size runs at the library's speed.
// finish() returns the digest of everything fed since construction or the previous
// finish() or reset(), and leaves the hasher ready for a new message. A hasher kept for
// many messages (one per file) spares a libgcrypt context per message.
// libgcrypt failing to open a SHA-256 context (out of memory, library unusable) is
// treated like a failed allocation: the process stops.
class Sha256 {
 public:
  Sha256() = default;
  ~Sha256();
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const uint8_t> data);
  Digest finish();
  // Drops what was fed since construction or the last finish(): a message given up
  // halfway (a read that failed) must not leak into the next one.
  void reset();

 private:
  gcry_md_handle* handle();

  // Opened on first use; a moved-from hasher is simply a fresh one.
  gcry_md_handle* handle_ = nullptr;
};

Digest sha256(std::span<const uint8_t> data);
// Lower-case hexadecimal digest.
std::string sha256Hex(std::span<const uint8_t> data);

}  // namespace alpha
