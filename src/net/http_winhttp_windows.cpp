// The update HTTP client on Windows, on WinHTTP.
//
// One session (WINHTTP_FLAG_ASYNC) serves every thread; WinHTTP keeps its connections
// alive and pools them per server. The calls are asynchronous so that a cancelled
// context or a time limit ends the caller's wait at once, whatever WinHTTP is still
// doing: each request has an exchange record that the status callback completes, and
// every buffer WinHTTP may still write into belongs to that record, which lives until
// WinHTTP reports the request handle closed.
//
// Time limits: resolve and connect through WinHttpSetTimeouts (the TLS handshake has no
// knob of its own and runs under the send and receive limits); the connection rule
// (IdleTimeout per read and per write) as the send and receive limits, and again as
// the longest wait for one read; the response header limit as the wait for
// WinHttpReceiveResponse; the whole request as a deadline over every wait.
//
// Compressed transfers are asked for and decoded here (zlib), not by WinHTTP, so that
// the behaviour does not depend on the Windows version.
//
// ExtraCAFile (tests only): WinHTTP is told to accept an unknown root, and the server's
// certificate is then checked in this file before anything is read from the response:
// the chain must end at one of the extra anchors (or at a root the system trusts), be
// valid now, be meant for server authentication and match the host name.
//
// Neither WinHTTP nor the CryptoAPI is a KnownDLL, so the executable does not import
// them: their functions are found in the system folder at first use. newUpdateHTTP finds
// every WinHTTP function before the first request, and loadAnchors every certificate
// function before the first store, so a missing one is the error of that call and the
// rest of this file calls through the tables without checking again.
#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/format.h"
#include "base/text.h"
#include "base/wide.h"
#include "net/http.h"
#include "net/winhttp_windows.h"
#include "platform/windows/system_library_windows.h"

