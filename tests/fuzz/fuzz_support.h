// What the fuzz targets share: a fixed signing key, a fixed "now", and a check that ends
// the run with a message when a property of the code under test does not hold.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

#include "../support/test_time.h"
#include "alphaplan/update.h"
#include "base/bytes.h"
#include "crypto/ed25519.h"

namespace alpha::fuzz {

// A property that failed is a finding like a crash: say which, and stop.
inline void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz property failed: %s\n", what);
  std::abort();
}

inline std::string_view text(const uint8_t* data, size_t size) { return {reinterpret_cast<const char*>(data), size}; }

// The seed the corpus documents are signed with (tests/fuzz/make_corpus.sh).
inline constexpr uint8_t kSeed[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                      17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

inline std::span<const uint8_t> publicKey() {
  static const Ed25519PublicKey key = [] {
    auto k = ed25519PublicKey(kSeed);
    require(k.has_value(), "public key of the fixed seed");
    return *k;
  }();
  return key;
}

// The tests' fixed moment (2027-01-15 08:00:00 UTC): the corpus documents are valid then.
using testing::kNow;
inline alphaplan::WallTime now() { return testing::kNowTime; }

// The origin the corpus documents name.
inline bool origin(std::string_view url) { return url.starts_with("https://cdn.example/"); }

}  // namespace alpha::fuzz
