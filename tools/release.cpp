#include "tools/release.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <limits>
#include <map>

#include "alphaplan/installer.h"
#include "alphaplan/paths.h"
#include "alphaplan/slot_plan.h"
#include "base/format.h"
#include "base/text.h"
#include "crypto/ed25519.h"
#include "crypto/sha256.h"
#include "net/url.h"
#include "tools/release_packs.h"

namespace alpha::release {

using alphaplan::Anchor;
using alphaplan::Manifest;
using platform::closeReader;

// The file helpers the pack code shares; their contracts are in release_packs.h.

std::string joined(std::string_view folder, std::string_view rel) {
  return (std::filesystem::path(folder) / std::filesystem::path(rel)).string();
}

Result<std::string> readFile(platform::Env& env, const std::string& path, int64_t limit) {
  auto file = env.openRead(path);
  if (!file) return fail(errorf("%s: no se puede abrir", path));
  auto tooLarge = [&] { return errorf("%s: larger than the %d bytes a launcher accepts", path, limit); };
  auto info = (*file)->info();
  if (info && info->size > static_cast<uint64_t>(limit)) {
    closeReader(**file);
    return fail(tooLarge());
  }
  std::string text;
  if (info) text.reserve(static_cast<size_t>(info->size));
  std::array<uint8_t, 64 * 1024> buf;
  Error err;
  for (;;) {
    const size_t room = static_cast<size_t>(limit) + 1 - text.size();
    auto n = (*file)->read(std::span<uint8_t>(buf.data(), std::min(buf.size(), room)));
    if (!n) {
      err = errorf("%s: error de lectura", path);
      break;
    }
    if (*n == 0) break;
    text.append(reinterpret_cast<const char*>(buf.data()), *n);
    if (text.size() > static_cast<size_t>(limit)) {
      err = tooLarge();
      break;
    }
  }
  closeReader(**file);
  if (err) return fail(err);
  return text;
}

Result<bool> exists(platform::Env& env, const std::string& path) {
  auto info = env.lstat(path);
  if (info) return true;
  if (isNotExist(info.error())) return false;
  return fail(info.error());
}

Result<platform::FilePtr> createReplacing(platform::Root& root, const std::string& rel, uint32_t mode) {
  if (Error err = root.remove(rel); err && !isNotExist(err)) return fail(err);
  return root.createExclusive(rel, mode);
}

namespace {

// Zeroes the whole allocation of a string that held a secret, not only its current
// length: what was trimmed off the end is still in the buffer.
void wipeAll(std::string& s) {
  s.resize(s.capacity());
  wipe(s);
}

// A key file is one line of 64 hex characters; anything much longer is not a key.
constexpr size_t kMaxKeyFile = 1024;

// Reads a small secret file into one buffer reserved beforehand, so that no copy of the
// secret is left behind by a stream's buffer or by the string growing. The caller wipes
// the result with wipeAll.
Result<std::string> readSecretFile(platform::Env& env, const std::string& path) {
  auto file = env.openRead(path);
  if (!file) return fail(file.error());
  std::string text(kMaxKeyFile + 1, '\0');  // its final allocation; only shrinks after
  size_t got = 0;
  Error err;
  while (got < text.size()) {
    auto n = (*file)->read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(text.data()) + got, text.size() - got));
    if (!n) {
      err = n.error();
      break;
    }
    if (*n == 0) break;
    got += *n;
  }
  closeReader(**file);
  if (!err && got > kMaxKeyFile) err = errorf("%s: not a private key (64 hex characters)", path);
  if (err) {
    wipeAll(text);
    return fail(err);
  }
  text.resize(got);
  return text;
}

// A folder handle closed at the end of its scope. Whatever was written below it was
// flushed and closed file by file, so the folder handle's closing has nothing to add.
class OpenFolder {
 public:
  explicit OpenFolder(platform::RootPtr root) : root_(std::move(root)) {}
  OpenFolder(const OpenFolder&) = delete;
  OpenFolder& operator=(const OpenFolder&) = delete;
  ~OpenFolder() { ignoreError(root_->close()); }
  platform::Root& operator*() const { return *root_; }
  platform::Root* operator->() const { return root_.get(); }

 private:
  platform::RootPtr root_;
};