namespace alpha {
namespace {

using SteadyClock = std::chrono::steady_clock;

using net::win::resolve;
using net::win::winhttp;
using net::win::winhttpCalls;
using net::win::winhttpError;

struct CryptCalls {
  decltype(&::CertAddEncodedCertificateToStore) CertAddEncodedCertificateToStore = nullptr;
  decltype(&::CertAddStoreToCollection) CertAddStoreToCollection = nullptr;
  decltype(&::CertCloseStore) CertCloseStore = nullptr;
  decltype(&::CertFindCertificateInStore) CertFindCertificateInStore = nullptr;
  decltype(&::CertFreeCertificateChain) CertFreeCertificateChain = nullptr;
  decltype(&::CertFreeCertificateContext) CertFreeCertificateContext = nullptr;
  decltype(&::CertGetCertificateChain) CertGetCertificateChain = nullptr;
  decltype(&::CertGetEnhancedKeyUsage) CertGetEnhancedKeyUsage = nullptr;
  decltype(&::CertOpenStore) CertOpenStore = nullptr;
  decltype(&::CertVerifyCertificateChainPolicy) CertVerifyCertificateChainPolicy = nullptr;
  decltype(&::CryptStringToBinaryA) CryptStringToBinaryA = nullptr;
};

const Result<CryptCalls>& cryptCalls() {
  static const Result<CryptCalls> calls = []() -> Result<CryptCalls> {
    CryptCalls c;
    const wchar_t* lib = L"crypt32.dll";
    for (const Error& err : {resolve(c.CertAddEncodedCertificateToStore, lib, "CertAddEncodedCertificateToStore"),
                             resolve(c.CertAddStoreToCollection, lib, "CertAddStoreToCollection"),
                             resolve(c.CertCloseStore, lib, "CertCloseStore"),
                             resolve(c.CertFindCertificateInStore, lib, "CertFindCertificateInStore"),
                             resolve(c.CertFreeCertificateChain, lib, "CertFreeCertificateChain"),
                             resolve(c.CertFreeCertificateContext, lib, "CertFreeCertificateContext"),
                             resolve(c.CertGetCertificateChain, lib, "CertGetCertificateChain"),
                             resolve(c.CertGetEnhancedKeyUsage, lib, "CertGetEnhancedKeyUsage"),
                             resolve(c.CertOpenStore, lib, "CertOpenStore"),
                             resolve(c.CertVerifyCertificateChainPolicy, lib, "CertVerifyCertificateChainPolicy"),
                             resolve(c.CryptStringToBinaryA, lib, "CryptStringToBinaryA")}) {
      if (err) return fail(err);
    }
    return c;
  }();
  return calls;
}

// REQUIRES: cryptCalls() succeeded (loadAnchors checks it; only a core with anchors
// makes these calls).
const CryptCalls& cryptoapi() { return *cryptCalls(); }

// A text for WinHTTP. Every one of them is passed NUL-terminated, and a NUL inside would
// silently cut it short there (a header value, the host of a URL): refuse it instead.
Result<std::wstring> wideText(std::string_view s, std::string_view what) {
  auto w = wide(s);
  if (!w) return fail(errorf("%s holds a NUL character", what));
  return std::move(*w);
}

// Header text comes from WinHTTP widened byte by byte.
std::string fromHeaderText(std::wstring_view s) {
  std::string out;
  out.reserve(s.size());
  for (wchar_t c : s) out.push_back(c < 0x100 ? static_cast<char>(c) : '?');
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string millis(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return format("%ds", static_cast<long long>(d.count() / 1000));
  return format("%dms", static_cast<long long>(d.count()));
}

struct CertStoreDeleter {
  void operator()(void* store) const { cryptoapi().CertCloseStore(static_cast<HCERTSTORE>(store), 0); }
};
using CertStore = std::unique_ptr<void, CertStoreDeleter>;

// The PEM certificates of a file, in a memory store.
Result<CertStore> loadAnchors(const std::string& path) {
  if (const auto& calls = cryptCalls(); !calls) return fail(errorf("trusted certificates %q: %w", path, calls.error()));
  auto wpath = wideText(path, "the file name");
  if (!wpath) return fail(errorf("trusted certificates %q: %w", path, wpath.error()));
  std::ifstream in(std::filesystem::path(*wpath), std::ios::binary);
  if (!in) return fail(errorf("trusted certificates %q: %w", path, notFound("cannot open the file")));
  std::ostringstream text;
  text << in.rdbuf();
  const std::string pem = text.str();
  CertStore store(cryptoapi().CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
  if (!store) return fail(win32Error(GetLastError(), "CertOpenStore"));
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  int added = 0;
  for (std::size_t at = pem.find(kBegin); at != std::string::npos; at = pem.find(kBegin, at)) {
    std::size_t end = pem.find(kEnd, at);
    if (end == std::string::npos) break;
    end += kEnd.size();
    const std::string block = pem.substr(at, end - at);
    DWORD size = 0;
    if (cryptoapi().CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER,
                                         nullptr, &size, nullptr, nullptr)) {
      std::vector<BYTE> der(size);
      if (cryptoapi().CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER,
                                           der.data(), &size, nullptr, nullptr) &&
          cryptoapi().CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING, der.data(), size,
                                                       CERT_STORE_ADD_ALWAYS, nullptr)) {
        ++added;
      }
    }
    at = end;
  }
  if (added == 0) return fail(errorf("trusted certificates %q: no PEM certificate", path));
  return store;
}

// The checks the platform makes, with the extra anchors as trusted roots.
Error verifyServer(HINTERNET request, const std::wstring& host, HCERTSTORE anchors) {
  PCCERT_CONTEXT cert = nullptr;
  DWORD size = sizeof(cert);
  if (!winhttp().WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &cert, &size) || cert == nullptr) {
    return winhttpError(GetLastError(), "server certificate");
  }
  std::unique_ptr<const CERT_CONTEXT, decltype(&CertFreeCertificateContext)> certHolder(
      cert, cryptoapi().CertFreeCertificateContext);

