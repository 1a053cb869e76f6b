// Fresh installation from signed packs. Every file is created new and checked against
// its digest as it is written; the only state that moves is .update/fresh.json, whose
// list of finished packs grows until the install completes.
#include "alphaplan/fresh.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "alphaplan/files.h"
#include "alphaplan/installer.h"
#include "alphaplan/measurements.h"
#include "alphaplan/pack_reader.h"
#include "alphaplan/slot_commit.h"
#include "alphaplan/slot_files.h"
#include "alphaplan/slot_plan.h"
#include "base/format.h"
#include "base/text.h"
#include "base/thread.h"
#include "crypto/sha256.h"
#include "platform/root.h"

namespace alpha::errors {

const Error kInvalidPack = Error::make("paquete invalido");
const Error kCatalogDownload = Error::make("no se pudo descargar el catalogo");
const Error kFreshFolder = Error::make("la instalacion nueva necesita una carpeta vacia con el launcher y alpha.ini");
const Error kNoSpace = Error::make("espacio insuficiente para preparar la actualizacion");

}  // namespace alpha::errors

namespace alpha::alphaplan {

namespace {

using namespace std::chrono_literals;

constexpr alpha::Clock::Duration kManifestTimeout = 600s;
constexpr alpha::Clock::Duration kStallPeriod = 600s;
constexpr alpha::Clock::Duration kSaveEvery = 30s;
// Read-ahead in front of the decompressor: the archive file is read in large blocks.
constexpr std::size_t kArchiveBuffer = 1048576;
// A download is written to its file in pieces of this size, whatever the pieces the
// connection delivers.
constexpr std::size_t kDownloadBuffer = 1048576;
constexpr std::size_t kCheckBuffer = 1048576;
// Entries up to this size are read whole from the archive and handed to the pack's
// writers, so that the flushes of many small files overlap instead of following one
// another; larger entries are streamed by the reading thread itself.
constexpr int64_t kBufferedEntry = 4 * 1048576;
// Bytes of read entries waiting for or being written, per pack.
constexpr std::size_t kBufferedBytes = 16 * 1048576;
// Files of one pack written (and flushed) at the same time.
constexpr std::size_t kPackWriters = 8;
// One archive never holds more contents than a release has files. Each entry costs a
// remembered name, and a small compressed pack could otherwise announce millions.
constexpr std::size_t kMaxPackEntries = kMaxFiles;

// A body that ended before the pack's size: the connection dropped, worth another try.
const Error kShortPack = Error::make("fin inesperado de los datos");

std::string partPath(std::string_view sha256) {
  std::string p(kPacksFolder);
  p += '/';
  p += sha256;
  p += ".part";
  return p;
}

// The folder part of a relative path ("." when there is none).
std::string_view folderOf(std::string_view path) {
  std::size_t cut = path.rfind('/');
  return cut == std::string_view::npos ? std::string_view(".") : path.substr(0, cut);
}

std::string_view shortDigest(std::string_view sha256) { return sha256.substr(0, 12); }

// What the Root refuses while resolving a path is a folder the engine must not touch.
Error confined(Error err) {
  if (is(err, platform::kRefusedPath) || is(err, platform::kNotAFolder) || is(err, platform::kNotAFile)) {
    return errorf("%w: %w", errors::kRejected, err);
  }
  return err;
}

// Closes a response body on every way out of a download; a body that was refused or
// read to its end has nothing left to report.
struct bodyCloser {
  ReadCloser* body;
  ~bodyCloser() {
    if (body != nullptr) ignoreError(body->close());
  }
};

// Closes a file that was only read, on every way out.
struct readCloser {
  platform::File* file;
  ~readCloser() {
    if (file != nullptr) closeReader(*file);
  }
};

// Reads src in blocks of a fixed size and hands them out in whatever pieces are asked.
class bufferedReader final : public Reader {
 public:
  bufferedReader(Reader& src, std::size_t size) : src_(&src), buf_(new uint8_t[size]), size_(size) {}

  Result<std::size_t> read(std::span<uint8_t> out) override {
    if (out.empty()) return 0;
    if (at_ == end_) {
      auto n = src_->read(std::span<uint8_t>(buf_.get(), size_));
      if (!n) return n;
      at_ = 0;
      end_ = *n;
      if (end_ == 0) return 0;
    }
    const std::size_t n = std::min(out.size(), end_ - at_);
    std::copy_n(buf_.get() + at_, n, out.data());
    at_ += n;
    return n;
  }