// The folder part of a relative slash path ("." at the top).
std::string folderOf(std::string_view rel) {
  size_t cut = rel.rfind('/');
  return cut == std::string_view::npos ? std::string(".") : std::string(rel.substr(0, cut));
}

// Writes rel inside root through a temporary file in the same folder and a rename, so
// that a reader of the origin never sees half a document; the rename is made durable
// with the folder's entries.
Error writeFileAtomic(platform::Root& root, const std::string& rel, std::string_view data, uint32_t mode = 0644) {
  const std::string tmp = rel + ".tmp";
  auto file = createReplacing(root, tmp, mode);
  if (!file) return file.error();
  Error err = (*file)->write(data);
  if (!err) err = (*file)->sync();
  Error closed = (*file)->close();
  if (!err) err = closed;
  if (!err) err = root.rename(tmp, rel);
  if (err) {
    // The temporary file is of no use to anyone; the write's failure is the one to tell.
    ignoreError(root.remove(tmp));
    return err;
  }
  return root.syncFolder(folderOf(rel));
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

int64_t nowSeconds(platform::Env& env) { return alphaplan::unixSeconds(env.clock().now()); }

// The sequence already published at the origin with this key, 0 when there is none.
Result<int64_t> publishedSequence(platform::Env& env, const std::string& origin, std::span<const uint8_t> publicKey) {
  const std::string path = joined(origin, ".release.json");
  auto there = exists(env, path);
  if (!there || !*there) return int64_t{0};
  auto doc = readFile(env, path, alphaplan::kManifestDocument.EnvelopeLimit);
  if (!doc) return fail(doc.error());
  auto payload = alphaplan::verifiedPayload(asBytes(*doc), publicKey, alphaplan::kManifestDocument);
  if (!payload) return fail(errorf("the published .release.json does not verify with this key: %w", payload.error()));
  Manifest m;
  if (Error err = json::decode(asText(*payload), m)) return fail(err);
  return m.Sequence;
}

bool safePath(std::string_view p) { return alphaplan::SafePath(p); }

// What kit() has created so far; removed again, newest first, unless the kit is kept.
class Created {
 public:
  explicit Created(platform::Env& env) : env_(env) {}
  Created(const Created&) = delete;
  Created& operator=(const Created&) = delete;
  ~Created() {
    // Removal is best effort: whatever cannot be removed stays, and the kit's own
    // failure is what the operator is told. Every file of a kept kit was flushed and
    // closed on its own, so the folder handle's closing has nothing to add.
    if (!kept_ && root_ != nullptr) {
      for (auto it = inside_.rbegin(); it != inside_.rend(); ++it) ignoreError(root_->remove(*it));
    }
    if (root_ != nullptr) ignoreError(root_->close());
    if (!kept_ && !folder_.empty()) ignoreError(env_.remove(folder_));
  }
  // The output folder itself, made by kit().
  void addFolder(std::string path) { folder_ = std::move(path); }
  // The Root everything below is created in; closed with this record.
  void setRoot(platform::RootPtr root) { root_ = std::move(root); }
  platform::Root& root() { return *root_; }
  void add(std::string rel) { inside_.push_back(std::move(rel)); }
  void keep() { kept_ = true; }

 private:
  platform::Env& env_;
  platform::RootPtr root_;
  std::string folder_;
  std::vector<std::string> inside_;
  bool kept_ = false;
};

// Creates the missing folders of the relative folder path rel, one by one, so that each
// is recorded.
Error makeFolders(Created& created, std::string_view rel) {
  if (rel == ".") return {};
  platform::Root& root = created.root();
  for (size_t at = 0; at <= rel.size();) {
    size_t slash = rel.find('/', at);
    if (slash == std::string_view::npos) slash = rel.size();
    const std::string prefix(rel.substr(0, slash));
    at = slash + 1;
    auto info = root.lstat(prefix);
    if (info) continue;
    if (!isNotExist(info.error())) return info.error();
    if (Error err = root.mkdirAll(prefix, 0755)) return err;
    created.add(prefix);
  }
  return {};
}

// Reads in to its end, hashing every byte and, when out is given, writing it there:
// the digest is that of exactly the bytes written.
Result<Hashed> pump(platform::File& in, platform::File* out) {
  Sha256 h;
  std::vector<uint8_t> buf(1 << 20);
  int64_t size = 0;
  for (;;) {
    auto n = in.read(buf);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    const std::span<const uint8_t> piece(buf.data(), *n);
    h.update(piece);
    size += static_cast<int64_t>(*n);
    if (out != nullptr) {
      if (Error err = out->write(piece)) return fail(err);
    }
  }
  return std::make_pair(hexEncode(h.finish()), size);
}

bool isLink(const platform::FileInfo& info) { return info.kind == platform::FileKind::Symlink || info.reparsePoint; }

// A link in the release folder, named by its own path: its target can change between
// what the operator checked and what is published, and launchers refuse links anyway.
Error linkError(platform::Root& root, std::string_view rel) {
  return errorf("%s: a link; the release folder must hold the files themselves", joined(root.path(), rel));
}

// The first part of rel, from the top, that is a link, or "" when none is.
std::string linkedPart(platform::Root& root, std::string_view rel) {
  for (size_t at = 0; at <= rel.size();) {
    size_t slash = rel.find('/', at);
    if (slash == std::string_view::npos) slash = rel.size();
    const std::string prefix(rel.substr(0, slash));
    auto info = root.lstat(prefix);
    if (!info) return "";
    if (isLink(*info)) return prefix;
    at = slash + 1;
  }
  return "";
}

}  // namespace

