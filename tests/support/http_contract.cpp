/*
 * Runs one set of checks against each HTTP client that comes in as a test parameter, talking to a
 * test origin whose files and faults the tests set. A test adjusts options, writes content and
 * perhaps a fault under a path of its own, then calls get() and usually drains the answer with
 * readBody(). The first request builds the client, so options have to be final by then. Connection
 * counts are compared as differences from a value taken at the start, and some checks of what the
 * server saw are left out on Windows.
 */
#include "support/http_contract.h"

#include <random>
#include <string>
#include <thread>
#include <vector>

namespace alpha::testing {

using namespace std::chrono_literals;

// Becomes part of the test's name, so Name has to be unique among the parameters and made of
// characters GoogleTest accepts there.
std::string httpContractName(const ::testing::TestParamInfo<HTTPClientUnderTest>& info) { return info.param.Name; }

void HTTPContract::SetUp() {
  // The skip also returns from SetUp, so options stay unset and the test body does not run.
  if (!origin) GTEST_SKIP() << origin.reason();
  options = origin.httpOptions();
}

HTTPDoer& HTTPContract::client() {
  // Built at the first call and kept, so the requests of one test can share connections. A change
  // to options after that has no effect.
  if (!http) {
    auto made = GetParam().Make(options);
    EXPECT_TRUE(made.has_value()) << made.error().text();
    http = *made;
  }
  return *http;
}

Result<HTTPResponse> HTTPContract::get(const std::string& path, HTTPHeaders headers, const Context& ctx) {
  return client().Do(ctx, {.Method = "GET", .URL = origin.url(path), .Header = std::move(headers), .Body = {}});
}

namespace {

// The fixed seed gives the same bytes in each run. They hardly repeat, so a lost, doubled or
// misplaced piece shows in a comparison.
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
    // A read of 0 bytes is the end of the body; a failed read discards what was collected.
    if (*n == 0) return out;
    ++out.reads;
    out.data.append(reinterpret_cast<const char*>(buf.data()), *n);
    // Checked after appending, so a body of exactly limit bytes passes and one more byte fails:
    // with a limit of 65536, the total 65537 is refused.
    if (out.data.size() > limit) return fail(Error::make("body over the limit"));
  }
}

bool contains(const Error& err, std::string_view text) { return err.text().find(text) != std::string::npos; }

TEST_P(HTTPContract, StreamsTheBodyInPiecesEndsAtItsLengthAndReusesTheConnection) {
  const std::string content = randomText(300 * 1000);
  origin.write("/http/streams/big.bin", content);
  const int before = origin.connections();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto resp = get("/http/streams/big.bin");
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ(resp->StatusCode, 200);
    EXPECT_EQ(resp->ContentLength, 300 * 1000);
    EXPECT_FALSE(resp->Uncompressed);
    auto body = readBody(*resp->Body, 777);
    ASSERT_TRUE(body) << body.error().text();
    EXPECT_EQ(body->data, content);
    // A read gives at most 777 bytes, so 300000 bytes take at least 387 reads.
    EXPECT_GT(body->reads, 100);
    // The end stays the end.
    uint8_t one[1];
    // A failed read turns into 99, so it cannot pass for the 0 that marks the end.
    EXPECT_EQ(resp->Body->read(one).value_or(99), 0u);
#ifndef _WIN32
    EXPECT_EQ(origin.server()->lastHeader("/http/streams/big.bin", "Cache-Control"), "no-cache");
#endif
  }
  // The second round must find the first one's connection free again, although the body was read
  // to its end and not closed explicitly.
  EXPECT_EQ(origin.connections() - before, 1);
}

