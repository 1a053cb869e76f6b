// The packs of a release that a fresh install downloads: planning them from the
// release's contents, writing them, signing the index that lists them, and reading them
// back for verify and inspect. Kept apart from release.cpp, which holds the rest of
// publish, so that each file stays one a reader takes in whole.
#include "tools/release_packs.h"

#include <algorithm>
#include <limits>
#include <map>
#include <queue>
#include <set>

#include "alphaplan/pack_reader.h"
#include "alphaplan/pack_writer.h"
#include "alphaplan/slot_plan.h"
#include "base/format.h"
#include "base/text.h"
#include "crypto/sha256.h"
#include "net/url.h"

namespace alpha::release {

using alphaplan::Anchor;
using alphaplan::Manifest;
using platform::closeReader;

namespace {

// One content of a release, as a pack holds it.
struct Content {
  std::string SHA256;
  int64_t Size = 0;
};

// Bytes an entry takes in the archive before compression: its header and its data padded
// to whole 512-byte blocks.
int64_t archiveBytes(int64_t size) { return 512 + (size + 511) / 512 * 512; }
// Room kept in every pack for what an archive adds beyond its entries (end blocks, record
// padding, the gzip header and trailer, and the 5 bytes per 64 KiB that deflate adds to
// data it cannot compress), so that a planned pack never exceeds the size a launcher
// accepts once written.
constexpr int64_t kArchiveSlack = 1 << 20;
constexpr int64_t kPackRoom = alphaplan::kMaxPackSize - kArchiveSlack;

// The distinct contents of a release that packs can carry, by digest. A fresh install
// never writes the launcher's own executable, so a content only it has stays out; so does
// a content too large for any pack (both are fetched file by file when needed).
std::vector<Content> packableContents(const Manifest& m, size_t& tooLarge) {
  std::map<std::string, std::pair<int64_t, bool>> byDigest;  // size, wanted by a file a fresh install writes
  for (const alphaplan::File& f : m.Files) {
    auto& [size, wanted] = byDigest.try_emplace(f.SHA256, f.Size, false).first->second;
    wanted = wanted || !asciiEqualFold(f.Path, alphaplan::kLauncherPath);
  }
  std::vector<Content> out;
  tooLarge = 0;
  for (const auto& [digest, entry] : byDigest) {
    if (!entry.second) continue;
    if (archiveBytes(entry.first) > kPackRoom) {
      ++tooLarge;
      continue;
    }
    out.push_back({digest, entry.first});
  }
  return out;
}

// Deals the contents out to count packs, largest first, each to the pack that holds the
// fewest bytes so far (the lower number on a tie), then orders each pack by digest. Ties
// are broken by digest throughout, so the same contents always give the same packs.
std::vector<std::vector<Content>> dealContents(std::vector<Content> contents, size_t count, int64_t& largest) {
  std::sort(contents.begin(), contents.end(), [](const Content& a, const Content& b) {
    return a.Size != b.Size ? a.Size > b.Size : a.SHA256 < b.SHA256;
  });
  std::vector<std::vector<Content>> packs(count);
  using Load = std::pair<int64_t, size_t>;  // bytes so far, pack number
  std::priority_queue<Load, std::vector<Load>, std::greater<>> lightest;
  for (size_t i = 0; i < count; ++i) lightest.push({0, i});
  for (Content& c : contents) {
    auto [bytes, i] = lightest.top();
    lightest.pop();
    lightest.push({bytes + archiveBytes(c.Size), i});
    packs[i].push_back(std::move(c));
  }
  largest = 0;
  while (!lightest.empty()) {
    largest = std::max(largest, lightest.top().first);
    lightest.pop();
  }
  for (auto& p : packs) {
    std::sort(p.begin(), p.end(), [](const Content& a, const Content& b) { return a.SHA256 < b.SHA256; });
  }
  std::erase_if(packs, [](const std::vector<Content>& p) { return p.empty(); });
  return packs;
}

// The packs of a release: opts.Packs packs of about equal size, or as many packs of
// about opts.PackSize bytes of content as it takes (more when one would not fit in a
// pack a launcher accepts).
Result<std::vector<std::vector<Content>>> planPacks(const std::vector<Content>& contents, const PublishOptions& opts) {
  if (contents.empty()) return std::vector<std::vector<Content>>{};
  int64_t total = 0;
  for (const Content& c : contents) total += archiveBytes(c.Size);
  size_t count = 0;
  if (opts.Packs > 0) {
    count = std::min(static_cast<size_t>(opts.Packs), contents.size());
  } else {
    const int64_t target = std::clamp<int64_t>(opts.PackSize, 1, kPackRoom);
    count =
        static_cast<size_t>(std::min<int64_t>((total + target - 1) / target, static_cast<int64_t>(contents.size())));
  }
  for (;; ++count) {
    if (count > alphaplan::kMaxPacks) {
      return fail(errorf("the release needs more than %d packs; ask for larger packs", alphaplan::kMaxPacks));
    }
    int64_t largest = 0;
    auto packs = dealContents(contents, count, largest);
    if (largest <= kPackRoom) return packs;
    if (opts.Packs > 0) {
      return fail(
          errorf("%d packs of this release would be larger than the %d bytes a launcher accepts; ask for more packs",
                 opts.Packs, alphaplan::kMaxPackSize));
    }
  }
}

// A File read as a Reader that hashes every byte it hands out.
class HashingReader final : public Reader {
 public:
  explicit HashingReader(platform::File& file) : file_(file) {}
  Result<size_t> read(std::span<uint8_t> buf) override {
    auto n = file_.read(buf);
    if (n) {
      sha_.update(std::span<const uint8_t>(buf.data(), *n));
      size_ += static_cast<int64_t>(*n);
    }
    return n;
  }
  Hashed finish() { return {hexEncode(sha_.finish()), size_}; }

