// The account service's HTTPS client on Windows, on WinHTTP.
//
// Every request has a session of its own (no connection outlives it), keep-alive off and
// the redirect policy "never"; a redirect answer arrives as a plain 3xx and is refused
// here. In "spki" trust the platform's chain, date, name and usage checks are switched
// off by the ignore flags and the checks of account_checks.h run on the server's leaf
// in this file. Closing the request from a send callback does not keep the body from
// leaving under Wine, so the request is sent without its body and with the body's length
// declared, the server certificate is read and checked, and only then is the body
// written; on a failed check the request is closed and the server sees an empty body
// and a closed connection. So, unlike on Linux, the request line and headers (no secret
// in them) do reach a server whose leaf then fails the checks; the body never does.
//
// The calls are asynchronous so that a cancelled context or the time limit (a deadline
// on the options' clock) ends the wait at once. Each request has an exchange record that
// the status callback completes; every buffer WinHTTP may still use belongs to it, and it
// lives until WinHTTP reports the request handle closed. Its copy of the body and of the
// answer is zeroed when it goes.
//
// WinHTTP and the CryptoAPI are not KnownDLLs: their functions are found in the system
// folder at first use.
#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <condition_variable>
#include <mutex>

#include "base/format.h"
#include "base/wide.h"
#include "net/account_checks.h"
#include "net/account_http.h"
#include "net/winhttp_windows.h"
#include "platform/windows/system_library_windows.h"

namespace alpha {
namespace {

using net::win::resolve;
using net::win::winhttpCalls;
using net::win::winhttpError;

// WinHTTP, and the one crypt32 function the certificate checks need.
struct Calls : net::win::WinHTTPCalls {
  decltype(&::CertFreeCertificateContext) CertFreeCertificateContext = nullptr;
};

const Result<Calls>& calls() {
  static const Result<Calls> loaded = []() -> Result<Calls> {
    const auto& http = winhttpCalls();
    if (!http) return fail(http.error());
    Calls c;
    static_cast<net::win::WinHTTPCalls&>(c) = *http;
    if (Error err = resolve(c.CertFreeCertificateContext, L"crypt32.dll", "CertFreeCertificateContext")) {
      return fail(err);
    }
    return c;
  }();
  return loaded;
}

// REQUIRES: calls() succeeded (newAccountHTTP checks it first).
const Calls& api() { return *calls(); }

// One request's buffers, beside what the status callback records.
struct Exchange : net::win::Exchange {
  Bytes body;                                                // the request body, written after the checks
  std::vector<uint8_t> buffer = std::vector<uint8_t>(4096);  // answer bytes as they arrive

  ~Exchange() {
    wipe(body);
    wipe(buffer);
  }
};

struct Handle {
  HINTERNET h = nullptr;
  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { close(); }
  void close() {
    if (h) api().WinHttpCloseHandle(h);
    h = nullptr;
  }
};

class WinHTTPAccount final : public AccountHTTP {
 public:
  explicit WinHTTPAccount(AccountHTTPOptions options) : options_(std::move(options)) {}
  Result<AccountResponse> post(const Context& ctx, std::string_view url, std::span<const uint8_t> body) override;

 private:
  AccountHTTPOptions options_;
};

// The request in flight: waits for the exchange, in the order of the calls made.
class Request {
 public:
  Request(const Context& ctx, std::string url) : ctx_(ctx), url_(std::move(url)) {}

  Error wait(const std::shared_ptr<Exchange>& ex, std::string_view what) {
    std::unique_lock lock(ex->mu);
    ex->cv.wait(lock, [&] { return ex->completed || ex->cancelled; });
    if (!ex->completed || ctx_.done()) {
      lock.unlock();
      return errorf("POST %s: %w", url_, ctx_.cause());
    }
    if (ex->error != 0) {
      const DWORD err = ex->error;
      lock.unlock();
      return errorf("POST %s: %w", url_, winhttpError(err, what));
    }
    return nullptr;
  }

  Error failed(DWORD code, std::string_view what) { return errorf("POST %s: %w", url_, winhttpError(code, what)); }

