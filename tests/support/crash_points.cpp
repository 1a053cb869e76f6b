#include "support/crash_points.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <sstream>
#include <utility>

#include "alphaplan/paths.h"
#include "alphaplan/slot_commit.h"
#include "base/bytes.h"
#include "base/format.h"
#include "support/durability.h"
#include "support/engine_fixture.h"
#include "support/fault_env.h"

#ifdef _WIN32
#include <windows.h>

#include "base/wide.h"
#else
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace alpha::testing {

namespace fs = std::filesystem;
using alphaplan::Installer;
using alphaplan::InstallerPtr;

namespace {

// How many operations shorter than the counted run a run with several workers may be.
constexpr uint64_t kShorterRun = 8;

// Exit statuses of a child run that did not end at its operation.
constexpr int kChildBadArguments = 2;
constexpr int kChildOpenFailed = 3;
constexpr int kChildTaskReturned = 4;
// The task succeeded before its operation came: with several workers the number of
// operations differs from run to run (two workers may both create a folder they both
// need), so a run can be shorter than the one that was counted.
constexpr int kChildTaskFinished = 6;
#ifdef _WIN32
// A child that did not end within the limit, ended by the parent (see runChild).
constexpr int kChildEndedByParent = 5;
constexpr DWORD kChildLimitMs = 120000;
#endif

constexpr const char* kDirVariable = "ALPHA_CRASH_DIR";
constexpr const char* kOriginVariable = "ALPHA_CRASH_ORIGIN";
constexpr const char* kCAVariable = "ALPHA_CRASH_CA";
constexpr const char* kKeyVariable = "ALPHA_CRASH_KEY";
constexpr const char* kURLVariable = "ALPHA_CRASH_URL";

// The update client of a site: the real one, trusting the test origin's CA, sending
// kFilesOrigin's requests to the origin.
Result<std::shared_ptr<HTTPDoer>> siteHTTP(const CrashSite& site) {
  UpdateHTTPOptions options;
  options.ExtraCAFile = site.caFile;
  auto real = platform::systemEnv().newUpdateHTTP(options);
  if (!real) return fail(real.error());
  return std::shared_ptr<HTTPDoer>(std::make_shared<FilesOriginHTTP>(*real, site.origin));
}

// The test time, and a clock on which the engine's retry waits pass at once: the delays
// of a download's retries (1 to 32 s; a stop at the write of a staged file is retried as a
// failed download is) and the 100 ms pauses of a sharing retry, whose 5 s limit is read
// on the monotonic reading, which jumps ahead by each skipped wait. The harness runs
// hundreds of stops; the 600 s stall watchdog keeps its real length.
class HurriedClock final : public Clock {
 public:
  WallTime now() override { return kNowTime; }
  Instant monotonic() override { return system().monotonic() + Duration(skipped_.load()); }
  Timer afterFunc(Duration d, std::function<void()> fn) override {
    if (d < std::chrono::milliseconds(100) || d > std::chrono::seconds(60)) return system().afterFunc(d, std::move(fn));
    skipped_ += d.count();
    return system().afterFunc(Duration::zero(), std::move(fn));
  }

 private:
  static Clock& system() { return platform::systemEnv().clock(); }

  std::atomic<Duration::rep> skipped_{0};
};

// The system at the fixed test time with the site's update client.
struct SiteEnv {
  explicit SiteEnv(const CrashSite& site) {
    engine.clockOverride = &clock;
    if (site.http) {
      engine.http = site.http;
      return;
    }
    auto http = siteHTTP(site);
    EXPECT_TRUE(http.has_value()) << http.error().text();
    if (http) engine.http = *http;
  }
  HurriedClock clock;
  EngineEnv engine;
};

Error activatePrepared(Installer& in) {
  auto plan = alphaplan::slotReadPrepared(in);
  if (!plan) return plan.error();
  const bool self = plan->selfChange() != nullptr;
  std::function<Error()> acknowledge;
  if (self) acknowledge = [] { return Error(); };
  return in.Activate(plan->Next.Active, self, acknowledge);
}

bool sameState(const std::optional<alphaplan::slotState>& a, const alphaplan::slotState& b) {
  return a && a->Active.Release == b.Active.Release && a->Active.Anchor == b.Active.Anchor && a->Hold == b.Hold;
}

// Every entry of the folder, .update included, with the content of small state files:
// what a failing crash point shows of the disk.
std::string describeFolder(const fs::path& dir) {
  std::ostringstream out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (ec) break;
    const std::string rel = fs::relative(it->path(), dir).generic_string();
    if (it->is_directory()) {
      out << "  " << rel << "/\n";
      continue;
    }
    std::ifstream in(it->path(), std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    out << "  " << rel << " (" << content.size() << " bytes)";
    const bool state = rel.starts_with(".update/") && rel.find("/tx/") == std::string::npos &&
                       rel.find("catalogs/") == std::string::npos && content.size() <= 600;
    if (state || content.size() <= 24) out << ": " << content;
    out << "\n";
  }
  return out.str();
}

std::string fileList(const LiveFiles& files) {
  std::string out;
  for (const auto& [path, content] : files) out += "  " + path + " = \"" + content + "\"\n";
  return out;
}

std::optional<uint64_t> position(const std::vector<std::string>& ops, std::string_view op, size_t from = 0) {
  for (size_t i = from; i < ops.size(); ++i) {
    if (ops[i] == op) return i + 1;
  }
  return std::nullopt;
}

std::string journalRename() { return format("rename %s.tmp %s", alphaplan::kJournalFile, alphaplan::kJournalFile); }

}  // namespace

// ---- tasks ----

Error runCrashTask(Installer& in, std::string_view task, const CrashSite& site) {
  if (task == "recover") return in.Recover();
  if (task == "activate") return activatePrepared(in);
  if (task == "prepare" || task == "update") {
    alphaplan::Active release;
    alphaplan::Manifest catalog;
    if (Error err = in.PrepareSlotFromOrigin(background(), site.catalogURL, release, catalog)) return err;
    if (task == "prepare" || !in.slotPrepared) return nullptr;
    return activatePrepared(in);
  }
  if (task == "unwind" || task == "rollback") {
    auto release = in.PrepareRollback();
    if (!release) return release.error();
    if (task == "unwind") return nullptr;
    return activatePrepared(in);
  }
  return Error::make("no such crash task: " + std::string(task));
}

Result<InstallerPtr> openCrashInstaller(platform::Env& env, const std::string& dir, const CrashSite& site,
                                        int workers) {
  auto key = hexDecode(site.publicKeyHex);
  if (!key) return fail(key.error());
  UpdateHTTPOptions options;
  options.ExtraCAFile = site.caFile;
  auto in = alphaplan::OpenSlotInstaller(
      env, dir, *key, {site.origin, std::string(kFilesOrigin)},
      [](std::string_view p) { return alphaplan::SafePath(p); }, options);
  if (!in) return in;
  (*in)->StageWorkers = workers;
  (*in)->MoveWorkers = workers;
  return in;
}

// ---- folders ----

LiveFiles liveFiles(const fs::path& dir) {
  LiveFiles files;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), dir).generic_string();
    if (rel == ".update") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_directory() && !it->is_symlink()) continue;
    if (!it->is_regular_file() || it->is_symlink()) {
      files[rel] = "<not a regular file>";
      continue;
    }
    std::ifstream in(it->path(), std::ios::binary);
    files[rel] = std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  return files;
}