 private:
  Reader* src_;
  std::unique_ptr<uint8_t[]> buf_;
  std::size_t size_;
  std::size_t at_ = 0;
  std::size_t end_ = 0;
};

// The data of one archive entry. A failure to read it (a damaged stream, an archive that
// ends inside the entry) is the archive's fault, not the disk's.
class entryReader final : public Reader {
 public:
  explicit entryReader(Reader& data) : data_(&data) {}
  Result<std::size_t> read(std::span<uint8_t> out) override {
    auto n = data_->read(out);
    if (!n) return fail(join(errors::kInvalidPack, n.error()));
    return n;
  }

 private:
  Reader* data_;
};

// The bytes of one entry read whole. Left uninitialised until read into: clearing them
// first would cost as much as copying them.
struct heldBytes {
  explicit heldBytes(std::size_t n) : bytes(new uint8_t[n]), size(n) {}
  std::unique_ptr<uint8_t[]> bytes;
  std::size_t size;
};

// The bytes of one entry read whole, as a source for its first copy.
class heldReader final : public Reader {
 public:
  explicit heldReader(std::span<const uint8_t> data) : data_(data) {}
  Result<std::size_t> read(std::span<uint8_t> out) override {
    const std::size_t n = std::min(out.size(), data_.size() - at_);
    std::copy_n(data_.data() + at_, n, out.data());
    at_ += n;
    return n;
  }

 private:
  std::span<const uint8_t> data_;
  std::size_t at_ = 0;
};

// The writers of one pack's extraction: up to kPackWriters threads that run
// extractObject for entries the reading thread has read whole. The held bytes are
// bounded by kBufferedBytes (an entry larger than the bound is still taken when nothing
// else is held). Destroying it waits for every queued entry.
class entryWriters {
 public:
  entryWriters(Installer& in, const Context& ctx, freshTargets& targets, touchedFolders& touched,
               const PackRecord& record, const std::function<void()>& pulse)
      : in_(in), ctx_(ctx), targets_(targets), touched_(touched), record_(record), pulse_(pulse) {
    threads_.reserve(kPackWriters);
  }
  entryWriters(const entryWriters&) = delete;
  entryWriters& operator=(const entryWriters&) = delete;
  ~entryWriters() { ignoreError(wait()); }

  // Queues the writing of data to the files of group, waiting while too much is held.
  // Once a queued entry failed nothing more is queued and that first failure is
  // returned.
  Error submit(heldBytes data, const std::vector<const File*>& group) {
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return failed_ || held_ == 0 || held_ + data.size <= kBufferedBytes; });
    if (failed_) return failed_;
    held_ += data.size;
    queue_.push_back(job{std::move(data), &group});
    if (idle_ == 0 && threads_.size() < kPackWriters) {
      try {
        threads_.emplace_back([this] { run(); });
      } catch (const std::system_error&) {
        // Without a thread of its own the entry is written by the threads already
        // running, or below by this one.
        if (threads_.empty()) {
          job j = std::move(queue_.front());
          queue_.pop_front();
          lock.unlock();
          write(j);
          lock.lock();
          return failed_;
        }
      }
    } else {
      work_.notify_one();
    }
    return nullptr;
  }

  // Waits until every queued entry is written; the first failure, or null.
  Error wait() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    work_.notify_all();
    threads_.clear();
    std::lock_guard lock(mu_);
    return failed_;
  }

 private:
  struct job {
    heldBytes data;
    const std::vector<const File*>* group;
  };

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      work_.wait(lock, [&] { return !queue_.empty() || closing_; });
      --idle_;
      if (queue_.empty()) return;
      job j = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      write(j);
      lock.lock();
    }
  }

  // Writes one entry; the first failure is kept, and the rest of the queue dropped.
  void write(job& j) {
    Error err;
    if (!failed()) {
      heldReader held(std::span<const uint8_t>(j.data.bytes.get(), j.data.size));
      pulsingReader data(held, pulse_);
      err = extractObject(in_, ctx_, data, *j.group, targets_, touched_, record_);
    }
    std::lock_guard lock(mu_);
    held_ -= j.data.size;
    if (err && !failed_) {
      failed_ = err;
      for (const job& dropped : queue_) held_ -= dropped.data.size;
      queue_.clear();
    }
    room_.notify_all();
  }

  bool failed() {
    std::lock_guard lock(mu_);
    return static_cast<bool>(failed_);
  }

  Installer& in_;
  const Context& ctx_;
  freshTargets& targets_;
  touchedFolders& touched_;
  const PackRecord& record_;
  const std::function<void()>& pulse_;
  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable room_;
  std::deque<job> queue_;
  std::size_t held_ = 0;
  std::size_t idle_ = 0;
  bool closing_ = false;
  Error failed_;
  std::vector<JoiningThread> threads_;
};

