// Ed25519 signatures (RFC 8032, pure Ed25519) on libgcrypt.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "base/error.h"

namespace alpha {

inline constexpr size_t kEd25519PublicKeySize = 32;
inline constexpr size_t kEd25519SeedSize = 32;
inline constexpr size_t kEd25519SignatureSize = 64;

using Ed25519PublicKey = std::array<uint8_t, kEd25519PublicKeySize>;
using Ed25519Seed = std::array<uint8_t, kEd25519SeedSize>;
using Ed25519Signature = std::array<uint8_t, kEd25519SignatureSize>;

// A message given as consecutive pieces (a label and a document, say). It is signed and
// verified exactly as the concatenation of the pieces would be, but the pieces are
// streamed through SHA-512 one after the other, so nobody has to copy them together and
// documents of many MiB cost only the hashing. Empty pieces add nothing.
using Ed25519Pieces = std::span<const std::span<const uint8_t>>;

// True only for a valid signature of message under publicKey. Verification is strict:
// wrong sizes, a public key or R that is not the canonical encoding of a curve point,
// and S not below the group order are all refused, so a signed document has exactly
// one accepted signature per key and message. Any internal failure also gives false.
bool ed25519Verify(std::span<const uint8_t> publicKey, std::span<const uint8_t> message,
                   std::span<const uint8_t> signature);
bool ed25519VerifyPieces(std::span<const uint8_t> publicKey, Ed25519Pieces message, std::span<const uint8_t> signature);

// The signature of message with the private key given by its 32-byte seed (the "secret
// key" of RFC 8032). The message is read twice (nonce and challenge), never copied.
Result<Ed25519Signature> ed25519Sign(std::span<const uint8_t> seed, std::span<const uint8_t> message);
Result<Ed25519Signature> ed25519SignPieces(std::span<const uint8_t> seed, Ed25519Pieces message);

// The public key that belongs to a seed.
Result<Ed25519PublicKey> ed25519PublicKey(std::span<const uint8_t> seed);

// A new key pair from the strong random source. The caller owns the seed and wipes it
// after use.
struct Ed25519KeyPair {
  Ed25519Seed seed{};
  Ed25519PublicKey publicKey{};
};
Result<Ed25519KeyPair> ed25519GenerateKey();

}  // namespace alpha
