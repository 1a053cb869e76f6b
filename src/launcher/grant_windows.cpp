#include <windows.h>

#include "launcher/grant.h"

namespace alpha {

namespace {

class HandleInput final : public GrantInput {
 public:
  HandleInput(HANDLE h, bool owned) : h_(h), owned_(owned) {}
  ~HandleInput() override {
    if (owned_) CloseHandle(h_);
  }
  HandleInput(const HandleInput&) = delete;
  HandleInput& operator=(const HandleInput&) = delete;

  Result<std::size_t> read(std::span<uint8_t> buf) override {
    DWORD n = 0;
    if (!ReadFile(h_, buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr)) {
      const DWORD code = GetLastError();
      // The writer of a pipe went away: that is the end of the input.
      if (code == ERROR_BROKEN_PIPE) return 0;
      return fail(win32Error(code, "ReadFile"));
    }
    return static_cast<std::size_t>(n);
  }

 private:
  HANDLE h_;
  bool owned_;
};

class HandleOutput final : public GrantOutput {
 public:
  explicit HandleOutput(HANDLE h) : h_(h) {}
  void write(std::string_view text) override {
    while (!text.empty()) {
      DWORD n = 0;
      if (!WriteFile(h_, text.data(), static_cast<DWORD>(text.size()), &n, nullptr) || n == 0) return;
      text.remove_prefix(n);
    }
  }

 private:
  HANDLE h_;
};

// Undoes the set-up on every way out, in this order: console mode, "CONOUT$", "CONIN$".
struct ConsoleSetup {
  HANDLE conin = INVALID_HANDLE_VALUE;
  HANDLE conout = INVALID_HANDLE_VALUE;
  HANDLE modeHandle = nullptr;
  DWORD savedMode = 0;
  bool restoreMode = false;

  ~ConsoleSetup() {
    if (restoreMode) SetConsoleMode(modeHandle, savedMode);
    if (conout != INVALID_HANDLE_VALUE) CloseHandle(conout);
    if (conin != INVALID_HANDLE_VALUE) CloseHandle(conin);
  }
};

}  // namespace

Result<Bytes> receiveGrant(bool grantStdin, Clock& clock) {
  ConsoleSetup setup;
  HANDLE in = nullptr;
  HANDLE out = nullptr;
  int attempts = 0;
  if (grantStdin) {
    // The standard streams belong to the process: used, never closed.
    in = GetStdHandle(STD_INPUT_HANDLE);
    out = GetStdHandle(STD_OUTPUT_HANDLE);
    attempts = 1;
  } else {
    if (!AttachConsole(ATTACH_PARENT_PROCESS)) (void)AllocConsole();
    setup.conin = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (setup.conin == INVALID_HANDLE_VALUE) return fail(errors::kGrantConsoleOpen);
    setup.conout =
        CreateFileW(L"CONOUT$", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (setup.conout == INVALID_HANDLE_VALUE) return fail(errors::kGrantConsoleOpen);
    in = setup.conin;
    out = setup.conout;
    attempts = 3;
  }

  DWORD mode = 0;
  if (GetConsoleMode(in, &mode)) {
    if (!SetConsoleMode(in, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT))) return fail(errors::kGrantEchoOff);
    setup.modeHandle = in;
    setup.savedMode = mode;
    setup.restoreMode = true;
  } else if (!grantStdin) {
    return fail(errors::kGrantNoConsole);
  }

  // A reading task abandoned at the time-out may still be blocked on the input when
  // "CONIN$" is closed here; it reads through its own duplicate of the handle, so it
  // never reads from a closed (or reused) handle value. The duplicate goes with the task.
  std::shared_ptr<GrantInput> input;
  HANDLE dup = nullptr;
  if (!grantStdin &&
      DuplicateHandle(GetCurrentProcess(), in, GetCurrentProcess(), &dup, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    input = std::make_shared<HandleInput>(dup, true);
  } else {
    input = std::make_shared<HandleInput>(in, false);
  }
  HandleOutput output(out);
  return readGrant(std::move(input), output, attempts, kGrantTimeLimit, clock);
}

}  // namespace alpha
