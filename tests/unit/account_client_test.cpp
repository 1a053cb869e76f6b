// The account client against a real HTTPS account service on loopback: in this process
// on the host, the host's service program under Wine (real WinHTTP there). Every outcome
// is a real exchange; the service's record shows what reached each server, so a test can
// prove that no password or key reached a server that failed a check.
#include "launcher/account.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "alphaplan/credentials.h"
#include "base/clock.h"
#include "base/context.h"
#include "json/json.h"
#include "support/account_service.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

#ifndef _WIN32
#include <dlfcn.h>
#include <malloc.h>

#include "net/curl_posix.h"

namespace alpha::launcher {
namespace {

// Every block OpenSSL's TLS code frees is searched for the watched secret before it goes
// (CRYPTO_free is taken over below; OpenSSL's blocks come from malloc).
namespace openssl_frees {
// Null means that nothing is watched. The pointer does not own the text, so it must be set back to
// null before the string goes. The three are atomic because blocks may be freed on several
// threads.
std::atomic<const std::string*> watched{nullptr};
// Counts the blocks looked at, which shows that the watch was working; found counts those that
// still held the secret.
std::atomic<int> seen{0};
std::atomic<int> found{0};

// Runs inside a free, before the block is given back, so its contents are still readable. It finds
// the secret where it stands complete and in one piece within a block.
void look(void* p) {
  const std::string* secret = watched.load();
  if (p == nullptr || secret == nullptr) return;
  ++seen;
  // malloc_usable_size gives the real size of the block, since CRYPTO_free is not told one. It
  // works on blocks from malloc alone.
  if (memmem(p, malloc_usable_size(p), secret->data(), secret->size()) != nullptr) ++found;
}
}  // namespace openssl_frees

}  // namespace
}  // namespace alpha::launcher

// Found before libcrypto's own by every caller outside libcrypto, libssl's included.
extern "C" void CRYPTO_free(void* p, const char* file, int line) {
  using Free = void (*)(void*, const char*, int);
  // RTLD_NEXT asks for the definition after this one, libcrypto's own; a plain call by name would
  // come back here without end. It is looked up once.
  static const auto next = reinterpret_cast<Free>(dlsym(RTLD_NEXT, "CRYPTO_free"));
  // Has to come before the real free: afterwards the memory is no longer ours to read.
  alpha::launcher::openssl_frees::look(p);
  next(p, file, line);
}
#endif

namespace alpha::launcher {
namespace {

using namespace std::chrono_literals;
using testing::AccountAnswer;
using testing::AccountListener;
using testing::errOf;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ReceivedRequest;
using testing::TestAccountService;

constexpr int64_t kVersion = 4711;
// The form the client accepts: the prefix, an account number without leading zeros, and 64
// lower-case hexadecimal digits.
const std::string kKey = "NB1_42_" + std::string(64, 'a');
// Ten digits, the longest account number accepted. It also differs from kKey, so the test of freed
// buffers searches for text that other tests do not use.
const std::string kOtherKey = "NB1_9876543210_" + std::string(32, '0') + std::string(32, 'f');
constexpr std::string_view kUser = "jugador";
// Holds a letter of two bytes in UTF-8, so the exact body test also covers text outside ASCII. The
// literal is split because the "a" that follows is a hexadecimal digit and would be read as part
// of the escape.
constexpr std::string_view kPassword =
    "contrase\xc3\xb1"
    "a-secreta-77";

std::string text(const Bytes& b) { return std::string(asText(b)); }
// A view, not a copy: the text must outlive the call that uses it.
std::span<const uint8_t> bytes(std::string_view s) { return asBytes(s); }

// The key goes in as it is, without escaping or checks, so that cases can build faulty answers.
std::string enrollAnswer(std::string_view key) { return R"({"device_key":")" + std::string(key) + R"("})"; }
// The grant is put in quotes, the lifetime is not: a case can write 60.0, 6e1 or a quoted "60"
// there.
std::string grantAnswer(std::string_view grant, std::string_view expires) {
  return R"({"grant":")" + std::string(grant) + R"(","expires_in":)" + std::string(expires) + "}";
}
// The request bodies' fixed sizes: the object closed after white space up to n bytes.
constexpr std::size_t kEnrollBodyBytes = 2048;
// Takes an object without its closing brace, fills it with blanks to n - 1 bytes and closes it.
// open must not be longer than that, or resize would cut it.
std::string closedAt(std::string open, std::size_t n) {
  open.resize(n - 1, ' ');
  return open + "}";
}
// body padded with trailing white space to exactly n bytes.
std::string padded(std::string body, std::size_t n) {
  // Cuts the text if it is already longer than n, so n must be at least its size.
  body.resize(n, ' ');
  return body;
}

// The test's environment: the system's, with a manual clock standing on the real time
// (the certificates are made for now) and, for "pki" trust on the host, the test CA as
// an extra trust anchor of the real client.
class ServiceEnv final : public platform::EnvWrapper {
 public:
  // Everything not overridden here is answered by the system's environment, so the client runs
  // with its real transport.
  explicit ServiceEnv(std::string caFile) : EnvWrapper(platform::systemEnv()), caFile_(std::move(caFile)) {}

