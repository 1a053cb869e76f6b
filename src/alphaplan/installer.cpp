#include "alphaplan/installer.h"

#include <algorithm>
#include <mutex>

#include "alphaplan/update.h"
#include "base/format.h"
#include "net/url.h"

namespace alpha::errors {

const Error kRejected = Error::make("actualizacion rechazada");
const Error kNoProgress = Error::make("actualizacion sin progreso");

}  // namespace alpha::errors

namespace alpha::alphaplan {

using namespace std::chrono_literals;

// ---- retryable ----

Error retryable(Error err) {
  if (!err) return err;
  auto node = std::make_shared<alpha::detail::ErrorNode>();
  node->text = err.text();
  node->causes.push_back(err.node());
  node->payload = std::make_shared<const Retryable>(Retryable{err});
  node->payloadType = typeid(Retryable);
  return Error(std::move(node));
}

bool isRetryable(const Error& err) { return as<Retryable>(err) != nullptr; }

// ---- reader adapters ----

Result<std::size_t> cancelReader::read(std::span<uint8_t> buf) {
  if (ctx.done()) return fail(ctx.err());
  return src->read(buf);
}

Result<std::size_t> countingReader::read(std::span<uint8_t> buf) {
  auto n = r->read(buf);
  if (n && *n > 0 && add) add(static_cast<int64_t>(*n));
  return n;
}

Result<std::size_t> pulsingReader::read(std::span<uint8_t> buf) {
  auto n = r->read(buf);
  if (n && *n > 0 && pulse) pulse();
  return n;
}

// ---- stall watchdog ----
//
// The watchdog's loop runs on the clock's timer callbacks instead of a thread of its
// own. A pulse only notes the time (never blocks, never touches the timer); when the
// timer fires it either re-arms itself for `stall` after the last pulse or ends the
// context. The context therefore ends `stall` after the last pulse, as a loop that
// restarts its timer on every signal would, and a manual clock drives it exactly.

namespace {

struct WatchdogState {
  std::mutex mu;
  alpha::Clock* clock = nullptr;
  alpha::Clock::Duration stall{};
  alpha::Clock::Instant lastPulse{};
  bool ended = false;
  Timer timer;
  CancelCauseFunc cancel;

  static void arm(const std::shared_ptr<WatchdogState>& st, alpha::Clock::Duration d) {
    // Called with mu held; the callback takes mu only when it runs later.
    std::weak_ptr<WatchdogState> weak = st;
    st->timer = st->clock->afterFunc(d, [weak] {
      if (auto s = weak.lock()) fire(s);
    });
  }

