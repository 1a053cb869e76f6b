// A test update origin: an HTTPS server on 127.0.0.1 (ephemeral port) that serves the
// files of a folder, answers "Range: bytes=N-" requests with 206, and misbehaves on
// request, path by path, in the ways a real origin or network can. It counts requests
// per path and the connections it accepted. The server is host only (cpp-httplib with
// OpenSSL); the Windows tests use OriginFault and LeafKind to tell the host's origin
// program what to do (test_origin.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/test_pki.h"

namespace alpha::testing {

// How one path is answered. The default serves the file normally.
struct OriginFault {
  // Answered in turn, one per request, before the path is served normally; an entry
  // of 200 serves it normally too. {503, 503, 200}: two refusals, then the file.
  std::vector<int> Statuses{};
  // A redirect (301, 302, 307...) to Location; the file is not served.
  int RedirectStatus = 0;
  std::string Location{};
  // The body is sent gzip-compressed with "Content-Encoding: gzip".
  bool Gzip = false;
  // Announce this Content-Length instead of the body's real length; when it is larger
  // the connection closes after the real bytes, when smaller the rest follows anyway.
  int64_t ContentLength = -1;
  // Send only this many bytes of the body, then close the connection (short body).
  int64_t TruncateAt = -1;
  // Send this many bytes ('x') beyond the body (long body).
  int64_t ExtraBytes = 0;
  // No Content-Length: the body goes out in chunks of unannounced length.
  bool Chunked = false;
  // After this many body bytes, hang: for StallFor, or (when zero) until released or
  // the server stops.
  int64_t StallAfter = -1;
  // Hang the same way before the status line and header are sent.
  bool StallHeader = false;
  std::chrono::milliseconds StallFor{0};
  // Send the body one byte per interval.
  std::chrono::milliseconds TrickleEvery{0};
  // Add this many bytes of header values, in fields "X-Padding-N" of at most 1000 bytes
  // each (an oversized header; Wine cuts single lines longer than about 1400 bytes).
  std::size_t HeaderPadding = 0;
  // A "Range" request is answered 200 with the whole file, as by a server that does not
  // do ranges.
  bool IgnoreRange = false;
  // A "Range" request for bytes N- is answered 206 with the file from N on and
  // "Content-Range: bytes N-<size-1>/<RangeTotal>", a total that need not be the file's.
  int64_t RangeTotal = -1;
  // Header fields added to every answer as they are, the body left alone; for example
  // {"Content-Encoding", "gzip"} labels the file's own bytes as compressed. Names and
  // values hold no white space, names no ':' (the Windows faults file is read by words).
  std::vector<std::pair<std::string, std::string>> Headers{};
};

class OriginServer {
 public:
  struct Options {
    // The folder whose files are served; "/a/b" is Root/a/b.
    std::filesystem::path Root{};
    LeafKind Leaf = LeafKind::Good;
    // Defaults to sharedTestPKI().
    const TestPKI* PKI = nullptr;
    // Called for every request, after it was counted and before it is answered.
    std::function<void(const std::string& path)> OnRequest{};
  };

  explicit OriginServer(Options options);
  ~OriginServer();
  OriginServer(const OriginServer&) = delete;
  OriginServer& operator=(const OriginServer&) = delete;

  int port() const;
  // "https://127.0.0.1:PORT"; another host name (for "localhost") when given.
  std::string origin(std::string_view host = "127.0.0.1") const;
  std::string url(std::string_view path, std::string_view host = "127.0.0.1") const;
  // The CA that signed the server's certificate (except for LeafKind::Untrusted).
  const std::filesystem::path& caFile() const;

  void setFault(const std::string& path, OriginFault fault);
  void clearFaults();
  // Wakes every request stalled until released; later stalls wait again.
  void releaseStalls();
  // Blocks until n requests are stalled at once (or the limit passes: false).
  bool waitStalled(int n, std::chrono::milliseconds limit = std::chrono::seconds(30));

  int requests(const std::string& path) const;
  // Distinct client connections that sent at least one request.
  int connections() const;
  // The named header of the last request for path, if it had one.
  std::optional<std::string> lastHeader(const std::string& path, const std::string& name) const;
  // Requests counted per path, for reports.
  std::map<std::string, int> requestCounts() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace alpha::testing