  Clock& clock() override { return clock_; }
  Result<std::unique_ptr<AccountHTTP>> newAccountHTTP(const AccountHTTPOptions& options) override {
    // The caller's options are const, so the changes for the test go into a copy.
    AccountHTTPOptions copy = options;
#ifndef _WIN32
    // Under "spki" trust no CA is handed over, so a pinned leaf cannot pass by way of its chain.
    if (copy.Trust == AccountTrust::PKI) copy.ExtraCAFile = caFile_;
#endif
    if (farBackstop) copy.RealTimeBackstop = std::chrono::hours(1);
    return target().newAccountHTTP(copy);
  }

  // The same clock under its full type, so that a test can set or advance it; clock() shows the
  // client the plain interface.
  ManualClock& manual() { return clock_; }

  // The transport's limit in real time moved out of reach, so that only the clock or the
  // caller can end a request (Linux; WinHTTP keeps its own limits of Timeout).
  bool farBackstop = false;

 private:
  std::string caFile_;
  ManualClock clock_{systemClock().now()};
};

// A stand-in for DPAPI: reversible, so the credential store's own logic runs unchanged.
Result<Bytes> testProtect(std::span<const uint8_t> data, std::span<const uint8_t>, alphaplan::ProtectMode) {
  // XOR with the same byte undoes itself: b ^ 0x5a ^ 0x5a is b. One function can therefore protect
  // and unprotect, and the mode need not be looked at. The second argument is ignored as well.
  Bytes out(data.begin(), data.end());
  for (auto& b : out) b ^= 0x5a;
  return out;
}

class AccountClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A service that could not start skips the test with its reason. The body does not run then,
    // so env_ staying null does no harm.
    if (!service_) GTEST_SKIP() << service_.reason();
    env_ = std::make_unique<ServiceEnv>(service_.caFile().string());
    // The store lies in a directory made for this one test, so no key is carried from one test to
    // the next.
    store_ = DeviceStore{(profile_.path() / "NimbarocaAlpha").string(), testProtect};
  }

  // The default is the good listener with its right pin, and Trust is left as Config has it, which
  // the pinned tests rely on. IP is the address that shows up again in the launch parameters.
  Config config(AccountListener listener = AccountListener::Good, std::string_view host = "localhost") const {
    Config c;
    c.IP = "10.0.0.7";
    c.Sesskey = "";
    c.Mode = "account";
    c.ServiceURL = service_.origin(listener, host);
    c.SPKI = service_.pin();
    return c;
  }

  // The key is a parameter so that tests can pass a malformed one; c picks the listener and the
  // trust.
  Result<Bytes> grant(const Config& c, std::string_view key = kKey) {
    return fetchGrantContext(*env_, background(), bytes(key), c, kVersion);
  }
  Result<Bytes> enroll(const Config& c) {
    return accountRequest(*env_, background(), kEnrollPath, EnrollBody{kUser, kPassword, kVersion}, true, c);
  }

  // Every request the listener received carried no byte of the body that was sent.
  void expectNoBodyReached(AccountListener listener) {
    // No request at all passes too, since then nothing was sent. If the headers did arrive, the
    // body has to be empty and the request unfinished.
    for (const ReceivedRequest& r : service_.received(listener)) {
      EXPECT_EQ(r.Body, "") << r.Path;
      EXPECT_FALSE(r.Complete) << r.Path;
    }
  }

  // Members are destroyed in reverse order, so the store and the environment go before the
  // directory and the service they refer to.
  TestAccountService service_;
  testing::TempDir profile_;
  std::unique_ptr<ServiceEnv> env_;
  DeviceStore store_;
};

// ---- the answers of the service, row by row ----

struct AnswerCase {
  const char* name;
  AccountAnswer answer;
  Error want;            // null: success
  std::string secret{};  // the bytes returned on success
};