LiveFiles filesOf(const ReleaseFiles& files) { return LiveFiles(files.begin(), files.end()); }

std::shared_ptr<TempDir> copyFolder(const fs::path& from) {
  auto to = std::make_shared<TempDir>();
  // Entry by entry: MinGW's recursive copy refuses a destination folder that exists.
  for (const auto& e : fs::recursive_directory_iterator(from)) {
    const fs::path dest = to->path() / fs::relative(e.path(), from);
    if (e.is_directory()) {
      fs::create_directories(dest);
    } else {
      fs::copy_file(e.path(), dest);
    }
  }
  return to;
}

std::shared_ptr<TempDir> installedFolder(const CrashSite& site, const SignedRelease& r, const ReleaseFiles& damage) {
  auto dir = std::make_shared<TempDir>();
  for (const auto& [path, content] : r.files) dir->write(path, content);
  for (const auto& [path, content] : damage) dir->write(path, content);
  SiteEnv env(site);
  auto in = openCrashInstaller(env.engine, dir->path().string(), site, 0);
  EXPECT_TRUE(in.has_value()) << in.error().text();
  if (!in) return dir;
  EXPECT_FALSE(alphaplan::storeSlotCatalog(**in, r.anchor, asBytes(r.envelope)));
  EXPECT_FALSE((*in)->json(alphaplan::kActiveFile, alphaplan::newSlotState(r.anchor)));
  ignoreError((*in)->Close());
  return dir;
}

