// The account service client: enrollment trades the player's user name and password
// for a standing account key (stored by the device credential store), and the grant
// exchange trades that key for a one-time numeric grant just before the game starts.
// Each request has an HTTPS client of its own (net/account_http.h) from the Env, with the
// service's certificate pinned or validated as alpha.ini says; answers are read strictly
// and every outcome is one of a fixed set of errors.
//
// Secrets (password, key, grant) live in buffers that whoever received them owns and
// zeroes; every buffer of this file that held one is zeroed before it goes, the encoded
// request body included. One request at a time, on the caller's thread; cancelling ctx
// aborts the request in flight.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <variant>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "launcher/config.h"
#include "launcher/device.h"
#include "net/account_http.h"
#include "platform/env.h"

namespace alpha::errors {

// Shared error values, compared with is() (also through wrapping), never by text.
extern const Error kServiceUnavailable;  // "servicio no disponible o certificado TLS rechazado"
extern const Error kUpdateRequired;      // "actualiza el lanzador para entrar"
extern const Error kTooManyAttempts;     // "demasiados intentos; espera unos minutos antes de reintentar"
extern const Error kAccessDenied;        // "credenciales incorrectas o acceso rechazado"
extern const Error kNeedCredentials;     // "ingresa tu usuario y contrasena"
extern const Error
    kProfile;  // "no se pudo abrir la credencial DPAPI de este perfil; usa --forget-account y vuelve a entrar"

// Plain errors with their text.
extern const Error kBadAccountAnswer;  // "respuesta de cuentas invalida"
extern const Error kBadStoredKey;      // "clave de cuenta invalida; usar --forget-account para introducir otra"

}  // namespace alpha::errors

namespace alpha::launcher {

inline constexpr std::string_view kEnrollPath = "/v1/enroll";
inline constexpr std::string_view kGrantPath = "/v1/grant";
// The most answer bytes parsed; one more is read to tell a longer answer.
inline constexpr std::size_t kMaxAnswerBytes = 1024;

// The request bodies, as views of the caller's buffers (no copy of a secret is made
// until the body is encoded, and that copy is zeroed).
struct EnrollBody {
  std::string_view Username;
  std::string_view Password;
  int64_t LauncherVersion = 0;  // the launcher's build number
};
struct GrantBody {
  std::span<const uint8_t> Key;
  int64_t LauncherVersion = 0;
};
using AccountBody = std::variant<EnrollBody, GrantBody>;

// A new HTTPS client for config's service: "spki" trust (or empty) pins SPKI, "pki"
// uses the system's roots; the time limits and sizes of AccountHTTPOptions, with env's
// clock.
Result<std::unique_ptr<AccountHTTP>> accountClient(platform::Env& env, const Config& config);

// One POST of body to ServiceURL + path. Returns a new buffer with the answer's device
// key (deviceKey) or grant, which the caller owns and zeroes. Errors: validateService's,
// errors::kPinMismatch, errors::kServiceUnavailable (no answer: network, time limit,
// redirect, another certificate fault, cancellation), errors::kUpdateRequired (426),
// errors::kTooManyAttempts (429), errors::kAccessDenied (any other status, or a refused
// enrollment answer), errors::kBadAccountAnswer (over kMaxAnswerBytes, unreadable, or a
// refused grant answer).
Result<Bytes> accountRequest(platform::Env& env, const Context& ctx, std::string_view path, const AccountBody& body,
                             bool deviceKey, const Config& config);

// Cleans the typed credentials (alphaplan::CleanCredentials), enrolls the device and
// stores the key with saveDevice. Nothing is stored when the request fails.
Error enrollDevice(platform::Env& env, const Context& ctx, std::string_view user, std::string_view password,
                   const Config& config, const DeviceStore& store, int64_t launcherVersion);

// The grant for key, as a new buffer the caller owns and zeroes. A key not in the
// account key format fails with errors::kBadStoredKey before anything is sent.
Result<Bytes> fetchGrantContext(platform::Env& env, const Context& ctx, std::span<const uint8_t> key,
                                const Config& config, int64_t launcherVersion);

// Receives the launch parameters (the grant's digits, " 0 alpha:" and the server IP; a
// secret, zeroed after the call returns) and their logged form ("<grant> 0 alpha:" and
// the IP).
using LaunchFunc = std::function<Error(std::span<uint8_t> params, std::string_view logged)>;

// Exchanges key for a grant and calls launch once with the parameters built from it.
// Returns the grant exchange's error (launch is then not called) or launch's.
Error withAccountGrantContext(platform::Env& env, const Context& ctx, std::span<const uint8_t> key,
                              const LaunchFunc& launch, const Config& config, int64_t launcherVersion);

}  // namespace alpha::launcher