// The body of InstallFromOrigin once the folder is known to need it; ctx is the
// watchdog's context, installed as the Installer's.
Error freshInstall(Installer& in, const Context& ctx, std::string_view manifestURL, std::optional<freshState> fresh,
                   const std::function<void()>& pulse) {
  slotPhase(in, "instalacion");
  auto envelope = in.fetch(ctx, manifestURL, Installer::kManifestLimit, kManifestTimeout);
  // The player is told only that the catalog could not be had; an origin's answer is
  // never echoed.
  if (!envelope) return errors::kCatalogDownload;
  Manifest manifest;
  auto anchored = slotCatalog(in, *envelope, true, manifest);
  if (!anchored) return anchored.error();
  const Anchor release = *anchored;
  if (Error err = admitAnchor(in, release)) return err;

  measurementCache cache = loadMeasurements(in, kMeasurementsFile, kMeasurementsPrefix);
  // What was written for an earlier release at a path this one drops would stay
  // behind, owned by no release: the slot update would take it for the player's file
  // and refuse any later release that brings the path back. It goes before the state
  // names the new release, so an interruption here repeats it.
  if (fresh && fresh->Anchor != release) {
    if (Error err = freshDropStale(in, cache, manifest)) return err;
  }

  // A resumed install keeps its list even for another release: a pack is known by its
  // digest, so one finished before holds the same contents now.
  freshState state = fresh ? std::move(*fresh) : freshState{};
  state.Schema = kFreshSchema;
  state.Anchor = release;
  if (Error err = in.json(kFreshFile, state)) return err;
  if (auto index = packIndexFor(in, ctx, manifestURL, release.Sequence, release.Digest)) {
    if (Error err = installPacks(in, ctx, *index, state, cache, pulse, manifest)) {
      return join(err, saveMeasurements(in, kMeasurementsFile, cache));
    }
  }
  if (Error err = saveMeasurements(in, kMeasurementsFile, cache)) return err;
  if (Error err = slotRemoveTree(in, kPacksFolder)) return err;
  if (Error err = in.write(kBaseCatalogFile, *envelope)) return err;
  state.Complete = true;
  state.Done.clear();
  return in.json(kFreshFile, state);
}

}  // namespace

// ---- state ----

Result<std::optional<freshState>> readFresh(Installer& in) {
  auto data = in.signedManifest(kFreshFile);
  if (!data) {
    if (isNotExist(data.error())) return std::optional<freshState>{};
    if (in.Context.done() || is(data.error(), errors::kRejected)) return fail(data.error());
    return fail(errorf("%w: %s: %w", errors::kRejected, kFreshFile, data.error()));
  }
  freshState state;
  // The list is bounded while it is read: a huge local file is refused before it is
  // built in memory.
  if (Error err = json::decode(*data, state, json::maxElements(kMaxFreshDone))) return fail(rejectedJSON(err));
  if (state.Schema != kFreshSchema || !validAnchor(state.Anchor) || state.Done.size() > kMaxFreshDone) {
    return fail(errorf("%w: %s: esquema, ancla o lista de paquetes invalidos", errors::kRejected, kFreshFile));
  }
  for (const std::string& sha : state.Done) {
    if (!isDigestHex(sha)) return fail(errorf("%w: %s: paquete %q", errors::kRejected, kFreshFile, sha));
  }
  return std::optional<freshState>(std::move(state));
}

