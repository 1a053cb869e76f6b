// Signed update documents: the envelope around every document an origin serves, the
// release manifest, the release head, the pack index, release anchors and the rollback
// guard. The signing half lives here too so that the release tool produces exactly the
// bytes this file accepts.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "json/json.h"

namespace alpha::alphaplan {

// ---- records ----

struct envelope {
  std::string KeyID;
  std::string Payload;
  std::string Signature;
  static constexpr auto jsonFields =
      json::fields(json::field("key_id", &envelope::KeyID), json::field("payload_b64", &envelope::Payload),
                   json::field("signature_b64", &envelope::Signature));
};

// Identity of one signed release: its sequence and the SHA-256 of its manifest payload.
struct Anchor {
  int64_t Sequence = 0;
  std::string Digest;
  bool operator==(const Anchor&) const = default;
  static constexpr auto jsonFields =
      json::fields(json::field("sequence", &Anchor::Sequence), json::field("digest", &Anchor::Digest));
};

struct Active {
  std::string Release;
  alphaplan::Anchor Anchor;
  static constexpr auto jsonFields =
      json::fields(json::field("release", &Active::Release), json::field("anchor", &Active::Anchor));
};

struct File {
  std::string Path;
  std::string URL;
  int64_t Size = 0;
  std::string SHA256;
  static constexpr auto jsonFields =
      json::fields(json::field("path", &File::Path), json::field("url", &File::URL), json::field("size", &File::Size),
                   json::field("sha256", &File::SHA256));
};

struct Manifest {
  int Schema = 0;
  std::string Channel;
  int64_t Sequence = 0;
  std::string Release;
  int64_t MinLauncher = 0;
  int64_t IssuedAt = 0;
  int64_t ExpiresAt = 0;
  std::vector<File> Files;
  static constexpr auto jsonFields =
      json::fields(json::field("schema", &Manifest::Schema), json::field("channel", &Manifest::Channel),
                   json::field("sequence", &Manifest::Sequence), json::field("release", &Manifest::Release),
                   json::field("min_launcher", &Manifest::MinLauncher), json::field("issued_at", &Manifest::IssuedAt),
                   json::field("expires_at", &Manifest::ExpiresAt), json::field("files", &Manifest::Files));
};

struct releaseHead {
  int Schema = 0;
  std::string Channel;
  alphaplan::Anchor Anchor;
  std::string EnvelopeSHA256;
  int64_t EnvelopeSize = 0;
  int64_t ExpiresAt = 0;
  static constexpr auto jsonFields = json::fields(
      json::field("schema", &releaseHead::Schema), json::field("channel", &releaseHead::Channel),
      json::inlined(&releaseHead::Anchor), json::field("envelope_sha256", &releaseHead::EnvelopeSHA256),
      json::field("envelope_size", &releaseHead::EnvelopeSize), json::field("expires_at", &releaseHead::ExpiresAt));
};

struct pack {
  std::string URL;
  std::string SHA256;
  int64_t Size = 0;
  static constexpr auto jsonFields = json::fields(json::field("url", &pack::URL), json::field("sha256", &pack::SHA256),
                                                  json::field("size", &pack::Size));
};

struct packIndex {
  int Schema = 0;
  std::string Channel;
  alphaplan::Anchor Anchor;
  int64_t ExpiresAt = 0;
  std::vector<pack> Packs;
  static constexpr auto jsonFields =
      json::fields(json::field("schema", &packIndex::Schema), json::field("channel", &packIndex::Channel),
                   json::inlined(&packIndex::Anchor), json::field("expires_at", &packIndex::ExpiresAt),
                   json::field("packs", &packIndex::Packs));
};

// ---- document types ----

// What tells one kind of signed document from another: the label signed in front of the
// payload, and the size limits checked before any parsing or signature work.
struct DocumentType {
  std::string_view Label;
  int64_t EnvelopeLimit;
  int64_t PayloadLimit;
};
inline constexpr DocumentType kManifestDocument{"NimbarocaAlpha/update/v1", 94371840, 67108864};
inline constexpr DocumentType kHeadDocument{"NimbarocaAlpha/update-head/v1", 65536, 65536};
inline constexpr DocumentType kPackIndexDocument{"NimbarocaAlpha/packs/v1", 1048576, 1048576};

inline constexpr std::string_view kChannel = "alpha";
inline constexpr int64_t kMaxSequence = 9007199254740991;  // 2^53 - 1
inline constexpr int64_t kMaxMinLauncher = 2147483647;
inline constexpr int64_t kMaxValidity = 2592000;  // 30 days
inline constexpr int64_t kMaxFutureIssue = 300;
inline constexpr size_t kMaxFiles = 150000;
inline constexpr int64_t kMaxFileSize = 8589934592;      // 8 GiB
inline constexpr int64_t kMaxReleaseSize = 68719476736;  // 64 GiB
inline constexpr size_t kMaxPacks = 4096;
inline constexpr int64_t kMaxPackSize = 2147483648;  // 2 GiB

// Origin paths of the documents.
inline constexpr std::string_view kManifestPath = "/.release.json";
inline constexpr std::string_view kHeadPath = "/.release.head.json";
inline constexpr std::string_view kPackIndexPath = "/.packs.json";
// The highest anchor ever accepted from an origin, below the installation folder.
inline constexpr std::string_view kHighestFile = ".update/highest.json";

using WallTime = std::chrono::system_clock::time_point;
// Whole Unix seconds, rounded down.
int64_t unixSeconds(WallTime t);

// Whether a relative path may be listed in a manifest (the engine passes SafePath).
using PathCheck = std::function<bool(std::string_view)>;
// Whether a URL lies on an allowed origin (the engine passes Installer::origin).
using OriginCheck = std::function<bool(std::string_view)>;

// ---- envelopes ----

// The 16-character key identifier: the start of the lower-case hex SHA-256 of the key.
std::string keyID(std::span<const uint8_t> publicKey);

// The payload of a signed envelope, after every envelope check. Refusals are kRejected.
Result<Bytes> verifiedPayload(std::span<const uint8_t> document, std::span<const uint8_t> publicKey,
                              std::string_view label, int64_t envelopeLimit, int64_t payloadLimit);
inline Result<Bytes> verifiedPayload(std::span<const uint8_t> document, std::span<const uint8_t> publicKey,
                                     const DocumentType& type) {
  return verifiedPayload(document, publicKey, type.Label, type.EnvelopeLimit, type.PayloadLimit);
}

// The envelope (compact JSON) of payload signed with the 32-byte seed. The payload must
// be within the type's limit so that what is signed can also be verified.
Result<std::string> signEnvelope(std::span<const uint8_t> payload, std::span<const uint8_t> seed,
                                 const DocumentType& type);

// ---- anchors and field shapes ----

// 64 lower-case hexadecimal characters.
bool isDigestHex(std::string_view s);
bool validAnchor(const Anchor& a);
// A release name: 1 to 64 of A-Z a-z 0-9 . _ -
bool validReleaseName(std::string_view s);
// Whether release names a release folder of the older layout.
bool releasePath(std::string_view release, int64_t sequence, std::string_view digest);

// ---- manifests ----

// Every content rule of a manifest. now is used only when checkTime is set.
Error checkManifest(const Manifest& m, int64_t now, int64_t minSequence, bool checkTime, const PathCheck& safePath);
// A file URL: https, a host, no user information, query or fragment, port absent, 443
// or 8443, printable ASCII without backslash.
bool validFileURL(std::string_view url);
// The same rule with every URL through the full parser, without the shortcut
// validFileURL takes for the plain shape release tools write. The two always agree.
bool validFileURLParsed(std::string_view url);
// For a URL of the plain shape validFileURL lets past the parser, its "https://host[:port]"
// exactly as the parser would give scheme and host; otherwise an empty view, and the URL
// must go through the parser.
std::string_view plainURLOrigin(std::string_view url);

// Verifies a manifest envelope and reads it into out; digest, when given, receives the
// lower-case hex SHA-256 of the payload (the anchor's digest).
Error verifyCatalog(std::span<const uint8_t> document, std::span<const uint8_t> publicKey, WallTime now,
                    int64_t minSequence, bool checkTime, std::string* digest, Manifest& out, const PathCheck& safePath);

// ---- release heads ----

Error checkReleaseHead(const releaseHead& h, int64_t now);
// The head's envelope, strict reading and rules; what matchReleaseHead builds on.
Error verifyReleaseHead(std::span<const uint8_t> document, std::span<const uint8_t> publicKey, WallTime now,
                        releaseHead& out);

// ---- pack indexes ----

// The pack index URL that belongs to a manifest URL, or "" when there is none.
std::string packsEndpoint(std::string_view manifestURL);
// Rules of a pack index for the manifest anchor (sequence, digest).
Error checkPackIndex(const packIndex& idx, int64_t now, int64_t sequence, std::string_view digest,
                     const OriginCheck& origin);
Error verifyPackIndex(std::span<const uint8_t> document, std::span<const uint8_t> publicKey, WallTime now,
                      int64_t sequence, std::string_view digest, const OriginCheck& origin, packIndex& out);

// ---- signing, as the release tool does it ----

// Each record is held to the same rules the engine applies (the manifest without its
// time window, the head and index against now) before it is signed, so nothing is
// published that a launcher would refuse. The result is the envelope's bytes.
Result<std::string> signManifest(const Manifest& m, std::span<const uint8_t> seed, const PathCheck& safePath);
Result<std::string> signReleaseHead(const releaseHead& h, std::span<const uint8_t> seed, int64_t now);
Result<std::string> signPackIndex(const packIndex& idx, std::span<const uint8_t> seed, int64_t now,
                                  const OriginCheck& origin);

// ---- rollback guard ----

// Whether a manifest anchor may be accepted given the stored highest anchor (Sequence 0
// when none was stored) and the outcome of reading it.
Error checkRollback(const Anchor& highest, const Error& readError, const Anchor& manifest);

// ---- with an Installer: its key, clock, origins, path policy and files ----

struct Installer;

// verifyCatalog with the Installer's key and clock and SafePath.
Error verifyCatalog(Installer& in, std::span<const uint8_t> document, int64_t minSequence, bool checkTime,
                    std::string* digest, Manifest& out);
// verifyPackIndex with the Installer's key, clock and origins.
Error verifyPackIndex(Installer& in, std::span<const uint8_t> document, int64_t sequence, std::string_view digest,
                      packIndex& out);
// The verified pack index of the release at manifestURL, or none (reported through
// UpdatePhase): having no index is not an error.
std::optional<packIndex> packIndexFor(Installer& in, const Context& ctx, std::string_view manifestURL, int64_t sequence,
                                      std::string_view digest);

// The release head URL beside a manifest URL, or "" (the same rules as packsEndpoint).
std::string headEndpoint(std::string_view manifestURL);
// Fetches the release head beside manifestURL and applies every head rule with the
// Installer's clock; any failure carries kRejected and means "no shortcut".
Result<releaseHead> fetchReleaseHead(Installer& in, const Context& ctx, std::string_view manifestURL);

// The highest anchor accepted so far: (0, "") when none was stored.
Result<Anchor> anchor(Installer& in);
// The rollback guard for a manifest fetched from an origin: refuses it (kRejected) when
// its anchor is older than the stored one or reuses its sequence, and otherwise stores
// its anchor when it differs, before the caller goes on.
Error admitAnchor(Installer& in, const Anchor& manifest);

}  // namespace alpha::alphaplan
