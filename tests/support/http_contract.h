// What every update HTTP client must do, written once and run over each client against a
// real HTTPS origin: libcurl on the host (an in-process origin), WinHTTP under Wine (the
// host's origin program, see test_origin.h). A test program instantiates the suite:
//
//   INSTANTIATE_TEST_SUITE_P(Curl, HTTPContract,
//                            ::testing::Values(HTTPClientUnderTest{...}), httpContractName);
//
// What only the in-process origin can show or do (a request's header fields, a held
// body told to go on, the requests that reached a server with a broken certificate) is
// checked on the host only.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "base/context.h"
#include "net/http.h"
#include "support/test_origin.h"

namespace alpha::testing {

// One client, and the few things in which the clients may differ.
struct HTTPClientUnderTest {
  std::string Name;
  std::function<Result<std::shared_ptr<HTTPDoer>>(const UpdateHTTPOptions&)> Make;
  // Text found in the failure of a body read after IdleTimeout (1 s) without data, and
  // of a request whose response header did not come within ResponseHeaderTimeout (1 s).
  std::string IdleFailure;
  std::string HeaderTimeoutFailure;
  // Whether a connection stays in use after an error status whose body was read.
  bool KeepsConnectionAfterErrorStatus = true;
  // Whether the client checks a certificate's IP address names (Wine's WinHTTP does not,
  // so under Wine the origin is reached by "localhost" only).
  bool MatchesAddressNames = true;
};

// The test name of an instantiation: the client's Name.
std::string httpContractName(const ::testing::TestParamInfo<HTTPClientUnderTest>& info);

// A failure shows the client by its name.
inline void PrintTo(const HTTPClientUnderTest& client, std::ostream* os) { *os << client.Name; }

class HTTPContract : public ::testing::TestWithParam<HTTPClientUnderTest> {
 protected:
  void SetUp() override;

  // The client made from options, once; later changes to options do not reach it.
  HTTPDoer& client();
  Result<HTTPResponse> get(const std::string& path, HTTPHeaders headers = {{"Cache-Control", "no-cache"}},
                           const Context& ctx = background());

  // Declared before the client, so that the client (and its kept-alive connections)
  // goes first.
  TestOrigin origin;
  UpdateHTTPOptions options;
  std::shared_ptr<HTTPDoer> http;
};

}  // namespace alpha::testing
