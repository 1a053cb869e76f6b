/*
 * Runs scripted HTTPS listeners for tests and records what reaches them, in one of two ways behind
 * the same TestAccountService interface. Outside Windows, each listener is an AccountService with
 * its own server thread: a request is recorded first, then its body, and only then is an answer
 * looked up, all under one mutex. On Windows, the answers go out and the records come back through
 * text files in a shared folder, and clear() moves a starting mark instead of emptying the
 * records. Both ways take listener names and certificate kinds from one table.
 */
#include "support/account_service.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef _WIN32
#include <httplib.h>
#include <openssl/bio.h>
#include <openssl/pem.h>

#include <condition_variable>
#include <mutex>
#endif

namespace alpha::testing {

namespace {

struct ListenerInfo {
  AccountListener listener;
  const char* name;
  LeafKind leaf;
};

// Each AccountListener value needs a row here, or infoOf throws for it. The row order is also the
// order of allAccountListeners(). RedirectTarget shares the Good leaf, so its certificate is no
// reason for a client to turn it down.
constexpr ListenerInfo kListeners[] = {
    {AccountListener::Good, "good", LeafKind::Good},
    {AccountListener::Expired, "expired", LeafKind::Expired},
    {AccountListener::NotYetValid, "not_yet_valid", LeafKind::NotYetValid},
    {AccountListener::WrongName, "wrong_name", LeafKind::WrongName},
    {AccountListener::NoServerAuth, "no_server_auth", LeafKind::NoServerAuth},
    {AccountListener::NoUsage, "no_usage", LeafKind::NoUsage},
    {AccountListener::OtherKey, "other_key", LeafKind::OtherKey},
    {AccountListener::IPOnly, "ip_only", LeafKind::IPOnly},
    {AccountListener::Untrusted, "untrusted", LeafKind::Untrusted},
    {AccountListener::RedirectTarget, "redirect_target", LeafKind::Good},
};

const ListenerInfo& infoOf(AccountListener listener) {
  for (const auto& i : kListeners) {
    if (i.listener == listener) return i;
  }
  throw std::logic_error("unknown account listener");
}

}  // namespace

const std::vector<AccountListener>& allAccountListeners() {
  static const std::vector<AccountListener> all = [] {
    std::vector<AccountListener> out;
    for (const auto& i : kListeners) out.push_back(i.listener);
    return out;
  }();
  return all;
}

std::string listenerName(AccountListener listener) { return infoOf(listener).name; }
LeafKind leafOf(AccountListener listener) { return infoOf(listener).leaf; }

#ifndef _WIN32

namespace {

// The BIO reads straight from the string's memory, so pem must outlive it, which it does here. The
// caller owns the result and frees it with X509_free; text that does not parse gives null.
X509* certFromPEM(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return cert;
}

// Same ownership as certFromPEM: the caller frees the key with EVP_PKEY_free.
EVP_PKEY* keyFromPEM(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return key;
}

}  // namespace

struct AccountService::Impl {
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  int port = 0;

  // Guards stopping, answers, record and onRecord, which server threads and the test's thread
  // share. The server and the port are set before the listening thread starts and need no lock.
  mutable std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::map<std::string, AccountAnswer> answers;
  std::vector<ReceivedRequest> record;
  std::function<void()> onRecord;

  // The callback is copied under the lock and called outside it, so it may itself call received()
  // or setAnswer(). Those take the same non-recursive mutex and would otherwise deadlock. It runs
  // on a server thread.
  void notify() {
    std::function<void()> f;
    {
      std::lock_guard lock(mu);
      f = onRecord;
    }
    if (f) f();
  }

