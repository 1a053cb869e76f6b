// Host only: the Windows tree compiles the support folder as a whole, and has no nginx.
#ifndef _WIN32

#include "support/nginx_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/context.h"
#include "net/http.h"
#include "platform/env.h"

namespace alpha::testing {

namespace fs = std::filesystem;

namespace {

// How long nginx may take to come up, and to go down, before the server gives up on it.
// Bounds on waiting for another program, not expectations of its speed.
constexpr auto kStartLimit = std::chrono::seconds(60);
constexpr auto kStopLimit = std::chrono::seconds(30);

void writeFile(const fs::path& p, const std::string& content, fs::perms mode) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  if (!out) throw std::runtime_error("cannot write " + p.string());
  fs::permissions(p, mode);
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A loopback port nobody listens on right now. nginx binds it a moment later; when
// another program took it in between, the server starts again on another.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int e = errno;
    ::close(fd);
    throw std::runtime_error(std::string("loopback port: ") + std::strerror(e));
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The field as logged: nginx writes "-" for a value that is absent.
std::string unquote(std::string s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  return s == "-" ? std::string() : s;
}

// Started by root, nginx runs its workers as this user and its group rather than as
// root: "user nobody nogroup" on Debian. Empty when the test is not root (the workers
// are then the test's user, as nginx cannot switch).
std::string unprivilegedWorkers() {
  if (::geteuid() != 0) return {};
  const passwd* user = ::getpwnam("nobody");
  if (user == nullptr) throw std::runtime_error("no user \"nobody\" for nginx's workers");
  const group* grp = ::getgrgid(user->pw_gid);
  if (grp == nullptr) throw std::runtime_error("no group for the user \"nobody\"");
  return std::string(user->pw_name) + " " + grp->gr_name;
}

// Lets the workers' user through every folder on the way to dir. A temporary folder that
// another user may not search (mkdtemp makes them 0700) gets search permission for
// others, not listing; a folder elsewhere is never changed: the server refuses to start.
void letWorkersThrough(const fs::path& dir, const std::string& workers) {
  const fs::path temp = fs::weakly_canonical(fs::temp_directory_path());
  auto belowTemp = [&](const fs::path& p) {
    auto [t, q] = std::mismatch(temp.begin(), temp.end(), p.begin(), p.end());
    return t == temp.end() && q != p.end();
  };
  for (fs::path p = fs::weakly_canonical(fs::absolute(dir));; p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) {
      // A folder made later is made by the test, with the test's permissions.
      if (errno != ENOENT) throw std::runtime_error(p.string() + ": " + std::strerror(errno));
    } else if ((st.st_mode & S_IXOTH) == 0) {
      if (!belowTemp(p)) {
        throw std::runtime_error("nginx's workers (" + workers + ") may not pass " + p.string() +
                                 ": serve from a temporary folder or one that others may search");
      }
      fs::permissions(p, fs::perms::others_exec, fs::perm_options::add);
    }
    if (p == p.root_path()) break;
  }
}

// The server block of the operators' guide (tools/nginx/origin.conf) with each
// "@NAME@" replaced by its value; every placeholder must have one.
std::string originServer(const std::map<std::string, std::string>& values) {
  std::string conf = readFile(ALPHA_NGINX_ORIGIN_CONF);
  if (conf.empty()) throw std::runtime_error(std::string("cannot read ") + ALPHA_NGINX_ORIGIN_CONF);
  for (const auto& [name, value] : values) {
    const std::string placeholder = "@" + name + "@";
    for (size_t at = conf.find(placeholder); at != std::string::npos; at = conf.find(placeholder, at + value.size())) {
      conf.replace(at, placeholder.size(), value);
    }
  }
  // A placeholder left outside the comments would reach nginx as a literal.
  std::istringstream lines(conf);
  for (std::string line; std::getline(lines, line);) {
    if (line.substr(0, line.find('#')).find('@') != std::string::npos) {
      throw std::runtime_error(std::string(ALPHA_NGINX_ORIGIN_CONF) + ": no value for " + line);
    }
  }
  return conf;
}

}  // namespace

bool NginxServer::available() { return ::access(std::string(kProgram).c_str(), X_OK) == 0; }

NginxServer::NginxServer(Options options) : options_(std::move(options)) {
  pki_ = options_.PKI != nullptr ? options_.PKI : &sharedTestPKI();
  if (!available()) throw std::runtime_error(std::string(kProgram) + " is not installed");
  if (options_.Workers < 1) options_.Workers = 1;
  const CertAndKey leaf = pki_->leaf(LeafKind::Good);
  writeFile(dir_ / "cert.pem", leaf.CertPEM, fs::perms::owner_read | fs::perms::owner_write);
  writeFile(dir_ / "key.pem", leaf.KeyPEM, fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(dir_ / "temp");
  // They read the served files and write request bodies below temp (the master makes
  // its folders there for them); the master alone reads the key and opens the logs.
  if (const std::string workers = unprivilegedWorkers(); !workers.empty()) {
    letWorkersThrough(options_.Root, workers);
    letWorkersThrough(dir_ / "temp", workers);
  }
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = freePort();
    if (start()) return;
  }
  throw std::runtime_error("nginx found no free loopback port:\n" + errorLog());
}

NginxServer::~NginxServer() { stop(); }

std::string NginxServer::origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::string NginxServer::url(std::string_view path) const { return origin() + std::string(path); }

const fs::path& NginxServer::caFile() const { return pki_->caFile(); }

