// The update HTTP client (WinHTTP) under Wine, against the host's test origin program
// (alpha-test-origin), which a ctest fixture starts before this test and stops after it:
// the cases every client must pass (support/http_contract.cpp).
#include <gtest/gtest.h>

#include "net/http.h"
#include "support/http_contract.h"

namespace alpha {
namespace {

using testing::HTTPClientUnderTest;
using testing::HTTPContract;

INSTANTIATE_TEST_SUITE_P(WinHTTP, HTTPContract,
                         ::testing::Values(HTTPClientUnderTest{
                             .Name = "WinHTTP",
                             .Make = newUpdateHTTP,
                             // The limit ends the wait either in our code ("... within 1s")
                             // or inside WinHTTP, as its receive time-out.
                             .IdleFailure = "no data received",
                             .HeaderTimeoutFailure = "no response header",
                             // Wine's WinHTTP opens a new connection after a 503 answer.
                             .KeepsConnectionAfterErrorStatus = false,
                             // Wine's WinHTTP does not match certificates for IP addresses.
                             .MatchesAddressNames = false,
                         }),
                         testing::httpContractName);

}  // namespace
}  // namespace alpha
