/*
 * Makes the archives an update test needs and lays them out in one folder of a test origin.
 * Well-formed packs come from the real pack writer, while the raw tar and gzip helpers work from
 * entries given field by field, so sizes, types and endings can be chosen freely. Published
 * indexes name packs by URLs under kReleaseOrigin, though the files are written below folder_ on
 * the test origin. RoutedHTTP joins the two by rewriting URL prefixes, and FreshFolder installs it
 * as its engine's HTTP client.
 */
#include "support/pack_fixture.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "alphaplan/pack_writer.h"
#include "base/bytes.h"
#include "crypto/sha256.h"
#include "platform/env.h"
#include "support/engine_fixture.h"
#include "support/test_time.h"

namespace alpha::testing {

namespace {

// A string as a byte source.
class TextReader final : public Reader {
 public:
  explicit TextReader(std::string_view text) : text_(text) {}
  Result<std::size_t> read(std::span<uint8_t> buf) override {
    // at_ never passes text_.size(), so the subtraction cannot wrap; at the end n is 0, which a
    // caller sees as a read of no bytes.
    const std::size_t n = std::min(buf.size(), text_.size() - at_);
    std::memcpy(buf.data(), text_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  // Not a copy: the string must outlive the reader.
  std::string_view text_;
  std::size_t at_ = 0;
};

// value in octal, right-aligned in a field of width characters; the ustar form ends
// with a NUL when the digits leave room for one.
void putOctal(char* field, std::size_t width, uint64_t value) {
  char digits[32];
  const int n = std::snprintf(digits, sizeof digits, "%llo", static_cast<unsigned long long>(value));
  // For 0644 in a field of 8, n is 3 and room 7, giving "0000644" and a NUL. Eight digits take all
  // 8 bytes without a NUL, and nine throw.
  const std::size_t room = static_cast<std::size_t>(n) < width ? width - 1 : width;
  if (static_cast<std::size_t>(n) > room) throw std::invalid_argument("tar field too small");
  std::memset(field, '0', room);
  std::memcpy(field + room - n, digits, static_cast<std::size_t>(n));
  if (room < width) field[room] = '\0';
}

std::string header(const RawEntry& e) {
  std::string h(512, '\0');
  if (e.name.size() > 100 || e.linkName.size() > 100) throw std::invalid_argument("tar name too long");
  std::memcpy(h.data(), e.name.data(), e.name.size());
  putOctal(h.data() + 100, 8, 0644);
  putOctal(h.data() + 108, 8, 0);
  putOctal(h.data() + 116, 8, 0);
  // A size of 0 or more replaces the real length in the header only, so an entry can announce more
  // or less than the content that follows it.
  putOctal(h.data() + 124, 12, static_cast<uint64_t>(e.size >= 0 ? e.size : static_cast<int64_t>(e.content.size())));
  putOctal(h.data() + 136, 12, 0);
  h[156] = e.type;
  std::memcpy(h.data() + 157, e.linkName.data(), e.linkName.size());
  // Six bytes, so the NUL that ends the magic is copied too; the version after it has none.
  std::memcpy(h.data() + 257, "ustar", 6);
  std::memcpy(h.data() + 263, "00", 2);
  // The checksum is taken with its own field read as blanks.
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  // Bytes are summed unsigned. The most 512 of them can give is 130560, octal 377000, so six
  // digits are enough.
  for (unsigned char c : h) sum += c;
  std::snprintf(h.data() + 148, 8, "%06o", sum);
  h[155] = ' ';
  return h;
}

}  // namespace

// ---- routing ----

Result<HTTPResponse> RoutedHTTP::Do(const Context& ctx, const HTTPRequest& req) {
  for (const auto& [prefix, to] : routes_) {
    // The added slash keeps a prefix from matching a longer host name that merely begins with it.
    // The first matching route wins, and the slash stays in the part carried over.
    if (req.URL.starts_with(prefix + "/")) {
      HTTPRequest sent = req;
      sent.URL = to + req.URL.substr(prefix.size());
      return target_->Do(ctx, sent);
    }
  }
  return target_->Do(ctx, req);
}

// ---- archives ----

std::string packArchive(const std::vector<std::string>& contents) {
  std::string out;
  alphaplan::packWriter writer([&out](std::span<const uint8_t> piece) -> Error {
    out.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    return {};
  });
  for (const std::string& c : contents) {
    TextReader reader(c);
    Error err = writer.add(sha256Hex(asBytes(c)), static_cast<int64_t>(c.size()), reader);
    // A failure is recorded but does not stop the loop, so the returned archive may then be
    // incomplete.
    EXPECT_FALSE(err) << err.text();
  }
  Error err = writer.finish();
  EXPECT_FALSE(err) << err.text();
  return out;
}

std::string rawTar(const std::vector<RawEntry>& entries, int64_t cutAt) {
  std::string out;
  for (const RawEntry& e : entries) {
    out += header(e);
    out += e.content;
    // Pads by the real content, not the announced size: 513 bytes get 511 more, while 512 or none
    // get nothing thanks to the outer remainder.
    out.append((512 - e.content.size() % 512) % 512, '\0');
  }
  out.append(1024, '\0');
  // A cut beyond the archive's end lengthens it with NULs instead; a negative one leaves it whole.
  if (cutAt >= 0) out.resize(static_cast<std::size_t>(cutAt));
  return out;
}

std::string gzipOf(std::string_view data) {
  z_stream zs{};
  // Adding 16 to the window bits asks zlib for a gzip wrapper instead of its own.
  if (deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  // One call must take all the input, which the deflateBound buffer allows for. The stream is
  // freed before the result is checked, so the throw leaks nothing.
  const int rc = deflate(&zs, Z_FINISH);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(zs.total_out);
  return out;
}

// ---- the origin ----

PackOrigin::PackOrigin(const TestOrigin& origin, std::string name) : origin_(&origin), folder_("/" + name) {
  origin.folder(name);
}

std::string PackOrigin::manifestURL() { return std::string(kReleaseOrigin) + std::string(alphaplan::kManifestPath); }

std::string PackOrigin::packPath(std::string_view sha256) const {
  return folder_ + "/packs/" + std::string(sha256) + ".tar.gz";
}

// Has no folder_ in it: the route in FreshFolder puts the folder in, which leads to the file
// packPath names.
std::string PackOrigin::packURL(std::string_view sha256) {
  return std::string(kReleaseOrigin) + "/packs/" + std::string(sha256) + ".tar.gz";
}

void PackOrigin::publish(const SignedRelease& r) const {
  if (r.folder != folder_) throw std::invalid_argument("the release belongs to another folder");
  // Qualified because the member of the same name hides the free function.
  testing::publish(*origin_, r);
}

alphaplan::packIndex PackOrigin::publishPacks(const SignedRelease& r, const std::vector<std::string>& archives,
                                              const std::vector<int64_t>& sizes) const {
  alphaplan::packIndex idx;
  idx.Schema = 1;
  idx.Channel = "alpha";
  idx.Anchor = r.anchor;
  idx.ExpiresAt = kNow + 86400;
  for (std::size_t i = 0; i < archives.size(); ++i) {
    const std::string sha = sha256Hex(asBytes(archives[i]));
    serve(sha, archives[i]);
    // With two archives and sizes {5}, the first is listed as 5 bytes and the second with its true
    // length; the digests are always the real ones.
    const int64_t size = i < sizes.size() ? sizes[i] : static_cast<int64_t>(archives[i].size());
    idx.Packs.push_back(alphaplan::pack{packURL(sha), sha, size});
  }
  const std::string prefix = std::string(kReleaseOrigin) + "/";
  auto env = alphaplan::signPackIndex(idx, signingKey().seed, kNow,
                                      [&](std::string_view url) { return url.starts_with(prefix); });
  EXPECT_TRUE(env.has_value()) << env.error().text();
  // If signing failed, the test is already marked failed and an empty index is written.
  origin_->write(folder_ + std::string(alphaplan::kPackIndexPath), env.value_or(""));
  return idx;
}

// The content is not checked against the digest, so other bytes can be put under a pack's name.
void PackOrigin::serve(std::string_view sha256, std::string_view content) const {
  origin_->write(packPath(sha256), content);
}

// ---- the folder ----

FreshFolder::FreshFolder(const TestOrigin& origin, const PackOrigin& packs) : SlotFolder(origin) {
  auto real = platform::systemEnv().newUpdateHTTP(origin.httpOptions());
  EXPECT_TRUE(real.has_value()) << real.error().text();
  if (real) {
    engine.http = std::make_shared<RoutedHTTP>(*real, std::vector<std::pair<std::string, std::string>>{
                                                          {std::string(kFilesOrigin), origin.origin()},
                                                          {std::string(kReleaseOrigin), origin.url(packs.folder())}});
  }
  // The release origin is listed by the name used in URLs, before routing turns it into the test
  // origin's address.
  origins.push_back(std::string(kReleaseOrigin));
  write(std::string(alphaplan::kLauncherPath), std::string(kLauncher));
  write("alpha.ini", std::string(kConfig));
  reopen();
}

}  // namespace alpha::testing