TEST_P(HTTPContract, BodyIsReadableBeforeTheServerHasSentAllOfIt) {
  const std::string content = randomText(200 * 1000);
  origin.write("/http/early/doc", content);
  // Until released; the origin program cannot be told to go on, so under Wine the rest
  // is held until it stops, and only the first part is read.
  origin.setFault("/http/early/doc", {.StallAfter = 50 * 1000});

  auto resp = get("/http/early/doc");
  ASSERT_TRUE(resp) << resp.error().text();
  std::vector<uint8_t> buf(50 * 1000);
  std::size_t got = 0;
  // Stops at exactly the 50000 bytes that the server sends before it stalls; one more read would
  // block.
  while (got < buf.size()) {
    auto n = resp->Body->read(std::span(buf).subspan(got));
    ASSERT_TRUE(n) << n.error().text();
    ASSERT_GT(*n, 0u);
    got += *n;
  }
  EXPECT_EQ(std::string(buf.begin(), buf.end()), content.substr(0, got));
#ifndef _WIN32
  // The rest is released after the first part has been read and compared, which proves that the
  // client did not wait for the whole body.
  ASSERT_TRUE(origin.server()->waitStalled(1));
  origin.server()->releaseStalls();
  auto rest = readBody(*resp->Body);
  ASSERT_TRUE(rest) << rest.error().text();
  EXPECT_EQ(rest->data, content.substr(got));
#endif
}

TEST_P(HTTPContract, LimitPlusOneReadSeesExactlyTheDocument) {
  constexpr std::size_t kLimit = 65536;
  struct Case {
    std::size_t size;
    bool fits;
  };
  // One size on each side of the limit, and an empty document, which must read as a success with
  // no bytes.
  for (Case c : {Case{kLimit, true}, Case{kLimit + 1, false}, Case{0, true}}) {
    SCOPED_TRACE(c.size);
    origin.write("/http/limit/head.json", std::string(c.size, 'h'));
    auto resp = get("/http/limit/head.json");
    ASSERT_TRUE(resp) << resp.error().text();
    auto body = readBody(*resp->Body, 1000, kLimit);
    EXPECT_EQ(body.has_value(), c.fits);
    if (body) {
      EXPECT_EQ(body->data.size(), c.size);
    }
  }
}

TEST_P(HTTPContract, RedirectIsReturnedAndItsTargetNeverContacted) {
  const std::string target = origin.url("/http/redirect/moved/target.json");
  origin.write("/http/redirect/moved/target.json", "{}");
  const int before = origin.requests("/http/redirect/doc.json");
  for (int status : {301, 302, 307}) {
    SCOPED_TRACE(status);
    origin.setFault("/http/redirect/doc.json", {.RedirectStatus = status, .Location = target});
    auto resp = get("/http/redirect/doc.json");
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ(resp->StatusCode, status);
    // Looked up in two spellings, since header names do not depend on case.
    EXPECT_EQ(headerValue(resp->Header, "location"), target);
    EXPECT_EQ(headerValue(resp->Header, "Location"), target);
    ASSERT_TRUE(resp->Body->close().ok());
  }
  // One request for each of the three statuses; a client that followed or repeated one would
  // change this count or the next.
  EXPECT_EQ(origin.requests("/http/redirect/doc.json") - before, 3);
  EXPECT_EQ(origin.requests("/http/redirect/moved/target.json"), 0);
}

TEST_P(HTTPContract, StatusSequenceArrivesRequestByRequest) {
  origin.write("/http/statuses/packs.json", "[1]");
  origin.setFault("/http/statuses/packs.json", {.Statuses = {503, 503, 200}});
  const int before = origin.connections();
  std::vector<int> seen;
  for (int i = 0; i < 3; ++i) {
    auto resp = get("/http/statuses/packs.json");
    ASSERT_TRUE(resp) << resp.error().text();
    seen.push_back(resp->StatusCode);
    // Error answers are read to their end too, since an HTTP/1.1 connection can take the next
    // request once the previous response has been consumed.
    auto body = readBody(*resp->Body);
    ASSERT_TRUE(body) << body.error().text();
    if (resp->StatusCode == 200) {
      EXPECT_EQ(body->data, "[1]");
    }
  }
  EXPECT_EQ(seen, (std::vector<int>{503, 503, 200}));
  // Answers with a body of their own did not cost a connection each.
  if (GetParam().KeepsConnectionAfterErrorStatus) {
    EXPECT_EQ(origin.connections() - before, 1);
  }
}

