#include "alphaplan/update.h"

#include <cstring>
#include <functional>
#include <optional>
#include <unordered_set>

#include "alphaplan/installer.h"
#include "base/format.h"
#include "base/text.h"
#include "base/utf8.h"
#include "crypto/ed25519.h"
#include "crypto/sha256.h"
#include "net/url.h"

namespace alpha::alphaplan {

namespace {

Error rejected(std::string_view why) { return errorf("%w: %s", errors::kRejected, why); }

// Appends path lower-cased the way a case-insensitive file system would see it. Paths
// outside ASCII come only from a short fixed list, so the letters of the European
// alphabets are enough here; everything else is kept as it is.
void appendFolded(std::string& out, std::string_view s) {
  bool ascii = true;
  for (char c : s) ascii &= static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    const size_t from = out.size();
    out.append(s);
    for (size_t i = from; i < out.size(); ++i) out[i] = asciiLower(out[i]);
    return;
  }
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 0x20 : c);
      ++i;
      continue;
    }
    uint32_t r = 0;
    size_t n = utf8Decode(s.substr(i), &r);
    if (n == 0) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    appendUtf8(out, lowerCatalogRune(r));
    i += n;
  }
}

// How many files ahead of the one being checked the memory of the next ones is asked for:
// a catalog's texts are spread over the heap, and checking one file takes long enough to
// fetch those of a file a few places on.
constexpr size_t kPrefetchAhead = 8;

// The lower-cased paths of one catalog, for the rules that compare its paths with each
// other. All of them sit in one buffer, folded and hashed in one sequential pass, with an
// open-addressing index over it that is filled in a second pass, path by path. The index
// is larger than the caches, so a caller walking the paths in order asks for the slot of
// a path a few places ahead (prefetch) while it checks the current one.
class FoldedPaths {
 public:
  explicit FoldedPaths(const std::vector<File>& files) {
    size_t bytes = 0;
    for (const File& f : files) bytes += f.Path.size();
    text_.reserve(bytes);
    paths_.reserve(files.size());
    for (size_t i = 0; i < files.size(); ++i) {
      if (i + kPrefetchAhead < files.size()) __builtin_prefetch(files[i + kPrefetchAhead].Path.data());
      const size_t from = text_.size();
      appendFolded(text_, files[i].Path);
      Entry e{from, text_.size() - from, 0};
      e.hash = hashOf(view(e));
      paths_.push_back(e);
    }
    size_t slots = 16;
    while (slots < 2 * files.size()) slots *= 2;
    slots_.assign(slots, 0);
  }

  // Lets the slot of path i be fetched before it is needed.
  void prefetch(size_t i) const {
    if (i < paths_.size()) __builtin_prefetch(&slots_[paths_[i].hash & (slots_.size() - 1)]);
  }

  // Enters path i in the index; false when an equal path is there already.
  bool insert(size_t i) {
    uint64_t* slot = find(view(paths_[i]), paths_[i].hash);
    if (*slot != 0) return false;
    *slot = (paths_[i].hash >> 32 << 32) | (i + 1);
    return true;
  }

  // Whether a lower-cased text was entered.
  bool contains(std::string_view folded) { return *find(folded, hashOf(folded)) != 0; }

  size_t size() const { return paths_.size(); }
  std::string_view operator[](size_t i) const { return view(paths_[i]); }

 private:
  struct Entry {
    size_t offset;
    size_t length;
    uint64_t hash;
  };
  static uint64_t hashOf(std::string_view s) { return std::hash<std::string_view>{}(s); }
  std::string_view view(const Entry& e) const { return std::string_view(text_).substr(e.offset, e.length); }

