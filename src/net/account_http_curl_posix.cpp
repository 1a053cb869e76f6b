// The account service's HTTPS client on Linux, on libcurl with OpenSSL.
//
// "spki" trust: libcurl's own peer and host checks are off, and an OpenSSL verify
// callback on the leaf (installed through CURLOPT_SSL_CTX_FUNCTION) runs the checks of
// account_checks.h inside the handshake. A failed check fails the handshake, so the
// request, and with it the body, is never sent. The TLS session cache is off, so every
// request makes a full handshake and the callback always runs. A libcurl that refuses
// an option, the TLS context callback above all (one not built on OpenSSL), is refused
// (curl_posix.h).
//
// Time limits: the whole request on the options' clock (a context deadline that wakes the
// transfer), the handshake by a timer of the same clock started once the connection is
// up. Cancelling the caller's context ends the transfer at once.
#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstdio>
#include <filesystem>

#include "base/format.h"
#include "net/account_checks.h"
#include "net/account_http.h"
#include "net/curl_posix.h"
#include "net/url.h"

namespace alpha {
namespace {

// What the verify callback needs; owned by the transfer, found through the SSL_CTX.
struct LeafCheck {
  const AccountHTTPOptions* options = nullptr;
  std::string host;
  Error failure;  // the first failed check
};

int leafCheckIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

int verifyLeaf(int, X509_STORE_CTX* store) {
  // The chain above the leaf is not examined: only the leaf decides.
  if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* check = ssl ? static_cast<LeafCheck*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), leafCheckIndex())) : nullptr;
  if (check == nullptr) return 0;
  X509* leaf = X509_STORE_CTX_get_current_cert(store);
  Bytes der;
  if (leaf != nullptr) {
    const int len = i2d_X509(leaf, nullptr);
    if (len > 0) {
      der.resize(static_cast<std::size_t>(len));
      unsigned char* out = der.data();
      i2d_X509(leaf, &out);
    }
  }
  Error err = account::checkLeaf(der, check->options->Pin, check->host, check->options->TimeSource->now());
  if (err) {
    if (!check->failure) check->failure = err;
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  X509_STORE_CTX_set_error(store, X509_V_OK);
  return 1;
}

// "pki" with extra trust anchors (tests): they join the store of the connection.
CURLcode addAnchors(SSL_CTX* ctx, const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return CURLE_SSL_CACERT_BADFILE;
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int added = 0;
  while (X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);
    X509_free(cert);
    ++added;
  }
  std::fclose(f);
  ERR_clear_error();
  return added > 0 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

// What the TLS context of a transfer gets; owned by the transfer.
struct ContextSetup {
  LeafCheck* check = nullptr;            // "spki": the leaf check
  const std::string* extraCA = nullptr;  // "pki" with extra trust anchors
};

CURLcode accountContext(CURL*, void* sslctx, void* user) {
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  const auto* setup = static_cast<const ContextSetup*>(user);
  // The answer (an account key, a grant) is decrypted in OpenSSL's read buffer: cleansed
  // as soon as libcurl has taken it, it stays neither there nor in the memory the buffer
  // goes back to.
  SSL_CTX_set_options(ctx, SSL_OP_CLEANSE_PLAINTEXT);
  if (setup == nullptr) return CURLE_OK;  // the probe at creation
  if (setup->check != nullptr) {
    SSL_CTX_set_ex_data(ctx, leafCheckIndex(), setup->check);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, &verifyLeaf);
  }
  if (setup->extraCA != nullptr) return addAnchors(ctx, *setup->extraCA);
  return CURLE_OK;
}

struct Transfer {
  const AccountHTTPOptions* options = nullptr;
  AccountResponse response;
  std::size_t headerBytes = 0;
  bool headerTooLarge = false;
  bool headerDone = false;
  bool redirect = false;
  bool bodyCut = false;  // the body reached MaxBodyBytes
  std::atomic<bool> handshakeLate{false};

  static size_t onHeader(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t len = size * n;
    std::string_view line(data, len);
    if (line.starts_with("HTTP/")) {
      // A new response (after an interim 1xx) with its own header budget.
      t->headerBytes = 0;
      t->response.StatusCode = 0;
      auto sp = line.find(' ');
      for (std::size_t i = sp == std::string_view::npos ? line.size() : sp + 1;
           i < line.size() && i < sp + 4 && line[i] >= '0' && line[i] <= '9'; ++i) {
        t->response.StatusCode = t->response.StatusCode * 10 + (line[i] - '0');
      }
    }
    t->headerBytes += len;
    if (t->headerBytes > t->options->MaxResponseHeaderBytes) {
      t->headerTooLarge = true;
      return 0;
    }
    if (line == "\r\n" || line == "\n") {
      if (t->response.StatusCode >= 300 && t->response.StatusCode <= 399) {
        t->redirect = true;
        return 0;
      }
      if (t->response.StatusCode >= 200) t->headerDone = true;
    }
    return len;
  }