CrashSite crashSite(const TestOrigin& origin, const SignedRelease& offered) {
  CrashSite site{origin.origin(), origin.httpOptions().ExtraCAFile, hexEncode(signingKey().publicKey),
                 offered.catalogURL(origin), nullptr};
  auto http = siteHTTP(site);
  EXPECT_TRUE(http.has_value()) << http.error().text();
  if (http) site.http = *http;
  return site;
}

CrashEnd crashEnd(std::string name, const LiveFiles& files, const SignedRelease& r,
                  const std::optional<alphaplan::Anchor>& hold) {
  CrashEnd end{std::move(name), files, alphaplan::newSlotState(r.anchor)};
  end.state.Hold = hold;
  return end;
}

// ---- stopping ----

std::shared_ptr<TempDir> measureStage(CrashStage& stage, const CrashScenario& scenario) {
  auto copy = copyFolder(stage.from->path());
  SiteEnv env(scenario.site);
  FaultEnv fault(env.engine);
  auto in = openCrashInstaller(fault, copy->path().string(), scenario.site, scenario.workers);
  EXPECT_TRUE(in.has_value()) << in.error().text();
  if (!in) return copy;
  fault.disarm();
  const std::string task = stage.counted.empty() ? stage.task : stage.counted;
  Error err = runCrashTask(**in, task, scenario.site);
  EXPECT_EQ(!err, scenario.reachesAfter || task == "prepare" || task == "recover")
      << stage.name << ", " << task << " without a stop: " << (err ? err.text() : "success");
  stage.points = fault.count();
  stage.operations = fault.operations();
  if (!err) {
    for (const std::string& f : durabilityFaults(stage)) ADD_FAILURE() << stage.name << ": " << f;
  }
  ignoreError((*in)->Close());
  return copy;
}

std::vector<std::string> durabilityFaults(const CrashStage& stage) {
  // Only the part that was counted is in the log, and the order of a preparation's
  // records is not judged here.
  if (!stage.counted.empty() || (stage.task != "activate" && stage.task != "recover")) return {};
  const std::vector<std::string>& ops = stage.operations;
  std::vector<std::string> faults;
  const auto add = [&](const std::vector<std::string>& found, std::string_view before) {
    for (const std::string& f : found) faults.push_back(format("%s, not flushed before %s", f, before));
  };
  std::size_t from = 0;
  if (stage.task == "activate") {
    // The journal is written twice: "apply" before the first move, "commit" at the end.
    const std::size_t apply = findOperation(ops, journalRename());
    const std::size_t commit = apply < ops.size() ? findOperation(ops, journalRename(), apply + 1) : ops.size();
    if (commit == ops.size()) return {"the commit record's write is not in the log"};
    // A folder created for a move is an entry of the folder above it.
    add(unsyncedBefore(ops, 0, commit, {"rename", "mkdir"}), "the commit record");
    from = commit;
  }
  const std::string removal = "remove " + std::string(alphaplan::kJournalFile);
  const std::size_t gone = findOperation(ops, removal, from);
  if (gone == ops.size()) {
    faults.push_back("the journal's removal is not in the log");
    return faults;
  }
  add(unsyncedBefore(ops, from, gone, {"rename", "mkdir", "remove"}), "the journal's removal");
  // Until .update is flushed, a power cut may bring the journal back, and with it a
  // recovery of a transaction that has moved on since.
  if (findOperation(ops, "sync .update", gone + 1) == ops.size()) {
    faults.push_back("the journal's removal is not flushed");
  }
  return faults;
}