Error freshFolder(Installer& in) {
  auto names = in.Root->list(".");
  if (!names) return confined(names.error());
  for (const std::string& name : *names) {
    const std::string lower = asciiLowerText(name);
    if (lower != "nimbarocaalpha.exe" && lower != "alpha.ini" && lower != ".update") {
      return errorf("%w: sobra %q", errors::kFreshFolder, name);
    }
  }
  return {};
}

// ---- targets ----

bool freshTargets::hasDir(std::string_view folder) {
  std::lock_guard lock(mu_);
  return dirs_.contains(folder);
}

void freshTargets::addDir(std::string_view folder) {
  std::lock_guard lock(mu_);
  dirs_.emplace(folder);
}

void buildTargets(freshTargets& targets, const Manifest& m) {
  for (const File& f : m.Files) targets.files[f.SHA256].push_back(&f);
}

Error freshDropStale(Installer& in, measurementCache& cache, const Manifest& manifest) {
  std::unordered_set<std::string_view> listed;
  for (const File& f : manifest.Files) listed.insert(f.Path);
  std::vector<std::string> stale;
  for (const auto& [key, m] : cache.entries) {
    if (key.starts_with("./") && !listed.contains(std::string_view(key).substr(2))) stale.push_back(key);
  }
  touchedFolders removed;
  for (const std::string& key : stale) {
    const measurement& m = cache.entries.find(key)->second;
    const std::string_view path = std::string_view(key).substr(2);
    // The install records what it wrote, never trusted, with the fingerprint of the
    // file it created; a file that no longer has it was replaced or changed since.
    bool ours = false;
    if (!m.Trusted && !m.Fingerprint.empty() && in.allowed(path) && !isLauncherPath(path) &&
        asciiLowerText(path) != "alpha.ini") {
      auto opened = in.slotOpen(key);
      if (opened) {
        ours = fileFingerprint(**opened) == m.Fingerprint;
        closeReader(**opened);
      } else if (!isNotExist(opened.error()) && !is(opened.error(), errors::kRejected)) {
        return opened.error();
      }
    }
    if (ours) {
      if (Error err = in.slotRemove(key)) return err;
      removed.changed(key);
    }
    cache.forget(key);
  }
  return removed.sync(in);
}

// ---- the pack workers ----

