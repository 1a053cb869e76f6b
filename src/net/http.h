// HTTP as the update engine sees it: one operation, Do, that sends a request and returns
// the status and headers as soon as they arrive, with a body that is read on demand. The
// engine reads at most its limit plus one byte of any body, so bodies stream and are
// never buffered whole. The update HTTP client (newUpdateHTTP) implements it with libcurl
// on Linux and WinHTTP on Windows; tests may stand another transport in its place.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"

namespace alpha {

// A byte source read on demand.
class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to buf.size() bytes into buf and returns how many; 0 means the end of the
  // data (for a non-empty buf). After a failure every further read fails.
  virtual Result<std::size_t> read(std::span<uint8_t> buf) = 0;
};

// A byte source that holds a resource (a connection) until it is closed. Destroying it
// closes it too.
class ReadCloser : public Reader {
 public:
  // Releases the resource; reads after close fail. A second close does nothing.
  virtual Error close() = 0;
};

struct HTTPHeader {
  std::string Name;
  std::string Value;

  bool operator==(const HTTPHeader&) const = default;
};
using HTTPHeaders = std::vector<HTTPHeader>;

// The first value of the named header (names compare without regard to case).
std::optional<std::string> headerValue(const HTTPHeaders& headers, std::string_view name);

struct HTTPRequest {
  std::string Method = "GET";
  std::string URL{};
  // Sent as given, in order ("Cache-Control: no-cache", "Range: bytes=N-").
  HTTPHeaders Header{};
  // Sent with its length when present.
  std::optional<Bytes> Body{};
};

struct HTTPResponse {
  int StatusCode = 0;
  // As received, in order; without "Content-Encoding" and "Content-Length" when the
  // body was decoded on the way (Uncompressed).
  HTTPHeaders Header;
  // The announced length of Body, or -1 when unknown (also after decoding).
  int64_t ContentLength = -1;
  // True when the client asked for a compressed transfer and Body yields the decoded
  // bytes.
  bool Uncompressed = false;
  // Never null in a successful result. Reading it after the request's context ended
  // fails with the context's cause.
  std::unique_ptr<ReadCloser> Body;
};

class HTTPDoer {
 public:
  virtual ~HTTPDoer() = default;
  // Sends the request and waits for the response header. Redirects are never followed:
  // a 3xx answer is returned as a response like any other status. ctx governs the whole
  // exchange, including the reads of the body: when it ends, the pending step fails at
  // once with its cause (recognisable with is()).
  virtual Result<HTTPResponse> Do(const Context& ctx, const HTTPRequest& req) = 0;
};

// Settings of the update HTTP client. The defaults are the product's; tests shrink the
// time limits and add a trust anchor of their own.
struct UpdateHTTPOptions {
  // Name resolution and connection setup.
  std::chrono::milliseconds DialTimeout{std::chrono::seconds(5)};
  // TLS handshake, after the connection is set up.
  std::chrono::milliseconds TLSHandshakeTimeout{std::chrono::seconds(5)};
  // From the moment the request has been sent until the whole response header arrived.
  std::chrono::milliseconds ResponseHeaderTimeout{std::chrono::seconds(30)};
  // The connection rule: one read or write that makes no progress for this long fails
  // the request, however long the request has been running.
  std::chrono::milliseconds IdleTimeout{std::chrono::seconds(30)};
  // The whole request, including reading the body.
  std::chrono::milliseconds Timeout{std::chrono::minutes(30)};
  // Status line and header fields of one response.
  std::size_t MaxResponseHeaderBytes = 8192;
  // Idle connections kept for reuse per origin.
  int MaxIdleConnsPerHost = 8;
  // A PEM file of certificate authorities trusted in addition to the system's store
  // (test servers). Empty in the product.
  std::string ExtraCAFile;
  std::string UserAgent = "NimbarocaAlpha";
};

// The update HTTP client: HTTPS only, HTTP/1.1, TLS 1.2 or newer with the platform's
// certificate verification, no proxy, no redirects, transparent gzip for requests
// without a "Range" or "Accept-Encoding" header, and connections kept alive and shared
// by every thread that uses the client. Fails when the platform's HTTP stack cannot be
// set up or ExtraCAFile cannot be read.
Result<std::shared_ptr<HTTPDoer>> newUpdateHTTP(const UpdateHTTPOptions& options = {});

}  // namespace alpha