std::shared_ptr<TempDir> stopTaskAt(const fs::path& from, std::string_view task, uint64_t n,
                                    const CrashScenario& scenario, Error* result) {
  auto copy = copyFolder(from);
  SiteEnv env(scenario.site);
  FaultEnv fault(env.engine);
  auto in = openCrashInstaller(fault, copy->path().string(), scenario.site, scenario.workers);
  EXPECT_TRUE(in.has_value()) << in.error().text();
  if (!in) return copy;
  if (n > 0) {
    fault.arm(n, FaultEnv::Fault::Error);
  } else {
    fault.disarm();
  }
  Error err = runCrashTask(**in, task, scenario.site);
  if (n > 0) {
    EXPECT_TRUE(fault.fired()) << "the task ended before operation " << n;
  }
  if (result != nullptr) *result = err;
  // The Installer saw the failure; what it left is judged through a fresh one.
  ignoreError((*in)->Close());
  return copy;
}

// ---- judging ----

std::string_view crashStateName(CrashState s) {
  switch (s) {
    case CrashState::BeforeJournal: return "no journal, release before";
    case CrashState::JournalNothingMoved: return "journal apply, nothing moved";
    case CrashState::JournalMoving: return "journal apply, during or after the moves";
    case CrashState::JournalPointerNext: return "journal apply, pointer switched";
    case CrashState::JournalCommitted: return "journal commit";
    case CrashState::Finished: return "no journal, release after";
    case CrashState::Unknown: return "unexpected";
  }
  return "?";
}

std::string CrashTally::summary(std::string_view scenario) const {
  std::string out = format("%s: %d crash points (", scenario, points);
  for (size_t i = 0; i < stages.size(); ++i) {
    out += format("%s%s %d", i ? ", " : "", stages[i].first, stages[i].second);
  }
  out += ");";
  for (const auto& [state, count] : states) out += format(" %s %d;", crashStateName(state), count);
  out += format(" recovered to the release before %d, to the release after %d", atBefore, atAfter);
  if (finishedEarly > 0) out += format("; %d child runs finished before their operation came", finishedEarly);
  if (endedByParent > 0)
    out += format("; %d child runs never reported their end and were ended by the test", endedByParent);
  return out;
}