TEST_P(HTTPContract, GzipTransferIsDecodedAndAskedForOnlyWithoutRange) {
  // The long run compresses well and the random tail does not, so the decoder meets both kinds of
  // data; 101000 bytes in all.
  const std::string content = std::string(100 * 1000, 'a') + randomText(1000);
  origin.write("/http/gzip/release.json", content);
  origin.setFault("/http/gzip/release.json", {.Gzip = true});

  auto resp = get("/http/gzip/release.json");
  ASSERT_TRUE(resp) << resp.error().text();
#ifndef _WIN32
  EXPECT_EQ(origin.server()->lastHeader("/http/gzip/release.json", "Accept-Encoding"), "gzip");
#endif
  EXPECT_TRUE(resp->Uncompressed);
  // The length on the wire is that of the compressed form, so the decoded length is unknown. The
  // two headers that describe the compressed form must be gone as well.
  EXPECT_EQ(resp->ContentLength, -1);
  EXPECT_FALSE(headerValue(resp->Header, "Content-Encoding"));
  EXPECT_FALSE(headerValue(resp->Header, "Content-Length"));
  auto body = readBody(*resp->Body);
  ASSERT_TRUE(body) << body.error().text();
  EXPECT_EQ(body->data, content);

  // A resumed download asks for no encoding, and the offsets hold.
  origin.write("/http/gzip/pack.tar.gz", content);
  auto part = get("/http/gzip/pack.tar.gz", {{"Range", "bytes=100-"}});
  ASSERT_TRUE(part) << part.error().text();
#ifndef _WIN32
  EXPECT_FALSE(origin.server()->lastHeader("/http/gzip/pack.tar.gz", "Accept-Encoding"));
#endif
  EXPECT_EQ(part->StatusCode, 206);
  // The last offset is inclusive: 101000 bytes from offset 100 end at 100999.
  EXPECT_EQ(headerValue(part->Header, "Content-Range"), "bytes 100-100999/101000");
  auto rest = readBody(*part->Body);
  ASSERT_TRUE(rest) << rest.error().text();
  EXPECT_EQ(rest->data, content.substr(100));
}

TEST_P(HTTPContract, BodyShorterThanAnnouncedIsAReadFailure) {
  const std::string content = randomText(100 * 1000);
  origin.write("/http/short/file", content);
  struct Case {
    const char* name;
    OriginFault fault;
  };
  // Both cases end the body before its announced length, at 40000 of 100000 bytes and at 100000 of
  // 100005. The header is sound, so get() succeeds and the failure has to come from reading.
  for (const Case& c :
       {Case{"truncated", {.TruncateAt = 40 * 1000}}, Case{"length too large", {.ContentLength = 100 * 1000 + 5}}}) {
    SCOPED_TRACE(c.name);
    origin.setFault("/http/short/file", c.fault);
    auto resp = get("/http/short/file");
    ASSERT_TRUE(resp) << resp.error().text();
    auto body = readBody(*resp->Body);
    EXPECT_FALSE(body);
  }
  // Bytes beyond the announced length are not part of the body.
  origin.setFault("/http/short/file", {.ExtraBytes = 1000});
  auto resp = get("/http/short/file");
  ASSERT_TRUE(resp) << resp.error().text();
  auto body = readBody(*resp->Body);
  ASSERT_TRUE(body) << body.error().text();
  EXPECT_EQ(body->data, content);
}

TEST_P(HTTPContract, ReadWithoutProgressForTheIdleLimitFails) {
  // Set before get(), which builds the client from it. The first 1000 bytes arrive; then nothing
  // does, and the one second runs out.
  options.IdleTimeout = 1s;
  origin.write("/http/idle/slow", randomText(10 * 1000));
  origin.setFault("/http/idle/slow", {.StallAfter = 1000});  // until released: never
  auto resp = get("/http/idle/slow");
  ASSERT_TRUE(resp) << resp.error().text();
  auto body = readBody(*resp->Body);
  ASSERT_FALSE(body);
  // Each client words this failure in its own way, so the expected text comes with the parameter.
  EXPECT_TRUE(contains(body.error(), GetParam().IdleFailure)) << body.error().text();
}