  CertStore extra(cryptoapi().CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr));
  cryptoapi().CertAddStoreToCollection(extra.get(), anchors, 0, 0);
  if (cert->hCertStore) cryptoapi().CertAddStoreToCollection(extra.get(), cert->hCertStore, 0, 0);

  LPSTR serverAuth[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof(para);
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = serverAuth;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  if (!cryptoapi().CertGetCertificateChain(nullptr, cert, nullptr, extra.get(), &para, 0, nullptr, &chain)) {
    return win32Error(GetLastError(), "CertGetCertificateChain");
  }
  std::unique_ptr<const CERT_CHAIN_CONTEXT, decltype(&CertFreeCertificateChain)> chainHolder(
      chain, cryptoapi().CertFreeCertificateChain);

  DWORD status = chain->TrustStatus.dwErrorStatus &
                 ~static_cast<DWORD>(CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION);
  bool anchored = false;
  if (chain->cChain > 0 && chain->rgpChain[0]->cElement > 0) {
    const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
    PCCERT_CONTEXT root = simple->rgpElement[simple->cElement - 1]->pCertContext;
    PCCERT_CONTEXT found =
        cryptoapi().CertFindCertificateInStore(anchors, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, root, nullptr);
    if (found) {
      anchored = true;
      cryptoapi().CertFreeCertificateContext(found);
    }
  }
  if (anchored) status &= ~static_cast<DWORD>(CERT_TRUST_IS_UNTRUSTED_ROOT);
  if (status != 0)
    return errorf("server certificate not trusted (chain status 0x%x)", static_cast<unsigned long long>(status));

  // The leaf must be meant for servers: an extended key usage without serverAuth (or
  // anyExtendedKeyUsage) refuses it, whatever the chain engine made of it.
  DWORD usageSize = 0;
  if (cryptoapi().CertGetEnhancedKeyUsage(cert, CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG, nullptr, &usageSize) &&
      usageSize > 0) {
    std::vector<BYTE> buf(usageSize);
    auto* usage = reinterpret_cast<CERT_ENHKEY_USAGE*>(buf.data());
    if (cryptoapi().CertGetEnhancedKeyUsage(cert, CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG, usage, &usageSize)) {
      bool server = false;
      for (DWORD i = 0; i < usage->cUsageIdentifier; ++i) {
        std::string_view oid = usage->rgpszUsageIdentifier[i];
        if (oid == szOID_PKIX_KP_SERVER_AUTH || oid == "2.5.29.37.0") server = true;
      }
      if (!server) return Error::make("server certificate not valid for server authentication");
    }
  }

  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof(ssl);
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.fdwChecks = anchored ? SECURITY_FLAG_IGNORE_UNKNOWN_CA : 0;
  std::wstring name = host;
  ssl.pwszServerName = name.data();
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof(policy);
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS result{};
  result.cbSize = sizeof(result);
  if (!cryptoapi().CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &result)) {
    return win32Error(GetLastError(), "CertVerifyCertificateChainPolicy");
  }
  if (result.dwError != 0) {
    return errorf("server certificate refused (0x%x)", static_cast<unsigned long long>(result.dwError));
  }
  return nullptr;
}

struct Core {
  UpdateHTTPOptions options;
  HINTERNET session = nullptr;
  CertStore anchors;

  ~Core() {
    if (session) winhttp().WinHttpCloseHandle(session);
  }
};

// One request's buffers, beside what the status callback records.
struct Exchange : net::win::Exchange {
  Bytes requestBody;
  std::vector<uint8_t> buffer = std::vector<uint8_t>(64 * 1024);
};

class WinHTTPBody;

class Request {
 public:
  Request(std::shared_ptr<Core> core, Context ctx, const HTTPRequest& req)
      : core_(std::move(core)), ctx_(std::move(ctx)), method_(req.Method), url_(req.URL) {
    deadline_ = SteadyClock::now() + core_->options.Timeout;
  }
  ~Request() { ignoreError(close()); }  // a destructor has no one to tell

  Error send(const HTTPRequest& req);
  Result<HTTPResponse> receive();
  Result<std::size_t> read(std::span<uint8_t> buf);
  Error close();

 private:
  // Waits for the pending asynchronous call; the limit is one of the time limits
  // (and never later than the whole request's deadline).
  Error wait(std::chrono::milliseconds limit, std::string_view what);
  Error failWith(Error err) {
    if (!failed_) failed_ = std::move(err);
    return failed_;
  }
  Result<std::size_t> readRaw(uint8_t* dst, std::size_t n);

  std::shared_ptr<Core> core_;
  Context ctx_;
  std::string method_;
  std::string url_;
  std::wstring host_;
  SteadyClock::time_point deadline_;
  HINTERNET connect_ = nullptr;
  HINTERNET request_ = nullptr;
  std::shared_ptr<Exchange> ex_;
  StopFunc stopWake_;
  Error failed_;
  bool closed_ = false;
  bool askedGzip_ = false;