  void handle(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& content) {
    std::size_t index;
    {
      std::lock_guard lock(mu);
      index = record.size();
      // The entry is added before a body byte is read, so a request counts even if its body never
      // comes. Complete stays false until the reader reports success.
      record.push_back({req.path, "", false});
    }
    notify();
    // The body is taken piece by piece as it arrives, so that a body cut short still
    // shows every byte that came.
    const bool complete = content([&](const char* data, std::size_t n) {
      std::lock_guard lock(mu);
      record[index].Body.append(data, n);
      return true;
    });
    {
      std::lock_guard lock(mu);
      record[index].Complete = complete;
    }
    notify();
    // A request cut short gets no scripted answer, but its record keeps the bytes that came.
    if (!complete) return;

    AccountAnswer answer;
    bool scripted = false;
    {
      // The answer is copied out, so a setAnswer() during a hold does not change the answer this
      // request gets.
      std::lock_guard lock(mu);
      if (auto it = answers.find(req.path); it != answers.end()) {
        answer = it->second;
        scripted = true;
      }
    }
    if (!scripted) {
      res.status = 404;
      return;
    }
    if (answer.Hold) {
      std::unique_lock lock(mu);
      // Waiting releases the mutex, so other requests are still recorded meanwhile. The predicate
      // ignores spurious wake-ups and ends the wait early when the destructor sets stopping.
      cv.wait_for(lock, answer.HoldFor, [&] { return stopping; });
      if (stopping) return;
    }
    res.status = answer.Status;
    if (!answer.Location.empty()) res.set_header("Location", answer.Location);
    res.set_content(answer.Body, "application/json");
  }
};

AccountService::AccountService(LeafKind leaf, const TestPKI* pki) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  CertAndKey pair = (pki ? *pki : sharedTestPKI()).leaf(leaf);
  X509* cert = certFromPEM(pair.CertPEM);
  EVP_PKEY* key = keyFromPEM(pair.KeyPEM);
  m.server = std::make_unique<httplib::SSLServer>(cert, key);
  // The server's TLS context holds its own references to both, so ours are released here.
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!m.server->is_valid()) {
    std::fprintf(stderr, "account service: TLS setup failed\n");
    std::abort();
  }
  // With four workers, one held answer does not block the other requests. The server takes
  // ownership of the pool.
  m.server->new_task_queue = [] { return new httplib::ThreadPool(4); };
  // One request per connection, so an idle kept-alive connection cannot occupy a worker.
  m.server->set_keep_alive_max_count(1);
  m.server->set_read_timeout(std::chrono::seconds(30));
  // Takes a POST on any path, so unscripted paths are recorded too before they get 404. The
  // ContentReader form hands over the body in pieces instead of collecting it first.
  m.server->Post(".*", [&m](const httplib::Request& req, httplib::Response& res,
                            const httplib::ContentReader& content) { m.handle(req, res, content); });
  // Binding happens before the thread starts, so the port the system picked is already known when
  // the constructor returns.
  m.port = m.server->bind_to_any_port("127.0.0.1");
  if (m.port <= 0) {
    std::fprintf(stderr, "account service: cannot bind 127.0.0.1\n");
    std::abort();
  }
  m.thread = std::thread([&m] { m.server->listen_after_bind(); });
  // stop() does nothing until the server thread has marked itself running.
  for (int waited = 0; !m.server->is_running(); ++waited) {
    // 30000 sleeps of 1 ms: at least 30 seconds pass before the start counts as failed.
    if (waited == 30000) {
      std::fprintf(stderr, "account service: did not start listening\n");
      std::abort();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The order matters: stopping is set under the lock so no waiting handler misses it, then held
// handlers are woken, then the server stops. Without the wake-up, join() could last as long as the
// longest hold, 30 seconds by default. The join comes before Impl is destroyed, because the
// handlers use it.
AccountService::~AccountService() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  impl_->server->stop();
  impl_->thread.join();
}

int AccountService::port() const { return impl_->port; }

void AccountService::setAnswer(const std::string& path, AccountAnswer answer) {
  std::lock_guard lock(impl_->mu);
  impl_->answers[path] = std::move(answer);
}

void AccountService::setAnswers(std::map<std::string, AccountAnswer> answers) {
  std::lock_guard lock(impl_->mu);
  impl_->answers = std::move(answers);
}

// The onRecord callback stays in place and is not called for this change.
void AccountService::clear() {
  std::lock_guard lock(impl_->mu);
  impl_->answers.clear();
  impl_->record.clear();
}

std::vector<ReceivedRequest> AccountService::received() const {
  std::lock_guard lock(impl_->mu);
  return impl_->record;
}

void AccountService::onRecord(std::function<void()> f) {
  std::lock_guard lock(impl_->mu);
  impl_->onRecord = std::move(f);
}

// ---- the host's TestAccountService: listeners of this process ----

TestAccountService::TestAccountService() {
  pin_ = sharedTestPKI().leafPin();
  otherKeyPin_ = sharedTestPKI().otherKeyPin();
  // Each service uses sharedTestPKI() by default, the same PKI the pins above come from, so pins
  // and certificates match.
  for (AccountListener l : allAccountListeners()) services_[l] = std::make_unique<AccountService>(leafOf(l));
}

TestAccountService::~TestAccountService() = default;

// The host changes only the URL's text; the listener stays on 127.0.0.1. This lets a test reach
// one listener under different names.
std::string TestAccountService::origin(AccountListener listener, std::string_view host) const {
  return "https://" + std::string(host) + ":" + std::to_string(services_.at(listener)->port());
}

std::filesystem::path TestAccountService::caFile() const { return sharedTestPKI().caFile(); }

void TestAccountService::setAnswer(std::string_view path, const AccountAnswer& answer) {
  for (auto& [l, s] : services_) {
    // The redirect target gets no script, so it answers 404 to whatever reaches it, while still
    // recording the request.
    if (l != AccountListener::RedirectTarget) s->setAnswer(std::string(path), answer);
  }
}

std::vector<ReceivedRequest> TestAccountService::received(AccountListener listener) const {
  return services_.at(listener)->received();
}

// A request counts from its arrival, so the last one may still lack part of its body when this
// returns true. Check Complete before relying on Body.
bool TestAccountService::waitReceived(AccountListener listener, std::size_t n, std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (received(listener).size() < n) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void TestAccountService::clear() {
  for (auto& [l, s] : services_) s->clear();
}

#else

// ---- under Wine: the host's alpha-test-account program ----
//
// The program's folder (see account_tool.cpp) holds state.txt (pid=, pin=,
// other_key_pin=, NAME_port=), answers.txt (written here: "PATH STATUS HOLD_MS LOCATION
// BODY", the last two in hex or "-") and received-NAME.txt (written by the program:
// "PATH COMPLETE BODY", the body in hex or "-", one request a line, in order).

namespace {

// Empty text becomes "-" because fields are separated by spaces and an empty one would vanish. Hex
// also keeps spaces and line breaks in a body from splitting the line: "Az" becomes "417a".
std::string hex(std::string_view s) {
  if (s.empty()) return "-";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// Reverses hex(): "417a" gives "Az". Only lower-case digits are understood, which is what hex()
// writes.
std::string unhex(std::string_view s) {
  if (s == "-") return "";
  auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::string out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) out += static_cast<char>(digit(s[i]) << 4 | digit(s[i + 1]));
  return out;
}

// A file that cannot be opened reads as empty text, so a missing state.txt counts as a service
// that is not running, and a missing record file as no requests.
std::string readText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The text goes to a temporary file that is then renamed, so a reader finds the old text or the
// new one, not half of it. The inner block closes the stream first, since Windows does not rename
// a file held open this way.
void writeAtomically(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::path tmp = p;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, p, ec);
}

// The records of the program; a test's view starts at its last clear().
std::map<std::string, std::size_t>& baselines() {
  // Maps a listener name to the number of its records to skip. It is static, so all
  // TestAccountService objects in the process share it.
  static std::map<std::string, std::size_t> b;
  return b;
}

std::vector<ReceivedRequest> allReceived(const std::filesystem::path& dir, const std::string& name) {
  std::vector<ReceivedRequest> out;
  std::istringstream lines(readText(dir / ("received-" + name + ".txt")));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string path, complete, body;
    // Lines with fewer than three words, such as blank ones, are skipped.
    if (!(words >> path >> complete >> body)) continue;
    out.push_back({path, unhex(body), complete == "1"});
  }
  return out;
}

}  // namespace

