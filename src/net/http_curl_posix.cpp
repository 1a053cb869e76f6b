// The update HTTP client on Linux, on libcurl with OpenSSL.
//
// Each request runs on a "lane": a curl multi handle with one easy handle. The multi
// handle owns the connection cache, so a lane that goes back to the pool keeps its
// connection to the origin alive for the next request there; up to MaxIdleConnsPerHost
// idle lanes are kept per origin. (A connection cache shared through CURLSH is not safe
// between concurrent threads in this libcurl, so only name resolutions and TLS sessions
// are shared.) The body is read on demand: the reader drives the multi handle until the
// write callback delivers a piece, and the callback pauses the transfer while the
// previous piece is still unread, so at most one piece is held.
//
// Time limits, and how they map onto libcurl:
// - name resolution, connection and TLS handshake: libcurl has a single connect limit
//   that covers all three, set to DialTimeout + TLSHandshakeTimeout;
// - the response header must be complete within ResponseHeaderTimeout after the request
//   was sent (checked by the driving loop);
// - the connection rule (one read or write without progress for IdleTimeout fails) is
//   checked by the driving loop: it only runs while the caller waits for data, just as
//   a connection deadline is only armed by a read, and any byte received or sent
//   restarts it. (CURLOPT_LOW_SPEED_TIME would average the speed over several seconds
//   and count whole seconds only.)
// - the whole request: CURLOPT_TIMEOUT_MS.
//
// An option libcurl refuses fails the request before anything is sent (curl_posix.h).
#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>

#include "base/format.h"
#include "base/text.h"
#include "net/curl_posix.h"
#include "net/http.h"

namespace alpha {
namespace {

using SteadyClock = std::chrono::steady_clock;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// "scheme://authority" of a URL, the key under which idle lanes wait.
std::string originOf(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::string(url);
  auto end = url.find_first_of("/?#", sep + 3);
  return std::string(url.substr(0, end));
}

std::string millis(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return format("%ds", static_cast<long long>(d.count() / 1000));
  return format("%dms", static_cast<long long>(d.count()));
}

// Extra trust anchors, parsed once and added to the store of every TLS context.
struct TrustAnchors {
  std::vector<X509*> certs;
  ~TrustAnchors() {
    for (X509* c : certs) X509_free(c);
  }
};

Result<std::unique_ptr<TrustAnchors>> loadAnchors(const std::string& path) {
  auto anchors = std::make_unique<TrustAnchors>();
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return fail(errorf("trusted certificates %q: %w", path, errnoError(errno, "open")));
  while (X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr)) anchors->certs.push_back(cert);
  std::fclose(f);
  ERR_clear_error();
  if (anchors->certs.empty()) return fail(errorf("trusted certificates %q: no PEM certificate", path));
  return anchors;
}

CURLcode addAnchors(CURL*, void* sslctx, void* userdata) {
  auto* anchors = static_cast<const TrustAnchors*>(userdata);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
  for (X509* cert : anchors->certs) X509_STORE_add_cert(store, cert);  // a duplicate is fine
  ERR_clear_error();
  return CURLE_OK;
}

// Name resolutions and TLS sessions shared by every lane of one client.
struct Share {
  CURLSH* handle = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  Share() {
    handle = curl_share_init();
    curl_share_setopt(handle, CURLSHOPT_LOCKFUNC, &Share::lock);
    curl_share_setopt(handle, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
    curl_share_setopt(handle, CURLSHOPT_USERDATA, this);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Share() { curl_share_cleanup(handle); }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Share*>(user)->locks[static_cast<std::size_t>(data) % CURL_LOCK_DATA_LAST].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Share*>(user)->locks[static_cast<std::size_t>(data) % CURL_LOCK_DATA_LAST].unlock();
  }
};

struct Lane {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::string origin;

  Lane() {
    multi = curl_multi_init();
    easy = curl_easy_init();
    // One connection per lane: a lane serves one request at a time.
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
  }
  ~Lane() {
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
  }
};

// What the client and its open bodies share; outlives the client while a body is open.
struct Core {
  UpdateHTTPOptions options;
  std::unique_ptr<TrustAnchors> anchors;
  curl::Refusals refusals;  // tests only (curl_posix.h)
  std::string caPath;
  // Declared before the lanes so that lanes using it are cleaned up first.
  Share share;
  std::mutex mu;
  std::deque<std::unique_ptr<Lane>> idle;  // most recently used at the back

  static constexpr std::size_t kMaxIdleLanes = 64;