// More file helpers the pack code shares (release_packs.h).

Result<Hashed> hashFile(platform::Env& env, const std::string& path) {
  auto in = env.openRead(path);
  if (!in) return fail(in.error());
  auto hashed = pump(**in, nullptr);
  closeReader(**in);
  return hashed;
}

Result<platform::FilePtr> openRegular(platform::Root& release, const std::string& rel, const std::string& shown) {
  auto in = release.openRead(rel);
  if (!in) {
    if (std::string link = linkedPart(release, rel); !link.empty()) return fail(linkError(release, link));
    return fail(in.error());
  }
  auto info = (*in)->info();
  if (!info || !info->isRegular()) {
    closeReader(**in);
    return fail(errorf("%s: not a regular file", shown));
  }
  return in;
}

namespace {

// Writes the rest of in into the new file rel of root, flushed to disk, and returns the
// digest and size of what was written. exclusive: fail when rel exists instead of
// replacing it. On failure the file made here is removed again.
Result<Hashed> copyTo(platform::File& in, platform::Root& root, const std::string& rel, bool exclusive) {
  auto out = exclusive ? root.createExclusive(rel, 0644) : createReplacing(root, rel, 0644);
  if (!out) return fail(out.error());
  auto copied = pump(in, out->get());
  Error err = copied ? Error() : copied.error();
  if (!err) err = (*out)->sync();
  Error closed = (*out)->close();
  if (!err) err = closed;
  if (err) {
    // A partial copy is of no use; the copy's failure is the one to tell.
    ignoreError(root.remove(rel));
    return fail(err);
  }
  return copied;
}

// Copies the regular file rel of the release into the new file rel of the kit (never
// over an existing one) and returns the SHA-256 and size of what was written.
Result<Hashed> copyHashed(platform::Root& release, const std::string& rel, const std::string& shown, Created& created) {
  auto in = openRegular(release, rel, shown);
  if (!in) return fail(in.error());
  auto copied = copyTo(**in, created.root(), rel, true);
  closeReader(**in);
  if (copied) created.add(rel);
  return copied;
}

// Stores one file of a release as the object files/<sha256> of the origin, unless that
// object is there already, and returns the digest and size to sign. The file is read
// once for its digest and, when its content is new, once more while it is copied, and
// the digest signed is that of the bytes stored: a file changed in between is refused
// rather than published under a digest its object does not have. The object is on disk
// before this returns.
Result<Hashed> storeObject(platform::Root& release, const std::string& rel, const std::string& shown,
                           platform::Root& origin, const PublishOptions& opts, bool& stored) {
  stored = false;
  Result<Hashed> hashed = [&]() -> Result<Hashed> {
    auto in = openRegular(release, rel, shown);
    if (!in) return fail(in.error());
    auto h = pump(**in, nullptr);
    closeReader(**in);
    return h;
  }();
  if (!hashed) return fail(hashed.error());
  const std::string object = "files/" + hashed->first;
  if (origin.lstat(object)) return hashed;
  if (opts.BeforeStore) opts.BeforeStore(shown);
  const std::string tmp = object + ".tmp";
  auto in = openRegular(release, rel, shown);
  if (!in) return fail(in.error());
  auto copied = copyTo(**in, origin, tmp, false);
  closeReader(**in);
  if (!copied) return fail(copied.error());
  Error err;
  if (*copied != *hashed) {
    err = errorf("%s: changed while it was being published; publish again once the release folder is still", shown);
  }
  if (!err) err = origin.rename(tmp, object);
  if (err) {
    // The copy under its temporary name is of no use; the failure above is the one to tell.
    ignoreError(origin.remove(tmp));
    return fail(err);
  }
  stored = true;
  return copied;
}

// Every regular file below folder rel of root, by relative slash path, in byte order.
Error listFiles(platform::Root& root, const std::string& rel, std::map<std::string, std::string>& found) {
  auto names = root.list(rel);
  if (!names) return names.error();
  for (const std::string& name : *names) {
    const std::string path = rel == "." ? name : rel + "/" + name;
    auto info = root.lstat(path);
    if (!info) return info.error();
    if (info->isDirectory()) {
      if (Error err = listFiles(root, path, found)) return err;
      continue;
    }
    if (isLink(*info)) return linkError(root, path);
    if (!info->isRegular()) return errorf("%s: not a regular file", joined(root.path(), path));
    found.emplace(path, joined(root.path(), path));
  }
  return {};
}

}  // namespace

