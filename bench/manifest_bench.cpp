// A catalog of the largest size a launcher accepts (150,000 files), signed with the
// release tool's code, then verified and decoded as the engine does it. Prints the time
// of each step and the peak resident memory; with a file name it also writes the
// envelope there so that its hashing can be compared with `sha256sum`.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "alphaplan/paths.h"
#include "alphaplan/update.h"
#include "base/format.h"
#include "crypto/ed25519.h"
#include "crypto/sha256.h"

using namespace alpha;
using namespace alpha::alphaplan;

namespace {

double since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

long peakKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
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

  auto t = std::chrono::steady_clock::now();
  auto env = signManifest(m, pair->seed, safe);
  if (!env) {
    std::fprintf(stderr, "sign: %s\n", env.error().text().c_str());
    return 1;
  }
  double signMs = since(t);
  m = Manifest{};
  long afterSign = peakKiB();

  t = std::chrono::steady_clock::now();
  std::string digest = sha256Hex(asBytes(*env));
  double hashMs = since(t);

  t = std::chrono::steady_clock::now();
  auto payload = verifiedPayload(asBytes(*env), pair->publicKey, kManifestDocument);
  double envelopeMs = since(t);
  if (!payload) return 1;

  t = std::chrono::steady_clock::now();
  Manifest got;
  std::string anchorDigest;
  Error err = verifyCatalog(asBytes(*env), pair->publicKey, now, 0, true, &anchorDigest, got, safe);
  double verifyMs = since(t);
  if (err || got.Files.size() != kMaxFiles) {
    std::fprintf(stderr, "verify: %s\n", err.text().c_str());
    return 1;
  }

  if (argc > 1) {
    std::ofstream(argv[1], std::ios::binary) << *env;
  }
  std::printf("files=%zu envelope_bytes=%zu payload_bytes=%zu\n", got.Files.size(), env->size(), payload->size());
  std::printf("sign_ms=%.1f (check, encode, sign)\n", signMs);
  std::printf("envelope_sha256_ms=%.1f sha256=%s\n", hashMs, digest.c_str());
  std::printf("verified_payload_ms=%.1f (parse, base64, ed25519)\n", envelopeMs);
  std::printf("verify_catalog_ms=%.1f (envelope, decode, every rule)\n", verifyMs);
  std::printf("peak_rss_kib_after_sign=%ld peak_rss_kib=%ld\n", afterSign, peakKiB());
  return 0;
}