TEST_P(HTTPContract, ResponseHeaderMustArriveInTime) {
  options.ResponseHeaderTimeout = 1s;
  origin.write("/http/late/late", "late");
  origin.setFault("/http/late/late", {.StallHeader = true});  // until released: never
  auto resp = get("/http/late/late");
  // No header ever arrives, so get() itself fails, unlike the idle case, where a response exists
  // and its body fails.
  ASSERT_FALSE(resp);
  EXPECT_TRUE(contains(resp.error(), GetParam().HeaderTimeoutFailure)) << resp.error().text();
}

TEST_P(HTTPContract, SteadyTrickleOutlastsTheIdleLimit) {
  // Each byte restarts the idle limit, so a transfer that takes longer than the limit
  // as a whole still succeeds.
  options.IdleTimeout = 1500ms;
  // 30 bytes at 100 ms each take about 3 s, twice the idle limit, while each single gap stays far
  // below it.
  origin.write("/http/trickle/doc", "0123456789abcdefghijklmnopqrst");
  origin.setFault("/http/trickle/doc", {.TrickleEvery = 100ms});
  auto resp = get("/http/trickle/doc");
  ASSERT_TRUE(resp) << resp.error().text();
  auto body = readBody(*resp->Body);
  ASSERT_TRUE(body) << body.error().text();
  EXPECT_EQ(body->data, "0123456789abcdefghijklmnopqrst");
}

TEST_P(HTTPContract, CancellingTheContextEndsABlockedReadWithItsCause) {
  origin.write("/http/cancel/manifest", randomText(20 * 1000));
  origin.setFault("/http/cancel/manifest", {.StallAfter = 5000});
  auto [ctx, cancel] = withCancelCause(background());
  auto resp = get("/http/cancel/manifest", {}, ctx);
  ASSERT_TRUE(resp) << resp.error().text();

  const Error closed = Error::make("ventana cerrada");
  // Cancels from a second thread, because this one is blocked in the read once the first 5000
  // bytes are in.
  std::jthread canceller([&] {
#ifndef _WIN32
    origin.server()->waitStalled(1);
#else
    // Only to let the read below reach the stall first (the origin program does not
    // say when it holds a body); either order must end the read with the cause, and a
    // missed wake-up would end it with the 30 s idle failure.
    std::this_thread::sleep_for(300ms);
#endif
    cancel(closed);
  });
  auto body = readBody(*resp->Body);
  ASSERT_FALSE(body);
  // The error must lead back to the cause given to cancel(), not just say that the context ended.
  EXPECT_TRUE(is(body.error(), closed)) << body.error().text();
  canceller.join();

  // A request on an ended context fails before anything is sent.
  const int before = origin.requests("/http/cancel/manifest");
  auto again = get("/http/cancel/manifest", {}, ctx);
  ASSERT_FALSE(again);
  EXPECT_TRUE(is(again.error(), closed));
  EXPECT_EQ(origin.requests("/http/cancel/manifest"), before);
}

TEST_P(HTTPContract, ConnectionsAreKeptAliveAndShared) {
  origin.write("/http/shared/a", randomText(5000, 2));
  origin.write("/http/shared/b", randomText(5000, 3));
  const int before = origin.connections();

  for (const char* path : {"/http/shared/a", "/http/shared/b", "/http/shared/a"}) {
    auto resp = get(path);
    ASSERT_TRUE(resp) << resp.error().text();
    ASSERT_TRUE(readBody(*resp->Body));
    ASSERT_TRUE(resp->Body->close().ok());
  }
  EXPECT_EQ(origin.connections() - before, 1);

  // Two bodies open at once need two connections; afterwards both are reused.
  auto first = get("/http/shared/a");
  // The first body is still unread and occupies its connection, so this request has to open
  // another.
  auto second = get("/http/shared/b");
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(readBody(*first->Body) && readBody(*second->Body));
  ASSERT_TRUE(first->Body->close().ok());
  ASSERT_TRUE(second->Body->close().ok());
  EXPECT_EQ(origin.connections() - before, 2);

  std::vector<std::jthread> workers;
  for (int i = 0; i < 2; ++i) {
    // The client was built by the requests above, so both threads find it ready and neither
    // creates it. i is captured by value, as the loop goes on changing it.
    workers.emplace_back([&, i] {
      auto resp = get(i == 0 ? "/http/shared/a" : "/http/shared/b");
      if (resp) {
        auto body = readBody(*resp->Body);
        EXPECT_TRUE(body);
      } else {
        ADD_FAILURE() << resp.error().text();
      }
    });
  }
  // Destroying a jthread joins it, so the connections are counted after both requests are done. If
  // one worker ends before the other starts, they may share a connection, and the total still
  // stays at 2.
  workers.clear();
  EXPECT_EQ(origin.connections() - before, 2);
}

