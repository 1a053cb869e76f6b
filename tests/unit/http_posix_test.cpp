// The update HTTP client (libcurl) against a real HTTPS origin on 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <thread>

#include "base/context.h"
#include "net/http.h"
#include "support/origin_server.h"
#include "support/temp_dir.h"

namespace alpha {
namespace {

using namespace std::chrono_literals;
using testing::LeafKind;
using testing::OriginFault;
using testing::OriginServer;
using testing::TempDir;

std::string randomText(std::size_t n, unsigned seed = 1) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

struct Body {
  std::string data;
  int reads = 0;  // reads that returned bytes
};

// Reads the whole body in pieces of the given size; more than limit bytes is a failure,
// as for the engine, which reads at most limit + 1 bytes.
Result<Body> readBody(ReadCloser& body, std::size_t piece = 4096, std::size_t limit = SIZE_MAX) {
  Body out;
  std::vector<uint8_t> buf(piece);
  for (;;) {
    auto n = body.read(buf);
    if (!n) return fail(n.error());
    if (*n == 0) return out;
    ++out.reads;
    out.data.append(reinterpret_cast<const char*>(buf.data()), *n);
    if (out.data.size() > limit) return fail(Error::make("body over the limit"));
  }
}

class UpdateHTTPTest : public ::testing::Test {
 protected:
  // Declared in this order so that the client (and its kept-alive connections) goes
  // before the server.
  TempDir root;
  std::unique_ptr<OriginServer> server = std::make_unique<OriginServer>(OriginServer::Options{.Root = root.path()});
  UpdateHTTPOptions options = [this] {
    UpdateHTTPOptions o;
    o.ExtraCAFile = server->caFile().string();
    return o;
  }();
  std::shared_ptr<HTTPDoer> http;

  HTTPDoer& client() {
    if (!http) {
      auto made = newUpdateHTTP(options);
      EXPECT_TRUE(made.has_value()) << made.error().text();
      http = *made;
    }
    return *http;
  }

  Result<HTTPResponse> get(const std::string& path, HTTPHeaders headers = {{"Cache-Control", "no-cache"}},
                           const Context& ctx = background()) {
    return client().Do(ctx, {.Method = "GET", .URL = server->url(path), .Header = std::move(headers)});
  }
};

TEST_F(UpdateHTTPTest, StreamsTheBodyInPiecesAndEndsExactlyAtItsLength) {
  const std::string content = randomText(300 * 1000);
  root.write("files/big.bin", content);

  auto resp = get("/files/big.bin");
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->StatusCode, 200);
  EXPECT_EQ(resp->ContentLength, 300 * 1000);
  EXPECT_FALSE(resp->Uncompressed);
  auto body = readBody(*resp->Body, 777);
  ASSERT_TRUE(body) << body.error().text();
  EXPECT_EQ(body->data, content);
  EXPECT_GT(body->reads, 100);
  // The end stays the end.
  uint8_t one[1];
  EXPECT_EQ(resp->Body->read(one).value_or(99), 0u);
  EXPECT_EQ(server->lastHeader("/files/big.bin", "Cache-Control"), "no-cache");
}

TEST_F(UpdateHTTPTest, BodyIsReadableBeforeTheServerHasSentAllOfIt) {
  const std::string content = randomText(200 * 1000);
  root.write("doc", content);
  server->setFault("/doc", {.StallAfter = 50 * 1000});

  auto resp = get("/doc");
  ASSERT_TRUE(resp) << resp.error().text();
  std::vector<uint8_t> buf(50 * 1000);
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = resp->Body->read(std::span(buf).subspan(got));
    ASSERT_TRUE(n) << n.error().text();
    ASSERT_GT(*n, 0u);
    got += *n;
  }
  EXPECT_EQ(std::string(buf.begin(), buf.end()), content.substr(0, got));
  ASSERT_TRUE(server->waitStalled(1));
  server->releaseStalls();
  auto rest = readBody(*resp->Body);
  ASSERT_TRUE(rest) << rest.error().text();
  EXPECT_EQ(rest->data, content.substr(got));
}

TEST_F(UpdateHTTPTest, LimitPlusOneReadSeesExactlyTheDocument) {
  constexpr std::size_t kLimit = 65536;
  struct Case {
    std::size_t size;
    bool fits;
  };
  for (Case c : {Case{kLimit, true}, Case{kLimit + 1, false}, Case{0, true}}) {
    SCOPED_TRACE(c.size);
    root.write("head.json", std::string(c.size, 'h'));
    auto resp = get("/head.json");
    ASSERT_TRUE(resp) << resp.error().text();
    auto body = readBody(*resp->Body, 1000, kLimit);
    EXPECT_EQ(body.has_value(), c.fits);
    if (body) {
      EXPECT_EQ(body->data.size(), c.size);
    }
  }
}