Result<std::string> keygen(platform::Env& env, const std::string& keyPath) {
  Ed25519Seed seed;
  if (Error err = env.randomBytes(seed)) return fail(err);
  auto publicKey = ed25519PublicKey(seed);
  if (!publicKey) {
    wipe(seed);
    return fail(publicKey.error());
  }
  // The line is assembled in a buffer of its final size: appending the line break to the
  // encoder's string would move it and free the first copy unwiped.
  std::string hex = hexEncode(seed);
  wipe(seed);
  std::string text;
  text.reserve(hex.size() + 1);
  text.append(hex).push_back('\n');
  wipeAll(hex);
  auto file = env.createExclusive(keyPath, 0600);
  if (!file) {
    wipeAll(text);
    return fail(file.error());
  }
  Error err = (*file)->write(text);
  wipeAll(text);
  if (!err) err = (*file)->sync();
  Error closed = (*file)->close();
  if (!err) err = closed;
  if (err) {
    // A key file that may be incomplete must not stay to be taken for a key; the write's
    // failure is the one to tell.
    ignoreError(env.remove(keyPath));
    return fail(err);
  }
  return hexEncode(*publicKey);
}

Result<Bytes> loadSeed(platform::Env& env, const std::string& keyPath) {
  auto text = readSecretFile(env, keyPath);
  if (!text) return fail(text.error());
  std::string hex = trim(std::move(*text));
  auto seed = hexDecode(hex);
  wipeAll(hex);
  if (!seed || seed->size() != kEd25519SeedSize) {
    if (seed) wipe(*seed);
    return fail(errorf("%s: not a private key (64 hex characters)", keyPath));
  }
  return seed;
}

Result<Bytes> loadPublic(platform::Env& env, const std::string& text) {
  std::string hex = text;
  if (hex.size() != 64) {
    auto content = readFile(env, text, kMaxKeyFile);
    if (!content) return fail(errorf("public key %q: neither 64 hex characters nor a readable file", text));
    hex = trim(std::move(*content));
  }
  auto key = hexDecode(hex);
  if (!key || key->size() != kEd25519PublicKeySize) return fail(errorf("public key %q: not 64 hex characters", text));
  return key;
}