  static void fire(const std::shared_ptr<WatchdogState>& st) {
    {
      std::lock_guard lock(st->mu);
      if (st->ended) return;
      auto idle = st->clock->monotonic() - st->lastPulse;
      if (idle < st->stall) {
        arm(st, st->stall - idle);
        return;
      }
      st->ended = true;
    }
    st->cancel(errors::kNoProgress);
  }
};

}  // namespace

Watchdog prepareWatchdog(const alpha::Context& ctx, alpha::Clock& clock, alpha::Clock::Duration stall) {
  auto derived = withCancelCause(ctx);
  auto st = std::make_shared<WatchdogState>();
  st->clock = &clock;
  st->stall = stall;
  st->cancel = derived.cancel;
  {
    std::lock_guard lock(st->mu);
    st->lastPulse = clock.monotonic();
    WatchdogState::arm(st, stall);
  }
  // However the context ends, the timer goes with it. The state stays alive through
  // this callback until then.
  afterFunc(derived.context, [st] {
    Timer t;
    {
      std::lock_guard lock(st->mu);
      st->ended = true;
      t = st->timer;
    }
    t.stop();
  });
  Watchdog w;
  w.context = derived.context;
  std::weak_ptr<WatchdogState> weak = st;
  w.pulse = [weak] {
    auto s = weak.lock();
    if (!s) return;
    std::lock_guard lock(s->mu);
    if (!s->ended) s->lastPulse = s->clock->monotonic();
  };
  auto cancel = derived.cancel;
  w.stop = [cancel] { cancel(nullptr); };
  return w;
}

Watchdog Installer::prepareWatchdog(const alpha::Context& ctx, alpha::Clock::Duration stall) {
  return alphaplan::prepareWatchdog(ctx, Clock, stall);
}

Error Installer::underWatchdog(const alpha::Context& ctx, alpha::Clock::Duration stall,
                               const std::function<Error(const Watchdog&)>& body) {
  Watchdog watchdog = prepareWatchdog(ctx, stall);
  struct Restore {
    Installer& in;
    alpha::Context saved;
    const Watchdog& watchdog;
    ~Restore() {
      in.Context = saved;
      watchdog.stop();
    }
  } restore{*this, Context, watchdog};
  Context = watchdog.context;

  Error err = body(watchdog);
  // Read before the stop, which ends the context without a cause of its own.
  if (watchdog.context.done()) err = watchdog.context.cause();
  return err;
}

// ---- retry delay ----

alpha::Clock::Duration backoffDelay(int attempt) {
  int shift = std::clamp(attempt, 0, 5);
  return std::chrono::seconds(1LL << shift);
}

Error Installer::backoff(const alpha::Context& ctx, int attempt) {
  if (ctx.done()) return ctx.cause();
  return sleep(ctx, Clock, backoffDelay(attempt));
}

// ---- opening ----

namespace {

bool isSeparator(char c) {
#ifdef _WIN32
  return c == '\\' || c == '/';
#else
  return c == '/';
#endif
}

// Length of the volume root at the start of an absolute, cleaned path: "/" on POSIX;
// "C:\", "\\?\C:\", "\\server\share\" or "\\?\UNC\server\share\" on Windows.
std::size_t volumeRootLength(std::string_view p) {
#ifdef _WIN32
  auto afterComponents = [&](std::size_t from, int count) {
    std::size_t i = from;
    for (int k = 0; k < count; ++k) {
      while (i < p.size() && !isSeparator(p[i])) ++i;
      if (i < p.size()) ++i;
    }
    return i;
  };
  std::string_view rest = p;
  std::size_t prefix = 0;
  if (rest.starts_with("\\\\?\\") || rest.starts_with("\\\\.\\")) {
    prefix = 4;
    rest.remove_prefix(4);
    if (rest.size() >= 4 && (rest.substr(0, 4) == "UNC\\" || rest.substr(0, 4) == "unc\\")) {
      return afterComponents(prefix + 4, 2);
    }
  } else if (rest.size() >= 2 && isSeparator(rest[0]) && isSeparator(rest[1])) {
    return afterComponents(2, 2);
  }
  if (rest.size() >= 2 && rest[1] == ':') {
    return prefix + ((rest.size() >= 3 && isSeparator(rest[2])) ? 3 : 2);
  }
  return prefix;
#else
  return p.starts_with('/') ? 1 : 0;
#endif
}

// The lexical parent of an absolute path; the volume root is its own parent.
std::string parentOf(const std::string& p) {
  std::size_t root = volumeRootLength(p);
  if (root == 0) return p;
  std::size_t cut = p.size();
  while (cut > root && isSeparator(p[cut - 1])) --cut;   // trailing separators
  while (cut > root && !isSeparator(p[cut - 1])) --cut;  // the last name
  while (cut > root && isSeparator(p[cut - 1])) --cut;   // the separators before it
  return p.substr(0, cut);
}

// Refuses a folder one of whose elements, up to the volume root, is not a plain folder.
Error checkAncestors(platform::Env& env, std::string_view dir) {
  auto abs = env.absolutePath(dir);
  if (!abs) return abs.error();
  std::string p = *abs;
  for (int guard = 0; guard < 4096; ++guard) {
    auto info = env.lstat(p);
    if (!info) return info.error();
    if (!info->isDirectory() || info->kind == platform::FileKind::Symlink || info->reparsePoint ||
        (info->attributes & platform::kAttrReparsePoint) != 0) {
      return errorf("%w: %s no es una carpeta simple", errors::kRejected, p);
    }
    std::string parent = parentOf(p);
    if (parent == p) return nullptr;
    p = std::move(parent);
  }
  return errorf("%w: ruta demasiado profunda", errors::kRejected);
}

// A bare https origin: scheme + "://" + host[:port], nothing more.
std::optional<std::string> bareOrigin(std::string_view raw) {
  if (raw.find('#') != std::string_view::npos) return std::nullopt;
  auto u = parseURL(raw);
  if (!u) return std::nullopt;
  if (u->Scheme != "https" || u->Host.empty() || !u->Opaque.empty() || u->User.has_value()) return std::nullopt;
  if (!u->Path.empty() || !u->RawPath.empty() || !u->RawQuery.empty() || u->ForceQuery) return std::nullopt;
  if (!u->Fragment.empty() || !u->RawFragment.empty()) return std::nullopt;
  return u->Scheme + "://" + u->Host;
}

}  // namespace

Installer::Installer(platform::Env& env) : Installer(env, nullptr, nullptr) {}

Installer::Installer(platform::Env& env, platform::RootPtr root, std::shared_ptr<HTTPDoer> http)
    : Env(env), Root(std::move(root)), HTTP(std::move(http)), Clock(env.clock()) {}

Result<InstallerPtr> OpenSlotInstaller(platform::Env& env, std::string_view dir, std::span<const uint8_t> publicKey,
                                       const std::vector<std::string>& origins, PathPredicate allow,
                                       const UpdateHTTPOptions& httpOptions) {
  if (Error err = checkAncestors(env, dir)) return fail(err);
  auto root = env.openRoot(dir);
  if (!root) return fail(root.error());
  auto http = env.newUpdateHTTP(httpOptions);
  if (!http) {
    // Nothing was read or written through the folder: its closing has nothing to report
    // that would matter beside the client's failure.
    ignoreError((*root)->close());
    return fail(http.error());
  }
  auto inst = std::make_unique<Installer>(env, std::move(*root), std::move(*http));
  inst->Public.assign(publicKey.begin(), publicKey.end());
  inst->Allow = std::move(allow);
  // On the failures below the Installer is dropped unused; the failure that stopped the
  // opening is the one to report, not its closing.
  for (const auto& entry : origins) {
    auto o = bareOrigin(entry);
    if (!o) {
      ignoreError(inst->Close());
      return fail(errorf("%w: origen invalido %q", errors::kRejected, entry));
    }
    inst->Origins.insert(std::move(*o));
  }
  auto info = inst->checkedStat(".update");
  if (!info) {
    ignoreError(inst->Close());
    return fail(info.error());
  }
  if (Error err = inst->Root->mkdirAll(".update", 0700)) {
    ignoreError(inst->Close());
    return fail(err);
  }
  return inst;
}

Error Installer::Close() {
  if (!Root) return nullptr;
  return Root->close();
}

Result<uint64_t> Installer::availableBytes() {
  if (!Root) return fail(errorf("%w: sin carpeta de instalacion", errors::kRejected));
  return Env.availableBytes(Root->path());
}

bool Installer::origin(std::string_view url) const {
  // A catalog names an origin for each of its files, nearly always in the plain shape;
  // that shape's origin is its own prefix, with no parse.
  if (std::string_view plain = plainURLOrigin(url); !plain.empty()) return Origins.contains(std::string(plain));
  if (url.find('#') != std::string_view::npos) return false;
  auto u = parseURL(url);
  if (!u) return false;
  if (u->Scheme != "https" || u->User.has_value() || !u->RawQuery.empty() || u->ForceQuery || !u->Fragment.empty() ||
      !u->Opaque.empty()) {
    return false;
  }
  return Origins.contains(u->Scheme + "://" + u->Host);
}

bool Installer::allowed(std::string_view path) const { return SafePath(path) && Allow && Allow(path); }

// ---- download of one document ----

Result<Bytes> Installer::fetch(const alpha::Context& ctx, std::string_view url, int64_t limit,
                               alpha::Clock::Duration timeout) {
  if (!origin(url)) return fail(errorf("%w: origen no permitido: %s", errors::kRejected, url));
  if (!HTTP) return fail(errorf("%w: sin cliente HTTP", errors::kRejected));
  auto timed = withTimeout(ctx, Clock, timeout);
  struct Release {
    CancelFunc cancel;
    ~Release() { cancel(); }
  } release{timed.cancel};

  HTTPRequest req;
  req.Method = "GET";
  req.URL = std::string(url);
  req.Header = {{"Cache-Control", "no-cache"}};
  auto resp = HTTP->Do(timed.context, req);
  if (!resp) return fail(errorf("%w: %s: %w", errors::kRejected, url, resp.error()));
  // The body is closed on every way out. A failed close of a body whose bytes were
  // already refused or taken whole changes nothing for the caller.
  if (resp->StatusCode != 200) {
    ignoreError(resp->Body->close());
    return fail(errorf("%w: %s: estado %d", errors::kRejected, url, resp->StatusCode));
  }
  const uint64_t cap = static_cast<uint64_t>(std::max<int64_t>(limit, 0)) + 1;
  Bytes out;
  if (resp->ContentLength >= 0 && static_cast<uint64_t>(resp->ContentLength) < cap) {
    out.reserve(static_cast<std::size_t>(resp->ContentLength));
  }
  constexpr std::size_t kPiece = 64 * 1024;
  while (out.size() < cap) {
    std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(kPiece, cap - out.size()));
    std::size_t at = out.size();
    out.resize(at + want);
    auto n = resp->Body->read(std::span<uint8_t>(out.data() + at, want));
    if (!n) {
      ignoreError(resp->Body->close());
      return fail(errorf("%w: %s: %w", errors::kRejected, url, n.error()));
    }
    out.resize(at + *n);
    if (*n == 0) break;
  }
  ignoreError(resp->Body->close());
  if (out.size() > static_cast<uint64_t>(limit)) {
    return fail(errorf("%w: %s: mas de %d bytes", errors::kRejected, url, limit));
  }
  return out;
}

}  // namespace alpha::alphaplan
