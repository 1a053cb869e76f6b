// What both libcurl clients need beyond libcurl's own calls: libcurl set up on OpenSSL,
// and options whose refusal is never ignored.
//
// libcurl answers an option it cannot honour with an error and goes on without it: a
// build on GnuTLS or NSS refuses CURLOPT_SSL_CTX_FUNCTION ("not built in") while it
// accepts CURLOPT_SSL_VERIFYPEER 0, and an older libcurl refuses CURLOPT_PROTOCOLS_STR.
// A client that went on regardless would run with its checks gone. Both clients hand
// libcurl OpenSSL callbacks, so they run only on a libcurl whose TLS back end is OpenSSL.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <vector>

#include "base/error.h"
#include "net/account_http.h"
#include "net/http.h"

namespace alpha::curl {

// Options that libcurl is made to refuse, for tests: each is answered with
// CURLE_NOT_BUILT_IN and not applied, as a libcurl on another TLS library answers
// CURLOPT_SSL_CTX_FUNCTION. Empty in the product.
using Refusals = std::vector<CURLoption>;

// Sets up libcurl once per process, asking for its OpenSSL back end before anything else
// can choose one; fails (every time) when libcurl could not start.
Error globalInit();
// globalInit, and fails as well when libcurl's TLS back end is not OpenSSL.
Error requireOpenSSL();

// The options of one easy handle. Setting stops at the first option libcurl refuses;
// error() then names it. Options that switch a check off are set after the ones that
// put ours in place, so a refusal leaves libcurl's own checks on.
class Options {
 public:
  explicit Options(CURL* easy, const Refusals* refusals = nullptr) : easy_(easy), refusals_(refusals) {}

  template <class T>
  Options& set(CURLoption option, T value) {
    if (err_) return *this;
    const CURLcode rc = refused(option) ? CURLE_NOT_BUILT_IN : curl_easy_setopt(easy_, option, value);
    if (rc != CURLE_OK) err_ = refusal(option, rc);
    return *this;
  }

  // The first refusal, or null.
  const Error& error() const { return err_; }

 private:
  bool refused(CURLoption option) const;
  static Error refusal(CURLoption option, CURLcode rc);

  CURL* easy_;
  const Refusals* refusals_;
  Error err_;
};

// A handle of its own made to take CURLOPT_SSL_CTX_FUNCTION: fails, naming the TLS
// library, when libcurl refuses it.
Error probeContextFunction(curl_ssl_ctx_callback callback, const Refusals* refusals = nullptr);

// The clients of account_http.h and http.h, on a libcurl that refuses the given options.
Result<std::unique_ptr<AccountHTTP>> newAccountHTTP(const AccountHTTPOptions& options, const Refusals& refusals);
Result<std::shared_ptr<HTTPDoer>> newUpdateHTTP(const UpdateHTTPOptions& options, const Refusals& refusals);

}  // namespace alpha::curl
