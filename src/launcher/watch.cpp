/*
 * Decides when a launched game is over by repeatedly comparing the system's process list with the
 * processes already followed. waitGameContext hands the started handle to a GameWatch, whose loop
 * runs scan, merge and reap in that order on each pass. Handles move with the records: scan opens
 * them, merge keeps or closes them, reap closes those of ended processes except the started one,
 * and the destructor closes what is left. The path functions work on text alone and give scan one
 * cleaned, lower-cased form for comparing image paths.
 */
#include "launcher/watch.h"

#include "base/format.h"
#include "base/logger.h"
#include "base/text.h"
#include "base/utf8.h"

namespace alpha {

namespace {

bool isSeparator(char c) { return c == '\\' || c == '/'; }

bool hasPrefixFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (isSeparator(s[i]) && isSeparator(prefix[i])) continue;
    if (asciiLower(s[i]) != asciiLower(prefix[i])) return false;
  }
  return true;
}

// Length of "\\server\share" style prefixes: up to (not including) the second
// separator after prefixLen.
size_t uncLength(std::string_view path, size_t prefixLen) {
  int count = 0;
  for (size_t i = prefixLen; i < path.size(); ++i) {
    if (isSeparator(path[i]) && ++count == 2) return i;
  }
  return path.size();
}

std::string toBackslashes(std::string s) {
  for (char& c : s) {
    if (c == '/') c = '\\';
  }
  return s;
}

void closeAll(ProcessTable& table, ScanResult& result) {
  for (auto& [pid, obs] : result) table.close(obs.handle);
  result.clear();
}

}  // namespace

namespace errors {
const Error kProcessGone = Error::make("el proceso ya termino");
}  // namespace errors

bool processGone(const Error& err) { return is(err, errors::kProcessGone); }

size_t windowsVolumeLength(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':') return 2;
  if (path.empty() || !isSeparator(path[0])) return 0;
  // Must come before the shorter "\\." test, which would match too and end the volume right after
  // "UNC". The 8 includes the separator after "UNC", so counting starts at the server name.
  if (hasPrefixFold(path, "\\\\.\\UNC")) return uncLength(path, 8);
  if (hasPrefixFold(path, "\\\\.") || hasPrefixFold(path, "\\\\?") || hasPrefixFold(path, "\\??")) {
    if (path.size() == 3) return 3;
    // Skips the three-character prefix and the separator after it: in "\\?\C:\x" the rest is
    // "C:\x", its separator is at 2, and the volume is 6 long.
    std::string_view rest = path.size() > 4 ? path.substr(4) : std::string_view();
    for (size_t i = 0; i < rest.size(); ++i) {
      if (isSeparator(rest[i])) return 4 + i;
    }
    return path.size();
  }
  if (path.size() >= 2 && isSeparator(path[1])) return uncLength(path, 2);
  return 0;
}

std::string cleanWindowsPath(std::string_view original) {
  const size_t volLen = windowsVolumeLength(original);
  std::string_view path = original.substr(volLen);
  if (path.empty()) {
    // A bare share such as "\\server\share" is complete as it stands, while "C:" becomes "C:." and
    // an empty path ".".
    if (volLen > 1 && isSeparator(original[0]) && isSeparator(original[1])) return toBackslashes(std::string(original));
    return toBackslashes(std::string(original) + ".");
  }
  const bool rooted = isSeparator(path[0]);
  const size_t n = path.size();
  std::string out;
  size_t r = 0;
  // The length of out that ".." cannot cut below: the root separator, or the leading ".." elements
  // a relative path has kept.
  size_t dotdot = 0;
  if (rooted) {
    out += '\\';
    r = dotdot = 1;
  }
  while (r < n) {
    if (isSeparator(path[r])) {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || isSeparator(path[r + 1]))) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || isSeparator(path[r + 2]))) {
      r += 2;
      // Cuts the last element with its separator: for "C:\a\b\..\c", out is "\a\b" here, w stops
      // at 2 and "\a" is left, giving "C:\a\c".
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && !isSeparator(out[w])) --w;
        out.resize(w);
      } else if (!rooted) {
        // A relative path keeps a ".." it cannot resolve, and raising dotdot protects it:
        // "..\..\x" comes out unchanged. A rooted path drops it instead.
        if (!out.empty()) out += '\\';
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '\\';
      for (; r < n && !isSeparator(path[r]); ++r) out += path[r];
    }
  }
  if (out.empty()) out.push_back('.');
  return toBackslashes(std::string(original.substr(0, volLen)) + out);
}