  static size_t onWrite(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t len = size * n;
    Bytes& body = t->response.Body;
    const std::size_t room = t->options->MaxBodyBytes - body.size();
    // The buffer was reserved whole: appending never moves (and never leaves behind) a
    // copy of the secret.
    const std::size_t take = std::min(room, len);
    body.insert(body.end(), reinterpret_cast<const uint8_t*>(data), reinterpret_cast<const uint8_t*>(data) + take);
    if (take < len || body.size() == t->options->MaxBodyBytes) {
      t->bodyCut = true;
      return 0;
    }
    return len;
  }
};

class CurlAccountHTTP final : public AccountHTTP {
 public:
  CurlAccountHTTP(AccountHTTPOptions options, curl::Refusals refusals)
      : options_(std::move(options)), refusals_(std::move(refusals)) {}

  Result<AccountResponse> post(const Context& ctx, std::string_view url, std::span<const uint8_t> body) override;

 private:
  AccountHTTPOptions options_;
  curl::Refusals refusals_;
};

struct CurlHandles {
  CURLM* multi = curl_multi_init();
  CURL* easy = curl_easy_init();
  curl_slist* headers = nullptr;
  bool attached = false;
  ~CurlHandles() {
    if (attached) curl_multi_remove_handle(multi, easy);
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
    curl_slist_free_all(headers);
  }
};

