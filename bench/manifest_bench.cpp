// A catalog of the largest size a launcher accepts (150,000 files), signed with the
// release tool's code, then verified and decoded as the engine does it. Each figure is
// printed beside the reference measured in the same run: the time of SHA-256 plus a
// plain base64-decoding of that envelope (what reading a signed document can never avoid),
// and, for memory, the envelope's own size. The peak resident memory is the process's
// while verifyCatalog runs, envelope included. With a file name it also writes the
// envelope there so that its hashing can be compared with `sha256sum`.
#include <malloc.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <string>

#include "alphaplan/paths.h"
#include "alphaplan/update.h"
#include "base/bytes.h"
#include "base/format.h"
#include "crypto/ed25519.h"
#include "crypto/sha256.h"

using namespace alpha;
using namespace alpha::alphaplan;

namespace {

// Every step runs once per round, the steps one after the other, and each keeps its
// best round: the machine is shared, the best round is the one least disturbed by
// others, and a step and its reference are timed close together.
constexpr int kRounds = 5;

// Processor time of this thread: other programs running beside the benchmark slow it
// down much less than they stretch the wall-clock time.
struct CpuClock {
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<CpuClock>;
  static time_point now() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
  }
};

double since(CpuClock::time_point t) { return std::chrono::duration<double, std::milli>(CpuClock::now() - t).count(); }

// One timed step; after each run, untimed, reset lets go of what the step made (freeing
// a catalog of 150,000 files is not part of reading it).
struct Step {
  std::function<bool()> run;
  std::function<void()> reset = [] {};
  double best = 1e300;
};

// False when a step failed.
bool timeRounds(std::initializer_list<Step*> steps) {
  for (int round = 0; round < kRounds; ++round) {
    for (Step* step : steps) {
      auto t = CpuClock::now();
      bool ok = step->run();
      step->best = std::min(step->best, since(t));
      step->reset();
      if (!ok) return false;
    }
  }
  return true;
}

// One field of /proc/self/status in KiB, or -1.
long statusKiB(const char* key) {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long value = -1;
  size_t n = std::char_traits<char>::length(key);
  while (std::fgets(line, sizeof line, f)) {
    if (std::string_view(line).substr(0, n) == key && line[n] == ':') {
      value = std::strtol(line + n + 1, nullptr, 10);
      break;
    }
  }
  std::fclose(f);
  return value;
}

// Starts a new peak: freed memory goes back to the system, then the kernel's high-water
// mark is set to what is resident now. False when the kernel does not allow it.
bool resetPeak() {
  malloc_trim(0);
  std::FILE* f = std::fopen("/proc/self/clear_refs", "w");
  if (!f) return false;
  bool ok = std::fputs("5", f) >= 0;
  return std::fclose(f) == 0 && ok;
}

// The payload_b64 text of a compact envelope (the release tool writes no white space).
std::string_view payloadText(std::string_view env) {
  constexpr std::string_view key = "\"payload_b64\":\"";
  size_t from = env.find(key);
  if (from == std::string_view::npos) return {};
  from += key.size();
  return env.substr(from, env.find('"', from) - from);
}

double mib(double bytes) { return bytes / (1024.0 * 1024.0); }

