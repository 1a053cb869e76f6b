/*
 * Serves files to tests over HTTPS in one of two ways. Elsewhere than on Windows, each TestOrigin
 * runs an OriginServer in its own process over a temporary root, and faults and counters are plain
 * calls on it. On Windows the server is a separate program found through an environment variable,
 * and the two sides talk through files in a shared folder: ports and counters are read from there,
 * faults are written there. Both ways place content through local and write, so tests publish the
 * same way on either platform.
 */
#include "support/test_origin.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/temp_dir.h"

#ifdef _WIN32
#include <process.h>
#endif

namespace alpha::testing {

namespace fs = std::filesystem;

TestOrigin::TestOrigin() {
#ifndef _WIN32
  served_ = std::make_unique<TempDir>();
  root_ = served_->path();
  server_ = std::make_shared<OriginServer>(OriginServer::Options{.Root = root_});
  origin_ = server_->origin();
  ca_ = server_->caFile();
#else
  const char* env = std::getenv("ALPHA_TEST_ORIGIN_DIR");
  if (env == nullptr || *env == 0) {
    // Without an origin the constructor does not throw: it records the reason and returns early,
    // leaving root_, origin_ and ca_ empty.
    reason_ = "no test origin fixture for this test program (ALPHA_ORIGIN_TESTS)";
    return;
  }
  // The fixture names a host path; Wine shows the host's root as drive Z:.
  const fs::path dir = fs::path("Z:" + std::string(env)).make_preferred();
  std::ifstream state(dir / "state.txt");
  std::string line;
  while (std::getline(state, line)) {
    // Each line is NAME=VALUE, split at the first '=', so a value may contain one; lines without
    // it are skipped.
    const size_t eq = line.find('=');
    if (eq != std::string::npos) ports_[line.substr(0, eq)] = line.substr(eq + 1);
  }
  if (!ports_.contains("port")) {
    reason_ = "the test origin in " + dir.string() + " is not running";
    return;
  }
  shared_ = dir;
  static std::atomic<int> instances{0};
  // Process id and instance number, as in "faults-1234-0.txt", keep test programs and origins that
  // share the folder from overwriting each other's faults.
  faultsFile_ = "faults-" + std::to_string(_getpid()) + "-" + std::to_string(instances++) + ".txt";
  root_ = dir / "root";
  ca_ = dir / "ca.pem";
  // Reached by name: Wine's WinHTTP does not match certificates for IP addresses.
  origin_ = "https://localhost:" + ports_["port"];
#endif
}

TestOrigin::~TestOrigin() {
#ifdef _WIN32
  // The faults file exists only once setFault has run; removing it ends this instance's faults in
  // the shared folder.
  if (!faults_.empty()) {
    std::error_code ignored;
    fs::remove(shared_ / faultsFile_, ignored);
  }
#endif
}

std::string TestOrigin::url(std::string_view path) const { return origin_ + std::string(path); }

std::string TestOrigin::url(std::string_view path, std::string_view host) const {
#ifndef _WIN32
  return server_->url(path, host);
#else
  auto port = ports_.find("port");
  return "https://" + std::string(host) + ":" + port->second + std::string(path);
#endif
}

std::string TestOrigin::brokenURL(LeafKind leaf, std::string_view path) {
#ifndef _WIN32
  // The server for each kind starts at its first use and is kept, so later calls reuse its port
  // and its request counts; it serves the same root as the main one.
  auto& server = broken_[leaf];
  if (!server) server = std::make_shared<OriginServer>(OriginServer::Options{.Root = root_, .Leaf = leaf});
  return server->url(path, "localhost");
#else
  const char* name = leaf == LeafKind::Expired        ? "expired_port"
                     : leaf == LeafKind::WrongName    ? "wrong_name_port"
                     : leaf == LeafKind::NoServerAuth ? "no_server_auth_port"
                     : leaf == LeafKind::Untrusted    ? "untrusted_port"
                                                      : "port";
  auto port = ports_.find(name);
  if (port == ports_.end()) throw std::runtime_error(std::string("the test origin has no ") + name);
  return "https://localhost:" + port->second + std::string(path);
#endif
}

fs::path TestOrigin::local(std::string_view path) const {
  fs::path p = root_;
  for (size_t from = 0; from < path.size();) {
    size_t cut = path.find('/', from);
    if (cut == std::string_view::npos) cut = path.size();
    // Empty pieces are skipped, so "/a//b" gives root_/a/b. Appending a piece with its leading
    // slash would replace root_ instead of extending it. The u8string makes the bytes count as
    // UTF-8 whatever the system's code page.
    if (cut > from) p /= fs::path(std::u8string(path.begin() + from, path.begin() + cut));
    from = cut + 1;
  }
  return p;
}

fs::path TestOrigin::folder(std::string_view name) const {
  fs::path p = local(name);
  std::error_code ec;
  // A failed removal is ignored here. An empty name, or "/", means the root itself, so it would
  // clear everything served.
  fs::remove_all(p, ec);
  fs::create_directories(p);
  return p;
}

void TestOrigin::write(std::string_view path, std::string_view content) const {
  const fs::path p = local(path);
  fs::create_directories(p.parent_path());
  fs::path tmp = p;
  tmp += ".writing";
  {
    // Written under a temporary name and then renamed, so a request never meets half a file. The
    // inner block closes the stream first, which flushes it and lets Windows rename the file.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + tmp.string());
  }
  fs::rename(tmp, p);
}

void TestOrigin::remove(std::string_view path) const {
  // Removing a path that is not there is no error.
  std::error_code ec;
  fs::remove(local(path), ec);
}

UpdateHTTPOptions TestOrigin::httpOptions() const {
  UpdateHTTPOptions options;
  options.ExtraCAFile = ca_.string();
  return options;
}

#ifndef _WIN32

void TestOrigin::setFault(std::string_view path, const OriginFault& fault) {
  server_->setFault(std::string(path), fault);
}

int TestOrigin::requests(std::string_view path) const { return server_->requests(std::string(path)); }

int TestOrigin::connections() const { return server_->connections(); }

std::optional<int> TestOrigin::brokenRequests(LeafKind leaf, std::string_view path) const {
  auto server = broken_.find(leaf);
  // No server is started just to count: a kind brokenURL was never asked for has had no requests.
  if (server == broken_.end()) return 0;
  return server->second->requests(std::string(path));
}

#else

namespace {

std::string readShared(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// One line of the origin program's faults file: PATH, then a word for each part of the
// fault that differs from the default.
std::string faultLine(std::string_view path, const OriginFault& f) {
  // For example, path "/a" with Statuses {503, 200} and TruncateAt 10 gives "/a status=503,200
  // truncate=10".
  std::string line(path);
  auto word = [&line](const std::string& w) { line += " " + w; };
  if (!f.Statuses.empty()) {
    std::string list;
    for (int s : f.Statuses) list += (list.empty() ? "" : ",") + std::to_string(s);
    word("status=" + list);
  }
  if (f.RedirectStatus != 0) word("redirect=" + std::to_string(f.RedirectStatus));
  if (!f.Location.empty()) word("location=" + f.Location);
  if (f.Gzip) word("gzip");
  // Zero is a real value for this field, so a negative number stands for unset; the same holds for
  // truncate, stall-after and range-total.
  if (f.ContentLength >= 0) word("length=" + std::to_string(f.ContentLength));
  if (f.TruncateAt >= 0) word("truncate=" + std::to_string(f.TruncateAt));
  if (f.ExtraBytes != 0) word("extra=" + std::to_string(f.ExtraBytes));
  if (f.Chunked) word("chunked");
  if (f.StallAfter >= 0) word("stall-after=" + std::to_string(f.StallAfter));
  if (f.StallHeader) word("stall-header");
  if (f.StallFor.count() != 0) word("stall-ms=" + std::to_string(f.StallFor.count()));
  if (f.TrickleEvery.count() != 0) word("trickle-ms=" + std::to_string(f.TrickleEvery.count()));
  if (f.HeaderPadding != 0) word("header-padding=" + std::to_string(f.HeaderPadding));
  if (f.IgnoreRange) word("ignore-range");
  if (f.RangeTotal >= 0) word("range-total=" + std::to_string(f.RangeTotal));
  for (const auto& [name, value] : f.Headers) word("header=" + name + ":" + value);
  return line + "\n";
}

}  // namespace

void TestOrigin::writeShared(std::string_view name, std::string_view content) const {
  // Replaced in one step: the origin program reads these files at every request.
  const fs::path p = shared_ / fs::path(std::string(name));
  fs::path tmp = p;
  tmp += ".writing";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + tmp.string());
  }
  fs::rename(tmp, p);
}