TEST_F(AccountClientTest, GrantAnswers) {
  // Both values stand at their upper limits: 2147483647 is 2^31 - 1, and 300 is the longest
  // lifetime. One more in either is refused below.
  const std::string good = grantAnswer("2147483647", "300");
  // A grant counts with status 200 and an exact object alone. 426 and 429 have errors of their own
  // and any other status is a denial, even when the body would be good. The size limit of 1024
  // bytes includes white space.
  const AnswerCase cases[] = {
      {"upper bound and longest lifetime", {200, good}, nullptr, "2147483647"},
      {"one digit, shortest lifetime", {200, grantAnswer("1", "1")}, nullptr, "1"},
      {"white space around the object", {200, " \r\n\t" + good + " \n"}, nullptr, "2147483647"},
      {"exactly 1024 bytes", {200, padded(good, 1024)}, nullptr, "2147483647"},
      {"1025 bytes", {200, padded(good, 1025)}, errors::kBadAccountAnswer},
      {"a large body", {200, padded(good, 100000)}, errors::kBadAccountAnswer},
      {"leading zero", {200, grantAnswer("0123", "60")}, errors::kBadAccountAnswer},
      {"zero", {200, grantAnswer("0", "60")}, errors::kBadAccountAnswer},
      {"one past the upper bound", {200, grantAnswer("2147483648", "60")}, errors::kBadAccountAnswer},
      {"eleven digits", {200, grantAnswer("12345678901", "60")}, errors::kBadAccountAnswer},
      {"plus sign", {200, grantAnswer("+5", "60")}, errors::kBadAccountAnswer},
      {"minus sign", {200, grantAnswer("-5", "60")}, errors::kBadAccountAnswer},
      {"blank inside", {200, grantAnswer("12 3", "60")}, errors::kBadAccountAnswer},
      {"empty grant", {200, grantAnswer("", "60")}, errors::kBadAccountAnswer},
      {"grant as a number", {200, R"({"grant":123,"expires_in":60})"}, errors::kBadAccountAnswer},
      {"lifetime 0", {200, grantAnswer("77", "0")}, errors::kBadAccountAnswer},
      {"lifetime 301", {200, grantAnswer("77", "301")}, errors::kBadAccountAnswer},
      {"lifetime negative", {200, grantAnswer("77", "-1")}, errors::kBadAccountAnswer},
      {"lifetime with a fraction", {200, grantAnswer("77", "60.0")}, errors::kBadAccountAnswer},
      {"lifetime with an exponent", {200, grantAnswer("77", "6e1")}, errors::kBadAccountAnswer},
      {"lifetime as a string", {200, grantAnswer("77", "\"60\"")}, errors::kBadAccountAnswer},
      {"lifetime missing", {200, R"({"grant":"77"})"}, errors::kBadAccountAnswer},
      {"grant missing", {200, R"({"expires_in":60})"}, errors::kBadAccountAnswer},
      {"extra member", {200, R"({"grant":"77","expires_in":60,"note":""})"}, errors::kBadAccountAnswer},
      {"member name in another case", {200, R"({"Grant":"77","expires_in":60})"}, errors::kBadAccountAnswer},
      {"repeated member", {200, R"({"grant":"77","grant":"78","expires_in":60})"}, errors::kBadAccountAnswer},
      {"second JSON value", {200, good + good}, errors::kBadAccountAnswer},
      {"second value after white space", {200, good + " 1"}, errors::kBadAccountAnswer},
      {"trailing comma", {200, R"({"grant":"77","expires_in":60,})"}, errors::kBadAccountAnswer},
      {"a list", {200, "[" + good + "]"}, errors::kBadAccountAnswer},
      {"empty body", {200, ""}, errors::kBadAccountAnswer},
      {"escaped digits", {200, R"({"grant":"\u0037\u0037","expires_in":60})"}, nullptr, "77"},
      {"status 426", {426, good}, errors::kUpdateRequired},
      {"status 429", {429, good}, errors::kTooManyAttempts},
      {"status 401", {401, ""}, errors::kAccessDenied},
      {"status 403", {403, good}, errors::kAccessDenied},
      {"status 404", {404, ""}, errors::kAccessDenied},
      {"status 500", {500, ""}, errors::kAccessDenied},
      {"status 201 with a good body", {201, good}, errors::kAccessDenied},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_.setAnswer(kGrantPath, c.answer);
    auto got = grant(config());
    if (!c.want) {
      ASSERT_THAT(got, testing::IsOk());
      EXPECT_EQ(text(*got), c.secret);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(is(got.error(), c.want)) << got.error().text();
      // Comparing the text as well shows that nothing of the answer was added to the message.
      EXPECT_EQ(got.error().text(), c.want.text());
    }
  }
}

