// The operators' nginx configuration (tools/nginx/origin.conf) answers as launchers and
// caches in front of an origin need: every object as stored (never compressed on the
// way), ranges resumed with 206, the signed documents revalidated by every cache, the
// objects named by their digest kept for good, and nothing else of the folder served.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "net/http.h"
#include "platform/env.h"
#include "support/nginx_server.h"
#include "support/temp_dir.h"

namespace alpha::testing {
namespace {

// Names both the stored file and the stored pack although their contents differ, so these tests
// rely on the form of the name and not on it matching the bytes.
constexpr const char* kDigest = "0f343b0931126a20f133d67c2b018a3b5b3b5d2c9f3e9a11f2c6a0a2a1c3d4e5";

// Holds one response after its body has been read to the end; a header the server did not send
// becomes an empty string, so a missing header and an empty one look alike here.
struct Answer {
  int status = 0;
  std::string body;
  std::string contentType, cacheControl, contentRange, contentEncoding;
  bool uncompressed = false;
};

class NginxOriginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping leaves SetUp at once and the test body does not run, so nginx_ and http_ may stay
    // null without being used.
    if (!NginxServer::available()) GTEST_SKIP() << "nginx is not installed (" << NginxServer::kProgram << ")";
    origin_.write(".release.json", R"({"signed":"manifest"})");
    origin_.write(".release.head.json", R"({"signed":"head"})");
    origin_.write(".packs.json", R"({"signed":"index"})");
    // Text that compresses well, so a server that compressed on the way would.
    origin_.write(std::string("files/") + kDigest, std::string(4096, 'a'));
    // Each byte is the digit of its own offset, so a ranged answer shows exactly where it started.
    origin_.write(std::string("packs/") + kDigest + ".tar.gz", "0123456789");
    origin_.write(".release.json.tmp-123", "half written");
    origin_.write("notes.txt", "the operator's notes");
    nginx_ = std::make_unique<NginxServer>(NginxServer::Options{.Root = origin_.path()});
    UpdateHTTPOptions o;
    // The client needs the CA file of the running server, so nginx_ has to be created before the
    // client.
    o.ExtraCAFile = nginx_->caFile().string();
    auto http = platform::systemEnv().newUpdateHTTP(o);
    ASSERT_TRUE(http) << http.error().text();
    http_ = std::move(*http);
  }

  // Fetches a path through the client, with a Range header only when one is given. Failures are
  // thrown because gtest's fatal assertions cannot be used in a function that returns a value; any
  // HTTP status, 404 included, is returned for the test to judge.
  Answer get(const std::string& path, std::optional<std::string> range = std::nullopt) {
    HTTPRequest req;
    req.URL = nginx_->url(path);
    // Offers compression explicitly, since a server that is never offered it would send plain
    // bytes whatever its configuration.
    req.Header.push_back({"Accept-Encoding", "gzip, deflate"});
    if (range) req.Header.push_back({"Range", *range});
    auto resp = http_->Do(background(), req);
    if (!resp) throw std::runtime_error(path + ": " + resp.error().text());
    Answer a;
    a.status = resp->StatusCode;
    a.contentType = headerValue(resp->Header, "Content-Type").value_or("");
    a.cacheControl = headerValue(resp->Header, "Cache-Control").value_or("");
    a.contentRange = headerValue(resp->Header, "Content-Range").value_or("");
    a.contentEncoding = headerValue(resp->Header, "Content-Encoding").value_or("");
    a.uncompressed = resp->Uncompressed;
    uint8_t buf[8192];
    // One read may return only part of the body, so reading goes on until a read of zero bytes
    // marks the end.
    for (;;) {
      auto n = resp->Body->read(buf);
      if (!n) throw std::runtime_error(path + ": " + n.error().text());
      if (*n == 0) break;
      a.body.append(reinterpret_cast<const char*>(buf), *n);
    }
    ignoreError(resp->Body->close());
    return a;
  }

  // Members are destroyed in reverse order: the client goes first, then the server, and the folder
  // it serves last.
  TempDir origin_;
  std::unique_ptr<NginxServer> nginx_;
  std::shared_ptr<HTTPDoer> http_;
};

TEST_F(NginxOriginTest, ServesEachKindOfResourceAsLaunchersAndCachesNeedIt) {
  const std::string revalidate = "no-cache";
  const std::string forever = "public, max-age=31536000, immutable";
  struct Case {
    std::string path;
    int status;
    std::string contentType, cacheControl;
  };
  const std::vector<Case> cases = {
      {"/.release.json", 200, "application/json", revalidate},
      {"/.release.head.json", 200, "application/json", revalidate},
      {"/.packs.json", 200, "application/json", revalidate},
      {std::string("/files/") + kDigest, 200, "application/octet-stream", forever},
      {std::string("/packs/") + kDigest + ".tar.gz", 200, "application/gzip", forever},
      // Not published: publish's temporary files, anything else left in the folder.
      {"/.release.json.tmp-123", 404, "", ""},
      {"/notes.txt", 404, "", ""},
      {"/", 404, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Answer a = get(c.path);
    EXPECT_EQ(a.status, c.status);
    // Error pages are nginx's own, so for a 404 only the status is compared and the empty strings
    // in the table are not used.
    if (c.status != 200) continue;
    // Dropping the leading slash turns the URL path into the path below the origin folder.
    EXPECT_EQ(a.body, origin_.read(c.path.substr(1)));
    EXPECT_EQ(a.contentType, c.contentType);
    EXPECT_EQ(a.cacheControl, c.cacheControl);
    EXPECT_EQ(a.contentEncoding, "");
    EXPECT_FALSE(a.uncompressed);
  }
}

TEST_F(NginxOriginTest, ResumesAPackOrFileFromAnOffset) {
  const std::string pack = std::string("/packs/") + kDigest + ".tar.gz";
  const Answer a = get(pack, "bytes=4-");
  EXPECT_EQ(a.status, 206);
  // Ten bytes from offset 4 leave offsets 4 to 9, six bytes; the number after the slash is the
  // full size.
  EXPECT_EQ(a.contentRange, "bytes 4-9/10");
  EXPECT_EQ(a.body, "456789");
  EXPECT_EQ(a.cacheControl, "public, max-age=31536000, immutable");

  // The compressible file is resumed too: 4096 - 4000 leaves 96 bytes, and offsets count stored
  // bytes, so the part must arrive without an encoding.
  const Answer f = get(std::string("/files/") + kDigest, "bytes=4000-");
  EXPECT_EQ(f.status, 206);
  EXPECT_EQ(f.contentRange, "bytes 4000-4095/4096");
  EXPECT_EQ(f.body, std::string(96, 'a'));
  EXPECT_EQ(f.contentEncoding, "");
}

}  // namespace
}  // namespace alpha::testing
