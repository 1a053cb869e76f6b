#include "tools/release.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "alphaplan/installer.h"
#include "alphaplan/paths.h"
#include "alphaplan/slot_plan.h"
#include "base/format.h"
#include "crypto/ed25519.h"
#include "crypto/sha256.h"
#include "net/url.h"

namespace alpha::release {

namespace fs = std::filesystem;
using alphaplan::Anchor;
using alphaplan::Manifest;

namespace {

Result<std::string> readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return fail(errorf("%s: no se puede abrir", p.string()));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return fail(errorf("%s: error de lectura", p.string()));
  return ss.str();
}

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
Result<std::string> readSecretFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errnoError(errno, "open " + path));
  std::string text(kMaxKeyFile + 1, '\0');  // its final allocation; only shrinks after
  size_t got = 0;
  Error err;
  while (got < text.size()) {
    ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errnoError(errno, "read " + path);
      break;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (!err && got > kMaxKeyFile) err = errorf("%s: not a private key (64 hex characters)", path);
  if (err) {
    wipeAll(text);
    return fail(err);
  }
  text.resize(got);
  return text;
}

// Flushes a folder's entries (files created or renamed in it) to disk.
Error syncFolder(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errnoError(errno, "open " + dir.string());
  Error err;
  if (::fsync(fd) != 0) err = errnoError(errno, "fsync " + dir.string());
  ::close(fd);
  return err;
}

// Writes through a temporary file in the same folder and a rename, so that a reader of
// the origin never sees half a document.
Error writeFileAtomic(const fs::path& p, std::string_view data, mode_t mode = 0644) {
  fs::path tmp = p;
  tmp += ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return errnoError(errno, "open " + tmp.string());
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return errnoError(e, "write " + tmp.string());
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return errnoError(e, "fsync " + tmp.string());
  }
  if (::rename(tmp.c_str(), p.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return errnoError(e, "rename " + p.string());
  }
  return syncFolder(p.parent_path());
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

int64_t nowSeconds() { return alphaplan::unixSeconds(std::chrono::system_clock::now()); }

// The sequence already published at the origin with this key, 0 when there is none.
Result<int64_t> publishedSequence(const fs::path& origin, std::span<const uint8_t> publicKey) {
  std::error_code ec;
  if (!fs::exists(origin / ".release.json", ec)) return int64_t{0};
  auto doc = readFile(origin / ".release.json");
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
  Created() = default;
  Created(const Created&) = delete;
  Created& operator=(const Created&) = delete;
  ~Created() {
    if (kept_) return;
    std::error_code ec;
    for (auto it = paths_.rbegin(); it != paths_.rend(); ++it) fs::remove(*it, ec);
  }
  void add(fs::path p) { paths_.push_back(std::move(p)); }
  void keep() { kept_ = true; }

 private:
  std::vector<fs::path> paths_;
  bool kept_ = false;
};

// Creates the missing folders of rel below root, one by one, so that each is recorded.
Error makeFolders(const fs::path& root, const fs::path& rel, Created& created) {
  fs::path at = root;
  for (const fs::path& part : rel) {
    at /= part;
    if (::mkdir(at.c_str(), 0755) == 0) {
      created.add(at);
    } else if (errno != EEXIST) {
      return errnoError(errno, "mkdir " + at.string());
    }
  }
  return {};
}

using Hashed = std::pair<std::string, int64_t>;  // lower-case hex SHA-256, size

// Reads in from its current offset to the end, hashing every byte and, when out is an
// open file, writing it there: the digest is that of exactly the bytes written.
Result<Hashed> pump(int in, const fs::path& from, int out, const fs::path& to) {
  Sha256 h;
  std::vector<uint8_t> buf(1 << 20);
  int64_t size = 0;
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errnoError(errno, "read " + from.string()));
    if (n == 0) break;
    h.update(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
    size += n;
    for (ssize_t done = 0; out >= 0 && done < n;) {
      ssize_t w = ::write(out, buf.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail(errnoError(errno, "write " + to.string()));
      done += w;
    }
  }
  return std::make_pair(hexEncode(h.finish()), size);
}

// SHA-256 and size of a file, streamed.
Result<Hashed> hashFile(const fs::path& p) {
  int in = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(errnoError(errno, "open " + p.string()));
  auto hashed = pump(in, p, -1, {});
  ::close(in);
  return hashed;
}

// Opens a file of a release for reading: a regular file, not reached through a link.
Result<int> openRegular(const fs::path& from) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return fail(errnoError(errno, "open " + from.string()));
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return fail(errorf("%s: not a regular file", from.string()));
  }
  return in;
}