std::string lowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    uint32_t r;
    size_t n = utf8Decode(s, &r);
    // A byte that does not decode is copied unchanged, so the loop still advances and the byte
    // still counts in a comparison.
    if (n == 0) {
      out += s.front();
      s.remove_prefix(1);
      continue;
    }
    appendUtf8(out, lowerEuropeanRune(r));
    s.remove_prefix(n);
  }
  return out;
}

Result<ScanResult> scan(ProcessTable& table, std::string_view clientPath, uint32_t session) {
  auto entries = table.snapshot();
  if (!entries) return fail(entries.error());
  const std::string wantImage = lowerText(kClientImage);
  const std::string wantPath = lowerText(cleanWindowsPath(clientPath));
  ScanResult result;
  for (const ProcessEntry& e : *entries) {
    if (lowerText(e.exe) != wantImage) continue;
    // A client that exits between the snapshot and these calls is no longer a client:
    // skip it, wherever the race is lost.
    auto s = table.sessionOf(e.pid);
    if (!s) {
      if (processGone(s.error())) continue;
      closeAll(table, result);
      return fail(s.error());
    }
    if (*s != session) continue;
    auto h = table.open(e.pid);
    if (!h) {
      if (processGone(h.error())) continue;
      closeAll(table, result);
      return fail(errorf("no se puede observar PID %d: %w", e.pid, h.error()));
    }
    // Until the handle is recorded in result, each exit from this pass has to close it itself:
    // closeAll only reaches the handles already recorded.
    auto image = table.imagePath(*h);
    if (!image) {
      table.close(*h);
      closeAll(table, result);
      return fail(image.error());
    }
    if (lowerText(cleanWindowsPath(*image)) != wantPath) {
      table.close(*h);
      continue;
    }
    auto born = table.creation(*h);
    if (!born) {
      table.close(*h);
      closeAll(table, result);
      return fail(born.error());
    }
    // A snapshot lists an identifier once; should it not, keep one handle only.
    auto [it, inserted] = result.try_emplace(e.pid, Observed{*h, *born});
    if (!inserted) table.close(*h);
  }
  return result;
}

namespace {

// The watch's own state; every handle it holds is closed by the destructor, the
// started process's last.
class GameWatch {
 public:
  GameWatch(ProcessTable& table, ProcessHandle started) : table_(table), started_(started) {}
  ~GameWatch() {
    for (auto& [pid, obs] : tracked_) {
      // While the started process is tracked, its record holds the same handle as started_;
      // closing it here too would close it twice.
      if (obs.handle != started_) table_.close(obs.handle);
    }
    table_.close(started_);
  }
  GameWatch(const GameWatch&) = delete;
  GameWatch& operator=(const GameWatch&) = delete;

  Error run(const Context& ctx, Clock& clock, std::string_view clientPath, uint32_t session);

 private:
  Error merge(ScanResult found, uint32_t session);
  // Sets *alive when a tracked process still runs.
  Error reap(bool* alive);