TEST_F(AccountClientTest, EnrollmentAnswers) {
  const std::string good = enrollAnswer(kKey);
  // Unlike in the grant exchange, an answer with a faulty key or shape is a plain denial here; a
  // body over 1024 bytes is still the error of a bad answer.
  const AnswerCase cases[] = {
      {"a key", {200, good}, nullptr, kKey},
      {"the longest account number", {200, enrollAnswer(kOtherKey)}, nullptr, kOtherKey},
      {"exactly 1024 bytes", {200, padded(good, 1024)}, nullptr, kKey},
      {"1025 bytes", {200, padded(good, 1025)}, errors::kBadAccountAnswer},
      {"upper-case hex digits", {200, enrollAnswer("NB1_42_" + std::string(64, 'A'))}, errors::kAccessDenied},
      {"account number 0", {200, enrollAnswer("NB1_0_" + std::string(64, 'a'))}, errors::kAccessDenied},
      {"account number with a leading zero",
       {200, enrollAnswer("NB1_042_" + std::string(64, 'a'))},
       errors::kAccessDenied},
      {"eleven-digit account number",
       {200, enrollAnswer("NB1_12345678901_" + std::string(64, 'a'))},
       errors::kAccessDenied},
      {"63 hex digits", {200, enrollAnswer("NB1_42_" + std::string(63, 'a'))}, errors::kAccessDenied},
      {"wrong prefix", {200, enrollAnswer("NB2_42_" + std::string(64, 'a'))}, errors::kAccessDenied},
      {"extra member", {200, R"({"device_key":")" + kKey + R"(","x":1})"}, errors::kAccessDenied},
      {"second JSON value", {200, good + "{}"}, errors::kAccessDenied},
      {"empty object", {200, "{}"}, errors::kAccessDenied},
      {"not JSON", {200, "NB1_42_" + std::string(64, 'a')}, errors::kAccessDenied},
      {"status 426", {426, good}, errors::kUpdateRequired},
      {"status 429", {429, good}, errors::kTooManyAttempts},
      {"status 401", {401, good}, errors::kAccessDenied},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_.setAnswer(kEnrollPath, c.answer);
    auto got = enroll(config());
    if (!c.want) {
      ASSERT_THAT(got, testing::IsOk());
      EXPECT_EQ(text(*got), c.secret);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(is(got.error(), c.want)) << got.error().text();
      EXPECT_EQ(got.error().text(), c.want.text());
    }
  }
}

TEST_F(AccountClientTest, RequestBodiesAreTheDocumentedJSON) {
  service_.setAnswer(kEnrollPath, {200, enrollAnswer(kKey)});
  service_.setAnswer(kGrantPath, {200, grantAnswer("5", "60")});
  ASSERT_THAT(enroll(config()), testing::IsOk());
  ASSERT_THAT(grant(config()), testing::IsOk());
  // The order is the order of the calls. The enrollment body is filled up to its fixed size, while
  // the grant body goes out as it is: its key has a set form and tells little by its length.
  EXPECT_THAT(service_.received(AccountListener::Good),
              ::testing::ElementsAre(
                  ReceivedRequest{"/v1/enroll",
                                  closedAt(R"({"username":"jugador","password":")" + std::string(kPassword) +
                                               R"(","launcher_version":4711)",
                                           kEnrollBodyBytes),
                                  true},
                  ReceivedRequest{"/v1/grant", R"({"key":")" + kKey + R"(","launcher_version":4711})", true}));
}

// What the service reads from an enrollment body.
struct EnrollRecord {
  std::string username;
  std::string password;
  int64_t launcher_version = 0;
  // Ties the JSON names to the members for json::decode. The names must be those the client
  // writes, or the comparison with the credentials would fail.
  static constexpr auto jsonFields =
      json::fields(json::field("username", &EnrollRecord::username), json::field("password", &EnrollRecord::password),
                   json::field("launcher_version", &EnrollRecord::launcher_version));
  bool operator==(const EnrollRecord&) const = default;
};

// The request line and headers may reach a server before its certificate is checked:
// "Content-Length" must not tell how long the user name and password are.
TEST_F(AccountClientTest, EnrollmentBodiesHaveOneLengthWhateverTheCredentials) {
  service_.setAnswer(kEnrollPath, {200, enrollAnswer(kKey)});
  // Shortest, ordinary and longest. The last needs (64 + 256) * 6 = 1920 bytes for the
  // credentials, 20 for INT64_MIN and 49 for the names and punctuation: 1989, which leaves 59 of
  // the 2048. A new field or a higher limit has to fit into that rest.
  const EnrollRecord credentials[] = {
      {"a", "b", 1},
      {std::string(kUser), std::string(kPassword), kVersion},
      {std::string(64, 'u'), std::string(256, 'p'), INT64_MIN},
      // Every byte written as six: the longest body the limits allow.
      {std::string(64, '<'), std::string(256, '\x01'), INT64_MIN},
  };
  for (const EnrollRecord& c : credentials) {
    SCOPED_TRACE(c.username.substr(0, 8));
    // Calls accountRequest directly, below the input checks of enrollDevice, since a password of
    // control characters is wanted here for its length.
    ASSERT_THAT(accountRequest(*env_, background(), kEnrollPath, EnrollBody{c.username, c.password, c.launcher_version},
                               true, config()),
                testing::IsOk());
  }
  const auto received = service_.received(AccountListener::Good);
  ASSERT_EQ(received.size(), std::size(credentials));
  for (std::size_t i = 0; i < received.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(received[i].Complete);
    EXPECT_EQ(received[i].Body.size(), kEnrollBodyBytes);
    EnrollRecord got;
    // Decoding shows that the filling is still valid JSON and that the credentials arrive
    // unchanged.
    ASSERT_THAT(json::decode(received[i].Body, got), testing::IsOk());
    EXPECT_EQ(got, credentials[i]);
  }

  // Credentials past every limit do not fit: refused, and nothing is sent.
  service_.clear();
  // The user name alone takes up all 2048 bytes, so no room is left for the object around it. The
  // body must be refused, not cut.
  const std::string tooLong(2048, 'u');
  EXPECT_TRUE(
      is(errOf(accountRequest(*env_, background(), kEnrollPath, EnrollBody{tooLong, "p", kVersion}, true, config())),
         alpha::errors::kInvalidCredentials));
  EXPECT_THAT(service_.received(AccountListener::Good), ::testing::IsEmpty());
}