// A missing fixture does not throw: it sets reason_, which makes the object test false so the
// caller can skip.
TestAccountService::TestAccountService() {
  const char* env = std::getenv("ALPHA_TEST_ACCOUNT_DIR");
  if (env == nullptr || *env == 0) {
    reason_ = "no test account service fixture for this test program (ALPHA_ACCOUNT_TESTS)";
    return;
  }
  // The fixture names a host path; Wine shows the host's root as drive Z:.
  dir_ = std::filesystem::path("Z:" + std::string(env)).make_preferred();
  std::istringstream lines(readText(dir_ / "state.txt"));
  std::string line;
  while (std::getline(lines, line)) {
    const std::size_t eq = line.find('=');
    if (eq != std::string::npos) state_[line.substr(0, eq)] = line.substr(eq + 1);
  }
  if (!state_.contains("good_port")) {
    reason_ = "the test account service in " + dir_.string() + " is not running";
    return;
  }
  pin_ = state_["pin"];
  otherKeyPin_ = state_["other_key_pin"];
  // Hides the requests and removes the answers left by earlier users of the same running program.
  clear();
}

TestAccountService::~TestAccountService() {
  // With reason_ set there is no working service folder to reset, and dir_ may even be empty.
  if (reason_.empty()) writeAtomically(dir_ / "answers.txt", "");
}