  std::unique_ptr<Lane> acquire(const std::string& origin) {
    std::lock_guard lock(mu);
    for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
      if ((*it)->origin == origin) {
        auto lane = std::move(*it);
        idle.erase(std::next(it).base());
        return lane;
      }
    }
    return std::make_unique<Lane>();
  }

  void release(std::unique_ptr<Lane> lane) {
    std::unique_ptr<Lane> dropped;  // cleaned up outside the lock
    std::lock_guard lock(mu);
    auto sameOrigin = std::count_if(idle.begin(), idle.end(), [&](const auto& l) { return l->origin == lane->origin; });
    if (sameOrigin >= std::max(options.MaxIdleConnsPerHost, 0)) {
      dropped = std::move(lane);
      return;
    }
    idle.push_back(std::move(lane));
    if (idle.size() > kMaxIdleLanes) {
      dropped = std::move(idle.front());
      idle.pop_front();
    }
  }
};

class Transfer final : public ReadCloser {
 public:
  Transfer(std::shared_ptr<Core> core, std::unique_ptr<Lane> lane, Context ctx, const HTTPRequest& req)
      : core_(std::move(core)), lane_(std::move(lane)), ctx_(std::move(ctx)), method_(req.Method), url_(req.URL) {}

  ~Transfer() override { ignoreError(close()); }  // a destructor has no one to tell

  Error start(const HTTPRequest& req);
  // Drives the transfer until the response header is complete.
  Error awaitHeader();
  HTTPResponse response();

  Result<std::size_t> read(std::span<uint8_t> buf) override;
  Error close() override;

 private:
  static size_t onHeader(char* data, size_t size, size_t n, void* user);
  static size_t onWrite(char* data, size_t size, size_t n, void* user);
  static int onProgress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow);

  // Runs the multi handle until ready() holds or the transfer ends; a failure of the
  // transfer or of one of the time limits is returned (and kept).
  template <class Ready>
  Error pump(Ready ready);
  Error failWith(Error err);
  Error curlFailure(CURLcode code);

  std::shared_ptr<Core> core_;
  std::unique_ptr<Lane> lane_;
  Context ctx_;
  StopFunc stopWake_;
  std::string method_;
  std::string url_;
  Bytes requestBody_;
  bool hasBody_ = false;
  curl_slist* headerList_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE] = {};
  bool attached_ = false;  // easy handle added to the multi handle
  bool closed_ = false;

  // Response header, filled by onHeader.
  int status_ = 0;
  HTTPHeaders headers_;
  std::size_t headerBytes_ = 0;
  bool headerDone_ = false;
  bool headerTooLarge_ = false;
  bool askedGzip_ = false;

  // Body piece delivered by onWrite and not yet read.
  Bytes piece_;
  std::size_t pieceOff_ = 0;
  bool paused_ = false;
  bool discarding_ = false;  // closed: what still arrives is dropped

  // End of the transfer.
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  Error failed_;

  // Progress and time limits.
  SteadyClock::time_point lastProgress_;
  SteadyClock::time_point connectedAt_{};
  SteadyClock::time_point sentAt_{};
  bool connected_ = false;
  bool sent_ = false;
  curl_off_t lastDown_ = 0, lastUp_ = 0;
};

