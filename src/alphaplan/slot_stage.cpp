// Staging: the new content of every changed file is downloaded (or, for a rollback,
// copied from an earlier backup tree) into the transaction's stage tree by a pool of
// workers, hashed on the way in and flushed, before anything live is touched.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "alphaplan/files.h"
#include "alphaplan/slot_files.h"
#include "alphaplan/slot_plan.h"
#include "base/format.h"
#include "base/thread.h"
#include "net/url.h"

namespace alpha::alphaplan {

namespace {

constexpr int kMaxStageWorkers = 8;
constexpr int kDefaultStageWorkers = 8;
// Attempts of one download: the first and three retries after 1, 2 and 4 seconds.
constexpr int kStageAttempts = 4;

// The folder part of a relative path ("." when there is none).
std::string_view folderOf(std::string_view path) {
  std::size_t cut = path.rfind('/');
  return cut == std::string_view::npos ? std::string_view(".") : path.substr(0, cut);
}

// What one worker reports for one staged file.
struct stageResult {
  std::size_t index = 0;
  std::string fp;
};

// The results of the workers, in completion order. The last worker to end closes it,
// so the collector sees every result the moment it is sent and learns of the end
// without waiting for any thread.
class resultQueue {
 public:
  explicit resultQueue(int producers) : producers_(producers) {}

  void send(stageResult r) {
    {
      std::lock_guard lock(mu_);
      items_.push_back(std::move(r));
    }
    cv_.notify_one();
  }
  // One producer has ended (n producers that will never start, for n > 1).
  void done(int n = 1) {
    bool closed = false;
    {
      std::lock_guard lock(mu_);
      producers_ -= n;
      closed = producers_ <= 0;
    }
    if (closed) cv_.notify_all();
  }
  // The next result; false once the queue is closed and empty.
  bool receive(stageResult& out) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !items_.empty() || producers_ <= 0; });
    if (items_.empty()) return false;
    out = std::move(items_.front());
    items_.pop_front();
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<stageResult> items_;
  int producers_;
};

// Closes a response body on every way out of a download.
struct bodyCloser {
  ReadCloser* body;
  // A body that was refused or read to its end has nothing left to report.
  ~bodyCloser() {
    if (body != nullptr) ignoreError(body->close());
  }
};

}  // namespace

int stageWorkers(const Installer& in) {
  if (in.StageWorkers == 0) return kDefaultStageWorkers;
  return std::clamp(in.StageWorkers, 1, kMaxStageWorkers);
}

Error slotStage(Installer& in, slotPlan& plan, const catalogIndex& next, const slotPlan* source, const Pulse& pulse) {
  auto staging = withCancelCause(in.Context);
  struct Release {
    CancelCauseFunc cancel;
    ~Release() { cancel(nullptr); }
  } release{staging.cancel};

  std::vector<std::size_t> positions;
  int64_t total = 0;
  std::set<std::string, std::less<>> folders;
  for (std::size_t i = 0; i < plan.Changes.size(); ++i) {
    const slotChange& c = plan.Changes[i];
    if (!c.New) continue;
    const std::string stagePath = plan.stage(c.Path);
    std::string_view folder = folderOf(stagePath);
    if (!folders.contains(folder)) {
      if (Error err = in.slotParents(stagePath)) return err;
      folders.emplace(folder);
    }
    positions.push_back(i);
    total += c.New->Size;
  }
  const int files = static_cast<int>(positions.size());
  if (in.FileProgress) in.FileProgress(0, files, 0, total);
  if (positions.empty()) return nullptr;

  const int workers = std::min(files, stageWorkers(in));
  std::atomic<std::size_t> taken{0};
  resultQueue results(workers);
  auto work = [&] {
    while (!staging.context.done()) {
      const std::size_t k = taken.fetch_add(1);
      if (k >= positions.size()) break;
      const std::size_t index = positions[k];
      const slotChange& c = plan.Changes[index];
      const File* file = lookup(next, c.Path);
      Result<std::string> fp = fail(errorf("%w: falta en el catalogo nuevo", errors::kRejected));
      if (file != nullptr) fp = slotStageFile(in, staging.context, plan.stage(c.Path), source, pulse, *file);
      if (!fp) {
        staging.cancel(errorf("stage %s: %w", c.Path, fp.error()));
        break;
      }
      results.send(stageResult{index, std::move(*fp)});
    }
    results.done();
  };

  std::vector<JoiningThread> pool;
  pool.reserve(static_cast<std::size_t>(workers));
  for (int started = 0; started < workers; ++started) {
    try {
      pool.emplace_back(work);
    } catch (const std::system_error& e) {
      // The workers already running stop at their next file; those never started
      // count as ended so the queue still closes.
      staging.cancel(errorf("stage: no se pudo iniciar un trabajador: %s", e.what()));
      results.done(workers - started);
      break;
    }
  }

  // Only this task touches the plan and the callbacks, as each result arrives.
  int finished = 0;
  int64_t done = 0;
  stageResult r;
  while (results.receive(r)) {
    slotChange& c = plan.Changes[r.index];
    c.Staged = std::move(r.fp);
    if (pulse) pulse();
    done += c.New->Size;
    if (in.Progress) in.Progress(done, total);
    ++finished;
    if (in.FileProgress) in.FileProgress(finished, files, done, total);
  }
  pool.clear();
  return staging.context.cause();
}

