// URL parsing with the rules of Go's net/url Parse, which defined the accepted forms of
// the service and origin addresses: scheme syntax, user information, host with optional
// port, path, raw query (with a flag for a bare "?") and fragment, with the same
// validity checks (control characters, %-escapes, host characters, ports). Hosts are
// held to RFC 3986 a little more strictly than older Go releases: a bracketed host must
// be an IPv6 address and an unbracketed one has at most one ":".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace alpha {

struct Userinfo {
  std::string Username;
  std::string Password;
  bool PasswordSet = false;

  bool operator==(const Userinfo&) const = default;
};

// [scheme:][//[userinfo@]host][/]path[?query][#fragment], or scheme:opaque[?query][#fragment].
struct URL {
  std::string Scheme;            // lower-cased
  std::string Opaque;            // encoded opaque data ("https:host" has Opaque "host")
  std::optional<Userinfo> User;  // decoded user name and password
  std::string Host;              // host or host:port, decoded ("[::1]:443" keeps its brackets)
  std::string Path;              // decoded path
  std::string RawPath;           // encoded path, only when it differs from Path's default encoding
  bool OmitHost = false;         // "scheme:/path": a path without an authority
  bool ForceQuery = false;       // a "?" with nothing after it
  std::string RawQuery;          // encoded query, without "?"
  std::string Fragment;          // decoded fragment, without "#"
  std::string RawFragment;       // encoded fragment, only when it differs from the default encoding

  // Host without its port and without the brackets of an IPv6 literal.
  std::string Hostname() const;
  // The port digits after the host, or "".
  std::string Port() const;

  bool operator==(const URL&) const = default;
};

// Parses an absolute URL or a relative reference. Errors read like Go's:
// parse "<url>": <reason>.
Result<URL> parseURL(std::string_view raw);

}  // namespace alpha