 private:
  platform::File& file_;
  Sha256 sha_;
  int64_t size_ = 0;
};

// Writes one pack of origin's stored objects as packs/<sha256>.tar.gz, flushed to disk,
// and returns its index entry. Each object is hashed as it goes into the archive: an
// object left damaged by an earlier run is refused, not packed under a name its bytes do
// not have.
Result<alphaplan::pack> writePack(platform::Root& origin, const std::vector<Content>& entries, size_t number,
                                  const std::string& originURL) {
  const std::string tmp = format("packs/pack-%d.tmp", number);
  auto out = createReplacing(origin, tmp, 0644);
  if (!out) return fail(out.error());
  Sha256 sha;
  int64_t size = 0;
  Error err = [&]() -> Error {
    alphaplan::packWriter writer([&](std::span<const uint8_t> bytes) -> Error {
      sha.update(bytes);
      size += static_cast<int64_t>(bytes.size());
      return (*out)->write(bytes);
    });
    for (const Content& c : entries) {
      const std::string object = "files/" + c.SHA256;
      auto in = openRegular(origin, object, joined(origin.path(), object));
      if (!in) return in.error();
      HashingReader content(**in);
      Error added = writer.add(c.SHA256, c.Size, content);
      closeReader(**in);
      if (added) return errorf("%s: %w", joined(origin.path(), object), added);
      if (content.finish() != Hashed{c.SHA256, c.Size}) {
        return errorf("%s: does not hold the content its name says; remove it and publish again",
                      joined(origin.path(), object));
      }
    }
    if (Error finished = writer.finish()) return finished;
    return (*out)->sync();
  }();
  Error closed = (*out)->close();
  if (!err) err = closed;
  alphaplan::pack p{"", hexEncode(sha.finish()), size};
  p.URL = originURL + "/packs/" + p.SHA256 + ".tar.gz";
  if (!err && size > alphaplan::kMaxPackSize) {
    err = errorf("a pack of %d bytes is larger than the %d bytes a launcher accepts; ask for more packs", size,
                 alphaplan::kMaxPackSize);
  }
  if (!err) err = origin.rename(tmp, "packs/" + p.SHA256 + ".tar.gz");
  if (err) {
    // A partial pack is of no use; the failure above is the one to tell.
    ignoreError(origin.remove(tmp));
    return fail(err);
  }
  return p;
}

// Whether an index of count packs on originURL fits the size a launcher accepts, judged
// before any pack is written: a pack entry's size does not depend on its digest, and its
// size field is given the largest value it can take.
bool indexFits(size_t count, const std::string& originURL, const Anchor& anchor, int64_t expiresAt) {
  alphaplan::packIndex idx{1, std::string(alphaplan::kChannel), anchor, expiresAt, {}};
  const std::string digest(64, 'f');
  idx.Packs.assign(count, {originURL + "/packs/" + digest + ".tar.gz", digest, alphaplan::kMaxPackSize});
  const size_t payload = json::encode(idx).size();
  // The envelope around the base64 of the payload: the key identifier and signature and
  // the member names take less than 256 bytes.
  const size_t envelope = (payload + 2) / 3 * 4 + 256;
  return payload <= static_cast<size_t>(alphaplan::kPackIndexDocument.PayloadLimit) &&
         envelope <= static_cast<size_t>(alphaplan::kPackIndexDocument.EnvelopeLimit);
}

// Pack URLs must lie on the origin of the base URL, the one the manifest is served from.
alphaplan::OriginCheck sameOrigin(const std::string& originURL) {
  return [originURL](std::string_view url) {
    auto u = parseURL(url);
    return u && u->Scheme == "https" && !u->User && u->RawQuery.empty() && !u->ForceQuery && u->Fragment.empty() &&
           u->Opaque.empty() && "https://" + u->Host == originURL;
  };
}

// An https URL with a host and nothing a launcher refuses in a pack URL; the origin
// folder alone does not say which host serves it.
bool anyHTTPSOrigin(std::string_view url) {
  if (url.find('#') != std::string_view::npos) return false;
  auto u = parseURL(url);
  return u && u->Scheme == "https" && !u->Hostname().empty() && !u->User && u->RawQuery.empty() && !u->ForceQuery &&
         u->Opaque.empty();
}

// A File read as a Reader.
class FileReader final : public Reader {
 public:
  explicit FileReader(platform::File& file) : file_(file) {}
  Result<size_t> read(std::span<uint8_t> buf) override { return file_.read(buf); }