Result<Published> publish(platform::Env& env, const PublishOptions& opts, std::span<const uint8_t> seed) {
  auto publicKey = ed25519PublicKey(seed);
  if (!publicKey) return fail(publicKey.error());
  std::string base = opts.BaseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto baseURL = parseURL(base);
  if (!baseURL || baseURL->Scheme != "https" || baseURL->Hostname().empty() || !baseURL->RawQuery.empty() ||
      baseURL->ForceQuery || !baseURL->Fragment.empty() || baseURL->User) {
    return fail(errorf("base URL %q: must be https://host[:port][/path] without query or fragment", opts.BaseURL));
  }
  const int64_t now = nowSeconds(env);
  if (!opts.Force) {
    // A launcher takes a manifest only inside its validity window, allowing five minutes
    // for clocks that run ahead.
    if (opts.ExpiresAt <= now) {
      return fail(
          errorf("the release would expire at %d, not after now (%d): every launcher refuses it (--force "
                 "publishes it anyway)",
                 opts.ExpiresAt, now));
    }
    if (opts.IssuedAt > now + alphaplan::kMaxFutureIssue) {
      return fail(
          errorf("the release would be issued at %d, more than %d seconds after now (%d): every launcher "
                 "refuses it until then (--force publishes it anyway)",
                 opts.IssuedAt, alphaplan::kMaxFutureIssue, now));
    }
  }
  const bool packs = opts.Packs > 0 || opts.PackSize > 0;
  const std::string originURL = "https://" + baseURL->Host;
  if (opts.Packs < 0 || opts.PackSize < 0 || (opts.Packs > 0 && opts.PackSize > 0)) {
    return fail(errorf("give a number of packs or a pack size, not both"));
  }
  if (packs && alphaplan::packsEndpoint(base + std::string(alphaplan::kManifestPath)).empty()) {
    return fail(
        errorf("base URL %q: packs need the origin's root (https://host[:port]), where a launcher looks for "
               "%s and the packs",
               opts.BaseURL, alphaplan::kPackIndexPath));
  }
  auto previous = publishedSequence(env, opts.OriginDir, *publicKey);
  if (!previous) return fail(previous.error());
  if (*previous >= opts.Sequence) {
    return fail(errorf("sequence %d is not above the published sequence %d", opts.Sequence, *previous));
  }

  // Every regular file of the release folder, by relative slash path, in byte order.
  auto opened = env.openRoot(opts.ReleaseDir);
  if (!opened) return fail(errorf("%s: not a folder", opts.ReleaseDir));
  OpenFolder release(std::move(*opened));
  std::map<std::string, std::string> found;
  if (Error err = listFiles(*release, ".", found)) return fail(err);

  Manifest m;
  m.Schema = 1;
  m.Channel = std::string(alphaplan::kChannel);
  m.Sequence = opts.Sequence;
  m.Release = opts.Release;
  m.MinLauncher = opts.MinLauncher;
  m.IssuedAt = opts.IssuedAt;
  m.ExpiresAt = opts.ExpiresAt;
  Published out;
  const std::string files = joined(opts.OriginDir, "files");
  // The permissions of folders the operator's tools would make (umask applies).
  if (Error err = env.mkdirAll(files, 0777)) return fail(errorf("%s: %s", files, err.text()));
  auto openedOrigin = env.openRoot(opts.OriginDir);
  if (!openedOrigin) return fail(openedOrigin.error());
  OpenFolder origin(std::move(*openedOrigin));
  for (const auto& [rel, path] : found) {
    if (!alphaplan::SafePath(rel)) return fail(errorf("%q: not a path the launcher manages", rel));
    bool stored = false;
    auto hashed = storeObject(*release, rel, path, *origin, opts, stored);
    if (!hashed) return fail(hashed.error());
    const auto& [sha, size] = *hashed;
    if (stored) ++out.StoredObjects;
    m.Files.push_back({rel, base + "/files/" + sha, size, sha});
    out.Bytes += size;
  }
  out.Files = m.Files.size();
  // The objects' names are on disk before any document that points at them is signed.
  if (Error err = origin->syncFolder("files")) return fail(err);
  if (Error err = origin->syncFolder(".")) return fail(err);

  auto envelope = alphaplan::signManifest(m, seed, [](std::string_view p) { return alphaplan::SafePath(p); });
  if (!envelope) return fail(envelope.error());
  // Read back what was signed, as a launcher will, for the anchor the head announces.
  Manifest check;
  std::string digest;
  if (Error err = alphaplan::verifyCatalog(asBytes(*envelope), *publicKey, env.clock().now(), 0, false, &digest, check,
                                           [](std::string_view p) { return alphaplan::SafePath(p); })) {
    return fail(err);
  }
  out.Anchor = {m.Sequence, digest};
  out.EnvelopeSize = static_cast<int64_t>(envelope->size());

  alphaplan::releaseHead head;
  head.Schema = 1;
  head.Channel = m.Channel;
  head.Anchor = out.Anchor;
  head.EnvelopeSHA256 = sha256Hex(asBytes(*envelope));
  head.EnvelopeSize = out.EnvelopeSize;
  head.ExpiresAt = m.ExpiresAt;
  // A forced release may be past its window; its documents are still signed as valid
  // documents of that window.
  const int64_t signedAt = std::min(now, m.ExpiresAt - 1);
  auto headEnvelope = alphaplan::signReleaseHead(head, seed, signedAt);
  if (!headEnvelope) return fail(headEnvelope.error());

  const std::string indexName(alphaplan::kPackIndexPath.substr(1));
  std::optional<std::string> indexEnvelope;
  if (packs) {
    auto signedIndex = writePacks(*origin, m, opts, originURL, signedAt, seed, out);
    if (!signedIndex) return fail(signedIndex.error());
    indexEnvelope = std::move(*signedIndex);
  }

  if (Error err = writeFileAtomic(*origin, ".release.json", *envelope)) return fail(err);
  if (Error err = writeFileAtomic(*origin, ".release.head.json", *headEnvelope)) return fail(err);
  // The index comes last: until it is replaced, launchers take the earlier release's
  // index, whose packs are still there, for the new manifest.
  if (indexEnvelope) {
    if (Error err = writeFileAtomic(*origin, indexName, *indexEnvelope)) return fail(err);
  } else if (Error err = origin->remove(indexName); err && !isNotExist(err)) {
    return fail(err);
  } else if (!err) {
    if (Error synced = origin->syncFolder(".")) return fail(synced);
  }
  return out;
}