// The reference decoder: plain base64 through one table, four characters to three bytes,
// checking the alphabet and nothing else. It lives here, apart from the launcher's own
// decoder, so that the reference stays put whatever is done to the code it measures.
Bytes referenceBase64(std::string_view text) {
  static const auto table = [] {
    std::array<int16_t, 256> t;
    t.fill(-1);
    const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int16_t>(i);
    t['='] = 0;
    return t;
  }();
  size_t pad = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  Bytes out(text.size() / 4 * 3);
  uint8_t* o = out.data();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  int bad = 0;
  for (size_t i = 0; i + 4 <= text.size(); i += 4, o += 3) {
    int a = table[p[i]], b = table[p[i + 1]], c = table[p[i + 2]], d = table[p[i + 3]];
    bad |= a | b | c | d;
    uint32_t v = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6 | uint32_t(d);
    o[0] = static_cast<uint8_t>(v >> 16);
    o[1] = static_cast<uint8_t>(v >> 8);
    o[2] = static_cast<uint8_t>(v);
  }
  out.resize(bad < 0 ? 0 : out.size() - pad);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const auto now = std::chrono::system_clock::now();
  auto pair = ed25519GenerateKey();
  if (!pair) return 1;

  Manifest m;
  m.Schema = 1;
  m.Channel = "alpha";
  m.Sequence = 42;
  m.Release = "bench";
  m.IssuedAt = unixSeconds(now) - 60;
  m.ExpiresAt = m.IssuedAt + kMaxValidity;
  m.Files.reserve(kMaxFiles);
  for (size_t i = 0; i < kMaxFiles; ++i) {
    std::string sha = sha256Hex(asBytes(std::to_string(i)));
    m.Files.push_back({format("data/d%03d/file_%06d.pak", i % 500, i), "https://cdn.example/files/" + sha,
                       static_cast<int64_t>(i % 100000), sha});
  }
  auto safe = [](std::string_view p) { return SafePath(p); };

  auto t = CpuClock::now();
  auto env = signManifest(m, pair->seed, safe);
  if (!env) {
    std::fprintf(stderr, "sign: %s\n", env.error().text().c_str());
    return 1;
  }
  double signMs = since(t);
  m = Manifest{};
  std::string_view b64 = payloadText(*env);

  // Memory first, on a fresh peak: one verification, envelope resident.
  bool peakReset = resetPeak();
  long baseKiB = statusKiB("VmRSS");
  size_t files = 0;
  {
    Manifest got;
    std::string anchorDigest;
    Error err = verifyCatalog(asBytes(*env), pair->publicKey, now, 0, true, &anchorDigest, got, safe);
    if (err || got.Files.size() != kMaxFiles) {
      std::fprintf(stderr, "verify: %s\n", err.text().c_str());
      return 1;
    }
    files = got.Files.size();
  }
  long peakKiB = peakReset ? statusKiB("VmHWM") : -1;

  std::string digest;
  size_t payloadBytes = 0;
  Bytes payload = *verifiedPayload(asBytes(*env), pair->publicKey, kManifestDocument);
  Manifest decoded;
  if (json::decode(asText(payload), decoded, json::maxElements(kMaxFiles))) return 1;
  Manifest scratch, got;
  Step hash{[&] {
    digest = sha256Hex(asBytes(*env));
    return true;
  }};
  Step base64{[&] {
    payloadBytes = referenceBase64(b64).size();
    return payloadBytes > 0;
  }};
  Step strictBase64{[&] { return base64Decode(b64).has_value(); }};
  Step envelope{[&] { return verifiedPayload(asBytes(*env), pair->publicKey, kManifestDocument).has_value(); }};
  Step decode{[&] { return !json::decode(asText(payload), scratch, json::maxElements(kMaxFiles)); },
              [&] { scratch = Manifest{}; }};
  Step rules{[&] { return !checkManifest(decoded, unixSeconds(now), 0, true, safe); }};
  Step payloadDigest{[&] { return !sha256Hex(payload).empty(); }};
  Step verify{[&] {
                std::string anchorDigest;
                return !verifyCatalog(asBytes(*env), pair->publicKey, now, 0, true, &anchorDigest, got, safe);
              },
              [&] { got = Manifest{}; }};
  if (!timeRounds({&hash, &base64, &strictBase64, &envelope, &decode, &rules, &payloadDigest, &verify})) {
    std::fprintf(stderr, "a step failed\n");
    return 1;
  }
  decoded = Manifest{};
  payload = Bytes();

  if (argc > 1) {
    std::ofstream(argv[1], std::ios::binary) << *env;
  }
  const double refMs = hash.best + base64.best;
  const double envMiB = mib(static_cast<double>(env->size()));
  std::printf("catalog: %zu files, envelope %zu bytes, payload %zu bytes; processor times, best of %d rounds\n", files,
              env->size(), payloadBytes, kRounds);
  std::printf("envelope sha256=%s\n", digest.c_str());
  std::printf("%-46s %10s %10s %7s\n", "measure", "value", "reference", "ratio");
  auto row = [&](const char* what, double value, double ref, const char* unit) {
    std::printf("%-46s %7.1f %-2s %7.1f %-2s %6.2fx\n", what, value, unit, ref, unit, value / ref);
  };
  row("SHA-256 of the envelope", hash.best, refMs, "ms");
  row("base64-decode of payload_b64 (plain table)", base64.best, refMs, "ms");
  row("reference: SHA-256 + base64-decode", refMs, refMs, "ms");
  row("base64Decode (the launcher's, strict)", strictBase64.best, refMs, "ms");
  row("verifiedPayload (parse, base64, Ed25519)", envelope.best, refMs, "ms");
  row("  strict decode of the payload", decode.best, refMs, "ms");
  row("  content rules (checkManifest)", rules.best, refMs, "ms");
  row("  SHA-256 of the payload (anchor digest)", payloadDigest.best, refMs, "ms");
  row("verifyCatalog (envelope, decode, every rule)", verify.best, refMs, "ms");
  row("signManifest (check, encode, sign; one run)", signMs, refMs, "ms");
  row("envelope", envMiB, envMiB, "MB");
  if (peakKiB >= 0) {
    row("resident before verifyCatalog", baseKiB / 1024.0, envMiB, "MB");
    row("peak resident during verifyCatalog", peakKiB / 1024.0, envMiB, "MB");
  } else {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    std::printf("peak resident memory (whole run; the kernel refused a reset): %.1f MB\n", ru.ru_maxrss / 1024.0);
  }
  return 0;
}
