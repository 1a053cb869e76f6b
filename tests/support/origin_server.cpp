#include "support/origin_server.h"

#include <httplib.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <zlib.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace alpha::testing {
namespace {

// The largest piece handed to the sink in one write; send cuts it shorter at a stall point and to
// one byte when trickling.
constexpr std::size_t kPiece = 16 * 1024;

std::string gzipCompress(const std::string& data) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // format.
  if (deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  // deflateBound covers the worst case, so a single deflate call with Z_FINISH can complete the
  // stream.
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Only plain relative paths below the root are served.
std::optional<std::filesystem::path> fileFor(const std::filesystem::path& root, const std::string& path) {
  if (path.empty() || path[0] != '/') return std::nullopt;
  // Normalizing first leaves ".." only where a path climbs out of the root: "/a/../b" becomes "b"
  // and is served, "/a/../../b" becomes "../b" and is refused. "//x" leaves the absolute "/x",
  // which would replace the root when joined to it.
  std::filesystem::path rel = std::filesystem::path(path.substr(1)).lexically_normal();
  if (rel.empty() || rel.is_absolute()) return std::nullopt;
  for (const auto& part : rel) {
    if (part == "..") return std::nullopt;
  }
  return root / rel;
}

// An empty file gives an empty string, while a folder, a missing file or a short read gives
// nullopt, which handle answers with 404.
std::optional<std::string> readFile(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  const auto size = std::filesystem::file_size(file, ec);
  if (ec) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  // Straight into the string: a stream buffer's growing and copying cost more than the
  // TLS when files of hundreds of MB are served.
  std::string content(size, '\0');
  if (!in.read(content.data(), static_cast<std::streamsize>(size))) return std::nullopt;
  return content;
}

// The caller owns the result and frees it with X509_free; null when the text holds no readable
// certificate.
X509* certFromPEM(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return cert;
}

// Like certFromPEM, but the result is freed with EVP_PKEY_free.
EVP_PKEY* keyFromPEM(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return key;
}

}  // namespace

// The members from stopping to lastHeaders are guarded by mu. Those above mu are set up by the
// constructor before the server thread starts, so handlers read them without the lock.
struct OriginServer::Impl {
  Options options;
  const TestPKI* pki = nullptr;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  int port = 0;

  mutable std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  // A counter rather than a flag: a stall ends when the value differs from the one it saw at its
  // start, so a release frees the stalls under way and leaves later ones waiting.
  uint64_t releases = 0;
  int stalledNow = 0;
  std::map<std::string, OriginFault> faults;
  std::map<std::string, std::size_t> statusIndex;
  std::map<std::string, int> counts;
  std::set<std::string> peers;
  std::map<std::string, httplib::Headers> lastHeaders;

  // Waits until released, the server stops, or d passes (d of zero: no time limit).
  // False when the server is stopping.
  bool pause(std::chrono::milliseconds d, bool countAsStall) {
    std::unique_lock lock(mu);
    const uint64_t seen = releases;
    if (countAsStall) {
      ++stalledNow;
      // Wakes waitStalled, which shares this condition variable; as the waiters have different
      // predicates, notify_one could wake the wrong one.
      cv.notify_all();
    }
    // A trickle pause does not react to releaseStalls, only to its time limit and to shutdown.
    auto released = [&] { return stopping || (countAsStall && releases != seen); };
    if (d.count() > 0) {
      cv.wait_for(lock, d, released);
    } else {
      cv.wait(lock, released);
    }
    if (countAsStall) --stalledNow;
    return !stopping;
  }