  ProcessTable& table_;
  ProcessHandle started_;
  uint32_t startedPid_ = 0;
  uint64_t startedBorn_ = 0;
  ScanResult tracked_;
  // Read only once the started process has ended; reap has replaced this initial value by then.
  uint32_t lastCode_ = 1;
  bool anyZero_ = false;
  bool anyNonZero_ = false;
  bool startedEnded_ = false;
};

Error GameWatch::run(const Context& ctx, Clock& clock, std::string_view clientPath, uint32_t session) {
  auto pid = table_.processId(started_);
  if (!pid) return pid.error();
  auto born = table_.creation(started_);
  if (!born) return born.error();
  startedPid_ = *pid;
  startedBorn_ = *born;
  // The started process is followed from the outset by its own handle, even if scan never finds it
  // under clientPath.
  tracked_[startedPid_] = Observed{started_, startedBorn_};
  auto lastAlive = clock.monotonic();
  logger().logf("PID ShellExecute=%d creation_filetime=%d; seguimiento por ruta/sesion; no prueba lobby", startedPid_,
                startedBorn_);

  while (!ctx.done()) {
    // Scanning before reaping lets a copy started by a process about to be reaped count as alive
    // in the same pass.
    auto found = scan(table_, clientPath, session);
    if (!found) return found.error();
    if (Error err = merge(std::move(*found), session)) return err;
    bool alive = false;
    if (Error err = reap(&alive)) return err;
    if (alive) {
      // The quiet period runs from the last pass that saw a live process, not from an exit. If
      // that was at 60 s, a new copy found alive at 65 s restarts the count; otherwise the first
      // pass at or after 70 s ends the watch.
      lastAlive = clock.monotonic();
    } else if (startedEnded_ && clock.monotonic() - lastAlive >= kWatchQuiet) {
      logger().logf(
          "sin cliente observado durante 10s; ultimo_codigo=%d; no prueba salida de Orvel ni de procesos fuera de "
          "ventana",
          lastCode_);
      // Codes count over the whole watch, not just the last one: 3 followed by 0 still gives the
      // error, with ultimo=0.
      if (anyZero_ && !anyNonZero_) return nullptr;
      return errorf("algun proceso observado termino con error; ver codigos por PID en launcher.log (ultimo=%d)",
                    lastCode_);
    }
    if (sleep(ctx, clock, kWatchPoll)) break;
  }
  return ctx.err();
}

Error GameWatch::merge(ScanResult found, uint32_t session) {
  // Every handle of the scan is either kept in the tracking table or closed, also when
  // this returns early.
  Error result;
  for (auto& [pid, obs] : found) {
    if (result) {
      table_.close(obs.handle);
      continue;
    }
    auto it = tracked_.find(pid);
    // Same identifier and creation time mean the same process, already followed, so the scan's
    // second handle goes. The identifier alone would not do, since Windows reuses it.
    if (it != tracked_.end() && it->second.born == obs.born) {
      table_.close(obs.handle);
    } else if (obs.born < startedBorn_) {
      table_.close(obs.handle);
      // A process older than the started one cannot come from this launch, so the watch fails
      // rather than count its exit code. The loop goes on only to close the remaining handles.
      result = Error::make("aparecio proceso anterior al lanzamiento; seguimiento ambiguo");
    } else {
      // The identifier now names another process: the old handle is closed before its record is
      // overwritten, except started_, which is left to the destructor.
      if (it != tracked_.end() && it->second.handle != started_) table_.close(it->second.handle);
      tracked_[pid] = obs;
      logger().logf(
          "cliente observado PID=%d creation_filetime=%d ruta=<paquete> sesion=%d (correlacion, no ownership)", pid,
          obs.born, session);
    }
  }
  return result;
}

Error GameWatch::reap(bool* alive) {
  for (auto it = tracked_.begin(); it != tracked_.end();) {
    const uint32_t pid = it->first;
    const ProcessHandle h = it->second.handle;
    auto ended = table_.ended(h);
    if (!ended) {
      if (const auto* wait = as<UnexpectedWait>(ended.error())) {
        return errorf("espera PID %d inesperada: %d", pid, wait->result);
      }
      return ended.error();
    }
    if (!*ended) {
      *alive = true;
      ++it;
      continue;
    }
    auto code = table_.exitCode(h);
    if (!code) return code.error();
    logger().logf("salida PID=%d codigo=%d", pid, *code);
    // Processes reaped in one pass come in identifier order, so this ends as the code of the
    // highest identifier, not necessarily of the last to exit.
    lastCode_ = *code;
    (*code == 0 ? anyZero_ : anyNonZero_) = true;
    if (h == started_) {
      startedEnded_ = true;
    } else {
      table_.close(h);
    }
    it = tracked_.erase(it);
  }
  return nullptr;
}

}  // namespace

Error waitGameContext(const Context& ctx, ProcessTable& table, Clock& clock, ProcessHandle started,
                      std::string_view clientPath, uint32_t session) {
  // From here the watch owns started, so it is closed on every way out of run, also when the first
  // queries fail.
  GameWatch watch(table, started);
  return watch.run(ctx, clock, clientPath, session);
}

}  // namespace alpha