Result<AccountResponse> CurlAccountHTTP::post(const Context& parent, std::string_view url,
                                              std::span<const uint8_t> body) {
  const std::string target(url);
  auto parsed = parseURL(target);
  if (!parsed || parsed->Scheme != "https") return fail(errorf("POST %s: not an https URL", target));
  Clock& clock = *options_.TimeSource;
  auto limited = withTimeout(parent, clock, options_.Timeout);
  const Context& ctx = limited.context;
  struct CancelOnExit {
    CancelFunc& cancel;
    ~CancelOnExit() { cancel(); }
  } cancelOnExit{limited.cancel};
  if (ctx.done()) return fail(errorf("POST %s: %w", target, ctx.cause()));

  Transfer t;
  t.options = &options_;
  t.response.Body.reserve(options_.MaxBodyBytes);
  LeafCheck check{&options_, parsed->Hostname(), nullptr};
  ContextSetup setup{
      options_.Trust == AccountTrust::SPKI ? &check : nullptr,
      options_.Trust == AccountTrust::PKI && !options_.ExtraCAFile.empty() ? &options_.ExtraCAFile : nullptr};
  char errbuf[CURL_ERROR_SIZE] = {};
  // Declared after what its callbacks use, so it is cleaned up first.
  CurlHandles h;
  if (h.multi == nullptr || h.easy == nullptr) return fail(errorf("POST %s: libcurl could not start", target));

  CURL* e = h.easy;
  // A backstop in real time; the clock's deadline normally ends the request first.
  const std::chrono::milliseconds backstop =
      options_.RealTimeBackstop.count() > 0 ? options_.RealTimeBackstop : options_.Timeout + std::chrono::seconds(1);
  h.headers = curl_slist_append(h.headers, "Content-Type: application/json");
  if (h.headers != nullptr) h.headers = curl_slist_append(h.headers, "Expect:");
  if (h.headers == nullptr) return fail(errorf("POST %s: out of memory", target));
  // The body is sent only after the handshake (and so the leaf checks) succeeded, but not
  // straight from the caller's buffer: libcurl copies a body this small into its request
  // buffer (a larger one into its upload buffer, as a read callback would too) and frees
  // that buffer unzeroed, so one copy of the secret stays in freed memory of this process.
  static const char kEmpty[1] = {};

  curl::Options set(e, &refusals_);
  set.set(CURLOPT_URL, target.c_str())
      .set(CURLOPT_PROTOCOLS_STR, "https")
      .set(CURLOPT_NOSIGNAL, 1L)
      .set(CURLOPT_ERRORBUFFER, errbuf)
      .set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1))
      .set(CURLOPT_FOLLOWLOCATION, 0L)
      .set(CURLOPT_PROXY, "")
      .set(CURLOPT_NOPROXY, "*")
      .set(CURLOPT_FORBID_REUSE, 1L)
      .set(CURLOPT_FRESH_CONNECT, 1L)
      .set(CURLOPT_SSL_SESSIONID_CACHE, 0L)
      .set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2))
      // Our part of the TLS set-up is in place before any of libcurl's checks is
      // switched off: should libcurl refuse it, its own checks are still on.
      .set(CURLOPT_SSL_CTX_FUNCTION, &accountContext)
      .set(CURLOPT_SSL_CTX_DATA, &setup);
  if (options_.Trust == AccountTrust::SPKI) {
    // libcurl's checks are off; the verify callback decides (and fails the handshake).
    set.set(CURLOPT_SSL_VERIFYPEER, 0L).set(CURLOPT_SSL_VERIFYHOST, 0L);
  } else {
    set.set(CURLOPT_SSL_VERIFYPEER, 1L).set(CURLOPT_SSL_VERIFYHOST, 2L);
  }
  set.set(CURLOPT_TIMEOUT_MS, static_cast<long>(backstop.count()))
      .set(CURLOPT_HTTPHEADER, h.headers)
      .set(CURLOPT_POST, 1L)
      .set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()))
      .set(CURLOPT_POSTFIELDS, body.empty() ? kEmpty : reinterpret_cast<const char*>(body.data()))
      .set(CURLOPT_HEADERFUNCTION, &Transfer::onHeader)
      .set(CURLOPT_HEADERDATA, &t)
      .set(CURLOPT_WRITEFUNCTION, &Transfer::onWrite)
      .set(CURLOPT_WRITEDATA, &t);
  if (set.error()) return fail(errorf("POST %s: %w", target, set.error()));

  if (curl_multi_add_handle(h.multi, e) != CURLM_OK) return fail(errorf("POST %s: cannot start", target));
  h.attached = true;
  CURLM* multi = h.multi;
  StopFunc stopWake = afterFunc(ctx, [multi] { curl_multi_wakeup(multi); });
  struct StopOnExit {
    StopFunc& stop;
    ~StopOnExit() { stop(); }
  } stopOnExit{stopWake};
  // Stopped on every way out: its callback points into this frame.
  struct TimerOnExit {
    Timer timer;
    ~TimerOnExit() { timer.stop(); }
  } handshake;
  bool handshakeTimed = false;

  bool done = false;
  CURLcode result = CURLE_OK;
  while (!done) {
    if (ctx.done()) return fail(errorf("POST %s: %w", target, ctx.cause()));
    if (t.handshakeLate) {
      return fail(errorf("POST %s: TLS handshake not done within %dms", target,
                         static_cast<long long>(options_.TLSHandshakeTimeout.count())));
    }
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) return fail(errorf("POST %s: libcurl failed", target));
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
        done = true;
        result = msg->data.result;
      }
    }
    if (!handshakeTimed) {
      curl_off_t connected = 0;
      if (curl_easy_getinfo(e, CURLINFO_CONNECT_TIME_T, &connected) == CURLE_OK && connected > 0) {
        handshakeTimed = true;
        std::atomic<bool>* late = &t.handshakeLate;
        handshake.timer = clock.afterFunc(options_.TLSHandshakeTimeout, [late, multi] {
          late->store(true);
          curl_multi_wakeup(multi);
        });
      }
    } else {
      curl_off_t secured = 0;
      if (curl_easy_getinfo(e, CURLINFO_APPCONNECT_TIME_T, &secured) == CURLE_OK && secured > 0) {
        handshake.timer.stop();
      }
    }
    if (done) break;
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  handshake.timer.stop();

  if (check.failure) return fail(errorf("POST %s: %w", target, check.failure));
  if (t.redirect) return fail(errorf("POST %s: %w", target, errors::kRedirectRefused));
  if (t.headerTooLarge) {
    return fail(errorf("POST %s: response header larger than %d bytes", target,
                       static_cast<unsigned long long>(options_.MaxResponseHeaderBytes)));
  }
  if (!t.headerDone) {
    if (ctx.done()) return fail(errorf("POST %s: %w", target, ctx.cause()));
    return fail(errorf("POST %s: %s", target, errbuf[0] ? std::string(errbuf) : curl_easy_strerror(result)));
  }
  if (result != CURLE_OK && !t.bodyCut) {
    t.response.BodyError =
        errorf("POST %s: reading the answer: %s", target, errbuf[0] ? std::string(errbuf) : curl_easy_strerror(result));
  }
  return std::move(t.response);
}

}  // namespace

namespace curl {

Result<std::unique_ptr<AccountHTTP>> newAccountHTTP(const AccountHTTPOptions& options, const Refusals& refusals) {
  // The checks live in OpenSSL callbacks: a libcurl on another TLS library would take
  // "verify peer off" and drop the callbacks, sending the secret to any server.
  if (Error err = requireOpenSSL()) return fail(errorf("account HTTP: %w", err));
  if (Error err = probeContextFunction(&accountContext, &refusals)) return fail(errorf("account HTTP: %w", err));
  if (options.TimeSource == nullptr) return fail(Error::make("account HTTP: no clock"));
  if (!options.ExtraCAFile.empty() && !std::filesystem::is_regular_file(options.ExtraCAFile)) {
    return fail(errorf("trusted certificates %q: not a file", options.ExtraCAFile));
  }
  return std::unique_ptr<AccountHTTP>(std::make_unique<CurlAccountHTTP>(options, refusals));
}

}  // namespace curl

Result<std::unique_ptr<AccountHTTP>> newAccountHTTP(const AccountHTTPOptions& options) {
  return curl::newAccountHTTP(options, {});
}

}  // namespace alpha