  // The slot that holds folded, or the empty slot where it would go. A slot keeps the
  // high half of its path's hash beside the path's number, so that most slots of other
  // paths are passed over without reading their text. The index is never more than half
  // full, so the probe ends.
  uint64_t* find(std::string_view folded, uint64_t hash) {
    const size_t mask = slots_.size() - 1;
    const uint64_t high = hash >> 32 << 32;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      uint64_t& slot = slots_[i];
      if (slot == 0) return &slot;
      if ((slot >> 32 << 32) == high && view(paths_[(slot & 0xffffffff) - 1]) == folded) return &slot;
    }
  }

  std::string text_;
  std::vector<Entry> paths_;
  // For an entered path: the high half of its hash, then 1 + its number; 0 when empty.
  std::vector<uint64_t> slots_;
};

// The escaped path of a parsed URL equals want (want needs no escaping itself).
bool escapedPathIs(const URL& u, std::string_view want) {
  return u.Path == want && (u.RawPath.empty() || u.RawPath == want);
}

}  // namespace

int64_t unixSeconds(WallTime t) { return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count(); }

std::string keyID(std::span<const uint8_t> publicKey) { return sha256Hex(publicKey).substr(0, 16); }

namespace {

// The signed message (label, one zero byte, payload) as pieces that Ed25519 hashes in
// turn: a payload of 64 MiB is not copied a second time just to put 25 bytes before it.
struct MessagePieces {
  static constexpr uint8_t kLabelEnd[1] = {0};
  std::span<const uint8_t> pieces[3];
  MessagePieces(std::string_view label, std::span<const uint8_t> payload)
      : pieces{asBytes(label), kLabelEnd, payload} {}
  operator Ed25519Pieces() const { return pieces; }
};

// The envelope as verification reads it: the same members, read by the same strict
// reader, but the base64 texts stay inside the document instead of being copied out (a
// catalog's payload is up to 90 MiB of text).
struct envelopeText {
  json::TextView KeyID;
  json::TextView Payload;
  json::TextView Signature;
  static constexpr auto jsonFields =
      json::fields(json::field("key_id", &envelopeText::KeyID), json::field("payload_b64", &envelopeText::Payload),
                   json::field("signature_b64", &envelopeText::Signature));
};
static_assert(json::Codec<envelopeText>::names == json::Codec<envelope>::names,
              "the envelope is read with the members it is written with");

}  // namespace

Result<Bytes> verifiedPayload(std::span<const uint8_t> document, std::span<const uint8_t> publicKey,
                              std::string_view label, int64_t envelopeLimit, int64_t payloadLimit) {
  if (static_cast<uint64_t>(document.size()) > static_cast<uint64_t>(envelopeLimit)) {
    return fail(rejected(format("sobre de %d bytes, limite %d", document.size(), envelopeLimit)));
  }
  if (publicKey.size() != kEd25519PublicKeySize) return fail(rejected("clave publica de tamano incorrecto"));
  envelopeText env;
  if (Error err = json::decode(asText(document), env))
    return fail(errorf("%w: sobre: %s", errors::kRejected, err.text()));
  // A payload over the limit is refused from its encoded length, before decoding it.
  if (env.Payload.value().size() / 4 * 3 > static_cast<uint64_t>(payloadLimit) + 2) {
    return fail(rejected("contenido demasiado grande"));
  }
  auto payload = base64Decode(env.Payload.value());
  if (!payload) return fail(rejected("payload_b64 invalido"));
  if (static_cast<uint64_t>(payload->size()) > static_cast<uint64_t>(payloadLimit)) {
    return fail(rejected("contenido demasiado grande"));
  }
  auto signature = base64Decode(env.Signature.value());
  if (!signature) return fail(rejected("signature_b64 invalido"));
  std::string_view id = env.KeyID.value();
  if (id.size() != 16 || id != keyID(publicKey)) return fail(rejected("key_id no corresponde"));
  if (!ed25519VerifyPieces(publicKey, MessagePieces(label, *payload), *signature)) {
    return fail(rejected("firma invalida"));
  }
  return std::move(*payload);
}

