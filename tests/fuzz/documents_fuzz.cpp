// The payload rules of the signed documents behind a valid signature: the first byte
// picks the document, the rest is its payload. A payload that passes its rules is signed
// as the release tool signs it, and the engine must then accept the envelope and read
// back the same record.
#include <cstddef>
#include <cstdint>

#include "alphaplan/installer.h"
#include "alphaplan/paths.h"
#include "alphaplan/update.h"
#include "fuzz_support.h"
#include "json/json.h"

using namespace alpha;

namespace {

bool safePath(std::string_view p) { return alphaplan::SafePath(p); }

void manifest(std::string_view payload, bool checkTime) {
  alphaplan::Manifest m;
  if (json::decode(payload, m)) return;
  if (alphaplan::checkManifest(m, fuzz::kNow, 0, checkTime, safePath)) return;
  // The tool signs what the engine accepts, and the engine reads back what it signed.
  auto env = alphaplan::signManifest(m, fuzz::kSeed, safePath);
  fuzz::require(env.has_value(), "an accepted manifest can be signed");
  alphaplan::Manifest back;
  std::string digest;
  fuzz::require(
      !alphaplan::verifyCatalog(asBytes(*env), fuzz::publicKey(), fuzz::now(), 0, checkTime, &digest, back, safePath),
      "a signed manifest verifies");
  fuzz::require(json::encode(back) == json::encode(m), "the verified manifest is the signed one");
  fuzz::require(alphaplan::isDigestHex(digest), "the digest is 64 lower-case hex characters");
}

void head(std::string_view payload) {
  alphaplan::releaseHead h;
  if (json::decode(payload, h)) return;
  if (alphaplan::checkReleaseHead(h, fuzz::kNow)) return;
  auto env = alphaplan::signReleaseHead(h, fuzz::kSeed, fuzz::kNow);
  fuzz::require(env.has_value(), "an accepted head can be signed");
  alphaplan::releaseHead back;
  fuzz::require(!alphaplan::verifyReleaseHead(asBytes(*env), fuzz::publicKey(), fuzz::now(), back),
                "a signed head verifies");
  fuzz::require(json::encode(back) == json::encode(h), "the verified head is the signed one");
}

void packIndex(std::string_view payload) {
  alphaplan::packIndex idx;
  if (json::decode(payload, idx)) return;
  // The index stands for the release it names itself.
  const int64_t sequence = idx.Anchor.Sequence;
  const std::string digest = idx.Anchor.Digest;
  if (alphaplan::checkPackIndex(idx, fuzz::kNow, sequence, digest, fuzz::origin)) return;
  auto env = alphaplan::signPackIndex(idx, fuzz::kSeed, fuzz::kNow, fuzz::origin);
  fuzz::require(env.has_value(), "an accepted pack index can be signed");
  alphaplan::packIndex back;
  fuzz::require(
      !alphaplan::verifyPackIndex(asBytes(*env), fuzz::publicKey(), fuzz::now(), sequence, digest, fuzz::origin, back),
      "a signed pack index verifies");
  fuzz::require(json::encode(back) == json::encode(idx), "the verified index is the signed one");
  // An index of a later release than the manifest's is refused.
  if (sequence < alphaplan::kMaxSequence) {
    fuzz::require(static_cast<bool>(alphaplan::checkPackIndex(idx, fuzz::kNow, sequence - 1, digest, fuzz::origin)),
                  "an index newer than the manifest is refused");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view payload = fuzz::text(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: manifest(payload, true); break;
    case 1: manifest(payload, false); break;
    case 2: head(payload); break;
    case 3: packIndex(payload); break;
  }
  return 0;
}
