// The update HTTP client (libcurl) against a real HTTPS origin on 127.0.0.1: the cases
// every client must pass (support/http_contract.cpp), and what only libcurl can do wrong.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "net/curl_posix.h"
#include "net/http.h"
#include "support/http_contract.h"
#include "support/matchers.h"
#include "support/test_origin.h"

namespace alpha {
namespace {

using ::testing::HasSubstr;
using testing::HTTPClientUnderTest;
using testing::HTTPContract;

INSTANTIATE_TEST_SUITE_P(UpdateHTTP, HTTPContract,
                         ::testing::Values(HTTPClientUnderTest{
                             .Name = "curl",
                             .Make = newUpdateHTTP,
                             .IdleFailure = "no data received or sent for 1s",
                             .HeaderTimeoutFailure = "no response header within 1s",
                         }),
                         testing::httpContractName);

// libcurl answers an option it cannot honour with an error and would go on without it.
TEST(UpdateHTTPOnLibcurl, AnOptionLibcurlRefusesFailsTheRequestBeforeItIsMade) {
  testing::TestOrigin origin;
  if (!origin) GTEST_SKIP() << origin.reason();
  origin.write("/file", "content");
  const UpdateHTTPOptions options = origin.httpOptions();
  ASSERT_FALSE(options.ExtraCAFile.empty());

  // The test anchors go in through the TLS context callback, which a libcurl on another
  // TLS library refuses: no client is made.
  auto other = curl::newUpdateHTTP(options, {CURLOPT_SSL_CTX_FUNCTION});
  ASSERT_FALSE(other);
  EXPECT_THAT(other.error().text(), HasSubstr("CURLOPT_SSL_CTX_FUNCTION"));

  struct Case {
    CURLoption option;
    const char* name;
  } cases[] = {
      {CURLOPT_PROTOCOLS_STR, "CURLOPT_PROTOCOLS_STR"},
      {CURLOPT_SSL_VERIFYPEER, "CURLOPT_SSL_VERIFYPEER"},
      {CURLOPT_SSL_VERIFYHOST, "CURLOPT_SSL_VERIFYHOST"},
      {CURLOPT_SSLVERSION, "CURLOPT_SSLVERSION"},
      {CURLOPT_NOPROXY, "CURLOPT_NOPROXY"},
      {CURLOPT_SSL_CTX_DATA, "CURLOPT_SSL_CTX_DATA"},
      {CURLOPT_ACCEPT_ENCODING, "CURLOPT_ACCEPT_ENCODING"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = curl::newUpdateHTTP(options, {c.option});
    ASSERT_THAT(client, testing::IsOk());
    auto got = (*client)->Do(background(), HTTPRequest{.URL = origin.url("/file")});
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().text(), HasSubstr(c.name));
  }
  EXPECT_EQ(origin.requests("/file"), 0);
  EXPECT_EQ(origin.connections(), 0);

  // The same client with nothing refused reaches the origin.
  auto client = curl::newUpdateHTTP(options, {});
  ASSERT_THAT(client, testing::IsOk());
  auto got = (*client)->Do(background(), HTTPRequest{.URL = origin.url("/file")});
  ASSERT_THAT(got, testing::IsOk());
  EXPECT_EQ(got->StatusCode, 200);
  EXPECT_EQ(origin.requests("/file"), 1);
}

}  // namespace
}  // namespace alpha