std::string TestAccountService::origin(AccountListener listener, std::string_view host) const {
  return "https://" + std::string(host) + ":" + state_.at(listenerName(listener) + "_port");
}

std::filesystem::path TestAccountService::caFile() const { return dir_ / "ca.pem"; }

// The file holds the whole script, so it is rewritten from answers_ on each call. Status 200 with
// body "{}" and no hold for "/v1/enroll" gives "/v1/enroll 200 0 - 7b7d"; a hold time of 0 stands
// for no hold.
void TestAccountService::setAnswer(std::string_view path, const AccountAnswer& a) {
  answers_[std::string(path)] = a;
  std::string text;
  for (const auto& [p, answer] : answers_) {
    text += p + " " + std::to_string(answer.Status) + " " +
            std::to_string(answer.Hold ? static_cast<long long>(answer.HoldFor.count()) : 0LL) + " " +
            hex(answer.Location) + " " + hex(answer.Body) + "\n";
  }
  writeAtomically(dir_ / "answers.txt", text);
}

std::vector<ReceivedRequest> TestAccountService::received(AccountListener listener) const {
  const std::string name = listenerName(listener);
  auto all = allReceived(dir_, name);
  // With a mark of 3 and 5 records, the last 2 are returned. The min keeps the start inside the
  // list if the file has fewer records than the mark.
  const std::size_t from = std::min(baselines()[name], all.size());
  return {all.begin() + static_cast<long>(from), all.end()};
}

// Each round reads and parses the record file again, hence a longer pause than on the host.
bool TestAccountService::waitReceived(AccountListener listener, std::size_t n, std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (received(listener).size() < n) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void TestAccountService::clear() {
  answers_.clear();
  writeAtomically(dir_ / "answers.txt", "");
  for (AccountListener l : allAccountListeners()) {
    const std::string name = listenerName(l);
    // The mark is the current number of records, so received() starts with the next one to arrive.
    baselines()[name] = allReceived(dir_, name).size();
  }
}

#endif

}  // namespace alpha::testing