// Writes the rest of in into the new file to, flushed to disk, and returns the digest
// and size of what was written. exclusive: fail when to exists instead of replacing it.
// On failure the file made here is removed again.
Result<Hashed> copyTo(int in, const fs::path& from, const fs::path& to, bool exclusive) {
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC), 0644);
  if (out < 0) return fail(errnoError(errno, "create " + to.string()));
  auto copied = pump(in, from, out, to);
  Error err = copied ? Error() : copied.error();
  if (!err && ::fsync(out) != 0) err = errnoError(errno, "fsync " + to.string());
  if (::close(out) != 0 && !err) err = errnoError(errno, "close " + to.string());
  if (err) {
    ::unlink(to.c_str());
    return fail(err);
  }
  return copied;
}

// Copies the regular file from into the new file to (never over an existing one) and
// returns the SHA-256 and size of what was written.
Result<Hashed> copyHashed(const fs::path& from, const fs::path& to, Created& created) {
  auto in = openRegular(from);
  if (!in) return fail(in.error());
  auto copied = copyTo(*in, from, to, true);
  ::close(*in);
  if (copied) created.add(to);
  return copied;
}

// Stores one file of a release as the object files/<sha256>, unless that object is
// there already, and returns the digest and size to sign. The file is read once for its
// digest and, when its content is new, once more from the same handle while it is
// copied, so the digest signed is that of the bytes stored; a file changed in between
// is refused rather than published under a digest its object does not have. The object
// is on disk before this returns.
Result<Hashed> storeObject(const fs::path& from, const fs::path& files, const PublishOptions& opts,
                           bool& stored) {
  stored = false;
  auto in = openRegular(from);
  if (!in) return fail(in.error());
  auto hashed = pump(*in, from, -1, {});
  if (!hashed) {
    ::close(*in);
    return fail(hashed.error());
  }
  const fs::path object = files / hashed->first;
  std::error_code ec;
  if (fs::exists(object, ec)) {
    ::close(*in);
    return hashed;
  }
  if (opts.BeforeStore) opts.BeforeStore(from.string());
  fs::path tmp = object;
  tmp += ".tmp";
  Result<Hashed> copied = ::lseek(*in, 0, SEEK_SET) == 0 ? copyTo(*in, from, tmp, false)
                                                          : fail(errnoError(errno, "seek " + from.string()));
  ::close(*in);
  Error err = copied ? Error() : copied.error();
  if (!err && *copied != *hashed) {
    err = errorf("%s: changed while it was being published; publish again once the release folder is still",
                 from.string());
  }
  if (!err && ::rename(tmp.c_str(), object.c_str()) != 0) err = errnoError(errno, "rename " + object.string());
  if (err) {
    ::unlink(tmp.c_str());
    return fail(err);
  }
  stored = true;
  return copied;
}

}  // namespace

Result<std::string> keygen(const std::string& keyPath) {
  auto pair = ed25519GenerateKey();
  if (!pair) return fail(pair.error());
  // The line is assembled in a buffer of its final size: appending the line break to the
  // encoder's string would move it and free the first copy unwiped.
  std::string hex = hexEncode(pair->seed);
  wipe(pair->seed);
  std::string text;
  text.reserve(hex.size() + 1);
  text.append(hex).push_back('\n');
  wipeAll(hex);
  int fd = ::open(keyPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int e = errno;
    wipeAll(text);
    return fail(errnoError(e, "create " + keyPath));
  }
  const size_t length = text.size();
  ssize_t n = ::write(fd, text.data(), length);
  int e = errno;
  wipeAll(text);
  if (n != static_cast<ssize_t>(length) || ::fsync(fd) != 0) {
    ::close(fd);
    ::unlink(keyPath.c_str());
    return fail(errnoError(n < 0 ? e : EIO, "write " + keyPath));
  }
  ::close(fd);
  return hexEncode(pair->publicKey);
}