  // Body state.
  int64_t contentLength_ = -1;
  int64_t rawSeen_ = 0;
  DWORD available_ = 0;  // bytes WinHTTP reported ready and not yet read
  bool rawEnd_ = false;
  bool decoding_ = false;
  z_stream zs_{};
  bool zsInit_ = false;
  bool zsEnd_ = false;
  std::vector<uint8_t> zin_;
  std::size_t zinOff_ = 0;
};

Error Request::wait(std::chrono::milliseconds limit, std::string_view what) {
  const auto now = SteadyClock::now();
  const auto until = std::min(deadline_, now + limit);
  std::unique_lock lock(ex_->mu);
  while (!ex_->completed && !ex_->cancelled) {
    if (ex_->cv.wait_until(lock, until) == std::cv_status::timeout && SteadyClock::now() >= until) break;
  }
  if (ex_->cancelled || ctx_.done()) {
    lock.unlock();
    return failWith(errorf("%s %s: %w", method_, url_, ctx_.cause()));
  }
  if (!ex_->completed) {
    lock.unlock();
    if (until == deadline_) {
      return failWith(errorf("%s %s: request not done within %s", method_, url_, millis(core_->options.Timeout)));
    }
    return failWith(errorf("%s %s: %s within %s", method_, url_, what, millis(limit)));
  }
  if (ex_->error != 0) {
    DWORD err = ex_->error;
    DWORD secure = ex_->secureFailure;
    lock.unlock();
    if (err == ERROR_WINHTTP_SECURE_FAILURE && secure != 0) {
      return failWith(errorf("%s %s: %w (flags 0x%x)", method_, url_, winhttpError(err, "TLS"),
                             static_cast<unsigned long long>(secure)));
    }
    return failWith(errorf("%s %s: %w", method_, url_, winhttpError(err, what)));
  }
  return nullptr;
}