  // Writes data[from, to) with the fault's stall and trickle; false to drop the
  // connection.
  bool send(const OriginFault& f, const std::string& data, std::size_t from, std::size_t to, httplib::DataSink& sink) {
    std::size_t pos = from;
    bool stalled = false;
    while (pos < to) {
      // With StallAfter 5000, the first write is cut to 5000 bytes, the stall follows, and the
      // rest goes out in full pieces. A range that begins beyond that point stalls before its
      // first byte; a body that ends at or before it does not stall.
      if (f.StallAfter >= 0 && !stalled && pos >= static_cast<std::size_t>(f.StallAfter)) {
        stalled = true;
        if (!pause(f.StallFor, true)) return false;
        continue;
      }
      std::size_t n = std::min(kPiece, to - pos);
      if (f.StallAfter >= 0 && !stalled) n = std::min(n, static_cast<std::size_t>(f.StallAfter) - pos);
      if (f.TrickleEvery.count() > 0) {
        n = 1;
        if (!pause(f.TrickleEvery, false)) return false;
      }
      if (!sink.write(data.data() + pos, n)) return false;
      pos += n;
    }
    return true;
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    const std::string path = req.path;
    {
      std::lock_guard lock(mu);
      ++counts[path];
      peers.insert(req.remote_addr + ":" + std::to_string(req.remote_port));
      lastHeaders[path] = req.headers;
    }
    // Called without the lock, which is not recursive, so the callback may use this server's own
    // methods. The fault is looked up afterwards, so one set by the callback already applies to
    // this request.
    if (options.OnRequest) options.OnRequest(path);

    OriginFault f;
    int status = 200;
    {
      std::lock_guard lock(mu);
      // Copied, so that the lock is not held during stalls and a later setFault leaves this answer
      // as it is.
      if (auto it = faults.find(path); it != faults.end()) f = it->second;
      std::size_t& next = statusIndex[path];
      // Statuses of {503, 503} fail two requests and let the third through with 200. A 200 in the
      // list lets its request go on to the redirect or the file.
      if (next < f.Statuses.size()) status = f.Statuses[next++];
    }
    if (f.StallHeader && !pause(f.StallFor, true)) return;
    // Padding counts the header values alone: 2500 gives three headers of 1000, 1000 and 500
    // bytes.
    for (std::size_t left = f.HeaderPadding, i = 0; left > 0; ++i) {
      const std::size_t n = std::min<std::size_t>(left, 1000);
      res.set_header("X-Padding-" + std::to_string(i), std::string(n, 'p'));
      left -= n;
    }
    for (const auto& [name, value] : f.Headers) res.set_header(name, value);
    // Every answer but a file has an empty body, so that no "Range" handling of the
    // library applies to it.
    if (status != 200) {
      res.status = status;
      return;
    }
    if (f.RedirectStatus != 0) {
      res.status = f.RedirectStatus;
      res.set_header("Location", f.Location);
      return;
    }
    auto file = fileFor(options.Root, path);
    std::optional<std::string> content = file ? readFile(*file) : std::nullopt;
    if (!content) {
      res.status = 404;
      return;
    }

    // Compression comes first, so ranges, lengths and cuts below all count compressed bytes. The
    // data is shared because the provider callbacks outlive this call.
    auto data = std::make_shared<std::string>(f.Gzip ? gzipCompress(*content) : std::move(*content));
    if (!req.ranges.empty() && (f.IgnoreRange || f.RangeTotal >= 0)) {
      const auto first = req.ranges.front().first;
      // A suffix range such as "bytes=-5" has a negative first position here and is treated as
      // starting at 0.
      const std::size_t from = first < 0 ? 0 : std::min(static_cast<std::size_t>(first), data->size());
      // The library would answer the range itself; the request is this handler's own
      // object, so forgetting its ranges leaves the answer to the fault.
      const_cast<httplib::Request&>(req).ranges.clear();
      // For a 10-byte file, "bytes=4-" and a RangeTotal of 99, the answer is "bytes 4-9/99" with 6
      // bytes. The end of the requested range is not looked at. With IgnoreRange alone the whole
      // file goes out with 200.
      if (f.RangeTotal >= 0) {
        res.status = 206;
        res.set_header("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(data->size() - 1) + "/" +
                                            std::to_string(f.RangeTotal));
        data->erase(0, from);
      }
    }
    if (f.Gzip) res.set_header("Content-Encoding", "gzip");
    // Taken before the data is cut or extended, so the announced length disagrees with the body: a
    // 10-byte file with TruncateAt 4 announces 10 and sends 4.
    const std::size_t announced = f.ContentLength >= 0 ? static_cast<std::size_t>(f.ContentLength) : data->size();
    if (f.TruncateAt >= 0 && static_cast<std::size_t>(f.TruncateAt) < data->size()) data->resize(f.TruncateAt);
    if (f.ExtraBytes > 0) data->append(static_cast<std::size_t>(f.ExtraBytes), 'x');
    const bool truncated = f.TruncateAt >= 0;

    if (announced == 0 && data->empty() && !f.Chunked) {
      res.set_content(std::string(), "application/octet-stream");
      return;
    }
    // The status stays unset so that the library answers 206 with "Content-Range" for a
    // "Range" request, asking for the requested part only.
    if (f.Chunked) {
      res.set_chunked_content_provider("application/octet-stream",
                                       [this, f, data, truncated](std::size_t offset, httplib::DataSink& sink) {
                                         if (!send(f, *data, offset, data->size(), sink)) return false;
                                         // A chunked body announces no length, so leaving out the
                                         // final chunk is what tells the client that it is
                                         // incomplete.
                                         if (truncated) return false;
                                         sink.done();
                                         return true;
                                       });
      return;
    }
    res.set_content_provider(
        announced, "application/octet-stream",
        [this, f, data, announced](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          const std::size_t end = offset + length;
          // When the requested part lies beyond the cut, have is below offset; taking the smaller
          // of the two as the start makes send write nothing, and the connection is then dropped.
          const std::size_t have = std::min(end, data->size());
          if (!send(f, *data, std::min(offset, have), have, sink)) return false;
          if (have < end) return false;  // fewer bytes than announced: close
          if (end >= announced && data->size() > announced) {
            // More than announced: the rest follows on the connection.
            if (!sink.write(data->data() + end, data->size() - end)) return false;
          }
          return true;
        });
  }
};

OriginServer::OriginServer(Options options) : impl_(std::make_unique<Impl>()) {
  // The callbacks and the thread keep this reference, which stays valid because Impl lives on the
  // heap until the destructor has joined the thread.
  Impl& m = *impl_;
  m.options = std::move(options);
  m.pki = m.options.PKI ? m.options.PKI : &sharedTestPKI();
  CertAndKey leaf = m.pki->leaf(m.options.Leaf);
  X509* cert = certFromPEM(leaf.CertPEM);
  EVP_PKEY* key = keyFromPEM(leaf.KeyPEM);
  m.server = std::make_unique<httplib::SSLServer>(cert, key);
  // The server's TLS context holds its own references by now.
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!m.server->is_valid()) {
    std::fprintf(stderr, "origin server: TLS setup failed\n");
    std::abort();
  }
  // A connection occupies a pool thread while it is open, stalls included, so at most 32 are
  // served at once.
  m.server->new_task_queue = [] { return new httplib::ThreadPool(32); };
  // Headers and body go out in separate writes: without this, Nagle holds the body back
  // until the client's delayed acknowledgement, some 40 ms for every small file.
  m.server->set_tcp_nodelay(true);
  // After this many requests the server closes the connection, and the client's next one counts as
  // new in connections().
  m.server->set_keep_alive_max_count(1000);
  m.server->set_write_timeout(std::chrono::seconds(120));
  m.server->set_read_timeout(std::chrono::seconds(30));
  auto handler = [&m](const httplib::Request& req, httplib::Response& res) { m.handle(req, res); };
  m.server->Get(".*", handler);
  m.server->Post(".*", handler);
  // Binding before the thread starts makes the port known by the time the constructor returns.
  m.port = m.server->bind_to_any_port("127.0.0.1");
  if (m.port <= 0) {
    std::fprintf(stderr, "origin server: cannot bind 127.0.0.1\n");
    std::abort();
  }
  m.thread = std::thread([&m] { m.server->listen_after_bind(); });
  // stop() does nothing until the server thread has marked itself running; a test that
  // ends before that (one that never sends a request) would leave the destructor
  // waiting on a server that was never told to stop.
  for (int waited = 0; !m.server->is_running(); ++waited) {
    if (waited == 30000) {
      std::fprintf(stderr, "origin server: did not start listening\n");
      std::abort();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

OriginServer::~OriginServer() {
  {
    std::lock_guard lock(impl_->mu);
    // Set under the lock, so that a handler between checking its predicate and going to sleep
    // cannot miss the wake-up. Without it, a stall with no time limit would keep join waiting
    // forever.
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  impl_->server->stop();
  impl_->thread.join();
}

int OriginServer::port() const { return impl_->port; }

std::string OriginServer::origin(std::string_view host) const {
  return "https://" + std::string(host) + ":" + std::to_string(impl_->port);
}

std::string OriginServer::url(std::string_view path, std::string_view host) const {
  return origin(host) + std::string(path);
}

const std::filesystem::path& OriginServer::caFile() const { return impl_->pki->caFile(); }

void OriginServer::setFault(const std::string& path, OriginFault fault) {
  std::lock_guard lock(impl_->mu);
  impl_->faults[path] = std::move(fault);
  // A new fault starts its Statuses from the first entry, even when the old list was partly used.
  impl_->statusIndex.erase(path);
}

// Request counts, peers and recorded headers are kept.
void OriginServer::clearFaults() {
  std::lock_guard lock(impl_->mu);
  impl_->faults.clear();
  impl_->statusIndex.clear();
}

void OriginServer::releaseStalls() {
  {
    std::lock_guard lock(impl_->mu);
    ++impl_->releases;
  }
  impl_->cv.notify_all();
}

// False when fewer than n handlers are stalled at the limit. A released stall is counted until its
// own thread has woken; trickle pauses are not counted.
bool OriginServer::waitStalled(int n, std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->stalledNow >= n; });
}

// Counts requests answered with an error, a redirect or 404 as well, since handle counts before it
// decides.
int OriginServer::requests(const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->counts.find(path);
  return it == impl_->counts.end() ? 0 : it->second;
}

// Counts distinct client address and port pairs that have sent a request, so requests reusing a
// connection add nothing.
int OriginServer::connections() const {
  std::lock_guard lock(impl_->mu);
  return static_cast<int>(impl_->peers.size());
}

// Looks at the latest request for the path alone; the header name is matched without regard to
// case. nullopt means either no such request or no such header.
std::optional<std::string> OriginServer::lastHeader(const std::string& path, const std::string& name) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->lastHeaders.find(path);
  if (it == impl_->lastHeaders.end()) return std::nullopt;
  auto h = it->second.find(name);
  if (h == it->second.end()) return std::nullopt;
  return h->second;
}

std::map<std::string, int> OriginServer::requestCounts() const {
  std::lock_guard lock(impl_->mu);
  return impl_->counts;
}

}  // namespace alpha::testing