Result<OriginReport> inspectOrigin(platform::Env& env, const std::string& originDir, std::span<const uint8_t> publicKey,
                                   int64_t now, bool checkTime, bool checkFiles) {
  auto doc = readFile(env, joined(originDir, ".release.json"), alphaplan::kManifestDocument.EnvelopeLimit);
  if (!doc) return fail(doc.error());
  OriginReport r;
  std::string digest;
  if (Error err = alphaplan::verifyCatalog(asBytes(*doc), publicKey, alphaplan::WallTime(std::chrono::seconds(now)), 0,
                                           checkTime, &digest, r.Manifest,
                                           [](std::string_view p) { return alphaplan::SafePath(p); })) {
    return fail(errorf(".release.json: %w", err));
  }
  r.Anchor = {r.Manifest.Sequence, digest};
  r.EnvelopeSize = static_cast<int64_t>(doc->size());

  const std::string headPath = joined(originDir, ".release.head.json");
  if (auto there = exists(env, headPath); !there || !*there) {
    r.Problems.push_back(".release.head.json: missing (launchers will download the whole manifest)");
  } else if (auto head = readFile(env, headPath, alphaplan::kHeadDocument.EnvelopeLimit); !head) {
    r.Problems.push_back(head.error().text());
  } else {
    alphaplan::releaseHead h;
    // Without the time check the head is judged at a moment it is still valid.
    int64_t at = checkTime ? now : std::numeric_limits<int64_t>::min();
    auto payload = alphaplan::verifiedPayload(asBytes(*head), publicKey, alphaplan::kHeadDocument);
    Error err = payload ? Error() : payload.error();
    if (!err) {
      if (Error decoded = json::decode(asText(*payload), h)) {
        err = errorf("%w: %s", errors::kRejected, decoded.text());
      } else {
        err = alphaplan::checkReleaseHead(h, at);
      }
    }
    if (err) {
      r.Problems.push_back(".release.head.json: " + err.text());
    } else {
      r.Head = h;
      if (!(h.Anchor == r.Anchor)) r.Problems.push_back(".release.head.json: announces another manifest");
      if (h.EnvelopeSHA256 != sha256Hex(asBytes(*doc)) || h.EnvelopeSize != r.EnvelopeSize) {
        r.Problems.push_back(".release.head.json: envelope digest or size differ from .release.json");
      }
      if (h.ExpiresAt != r.Manifest.ExpiresAt) {
        r.Problems.push_back(format(".release.head.json: expires at %d, the manifest at %d (launchers refuse the head)",
                                    h.ExpiresAt, r.Manifest.ExpiresAt));
      }
    }
  }

  inspectPacks(env, originDir, publicKey, now, checkTime, checkFiles, r);

  if (checkFiles) {
    for (const auto& f : r.Manifest.Files) {
      auto hashed = hashFile(env, joined(joined(originDir, "files"), f.SHA256));
      if (!hashed) {
        r.Problems.push_back(format("%s: object files/%s missing", f.Path, f.SHA256));
      } else if (hashed->first != f.SHA256 || hashed->second != f.Size) {
        r.Problems.push_back(format("%s: object files/%s does not match", f.Path, f.SHA256));
      }
    }
  }
  return r;
}

