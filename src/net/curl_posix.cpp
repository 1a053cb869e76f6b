/*
 * Starts libcurl once and keeps two results, the answer to the back end choice and the start code,
 * for later checks. globalInit looks only at the start code, while requireOpenSSL goes on to the
 * back end and the version string libcurl reports. The Options helpers turn a refused option into
 * an error that names it, and probeContextFunction relies on them with a short-lived handle.
 */
#include "net/curl_posix.h"

#include <algorithm>
#include <memory>
#include <string>

#include "base/format.h"

namespace alpha::curl {

namespace {

struct Start {
  CURLsslset chosen;
  CURLcode started;
};

const Start& start() {
  // Concurrent first callers wait here until one has run the lambda; a failed start is kept, not
  // retried.
  static const Start result = [] {
    // Asked before libcurl starts: a libcurl built on several TLS libraries then takes
    // OpenSSL, and one built on another library alone says it has no OpenSSL.
    const CURLsslset chosen = curl_global_sslset(CURLSSLBACKEND_OPENSSL, nullptr, nullptr);
    return Start{chosen, curl_global_init(CURL_GLOBAL_DEFAULT)};
  }();
  return result;
}

}  // namespace

Error globalInit() {
  if (start().started != CURLE_OK) return errorf("libcurl: %s", std::string(curl_easy_strerror(start().started)));
  return nullptr;
}

Error requireOpenSSL() {
  if (Error err = globalInit()) return err;
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  // Null means a build without TLS; the substitute text then fails the prefix test below.
  const std::string tls = info->ssl_version != nullptr ? info->ssl_version : "no TLS library";
  // BoringSSL and LibreSSL share OpenSSL's back end in libcurl but not its structures.
  if (start().chosen != CURLSSLSET_OK || !tls.starts_with("OpenSSL/")) {
    return errorf("libcurl %s is built on %s, not OpenSSL", std::string(info->version), tls);
  }
  return nullptr;
}

bool Options::refused(CURLoption option) const {
  return refusals_ != nullptr && std::find(refusals_->begin(), refusals_->end(), option) != refusals_->end();
}

Error Options::refusal(CURLoption option, CURLcode rc) {
  const curl_easyoption* known = curl_easy_option_by_id(option);
  // libcurl's table holds names without the prefix, so "URL" becomes "CURLOPT_URL"; an id it does
  // not know is shown by number.
  const std::string name = known != nullptr ? std::string("CURLOPT_") + known->name : format("option %d", int(option));
  return errorf("libcurl refused %s: %s", name, std::string(curl_easy_strerror(rc)));
}

Error probeContextFunction(curl_ssl_ctx_callback callback, const Refusals* refusals) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> probe(curl_easy_init(), &curl_easy_cleanup);
  if (!probe) return Error::make("libcurl could not start");
  Options options(probe.get(), refusals);
  // Only the answer to setting the option counts: no transfer runs, so the callback is not called.
  if (Error err = options.set(CURLOPT_SSL_CTX_FUNCTION, callback).error()) {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    return errorf("libcurl on %s cannot run OpenSSL checks: %w",
                  std::string(info->ssl_version != nullptr ? info->ssl_version : "no TLS library"), err);
  }
  return nullptr;
}

}  // namespace alpha::curl