Result<std::string> signEnvelope(std::span<const uint8_t> payload, std::span<const uint8_t> seed,
                                 const DocumentType& type) {
  if (static_cast<uint64_t>(payload.size()) > static_cast<uint64_t>(type.PayloadLimit)) {
    return fail(errorf("contenido de %d bytes, limite %d", payload.size(), type.PayloadLimit));
  }
  auto publicKey = ed25519PublicKey(seed);
  if (!publicKey) return fail(publicKey.error());
  auto signature = ed25519SignPieces(seed, MessagePieces(type.Label, payload));
  if (!signature) return fail(signature.error());
  envelope env{keyID(*publicKey), base64Encode(payload), base64Encode(*signature)};
  std::string out = json::encode(env);
  if (static_cast<uint64_t>(out.size()) > static_cast<uint64_t>(type.EnvelopeLimit)) {
    return fail(errorf("sobre de %d bytes, limite %d", out.size(), type.EnvelopeLimit));
  }
  return out;
}

bool isDigestHex(std::string_view s) {
  if (s.size() != 64) return false;
  // Every character is looked at, without a branch for each: the loop over 150,000
  // digests of a catalog then runs many characters at a time.
  bool ok = true;
  for (char c : s) ok &= isLowerHexDigit(c);
  return ok;
}

bool validAnchor(const Anchor& a) { return a.Sequence > 0 && isDigestHex(a.Digest); }