bool NginxServer::start() {
  const fs::path d = dir_.path();
  // Paths quoted, so that a blank or a semicolon in them cannot end a directive.
  auto q = [](const fs::path& p) {
    std::string quoted(1, '"');
    quoted += p.string();
    quoted += '"';
    return quoted;
  };
  std::ostringstream conf;
  conf << "worker_processes " << options_.Workers << ";\n"
       << "pid " << q(d / "nginx.pid") << ";\n"
       << "lock_file " << q(d / "nginx.lock") << ";\n"
       << "error_log " << q(d / "error.log") << " notice;\n";
  if (const std::string workers = unprivilegedWorkers(); !workers.empty()) conf << "user " << workers << ";\n";
  conf << "events { worker_connections 1024; }\n"
       << "http {\n"
       << "  default_type application/octet-stream;\n"
       << "  client_body_temp_path " << q(d / "temp/body") << ";\n"
       << "  proxy_temp_path " << q(d / "temp/proxy") << ";\n"
       << "  fastcgi_temp_path " << q(d / "temp/fastcgi") << ";\n"
       << "  uwsgi_temp_path " << q(d / "temp/uwsgi") << ";\n"
       << "  scgi_temp_path " << q(d / "temp/scgi") << ";\n"
       << "  log_format alpha '$request_method $uri $status $body_bytes_sent \"$http_range\" "
          "\"$sent_http_content_range\"';\n"
       << "  access_log " << q(d / "access.log") << " alpha;\n"
       << "  sendfile on;\n"
       << "  tcp_nopush on;\n"
       << "  keepalive_requests 100000;\n"
       // As a distribution's nginx.conf may have it: the origin's server block must
       // keep compression off for what it serves.
       << "  gzip on;\n"
       << "  gzip_types *;\n"
       << "  gzip_min_length 1;\n"
       << originServer({{"LISTEN", "127.0.0.1:" + std::to_string(port_)},
                        {"SERVER_NAME", "127.0.0.1"},
                        {"CERT", (d / "cert.pem").string()},
                        {"KEY", (d / "key.pem").string()},
                        {"ROOT", fs::absolute(options_.Root).string()}})
       << "}\n";
  writeFile(d / "nginx.conf", conf.str(), fs::perms::owner_read | fs::perms::owner_write);
  std::error_code ec;
  fs::remove(d / "error.log", ec);

  // Everything the child needs is made before fork: after it, only exec-safe calls.
  const std::string program(kProgram);
  const std::string prefix = d.string() + "/";
  const std::string confPath = (d / "nginx.conf").string();
  const std::string errorPath = (d / "error.log").string();
  const std::string outPath = (d / "stderr.log").string();
  std::vector<std::string> args{program, "-p", prefix, "-c", confPath, "-e", errorPath, "-g", "daemon off;"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();

  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    // A group of its own, so that its workers can be found after the master; and the
    // master goes with the test's thread should the test die without stopping it.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out >= 0) {
      ::dup2(out, STDOUT_FILENO);
      ::dup2(out, STDERR_FILENO);
    }
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  pid_ = pid;

  const auto limit = std::chrono::steady_clock::now() + kStartLimit;
  while (std::chrono::steady_clock::now() < limit) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      const std::string log = errorLog();
      if (log.find("Address already in use") != std::string::npos) return false;
      throw std::runtime_error("nginx exited at its start:\n" + log);
    }
    if (answers()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::string log = errorLog();
  stop();
  throw std::runtime_error("nginx did not answer:\n" + log);
}

// Whether an HTTPS request reaches nginx and gets an answer, whatever its status.
bool NginxServer::answers() const {
  UpdateHTTPOptions o;
  o.ExtraCAFile = caFile().string();
  o.DialTimeout = std::chrono::seconds(2);
  o.TLSHandshakeTimeout = std::chrono::seconds(5);
  o.ResponseHeaderTimeout = std::chrono::seconds(5);
  auto http = platform::systemEnv().newUpdateHTTP(o);
  if (!http) throw std::runtime_error("update HTTP client: " + http.error().text());
  HTTPRequest req;
  req.URL = url("/");
  auto resp = (*http)->Do(background(), req);
  if (!resp) return false;
  ignoreError(resp->Body->close());
  return resp->StatusCode > 0;
}

void NginxServer::stop() {
  if (pid_ <= 0) return;
  // The master ends its workers on TERM and waits for them before it exits itself.
  ::kill(pid_, SIGTERM);
  const auto limit = std::chrono::steady_clock::now() + kStopLimit;
  bool killed = false;
  for (;;) {
    // Not reaped yet: while the master is a zombie its id, and so its group's, stays ours.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno != EINTR) break;
    if (info.si_pid == pid_) break;
    if (!killed && std::chrono::steady_clock::now() >= limit) {
      ::kill(pid_, SIGKILL);
      killed = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A worker left behind by a master that did not wait for it.
  ::kill(-pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

std::string NginxServer::errorLog() const { return readFile(dir_ / "stderr.log") + readFile(dir_ / "error.log"); }

std::vector<NginxServer::Request> NginxServer::accessLog() const {
  std::vector<Request> out;
  std::istringstream lines(readFile(dir_ / "access.log"));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    Request r;
    std::string range, contentRange;
    if (!(fields >> r.Method >> r.Path >> r.Status >> r.BodyBytes >> range)) continue;
    // The Content-Range value holds blanks ("bytes 5-9/10").
    std::getline(fields >> std::ws, contentRange);
    r.Range = unquote(range);
    r.ContentRange = unquote(contentRange);
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<NginxServer::Request> NginxServer::requests(std::string_view path) const {
  std::vector<Request> out;
  for (auto& r : accessLog()) {
    if (r.Path == path) out.push_back(std::move(r));
  }
  return out;
}

}  // namespace alpha::testing

#endif  // _WIN32