Result<std::string> slotStageFile(Installer& in, const Context& ctx, std::string_view stagePath, const slotPlan* source,
                                  const Pulse& pulse, const File& file) {
  const slotAsset expected{file.SHA256, file.Size};
  if (source != nullptr) {
    // A rollback copies from the earlier transaction's backups: a local file either is
    // there and right, or retrying will not make it so.
    auto from = in.slotOpen(source->backup(file.Path));
    if (!from) return fail(from.error());
    fileReader reader(**from);
    pulsingReader pulsing(reader, pulse);
    auto fp = slotWriteAsset(in, ctx, stagePath, pulsing, expected);
    closeReader(**from);
    return fp;
  }
  for (int attempt = 0;; ++attempt) {
    auto fp = slotStageObject(in, ctx, stagePath, pulse, file.Path, file.URL, file.Size, file.SHA256);
    if (fp) return fp;
    if (ctx.done()) return fail(ctx.cause());
    const Error& err = fp.error();
    if (!isRetryable(err) || attempt == kStageAttempts - 1) return fail(err);
    if (Error removed = in.slotRemove(stagePath)) return fail(join(err, removed));
    if (in.backoff(ctx, attempt)) return fail(ctx.cause());
  }
}

Result<std::string> slotStageObject(Installer& in, const Context& ctx, std::string_view stagePath, const Pulse& pulse,
                                    std::string_view catalogPath, std::string_view url, int64_t size,
                                    std::string_view digest) {
  if (!in.HTTP) return fail(errorf("%w: %s: sin cliente HTTP", errors::kRejected, catalogPath));
  if (auto u = parseURL(url); !u)
    return fail(errorf("%w: %s: url %q: %w", errors::kRejected, catalogPath, url, u.error()));
  HTTPRequest req;
  req.Method = "GET";
  req.URL = std::string(url);
  // The bytes must arrive exactly as catalogued: their length is checked before
  // anything is written, and their digest as they are.
  req.Header = {{"Accept-Encoding", "identity"}};

  auto resp = in.HTTP->Do(ctx, req);
  if (!resp) return fail(retryable(resp.error()));
  bodyCloser closer{resp->Body.get()};

  const int status = resp->StatusCode;
  if (status == 200) {
    auto encoding = headerValue(resp->Header, "Content-Encoding");
    if (resp->Uncompressed || (encoding && !encoding->empty())) {
      return fail(errorf("%w: %s: transferencia codificada %q", errors::kRejected, catalogPath, encoding.value_or("")));
    }
  } else if (status == 408 || status == 429 || (status >= 500 && status <= 599)) {
    return fail(retryable(errorf("objeto http %d", status)));
  } else {
    return fail(errorf("%w: objeto http %d", errors::kRejected, status));
  }
  if (resp->ContentLength >= 1 && resp->ContentLength != size) {
    return fail(errorf("%w: %s: se anuncian %d bytes, el catalogo dice %d", errors::kRejected, catalogPath,
                       resp->ContentLength, size));
  }
  pulsingReader body(*resp->Body, pulse);
  auto fp = slotWriteAsset(in, ctx, stagePath, body, slotAsset{std::string(digest), size});
  if (!fp) return fail(retryable(fp.error()));
  return fp;
}

}  // namespace alpha::alphaplan