bool validReleaseName(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s) {
    bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool releasePath(std::string_view release, int64_t sequence, std::string_view digest) {
  if (sequence <= 0 || !isDigestHex(digest)) return false;
  std::string base = format(".update/releases/%d-%s", sequence, digest);
  if (release == base) return true;
  std::string_view repair = "-repair-";
  if (release.size() != base.size() + repair.size() + 16) return false;
  if (release.substr(0, base.size()) != base || release.substr(base.size(), repair.size()) != repair) {
    return false;
  }
  for (char c : release.substr(base.size() + repair.size())) {
    if (!isHexDigit(c)) return false;
  }
  return true;
}

namespace {

// The URL of a file as release tools write it: "https://", a host name of letters,
// digits, dots, hyphens and underscores, port 443 or 8443 or none, then a path with
// well-formed escapes and no query. Every such URL passes validFileURLParsed, so a
// catalog of 150,000 files goes through the full parser only for its unusual URLs.
// REQUIRES: every character of url is printable ASCII other than a backslash and '#'.
bool plainFileURL(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.substr(0, kScheme.size()) != kScheme) return false;
  const size_t hostFrom = kScheme.size();
  size_t pathFrom = url.find('/', hostFrom);
  if (pathFrom == std::string_view::npos) pathFrom = url.size();
  std::string_view host = url.substr(hostFrom, pathFrom - hostFrom);
  if (size_t colon = host.find(':'); colon != std::string_view::npos) {
    std::string_view port = host.substr(colon + 1);
    if (port != "443" && port != "8443") return false;
    host = host.substr(0, colon);
  }
  if (host.empty()) return false;
  for (char c : host) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  std::string_view path = url.substr(pathFrom);
  if (path.find('?') != std::string_view::npos) return false;
  for (size_t i = path.find('%'); i != std::string_view::npos; i = path.find('%', i + 1)) {
    if (i + 2 >= path.size() || !isHexDigit(path[i + 1]) || !isHexDigit(path[i + 2])) return false;
  }
  return true;
}

// Printable ASCII without backslash, and no '#': a '#' can only start a fragment, and
// even an empty one is refused.
bool fileURLCharacters(std::string_view url) {
  // Eight characters at a time, with the exact "has a byte below n", "above n" and "has
  // a zero byte" word tests; the rest one by one.
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kHighs = 0x8080808080808080;
  auto hasZero = [](uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  size_t i = 0;
  for (; i + 8 <= url.size(); i += 8) {
    uint64_t x;
    std::memcpy(&x, url.data() + i, 8);
    uint64_t below33 = (x - kOnes * 33) & ~x & kHighs;
    uint64_t above126 = ((x + kOnes * (127 - 126)) | x) & kHighs;
    if (below33 | above126 | hasZero(x ^ (kOnes * '\\')) | hasZero(x ^ (kOnes * '#'))) return false;
  }
  for (; i < url.size(); ++i) {
    auto b = static_cast<unsigned char>(url[i]);
    if (b < 33 || b > 126 || b == '\\' || b == '#') return false;
  }
  return true;
}

bool parsedFileURL(std::string_view url) {
  auto u = parseURL(url);
  if (!u) return false;
  if (u->Scheme != "https" || u->Hostname().empty() || u->User) return false;
  if (!u->RawQuery.empty() || u->ForceQuery || !u->Fragment.empty()) return false;
  std::string port = u->Port();
  return port.empty() || port == "443" || port == "8443";
}

}  // namespace

bool validFileURL(std::string_view url) { return fileURLCharacters(url) && (plainFileURL(url) || parsedFileURL(url)); }

bool validFileURLParsed(std::string_view url) { return fileURLCharacters(url) && parsedFileURL(url); }

std::string_view plainURLOrigin(std::string_view url) {
  if (!fileURLCharacters(url) || !plainFileURL(url)) return {};
  return url.substr(0, url.find('/', std::string_view("https://").size()));
}

Error checkManifest(const Manifest& m, int64_t now, int64_t minSequence, bool checkTime, const PathCheck& safePath) {
  if (m.Schema != 1) return rejected("schema distinto de 1");
  if (m.Channel != kChannel) return rejected("canal distinto de alpha");
  if (m.Sequence < 1 || m.Sequence < minSequence || m.Sequence > kMaxSequence) {
    return rejected(format("secuencia %d fuera de rango", m.Sequence));
  }
  if (!validReleaseName(m.Release)) return rejected(format("nombre de release %q invalido", m.Release));
  if (m.MinLauncher < 0 || m.MinLauncher > kMaxMinLauncher) return rejected("min_launcher fuera de rango");
  if (m.IssuedAt < 0) return rejected("issued_at negativo");
  if (m.ExpiresAt > kMaxSequence) return rejected("expires_at fuera de rango");
  if (checkTime) {
    if (m.IssuedAt > now + kMaxFutureIssue) return rejected("catalogo emitido en el futuro");
    if (now >= m.ExpiresAt) return rejected("catalogo vencido");
  }
  if (m.IssuedAt >= m.ExpiresAt || m.ExpiresAt - m.IssuedAt > kMaxValidity) {
    return rejected("ventana de validez invalida");
  }
  if (m.Files.empty() || m.Files.size() > kMaxFiles) return rejected("numero de archivos fuera de rango");

  FoldedPaths folded(m.Files);
  int64_t total = 0;
  const size_t n = m.Files.size();
  for (size_t i = 0; i < n; ++i) {
    if (i + kPrefetchAhead < n) {
      const File& next = m.Files[i + kPrefetchAhead];
      __builtin_prefetch(next.Path.data());
      __builtin_prefetch(next.URL.data());
      __builtin_prefetch(next.SHA256.data());
      folded.prefetch(i + kPrefetchAhead);
    }
    const File& f = m.Files[i];
    if (!safePath || !safePath(f.Path)) return rejected(format("ruta %q no permitida", f.Path));
    if (!folded.insert(i)) return rejected(format("ruta %q repetida", f.Path));
    if (f.Size < 0 || f.Size > kMaxFileSize) return rejected(format("tamano de %q fuera de rango", f.Path));
    if (!isDigestHex(f.SHA256)) return rejected(format("sha256 de %q invalido", f.Path));
    if (!validFileURL(f.URL)) return rejected(format("url de %q invalida", f.Path));
    total += f.Size;  // at most 150,000 * 8 GiB: no overflow
  }
  // Files of one folder usually follow each other: a folder whose leading parts were
  // all found not to be listed needs no second look. None is cleared at first: even ""
  // is a folder to check, for a path check that lets "/a" through.
  std::optional<std::string_view> clearedFolder;
  for (size_t i = 0; i < folded.size(); ++i) {
    std::string_view p = folded[i];
    size_t last = p.rfind('/');
    if (last == std::string_view::npos || (clearedFolder && p.substr(0, last) == *clearedFolder)) continue;
    for (size_t slash = p.find('/'); slash != std::string_view::npos; slash = p.find('/', slash + 1)) {
      if (folded.contains(p.substr(0, slash)))
        return rejected(format("ruta %q usada como carpeta", p.substr(0, slash)));
    }
    clearedFolder = p.substr(0, last);
  }
  if (total > kMaxReleaseSize) return rejected("tamano total fuera de rango");
  return {};
}

Error verifyCatalog(std::span<const uint8_t> document, std::span<const uint8_t> publicKey, WallTime now,
                    int64_t minSequence, bool checkTime, std::string* digest, Manifest& out,
                    const PathCheck& safePath) {
  return refuseExhaustion("catalogo", [&]() -> Error {
    auto payload = verifiedPayload(document, publicKey, kManifestDocument);
    if (!payload) return payload.error();
    Manifest m;
    // The file list is the manifest's only list: decoding stops at the first file past
    // the limit.
    if (Error err = json::decode(asText(*payload), m, json::maxElements(kMaxFiles))) {
      return errorf("%w: catalogo: %s", errors::kRejected, err.text());
    }
    // The payload is hashed and let go before the rules run, so that it and their
    // working set are never held at the same time.
    std::string payloadDigest = digest ? sha256Hex(*payload) : std::string();
    *payload = Bytes();
    if (Error err = checkManifest(m, unixSeconds(now), minSequence, checkTime, safePath)) return err;
    if (digest) *digest = std::move(payloadDigest);
    out = std::move(m);
    return {};
  });
}

Error checkReleaseHead(const releaseHead& h, int64_t now) {
  if (h.Schema != 1) return rejected("schema distinto de 1");
  if (h.Channel != kChannel) return rejected("canal distinto de alpha");
  if (!validAnchor(h.Anchor) || h.Anchor.Sequence > kMaxSequence) return rejected("ancla invalida");
  if (!isDigestHex(h.EnvelopeSHA256)) return rejected("envelope_sha256 invalido");
  if (h.EnvelopeSize < 1 || h.EnvelopeSize > kManifestDocument.EnvelopeLimit) {
    return rejected("envelope_size fuera de rango");
  }
  if (now >= h.ExpiresAt || h.ExpiresAt > kMaxSequence) return rejected("cabecera vencida");
  return {};
}

Error verifyReleaseHead(std::span<const uint8_t> document, std::span<const uint8_t> publicKey, WallTime now,
                        releaseHead& out) {
  return refuseExhaustion("cabecera", [&]() -> Error {
    auto payload = verifiedPayload(document, publicKey, kHeadDocument);
    if (!payload) return payload.error();
    releaseHead h;
    if (Error err = json::decode(asText(*payload), h)) {
      return errorf("%w: cabecera: %s", errors::kRejected, err.text());
    }
    if (Error err = checkReleaseHead(h, unixSeconds(now))) return err;
    out = std::move(h);
    return {};
  });
}

namespace {

// The URL of another document beside the manifest: the same text with its path
// replaced, or "" when manifestURL is not a manifest URL.
std::string besideManifest(std::string_view manifestURL, std::string_view path) {
  auto u = parseURL(manifestURL);
  if (!u || !escapedPathIs(*u, kManifestPath) || u->ForceQuery) return "";
  // The path is written literally in the text (an escaped spelling would have set
  // RawPath), so replacing it there keeps everything else as it was written, the origin
  // above all.
  size_t pos = manifestURL.find(':');
  if (pos == std::string_view::npos) return "";
  ++pos;
  if (manifestURL.substr(pos, 2) == "//") pos = manifestURL.find('/', pos + 2);
  if (pos == std::string_view::npos || manifestURL.substr(pos, kManifestPath.size()) != kManifestPath) return "";
  std::string out(manifestURL.substr(0, pos));
  out += path;
  out += manifestURL.substr(pos + kManifestPath.size());
  return out;
}

}  // namespace

std::string packsEndpoint(std::string_view manifestURL) { return besideManifest(manifestURL, kPackIndexPath); }
std::string headEndpoint(std::string_view manifestURL) { return besideManifest(manifestURL, kHeadPath); }

Error checkPackIndex(const packIndex& idx, int64_t now, int64_t sequence, std::string_view digest,
                     const OriginCheck& origin) {
  if (idx.Schema != 1) return rejected("schema distinto de 1");
  if (idx.Channel != kChannel) return rejected("canal distinto de alpha");
  if (!validAnchor(idx.Anchor)) return rejected("ancla invalida");
  if (idx.Anchor.Sequence > sequence) return rejected("indice de una release posterior");
  if (idx.Anchor.Sequence == sequence && idx.Anchor.Digest != digest) return rejected("indice de otra release");
  if (now >= idx.ExpiresAt || idx.ExpiresAt > kMaxSequence) return rejected("indice vencido");
  if (idx.Packs.empty() || idx.Packs.size() > kMaxPacks) return rejected("numero de paquetes fuera de rango");
  std::unordered_set<std::string_view> seen;
  int64_t total = 0;
  for (const pack& p : idx.Packs) {
    if (!isDigestHex(p.SHA256)) return rejected("sha256 de paquete invalido");
    if (!seen.insert(p.SHA256).second) return rejected(format("paquete %s repetido", p.SHA256));
    if (p.Size < 1 || p.Size > kMaxPackSize) return rejected("tamano de paquete fuera de rango");
    auto u = parseURL(p.URL);
    if (!u || u->ForceQuery || !origin || !origin(p.URL)) return rejected(format("url de paquete %q", p.URL));
    if (!escapedPathIs(*u, "/packs/" + p.SHA256 + ".tar.gz")) return rejected(format("url de paquete %q", p.URL));
    total += p.Size;
  }
  if (total > kMaxReleaseSize) return rejected("tamano total fuera de rango");
  return {};
}

Error verifyPackIndex(std::span<const uint8_t> document, std::span<const uint8_t> publicKey, WallTime now,
                      int64_t sequence, std::string_view digest, const OriginCheck& origin, packIndex& out) {
  return refuseExhaustion("indice", [&]() -> Error {
    auto payload = verifiedPayload(document, publicKey, kPackIndexDocument);
    if (!payload) return payload.error();
    packIndex idx;
    // The pack list is the index's only list.
    if (Error err = json::decode(asText(*payload), idx, json::maxElements(kMaxPacks))) {
      return errorf("%w: indice: %s", errors::kRejected, err.text());
    }
    if (Error err = checkPackIndex(idx, unixSeconds(now), sequence, digest, origin)) return err;
    out = std::move(idx);
    return {};
  });
}

Result<std::string> signManifest(const Manifest& m, std::span<const uint8_t> seed, const PathCheck& safePath) {
  if (Error err = checkManifest(m, 0, 0, false, safePath)) return fail(err);
  std::string payload = json::encode(m);
  return signEnvelope(asBytes(payload), seed, kManifestDocument);
}

Result<std::string> signReleaseHead(const releaseHead& h, std::span<const uint8_t> seed, int64_t now) {
  if (Error err = checkReleaseHead(h, now)) return fail(err);
  std::string payload = json::encode(h);
  return signEnvelope(asBytes(payload), seed, kHeadDocument);
}

Result<std::string> signPackIndex(const packIndex& idx, std::span<const uint8_t> seed, int64_t now,
                                  const OriginCheck& origin) {
  if (Error err = checkPackIndex(idx, now, idx.Anchor.Sequence, idx.Anchor.Digest, origin)) return fail(err);
  std::string payload = json::encode(idx);
  return signEnvelope(asBytes(payload), seed, kPackIndexDocument);
}

Error checkRollback(const Anchor& highest, const Error& readError, const Anchor& manifest) {
  if (readError) return join(errors::kRejected, readError);
  if (manifest.Sequence < highest.Sequence) {
    return rejected(format("secuencia %d menor que la aceptada %d", manifest.Sequence, highest.Sequence));
  }
  if (manifest.Sequence == highest.Sequence && manifest.Digest != highest.Digest) {
    return rejected(format("secuencia %d ya aceptada con otro catalogo", manifest.Sequence));
  }
  return {};
}

// ---- with an Installer ----

namespace {

WallTime nowOf(Installer& in) { return in.Clock.now(); }

void phase(Installer& in, std::string_view name) {
  if (in.UpdatePhase) in.UpdatePhase(name);
}

}  // namespace

Error verifyCatalog(Installer& in, std::span<const uint8_t> document, int64_t minSequence, bool checkTime,
                    std::string* digest, Manifest& out) {
  return verifyCatalog(document, in.Public, nowOf(in), minSequence, checkTime, digest, out,
                       [](std::string_view p) { return SafePath(p); });
}

Error verifyPackIndex(Installer& in, std::span<const uint8_t> document, int64_t sequence, std::string_view digest,
                      packIndex& out) {
  return verifyPackIndex(
      document, in.Public, nowOf(in), sequence, digest, [&in](std::string_view u) { return in.origin(u); }, out);
}

std::optional<packIndex> packIndexFor(Installer& in, const Context& ctx, std::string_view manifestURL, int64_t sequence,
                                      std::string_view digest) {
  std::string endpoint = packsEndpoint(manifestURL);
  if (endpoint.empty()) return std::nullopt;
  auto document = in.fetch(ctx, endpoint, kPackIndexDocument.EnvelopeLimit, std::chrono::seconds(30));
  if (!document) {
    phase(in, "paquetes-sin-indice");
    return std::nullopt;
  }
  packIndex idx;
  if (verifyPackIndex(in, *document, sequence, digest, idx)) {
    phase(in, "paquetes-indice-rechazado");
    return std::nullopt;
  }
  return idx;
}

Result<releaseHead> fetchReleaseHead(Installer& in, const Context& ctx, std::string_view manifestURL) {
  std::string endpoint = headEndpoint(manifestURL);
  if (endpoint.empty()) return fail(rejected("sin URL de cabecera"));
  auto document = in.fetch(ctx, endpoint, kHeadDocument.EnvelopeLimit, std::chrono::seconds(5));
  if (!document) return fail(document.error());
  releaseHead h;
  if (Error err = verifyReleaseHead(*document, in.Public, nowOf(in), h)) return fail(err);
  return h;
}

Result<Anchor> anchor(Installer& in) {
  // readJSON's steps (a state file under its size limit, read strictly), spelled out so
  // that a missing file can be told apart from an unreadable one.
  auto data = in.readLimited(kHighestFile, Installer::kStateFileLimit);
  if (!data) {
    if (isNotExist(data.error())) return Anchor{};
    return fail(data.error());
  }
  Anchor a;
  if (Error err = json::decode(asText(*data), a)) {
    return fail(errorf("%w: %s: %s", errors::kRejected, kHighestFile, err.text()));
  }
  if (!validAnchor(a)) return fail(rejected(format("%s: ancla invalida", kHighestFile)));
  return a;
}

Error admitAnchor(Installer& in, const Anchor& manifest) {
  if (!validAnchor(manifest)) return rejected("ancla del catalogo invalida");
  auto stored = anchor(in);
  Error err = checkRollback(stored.value_or(Anchor{}), stored ? Error() : stored.error(), manifest);
  if (err) return err;
  if (*stored == manifest) return {};
  return in.json(kHighestFile, manifest);
}

}  // namespace alpha::alphaplan
