// The update HTTP client (WinHTTP) under Wine, against the host's test origin program
// (alpha-test-origin), which a ctest fixture starts before this test and stops after it.
// The origin's folder is shared: this test writes the files it serves and the faults it
// should show, and reads back what the origin counted.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "base/context.h"
#include "net/http.h"

namespace alpha {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string randomText(std::size_t n, unsigned seed = 1) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeText(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  fs::path tmp = p;
  tmp += L".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
  }
  // Replaced in one step: the origin reads these files at every request.
  ASSERT_TRUE(MoveFileExW(tmp.c_str(), p.c_str(), MOVEFILE_REPLACE_EXISTING)) << GetLastError();
}

struct Body {
  std::string data;
  int reads = 0;
};

Result<Body> readBody(ReadCloser& body, std::size_t piece = 4096) {
  Body out;
  std::vector<uint8_t> buf(piece);
  for (;;) {
    auto n = body.read(buf);
    if (!n) return fail(n.error());
    if (*n == 0) return out;
    ++out.reads;
    out.data.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

class WinHTTPTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* dir = std::getenv("ALPHA_TEST_ORIGIN_DIR");
    if (dir == nullptr || *dir == 0) {
      GTEST_SKIP() << "no test origin: configure the MinGW tree with -DALPHA_HOST_BUILD_DIR=<host build>";
    }
    // A Linux path; Wine shows the Linux root as drive Z:.
    std::string unixPath = dir;
    dir_ = fs::path("Z:" + unixPath).make_preferred();
    std::istringstream state(readText(dir_ / "state.txt"));
    std::string line;
    while (std::getline(state, line)) {
      auto eq = line.find('=');
      if (eq != std::string::npos) ports_[line.substr(0, eq)] = line.substr(eq + 1);
    }
    ASSERT_TRUE(ports_.count("port")) << "the test origin is not running in " << dir_.string();
    writeText(dir_ / "faults.txt", "");
    options.ExtraCAFile = (dir_ / "ca.pem").string();
  }

  void TearDown() override {
    if (!dir_.empty()) writeText(dir_ / "faults.txt", "");
  }

  std::string url(const std::string& path, const std::string& which = "port") {
    // By name: Wine's WinHTTP does not match certificates for IP addresses.
    return "https://localhost:" + ports_[which] + path;
  }
  void serve(const std::string& path, const std::string& content) {
    writeText(dir_ / "root" / fs::path(path.substr(1)).make_preferred(), content);
  }
  void faults(const std::string& text) { writeText(dir_ / "faults.txt", text); }
  int requests(const std::string& path) {
    std::istringstream lines(readText(dir_ / "requests.txt"));
    std::string line;
    while (std::getline(lines, line)) {
      auto sp = line.find(' ');
      if (sp != std::string::npos && line.substr(sp + 1) == path) return std::stoi(line.substr(0, sp));
    }
    return 0;
  }
  int connections() { return std::atoi(readText(dir_ / "connections.txt").c_str()); }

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
    return client().Do(ctx, {.Method = "GET", .URL = url(path), .Header = std::move(headers), .Body = {}});
  }

  UpdateHTTPOptions options;
  std::shared_ptr<HTTPDoer> http;
  fs::path dir_;
  std::map<std::string, std::string> ports_;
};

TEST_F(WinHTTPTest, StreamsTheBodyInPiecesAndReusesTheConnection) {
  const std::string content = randomText(300 * 1000);
  serve("/win/big.bin", content);
  const int before = connections();
  for (int round = 0; round < 2; ++round) {
    auto resp = get("/win/big.bin");
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ(resp->StatusCode, 200);
    EXPECT_EQ(resp->ContentLength, 300 * 1000);
    auto body = readBody(*resp->Body, 777);
    ASSERT_TRUE(body) << body.error().text();
    EXPECT_EQ(body->data, content);
    EXPECT_GT(body->reads, 100);
    uint8_t one[1];
    EXPECT_EQ(resp->Body->read(one).value_or(99), 0u);
  }
  EXPECT_EQ(connections() - before, 1);
}

TEST_F(WinHTTPTest, RedirectIsReturnedAndItsTargetNeverContacted) {
  serve("/win/moved.json", "{}");
  const int before = requests("/win/doc.json");
  for (int status : {301, 302}) {
    SCOPED_TRACE(status);
    faults("/win/doc.json redirect=" + std::to_string(status) + " location=" + url("/win/moved.json") + "\n");
    auto resp = get("/win/doc.json");
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ(resp->StatusCode, status);
    EXPECT_EQ(headerValue(resp->Header, "Location"), url("/win/moved.json"));
  }
  EXPECT_EQ(requests("/win/doc.json") - before, 2);
  EXPECT_EQ(requests("/win/moved.json"), 0);
}