Error installPacks(Installer& in, const Context& ctx, const packIndex& index, freshState& state,
                   measurementCache& cache, const std::function<void()>& pulse, const Manifest& manifest) {
  freshTargets targets;
  buildTargets(targets, manifest);

  uint64_t needFiles = 0;
  for (const File& f : manifest.Files) {
    if (!cache.entries.contains("./" + f.Path)) needFiles += static_cast<uint64_t>(f.Size);
  }

  const std::unordered_set<std::string_view> finished(state.Done.begin(), state.Done.end());
  std::vector<const pack*> pending;
  int64_t total = 0;
  int64_t largest = 0;
  for (const pack& p : index.Packs) {
    if (finished.contains(p.SHA256)) continue;
    pending.push_back(&p);
    total += p.Size;
    largest = std::max(largest, p.Size);
  }
  if (pending.empty()) return {};

  const int workers = std::min(stageWorkers(in), static_cast<int>(pending.size()));
  const uint64_t need =
      needFiles + static_cast<uint64_t>(largest) * static_cast<uint64_t>(workers) + kFreshSpaceReserve;
  auto space = in.availableBytes();
  if (!space) return join(errors::kNoSpace, space.error());
  if (*space < need) return errorf("%w: hacen falta %d bytes y hay %d", errors::kNoSpace, need, *space);

  if (Error err = in.slotParents(std::string(kPacksFolder) + "/-")) return err;
  slotPhase(in, "paquetes");

  auto run = withCancelCause(ctx);
  struct Release {
    CancelCauseFunc cancel;
    ~Release() { cancel(nullptr); }
  } release{run.cancel};

  // One lock for the byte counter, the state with its file, and the cache.
  std::mutex mu;
  int64_t bytesDone = 0;
  alpha::Clock::Instant lastSave = in.Clock.monotonic();
  std::unordered_set<std::string_view> inIndex;
  for (const pack& p : index.Packs) inIndex.insert(p.SHA256);

  const PackProgress progress = [&](int64_t n) {
    if (pulse) pulse();
    std::lock_guard lock(mu);
    bytesDone += n;
    if (in.InstallProgress) in.InstallProgress(std::clamp<int64_t>(bytesDone, 0, total), total);
  };
  const PackRecord record = [&](std::string_view target, std::string_view fp, std::string_view sha256) {
    if (fp.empty()) return;
    measurement m{std::string(fp), std::string(sha256), false};
    std::lock_guard lock(mu);
    auto it = cache.entries.find(target);
    if (it == cache.entries.end()) {
      cache.entries.emplace(std::string(target), std::move(m));
      cache.dirty = true;
    } else if (it->second != m) {
      it->second = std::move(m);
      cache.dirty = true;
    }
  };
  auto markDone = [&](const pack& p) -> Error {
    std::lock_guard lock(mu);
    if (state.Done.size() >= kMaxFreshDone) {
      // Resumed across releases, the list could outgrow what fresh.json may hold and
      // leave a state no start could read again. Only this index's packs are still
      // worth remembering.
      std::erase_if(state.Done, [&](const std::string& sha) { return !inIndex.contains(sha); });
    }
    state.Done.push_back(p.SHA256);
    if (Error err = in.json(kFreshFile, state)) return err;
    const alpha::Clock::Instant now = in.Clock.monotonic();
    if (now - lastSave < kSaveEvery) return {};
    lastSave = now;
    return saveMeasurements(in, kMeasurementsFile, cache);
  };

  if (in.InstallProgress) in.InstallProgress(0, total);

  std::atomic<std::size_t> taken{0};
  auto work = [&] {
    while (true) {
      const std::size_t k = taken.fetch_add(1);
      if (k >= pending.size() || run.context.done()) return;
      const pack& p = *pending[k];
      // The failure is returned as it is: the player is told what it says first.
      if (Error err = installPack(in, run.context, p, targets, progress, record, pulse)) {
        run.cancel(err);
        return;
      }
      if (Error err = markDone(p)) {
        run.cancel(err);
        return;
      }
    }
  };

  std::vector<JoiningThread> pool;
  pool.reserve(static_cast<std::size_t>(workers));
  for (int started = 0; started < workers; ++started) {
    try {
      pool.emplace_back(work);
    } catch (const std::system_error& e) {
      // The workers already running stop at their next pack.
      run.cancel(errorf("paquetes: no se pudo iniciar un trabajador: %s", e.what()));
      break;
    }
  }
  pool.clear();
  return run.context.cause();
}

Error installPack(Installer& in, const Context& ctx, const pack& p, freshTargets& targets, const PackProgress& progress,
                  const PackRecord& record, const std::function<void()>& pulse) {
  const std::string part = partPath(p.SHA256);
  touchedFolders touched;
  Error err = fetchPack(in, ctx, p, progress, part, pulse);
  if (!err) err = extractPack(in, ctx, part, targets, touched, record, pulse);
  if (ctx.done()) return ctx.cause();
  if (!err || is(err, errors::kInvalidPack)) {
    // A skipped pack's files are fetched one by one by the next slot update.
    if (err) slotPhase(in, "paquete-omitido:" + std::string(shortDigest(p.SHA256)));
    // The pack is marked done once this returns: the files it wrote (also those of a
    // skipped pack, which the slot update then trusts by their records) must be in
    // their folders for good by then, or a power cut could leave the pack done and its
    // files gone.
    if (Error synced = touched.sync(in)) return synced;
    return in.slotRemove(part);
  }
  if (isRetryable(err)) return join(errors::kCatalogDownload, err);
  return err;
}

Error fetchPack(Installer& in, const Context& ctx, const pack& p, const PackProgress& progress, std::string_view part,
                const std::function<void()>& pulse) {
  int64_t counted = 0;
  const PackProgress count = [&](int64_t n) {
    counted += n;
    progress(n);
  };
  auto info = in.slotStat(part);
  if (!info) return info.error();
  if (*info && (*info)->size > 0 && static_cast<int64_t>((*info)->size) <= p.Size) {
    count(static_cast<int64_t>((*info)->size));
  }

  bool fetchedAgain = false;
  for (int attempt = 0;; ++attempt) {
    if (Error err = fetchPackOnce(in, ctx, p, count, part)) {
      if (ctx.done()) return ctx.cause();
      if (!isRetryable(err) || attempt + 1 >= kPackAttempts) return err;
      if (Error waited = in.backoff(ctx, attempt)) return waited;
      continue;
    }
    Error checked = checkPack(in, ctx, part, p.SHA256, p.Size, pulse);
    if (!is(checked, errors::kInvalidPack) || fetchedAgain || attempt + 1 >= kPackAttempts) return checked;
    // A damaged download (or a damaged start kept from before) is fetched once more,
    // whole.
    fetchedAgain = true;
    count(-counted);
    if (Error err = in.slotRemove(part)) return err;
  }
}