TEST_F(UpdateHTTPTest, RedirectIsReturnedAndItsTargetNeverContacted) {
  root.write("moved/target.json", "{}");
  for (int status : {301, 302, 307}) {
    SCOPED_TRACE(status);
    server->setFault("/doc.json", {.RedirectStatus = status, .Location = server->url("/moved/target.json")});
    auto resp = get("/doc.json");
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ(resp->StatusCode, status);
    EXPECT_EQ(headerValue(resp->Header, "location"), server->url("/moved/target.json"));
    ASSERT_TRUE(resp->Body->close().ok());
  }
  EXPECT_EQ(server->requests("/doc.json"), 3);
  EXPECT_EQ(server->requests("/moved/target.json"), 0);
}

TEST_F(UpdateHTTPTest, StatusSequenceArrivesRequestByRequest) {
  root.write("packs.json", "[1]");
  server->setFault("/packs.json", {.Statuses = {503, 503, 200}});
  std::vector<int> seen;
  for (int i = 0; i < 3; ++i) {
    auto resp = get("/packs.json");
    ASSERT_TRUE(resp) << resp.error().text();
    seen.push_back(resp->StatusCode);
    auto body = readBody(*resp->Body);
    ASSERT_TRUE(body) << body.error().text();
    if (resp->StatusCode == 200) {
      EXPECT_EQ(body->data, "[1]");
    }
  }
  EXPECT_EQ(seen, (std::vector<int>{503, 503, 200}));
  // Answers with a body of their own did not cost a connection each.
  EXPECT_EQ(server->connections(), 1);
}

TEST_F(UpdateHTTPTest, GzipTransferIsDecodedAndAskedForOnlyWithoutRange) {
  const std::string content = std::string(100 * 1000, 'a') + randomText(1000);
  root.write("release.json", content);
  server->setFault("/release.json", {.Gzip = true});

  auto resp = get("/release.json");
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(server->lastHeader("/release.json", "Accept-Encoding"), "gzip");
  EXPECT_TRUE(resp->Uncompressed);
  EXPECT_EQ(resp->ContentLength, -1);
  EXPECT_FALSE(headerValue(resp->Header, "Content-Encoding"));
  EXPECT_FALSE(headerValue(resp->Header, "Content-Length"));
  auto body = readBody(*resp->Body);
  ASSERT_TRUE(body) << body.error().text();
  EXPECT_EQ(body->data, content);

  // A resumed download asks for no encoding, and the offsets hold.
  root.write("pack.tar.gz", content);
  auto part = get("/pack.tar.gz", {{"Range", "bytes=100-"}});
  ASSERT_TRUE(part) << part.error().text();
  EXPECT_FALSE(server->lastHeader("/pack.tar.gz", "Accept-Encoding"));
  EXPECT_EQ(part->StatusCode, 206);
  EXPECT_EQ(headerValue(part->Header, "Content-Range"), "bytes 100-100999/101000");
  auto rest = readBody(*part->Body);
  ASSERT_TRUE(rest) << rest.error().text();
  EXPECT_EQ(rest->data, content.substr(100));
}

TEST_F(UpdateHTTPTest, BodyShorterThanAnnouncedIsAReadFailure) {
  const std::string content = randomText(100 * 1000);
  root.write("file", content);
  struct Case {
    const char* name;
    OriginFault fault;
  };
  for (const Case& c : {Case{"truncated", {.TruncateAt = 40 * 1000}},
                        Case{"length too large", {.ContentLength = 100 * 1000 + 5}}}) {
    SCOPED_TRACE(c.name);
    server->setFault("/file", c.fault);
    auto resp = get("/file");
    ASSERT_TRUE(resp) << resp.error().text();
    auto body = readBody(*resp->Body);
    EXPECT_FALSE(body);
  }
  // Bytes beyond the announced length are not part of the body.
  server->setFault("/file", {.ExtraBytes = 1000});
  auto resp = get("/file");
  ASSERT_TRUE(resp) << resp.error().text();
  auto body = readBody(*resp->Body);
  ASSERT_TRUE(body) << body.error().text();
  EXPECT_EQ(body->data, content);
}

TEST_F(UpdateHTTPTest, ReadWithoutProgressForTheIdleLimitFails) {
  options.IdleTimeout = 1s;
  root.write("slow", randomText(10 * 1000));
  server->setFault("/slow", {.StallAfter = 1000});  // until released: never
  auto resp = get("/slow");
  ASSERT_TRUE(resp) << resp.error().text();
  auto body = readBody(*resp->Body);
  ASSERT_FALSE(body);
  EXPECT_NE(body.error().text().find("no data received or sent for 1s"), std::string::npos) << body.error().text();
}

TEST_F(UpdateHTTPTest, ResponseHeaderMustArriveInTime) {
  options.ResponseHeaderTimeout = 1s;
  root.write("late", "late");
  server->setFault("/late", {.StallHeader = true});  // until released: never
  auto resp = get("/late");
  ASSERT_FALSE(resp);
  EXPECT_NE(resp.error().text().find("no response header within 1s"), std::string::npos) << resp.error().text();
}