void TestOrigin::setFault(std::string_view path, const OriginFault& fault) {
  faults_.insert_or_assign(std::string(path), fault);
  std::string text;
  // The file is rewritten whole from faults_, so faults on other paths stay in force and a second
  // fault on one path replaces the first.
  for (const auto& [p, f] : faults_) text += faultLine(p, f);
  writeShared(faultsFile_, text);
}

int TestOrigin::requests(std::string_view path) const {
  // "COUNT PATH" lines.
  std::istringstream lines(readShared(shared_ / "requests.txt"));
  std::string line;
  while (std::getline(lines, line)) {
    const size_t sp = line.find(' ');
    // Split at the first space, so the path may contain spaces: "3 /a b" counts 3 for "/a b". A
    // path with no line counts 0.
    if (sp != std::string::npos && std::string_view(line).substr(sp + 1) == path) return std::stoi(line.substr(0, sp));
  }
  return 0;
}

// A missing or empty file gives 0.
int TestOrigin::connections() const { return std::atoi(readShared(shared_ / "connections.txt").c_str()); }

// Unknown rather than zero: callers must not read the empty result as a count.
std::optional<int> TestOrigin::brokenRequests(LeafKind, std::string_view) const { return std::nullopt; }

#endif

}  // namespace alpha::testing
