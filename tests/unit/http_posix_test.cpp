// The update HTTP client (libcurl) against a real HTTPS origin on 127.0.0.1: the cases
// every client must pass (support/http_contract.cpp).
#include <gtest/gtest.h>

#include "net/http.h"
#include "support/http_contract.h"

namespace alpha {
namespace {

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

}  // namespace
}  // namespace alpha