void judgeCrash(const fs::path& dir, const CrashScenario& scenario, CrashTally& tally, const Error* taskResult,
                std::string_view task) {
  SiteEnv env(scenario.site);
  auto opened = openCrashInstaller(env.engine, dir.string(), scenario.site, scenario.workers);
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  Installer& in = **opened;
  struct Closer {
    Installer& in;
    ~Closer() { ignoreError(in.Close()); }
  } closer{in};

  // Where the stop left the transaction.
  CrashState state = CrashState::Unknown;
  auto journal = alphaplan::slotReadJournal(in);
  auto active = alphaplan::slotCurrent(in);
  const LiveFiles stopped = liveFiles(dir);
  if (journal && active) {
    const bool atBefore = sameState(*active, scenario.before.state);
    const bool atAfter = sameState(*active, scenario.after.state);
    if (!*journal) {
      if (atBefore) state = CrashState::BeforeJournal;
      if (atAfter) state = CrashState::Finished;
    } else if ((*journal)->Phase == alphaplan::kPhaseCommit) {
      state = CrashState::JournalCommitted;
    } else if (atBefore) {
      state = stopped == scenario.before.files ? CrashState::JournalNothingMoved : CrashState::JournalMoving;
    } else if (atAfter) {
      state = CrashState::JournalPointerNext;
    }
  }
  ++tally.states[state];
  const std::string shown = "the folder after the stop:\n" + describeFolder(dir);
  EXPECT_NE(state, CrashState::Unknown) << shown;
  if (taskResult != nullptr && !*taskResult && task != "recover" && task != "prepare") {
    EXPECT_EQ(state, CrashState::Finished) << "the task reported success without finishing\n" << shown;
  }

  Error recovered = in.Recover();
  ASSERT_FALSE(recovered) << "recovery from \"" << crashStateName(state) << "\": " << recovered.text() << "\n" << shown;

  journal = alphaplan::slotReadJournal(in);
  ASSERT_TRUE(journal.has_value()) << journal.error().text();
  EXPECT_FALSE(journal->has_value()) << "a journal stayed after recovery\n" << describeFolder(dir);
  active = alphaplan::slotCurrent(in);
  ASSERT_TRUE(active.has_value()) << active.error().text();
  const LiveFiles now = liveFiles(dir);
  const bool atBefore = sameState(*active, scenario.before.state);
  const bool atAfter = scenario.reachesAfter && sameState(*active, scenario.after.state);
  ASSERT_TRUE(atBefore || atAfter) << "recovered from \"" << crashStateName(state) << "\" to neither release\n"
                                   << describeFolder(dir);
  const CrashEnd& end = atBefore ? scenario.before : scenario.after;
  ASSERT_EQ(now, end.files) << "recovered from \"" << crashStateName(state) << "\", the pointer names " << end.name
                            << " but the files are\n"
                            << fileList(now) << "instead of\n"
                            << fileList(end.files) << describeFolder(dir);
  ++(atBefore ? tally.atBefore : tally.atAfter);
  if (std::getenv("ALPHA_CRASH_VERBOSE") != nullptr) {
    std::cout << "  " << crashStateName(state) << " -> " << end.name
              << (taskResult == nullptr ? "" : (*taskResult ? " (task failed)" : " (task succeeded)")) << std::endl;
  }

  // And the folder can still go on to the release after (where the platform lets the
  // transaction finish at all: elsewhere it fails at the same place every time).
  if (!scenario.reachesAfter) return;
  if (atBefore || scenario.follow == "update") {
    Error err = runCrashTask(in, scenario.follow, scenario.site);
    ASSERT_FALSE(err) << scenario.follow << " after recovering from \"" << crashStateName(state) << "\": " << err.text()
                      << "\n"
                      << describeFolder(dir);
  }
  const auto last = alphaplan::slotCurrent(in);
  ASSERT_TRUE(last.has_value()) << last.error().text();
  EXPECT_TRUE(sameState(*last, scenario.after.state)) << "not at " << scenario.after.name << "\n"
                                                      << describeFolder(dir);
  EXPECT_EQ(liveFiles(dir), scenario.after.files);
  const auto& a = scenario.after.state.Active.Anchor;
  EXPECT_FALSE(in.VerifyRelease(".", a.Sequence, a.Digest));
}

namespace {

std::string pointTrace(const CrashStage& stage, uint64_t n) {
  const std::string op = n <= stage.operations.size() ? stage.operations[n - 1] : "?";
  return format("%s (%s), stopped at operation %d of %d: %s", stage.name, stage.task, n, stage.points, op);
}

// Each failing point shows its folder; after a few of them the rest of the scenario is
// left out, as the same fault usually fails every point after it.
constexpr int kShownFailures = 3;

}  // namespace