Error fetchPackOnce(Installer& in, const Context& ctx, const pack& p, const PackProgress& progress,
                    std::string_view part) {
  auto info = in.slotStat(part);
  if (!info) return info.error();
  int64_t have = *info ? static_cast<int64_t>((*info)->size) : 0;
  if (have > p.Size) {
    if (Error err = in.slotRemove(part)) return err;
    have = 0;
  }
  if (have == p.Size) return {};

  if (!in.HTTP) return errorf("%w: sin cliente HTTP", errors::kRejected);
  HTTPRequest req;
  req.Method = "GET";
  req.URL = p.URL;
  // The bytes must arrive exactly as the index's digest covers them.
  req.Header = {{"Accept-Encoding", "identity"}};
  if (have > 0) req.Header.push_back({"Range", format("bytes=%d-", have)});
  auto resp = in.HTTP->Do(ctx, req);
  if (!resp) return retryable(resp.error());
  bodyCloser closer{resp->Body.get()};

  const int status = resp->StatusCode;
  bool append = false;
  if (status == 206 && have > 0 &&
      headerValue(resp->Header, "Content-Range") == format("bytes %d-%d/%d", have, p.Size - 1, p.Size)) {
    append = true;
  } else if (status == 200) {
    if (have > 0) {
      // The whole pack follows: what was counted of the old start goes back.
      progress(-have);
      have = 0;
    }
  } else if (status == 408 || status == 429 || (status >= 500 && status <= 599)) {
    return retryable(errorf("paquete http %d", status));
  } else {
    return join(errors::kInvalidPack, errorf("paquete http %d", status));
  }
  auto encoding = headerValue(resp->Header, "Content-Encoding");
  if (resp->Uncompressed || (encoding && !encoding->empty())) {
    return errorf("%w: transferencia codificada %q", errors::kInvalidPack, encoding.value_or(""));
  }

  // A start that is not continued is replaced: the file is created again, empty.
  if (!append) {
    if (Error err = in.slotRemove(part)) return err;
  }
  auto opened = append ? in.Root->openAppend(part, 0600) : in.Root->createExclusive(part, 0600);
  if (!opened) return confined(opened.error());
  platform::File& file = **opened;
  if (Error err = singleLink(file)) {
    // Nothing was written through it.
    ignoreError(file.close());
    return err;
  }

  countingReader body(*resp->Body, progress);
  const uint64_t cap = static_cast<uint64_t>(p.Size - have) + 1;
  // The connection hands the body over in small pieces; they are gathered so that the
  // file is written in large blocks.
  std::vector<uint8_t> buf(static_cast<std::size_t>(std::min<uint64_t>(cap, kDownloadBuffer)));
  std::size_t filled = 0;
  uint64_t copied = 0;
  Error copyErr;
  while (copied < cap) {
    const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(buf.size() - filled, cap - copied - filled));
    auto n = body.read(std::span<uint8_t>(buf.data() + filled, want));
    if (!n) {
      copyErr = n.error();
    } else {
      filled += *n;
    }
    // What arrived before a failure is kept too: a next attempt continues after it.
    if (filled > 0 && (filled == buf.size() || !n || *n == 0 || copied + filled == cap)) {
      if (Error err = file.write(std::span<const uint8_t>(buf.data(), filled))) {
        if (!copyErr) copyErr = err;
        break;
      }
      copied += filled;
      filled = 0;
    }
    if (!n || *n == 0) break;
  }

  Error result;
  const int64_t got = have + static_cast<int64_t>(copied);
  if (copyErr) {
    result = retryable(copyErr);
  } else if (got > p.Size) {
    result = errorf("%w: mas de %d bytes", errors::kInvalidPack, p.Size);
  } else if (got < p.Size) {
    result = retryable(errorf("%w: %d de %d bytes", kShortPack, got, p.Size));
  }
  if (!copyErr) result = join(result, file.sync());
  return join(result, file.close());
}