 private:
  platform::File& file_;
};

// Checks one pack of an index: its size and SHA-256, then each entry. seen holds the
// contents found in the packs checked before; every problem is added to problems.
void inspectPack(platform::Env& env, const std::string& originDir, const alphaplan::pack& p,
                 const std::map<std::string, int64_t>& contents, std::map<std::string, std::string>& seen,
                 std::vector<std::string>& problems) {
  const std::string rel = "packs/" + p.SHA256 + ".tar.gz";
  const std::string name = format("pack %s", rel);
  auto hashed = hashFile(env, joined(originDir, rel));
  if (!hashed) {
    problems.push_back(format("%s: missing or unreadable (%s)", name, hashed.error().text()));
    return;
  }
  if (hashed->second != p.Size || hashed->first != p.SHA256) {
    problems.push_back(format("%s: %d bytes with SHA-256 %s; the index says %d bytes with SHA-256 %s", name,
                              hashed->second, hashed->first, p.Size, p.SHA256));
    return;
  }
  auto file = env.openRead(joined(originDir, rel));
  if (!file) {
    problems.push_back(format("%s: %s", name, file.error().text()));
    return;
  }
  FileReader raw(**file);
  alphaplan::gzipReader gz(raw);
  alphaplan::tarReader tar(gz);
  std::set<std::string> here;
  std::vector<uint8_t> buf(1 << 20);
  for (;;) {
    auto entry = tar.next();
    if (!entry) {
      problems.push_back(format("%s: not a gzip tar archive a launcher reads: %s", name, entry.error().text()));
      break;
    }
    if (!*entry) break;
    const alphaplan::tarEntry& e = **entry;
    const std::string shown = format("%s: entry %q", name, e.Name);
    if (!e.regular()) {
      problems.push_back(format("%s: not a regular file (type %q)", shown, std::string(1, e.Type)));
      continue;
    }
    if (!alphaplan::isDigestHex(e.Name)) {
      problems.push_back(format("%s: not named by a lower-case SHA-256", shown));
      continue;
    }
    if (!here.insert(e.Name).second) {
      problems.push_back(format("%s: appears twice in the pack", shown));
      continue;
    }
    Sha256 sha;
    int64_t size = 0;
    Error readErr;
    for (;;) {
      auto n = tar.data().read(buf);
      if (!n) {
        readErr = n.error();
        break;
      }
      if (*n == 0) break;
      sha.update(std::span<const uint8_t>(buf.data(), *n));
      size += static_cast<int64_t>(*n);
    }
    if (readErr) {
      problems.push_back(format("%s: %s", shown, readErr.text()));
      break;
    }
    if (hexEncode(sha.finish()) != e.Name) {
      problems.push_back(format("%s: its content has another SHA-256", shown));
      continue;
    }
    auto listed = contents.find(e.Name);
    if (listed == contents.end()) {
      problems.push_back(format("%s: a content the manifest does not list", shown));
      continue;
    }
    if (listed->second != size) {
      problems.push_back(format("%s: %d bytes; the manifest lists %d", shown, size, listed->second));
      continue;
    }
    if (auto [at, fresh] = seen.emplace(e.Name, rel); !fresh) {
      problems.push_back(format("%s: also in %s", shown, at->second));
    }
  }
  closeReader(**file);
}

}  // namespace

Result<std::string> writePacks(platform::Root& origin, const Manifest& m, const PublishOptions& opts,
                               const std::string& originURL, int64_t signedAt, std::span<const uint8_t> seed,
                               Published& out) {
  const std::string indexName(alphaplan::kPackIndexPath.substr(1));
  auto contents = packableContents(m, out.Unpacked);
  auto plan = planPacks(contents, opts);
  if (!plan) return fail(plan.error());
  if (plan->empty()) return fail(errorf("the release has no content a pack can carry"));
  if (!indexFits(plan->size(), originURL, out.Anchor, m.ExpiresAt)) {
    return fail(
        errorf("an index of %d packs would be larger than a launcher accepts; ask for fewer packs", plan->size()));
  }
  if (Error err = origin.mkdirAll("packs", 0777)) return fail(err);
  alphaplan::packIndex idx{1, m.Channel, out.Anchor, m.ExpiresAt, {}};
  for (size_t i = 0; i < plan->size(); ++i) {
    auto written = writePack(origin, (*plan)[i], i, originURL);
    if (!written) return fail(written.error());
    out.PackBytes += written->Size;
    idx.Packs.push_back(std::move(*written));
  }
  out.Packs = idx.Packs.size();
  // The packs' names are on disk before the index that lists them is signed.
  if (Error err = origin.syncFolder("packs")) return fail(err);
  auto signedIndex = alphaplan::signPackIndex(idx, seed, signedAt, sameOrigin(originURL));
  if (!signedIndex) return fail(errorf("%s: %w", indexName, signedIndex.error()));
  return std::move(*signedIndex);
}

void inspectPacks(platform::Env& env, const std::string& originDir, std::span<const uint8_t> publicKey, int64_t now,
                  bool checkTime, bool checkFiles, OriginReport& r) {
  std::map<std::string, int64_t> contents;
  for (const auto& f : r.Manifest.Files) contents.emplace(f.SHA256, f.Size);
  r.Contents = contents.size();
  const std::string indexName(alphaplan::kPackIndexPath.substr(1));
  const std::string path = joined(originDir, indexName);
  if (auto there = exists(env, path); !there || !*there) return;
  auto doc = readFile(env, path, alphaplan::kPackIndexDocument.EnvelopeLimit);
  if (!doc) {
    r.Problems.push_back(doc.error().text());
    return;
  }
  alphaplan::packIndex idx;
  Error err = [&]() -> Error {
    auto payload = alphaplan::verifiedPayload(asBytes(*doc), publicKey, alphaplan::kPackIndexDocument);
    if (!payload) return payload.error();
    if (Error decoded = json::decode(asText(*payload), idx, json::maxElements(alphaplan::kMaxPacks))) {
      return errorf("%w: %s", errors::kRejected, decoded.text());
    }
    // Without the time check the index is judged at a moment it is still valid.
    return alphaplan::checkPackIndex(idx, checkTime ? now : std::numeric_limits<int64_t>::min(), r.Anchor.Sequence,
                                     r.Anchor.Digest, anyHTTPSOrigin);
  }();
  if (err) {
    r.Problems.push_back(indexName + ": " + err.text());
    return;
  }
  r.PackIndex = idx;
  if (!(idx.Anchor == r.Anchor)) {
    // Launchers take an index of an older release, but its packs bring contents this
    // release may no longer have.
    r.Problems.push_back(format("%s: for sequence %d, not for the published release", indexName, idx.Anchor.Sequence));
  }
  if (!checkFiles) return;
  std::map<std::string, std::string> seen;
  for (const alphaplan::pack& p : idx.Packs) inspectPack(env, originDir, p, contents, seen, r.Problems);
  r.PackedContents = seen.size();
}

}  // namespace alpha::release