CrashTally crashByFailure(const CrashScenario& scenario) {
  CrashTally tally;
  int failing = 0;
  for (const CrashStage& stage : scenario.stages) {
    tally.stages.emplace_back(stage.name, stage.points);
    tally.points += stage.points;
    for (uint64_t n = 1; n <= stage.points; ++n) {
      SCOPED_TRACE(pointTrace(stage, n));
      if (std::getenv("ALPHA_CRASH_VERBOSE") != nullptr) std::cout << pointTrace(stage, n) << std::endl;
      const bool before = ::testing::Test::HasFailure();
      Error result;
      auto dir = stopTaskAt(stage.from->path(), stage.task, n, scenario, &result);
      judgeCrash(dir->path(), scenario, tally, &result, stage.task);
      if (!before && ::testing::Test::HasFailure() && ++failing >= kShownFailures) {
        ADD_FAILURE() << "stopping " << scenario.name << " after " << failing << " failing crash points";
        return tally;
      }
    }
  }
  return tally;
}

// ---- child processes ----

namespace {

struct ChildRun {
  std::string task;
  uint64_t n = 0;
  int workers = 0;
  std::string dir;
};

#ifdef _WIN32

std::string variable(const char* name) {
  auto w = wide(name);
  if (!w) return {};
  std::wstring buf(32768, L'\0');
  DWORD len = GetEnvironmentVariableW(w->c_str(), buf.data(), static_cast<DWORD>(buf.size()));
  if (len == 0 || len >= buf.size()) return {};
  return narrow(std::wstring_view(buf.data(), len));
}

// Starts this program as a crash run; its exit status, or -1 when it could not run.
int runChild(const ChildRun& run, const CrashSite& site) {
  const std::pair<const char*, std::string> vars[] = {{kDirVariable, run.dir},
                                                      {kOriginVariable, site.origin},
                                                      {kCAVariable, site.caFile},
                                                      {kKeyVariable, site.publicKeyHex},
                                                      {kURLVariable, site.catalogURL}};
  for (const auto& [name, value] : vars) {
    if (!SetEnvironmentVariableW(wide(name).value().c_str(), wide(value).value().c_str())) return -1;
  }
  wchar_t self[MAX_PATH * 4];
  DWORD len = GetModuleFileNameW(nullptr, self, static_cast<DWORD>(std::size(self)));
  if (len == 0 || len >= std::size(self)) return -1;
  std::wstring cmd = L"\"" + std::wstring(self, len) + L"\" " + wide(kCrashChildFlag).value() + L" " +
                     wide(run.task).value() + L" " + std::to_wstring(run.n) + L" " + std::to_wstring(run.workers);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return -1;
  // Under Wine a process that ends itself from one of several threads is now and then
  // never reported as ended (its Linux process is gone, its handle never signalled).
  // The limit only keeps such a run from hanging the test: the child had stopped before
  // its operation, so ending it from here leaves the same folder; it is told apart by
  // kChildEndedByParent and counted.
  if (WaitForSingleObject(pi.hProcess, kChildLimitMs) == WAIT_TIMEOUT) {
    TerminateProcess(pi.hProcess, kChildEndedByParent);
    WaitForSingleObject(pi.hProcess, INFINITE);
  }
  DWORD status = ~DWORD{0};
  GetExitCodeProcess(pi.hProcess, &status);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return static_cast<int>(status);
}

#else

std::string variable(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

int runChild(const ChildRun& run, const CrashSite& site) {
  // Everything the child gets is made before it starts: the parent has threads (the
  // origin serves from them) and the child is a fresh program, not a fork of this one.
  std::vector<std::string> args = {"/proc/self/exe", std::string(kCrashChildFlag), run.task, std::to_string(run.n),
                                   std::to_string(run.workers)};
  std::vector<std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("ALPHA_CRASH_")) vars.emplace_back(*e);
  }
  vars.push_back(std::string(kDirVariable) + "=" + run.dir);
  vars.push_back(std::string(kOriginVariable) + "=" + site.origin);
  vars.push_back(std::string(kCAVariable) + "=" + site.caFile);
  vars.push_back(std::string(kKeyVariable) + "=" + site.publicKeyHex);
  vars.push_back(std::string(kURLVariable) + "=" + site.catalogURL);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  if (!WIFEXITED(status)) return 1000 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  return WEXITSTATUS(status);
}

