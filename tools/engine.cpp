// The commands of alpha-engine, each a small function over the Installer.
#include "tools/engine.h"

#include <chrono>
#include <ctime>
#include <map>

#include "alphaplan/paths.h"
#include "alphaplan/slot_commit.h"
#include "alphaplan/slot_plan.h"
#include "alphaplan/slot_retention.h"
#include "alphaplan/update.h"
#include "base/format.h"
#include "json/json.h"
#include "net/url.h"

namespace alpha::engine {

using alphaplan::Installer;
using alphaplan::slotPlan;

// ---- progress ----

namespace {

// The phase a fresh install reports once it starts downloading.
constexpr std::string_view kFreshInstallPhase = "instalacion";

constexpr auto kRedrawEvery = std::chrono::milliseconds(100);

// Which twentieth (5 % step, 0..20) of total done is.
int step(int64_t done, int64_t total) {
  if (total <= 0) return 20;
  if (done >= total) return 20;
  if (done <= 0) return 0;
  return static_cast<int>(done * 20 / total);
}

std::string megabytes(int64_t bytes) { return format("%.1f", static_cast<double>(bytes) / 1e6); }

}  // namespace

ProgressPrinter::ProgressPrinter(std::ostream& err, bool terminal, Clock& clock)
    : err_(err), terminal_(terminal), clock_(clock) {}

void ProgressPrinter::phase(std::string_view name) {
  std::lock_guard lock(mu_);
  finishLocked();
  phase_ = name;
  fileStep_ = byteStep_ = -1;
  lastDraw_.reset();
  err_ << "phase=" << name << "\n";
  err_.flush();
}

void ProgressPrinter::files(int done, int total, int64_t bytesDone, int64_t bytesTotal) {
  std::lock_guard lock(mu_);
  const bool last = done >= total;
  const std::string what = phase_.empty() ? std::string("files") : phase_;
  if (terminal_) {
    const Clock::Instant now = clock_.monotonic();
    if (!last && lastDraw_ && now - *lastDraw_ < kRedrawEvery) return;
    lastDraw_ = now;
    const int percent = bytesTotal > 0 ? static_cast<int>(bytesDone * 100 / bytesTotal) : (last ? 100 : 0);
    // "\x1b[K" clears what a longer earlier line left to the right.
    err_ << "\r" << what << ": " << done << "/" << total << " files, " << megabytes(bytesDone) << "/"
         << megabytes(bytesTotal) << " MB (" << percent << "%)\x1b[K";
    err_.flush();
    lineOpen_ = true;
    return;
  }
  const int f = step(done, total), b = step(bytesDone, bytesTotal);
  if (f <= fileStep_ && b <= byteStep_) return;
  fileStep_ = f;
  byteStep_ = b;
  err_ << what << " files=" << done << "/" << total << " bytes=" << bytesDone << "/" << bytesTotal << "\n";
  err_.flush();
}

void ProgressPrinter::bytes(int64_t done, int64_t total) {
  std::lock_guard lock(mu_);
  const bool last = done >= total;
  const std::string what = phase_.empty() ? std::string("bytes") : phase_;
  if (terminal_) {
    const Clock::Instant now = clock_.monotonic();
    if (!last && lastDraw_ && now - *lastDraw_ < kRedrawEvery) return;
    lastDraw_ = now;
    const int percent = total > 0 ? static_cast<int>(done * 100 / total) : 100;
    err_ << "\r" << what << ": " << megabytes(done) << "/" << megabytes(total) << " MB (" << percent << "%)\x1b[K";
    err_.flush();
    lineOpen_ = true;
    return;
  }
  const int b = step(done, total);
  if (b <= byteStep_) return;
  byteStep_ = b;
  err_ << what << " bytes=" << done << "/" << total << "\n";
  err_.flush();
}

void ProgressPrinter::finish() {
  std::lock_guard lock(mu_);
  finishLocked();
}

void ProgressPrinter::finishLocked() {
  if (!lineOpen_) return;
  err_ << "\n";
  err_.flush();
  lineOpen_ = false;
}

std::string originOf(std::string_view url) {
  auto u = parseURL(url);
  if (!u || u->Scheme != "https" || u->Hostname().empty()) return "";
  return u->Scheme + "://" + u->Host;
}

// ---- the Installer of one command ----

Invocation::Invocation(platform::Env& env, const Options& options, std::ostream& out, ProgressPrinter& progress)
    : env(env), options(options), out(out), progress(progress) {}

Invocation::~Invocation() {
  // run() closes and reports; this only covers a command that left by another way.
  ignoreError(close());  // nothing is left to report the failure to
}

Result<Installer*> Invocation::installer() {
  if (installer_) return installer_.get();
  UpdateHTTPOptions http;
  http.ExtraCAFile = options.CAFile;
  // The launcher's managed-path filter is SafePath itself.
  auto in = alphaplan::OpenSlotInstaller(
      env, options.Dir, options.Key, options.Origins, [](std::string_view path) { return alphaplan::SafePath(path); },
      http);
  if (!in) return fail(in.error());
  installer_ = std::move(*in);
  installer_->Context = context;
  installer_->FullVerification = options.Full;
  installer_->UpdatePhase = [this](std::string_view phase) {
    if (phase == kFreshInstallPhase) freshInstallStarted_ = true;
    progress.phase(phase);
  };
  installer_->InstallProgress = [this](int64_t done, int64_t total) { progress.bytes(done, total); };
  installer_->FileProgress = [this](int done, int total, int64_t bytesDone, int64_t bytesTotal) {
    progress.files(done, total, bytesDone, bytesTotal);
  };
  return installer_.get();
}

Error Invocation::close() {
  if (!installer_) return nullptr;
  Error err = installer_->Close();
  installer_.reset();
  return err;
}

// ---- what the commands print ----

namespace {

std::string utc(int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string anchorText(const alphaplan::Anchor& a) { return format("sequence=%d digest=%s", a.Sequence, a.Digest); }

std::string yesNo(bool b) { return b ? "yes" : "no"; }

// One line of key=value pairs about a plan: its actions, what it stages and whether it
// replaces the launcher.
std::string planSummary(const slotPlan& plan) {
  std::map<std::string, int> actions;
  int64_t staged = 0;
  for (const auto& c : plan.Changes) {
    ++actions[c.Action];
    if (c.New) staged += c.New->Size;
  }
  std::string text = format("changes=%d", plan.Changes.size());
  for (std::string_view a :
       {alphaplan::kActionAdd, alphaplan::kActionReplace, alphaplan::kActionRepair, alphaplan::kActionDelete}) {
    auto it = actions.find(std::string(a));
    text += format(" %s=%d", a, it == actions.end() ? 0 : it->second);
    if (it != actions.end()) actions.erase(it);
  }
  // A stored plan is not trusted to hold only the known actions.
  for (const auto& [name, count] : actions) text += format(" %q=%d", name, count);
  text += format(" staged_bytes=%d self_change=%s rollbackable=%s", staged, yesNo(plan.selfChange() != nullptr),
                 yesNo(plan.Rollbackable));
  return text;
}

// The manifest inside a catalog envelope, read without checking its signature: what
// status shows when it was not given the key.
Result<alphaplan::Manifest> unverifiedManifest(std::span<const uint8_t> document) {
  alphaplan::envelope env;
  if (Error err = json::decode(document, env)) return fail(err);
  auto payload = base64Decode(env.Payload);
  if (!payload) return fail(payload.error());
  alphaplan::Manifest m;
  if (Error err = json::decode(*payload, m)) return fail(err);
  return m;
}

// The manifest of the catalog at path: its signature checked when the key was given
// (not its validity window: status describes, it does not decide), read as stored
// otherwise.
Result<alphaplan::Manifest> catalogAt(Invocation& inv, Installer& in, std::string_view path,
                                      const alphaplan::Anchor* expected) {
  auto raw = in.signedManifest(path);
  if (!raw) return fail(raw.error());
  if (!inv.verified()) return unverifiedManifest(*raw);
  alphaplan::Manifest m;
  std::string digest;
  if (Error err = alphaplan::verifyCatalog(*raw, in.Public, in.Clock.now(), 0, false, &digest, m,
                                           [&in](std::string_view p) { return in.allowed(p); })) {
    return fail(err);
  }
  if (expected && (m.Sequence != expected->Sequence || digest != expected->Digest)) {
    return fail(errorf("%w: %s holds sequence=%d digest=%s", errors::kRejected, path, m.Sequence, digest));
  }
  return m;
}

// Status is given no origins: the files of a catalog signed with the key may come from
// wherever it says, so that a stored plan can be checked against its catalogs.
void adoptOrigins(Invocation& inv, Installer& in, const alphaplan::Anchor& a) {
  auto m = catalogAt(inv, in, alphaplan::catalogPath(a.Digest), &a);
  if (!m) return;  // the check that needs it reports the catalog's failure
  for (const auto& f : m->Files) {
    std::string o = originOf(f.URL);
    if (!o.empty()) in.Origins.insert(std::move(o));
  }
}

// "release=NAME sequence=N digest=D" of anchor a, the name from its stored catalog; a
// catalog that cannot be read is one of problems.
std::string releaseText(Invocation& inv, Installer& in, const alphaplan::Anchor& a, std::string_view what,
                        std::vector<Error>& problems) {
  auto m = catalogAt(inv, in, alphaplan::catalogPath(a.Digest), &a);
  if (!m) problems.push_back(errorf("catalog of the %s release: %w", what, m.error()));
  return format("release=%s %s", m ? m->Release : std::string("?"), anchorText(a));
}

std::string catalogText(const alphaplan::Manifest& m, bool verified) {
  return format("files=%d expires=%s catalog=%s", m.Files.size(), utc(m.ExpiresAt),
                verified ? "verified" : "unverified");
}

}  // namespace

// ---- status ----

Error status(Invocation& inv) {
  std::ostream& out = inv.out;
  // Looking must not make a folder into an installation: without .update there is no
  // state, and the Installer (which would create it) is not opened.
  // (A folder that is not there at all is the Installer's failure to report.)
  auto update = inv.env.lstat(inv.options.Dir + "/.update");
  if (!update && isNotExist(update.error()) && inv.env.lstat(inv.options.Dir)) {
    out << "folder=" << inv.options.Dir << "\n";
    out << "no update state: .update does not exist\n";
    return nullptr;
  }
  auto opened = inv.installer();
  if (!opened) return opened.error();
  Installer& in = **opened;

  std::vector<Error> problems;
  auto problem = [&](std::string_view what, Error err) {
    out << what << "=unreadable\n";
    problems.push_back(errorf("%s: %w", what, err));
  };

  out << "folder=" << inv.options.Dir << "\n";
  if (!inv.verified()) out << "no --key: signatures are not checked; catalogs and plans are shown as stored\n";

  // The active release, or the kit's base it will start from.
  auto current = alphaplan::slotCurrent(in);
  if (!current) {
    problem("active", current.error());
  } else if (*current) {
    const auto& st = **current;
    std::string line = "active release=";
    auto m = catalogAt(inv, in, alphaplan::catalogPath(st.Active.Anchor.Digest), &st.Active.Anchor);
    line += (m ? m->Release : "?") + " " + anchorText(st.Active.Anchor);
    line += st.Hold ? format(" hold_sequence=%d hold_digest=%s", st.Hold->Sequence, st.Hold->Digest) : " hold=none";
    if (m) {
      line += " " + catalogText(*m, inv.verified());
    } else {
      problems.push_back(errorf("catalog of the active release: %w", m.error()));
      line += " catalog=unreadable";
    }
    out << line << "\n";
  } else {
    out << "active=none\n";
    auto base = in.slotStat(alphaplan::kBaseCatalogFile);
    if (!base) {
      problem("base", base.error());
    } else if (!*base) {
      out << "base=none\n";
    } else {
      auto m = catalogAt(inv, in, alphaplan::kBaseCatalogFile, nullptr);
      if (!m) {
        problem("base", m.error());
      } else {
        out << format("base release=%s sequence=%d ", m->Release, m->Sequence) << catalogText(*m, inv.verified())
            << "\n";
      }
    }
  }

  // A journal means a transaction is being applied or committed: recovery comes first.
  auto journal = alphaplan::slotReadJournal(in);
  if (!journal) {
    problem("journal", journal.error());
  } else if (*journal) {
    out << format("journal id=%s phase=%s self=%s (recovery pending)\n", (*journal)->ID, (*journal)->Phase,
                  yesNo((*journal)->Self));
  } else {
    out << "journal=none\n";
  }

  // The transaction named by slot-work.json: prepared once its plan document exists.
  auto work = alphaplan::slotRef(in, alphaplan::kSlotWorkFile);
  if (!work) {
    problem("prepared", work.error());
  } else if (work->empty()) {
    out << "prepared=none\n";
  } else {
    auto plan = alphaplan::readSlotPlan(in, *work);
    if (!plan && isNotExist(plan.error())) {
      out << format("prepared id=%s unfinished (no plan document; the next prepare removes it)\n", *work);
    } else if (!plan) {
      problem("prepared", plan.error());
    } else {
      std::string line = format("prepared id=%s ", plan->ID);
      line += releaseText(inv, in, plan->Next.Active.Anchor, "prepared", problems) + " " + planSummary(*plan);
      Error checked;
      if (inv.verified()) {
        adoptOrigins(inv, in, plan->Previous.Active.Anchor);
        adoptOrigins(inv, in, plan->Next.Active.Anchor);
        alphaplan::Manifest next;
        checked = alphaplan::slotPlanCatalogs(in, *plan, true, next);
        line += checked ? " catalogs=refused" : " catalogs=agree";
      }
      out << line << "\n";
      if (checked) problems.push_back(errorf("prepared transaction %s: %w", plan->ID, checked));
    }
  }

  // The rollback point: the committed transaction whose backups hold the release before.
  auto previous = alphaplan::slotRef(in, alphaplan::kSlotPreviousFile);
  if (!previous) {
    problem("rollback", previous.error());
  } else if (previous->empty()) {
    out << "rollback=none\n";
  } else {
    auto plan = alphaplan::readSlotPlan(in, *previous);
    if (!plan) {
      problem("rollback", plan.error());
    } else {
      out << format("rollback id=%s restores ", plan->ID)
          << releaseText(inv, in, plan->Previous.Active.Anchor, "rollback", problems) << "\n";
    }
  }
  return join(problems);
}

// ---- prepare ----

Error prepare(Invocation& inv) {
  auto opened = inv.installer();
  if (!opened) return opened.error();
  Installer& in = **opened;
  alphaplan::Active release;
  alphaplan::Manifest catalog;
  Error err = in.PrepareSlotFromOrigin(inv.context, inv.options.ReleaseURL, release, catalog);
  inv.progress.finish();
  if (err) return err;
  std::ostream& out = inv.out;
  if (!in.slotPrepared) {
    out << format("nothing to prepare: release %s %s is installed\n", catalog.Release, anchorText(release.Anchor));
  } else {
    const slotPlan& plan = *in.slotPrepared;
    out << format("prepared id=%s release=%s %s\n", plan.ID, catalog.Release, anchorText(release.Anchor));
    out << planSummary(plan) << "\n";
  }
  out << format("hash_bytes=%d cache_hits=%d trusted=%d verified=%d\n", in.HashBytes.load(), in.CacheHits.load(),
                in.TrustedFiles.load(), in.VerifiedFiles.load());
  return nullptr;
}

// ---- what the commands below share ----

namespace {

std::string countersText(const Installer& in) {
  return format("hash_bytes=%d cache_hits=%d trusted=%d verified=%d", in.HashBytes.load(), in.CacheHits.load(),
                in.TrustedFiles.load(), in.VerifiedFiles.load());
}

// The release name its stored catalog gives anchor a, "?" when the catalog cannot be read
// (the engine operation that needs it reports why).
std::string releaseName(Invocation& inv, Installer& in, const alphaplan::Anchor& a) {
  auto m = catalogAt(inv, in, alphaplan::catalogPath(a.Digest), &a);
  return m ? m->Release : std::string("?");
}

// Without --origins, the origins that the stored catalogs of a plan's two releases name.
void allowPlanOrigins(Invocation& inv, Installer& in, const slotPlan& plan) {
  if (!inv.options.Origins.empty()) return;
  adoptOrigins(inv, in, plan.Previous.Active.Anchor);
  adoptOrigins(inv, in, plan.Next.Active.Anchor);
}

// Activates plan, the prepared transaction, to release. A plan that replaces the
// launcher's executable needs --self: the operator says that no launcher of this folder
// runs. Its acknowledgement is the check a new launcher makes of itself at its first
// start: the executable on disk is the one the new release lists.
Error activatePlan(Invocation& inv, Installer& in, const slotPlan& plan, const alphaplan::Active& release) {
  const alphaplan::slotChange* selfChange = plan.selfChange();
  if (selfChange && !inv.options.Self) {
    return errorf(
        "transaction %s replaces the launcher's executable %s: activate it with --self once no launcher of this "
        "folder runs",
        plan.ID, selfChange->Path);
  }
  std::function<Error()> acknowledge;
  if (selfChange) acknowledge = [&in, release] { return in.VerifyPendingBootstrap(release); };
  Error err = in.Activate(release, selfChange != nullptr, acknowledge);
  inv.progress.finish();
  if (err) return err;
  inv.out << format("activated id=%s release=%s %s%s\n", plan.ID, releaseName(inv, in, release.Anchor),
                    anchorText(release.Anchor), selfChange ? " self_change=yes" : "");
  return nullptr;
}

// Recovers a pending transaction; says what was done, or nothing when quiet and there was
// nothing to do.
Error recoverPending(Invocation& inv, Installer& in, bool quiet) {
  auto journal = alphaplan::slotReadJournal(in);
  if (!journal) return journal.error();
  if (!*journal) {
    if (!quiet) inv.out << "nothing to recover: no journal\n";
    return nullptr;
  }
  const alphaplan::slotDecision decision = **journal;
  if (auto plan = alphaplan::readSlotPlan(in, decision.ID)) allowPlanOrigins(inv, in, *plan);
  Error err = in.Recover();
  inv.progress.finish();
  if (err) return err;
  // A committed transaction is completed; one still being applied is undone.
  inv.out << format("recovered id=%s phase=%s %s\n", decision.ID, decision.Phase,
                    decision.Phase == alphaplan::kPhaseCommit ? "completed" : "undone");
  return nullptr;
}

// The fresh install, when the folder needs one; says what it did.
Error freshInstall(Invocation& inv, Installer& in) {
  auto current = in.Current();
  if (!current) return current.error();
  Error err = in.InstallFromOrigin(inv.context, inv.options.ReleaseURL);
  inv.progress.finish();
  if (err) return err;
  std::ostream& out = inv.out;
  if (inv.freshInstallStarted()) {
    auto m = catalogAt(inv, in, alphaplan::kBaseCatalogFile, nullptr);
    if (!m) return errorf("the installed base catalog: %w", m.error());
    out << format("installed base release=%s sequence=%d files=%d\n", m->Release, m->Sequence, m->Files.size());
  } else if (*current) {
    out << format("nothing to install: release %s %s is active\n", releaseName(inv, in, (*current)->Anchor),
                  anchorText((*current)->Anchor));
  } else {
    out << "nothing to install: the folder already holds its base release\n";
  }
  return nullptr;
}

}  // namespace

// ---- activate ----

Error activate(Invocation& inv) {
  auto opened = inv.installer();
  if (!opened) return opened.error();
  Installer& in = **opened;
  auto plan = alphaplan::slotReadPrepared(in);
  if (!plan) return errorf("no prepared transaction to activate: %w", plan.error());
  allowPlanOrigins(inv, in, *plan);
  return activatePlan(inv, in, *plan, plan->Next.Active);
}

// ---- update ----

Error update(Invocation& inv) {
  auto opened = inv.installer();
  if (!opened) return opened.error();
  Installer& in = **opened;
  if (Error err = recoverPending(inv, in, true)) return errorf("recover: %w", err);
  if (Error err = freshInstall(inv, in)) return errorf("install: %w", err);

  alphaplan::Active release;
  alphaplan::Manifest catalog;
  Error err = in.PrepareSlotFromOrigin(inv.context, inv.options.ReleaseURL, release, catalog);
  inv.progress.finish();
  if (err) return errorf("prepare: %w", err);
  std::ostream& out = inv.out;
  if (!in.slotPrepared || in.slotPrepared->ID.empty()) {
    out << format("up to date: release %s %s\n", catalog.Release, anchorText(release.Anchor));
  } else {
    const slotPlan plan = *in.slotPrepared;
    out << format("prepared id=%s release=%s %s\n", plan.ID, catalog.Release, anchorText(release.Anchor));
    out << planSummary(plan) << "\n";
    if (Error activated = activatePlan(inv, in, plan, release)) return errorf("activate: %w", activated);
  }
  out << countersText(in) << "\n";
  return nullptr;
}

// ---- install ----

Error install(Invocation& inv) {
  auto opened = inv.installer();
  if (!opened) return opened.error();
  return freshInstall(inv, **opened);
}

// ---- recover ----

Error recover(Invocation& inv) {
  auto opened = inv.installer();
  if (!opened) return opened.error();
  return recoverPending(inv, **opened, false);
}

// ---- rollback ----

Error rollback(Invocation& inv) {
  auto opened = inv.installer();
  if (!opened) return opened.error();
  Installer& in = **opened;
  if (inv.options.Origins.empty()) {
    // The active release's catalog and that of the release stepped back to.
    if (auto current = alphaplan::slotCurrent(in); current && *current) {
      adoptOrigins(inv, in, (*current)->Active.Anchor);
    }
    if (auto id = alphaplan::slotRef(in, alphaplan::kSlotPreviousFile); id && !id->empty()) {
      if (auto plan = alphaplan::readSlotPlan(in, *id)) adoptOrigins(inv, in, plan->Previous.Active.Anchor);
    }
  }
  auto release = in.PrepareRollback();
  inv.progress.finish();
  if (!release) return release.error();
  if (!in.slotPrepared) return errorf("%w: the rollback prepared no transaction", errors::kRejected);
  const slotPlan plan = *in.slotPrepared;
  inv.out << format("prepared rollback id=%s release=%s %s\n", plan.ID, releaseName(inv, in, release->Anchor),
                    anchorText(release->Anchor));
  inv.out << planSummary(plan) << "\n";
  return activatePlan(inv, in, plan, *release);
}

// ---- reclaim ----

Error reclaim(Invocation& inv) {
  auto opened = inv.installer();
  if (!opened) return opened.error();
  Installer& in = **opened;
  // What waits now; the pass deletes all of it or stops at the first failure.
  size_t waiting = 0;
  auto folder = in.checkedStat(alphaplan::kRetiredFolder);
  if (folder && *folder && (*folder)->isDirectory()) {
    if (auto names = in.Root->list(alphaplan::kRetiredFolder)) waiting = names->size();
  }
  Error err = in.ReclaimRetired();
  inv.progress.finish();
  if (err) return err;
  inv.out << format("reclaimed retired=%d\n", waiting);
  return nullptr;
}

// ---- verify ----

Error verify(Invocation& inv) {
  auto opened = inv.installer();
  if (!opened) return opened.error();
  Installer& in = **opened;
  // Files in the middle of a transaction are neither release: nothing to verify against.
  auto journal = alphaplan::slotReadJournal(in);
  if (!journal) return journal.error();
  if (*journal) {
    return errorf("transaction %s is pending (journal phase %s): run recover first", (*journal)->ID, (*journal)->Phase);
  }
  auto current = in.Current();
  if (!current) return current.error();
  if (!*current) return Error::make("no active release to verify");
  const alphaplan::Active active = **current;
  if (inv.options.Origins.empty()) adoptOrigins(inv, in, active.Anchor);

  Error err = in.VerifyRelease(active.Release, active.Anchor.Sequence, active.Anchor.Digest);
  inv.progress.finish();
  inv.out << format("sequence=%d digest=%s %s\n", active.Anchor.Sequence, active.Anchor.Digest, countersText(in));
  // With --full every damaged file is a line of the failure.
  if (err) inv.out << err.text() << "\n";
  return err;
}

}  // namespace alpha::engine