// ---- the server's certificate ----

TEST_F(AccountClientTest, PinnedTrustChecksTheLeafAndSendsNothingToAServerThatFails) {
  struct Case {
    const char* name;
    AccountListener listener;
    std::string host;
    // A wrong key has an error of its own; the other failed checks all appear as the service being
    // unavailable.
    Error want;
  };
  const Case cases[] = {
      {"the pinned leaf", AccountListener::Good, "localhost", nullptr},
      {"the pinned leaf by its IP address", AccountListener::Good, "127.0.0.1", nullptr},
      // Only the leaf counts: who signed it is not looked at.
      {"pinned key from an unknown CA", AccountListener::Untrusted, "localhost", nullptr},
      {"IP-literal name, reached by address", AccountListener::IPOnly, "127.0.0.1", nullptr},
      {"another key from the test CA", AccountListener::OtherKey, "localhost", errors::kPinMismatch},
      {"expired", AccountListener::Expired, "localhost", errors::kServiceUnavailable},
      {"not yet valid", AccountListener::NotYetValid, "localhost", errors::kServiceUnavailable},
      {"wrong name", AccountListener::WrongName, "localhost", errors::kServiceUnavailable},
      {"IP-literal name, reached by name", AccountListener::IPOnly, "localhost", errors::kServiceUnavailable},
      {"clientAuth only", AccountListener::NoServerAuth, "localhost", errors::kServiceUnavailable},
      {"no extended key usage", AccountListener::NoUsage, "localhost", errors::kServiceUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The record is emptied for each case, because the count of requests below is per case.
    service_.clear();
    // Good answers are ready even on the servers that must fail. A client that went on in spite of
    // the certificate would succeed and be noticed.
    service_.setAnswer(kEnrollPath, {200, enrollAnswer(kKey)});
    service_.setAnswer(kGrantPath, {200, grantAnswer("5", "60")});
    const Config cfg = config(c.listener, c.host);
    auto enrolled = enroll(cfg);
    auto granted = grant(cfg);
    if (!c.want) {
      EXPECT_THAT(enrolled, testing::IsOk());
      EXPECT_THAT(granted, testing::IsOk());
      // Two requests, the enrollment and the grant: each exchange reached the server once.
      EXPECT_EQ(service_.received(c.listener).size(), 2u);
      continue;
    }
    for (const auto& got : {errOf(enrolled), errOf(granted)}) {
      EXPECT_TRUE(is(got, c.want)) << got.text();
      EXPECT_EQ(got.text(), c.want.text());
    }
    expectNoBodyReached(c.listener);
  }
}

TEST_F(AccountClientTest, APinOfAnotherKeyIsThePinErrorAndNothingIsSent) {
  service_.setAnswer(kEnrollPath, {200, enrollAnswer(kKey)});
  Config cfg = config();
  // A well-formed pin that belongs to another key, so the mismatch is the single thing wrong.
  cfg.SPKI = service_.otherKeyPin();
  auto got = enroll(cfg);
  ASSERT_FALSE(got);
  EXPECT_TRUE(is(got.error(), errors::kPinMismatch));
  EXPECT_EQ(got.error().text(), "certificado del servicio: pin SPKI incorrecto; contacta al administrador");
  expectNoBodyReached(AccountListener::Good);
}

TEST_F(AccountClientTest, ValidityIsJudgedOnTheEnvironmentsClock) {
  // The pinned leaf is valid from an hour ago for a week.
  struct Case {
    const char* name;
    // Counted from the start of the test, not from the case before.
    Clock::Duration shift;
    bool ok;
  };
  // Six days and eight days lie on either side of the end, now and two hours ago on either side of
  // the beginning.
  const Case cases[] = {
      {"now", 0s, true},
      {"in six days", 6 * 24h, true},
      {"in eight days", 8 * 24h, false},
      {"two hours ago", -2h, false},
  };
  const auto start = env_->manual().now();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_.clear();
    service_.setAnswer(kGrantPath, {200, grantAnswer("5", "60")});
    // The clock moves, the certificate does not. By the system's time it stays valid throughout,
    // so a refusal has to come from the environment's clock.
    env_->manual().set(start + c.shift);
    auto got = grant(config());
    if (c.ok) {
      EXPECT_THAT(got, testing::IsOk());
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(is(got.error(), errors::kServiceUnavailable)) << got.error().text();
      expectNoBodyReached(AccountListener::Good);
    }
  }
}

