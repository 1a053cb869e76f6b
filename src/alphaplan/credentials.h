// The sealed device credential as a record, and the cleaning of typed sign-in
// credentials. The sealing itself is a function handed in (DPAPI in the launcher), so
// everything here runs, and is tested, on any system.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace alpha::errors {
// The device credential of this Windows profile cannot be opened or stored (also
// declared in launcher/account.h, beside the account service's errors).
extern const Error
    kProfile;  // "no se pudo abrir la credencial DPAPI de este perfil; usa --forget-account y vuelve a entrar"
// The typed user name or password is empty, too long or holds CR, LF or NUL.
extern const Error kInvalidCredentials;  // "ingresa un usuario y una contrasena validos"
}  // namespace alpha::errors

namespace alpha::alphaplan {

enum class ProtectMode { Seal, Open };

// Seals (or opens) data for the current user with entropy, which may be empty. The
// returned buffer belongs to the caller, who wipes it. Failures are the function's
// own; SealDevice and OpenDevice report every one of them as errors::kProfile.
using ProtectFunc =
    std::function<Result<Bytes>(std::span<const uint8_t> data, std::span<const uint8_t> entropy, ProtectMode mode)>;

// Version of the credential record written and the only one opened.
inline constexpr int kCredentialVersion = 2;
// A credential file is opened only with 1..kMaxCredentialBytes bytes.
inline constexpr size_t kMaxCredentialBytes = 16384;

// The scope of text: the lower-case hex SHA-256 of the fixed device label, one NUL byte,
// then text's bytes. Names the credential file and is its sealing entropy, so each
// account service has a credential of its own.
std::string Scope(std::string_view text);

// The JSON bytes of a credential record holding secret sealed by protect, scoped to
// text; with useEntropy the scope's 64 characters are the sealing entropy. A failed
// seal is errors::kProfile. The caller wipes the result (it names the sealed blob).
Result<Bytes> SealDevice(std::span<const uint8_t> secret, std::string_view text, bool useEntropy,
                         const ProtectFunc& protect);

// The secret held by data: a credential record scoped to text, or, when data is not a
// JSON object, a raw sealed blob opened with legacyEntropy (and only when that is not
// empty). Every refusal is errors::kProfile. The caller owns the result and wipes it.
Result<Bytes> OpenDevice(std::span<const uint8_t> data, std::string_view text, std::span<const uint8_t> legacyEntropy,
                         const ProtectFunc& protect);

// True for an account key: "NB1_", an account number of 1..10 digits without a leading
// zero, "_", then 64 lower-case hexadecimal digits, and nothing more.
bool validAccountKey(std::span<const uint8_t> key);

struct CleanedCredentials {
  std::string user;
  std::string password;  // a secret: the receiver wipes it
};

// Trims Unicode white space from both ends of each; the user name must then hold
// 1..64 bytes, the password 1..256, and neither CR, LF nor NUL. Otherwise
// errors::kInvalidCredentials, and nothing of the password stays in the result.
Result<CleanedCredentials> CleanCredentials(std::string_view user, std::string_view password);

}  // namespace alpha::alphaplan
