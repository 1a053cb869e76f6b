// alpha-test-account: the test account service as a process of its own, for the Windows
// tests that run under Wine and reach it over loopback. A ctest fixture starts it before
// them and stops it afterwards:
//
//   alpha-test-account start DIR   serve in the background; returns once it is ready
//   alpha-test-account stop DIR    end the background server of DIR
//   alpha-test-account serve DIR   serve in the foreground (until SIGTERM or SIGINT)
//
// DIR holds everything the tests share with it:
//   state.txt          written once ready: pid=, pin= and other_key_pin= (the
//                      "spki_sha256" of the leaves' key and of the other key), and
//                      NAME_port= for every listener (good, expired, not_yet_valid,
//                      wrong_name, no_server_auth, no_usage, other_key, ip_only,
//                      untrusted, redirect_target)
//   ca.pem             the CA that signed every leaf but the untrusted one
//   answers.txt        the scripted answers, read again whenever it changed, one path a
//                      line: PATH STATUS HOLD_MS LOCATION BODY, LOCATION and BODY in
//                      hex ("-" when empty), HOLD_MS 0 for an answer sent at once
//   received-NAME.txt  what listener NAME received, rewritten whenever it changed: one
//                      request a line, PATH COMPLETE BODY (COMPLETE 1 when the whole
//                      announced body arrived, BODY in hex or "-")
// The server also ends by itself after --max-seconds (default 1800).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/account_service.h"
#include "support/test_pki.h"

namespace fs = std::filesystem;
using alpha::testing::AccountAnswer;
using alpha::testing::AccountListener;
using alpha::testing::AccountService;

namespace {

std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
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

std::string hex(std::string_view s) {
  if (s.empty()) return "-";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::optional<std::string> unhex(const std::string& s) {
  if (s == "-") return std::string();
  if (s.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); i += 2) {
    const int hi = digit(s[i]), lo = digit(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

// Parses answers.txt; a line it cannot read is reported and skipped.
std::map<std::string, AccountAnswer> parseAnswers(const std::string& text) {
  std::map<std::string, AccountAnswer> out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string path, status, hold, location, body;
    if (!(words >> path >> status >> hold >> location >> body)) {
      if (!line.empty()) std::fprintf(stderr, "alpha-test-account: ignoring answer line %s\n", line.c_str());
      continue;
    }
    auto s = number(status);
    auto h = number(hold);
    auto l = unhex(location);
    auto b = unhex(body);
    if (!s || !h || !l || !b) {
      std::fprintf(stderr, "alpha-test-account: ignoring answer line %s\n", line.c_str());
      continue;
    }
    AccountAnswer a;
    a.Status = static_cast<int>(*s);
    a.Hold = *h > 0;
    if (a.Hold) a.HoldFor = std::chrono::milliseconds(*h);
    a.Location = *l;
    a.Body = *b;
    out[path] = a;
  }
  return out;
}

int serve(const fs::path& dir, int maxSeconds) {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  alpha::testing::TestPKI pki;
  writeAtomically(dir / "ca.pem", pki.caPEM());

  std::mutex mu;
  std::string answersText;
  std::map<AccountListener, std::unique_ptr<AccountService>> services;
  for (AccountListener l : alpha::testing::allAccountListeners()) {
    services[l] = std::make_unique<AccountService>(alpha::testing::leafOf(l), &pki);
  }
  // Every record change rewrites the listener's file; every request first reloads the
  // answers when the file changed.
  for (auto& [listener, service] : services) {
    AccountService* s = service.get();
    const AccountListener l = listener;
    s->onRecord([&, s, l] {
      std::lock_guard lock(mu);
      const std::string text = readText(dir / "answers.txt");
      if (text != answersText) {
        answersText = text;
        const auto answers = parseAnswers(text);
        for (auto& [other, o] : services) {
          if (other != AccountListener::RedirectTarget) o->setAnswers(answers);
        }
      }
      std::string record;
      for (const auto& r : s->received()) record += r.Path + " " + (r.Complete ? "1" : "0") + " " + hex(r.Body) + "\n";
      writeAtomically(dir / ("received-" + alpha::testing::listenerName(l) + ".txt"), record);
    });
  }

  std::string state =
      "pid=" + std::to_string(getpid()) + "\npin=" + pki.leafPin() + "\nother_key_pin=" + pki.otherKeyPin() + "\n";
  for (auto& [l, s] : services) state += alpha::testing::listenerName(l) + "_port=" + std::to_string(s->port()) + "\n";
  writeAtomically(dir / "state.txt", state);

  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(maxSeconds);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    timespec limit{static_cast<time_t>(left), 0};
    int sig = sigtimedwait(&stopSignals, nullptr, &limit);
    if (sig == SIGTERM || sig == SIGINT) break;
  }
  std::error_code ec;
  fs::remove(dir / "state.txt", ec);
  for (auto& [l, s] : services) s->onRecord(nullptr);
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
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name == "state.txt" || name == "answers.txt" || name.rfind("received-", 0) == 0) fs::remove(entry.path(), ec);
  }
  pid_t child = fork();
  if (child < 0) {
    std::perror("alpha-test-account: fork");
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
      std::printf("alpha-test-account: serving %s (pid %d)\n", dir.c_str(), static_cast<int>(child));
      return 0;
    }
    int status = 0;
    if (waitpid(child, &status, WNOHANG) == child) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::fprintf(stderr, "alpha-test-account: the server did not start; see %s\n", (dir / "server.log").c_str());
  kill(child, SIGTERM);
  return 1;
}

int stop(const fs::path& dir) {
  auto pid = statePid(dir);
  if (!pid) {
    std::fprintf(stderr, "alpha-test-account: no server running in %s\n", dir.c_str());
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
    std::fprintf(stderr, "usage: alpha-test-account start|stop|serve DIR [--max-seconds N]\n");
    return 2;
  }
  const fs::path dir = fs::absolute(args[1]);
  if (args[0] == "start") return start(dir, maxSeconds);
  if (args[0] == "stop") return stop(dir);
  if (args[0] == "serve") {
    fs::create_directories(dir);
    return serve(dir, maxSeconds);
  }
  std::fprintf(stderr, "alpha-test-account: unknown command %s\n", args[0].c_str());
  return 2;
}