TEST_F(AccountClientTest, SystemTrustValidatesTheChainAndNameWithoutAPin) {
#ifdef _WIN32
  // Wine trusts the roots of the host's bundle as a wineserver session first reads them:
  // account_pki_wine.sh runs this test in a session that sees a private bundle holding
  // the test CA.
  if (std::getenv("ALPHA_ACCOUNT_PKI_TRUSTED") == nullptr) {
    GTEST_SKIP() << "the test CA is not among the roots this Wine session reads (account_client_test_pki)";
  }
#endif
  struct Case {
    const char* name;
    AccountListener listener;
    Error want;
  };
  // The chain, the name and the dates decide. An unknown CA fails here, although the same listener
  // passes with a pin.
  const Case cases[] = {
      {"valid certificate", AccountListener::Good, nullptr},
      // No pin is consulted: another key signed by a trusted CA is fine.
      {"another key", AccountListener::OtherKey, nullptr},
      {"wrong name", AccountListener::WrongName, errors::kServiceUnavailable},
      {"unknown CA", AccountListener::Untrusted, errors::kServiceUnavailable},
      {"expired", AccountListener::Expired, errors::kServiceUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_.clear();
    service_.setAnswer(kGrantPath, {200, grantAnswer("5", "60")});
    Config cfg = config(c.listener);
    cfg.Trust = "pki";
    // The pin is emptied too, which shows that "pki" trust does not ask for one.
    cfg.SPKI = "";
    auto got = grant(cfg);
    if (!c.want) {
      EXPECT_THAT(got, testing::IsOk());
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(is(got.error(), c.want)) << got.error().text();
      expectNoBodyReached(c.listener);
    }
  }
}

// ---- no answer ----

TEST_F(AccountClientTest, RedirectsAreRefusedAndNeverFollowed) {
  for (int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    service_.clear();
    // The target is a listener of the same service, so a client that followed the redirect would
    // leave a record there.
    const std::string target = service_.origin(AccountListener::RedirectTarget) + "/v1/grant";
    // The redirect also carries a good grant in its body, so reading the answer in spite of its
    // status would be noticed as well.
    service_.setAnswer(kGrantPath, {status, grantAnswer("5", "60"), target});
    auto got = grant(config());
    ASSERT_FALSE(got);
    EXPECT_TRUE(is(got.error(), errors::kServiceUnavailable)) << got.error().text();
    EXPECT_THAT(service_.received(AccountListener::RedirectTarget), ::testing::IsEmpty());
  }
}

TEST_F(AccountClientTest, NoServiceAtTheAddressIsTheServiceError) {
  // Nothing listens on port 1 of the loopback interface.
  Config cfg = config();
  cfg.ServiceURL = "https://localhost:1";
  auto got = grant(cfg);
  ASSERT_FALSE(got);
  EXPECT_TRUE(is(got.error(), errors::kServiceUnavailable));
}

TEST_F(AccountClientTest, AnAnswerLateBeyondTheTimeLimitIsTheServiceError) {
  // The answer is held beyond the transport's limit in real time, which is moved out of
  // reach: a time limit not on the clock would see the answer arrive.
  service_.setAnswer(kGrantPath, {.Status = 200, .Body = grantAnswer("5", "60"), .Hold = true});
  // Leaves the clock as the one thing that can end the request on the host.
  env_->farBackstop = true;
  // Starts as a failure of another kind, so the check below cannot pass on the starting value. The
  // thread writes it, and it is read after join.
  Result<Bytes> got = fail(Error::make("not run"));
  std::thread caller([&] { got = grant(config()); });
  // Once the request is at the service, the client waits on its clock's time limit.
  ASSERT_TRUE(service_.waitReceived(AccountListener::Good, 1));
  // No real time has to pass: the step of 8 seconds sets off the time limit, which therefore must
  // not be longer than that.
  env_->manual().advance(8s);
  caller.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(is(got.error(), errors::kServiceUnavailable)) << got.error().text();
}

TEST_F(AccountClientTest, CancellingTheContextEndsTheRequest) {
  // Should the cancellation not end the request, the held answer arrives in the end.
  service_.setAnswer(kGrantPath, {.Status = 200, .Body = grantAnswer("5", "60"), .Hold = true});
  env_->farBackstop = true;
  auto [ctx, cancel] = withCancel(background());
  Result<Bytes> got = fail(Error::make("not run"));
  // The thread gets its own copy of the context; the rest is used by reference and outlives it
  // because of the join below.
  std::thread caller([&, ctx = ctx] { got = fetchGrantContext(*env_, ctx, bytes(kKey), config(), kVersion); });
  ASSERT_TRUE(service_.waitReceived(AccountListener::Good, 1));
  // The clock is not moved in this test, so the time limit cannot be what ends the request.
  cancel();
  caller.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(is(got.error(), errors::kServiceUnavailable)) << got.error().text();
}

// ---- refused before anything is sent ----

TEST_F(AccountClientTest, InputsRefusedBeforeAnyRequest) {
  // Both answers would be good, so a request that slipped through would end in success and not in
  // the expected text.
  service_.setAnswer(kEnrollPath, {200, enrollAnswer(kKey)});
  service_.setAnswer(kGrantPath, {200, grantAnswer("5", "60")});
  Config withPath = config();
  // A single slash is enough to make the address one with a path, which is refused.
  withPath.ServiceURL += "/";
  struct Case {
    const char* name;
    std::function<Error()> call;
    // The exact text the user sees, since several of these cases share one message.
    std::string want;
  };
  // The password of two blanks counts as empty. The user name is one byte over the limit of 64,
  // and the stored key is one digit short.
  const Case cases[] = {
      {"password with a line break",
       [&] { return enrollDevice(*env_, background(), kUser, "abc\ndef", config(), store_, kVersion); },
       "ingresa un usuario y una contrasena validos"},
      {"user name of 65 bytes",
       [&] { return enrollDevice(*env_, background(), std::string(65, 'u'), kPassword, config(), store_, kVersion); },
       "ingresa un usuario y una contrasena validos"},
      {"empty password", [&] { return enrollDevice(*env_, background(), kUser, "  ", config(), store_, kVersion); },
       "ingresa un usuario y una contrasena validos"},
      {"stored key in upper case", [&] { return errOf(grant(config(), "NB1_42_" + std::string(64, 'A'))); },
       "clave de cuenta invalida; usar --forget-account para introducir otra"},
      {"stored key cut short", [&] { return errOf(grant(config(), kKey.substr(0, kKey.size() - 1))); },
       "clave de cuenta invalida; usar --forget-account para introducir otra"},
      {"service URL with a path", [&] { return errOf(grant(withPath)); },
       "mode=account exige service_url=https://host[:puerto] y spki_sha256 hexadecimal de 64 caracteres"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = c.call();
    EXPECT_EQ(err.text(), c.want);
  }
  EXPECT_THAT(service_.received(AccountListener::Good), ::testing::IsEmpty());
  // Besides its text, the refusal of a stored key has to be recognisable as kBadStoredKey by code
  // that asks for the kind of error.
  EXPECT_TRUE(is(errOf(grant(config(), "NB1_42_" + std::string(64, 'A'))), errors::kBadStoredKey));
}

// ---- enrollment and the grant launch ----

TEST_F(AccountClientTest, EnrollmentStoresTheKeyOnlyWhenTheServiceGaveOne) {
  service_.setAnswer(kEnrollPath, {401, ""});
  EXPECT_TRUE(
      is(enrollDevice(*env_, background(), kUser, kPassword, config(), store_, kVersion), errors::kAccessDenied));
  // The refused enrollment must leave nothing behind: the store still asks for credentials.
  EXPECT_TRUE(is(errOf(storedAccountKey(*env_, config(), store_)), errors::kNeedCredentials));

  service_.setAnswer(kEnrollPath, {200, enrollAnswer(kKey)});
  // A user name of 64 bytes once trimmed is accepted.
  const std::string user = "  " + std::string(64, 'u') + "\t";
  ASSERT_THAT(enrollDevice(*env_, background(), user, kPassword, config(), store_, kVersion), testing::IsOk());
  auto stored = storedAccountKey(*env_, config(), store_);
  ASSERT_THAT(stored, testing::IsOk());
  EXPECT_EQ(text(*stored), kKey);
  const auto received = service_.received(AccountListener::Good);
  // One request from the refused attempt and one from the accepted; the second is the one whose
  // user name is looked at.
  ASSERT_EQ(received.size(), 2u);
  EXPECT_THAT(received[1].Body, HasSubstr(R"("username":")" + std::string(64, 'u') + "\""));
}

TEST_F(AccountClientTest, GrantLaunchGetsTheParametersAndAMaskedLogForm) {
  service_.setAnswer(kGrantPath, {200, grantAnswer("2147483647", "300")});
  std::string params, logged;
  // An error known to this test alone, to show that what the launch returns comes back to the
  // caller unchanged.
  Error launchError = Error::make("the game did not start");
  Error got = withAccountGrantContext(
      *env_, background(), bytes(kKey),
      [&](std::span<uint8_t> p, std::string_view l) {
        // Copied inside the callback, because the span and the view own nothing and may not hold
        // beyond the call.
        params.assign(asText(p));
        logged = l;
        return launchError;
      },
      config(), kVersion);
  EXPECT_EQ(got, launchError);
  // The grant comes first and the address from the configuration last. The log form below is the
  // same text with the grant masked.
  EXPECT_EQ(params, "2147483647 0 alpha:10.0.0.7");
  EXPECT_EQ(logged, "<grant> 0 alpha:10.0.0.7");
  EXPECT_THAT(logged, Not(HasSubstr("2147483647")));
}

TEST_F(AccountClientTest, AFailedGrantExchangeStartsNothing) {
  for (int status : {401, 426, 429}) {
    SCOPED_TRACE(status);
    service_.setAnswer(kGrantPath, {status, ""});
    // The callback sets this, so it shows directly whether a launch was attempted after the failed
    // exchange.
    bool called = false;
    Error got = withAccountGrantContext(
        *env_, background(), bytes(kKey),
        [&](std::span<uint8_t>, std::string_view) {
          called = true;
          return Error();
        },
        config(), kVersion);
    EXPECT_TRUE(got);
    EXPECT_FALSE(called);
  }
}

#ifndef _WIN32
// ---- libcurl on the host ----

TEST_F(AccountClientTest, ALibcurlThatRefusesAnOptionIsNeverUsed) {
  AccountHTTPOptions options;
  // The options are filled in by hand because this test calls the libcurl transport directly,
  // without the environment's wrapper.
  options.TimeSource = &env_->clock();
  options.Pin = *hexDecode(service_.pin());
  options.ExtraCAFile = service_.caFile().string();
  // A libcurl on another TLS library answers "not built in" to the context callback (and
  // takes "verify peer off"): no client is made at all.
  auto other = curl::newAccountHTTP(options, {CURLOPT_SSL_CTX_FUNCTION});
  ASSERT_FALSE(other);
  EXPECT_THAT(other.error().text(), HasSubstr("CURLOPT_SSL_CTX_FUNCTION"));

  // Any other refusal fails the request before it is made.
  const std::string url = service_.origin(AccountListener::Good) + std::string(kEnrollPath);
  struct Case {
    AccountTrust trust;
    CURLoption option;
    const char* name;
  } cases[] = {
      {AccountTrust::SPKI, CURLOPT_SSL_CTX_DATA, "CURLOPT_SSL_CTX_DATA"},
      {AccountTrust::SPKI, CURLOPT_SSL_VERIFYPEER, "CURLOPT_SSL_VERIFYPEER"},
      {AccountTrust::SPKI, CURLOPT_SSL_VERIFYHOST, "CURLOPT_SSL_VERIFYHOST"},
      {AccountTrust::SPKI, CURLOPT_PROTOCOLS_STR, "CURLOPT_PROTOCOLS_STR"},
      {AccountTrust::SPKI, CURLOPT_SSLVERSION, "CURLOPT_SSLVERSION"},
      {AccountTrust::SPKI, CURLOPT_NOPROXY, "CURLOPT_NOPROXY"},
      {AccountTrust::SPKI, CURLOPT_FOLLOWLOCATION, "CURLOPT_FOLLOWLOCATION"},
      {AccountTrust::SPKI, CURLOPT_POSTFIELDS, "CURLOPT_POSTFIELDS"},
      {AccountTrust::PKI, CURLOPT_SSL_VERIFYPEER, "CURLOPT_SSL_VERIFYPEER"},
      {AccountTrust::PKI, CURLOPT_SSL_CTX_DATA, "CURLOPT_SSL_CTX_DATA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    options.Trust = c.trust;
    auto client = curl::newAccountHTTP(options, {c.option});
    // The client itself is still made; it is the request that must fail, and before it reaches the
    // service.
    ASSERT_THAT(client, testing::IsOk());
    auto got = (*client)->post(background(), url, bytes(R"({"secret":1})"));
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().text(), HasSubstr(c.name));
  }
  EXPECT_THAT(service_.received(AccountListener::Good), ::testing::IsEmpty());

  // The same client with nothing refused reaches the service.
  service_.setAnswer(kEnrollPath, {200, enrollAnswer(kKey)});
  // The counter-check: the same options and address work when nothing is refused, so the failures
  // above were due to the refused option.
  for (AccountTrust trust : {AccountTrust::SPKI, AccountTrust::PKI}) {
    options.Trust = trust;
    auto client = curl::newAccountHTTP(options, {});
    ASSERT_THAT(client, testing::IsOk());
    auto got = (*client)->post(background(), url, bytes(R"({"secret":1})"));
    ASSERT_THAT(got, testing::IsOk());
    EXPECT_EQ(got->StatusCode, 200);
  }
}

TEST_F(AccountClientTest, TheAnswerIsNotLeftInBuffersOpenSSLFrees) {
  const std::string secret = kOtherKey;
  // Both kinds of trust are tried, because the handling of certificates differs between them and
  // the answer must be cleared in either.
  for (const char* trust : {"spki", "pki"}) {
    SCOPED_TRACE(trust);
    Config c = config();
    c.Trust = trust;
    if (c.Trust == "pki") c.SPKI.clear();
    service_.setAnswer(kEnrollPath, {200, enrollAnswer(secret)});
    // The counters are set to zero while no secret is watched, so each round counts its own
    // blocks.
    openssl_frees::seen = 0;
    openssl_frees::found = 0;
    // The watch covers the exchange alone. It ends before the test makes copies of its own, and
    // before secret goes out of scope.
    openssl_frees::watched = &secret;
    auto key = enroll(c);
    openssl_frees::watched = nullptr;
    ASSERT_THAT(key, testing::IsOk());
    EXPECT_EQ(text(*key), secret);
    wipe(*key);
    // Without this the check below would pass with a watch that never looks.
    EXPECT_GT(openssl_frees::seen.load(), 0);
    EXPECT_EQ(openssl_frees::found.load(), 0);
  }
}
#endif

}  // namespace
}  // namespace alpha::launcher