Error Transfer::start(const HTTPRequest& req) {
  const UpdateHTTPOptions& o = core_->options;
  CURL* e = lane_->easy;
  curl_easy_reset(e);
  curl::Options set(e, &core_->refusals);
  set.set(CURLOPT_URL, req.URL.c_str())
      .set(CURLOPT_PROTOCOLS_STR, "https")
      .set(CURLOPT_SHARE, core_->share.handle)
      .set(CURLOPT_NOSIGNAL, 1L)
      .set(CURLOPT_ERRORBUFFER, errbuf_)
      .set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1))
      .set(CURLOPT_FOLLOWLOCATION, 0L)
      // Every connection goes straight to the origin, whatever the environment says.
      .set(CURLOPT_PROXY, "")
      .set(CURLOPT_NOPROXY, "*")
      .set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2))
      .set(CURLOPT_SSL_VERIFYPEER, 1L)
      .set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!core_->caPath.empty()) {
    // The system's hashed certificate folder is read lazily, one issuer at a time; the
    // bundle file would be parsed whole for every new connection.
    set.set(CURLOPT_CAINFO, nullptr).set(CURLOPT_CAPATH, core_->caPath.c_str());
  }
  if (core_->anchors) {
    set.set(CURLOPT_SSL_CTX_FUNCTION, &addAnchors).set(CURLOPT_SSL_CTX_DATA, core_->anchors.get());
  }
  set.set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>((o.DialTimeout + o.TLSHandshakeTimeout).count()))
      .set(CURLOPT_TIMEOUT_MS, static_cast<long>(o.Timeout.count()))
      .set(CURLOPT_USERAGENT, o.UserAgent.c_str());

  bool hasRange = false, hasEncoding = false;
  for (const auto& h : req.Header) {
    if (asciiEqualFold(h.Name, "Range")) hasRange = true;
    if (asciiEqualFold(h.Name, "Accept-Encoding")) hasEncoding = true;
    std::string line = h.Value.empty() ? h.Name + ";" : h.Name + ": " + h.Value;
    curl_slist* more = curl_slist_append(headerList_, line.c_str());
    if (more == nullptr) return failWith(errorf("%s %s: out of memory", method_, url_));
    headerList_ = more;
  }
  // Ask for a compressed transfer only where decoding cannot shift byte offsets and the
  // caller did not choose an encoding itself.
  if (!hasRange && !hasEncoding) {
    askedGzip_ = true;
    set.set(CURLOPT_ACCEPT_ENCODING, "gzip");
  }
  if (req.Body) {
    hasBody_ = true;
    requestBody_ = *req.Body;
    curl_slist* more = curl_slist_append(headerList_, "Expect:");
    if (more == nullptr) return failWith(errorf("%s %s: out of memory", method_, url_));
    headerList_ = more;
  }
  set.set(CURLOPT_HTTPHEADER, headerList_);

  if (req.Method == "GET") {
    set.set(CURLOPT_HTTPGET, 1L);
  } else if (req.Method == "HEAD") {
    set.set(CURLOPT_NOBODY, 1L);
  } else {
    set.set(CURLOPT_CUSTOMREQUEST, req.Method.c_str());
  }
  if (hasBody_) {
    // Never a null pointer: libcurl would then read the body from a callback.
    static const char kEmpty[1] = {};
    set.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(requestBody_.size()))
        .set(CURLOPT_POSTFIELDS, requestBody_.empty() ? kEmpty : reinterpret_cast<const char*>(requestBody_.data()));
  }

  set.set(CURLOPT_HEADERFUNCTION, &Transfer::onHeader)
      .set(CURLOPT_HEADERDATA, this)
      .set(CURLOPT_WRITEFUNCTION, &Transfer::onWrite)
      .set(CURLOPT_WRITEDATA, this)
      .set(CURLOPT_NOPROGRESS, 0L)
      .set(CURLOPT_XFERINFOFUNCTION, &Transfer::onProgress)
      .set(CURLOPT_XFERINFODATA, this);
  if (set.error()) return failWith(errorf("%s %s: %w", method_, url_, set.error()));

  if (curl_multi_add_handle(lane_->multi, e) != CURLM_OK) {
    return failWith(errorf("%s %s: cannot start the transfer", method_, url_));
  }
  attached_ = true;
  CURLM* multi = lane_->multi;
  stopWake_ = afterFunc(ctx_, [multi] { curl_multi_wakeup(multi); });
  lastProgress_ = SteadyClock::now();
  return nullptr;
}

size_t Transfer::onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  t->lastProgress_ = SteadyClock::now();
  if (t->headerDone_) return len;  // trailers of a chunked body
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // A new response (after an interim 1xx): its own header budget.
    t->headers_.clear();
    t->headerBytes_ = 0;
    auto sp = line.find(' ');
    t->status_ = 0;
    if (sp != std::string_view::npos) {
      for (std::size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9' && i < sp + 4; ++i) {
        t->status_ = t->status_ * 10 + (line[i] - '0');
      }
    }
  }
  t->headerBytes_ += len;
  if (t->headerBytes_ > t->core_->options.MaxResponseHeaderBytes) {
    t->headerTooLarge_ = true;
    return 0;  // aborts the transfer
  }
  std::string_view body = trim(line);
  if (line.starts_with("HTTP/")) return len;
  if (body.empty()) {
    if (t->status_ >= 200) t->headerDone_ = true;
    return len;
  }
  auto colon = body.find(':');
  if (colon != std::string_view::npos) {
    t->headers_.push_back({std::string(trim(body.substr(0, colon))), std::string(trim(body.substr(colon + 1)))});
  }
  return len;
}

size_t Transfer::onWrite(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (t->discarding_) return len;
  if (t->pieceOff_ < t->piece_.size()) {
    t->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  t->piece_.assign(reinterpret_cast<const uint8_t*>(data), reinterpret_cast<const uint8_t*>(data) + len);
  t->pieceOff_ = 0;
  return len;
}

int Transfer::onProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  if (dlnow != t->lastDown_ || ulnow != t->lastUp_) {
    t->lastDown_ = dlnow;
    t->lastUp_ = ulnow;
    t->lastProgress_ = SteadyClock::now();
  }
  return t->ctx_.done() ? 1 : 0;
}