Error Request::send(const HTTPRequest& req) {
  const UpdateHTTPOptions& o = core_->options;
  auto wideURL = wideText(req.URL, "URL");
  if (!wideURL) return failWith(errorf("%s %s: %w", method_, url_, wideURL.error()));
  const std::wstring& wurl = *wideURL;
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof(parts);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  if (!winhttp().WinHttpCrackUrl(wurl.c_str(), static_cast<DWORD>(wurl.size()), 0, &parts)) {
    return failWith(errorf("%s %s: %w", method_, url_, winhttpError(GetLastError(), "URL")));
  }
  if (parts.nScheme != INTERNET_SCHEME_HTTPS) return failWith(errorf("%s %s: only https is allowed", method_, url_));
  host_.assign(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  if (parts.lpszExtraInfo) path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (path.empty()) path = L"/";

  connect_ = winhttp().WinHttpConnect(core_->session, host_.c_str(), parts.nPort, 0);
  if (!connect_) return failWith(errorf("%s %s: %w", method_, url_, winhttpError(GetLastError(), "WinHttpConnect")));
  auto verb = wideText(req.Method, "method");
  if (!verb) return failWith(errorf("%s %s: %w", method_, url_, verb.error()));
  request_ = winhttp().WinHttpOpenRequest(connect_, verb->c_str(), path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                          WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE);
  if (!request_)
    return failWith(errorf("%s %s: %w", method_, url_, winhttpError(GetLastError(), "WinHttpOpenRequest")));

  ex_ = std::make_shared<Exchange>();
  ex_->self = ex_;
  DWORD_PTR context = reinterpret_cast<DWORD_PTR>(static_cast<net::win::Exchange*>(ex_.get()));
  winhttp().WinHttpSetOption(request_, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof(context));
  std::weak_ptr<Exchange> weak = ex_;
  stopWake_ = afterFunc(ctx_, [weak] {
    if (auto ex = weak.lock()) {
      {
        std::lock_guard lock(ex->mu);
        ex->cancelled = true;
      }
      ex->cv.notify_all();
    }
  });

  DWORD disable = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_AUTHENTICATION;
  winhttp().WinHttpSetOption(request_, WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof(disable));
  if (core_->anchors) {
    DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
    winhttp().WinHttpSetOption(request_, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof(flags));
  }
  const int dial = static_cast<int>(o.DialTimeout.count());
  const int idle = static_cast<int>(o.IdleTimeout.count());
  winhttp().WinHttpSetTimeouts(request_, dial, dial, idle, idle);
  DWORD headerTimeout = static_cast<DWORD>(o.ResponseHeaderTimeout.count());
  winhttp().WinHttpSetOption(request_, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &headerTimeout, sizeof(headerTimeout));

  bool hasRange = false, hasEncoding = false;
  std::wstring headers;
  for (const auto& h : req.Header) {
    if (asciiEqualFold(h.Name, "Range")) hasRange = true;
    if (asciiEqualFold(h.Name, "Accept-Encoding")) hasEncoding = true;
    auto name = wideText(h.Name, "header name");
    if (!name) return failWith(errorf("%s %s: %w", method_, url_, name.error()));
    auto value = wideText(h.Value, format("header %s", h.Name));
    if (!value) return failWith(errorf("%s %s: %w", method_, url_, value.error()));
    headers += *name + L": " + *value + L"\r\n";
  }
  // A compressed transfer only where decoding cannot shift byte offsets and the caller
  // did not choose an encoding itself.
  if (!hasRange && !hasEncoding) {
    askedGzip_ = true;
    headers += L"Accept-Encoding: gzip\r\n";
  }
  if (req.Body) ex_->requestBody = *req.Body;
  const DWORD bodyLen = static_cast<DWORD>(ex_->requestBody.size());

  ex_->begin();
  if (!winhttp().WinHttpSendRequest(request_, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                                    static_cast<DWORD>(headers.size()),
                                    bodyLen ? ex_->requestBody.data() : WINHTTP_NO_REQUEST_DATA, bodyLen, bodyLen,
                                    context)) {
    return failWith(errorf("%s %s: %w", method_, url_, winhttpError(GetLastError(), "WinHttpSendRequest")));
  }
  if (Error err = wait(std::max(o.DialTimeout + o.TLSHandshakeTimeout, o.IdleTimeout), "sending the request"))
    return err;
  if (core_->anchors) {
    if (Error err = verifyServer(request_, host_, core_->anchors.get())) {
      return failWith(errorf("%s %s: %w", method_, url_, err));
    }
  }
  return nullptr;
}

Result<HTTPResponse> Request::receive() {
  const UpdateHTTPOptions& o = core_->options;
  ex_->begin();
  if (!winhttp().WinHttpReceiveResponse(request_, nullptr)) {
    return fail(failWith(errorf("%s %s: %w", method_, url_, winhttpError(GetLastError(), "WinHttpReceiveResponse"))));
  }
  if (Error err = wait(o.ResponseHeaderTimeout, "no response header")) return fail(err);

  DWORD size = 0;
  winhttp().WinHttpQueryHeaders(request_, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size,
                                WINHTTP_NO_HEADER_INDEX);
  std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
  if (!winhttp().WinHttpQueryHeaders(request_, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(),
                                     &size, WINHTTP_NO_HEADER_INDEX)) {
    return fail(failWith(errorf("%s %s: %w", method_, url_, winhttpError(GetLastError(), "response header"))));
  }
  raw.resize(size / sizeof(wchar_t));
  const std::string text = fromHeaderText(raw);
  // The limit counts the status line and the fields, as they came.
  if (text.size() > o.MaxResponseHeaderBytes + 2) {
    return fail(failWith(errorf("%s %s: response header larger than %d bytes", method_, url_,
                                static_cast<unsigned long long>(o.MaxResponseHeaderBytes))));
  }

  HTTPResponse resp;
  HTTPHeaders headers;
  std::size_t start = 0;
  bool first = true;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line = trim(std::string_view(text).substr(start, end - start));
    start = end + 1;
    if (first) {
      first = false;
      auto sp = line.find(' ');
      if (sp != std::string_view::npos) {
        for (std::size_t i = sp + 1; i < line.size() && i < sp + 4 && line[i] >= '0' && line[i] <= '9'; ++i) {
          resp.StatusCode = resp.StatusCode * 10 + (line[i] - '0');
        }
      }
      continue;
    }
    auto colon = line.find(':');
    if (line.empty() || colon == std::string_view::npos) continue;
    headers.push_back({std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
  }

  if (askedGzip_) {
    auto enc = headerValue(headers, "Content-Encoding");
    decoding_ = enc && (asciiEqualFold(trim(*enc), "gzip") || asciiEqualFold(trim(*enc), "x-gzip"));
  }
  if (auto cl = headerValue(headers, "Content-Length")) {
    int64_t v = 0;
    bool ok = !cl->empty() && cl->size() <= 18;
    for (char c : *cl) ok = ok && c >= '0' && c <= '9', v = v * 10 + (c - '0');
    if (ok) contentLength_ = v;
  }
  for (auto& h : headers) {
    if (decoding_ && (asciiEqualFold(h.Name, "Content-Encoding") || asciiEqualFold(h.Name, "Content-Length"))) continue;
    resp.Header.push_back(std::move(h));
  }
  resp.Uncompressed = decoding_;
  resp.ContentLength = decoding_ ? -1 : contentLength_;
  if (decoding_) {
    if (inflateInit2(&zs_, 15 + 16) != Z_OK) return fail(failWith(errorf("%s %s: gzip decoder", method_, url_)));
    zsInit_ = true;
  }
  if (method_ == "HEAD" || resp.StatusCode == 204 || resp.StatusCode == 304) rawEnd_ = true;
  return resp;
}

Result<std::size_t> Request::readRaw(uint8_t* dst, std::size_t n) {
  if (rawEnd_) return std::size_t{0};
  // Asking first what has arrived, and reading no more than that, keeps every wait in
  // the callback (Wine reads synchronously, and blocks, when part of a read is there).
  if (available_ == 0) {
    ex_->begin();
    if (!winhttp().WinHttpQueryDataAvailable(request_, nullptr)) {
      return fail(
          failWith(errorf("%s %s: %w", method_, url_, winhttpError(GetLastError(), "WinHttpQueryDataAvailable"))));
    }
    if (Error err = wait(core_->options.IdleTimeout, "no data received")) return fail(err);
    std::lock_guard lock(ex_->mu);
    available_ = ex_->bytes;
  }
  if (available_ == 0) {
    rawEnd_ = true;
    if (contentLength_ >= 0 && rawSeen_ < contentLength_) {
      return fail(failWith(
          errorf("%s %s: connection closed after %d of %d body bytes", method_, url_, rawSeen_, contentLength_)));
    }
    return std::size_t{0};
  }
  n = std::min({n, ex_->buffer.size(), static_cast<std::size_t>(available_)});
  ex_->begin();
  if (!winhttp().WinHttpReadData(request_, ex_->buffer.data(), static_cast<DWORD>(n), nullptr)) {
    return fail(failWith(errorf("%s %s: %w", method_, url_, winhttpError(GetLastError(), "WinHttpReadData"))));
  }
  if (Error err = wait(core_->options.IdleTimeout, "no data received")) return fail(err);
  std::size_t got;
  {
    std::lock_guard lock(ex_->mu);
    got = std::min<std::size_t>(ex_->bytes, n);
    std::memcpy(dst, ex_->buffer.data(), got);
  }
  rawSeen_ += static_cast<int64_t>(got);
  available_ -= static_cast<DWORD>(std::min<std::size_t>(got, available_));
  if (got == 0) {
    rawEnd_ = true;
    if (contentLength_ >= 0 && rawSeen_ < contentLength_) {
      return fail(failWith(
          errorf("%s %s: connection closed after %d of %d body bytes", method_, url_, rawSeen_, contentLength_)));
    }
  }
  return got;
}

Result<std::size_t> Request::read(std::span<uint8_t> buf) {
  if (closed_) return fail(errorf("%s %s: read after close", method_, url_));
  if (failed_) return fail(failed_);
  if (buf.empty()) return std::size_t{0};
  if (ctx_.done()) return fail(failWith(errorf("%s %s: %w", method_, url_, ctx_.cause())));
  if (!decoding_) return readRaw(buf.data(), buf.size());

  for (;;) {
    if (zsEnd_) return std::size_t{0};
    if (zinOff_ == zin_.size()) {
      zin_.resize(16 * 1024);
      auto n = readRaw(zin_.data(), zin_.size());
      if (!n) return fail(n.error());
      zin_.resize(*n);
      zinOff_ = 0;
      if (*n == 0) return fail(failWith(errorf("%s %s: compressed body cut short", method_, url_)));
    }
    zs_.next_in = zin_.data() + zinOff_;
    zs_.avail_in = static_cast<uInt>(zin_.size() - zinOff_);
    zs_.next_out = buf.data();
    zs_.avail_out = static_cast<uInt>(std::min<std::size_t>(buf.size(), 1u << 30));
    int rc = inflate(&zs_, Z_NO_FLUSH);
    zinOff_ = zin_.size() - zs_.avail_in;
    const std::size_t produced = buf.size() - zs_.avail_out;
    if (rc == Z_STREAM_END) {
      zsEnd_ = true;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return fail(failWith(errorf("%s %s: invalid gzip body", method_, url_)));
    }
    if (produced > 0) return produced;
  }
}

Error Request::close() {
  if (closed_) return nullptr;
  closed_ = true;
  if (stopWake_) stopWake_();
  if (zsInit_) inflateEnd(&zs_);
  if (request_) winhttp().WinHttpCloseHandle(request_);
  if (connect_) winhttp().WinHttpCloseHandle(connect_);
  request_ = connect_ = nullptr;
  return nullptr;
}

class WinHTTPBody final : public ReadCloser {
 public:
  explicit WinHTTPBody(std::unique_ptr<Request> r) : r_(std::move(r)) {}
  Result<std::size_t> read(std::span<uint8_t> buf) override { return r_->read(buf); }
  Error close() override { return r_->close(); }

 private:
  std::unique_ptr<Request> r_;
};

class WinHTTPDoer final : public HTTPDoer {
 public:
  explicit WinHTTPDoer(std::shared_ptr<Core> core) : core_(std::move(core)) {}

  Result<HTTPResponse> Do(const Context& ctx, const HTTPRequest& req) override {
    if (ctx.done()) return fail(errorf("%s %s: %w", req.Method, req.URL, ctx.cause()));
    auto r = std::make_unique<Request>(core_, ctx, req);
    if (Error err = r->send(req)) return fail(err);
    auto resp = r->receive();
    if (!resp) return fail(resp.error());
    resp->Body = std::make_unique<WinHTTPBody>(std::move(r));
    return resp;
  }

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace

Result<std::shared_ptr<HTTPDoer>> newUpdateHTTP(const UpdateHTTPOptions& options) {
  if (const auto& calls = winhttpCalls(); !calls) return fail(errorf("WinHTTP: %w", calls.error()));
  auto core = std::make_shared<Core>();
  core->options = options;
  if (!options.ExtraCAFile.empty()) {
    auto anchors = loadAnchors(options.ExtraCAFile);
    if (!anchors) return fail(anchors.error());
    core->anchors = std::move(*anchors);
  }
  auto agent = wideText(options.UserAgent, "user agent");
  if (!agent) return fail(errorf("WinHTTP: %w", agent.error()));
  core->session = winhttp().WinHttpOpen(agent->c_str(), WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                        WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
  if (!core->session) return fail(winhttpError(GetLastError(), "WinHttpOpen"));
  HINTERNET s = core->session;
  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
  if (!winhttp().WinHttpSetOption(s, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof(protocols))) {
    // Systems without TLS 1.3 refuse the flag; TLS 1.2 alone is still the floor.
    protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
    if (!winhttp().WinHttpSetOption(s, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof(protocols))) {
      return fail(winhttpError(GetLastError(), "TLS versions"));
    }
  }
  DWORD redirects = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  winhttp().WinHttpSetOption(s, WINHTTP_OPTION_REDIRECT_POLICY, &redirects, sizeof(redirects));
  // Older systems lack this option; the size is checked again on the received header.
  DWORD headerMax = static_cast<DWORD>(options.MaxResponseHeaderBytes);
  winhttp().WinHttpSetOption(s, WINHTTP_OPTION_MAX_RESPONSE_HEADER_SIZE, &headerMax, sizeof(headerMax));
  const DWORD flags =
      WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES | WINHTTP_CALLBACK_FLAG_SECURE_FAILURE;
  if (winhttp().WinHttpSetStatusCallback(s, &net::win::onStatus, flags, 0) == WINHTTP_INVALID_STATUS_CALLBACK) {
    return fail(winhttpError(GetLastError(), "WinHttpSetStatusCallback"));
  }
  return std::shared_ptr<HTTPDoer>(std::make_shared<WinHTTPDoer>(std::move(core)));
}

}  // namespace alpha