Result<Kit> kit(platform::Env& env, const KitOptions& opts, std::span<const uint8_t> publicKey, int64_t now) {
  // The launcher takes the kit's base catalog only within its validity window, so a kit
  // is made only of a manifest that a launcher would accept now.
  auto doc = readFile(env, joined(opts.OriginDir, ".release.json"), alphaplan::kManifestDocument.EnvelopeLimit);
  if (!doc) return fail(doc.error());
  Kit k;
  std::string digest;
  if (Error err = alphaplan::verifyCatalog(asBytes(*doc), publicKey, alphaplan::WallTime(std::chrono::seconds(now)), 0,
                                           true, &digest, k.Manifest, safePath)) {
    return fail(errorf(".release.json: %w", err));
  }
  k.Anchor = {k.Manifest.Sequence, digest};

  // The output folder: made here (its parent must exist), or an existing empty folder.
  Created created(env);
  auto there = exists(env, opts.OutDir);
  if (!there) return fail(errorf("%s: %s", opts.OutDir, there.error().text()));
  if (!*there) {
    std::string trimmed = opts.OutDir;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const std::string parent = std::filesystem::path(trimmed).parent_path().string();
    if (!parent.empty()) {
      if (auto up = env.lstat(parent); !up) return fail(errorf("mkdir %s: %w", opts.OutDir, up.error()));
    }
    if (Error err = env.mkdirAll(opts.OutDir, 0755)) return fail(err);
    created.addFolder(opts.OutDir);
  }
  auto out = env.openRoot(opts.OutDir);
  if (!out) return fail(errorf("%s: not a folder", opts.OutDir));
  created.setRoot(std::move(*out));
  if (*there) {
    auto names = created.root().list(".");
    if (!names || !names->empty()) {
      return fail(errorf("%s: %s", opts.OutDir, names ? std::string("not empty") : names.error().text()));
    }
  }
  auto openedRelease = env.openRoot(opts.ReleaseDir);
  if (!openedRelease) return fail(openedRelease.error());
  OpenFolder release(std::move(*openedRelease));

  // A launcher that finds the kit's files trusts them by size and time without hashing,
  // so each one is checked here as it is written.
  for (const alphaplan::File& f : k.Manifest.Files) {
    if (Error err = makeFolders(created, folderOf(f.Path))) return fail(err);
    auto copied = copyHashed(*release, f.Path, joined(opts.ReleaseDir, f.Path), created);
    if (!copied) return fail(errorf("%s: %w", f.Path, copied.error()));
    if (copied->second != f.Size || copied->first != f.SHA256) {
      return fail(errorf("%s: %d bytes with SHA-256 %s; the release has %d bytes with SHA-256 %s", f.Path,
                         copied->second, copied->first, f.Size, f.SHA256));
    }
    k.Bytes += f.Size;
  }

  // The base catalog comes last: a folder without it is no kit, so an interrupted run
  // never leaves something a launcher would take for one.
  if (Error err = created.root().mkdirAll(".update", 0700)) return fail(err);
  created.add(".update");
  if (Error err = writeFileAtomic(created.root(), std::string(alphaplan::kBaseCatalogFile), *doc, 0600)) {
    return fail(err);
  }
  created.keep();
  return k;
}

}  // namespace alpha::release
