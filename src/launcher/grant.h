// Console entry of a one-time access code (a grant): in grant mode the player types or
// pastes it when the launcher starts. The code is a secret: it is never echoed, written
// or logged, and every buffer that held typed bytes is zeroed once it is not needed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"

namespace alpha {

namespace errors {
// The failures of the grant entry, each a plain error with its text for the player.
extern const Error kGrantConsoleOpen;      // "no se pudo abrir consola"
extern const Error kGrantEchoOff;          // "no se pudo desactivar eco de consola"
extern const Error kGrantNoConsole;        // "entrada de consola no disponible"
extern const Error kGrantTimeout;          // "tiempo agotado; pide otro codigo y abre de nuevo el lanzador"
extern const Error kGrantIncomplete;       // "entrada incompleta; pide otro codigo"
extern const Error kGrantTooLong;          // "entrada demasiado larga; vuelve a abrir el lanzador"
extern const Error kGrantTooManyAttempts;  // "demasiados intentos de tipeo; pide un codigo nuevo"
}  // namespace errors

// Written before each attempt and after each refused line; each is followed by "\n".
inline constexpr std::string_view kGrantPrompt = "Pega tu codigo de acceso y pulsa Enter (no se muestra).";
inline constexpr std::string_view kGrantInvalidNotice =
    "Codigo invalido: decimal 1..2147483647, sin espacios, signo ni ceros iniciales.";

// How long the player has for all attempts together.
inline constexpr Clock::Duration kGrantTimeLimit = std::chrono::seconds(45);

// Where typed bytes come from. The reading runs on a task of its own that may outlive
// the call that started it (it can stay blocked until the process ends), so inputs are
// shared and must stay usable for as long as anyone holds them.
class GrantInput {
 public:
  virtual ~GrantInput() = default;
  // Reads up to buf.size() bytes into buf. 0 means end of input; an error ends the line.
  virtual Result<std::size_t> read(std::span<uint8_t> buf) = 0;
  // Told when a reading task that its caller had given up on finished a line and zeroed
  // it instead of handing it over; wiped is that line's buffer after zeroing.
  virtual void lineDiscarded(std::span<const uint8_t> wiped) { (void)wiped; }
};

// Where the prompt and the invalid notice go. Best effort: a launcher without a usable
// output still reads the code.
class GrantOutput {
 public:
  virtual ~GrantOutput() = default;
  virtual void write(std::string_view text) = 0;
};

// True when line is a grant: 1..10 ASCII digits, no leading zero, value 1..2147483647.
bool validGrant(std::span<const uint8_t> line);

// Reads one line, one byte at a time: everything up to the line feed (one carriage
// return just before it is dropped). At most 63 bytes come back; 64 bytes without a line
// feed fail with errors::kGrantTooLong, end of input or a read error before the line feed
// with errors::kGrantIncomplete. Nothing read stays in memory on a failure.
Result<Bytes> grantLine(GrantInput& in);

// Prompts and reads up to attempts lines until one is a grant, within limit counted on
// clock from the first prompt for all attempts together. Each line is read on a task
// of its own; on errors::kGrantTimeout that task is abandoned and zeroes whatever line
// it may still finish. Other failures: the grantLine errors, unchanged, and
// errors::kGrantTooManyAttempts. The caller owns the returned bytes and zeroes them.
Result<Bytes> readGrant(std::shared_ptr<GrantInput> in, GrantOutput& out, int attempts, Clock::Duration limit,
                        Clock& clock);

// The grant entry of grant mode. With grantStdin ("--grant-stdin" on the command line)
// the standard input and output are used and 1 attempt is allowed; otherwise the parent's
// console (or a new one) with echo switched off and 3 attempts. The time limit is
// kGrantTimeLimit, counted on clock. On POSIX hosts (grant_posix.cpp) both forms read
// standard input and write standard output; the console form then needs a terminal,
// whose echo is switched off. Windows: grant_windows.cpp.
Result<Bytes> receiveGrant(bool grantStdin, Clock& clock);

}  // namespace alpha