Error checkPack(Installer& in, const Context& ctx, std::string_view part, std::string_view sha256, int64_t size,
                const std::function<void()>& pulse) {
  auto opened = in.slotOpen(part);
  if (!opened) return opened.error();
  readCloser closer{opened->get()};
  fileReader source(**opened);
  // The run's context: a sibling's failure stops this read too.
  cancelReader cancel(ctx, source);
  pulsingReader reader(cancel, pulse);
  const uint64_t cap = static_cast<uint64_t>(size) + 1;
  std::vector<uint8_t> buf(static_cast<std::size_t>(std::min<uint64_t>(cap, kCheckBuffer)));
  Sha256 hasher;
  uint64_t count = 0;
  while (count < cap) {
    const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(buf.size(), cap - count));
    auto n = reader.read(std::span<uint8_t>(buf.data(), want));
    if (!n) return ctx.done() ? ctx.cause() : n.error();
    if (*n == 0) break;
    hasher.update(std::span<const uint8_t>(buf.data(), *n));
    count += *n;
  }
  if (count != static_cast<uint64_t>(size) || hexEncode(hasher.finish()) != sha256) {
    return errorf("%w: %s: suma o tamano distintos del indice", errors::kInvalidPack, shortDigest(sha256));
  }
  return {};
}

// ---- extraction ----

namespace {

// The entries of one archive, each checked and then written: small ones by writers,
// larger ones here. Returns at the end of the archive or at the first failure.
Error extractEntries(Installer& in, const Context& ctx, tarReader& tar, freshTargets& targets, touchedFolders& touched,
                     const PackRecord& record, const std::function<void()>& pulse, entryWriters& writers) {
  std::unordered_set<std::string> seen;
  while (true) {
    auto next = tar.next();
    if (!next) {
      if (ctx.done()) return ctx.cause();
      return join(errors::kInvalidPack, next.error());
    }
    if (!*next) return {};
    if (ctx.done()) return ctx.cause();
    const tarEntry& entry = **next;
    if (!entry.regular() || !isDigestHex(entry.Name) || entry.Size < 0) {
      return errorf("%w: entrada %q de tipo %q", errors::kInvalidPack, entry.Name, std::string(1, entry.Type));
    }
    // No release holds a file this large; an unlisted one would otherwise be
    // decompressed to its end only to be skipped.
    if (entry.Size > kMaxAssetSize) {
      return errorf("%w: entrada %s de %d bytes", errors::kInvalidPack, entry.Name, entry.Size);
    }
    if (seen.size() >= kMaxPackEntries || !seen.insert(entry.Name).second) {
      return errorf("%w: entrada %s repetida o de mas", errors::kInvalidPack, entry.Name);
    }
    auto group = targets.files.find(entry.Name);
    if (group == targets.files.end()) continue;
    if (entry.Size != group->second.front()->Size) {
      return errorf("%w: entrada %s de %d bytes, el catalogo dice %d", errors::kInvalidPack, entry.Name, entry.Size,
                    group->second.front()->Size);
    }
    entryReader data(tar.data());
    if (entry.Size > kBufferedEntry) {
      pulsingReader written(data, pulse);
      if (Error err = extractObject(in, ctx, written, group->second, targets, touched, record)) return err;
      continue;
    }
    heldBytes held(static_cast<std::size_t>(entry.Size));
    std::size_t got = 0;
    while (got < held.size) {
      auto n = data.read(std::span<uint8_t>(held.bytes.get() + got, held.size - got));
      if (!n) return n.error();
      if (*n == 0) break;
      got += *n;
    }
    // The tar reader fails an entry cut short; this only guards that promise.
    if (got != held.size) return errorf("%w: entrada %s incompleta", errors::kInvalidPack, entry.Name);
    if (Error err = writers.submit(std::move(held), group->second)) return err;
  }
}

}  // namespace