#endif

}  // namespace

CrashTally crashByExit(const CrashScenario& scenario) {
  CrashTally tally;
  int failing = 0;
  for (const CrashStage& stage : scenario.stages) {
    tally.stages.emplace_back(stage.name, stage.points);
    tally.points += stage.points;
    for (uint64_t n = 1; n <= stage.points; ++n) {
      SCOPED_TRACE(format("process ended in %s", pointTrace(stage, n)));
      if (std::getenv("ALPHA_CRASH_VERBOSE") != nullptr)
        std::cout << "process ended in " << pointTrace(stage, n) << std::endl;
      const bool before = ::testing::Test::HasFailure();
      auto dir = copyFolder(stage.from->path());
      const int status = runChild(ChildRun{stage.task, n, scenario.workers, dir->path().string()}, scenario.site);
#ifdef _WIN32
      if (status == kChildEndedByParent) {
        ++tally.endedByParent;
      } else
#endif
          if (status == kChildTaskFinished && scenario.workers != 1 && n + kShorterRun > stage.points) {
        ++tally.finishedEarly;
      } else {
        EXPECT_EQ(status, FaultEnv::kExitStatus) << "the child did not end at its operation";
      }
      judgeCrash(dir->path(), scenario, tally, nullptr, stage.task);
      if (!before && ::testing::Test::HasFailure() && ++failing >= kShownFailures) {
        ADD_FAILURE() << "stopping " << scenario.name << " after " << failing << " failing crash points";
        return tally;
      }
    }
  }
  return tally;
}

bool isCrashChild(int argc, char** argv) { return argc >= 2 && std::string_view(argv[1]) == kCrashChildFlag; }

int crashChildMain(int argc, char** argv) {
  if (argc != 5) return kChildBadArguments;
  const std::string task = argv[2];
  const uint64_t n = std::strtoull(argv[3], nullptr, 10);
  const int workers = std::atoi(argv[4]);
  const std::string dir = variable(kDirVariable);
  const CrashSite site{variable(kOriginVariable), variable(kCAVariable), variable(kKeyVariable), variable(kURLVariable),
                       nullptr};
  if (n == 0 || dir.empty() || site.publicKeyHex.empty()) return kChildBadArguments;
  auto http = siteHTTP(site);
  if (!http) return kChildOpenFailed;
  HurriedClock clock;
  EngineEnv engine;
  engine.http = *http;
  engine.clockOverride = &clock;
  FaultEnv fault(engine);
  auto in = openCrashInstaller(fault, dir, site, workers);
  if (!in) return kChildOpenFailed;
  fault.arm(n, FaultEnv::Fault::Exit);
  // Reaching here means the process was not ended at operation n.
  if (Error err = runCrashTask(**in, task, site)) {
    std::fprintf(stderr, "crash child: %s returned before operation %llu: %s\n", task.c_str(),
                 static_cast<unsigned long long>(n), err.text().c_str());
    return kChildTaskReturned;
  }
  return kChildTaskFinished;
}

// ---- scenarios ----

CrashStage crashStage(std::string name, std::string task, std::shared_ptr<TempDir> from, std::string counted) {
  CrashStage stage;
  stage.name = std::move(name);
  stage.task = std::move(task);
  stage.from = std::move(from);
  stage.counted = std::move(counted);
  return stage;
}

