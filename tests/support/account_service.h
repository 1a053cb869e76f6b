// A test account service: HTTPS listeners on 127.0.0.1, one per kind of certificate
// (the pinned leaf and each way a certificate can be wrong), that answer "/v1/enroll"
// and "/v1/grant" as a test scripts them, and a second listener that a redirect points
// to. Every listener records each request it received: the path, every body byte that
// arrived (also when the body was cut short), and whether the body was complete, so a
// test can prove that no password or key reached a server that failed a check.
//
// AccountService is the in-process server (host only, cpp-httplib with OpenSSL).
// TestAccountService is what a test holds on both targets: on the host it runs
// AccountServices of its own; under Wine it uses the host's alpha-test-account program,
// which a ctest fixture started and named in ALPHA_TEST_ACCOUNT_DIR (list the test
// program in ALPHA_ACCOUNT_TESTS); without it the test skips itself with reason().
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/test_pki.h"

namespace alpha::testing {

// How a path is answered. The default (no script) is 404.
struct AccountAnswer {
  int Status = 200;
  std::string Body{};      // sent as it is, "Content-Type: application/json"
  std::string Location{};  // a "Location" header when not empty (redirects)
  // Hold the answer until the server stops, the client goes, or HoldFor passes.
  bool Hold = false;
  std::chrono::milliseconds HoldFor{std::chrono::seconds(30)};
};

// One request as a listener saw it.
struct ReceivedRequest {
  std::string Path;
  std::string Body;       // every body byte that arrived
  bool Complete = false;  // the whole announced body arrived
  bool operator==(const ReceivedRequest&) const = default;
};

// The listeners of a test account service, by the certificate they present. The
// redirect target is a listener with the pinned leaf that answers nothing on purpose.
enum class AccountListener {
  Good,  // the pinned leaf: LeafKind::Good
  Expired,
  NotYetValid,
  WrongName,
  NoServerAuth,
  NoUsage,
  OtherKey,
  IPOnly,
  Untrusted,
  RedirectTarget,
};
// Every listener, and the name the service program uses for it ("good", "expired"...).
const std::vector<AccountListener>& allAccountListeners();
std::string listenerName(AccountListener listener);
LeafKind leafOf(AccountListener listener);

#ifndef _WIN32
class AccountService {
 public:
  // pki: defaults to sharedTestPKI().
  AccountService(LeafKind leaf, const TestPKI* pki = nullptr);
  ~AccountService();
  AccountService(const AccountService&) = delete;
  AccountService& operator=(const AccountService&) = delete;

  int port() const;
  void setAnswer(const std::string& path, AccountAnswer answer);
  // Replaces every answer; the record stays.
  void setAnswers(std::map<std::string, AccountAnswer> answers);
  void clear();
  std::vector<ReceivedRequest> received() const;
  // Called whenever the record changed (a request arrived, its body ended).
  void onRecord(std::function<void()> f);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
#endif

class TestAccountService {
 public:
  TestAccountService();
  ~TestAccountService();
  TestAccountService(const TestAccountService&) = delete;
  TestAccountService& operator=(const TestAccountService&) = delete;

  explicit operator bool() const { return reason_.empty(); }
  const std::string& reason() const { return reason_; }

  // "https://HOST:PORT" of a listener.
  std::string origin(AccountListener listener, std::string_view host = "localhost") const;
  // "spki_sha256" of the pinned leaf, and of the OtherKey listener's key.
  const std::string& pin() const { return pin_; }
  const std::string& otherKeyPin() const { return otherKeyPin_; }
  // The PEM file of the CA that signed every leaf but Untrusted's.
  std::filesystem::path caFile() const;

  // Answers path on every listener as answer says, from now on.
  void setAnswer(std::string_view path, const AccountAnswer& answer);
  // What a listener received since the service started or was last cleared.
  std::vector<ReceivedRequest> received(AccountListener listener) const;
  // Waits until a listener received n requests (false when limit passes first; it only
  // keeps a broken test from hanging).
  bool waitReceived(AccountListener listener, std::size_t n,
                    std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
  // Forgets the answers and every record.
  void clear();

 private:
  std::string reason_;
  std::string pin_;
  std::string otherKeyPin_;
#ifndef _WIN32
  std::map<AccountListener, std::unique_ptr<AccountService>> services_;
#else
  std::filesystem::path dir_;
  std::map<std::string, std::string> state_;
  std::map<std::string, AccountAnswer> answers_;
#endif
};

}  // namespace alpha::testing