 private:
  Context ctx_;
  std::string url_;
};

// The DER bytes of the server's leaf certificate; empty when there is none.
Bytes serverLeaf(HINTERNET request) {
  PCCERT_CONTEXT cert = nullptr;
  DWORD size = sizeof(cert);
  if (!api().WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &cert, &size) || cert == nullptr) {
    return {};
  }
  Bytes der(cert->pbCertEncoded, cert->pbCertEncoded + cert->cbCertEncoded);
  api().CertFreeCertificateContext(cert);
  return der;
}

Result<AccountResponse> WinHTTPAccount::post(const Context& parent, std::string_view url,
                                             std::span<const uint8_t> body) {
  const std::string target(url);
  Clock& clock = *options_.TimeSource;
  auto limited = withTimeout(parent, clock, options_.Timeout);
  struct CancelOnExit {
    CancelFunc& cancel;
    ~CancelOnExit() { cancel(); }
  } cancelOnExit{limited.cancel};
  const Context& ctx = limited.context;
  if (ctx.done()) return fail(errorf("POST %s: %w", target, ctx.cause()));
  Request r(ctx, target);

  auto wurl = wide(target);
  if (!wurl) return fail(errorf("POST %s: the URL holds a NUL character", target));
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof(parts);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  if (!api().WinHttpCrackUrl(wurl->c_str(), static_cast<DWORD>(wurl->size()), 0, &parts)) {
    return fail(r.failed(GetLastError(), "URL"));
  }
  if (parts.nScheme != INTERNET_SCHEME_HTTPS) return fail(errorf("POST %s: not an https URL", target));
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  if (parts.lpszExtraInfo) path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (path.empty()) path = L"/";
  std::string hostName;
  for (wchar_t c : host) hostName.push_back(c < 0x80 ? static_cast<char>(c) : '?');

  Handle session, connect;
  session.h = api().WinHttpOpen(L"NimbarocaAlpha", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
  if (!session.h) return fail(r.failed(GetLastError(), "WinHttpOpen"));
  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
  if (!api().WinHttpSetOption(session.h, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof(protocols))) {
    // Systems without TLS 1.3 refuse the flag; TLS 1.2 stays the floor.
    protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
    if (!api().WinHttpSetOption(session.h, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof(protocols))) {
      return fail(r.failed(GetLastError(), "TLS versions"));
    }
  }
  DWORD redirects = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  api().WinHttpSetOption(session.h, WINHTTP_OPTION_REDIRECT_POLICY, &redirects, sizeof(redirects));
  // Older systems lack this option; the size is checked again on the received header.
  DWORD headerMax = static_cast<DWORD>(options_.MaxResponseHeaderBytes);
  api().WinHttpSetOption(session.h, WINHTTP_OPTION_MAX_RESPONSE_HEADER_SIZE, &headerMax, sizeof(headerMax));
  const DWORD flags = WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES;
  if (api().WinHttpSetStatusCallback(session.h, &net::win::onStatus, flags, 0) == WINHTTP_INVALID_STATUS_CALLBACK) {
    return fail(r.failed(GetLastError(), "WinHttpSetStatusCallback"));
  }
  connect.h = api().WinHttpConnect(session.h, host.c_str(), parts.nPort, 0);
  if (!connect.h) return fail(r.failed(GetLastError(), "WinHttpConnect"));

  // The request handle is closed on every way out, before the exchange can be dropped.
  Handle request;
  request.h = api().WinHttpOpenRequest(connect.h, L"POST", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                       WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE);
  if (!request.h) return fail(r.failed(GetLastError(), "WinHttpOpenRequest"));
  auto ex = std::make_shared<Exchange>();
  ex->self = ex;
  DWORD_PTR context = reinterpret_cast<DWORD_PTR>(static_cast<net::win::Exchange*>(ex.get()));
  api().WinHttpSetOption(request.h, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof(context));
  std::weak_ptr<Exchange> weak = ex;
  StopFunc stopWake = afterFunc(ctx, [weak] {
    if (auto e = weak.lock()) {
      {
        std::lock_guard lock(e->mu);
        e->cancelled = true;
      }
      e->cv.notify_all();
    }
  });
  struct StopOnExit {
    StopFunc& stop;
    ~StopOnExit() { stop(); }
  } stopOnExit{stopWake};

  DWORD disable =
      WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_AUTHENTICATION | WINHTTP_DISABLE_KEEP_ALIVE;
  api().WinHttpSetOption(request.h, WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof(disable));
  if (options_.Trust == AccountTrust::SPKI) {
    DWORD ignore = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_DATE_INVALID |
                   SECURITY_FLAG_IGNORE_CERT_CN_INVALID | SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE;
    if (!api().WinHttpSetOption(request.h, WINHTTP_OPTION_SECURITY_FLAGS, &ignore, sizeof(ignore))) {
      return fail(r.failed(GetLastError(), "security flags"));
    }
  }
  const int total = static_cast<int>(options_.Timeout.count());
  const int handshake = static_cast<int>(options_.TLSHandshakeTimeout.count());
  api().WinHttpSetTimeouts(request.h, total, handshake, handshake, total);

  // Sent without the body: its length is declared, the body itself follows the checks.
  const wchar_t* headers = L"Content-Type: application/json\r\n";
  ex->begin();
  if (!api().WinHttpSendRequest(request.h, headers, static_cast<DWORD>(-1L), WINHTTP_NO_REQUEST_DATA, 0,
                                static_cast<DWORD>(body.size()), context)) {
    return fail(r.failed(GetLastError(), "WinHttpSendRequest"));
  }
  if (Error err = r.wait(ex, "sending the request")) return fail(err);

  if (options_.Trust == AccountTrust::SPKI) {
    Bytes leaf = serverLeaf(request.h);
    if (Error err = account::checkLeaf(leaf, options_.Pin, hostName, clock.now())) {
      return fail(errorf("POST %s: %w", target, err));
    }
  }

  if (!body.empty()) {
    ex->body.assign(body.begin(), body.end());
    ex->begin();
    if (!api().WinHttpWriteData(request.h, ex->body.data(), static_cast<DWORD>(ex->body.size()), nullptr)) {
      return fail(r.failed(GetLastError(), "WinHttpWriteData"));
    }
    if (Error err = r.wait(ex, "sending the body")) return fail(err);
    // Written: WinHTTP has no further use for the copy.
    std::lock_guard lock(ex->mu);
    wipe(ex->body);
  }

  ex->begin();
  if (!api().WinHttpReceiveResponse(request.h, nullptr))
    return fail(r.failed(GetLastError(), "WinHttpReceiveResponse"));
  if (Error err = r.wait(ex, "no response header")) return fail(err);

  DWORD size = 0;
  api().WinHttpQueryHeaders(request.h, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size,
                            WINHTTP_NO_HEADER_INDEX);
  // The limit counts the status line and the fields; the text comes as UTF-16.
  if (size / sizeof(wchar_t) > options_.MaxResponseHeaderBytes + 2) {
    return fail(errorf("POST %s: response header larger than %d bytes", target,
                       static_cast<unsigned long long>(options_.MaxResponseHeaderBytes)));
  }
  DWORD status = 0;
  DWORD statusSize = sizeof(status);
  if (!api().WinHttpQueryHeaders(request.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                 WINHTTP_HEADER_NAME_BY_INDEX, &status, &statusSize, WINHTTP_NO_HEADER_INDEX)) {
    return fail(r.failed(GetLastError(), "status"));
  }
  if (status >= 300 && status <= 399) return fail(errorf("POST %s: %w", target, errors::kRedirectRefused));

  AccountResponse response;
  response.StatusCode = static_cast<int>(status);
  response.Body.reserve(options_.MaxBodyBytes);
  while (response.Body.size() < options_.MaxBodyBytes) {
    ex->begin();
    if (!api().WinHttpQueryDataAvailable(request.h, nullptr)) {
      response.BodyError = r.failed(GetLastError(), "reading the answer");
      break;
    }
    if (Error err = r.wait(ex, "reading the answer")) {
      response.BodyError = err;
      break;
    }
    DWORD available = 0;
    {
      std::lock_guard lock(ex->mu);
      available = ex->bytes;
    }
    if (available == 0) break;
    const std::size_t want = std::min<std::size_t>(
        {static_cast<std::size_t>(available), ex->buffer.size(), options_.MaxBodyBytes - response.Body.size()});
    ex->begin();
    if (!api().WinHttpReadData(request.h, ex->buffer.data(), static_cast<DWORD>(want), nullptr)) {
      response.BodyError = r.failed(GetLastError(), "reading the answer");
      break;
    }
    if (Error err = r.wait(ex, "reading the answer")) {
      response.BodyError = err;
      break;
    }
    std::lock_guard lock(ex->mu);
    const std::size_t got = std::min<std::size_t>(ex->bytes, want);
    if (got == 0) break;
    response.Body.insert(response.Body.end(), ex->buffer.begin(), ex->buffer.begin() + static_cast<long>(got));
    wipe(std::span<uint8_t>(ex->buffer.data(), got));
  }
  return response;
}

}  // namespace

Result<std::unique_ptr<AccountHTTP>> newAccountHTTP(const AccountHTTPOptions& options) {
  if (const auto& c = calls(); !c) return fail(errorf("WinHTTP: %w", c.error()));
  if (options.TimeSource == nullptr) return fail(Error::make("account HTTP: no clock"));
  // Windows trusts what its store trusts; extra anchors are a Linux test facility.
  if (!options.ExtraCAFile.empty())
    return fail(Error::make("account HTTP: extra trust anchors are not supported here"));
  return std::unique_ptr<AccountHTTP>(std::make_unique<WinHTTPAccount>(options));
}

}  // namespace alpha
