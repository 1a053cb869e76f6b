#include "launcher/grant.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace alpha {

namespace errors {
const Error kGrantConsoleOpen = Error::make("no se pudo abrir consola");
const Error kGrantEchoOff = Error::make("no se pudo desactivar eco de consola");
const Error kGrantNoConsole = Error::make("entrada de consola no disponible");
const Error kGrantTimeout = Error::make("tiempo agotado; pide otro codigo y abre de nuevo el lanzador");
const Error kGrantIncomplete = Error::make("entrada incompleta; pide otro codigo");
const Error kGrantTooLong = Error::make("entrada demasiado larga; vuelve a abrir el lanzador");
const Error kGrantTooManyAttempts = Error::make("demasiados intentos de tipeo; pide un codigo nuevo");
}  // namespace errors

namespace {

constexpr std::size_t kLineBuffer = 64;

// What the caller and the reading tasks of one call share. The timer marks the call
// expired; each attempt gets its own slot for the line hand-over.
struct Shared {
  std::mutex mu;
  std::condition_variable cv;
  bool expired = false;
};

struct Slot {
  std::shared_ptr<Shared> shared;
  // Guarded by shared->mu.
  bool abandoned = false;
  std::optional<Result<Bytes>> result;
};

// The reading task. A line is handed over only while the caller still waits for it;
// otherwise this task is the last to hold it and zeroes it.
void readLine(std::shared_ptr<Slot> slot, std::shared_ptr<GrantInput> in) {
  Result<Bytes> line = grantLine(*in);
  std::unique_lock lock(slot->shared->mu);
  if (!slot->abandoned && !slot->shared->expired) {
    slot->result = std::move(line);
    slot->shared->cv.notify_all();
    return;
  }
  lock.unlock();
  if (line) {
    wipe(*line);
    in->lineDiscarded(*line);
  }
}

}  // namespace

bool validGrant(std::span<const uint8_t> line) {
  if (line.empty() || line.size() > 10 || line[0] == '0') return false;
  uint64_t value = 0;
  for (uint8_t c : line) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return value <= 2147483647u;
}

Result<Bytes> grantLine(GrantInput& in) {
  // Reserved once so that growing never leaves a copy of typed bytes behind.
  Bytes line;
  line.reserve(kLineBuffer);
  uint8_t one[1] = {0};
  for (;;) {
    if (line.size() == kLineBuffer) {
      wipe(line);
      wipe(one);
      return fail(errors::kGrantTooLong);
    }
    Result<std::size_t> n = in.read(one);
    if (!n || *n == 0) {
      wipe(line);
      wipe(one);
      return fail(errors::kGrantIncomplete);
    }
    if (one[0] == '\n') {
      wipe(one);
      if (!line.empty() && line.back() == '\r') {
        line.back() = 0;
        line.pop_back();
      }
      return line;
    }
    line.push_back(one[0]);
  }
}

Result<Bytes> readGrant(std::shared_ptr<GrantInput> in, GrantOutput& out, int attempts, Clock::Duration limit,
                        Clock& clock) {
  auto shared = std::make_shared<Shared>();
  Timer timer = clock.afterFunc(limit, [shared] {
    std::lock_guard lock(shared->mu);
    shared->expired = true;
    shared->cv.notify_all();
  });
  // Stopped on every way out; never while holding shared->mu, which the timer takes.
  struct StopTimer {
    Timer& t;
    ~StopTimer() { t.stop(); }
  } stopTimer{timer};

  for (int attempt = 0; attempt < attempts; ++attempt) {
    {
      std::lock_guard lock(shared->mu);
      if (shared->expired) return fail(errors::kGrantTimeout);
    }
    out.write(kGrantPrompt);
    out.write("\n");

    auto slot = std::make_shared<Slot>();
    slot->shared = shared;
    try {
      std::thread(readLine, slot, in).detach();
    } catch (const std::system_error& e) {
      return fail(Error::make(std::string("no se pudo leer la entrada: ") + e.what()));
    }

    std::optional<Result<Bytes>> got;
    {
      std::unique_lock lock(shared->mu);
      shared->cv.wait(lock, [&] { return slot->result.has_value() || shared->expired; });
      // A line that arrived before the time ran out still counts.
      if (slot->result) {
        got = std::move(slot->result);
        slot->result.reset();
      }
      slot->abandoned = true;
    }
    if (!got) return fail(errors::kGrantTimeout);
    if (!*got) return fail(got->error());

    Bytes& line = **got;
    if (validGrant(line)) return std::move(line);
    wipe(line);
    out.write(kGrantInvalidNotice);
    out.write("\n");
  }
  return fail(errors::kGrantTooManyAttempts);
}

}  // namespace alpha
