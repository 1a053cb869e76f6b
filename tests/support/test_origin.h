// A real HTTPS origin for tests that run on both targets with one body. On the host it
// is an OriginServer of this process serving a temporary folder; under Wine it is the
// host's alpha-test-origin program, which a ctest fixture started and named in
// ALPHA_TEST_ORIGIN_DIR (list the test program in ALPHA_ORIGIN_TESTS). Without such a
// fixture there is no origin, and the test skips itself with reason().
//
// Under Wine every test program of the fixture shares the served folder: a test keeps
// its files below its own subfolder (folder()), and only documents whose path the
// launcher fixes (such as "/.release.head.json") go to the top, which the tests of one
// program share in turn.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/http.h"
#include "support/origin_server.h"

namespace alpha::testing {

class TempDir;

class TestOrigin {
 public:
  TestOrigin();
  ~TestOrigin();
  TestOrigin(const TestOrigin&) = delete;
  TestOrigin& operator=(const TestOrigin&) = delete;

  // Whether an origin is running; when not, reason() says why (for GTEST_SKIP).
  explicit operator bool() const { return !origin_.empty(); }
  const std::string& reason() const { return reason_; }

  // "https://HOST:PORT", the text to list among the Installer's origins.
  const std::string& origin() const { return origin_; }
  // origin() + path; path starts with "/".
  std::string url(std::string_view path) const;
  // The same URL reached by another host name ("localhost" or "127.0.0.1"; the
  // certificate names both).
  std::string url(std::string_view path, std::string_view host) const;
  // The URL of path on a server of the same files whose certificate is broken as leaf
  // says (reached by "localhost").
  std::string brokenURL(LeafKind leaf, std::string_view path);

  // The folder served at "/".
  const std::filesystem::path& root() const { return root_; }
  // A new, empty folder below root() for one test (a leftover of an earlier run is
  // removed first); served at "/" + name.
  std::filesystem::path folder(std::string_view name) const;
  // Writes the file served at path ("/a/b"), creating its folders; the content is
  // complete before the file appears under its name.
  void write(std::string_view path, std::string_view content) const;
  // Removes the file served at path, if there is one.
  void remove(std::string_view path) const;

  // The update HTTP client settings that trust the origin's certificate.
  UpdateHTTPOptions httpOptions() const;

  // Answers path as fault says from now on, in place of an earlier fault of path. Under
  // Wine the faults reach the origin program through its faults file, which holds the
  // faults of this object only and is emptied again when it goes.
  void setFault(std::string_view path, const OriginFault& fault);
  // The requests the good server counted for path, and the client connections that
  // sent it a request, since it started.
  int requests(std::string_view path) const;
  int connections() const;
  // The requests for path that reached the server behind brokenURL(leaf, ...); none
  // when the origin does not count them (the origin program does not).
  std::optional<int> brokenRequests(LeafKind leaf, std::string_view path) const;

  // The in-process server (faults, request counts); null under Wine.
  OriginServer* server() const { return server_.get(); }

 private:
  std::filesystem::path local(std::string_view path) const;
  // Writes a file of the folder shared with the origin program (Wine only).
  void writeShared(std::string_view name, std::string_view content) const;

  std::string reason_;
  std::string origin_;
  // The folder the origin program shares with this test (Wine only).
  std::filesystem::path shared_;
  // The origin program's ports by name ("port", "expired_port"...; Wine only).
  std::map<std::string, std::string> ports_;
  // The faults set through this object, by path (Wine only).
  std::map<std::string, OriginFault, std::less<>> faults_;
  // This instance's own faults file: the origin program serves the faults of every test
  // program that runs against it at the same time, and one must not clear another's.
  std::string faultsFile_;
  std::filesystem::path root_;
  std::filesystem::path ca_;
  std::unique_ptr<TempDir> served_;
  // Shared, so that the Windows build, which has no OriginServer, never needs its
  // destructor.
  std::shared_ptr<OriginServer> server_;
  std::map<LeafKind, std::shared_ptr<OriginServer>> broken_;
};

}  // namespace alpha::testing
