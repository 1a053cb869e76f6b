// HTTPS to the account service: one POST of a secret JSON body per client, with the
// server's certificate either pinned by the SHA-256 of its public key ("spki" trust) or
// validated by the platform against the system's roots ("pki" trust).
//
// The body holds a password or an account key, so it leaves the process only after the
// server's certificate has passed every check: on Linux the checks run inside the TLS
// handshake (an OpenSSL verify callback), on Windows the request goes out without its
// body, the checks run on the server's certificate, and only then is the body written.
// A server that fails a check never receives a byte of the body.
//
// Linux: account_http_curl_posix.cpp (libcurl, OpenSSL). Windows:
// account_http_winhttp_windows.cpp (WinHTTP and the CryptoAPI, loaded at first use).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace alpha {

namespace errors {
// The results of the "spki" checks, in the order they run (account_checks.h). Each is a
// plain error of its own; the first names the pin, the others the certificate.
extern const Error kCertPin;      // "certificado del servicio: pin SPKI incorrecto; contacta al administrador"
extern const Error kCertExpired;  // "certificado fuera de vigencia"
extern const Error kCertName;     // "certificado con nombre incorrecto"
extern const Error kCertUsage;    // "certificado sin serverAuth"
// The service answered with a redirect (3xx); it is never followed.
extern const Error kRedirectRefused;  // "redirect rechazado"
}  // namespace errors

enum class AccountTrust {
  SPKI,  // the leaf's public key must match Pin; the platform's chain and name checks are off
  PKI,   // the platform's ordinary validation, no pin
};

struct AccountHTTPOptions {
  AccountTrust Trust = AccountTrust::SPKI;
  // SHA-256 of the leaf's DER SubjectPublicKeyInfo. Anything but 32 bytes never matches.
  Bytes Pin;
  // The time the certificate's validity is checked against, and the clock of the
  // request's time limit. Required.
  Clock* TimeSource = nullptr;
  // The whole request, connection and handshake included.
  std::chrono::milliseconds Timeout{std::chrono::seconds(8)};
  // A last limit in real time on Linux, should the clock's limit never end the request;
  // zero: Timeout and one second more. A test that must see the clock's limit or the
  // caller's cancellation end the request on their own sets it far out.
  std::chrono::milliseconds RealTimeBackstop{0};
  // The TLS handshake, once the connection is up.
  std::chrono::milliseconds TLSHandshakeTimeout{std::chrono::seconds(4)};
  // Status line and header fields of the response.
  std::size_t MaxResponseHeaderBytes = 8192;
  // The most body bytes kept; a longer body is cut there (the caller sees a body of
  // exactly this length and knows it was too long when its own limit is smaller).
  std::size_t MaxBodyBytes = 1025;
  // "pki" only: a PEM file of certificate authorities trusted beside the system's
  // (Linux test servers). Empty in the product.
  std::string ExtraCAFile;
};

// The answer of one POST. Body is secret (an account key or a grant): it is zeroed when
// the response goes.
struct AccountResponse {
  AccountResponse() = default;
  AccountResponse(AccountResponse&&) = default;
  AccountResponse& operator=(AccountResponse&& other) {
    wipe(Body);
    StatusCode = other.StatusCode;
    Body = std::move(other.Body);
    BodyError = std::move(other.BodyError);
    return *this;
  }
  ~AccountResponse() { wipe(Body); }

  int StatusCode = 0;
  // At most MaxBodyBytes bytes of the body.
  Bytes Body;
  // Set when the body could not be read to its end (or to MaxBodyBytes).
  Error BodyError;
};

class AccountHTTP {
 public:
  virtual ~AccountHTTP() = default;
  // Sends body to url (an https URL) as POST with "Content-Type: application/json",
  // over a new connection that is closed afterwards. Fails when the connection, the
  // handshake or a certificate check fails (with kCertPin, kCertExpired, kCertName or
  // kCertUsage in "spki" trust, recognisable with is()), on a redirect answer
  // (kRedirectRefused), when a time limit passes, or when ctx ends (its cause). The
  // caller keeps body and zeroes it; no copy of it outlives the call.
  virtual Result<AccountResponse> post(const Context& ctx, std::string_view url, std::span<const uint8_t> body) = 0;
};

// A new client for one request. Fails when the platform's HTTP stack cannot be set up or
// ExtraCAFile cannot be read.
Result<std::unique_ptr<AccountHTTP>> newAccountHTTP(const AccountHTTPOptions& options);

}  // namespace alpha
