// alpha-test-origin: the test origin as a process of its own, for the Windows tests that
// run under Wine and reach it over loopback. A ctest fixture starts it before them and
// stops it afterwards:
//
//   alpha-test-origin start DIR   serve in the background; returns once it is ready
//   alpha-test-origin stop DIR    end the background server of DIR
//   alpha-test-origin serve DIR   serve in the foreground (until SIGTERM or SIGINT)
//
// DIR holds everything the tests share with it:
//   root/          the files served ("/a/b" is root/a/b); the tests write them
//   faults-*.txt   faults of the main server, one file per test origin object (test
//                  programs run side by side), all read again whenever one changed,
//                  one path a line: PATH [status=503,503,200] [redirect=302 location=URL] [gzip]
//                  [length=N] [truncate=N] [extra=N] [chunked] [stall-after=N]
//                  [stall-header] [stall-ms=N] [trickle-ms=N] [header-padding=N]
//                  [ignore-range] [range-total=N] [header=NAME:VALUE]...
//   requests.txt   "COUNT PATH" per requested path, rewritten at every request
//   connections.txt  the number of client connections that sent a request
//   ca.pem         the CA the tests trust
//   state.txt      written once ready: pid=, port= (the main server, certificate for
//                  localhost and 127.0.0.1) and expired_port=, wrong_name_port=,
//                  no_server_auth_port=, untrusted_port= (the same files, broken
//                  certificates)
// The server also ends by itself after --max-seconds (default 1800), so that a fixture
// that never ran its cleanup leaves nothing behind for long.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/origin_server.h"
#include "support/test_pki.h"

namespace fs = std::filesystem;
using alpha::testing::LeafKind;
using alpha::testing::OriginFault;
using alpha::testing::OriginServer;

namespace {

std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The faults of every test program using the origin: each writes its own
// "faults-*.txt", so that programs running side by side keep theirs.
std::string readFaults(const fs::path& dir) {
  std::vector<fs::path> files;
  std::error_code err;
  for (const auto& entry : fs::directory_iterator(dir, err)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("faults-") && name.ends_with(".txt")) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  std::string text;
  for (const fs::path& f : files) text += readText(f);
  return text;
}

void writeAtomically(const fs::path& p, const std::string& text) {
  fs::path tmp = p;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::error_code ec;
  fs::rename(tmp, p, ec);
}

std::optional<long long> number(const std::string& s) {
  if (s.empty()) return std::nullopt;
  long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Parses the faults files' lines; a line it cannot read is reported and skipped.
std::map<std::string, OriginFault> parseFaults(const std::string& text) {
  std::map<std::string, OriginFault> out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string path;
    if (!(words >> path) || path[0] == '#') continue;
    OriginFault f;
    std::string word;
    bool ok = true;
    while (ok && words >> word) {
      auto eq = word.find('=');
      std::string key = word.substr(0, eq);
      std::string value = eq == std::string::npos ? "" : word.substr(eq + 1);
      auto n = number(value);
      if (key == "gzip") {
        f.Gzip = true;
      } else if (key == "stall-header") {
        f.StallHeader = true;
      } else if (key == "chunked") {
        f.Chunked = true;
      } else if (key == "ignore-range") {
        f.IgnoreRange = true;
      } else if (key == "location") {
        f.Location = value;
      } else if (key == "header") {
        // header=NAME:VALUE
        const auto colon = value.find(':');
        ok = colon != std::string::npos && colon > 0;
        if (ok) f.Headers.emplace_back(value.substr(0, colon), value.substr(colon + 1));
      } else if (key == "status") {
        std::istringstream items(value);
        std::string item;
        while (ok && std::getline(items, item, ',')) {
          auto s = number(item);
          ok = s.has_value();
          if (ok) f.Statuses.push_back(static_cast<int>(*s));
        }
      } else if (!n) {
        ok = false;
      } else if (key == "redirect") {
        f.RedirectStatus = static_cast<int>(*n);
      } else if (key == "length") {
        f.ContentLength = *n;
      } else if (key == "truncate") {
        f.TruncateAt = *n;
      } else if (key == "extra") {
        f.ExtraBytes = *n;
      } else if (key == "stall-after") {
        f.StallAfter = *n;
      } else if (key == "stall-ms") {
        f.StallFor = std::chrono::milliseconds(*n);
      } else if (key == "trickle-ms") {
        f.TrickleEvery = std::chrono::milliseconds(*n);
      } else if (key == "header-padding") {
        f.HeaderPadding = static_cast<std::size_t>(*n);
      } else if (key == "range-total") {
        f.RangeTotal = *n;
      } else {
        ok = false;
      }
    }
    if (!ok) {
      std::fprintf(stderr, "alpha-test-origin: ignoring fault line %s\n", line.c_str());
      continue;
    }
    out[path] = f;
  }
  return out;
}

std::optional<pid_t> statePid(const fs::path& dir);

int serve(const fs::path& dir, int maxSeconds) {
  // Signals are taken by sigtimedwait below, never by a server thread.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  const fs::path root = dir / "root";
  const fs::path requestsFile = dir / "requests.txt";
  const fs::path connectionsFile = dir / "connections.txt";
  fs::create_directories(root);
  alpha::testing::TestPKI pki;
  writeAtomically(dir / "ca.pem", pki.caPEM());

  std::mutex mu;
  std::string faultsText;
  OriginServer* mainServer = nullptr;
  auto onRequest = [&](const std::string&) {
    std::lock_guard lock(mu);
    std::string text = readFaults(dir);
    if (text != faultsText) {
      faultsText = text;
      mainServer->clearFaults();
      for (auto& [path, fault] : parseFaults(text)) mainServer->setFault(path, fault);
    }
    std::string counts;
    for (const auto& [path, n] : mainServer->requestCounts()) counts += std::to_string(n) + " " + path + "\n";
    writeAtomically(requestsFile, counts);
    writeAtomically(connectionsFile, std::to_string(mainServer->connections()) + "\n");
  };

  OriginServer main({.Root = root, .Leaf = LeafKind::Good, .PKI = &pki, .OnRequest = onRequest});
  {
    std::lock_guard lock(mu);
    mainServer = &main;
  }
  OriginServer expired({.Root = root, .Leaf = LeafKind::Expired, .PKI = &pki});
  OriginServer wrongName({.Root = root, .Leaf = LeafKind::WrongName, .PKI = &pki});
  OriginServer noServerAuth({.Root = root, .Leaf = LeafKind::NoServerAuth, .PKI = &pki});
  OriginServer untrusted({.Root = root, .Leaf = LeafKind::Untrusted, .PKI = &pki});

  std::string state = "pid=" + std::to_string(getpid()) + "\n" + "port=" + std::to_string(main.port()) + "\n" +
                      "expired_port=" + std::to_string(expired.port()) + "\n" +
                      "wrong_name_port=" + std::to_string(wrongName.port()) + "\n" +
                      "no_server_auth_port=" + std::to_string(noServerAuth.port()) + "\n" +
                      "untrusted_port=" + std::to_string(untrusted.port()) + "\n";
  writeAtomically(dir / "state.txt", state);

  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(maxSeconds);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    timespec limit{static_cast<time_t>(left), 0};
    int sig = sigtimedwait(&stopSignals, nullptr, &limit);
    if (sig == SIGTERM || sig == SIGINT) break;
  }
  // Only its own: a server left over from an earlier run that ends by itself must not
  // take away the state of the one serving now.
  if (statePid(dir) == getpid()) {
    std::error_code ec;
    fs::remove(dir / "state.txt", ec);
  }
  return 0;
}

