// nginx as a test's own static HTTPS origin: a real web server, not ours, in front of a
// published origin folder. It runs as a child process of the test on a free loopback
// port, with its configuration, logs, pid file and temporary folders in a temporary
// folder of its own and a certificate of the test PKI, so nothing of the machine's nginx
// setup is read or touched; started by root, it runs its workers as "nobody". nginx
// answers "Range: bytes=N-" with 206 by itself, and its access log tells what it
// answered. Host only.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.h"
#include "support/test_pki.h"

namespace alpha::testing {

class NginxServer {
 public:
  static constexpr std::string_view kProgram = "/usr/sbin/nginx";

  struct Options {
    // The folder served at "/": "/a/b" is Root/a/b.
    std::filesystem::path Root{};
    // Defaults to sharedTestPKI(); its CA signs the server's certificate.
    const TestPKI* PKI = nullptr;
    // nginx worker processes.
    int Workers = 1;
  };

  // One line of the access log.
  struct Request {
    std::string Method;
    std::string Path;
    int Status = 0;
    int64_t BodyBytes = 0;
    // The request's "Range" header and the answer's "Content-Range", empty when absent.
    std::string Range;
    std::string ContentRange;
  };

  // Whether nginx is installed (tests without it skip themselves).
  static bool available();

  // Starts nginx and returns once it answers HTTPS requests. Throws std::runtime_error
  // with nginx's own error log when it does not start.
  explicit NginxServer(Options options);
  // Stops nginx and waits until its master and worker processes have exited.
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  int port() const { return port_; }
  // "https://127.0.0.1:PORT".
  std::string origin() const;
  // origin() + path; path starts with "/".
  std::string url(std::string_view path) const;
  // The CA file to trust for this server.
  const std::filesystem::path& caFile() const;

  // Every request nginx has logged so far, oldest first.
  std::vector<Request> accessLog() const;
  // The requests for path among them.
  std::vector<Request> requests(std::string_view path) const;

 private:
  // Starts nginx once on port_; false when the port was taken meanwhile.
  bool start();
  bool answers() const;
  void stop();
  std::string errorLog() const;

  Options options_;
  const TestPKI* pki_;
  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace alpha::testing