Result<Bytes> loadSeed(const std::string& keyPath) {
  auto text = readSecretFile(keyPath);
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

Result<Bytes> loadPublic(const std::string& text) {
  std::string hex = text;
  if (hex.size() != 64) {
    auto content = readFile(text);
    if (!content) return fail(errorf("public key %q: neither 64 hex characters nor a readable file", text));
    hex = trim(std::move(*content));
  }
  auto key = hexDecode(hex);
  if (!key || key->size() != kEd25519PublicKeySize) return fail(errorf("public key %q: not 64 hex characters", text));
  return key;
}

Result<Published> publish(const PublishOptions& opts, std::span<const uint8_t> seed) {
  auto publicKey = ed25519PublicKey(seed);
  if (!publicKey) return fail(publicKey.error());
  std::string base = opts.BaseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto baseURL = parseURL(base);
  if (!baseURL || baseURL->Scheme != "https" || baseURL->Hostname().empty() || !baseURL->RawQuery.empty() ||
      baseURL->ForceQuery || !baseURL->Fragment.empty() || baseURL->User) {
    return fail(errorf("base URL %q: must be https://host[:port][/path] without query or fragment", opts.BaseURL));
  }
  const fs::path origin(opts.OriginDir);
  auto previous = publishedSequence(origin, *publicKey);
  if (!previous) return fail(previous.error());
  if (*previous >= opts.Sequence) {
    return fail(errorf("sequence %d is not above the published sequence %d", opts.Sequence, *previous));
  }

  // Every regular file of the release folder, by relative slash path, in byte order.
  std::map<std::string, fs::path> found;
  std::error_code ec;
  const fs::path root(opts.ReleaseDir);
  if (!fs::is_directory(root, ec)) return fail(errorf("%s: not a folder", opts.ReleaseDir));
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    auto status = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_directory(status)) continue;
    std::string rel = fs::relative(it->path(), root, ec).generic_string();
    if (!fs::is_regular_file(status)) return fail(errorf("%s: not a regular file", rel));
    found.emplace(rel, it->path());
  }
  if (ec) return fail(errorf("%s: %s", opts.ReleaseDir, ec.message()));

  Manifest m;
  m.Schema = 1;
  m.Channel = std::string(alphaplan::kChannel);
  m.Sequence = opts.Sequence;
  m.Release = opts.Release;
  m.MinLauncher = opts.MinLauncher;
  m.IssuedAt = opts.IssuedAt;
  m.ExpiresAt = opts.ExpiresAt;
  Published out;
  fs::create_directories(origin / "files", ec);
  if (ec) return fail(errorf("%s: %s", (origin / "files").string(), ec.message()));
  for (const auto& [rel, path] : found) {
    if (!alphaplan::SafePath(rel)) return fail(errorf("%q: not a path the launcher manages", rel));
    bool stored = false;
    auto hashed = storeObject(path, origin / "files", opts, stored);
    if (!hashed) return fail(hashed.error());
    const auto& [sha, size] = *hashed;
    if (stored) ++out.StoredObjects;
    m.Files.push_back({rel, base + "/files/" + sha, size, sha});
    out.Bytes += size;
  }
  out.Files = m.Files.size();
  // The objects' names are on disk before any document that points at them is signed.
  if (Error err = syncFolder(origin / "files")) return fail(err);
  if (Error err = syncFolder(origin)) return fail(err);

  auto envelope = alphaplan::signManifest(m, seed, [](std::string_view p) { return alphaplan::SafePath(p); });
  if (!envelope) return fail(envelope.error());
  // Read back what was signed, as a launcher will, for the anchor the head announces.
  Manifest check;
  std::string digest;
  if (Error err = alphaplan::verifyCatalog(asBytes(*envelope), *publicKey, std::chrono::system_clock::now(), 0,
                                           false, &digest, check, [](std::string_view p) { return alphaplan::SafePath(p); })) {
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
  auto headEnvelope = alphaplan::signReleaseHead(head, seed, std::min(nowSeconds(), m.ExpiresAt - 1));
  if (!headEnvelope) return fail(headEnvelope.error());

  if (Error err = writeFileAtomic(origin / ".release.json", *envelope)) return fail(err);
  if (Error err = writeFileAtomic(origin / ".release.head.json", *headEnvelope)) return fail(err);
  return out;
}