Error Transfer::failWith(Error err) {
  if (!failed_) failed_ = std::move(err);
  return failed_;
}

Error Transfer::curlFailure(CURLcode code) {
  if (ctx_.done()) return failWith(errorf("%s %s: %w", method_, url_, ctx_.cause()));
  if (headerTooLarge_) {
    return failWith(errorf("%s %s: response header larger than %d bytes", method_, url_,
                           static_cast<unsigned long long>(core_->options.MaxResponseHeaderBytes)));
  }
  std::string detail = errbuf_[0] != 0 ? std::string(errbuf_) : std::string(curl_easy_strerror(code));
  return failWith(errorf("%s %s: %s", method_, url_, detail));
}

template <class Ready>
Error Transfer::pump(Ready ready) {
  const UpdateHTTPOptions& o = core_->options;
  const auto waitStart = SteadyClock::now();
  for (;;) {
    if (failed_) return failed_;
    if (ctx_.done()) return failWith(errorf("%s %s: %w", method_, url_, ctx_.cause()));
    int running = 0;
    CURLMcode mc = curl_multi_perform(lane_->multi, &running);
    if (mc != CURLM_OK) return failWith(errorf("%s %s: %s", method_, url_, curl_multi_strerror(mc)));
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(lane_->multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == lane_->easy) {
        done_ = true;
        result_ = msg->data.result;
      }
    }
    if (ready()) return nullptr;
    if (done_) {
      if (result_ != CURLE_OK) return curlFailure(result_);
      return nullptr;
    }

    const auto now = SteadyClock::now();
    if (!connected_) {
      // Until the connection is set up (and the TLS handshake done) the connect limit
      // governs; the connection rule starts with it.
      curl_off_t pre = 0;
      if (curl_easy_getinfo(lane_->easy, CURLINFO_PRETRANSFER_TIME_T, &pre) == CURLE_OK && pre > 0) {
        connected_ = true;
        connectedAt_ = now;
      }
    }
    if (connected_ && !sent_ && (!hasBody_ || lastUp_ >= static_cast<curl_off_t>(requestBody_.size()))) {
      sent_ = true;
      sentAt_ = now;
    }
    auto nextCheck = now + std::chrono::seconds(1);
    if (connected_) {
      const auto idleDeadline = std::max({waitStart, lastProgress_, connectedAt_}) + o.IdleTimeout;
      if (now >= idleDeadline) {
        return failWith(errorf("%s %s: no data received or sent for %s", method_, url_, millis(o.IdleTimeout)));
      }
      nextCheck = std::min(nextCheck, idleDeadline);
    }
    if (sent_ && !headerDone_) {
      const auto headerDeadline = sentAt_ + o.ResponseHeaderTimeout;
      if (now >= headerDeadline) {
        return failWith(errorf("%s %s: no response header within %s", method_, url_, millis(o.ResponseHeaderTimeout)));
      }
      nextCheck = std::min(nextCheck, headerDeadline);
    }
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextCheck - now).count() + 1;
    mc = curl_multi_poll(lane_->multi, nullptr, 0, static_cast<int>(std::max<long long>(wait, 1)), nullptr);
    if (mc != CURLM_OK) return failWith(errorf("%s %s: %s", method_, url_, curl_multi_strerror(mc)));
  }
}

Error Transfer::awaitHeader() {
  return pump([this] { return headerDone_; });
}

HTTPResponse Transfer::response() {
  HTTPResponse resp;
  resp.StatusCode = status_;
  bool decoded = false;
  if (askedGzip_) {
    auto enc = headerValue(headers_, "Content-Encoding");
    decoded = enc && (asciiEqualFold(trim(*enc), "gzip") || asciiEqualFold(trim(*enc), "x-gzip"));
  }
  for (auto& h : headers_) {
    if (decoded && (asciiEqualFold(h.Name, "Content-Encoding") || asciiEqualFold(h.Name, "Content-Length"))) continue;
    resp.Header.push_back(h);
  }
  resp.Uncompressed = decoded;
  if (!decoded) {
    if (auto cl = headerValue(headers_, "Content-Length")) {
      int64_t v = 0;
      bool ok = !cl->empty() && cl->size() <= 18;
      for (char c : *cl) ok = ok && c >= '0' && c <= '9', v = v * 10 + (c - '0');
      if (ok) resp.ContentLength = v;
    }
  }
  return resp;
}