TEST_F(WinHTTPTest, StatusSequenceArrivesRequestByRequest) {
  serve("/win/packs.json", "[1]");
  faults("/win/packs.json status=503,503,200\n");
  std::vector<int> seen;
  for (int i = 0; i < 3; ++i) {
    auto resp = get("/win/packs.json");
    ASSERT_TRUE(resp) << resp.error().text();
    seen.push_back(resp->StatusCode);
    auto body = readBody(*resp->Body);
    ASSERT_TRUE(body) << body.error().text();
    if (resp->StatusCode == 200) {
      EXPECT_EQ(body->data, "[1]");
    }
  }
  EXPECT_EQ(seen, (std::vector<int>{503, 503, 200}));
}

TEST_F(WinHTTPTest, GzipIsDecodedAndRangeAnsweredWithoutEncoding) {
  const std::string content = std::string(100 * 1000, 'a') + randomText(1000);
  serve("/win/release.json", content);
  serve("/win/pack.tar.gz", content);
  faults("/win/release.json gzip\n");

  auto resp = get("/win/release.json");
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_TRUE(resp->Uncompressed);
  EXPECT_FALSE(headerValue(resp->Header, "Content-Encoding"));
  auto body = readBody(*resp->Body);
  ASSERT_TRUE(body) << body.error().text();
  EXPECT_EQ(body->data, content);

  auto part = get("/win/pack.tar.gz", {{"Range", "bytes=100-"}});
  ASSERT_TRUE(part) << part.error().text();
  EXPECT_EQ(part->StatusCode, 206);
  EXPECT_EQ(headerValue(part->Header, "Content-Range"), "bytes 100-100999/101000");
  auto rest = readBody(*part->Body);
  ASSERT_TRUE(rest) << rest.error().text();
  EXPECT_EQ(rest->data, content.substr(100));
}

TEST_F(WinHTTPTest, BodyShorterThanAnnouncedIsAReadFailure) {
  serve("/win/file", randomText(100 * 1000));
  for (const char* fault : {"truncate=40000", "length=100005"}) {
    SCOPED_TRACE(fault);
    faults(std::string("/win/file ") + fault + "\n");
    auto resp = get("/win/file");
    ASSERT_TRUE(resp) << resp.error().text();
    auto body = readBody(*resp->Body);
    EXPECT_FALSE(body);
  }
}

TEST_F(WinHTTPTest, ReadWithoutProgressForTheIdleLimitFails) {
  options.IdleTimeout = 1s;
  serve("/win/slow", randomText(10 * 1000));
  faults("/win/slow stall-after=1000\n");  // until the origin stops
  auto resp = get("/win/slow");
  ASSERT_TRUE(resp) << resp.error().text();
  auto body = readBody(*resp->Body);
  ASSERT_FALSE(body);
}

TEST_F(WinHTTPTest, ResponseHeaderMustArriveInTime) {
  options.ResponseHeaderTimeout = 1s;
  serve("/win/late", "late");
  faults("/win/late stall-header\n");  // until the origin stops
  auto resp = get("/win/late");
  ASSERT_FALSE(resp);
}

TEST_F(WinHTTPTest, CancellingTheContextEndsAReadWithItsCause) {
  serve("/win/manifest", randomText(20 * 1000));
  faults("/win/manifest stall-after=5000\n");
  auto [ctx, cancel] = withCancelCause(background());
  auto resp = get("/win/manifest", {}, ctx);
  ASSERT_TRUE(resp) << resp.error().text();
  const Error closed = Error::make("ventana cerrada");
  std::jthread canceller([&] {
    // Only to let the read below reach the stall first; either order must end the read
    // with the cause, and a missed wake-up would end it with the 30 s idle failure.
    std::this_thread::sleep_for(300ms);
    cancel(closed);
  });
  auto body = readBody(*resp->Body);
  ASSERT_FALSE(body);
  EXPECT_TRUE(is(body.error(), closed)) << body.error().text();
}

TEST_F(WinHTTPTest, OversizedResponseHeaderIsRefused) {
  serve("/win/h", "ok");
  faults("/win/h header-padding=7000\n");
  auto fits = get("/win/h");
  ASSERT_TRUE(fits) << fits.error().text();
  EXPECT_EQ(fits->StatusCode, 200);
  fits->Body->close();

  faults("/win/h header-padding=8200\n");
  auto over = get("/win/h");
  ASSERT_FALSE(over);
}

TEST_F(WinHTTPTest, BadCertificatesAreRefused) {
  serve("/win/x", "x");
  {
    UpdateHTTPOptions plain;
    auto made = newUpdateHTTP(plain);
    ASSERT_TRUE(made);
    auto resp = (*made)->Do(background(), {.Method = "GET", .URL = url("/win/x"), .Header = {}, .Body = {}});
    EXPECT_FALSE(resp);
  }
  for (const char* which : {"expired_port", "wrong_name_port", "no_server_auth_port", "untrusted_port"}) {
    SCOPED_TRACE(which);
    auto resp = client().Do(background(), {.Method = "GET", .URL = url("/win/x", which), .Header = {}, .Body = {}});
    EXPECT_FALSE(resp);
  }
  auto resp = get("/win/x");
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->StatusCode, 200);
}

}  // namespace
}  // namespace alpha