Result<OriginReport> inspectOrigin(const std::string& originDir, std::span<const uint8_t> publicKey, int64_t now,
                                   bool checkTime, bool checkFiles) {
  const fs::path origin(originDir);
  auto doc = readFile(origin / ".release.json");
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

  std::error_code ec;
  if (!fs::exists(origin / ".release.head.json", ec)) {
    r.Problems.push_back(".release.head.json: missing (launchers will download the whole manifest)");
  } else if (auto head = readFile(origin / ".release.head.json"); !head) {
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
    }
  }

  if (checkFiles) {
    for (const auto& f : r.Manifest.Files) {
      fs::path object = origin / "files" / f.SHA256;
      auto hashed = hashFile(object);
      if (!hashed) {
        r.Problems.push_back(format("%s: object files/%s missing", f.Path, f.SHA256));
      } else if (hashed->first != f.SHA256 || hashed->second != f.Size) {
        r.Problems.push_back(format("%s: object files/%s does not match", f.Path, f.SHA256));
      }
    }
  }
  return r;
}

Result<Kit> kit(const KitOptions& opts, std::span<const uint8_t> publicKey, int64_t now) {
  const fs::path origin(opts.OriginDir), release(opts.ReleaseDir), out(opts.OutDir);
  // The launcher takes the kit's base catalog only within its validity window, so a kit
  // is made only of a manifest that a launcher would accept now.
  auto doc = readFile(origin / ".release.json");
  if (!doc) return fail(doc.error());
  Kit k;
  std::string digest;
  if (Error err = alphaplan::verifyCatalog(asBytes(*doc), publicKey, alphaplan::WallTime(std::chrono::seconds(now)),
                                           0, true, &digest, k.Manifest, safePath)) {
    return fail(errorf(".release.json: %w", err));
  }
  k.Anchor = {k.Manifest.Sequence, digest};

  Created created;
  std::error_code ec;
  fs::file_status st = fs::status(out, ec);
  if (ec && !fs::exists(st)) ec.clear();
  if (ec) return fail(errorf("%s: %s", opts.OutDir, ec.message()));
  if (!fs::exists(st)) {
    if (::mkdir(out.c_str(), 0755) != 0) return fail(errnoError(errno, "mkdir " + opts.OutDir));
    created.add(out);
  } else if (!fs::is_directory(st)) {
    return fail(errorf("%s: not a folder", opts.OutDir));
  } else if (!fs::is_empty(out, ec) || ec) {
    return fail(errorf("%s: %s", opts.OutDir, ec ? ec.message() : std::string("not empty")));
  }

  // A launcher that finds the kit's files trusts them by size and time without hashing,
  // so each one is checked here as it is written.
  for (const alphaplan::File& f : k.Manifest.Files) {
    const fs::path rel(f.Path);
    if (Error err = makeFolders(out, rel.parent_path(), created)) return fail(err);
    auto copied = copyHashed(release / rel, out / rel, created);
    if (!copied) return fail(errorf("%s: %w", f.Path, copied.error()));
    if (copied->second != f.Size || copied->first != f.SHA256) {
      return fail(errorf("%s: %d bytes with SHA-256 %s; the release has %d bytes with SHA-256 %s", f.Path,
                         copied->second, copied->first, f.Size, f.SHA256));
    }
    k.Bytes += f.Size;
  }

  // The base catalog comes last: a folder without it is no kit, so an interrupted run
  // never leaves something a launcher would take for one.
  const fs::path update = out / ".update";
  if (::mkdir(update.c_str(), 0700) != 0) return fail(errnoError(errno, "mkdir " + update.string()));
  created.add(update);
  if (::chmod(update.c_str(), 0700) != 0) return fail(errnoError(errno, "chmod " + update.string()));
  const fs::path base = out / std::string(alphaplan::kBaseCatalogFile);
  if (Error err = writeFileAtomic(base, *doc, 0600)) return fail(err);
  created.keep();
  return k;
}

}  // namespace alpha::release