TEST_P(HTTPContract, OversizedResponseHeaderIsRefused) {
  origin.write("/http/padded/h", "ok");
  // 7000 bytes leave room for the ordinary header fields below the limit of 8192, while the 8200
  // used further down exceed it on their own.
  origin.setFault("/http/padded/h", {.HeaderPadding = 7000});
  auto fits = get("/http/padded/h");
  ASSERT_TRUE(fits) << fits.error().text();
  EXPECT_EQ(fits->StatusCode, 200);
  ASSERT_TRUE(fits->Body->close().ok());

  origin.setFault("/http/padded/h", {.HeaderPadding = 8200});
  auto over = get("/http/padded/h");
  ASSERT_FALSE(over);
  EXPECT_TRUE(contains(over.error(), "response header larger than 8192 bytes")) << over.error().text();
}

TEST_P(HTTPContract, BadCertificatesAreRefused) {
  origin.write("/http/certs/x", "x");
  // Without the test CA, the good certificate is as unknown as any other.
  {
    // Made from default options and apart from client(), so the trust settings of the fixture do
    // not reach it.
    auto made = GetParam().Make(UpdateHTTPOptions{});
    ASSERT_TRUE(made);
    auto resp =
        (*made)->Do(background(), {.Method = "GET", .URL = origin.url("/http/certs/x"), .Header = {}, .Body = {}});
    EXPECT_FALSE(resp);
  }
  for (LeafKind kind : {LeafKind::Expired, LeafKind::WrongName, LeafKind::NoServerAuth, LeafKind::Untrusted}) {
    SCOPED_TRACE(static_cast<int>(kind));
    auto resp = client().Do(
        background(), {.Method = "GET", .URL = origin.brokenURL(kind, "/http/certs/x"), .Header = {}, .Body = {}});
    EXPECT_FALSE(resp);
    // The origin may be unable to tell the number of requests; the check is then left out. Where
    // it is known it must be 0, as the handshake has to fail before a request is sent.
    if (auto reached = origin.brokenRequests(kind, "/http/certs/x")) {
      EXPECT_EQ(*reached, 0);
    }
  }
  // The good one, by name and (where the client checks address names) by address.
  std::vector<const char*> hosts = {"localhost"};
  if (GetParam().MatchesAddressNames) hosts.push_back("127.0.0.1");
  for (const char* host : hosts) {
    auto resp = client().Do(background(),
                            {.Method = "GET", .URL = origin.url("/http/certs/x", host), .Header = {}, .Body = {}});
    ASSERT_TRUE(resp) << host << ": " << resp.error().text();
    EXPECT_EQ(resp->StatusCode, 200);
  }
}

TEST_P(HTTPContract, MissingTrustFileIsAnError) {
  UpdateHTTPOptions o;
  o.ExtraCAFile = "/nonexistent/ca.pem";
  auto made = GetParam().Make(o);
  // The missing file must be reported when the client is made, not at its first request, and still
  // be recognisable as a file that does not exist.
  ASSERT_FALSE(made);
  EXPECT_TRUE(isNotExist(made.error())) << made.error().text();
}

}  // namespace
}  // namespace alpha::testing