TEST_F(UpdateHTTPTest, SteadyTrickleOutlastsTheIdleLimit) {
  // Each byte restarts the idle limit, so a transfer that takes longer than the limit
  // as a whole still succeeds.
  options.IdleTimeout = 1500ms;
  root.write("trickle", "0123456789abcdefghijklmnopqrst");
  server->setFault("/trickle", {.TrickleEvery = 100ms});
  auto resp = get("/trickle");
  ASSERT_TRUE(resp) << resp.error().text();
  auto body = readBody(*resp->Body);
  ASSERT_TRUE(body) << body.error().text();
  EXPECT_EQ(body->data, "0123456789abcdefghijklmnopqrst");
}

TEST_F(UpdateHTTPTest, CancellingTheContextEndsABlockedReadWithItsCause) {
  root.write("manifest", randomText(20 * 1000));
  server->setFault("/manifest", {.StallAfter = 5000});
  auto [ctx, cancel] = withCancelCause(background());
  auto resp = get("/manifest", {}, ctx);
  ASSERT_TRUE(resp) << resp.error().text();

  const Error closed = Error::make("ventana cerrada");
  std::jthread canceller([&] {
    server->waitStalled(1);
    cancel(closed);
  });
  auto body = readBody(*resp->Body);
  ASSERT_FALSE(body);
  EXPECT_TRUE(is(body.error(), closed)) << body.error().text();
  canceller.join();

  // A request on an ended context fails before anything is sent.
  const int before = server->requests("/manifest");
  auto again = get("/manifest", {}, ctx);
  ASSERT_FALSE(again);
  EXPECT_TRUE(is(again.error(), closed));
  EXPECT_EQ(server->requests("/manifest"), before);
}

TEST_F(UpdateHTTPTest, ConnectionsAreKeptAliveAndShared) {
  root.write("a", randomText(5000, 2));
  root.write("b", randomText(5000, 3));

  for (const char* path : {"/a", "/b", "/a"}) {
    auto resp = get(path);
    ASSERT_TRUE(resp) << resp.error().text();
    ASSERT_TRUE(readBody(*resp->Body));
    resp->Body->close();
  }
  EXPECT_EQ(server->connections(), 1);

  // Two bodies open at once need two connections; afterwards both are reused.
  auto first = get("/a");
  auto second = get("/b");
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(readBody(*first->Body) && readBody(*second->Body));
  first->Body->close();
  second->Body->close();
  EXPECT_EQ(server->connections(), 2);

  std::vector<std::jthread> workers;
  for (int i = 0; i < 2; ++i) {
    workers.emplace_back([&, i] {
      auto resp = get(i == 0 ? "/a" : "/b");
      if (resp) {
        auto body = readBody(*resp->Body);
        EXPECT_TRUE(body);
      } else {
        ADD_FAILURE() << resp.error().text();
      }
    });
  }
  workers.clear();
  EXPECT_EQ(server->connections(), 2);
}

TEST_F(UpdateHTTPTest, OversizedResponseHeaderIsRefused) {
  root.write("h", "ok");
  server->setFault("/h", {.HeaderPadding = 7000});
  auto fits = get("/h");
  ASSERT_TRUE(fits) << fits.error().text();
  EXPECT_EQ(fits->StatusCode, 200);
  fits->Body->close();

  server->setFault("/h", {.HeaderPadding = 8200});
  auto over = get("/h");
  ASSERT_FALSE(over);
  EXPECT_NE(over.error().text().find("response header larger than 8192 bytes"), std::string::npos)
      << over.error().text();
}

TEST_F(UpdateHTTPTest, BadCertificatesAreRefused) {
  root.write("x", "x");
  // Without the test CA, the good certificate is as unknown as any other.
  {
    UpdateHTTPOptions plain;
    auto made = newUpdateHTTP(plain);
    ASSERT_TRUE(made);
    auto resp = (*made)->Do(background(), {.URL = server->url("/x")});
    EXPECT_FALSE(resp);
  }
  for (LeafKind kind : {LeafKind::Expired, LeafKind::WrongName, LeafKind::NoServerAuth, LeafKind::Untrusted}) {
    SCOPED_TRACE(static_cast<int>(kind));
    OriginServer bad({.Root = root.path(), .Leaf = kind});
    auto resp = client().Do(background(), {.URL = bad.url("/x")});
    EXPECT_FALSE(resp);
    EXPECT_EQ(bad.requests("/x"), 0);
  }
  // The good one, by name and by address.
  for (const char* host : {"localhost", "127.0.0.1"}) {
    auto resp = client().Do(background(), {.URL = server->url("/x", host)});
    ASSERT_TRUE(resp) << host << ": " << resp.error().text();
    EXPECT_EQ(resp->StatusCode, 200);
  }
}

TEST(UpdateHTTP, MissingTrustFileIsAnError) {
  UpdateHTTPOptions o;
  o.ExtraCAFile = "/nonexistent/ca.pem";
  auto made = newUpdateHTTP(o);
  ASSERT_FALSE(made);
  EXPECT_TRUE(isNotExist(made.error())) << made.error().text();
}

}  // namespace
}  // namespace alpha
