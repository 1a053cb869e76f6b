// alpha.ini: the launcher's one configuration file, beside the executable. It names the
// game server, the identity mode and, in account mode, how the account service is
// reached and trusted. Parsing is strict and stops at the first error.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace alpha {

namespace errors {
// The account service's key does not match its pin (also returned by the account
// client when the server presents another key).
extern const Error kPinMismatch;  // "certificado del servicio: pin SPKI incorrecto; contacta al administrador"
}  // namespace errors

// The parsed alpha.ini. A plain value; nothing in it is secret.
struct Config {
  std::string IP = "127.0.0.1";  // server_ip
  std::string Sesskey = "9274";  // sesskey; always empty after parsing in grant and account mode
  std::string MAC = "0";         // mac
  std::string Mode;              // "fixture", "grant", "account"; empty behaves as "fixture"
  std::string ServiceURL;        // service_url: https origin of the account service
  std::string SPKI;              // spki_sha256: hex SHA-256 pin of the service's public key
  std::string Trust;             // trust: "spki" or "pki"; empty means "spki"
  std::string LegacySPKI;        // legacy_spki_sha256: pin of an earlier service key

  bool operator==(const Config&) const = default;
};

// Parses the bytes of alpha.ini (a leading UTF-8 byte order mark is skipped).
Result<Config> parseConfig(std::string_view bytes);

// Nil, or the error of the first service rule the record breaks.
Error validateService(const Config& c);

// True for a usable IPv4 literal in canonical dotted-decimal form: not 0.0.0.0, not
// multicast, not 255.255.255.255; no port, zone or IPv6 form.
bool ipv4(std::string_view text);

}  // namespace alpha