CrashScenario updateScenario(const TestOrigin& origin, const SignedRelease& r1, const SignedRelease& r2,
                             const ReleaseFiles& damage, int workers, bool reachesAfter) {
  publish(origin, r1);
  publish(origin, r2);
  CrashScenario s;
  s.name = "update";
  s.site = crashSite(origin, r2);
  s.workers = workers;
  s.reachesAfter = reachesAfter;
  LiveFiles installed = filesOf(r1.files);
  for (const auto& [path, content] : damage) installed[path] = content;
  s.before = crashEnd(r1.manifest.Release, installed, r1);
  s.after = crashEnd(r2.manifest.Release, filesOf(r2.files), r2);
  s.follow = "update";
  CrashStage prepare = crashStage("preparation", "update", installedFolder(s.site, r1, damage), "prepare");
  auto prepared = measureStage(prepare, s);
  s.stages.push_back(std::move(prepare));
  CrashStage activate = crashStage("activation", "activate", prepared);
  measureStage(activate, s);
  s.stages.push_back(std::move(activate));
  return s;
}

CrashScenario rollbackScenario(const TestOrigin& origin, const SignedRelease& r1, const SignedRelease& r2,
                               int workers) {
  publish(origin, r1);
  publish(origin, r2);
  CrashScenario s;
  s.name = "rollback";
  s.site = crashSite(origin, r2);
  s.workers = workers;
  s.before = crashEnd(r2.manifest.Release, filesOf(r2.files), r2);
  // The release rolled back from stays held, so it is not installed again by itself.
  s.after = crashEnd(r1.manifest.Release, filesOf(r1.files), r1, r2.anchor);
  s.follow = "rollback";
  // r1 -> r2 without a stop: the rollback point.
  auto updated = installedFolder(s.site, r1);
  {
    SiteEnv env(s.site);
    auto in = openCrashInstaller(env.engine, updated->path().string(), s.site, workers);
    EXPECT_TRUE(in.has_value()) << in.error().text();
    if (in) {
      Error err = runCrashTask(**in, "update", s.site);
      EXPECT_FALSE(err) << err.text();
      ignoreError((*in)->Close());
    }
  }
  CrashStage unwind = crashStage("rollback preparation", "rollback", updated, "unwind");
  auto prepared = measureStage(unwind, s);
  s.stages.push_back(std::move(unwind));
  CrashStage activate = crashStage("rollback activation", "activate", prepared);
  measureStage(activate, s);
  s.stages.push_back(std::move(activate));
  return s;
}

CrashScenario recoveryScenario(const CrashScenario& update) {
  CrashScenario s = update;
  s.name = "interrupted recovery";
  s.stages.clear();
  const CrashStage* activation = nullptr;
  for (const CrashStage& stage : update.stages) {
    if (stage.task == "activate") activation = &stage;
  }
  if (activation == nullptr) {
    ADD_FAILURE() << "the update has no activation";
    return s;
  }
  // The stops of the activation that recovery is interrupted after, found by the
  // operations they follow.
  const auto& ops = activation->operations;
  const auto apply = position(ops, journalRename());
  const auto pointer = position(ops, format("rename %s.tmp %s", alphaplan::kActiveFile, alphaplan::kActiveFile));
  const auto commit = apply ? position(ops, journalRename(), *apply) : std::nullopt;
  if (!apply || !pointer || !commit) {
    ADD_FAILURE() << "the activation's journal and pointer writes were not found";
    return s;
  }
  std::vector<uint64_t> moves;
  for (uint64_t i = *apply + 1; i < *pointer; ++i) {
    const std::string& op = ops[i - 1];
    if (op.starts_with("rename ") && op.find(".tmp ") == std::string::npos) moves.push_back(i);
  }
  if (moves.empty()) {
    ADD_FAILURE() << "the activation moved nothing";
    return s;
  }
  const std::pair<std::string, uint64_t> stops[] = {
      {"after the apply record", *apply + 1},
      {"halfway through the moves", moves[moves.size() / 2] + 1},
      {"after the pointer switch", *pointer + 1},
      {"after the commit record", *commit + 1},
  };
  for (const auto& [name, k] : stops) {
    CrashStage stage =
        crashStage("recovery " + name, "recover", stopTaskAt(activation->from->path(), "activate", k, update, nullptr));
    measureStage(stage, s);
    s.stages.push_back(std::move(stage));
  }
  return s;
}

}  // namespace alpha::testing