std::optional<pid_t> statePid(const fs::path& dir) {
  std::istringstream lines(readText(dir / "state.txt"));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("pid=", 0) == 0) {
      if (auto n = number(line.substr(4))) return static_cast<pid_t>(*n);
    }
  }
  return std::nullopt;
}

int start(const fs::path& dir, int maxSeconds) {
  fs::create_directories(dir);
  std::error_code ec;
  for (const char* name : {"state.txt", "requests.txt", "connections.txt"}) fs::remove(dir / name, ec);
  std::vector<fs::path> faults;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (entry.path().filename().string().starts_with("faults-")) faults.push_back(entry.path());
  }
  for (const fs::path& f : faults) fs::remove(f, ec);
  fs::remove_all(dir / "root", ec);
  pid_t child = fork();
  if (child < 0) {
    std::perror("alpha-test-origin: fork");
    return 1;
  }
  if (child == 0) {
    // Detached from the fixture's pipes, or ctest would wait for it.
    setsid();
    int null = open("/dev/null", O_RDWR);
    int log = open((dir / "server.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(null, 0);
    dup2(log >= 0 ? log : null, 1);
    dup2(log >= 0 ? log : null, 2);
    _exit(serve(dir, maxSeconds));
  }
  for (int i = 0; i < 600; ++i) {
    if (statePid(dir) == child) {
      std::printf("alpha-test-origin: serving %s (pid %d)\n", dir.c_str(), static_cast<int>(child));
      return 0;
    }
    int status = 0;
    if (waitpid(child, &status, WNOHANG) == child) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::fprintf(stderr, "alpha-test-origin: the server did not start; see %s\n", (dir / "server.log").c_str());
  kill(child, SIGTERM);
  return 1;
}

int stop(const fs::path& dir) {
  auto pid = statePid(dir);
  if (!pid) {
    std::fprintf(stderr, "alpha-test-origin: no server running in %s\n", dir.c_str());
    return 0;
  }
  if (kill(*pid, SIGTERM) != 0) return 0;
  for (int i = 0; i < 400 && kill(*pid, 0) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  int maxSeconds = 1800;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--max-seconds") {
      if (auto n = number(args[i + 1])) maxSeconds = static_cast<int>(*n);
      args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i) + 2);
      break;
    }
  }
  if (args.size() != 2) {
    std::fprintf(stderr, "usage: alpha-test-origin start|stop|serve DIR [--max-seconds N]\n");
    return 2;
  }
  const fs::path dir = fs::absolute(args[1]);
  if (args[0] == "start") return start(dir, maxSeconds);
  if (args[0] == "stop") return stop(dir);
  if (args[0] == "serve") {
    fs::create_directories(dir);
    return serve(dir, maxSeconds);
  }
  std::fprintf(stderr, "alpha-test-origin: unknown command %s\n", args[0].c_str());
  return 2;
}