Result<std::size_t> Transfer::read(std::span<uint8_t> buf) {
  if (closed_) return fail(errorf("%s %s: read after close", method_, url_));
  if (buf.empty()) return std::size_t{0};
  for (;;) {
    if (failed_) return fail(failed_);
    if (ctx_.done()) return fail(failWith(errorf("%s %s: %w", method_, url_, ctx_.cause())));
    if (pieceOff_ < piece_.size()) {
      const std::size_t n = std::min(buf.size(), piece_.size() - pieceOff_);
      std::memcpy(buf.data(), piece_.data() + pieceOff_, n);
      pieceOff_ += n;
      return n;
    }
    if (done_) {
      if (result_ != CURLE_OK) return fail(curlFailure(result_));
      return std::size_t{0};
    }
    if (paused_) {
      // Unpausing may hand over the held data at once, from inside this call.
      paused_ = false;
      lastProgress_ = SteadyClock::now();
      CURLcode rc = curl_easy_pause(lane_->easy, CURLPAUSE_CONT);
      if (rc != CURLE_OK) return fail(curlFailure(rc));
      continue;
    }
    if (Error err = pump([this] { return pieceOff_ < piece_.size(); })) return fail(err);
  }
}

Error Transfer::close() {
  if (closed_) return nullptr;
  closed_ = true;
  if (stopWake_) stopWake_();
  if (attached_ && !done_ && !failed_ && !ctx_.done()) {
    // A short rest of the body may already be waiting in the socket (an empty answer
    // closed unread, a body read up to its last piece): take it without waiting, so
    // that the connection stays reusable.
    discarding_ = true;
    piece_.clear();
    pieceOff_ = 0;
    if (paused_) {
      paused_ = false;
      curl_easy_pause(lane_->easy, CURLPAUSE_CONT);
    }
    int running = 0, queued = 0;
    curl_multi_perform(lane_->multi, &running);
    while (CURLMsg* msg = curl_multi_info_read(lane_->multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == lane_->easy) done_ = true;
    }
  }
  if (attached_) {
    // Removing an unfinished transfer closes its connection; a finished one stays in
    // the lane's cache for the next request.
    curl_multi_remove_handle(lane_->multi, lane_->easy);
    attached_ = false;
  }
  if (lane_) {
    curl_easy_setopt(lane_->easy, CURLOPT_HTTPHEADER, nullptr);
    lane_->origin = originOf(url_);
    core_->release(std::move(lane_));
  }
  curl_slist_free_all(headerList_);
  headerList_ = nullptr;
  return nullptr;
}

class CurlDoer final : public HTTPDoer {
 public:
  explicit CurlDoer(std::shared_ptr<Core> core) : core_(std::move(core)) {}

  Result<HTTPResponse> Do(const Context& ctx, const HTTPRequest& req) override {
    if (ctx.done()) return fail(errorf("%s %s: %w", req.Method, req.URL, ctx.cause()));
    auto lane = core_->acquire(originOf(req.URL));
    auto transfer = std::make_unique<Transfer>(core_, std::move(lane), ctx, req);
    if (Error err = transfer->start(req)) return fail(err);
    if (Error err = transfer->awaitHeader()) return fail(err);
    HTTPResponse resp = transfer->response();
    resp.Body = std::move(transfer);
    return resp;
  }

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace

namespace curl {

Result<std::shared_ptr<HTTPDoer>> newUpdateHTTP(const UpdateHTTPOptions& options, const Refusals& refusals) {
  if (Error err = globalInit()) return fail(err);
  auto core = std::make_shared<Core>();
  core->options = options;
  core->refusals = refusals;
  if (const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW); info->capath != nullptr) {
    std::error_code ec;
    if (std::filesystem::is_directory(info->capath, ec)) core->caPath = info->capath;
  }
  if (!options.ExtraCAFile.empty()) {
    // The extra anchors go in through an OpenSSL callback.
    if (Error err = requireOpenSSL()) return fail(errorf("trusted certificates %q: %w", options.ExtraCAFile, err));
    if (Error err = probeContextFunction(&addAnchors, &refusals)) {
      return fail(errorf("trusted certificates %q: %w", options.ExtraCAFile, err));
    }
    auto anchors = loadAnchors(options.ExtraCAFile);
    if (!anchors) return fail(anchors.error());
    core->anchors = std::move(*anchors);
  }
  return std::shared_ptr<HTTPDoer>(std::make_shared<CurlDoer>(std::move(core)));
}

}  // namespace curl

Result<std::shared_ptr<HTTPDoer>> newUpdateHTTP(const UpdateHTTPOptions& options) {
  return curl::newUpdateHTTP(options, {});
}

}  // namespace alpha
