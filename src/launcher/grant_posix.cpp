// The grant entry on POSIX hosts: the standard streams, through their descriptors.
#include <cerrno>
#include <termios.h>
#include <unistd.h>

#include "launcher/grant.h"

namespace alpha {

namespace {

class FdInput final : public GrantInput {
 public:
  explicit FdInput(int fd) : fd_(fd) {}
  Result<std::size_t> read(std::span<uint8_t> buf) override {
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return fail(errnoError(errno, "read"));
    }
  }

 private:
  int fd_;
};

class FdOutput final : public GrantOutput {
 public:
  explicit FdOutput(int fd) : fd_(fd) {}
  void write(std::string_view text) override {
    while (!text.empty()) {
      ssize_t n = ::write(fd_, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
};

}  // namespace

// The host has no separate console: both forms use the standard streams. A terminal
// gets its echo switched off as a console would; the console form insists on one.
Result<Bytes> receiveGrant(bool grantStdin, Clock& clock) {
  termios saved{};
  bool restore = false;
  if (tcgetattr(STDIN_FILENO, &saved) == 0) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    if (tcsetattr(STDIN_FILENO, TCSANOW, &quiet) != 0) return fail(errors::kGrantEchoOff);
    restore = true;
  } else if (!grantStdin) {
    return fail(errors::kGrantNoConsole);
  }
  FdOutput out(STDOUT_FILENO);
  Result<Bytes> grant =
      readGrant(std::make_shared<FdInput>(STDIN_FILENO), out, grantStdin ? 1 : 3, kGrantTimeLimit, clock);
  if (restore) tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  return grant;
}

}  // namespace alpha