Error extractPack(Installer& in, const Context& ctx, std::string_view part, freshTargets& targets,
                  touchedFolders& touched, const PackRecord& record, const std::function<void()>& pulse) {
  auto opened = in.slotOpen(part);
  if (!opened) return opened.error();
  readCloser closer{opened->get()};
  fileReader file(**opened);
  cancelReader cancel(ctx, file);
  bufferedReader buffered(cancel, kArchiveBuffer);
  gzipReader gzip(buffered);
  tarReader tar(gzip);

  // Every piece written is progress: a long extraction is no stall.
  entryWriters writers(in, ctx, targets, touched, record, pulse);
  Error err = extractEntries(in, ctx, tar, targets, touched, record, pulse, writers);
  // A writer's failure came from an entry before the one the reading stopped at.
  Error written = writers.wait();
  if (ctx.done()) return ctx.cause();
  return written ? written : err;
}

Error extractObject(Installer& in, const Context& ctx, Reader& entry, const std::vector<const File*>& group,
                    freshTargets& targets, touchedFolders& touched, const PackRecord& record) {
  const slotAsset asset{group.front()->SHA256, group.front()->Size};
  std::string first;
  for (const File* f : group) {
    auto writable = freshWritable(in, *f);
    if (!writable) return writable.error();
    if (!*writable) continue;
    const std::string target = "./" + f->Path;
    // Noted before anything is created: a folder made for a file that then fails is a
    // change of its parent all the same.
    touched.changed(target);
    touched.created(target);
    if (Error err = freshParents(in, targets, target)) return err;

    Result<std::string> fp = std::string();
    if (first.empty()) {
      fp = slotWriteAsset(in, ctx, target, entry, asset);
    } else {
      // The archive is read once; further copies come from the first file written.
      auto copy = in.slotOpen(first);
      if (!copy) return copy.error();
      fileReader source(**copy);
      fp = slotWriteAsset(in, ctx, target, source, asset);
      closeReader(**copy);
    }
    if (fp) {
      record(target, *fp, asset.SHA256);
      if (first.empty()) first = target;
      continue;
    }
    if (ctx.done()) return ctx.cause();
    Error err = fp.error();
    // Wrong bytes under the entry's name are the archive's fault.
    if (first.empty() && is(err, errors::kRejected)) err = join(errors::kInvalidPack, err);
    return join(err, in.slotRemove(target));
  }
  return {};
}

Result<bool> freshWritable(Installer& in, const File& file) {
  // The running launcher is never replaced by a fresh install.
  if (isLauncherPath(file.Path)) return false;
  const std::string target = "./" + file.Path;
  auto info = in.slotStat(target);
  if (!info) return fail(info.error());
  if (!*info) return true;
  // The player's configuration wins over the release's.
  if (asciiLowerText(file.Path) == "alpha.ini") return false;
  if (Error err = in.slotRemove(target)) return fail(err);
  return true;
}

Error freshParents(Installer& in, freshTargets& targets, std::string_view target) {
  const std::string_view folder = folderOf(target);
  if (targets.hasDir(folder)) return {};
  if (Error err = in.slotParents(target)) return err;
  targets.addDir(folder);
  return {};
}

// ---- entry ----

// The watchdog's context stands in as the Installer's for the whole install, so every
// download, checksum read and extraction ends when the install stalls; whatever ended
// that context decides the result.
Error Installer::InstallFromOrigin(const alpha::Context& ctx, std::string_view manifestURL) {
  if (!origin(manifestURL)) return errors::kCatalogDownload;
  auto fresh = readFresh(*this);
  if (!fresh) return fresh.error();
  if (*fresh && (*fresh)->Complete) return {};
  auto current = slotCurrent(*this);
  if (!current) return current.error();
  if (*current) return {};
  auto journal = slotReadJournal(*this);
  if (!journal) return join(errors::kRejected, journal.error());
  if (*journal) return errorf("%w: transaccion %s pendiente de recuperar", errors::kRejected, (*journal)->ID);
  if (!*fresh) {
    // A kit carries its base catalog; the slot update starts from it.
    auto base = slotStat(kBaseCatalogFile);
    if (!base) return base.error();
    if (*base) return {};
    if (Error err = freshFolder(*this)) return err;
  }

  return underWatchdog(ctx, kStallPeriod, [&](const Watchdog& watchdog) {
    return freshInstall(*this, watchdog.context, manifestURL, std::move(*fresh), watchdog.pulse);
  });
}

}  // namespace alpha::alphaplan
