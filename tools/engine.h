// alpha-engine: the update engine run on an installation folder from a shell. Operators
// and support staff use it to look at a folder's update state and to drive the engine
// step by step from Linux; anyone can exercise the engine end to end with it, without
// Windows.
//
// Each command is one function over an Installer opened on --dir, listed in one table
// (engine_cli.cpp) with the options it takes. The commands write what they did to the
// output stream; phases and progress go to the error stream as they happen.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "alphaplan/installer.h"
#include "base/bytes.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "platform/env.h"

namespace alpha::engine {

// The engine's phases and file progress, written as they happen. On a terminal the
// progress is one line rewritten in place ("\r"), at most every 100 ms; elsewhere (a log,
// a pipe) plain lines, one when a phase starts and then only when the files or the bytes
// done have passed another 5 % of their total, so a pass over 150,000 files writes a few
// dozen lines. Every method may be called from any thread.
class ProgressPrinter {
 public:
  ProgressPrinter(std::ostream& err, bool terminal, Clock& clock);

  void phase(std::string_view name);
  void files(int done, int total, int64_t bytesDone, int64_t bytesTotal);
  // Progress counted in bytes alone (a fresh install's packs).
  void bytes(int64_t done, int64_t total);
  // Ends a progress line left open on the terminal, before other text is written.
  void finish();

 private:
  void finishLocked();

  std::mutex mu_;
  std::ostream& err_;
  const bool terminal_;
  Clock& clock_;
  std::string phase_;
  bool lineOpen_ = false;
  std::optional<Clock::Instant> lastDraw_;
  // The 5 % steps (0..20) of files and bytes last written as a plain line; -1 before the
  // phase's first line.
  int fileStep_ = -1;
  int byteStep_ = -1;
};

// The options of one command line, as given.
struct Options {
  std::string Dir;
  // The Ed25519 public key (32 bytes); empty when --key was not given.
  Bytes Key;
  std::string ReleaseURL;
  // --origins, or else the origin of --release-url.
  std::vector<std::string> Origins;
  std::string CAFile;
  bool Full = false;
  // --self: a transaction that replaces the launcher's executable may be activated.
  bool Self = false;
};

// What a command works with. The Installer is opened on the first call of installer()
// with the options, the progress callbacks and FullVerification, and closed by run()
// after the command.
class Invocation {
 public:
  Invocation(platform::Env& env, const Options& options, std::ostream& out, ProgressPrinter& progress);
  ~Invocation();
  Invocation(const Invocation&) = delete;
  Invocation& operator=(const Invocation&) = delete;

  platform::Env& env;
  const Options& options;
  std::ostream& out;
  ProgressPrinter& progress;
  // The context of the command's engine operations.
  Context context;

  // Whether signatures can be checked (--key given).
  bool verified() const { return !options.Key.empty(); }
  Result<alphaplan::Installer*> installer();
  // Closes the Installer if one was opened.
  Error close();
  // Whether a fresh install began its downloads during this command.
  bool freshInstallStarted() const { return freshInstallStarted_; }

 private:
  alphaplan::InstallerPtr installer_;
  std::atomic<bool> freshInstallStarted_{false};
};

// scheme://host[:port] of an https URL, or "" for anything else.
std::string originOf(std::string_view url);

// ---- the commands (engine.cpp) ----

// The folder's update state: the active release, a pending journal, the prepared
// transaction and the rollback point. With --key the catalogs' signatures are checked
// and the prepared plan against its catalogs (its files may come from the origins the
// signed catalogs name); without it nothing signed is checked, and the output says so.
// Reads only; parts that cannot be read are shown, and make it fail once all is shown.
Error status(Invocation& inv);

// Prepares the transaction to the release offered at --release-url and prints it, or
// that nothing is needed.
Error prepare(Invocation& inv);

// The commands below check signed catalogs with --key. The file URLs of a catalog must
// come from the allowed origins; without --origins those the stored signed catalogs
// involved name are allowed, since these commands download nothing.

// Activates the prepared transaction. One that replaces the launcher's executable is
// refused without --self; with it, the replacement is acknowledged as soon as the new
// executable on disk is the one its catalog lists (no launcher process runs on a host
// to prove its health).
Error activate(Invocation& inv);

// What the launcher does before sign-in, without its helper process: recovers an
// interrupted transaction, installs from the origin when the folder is new, prepares
// the transaction to the offered release and activates it (the same --self rule).
Error update(Invocation& inv);

// The fresh install of a folder that holds only the launcher and alpha.ini (or resumes
// one), with its progress; nothing when the folder is already installed.
Error install(Invocation& inv);

// Completes a committed transaction or undoes an applied one; nothing without a journal.
Error recover(Invocation& inv);

// Prepares the step back to the release before the last release change and activates
// it (the same --self rule). The release stepped back from is then held.
Error rollback(Invocation& inv);

// Deletes the retired transaction trees.
Error reclaim(Invocation& inv);

// Verifies the active release's files: cached measurements and folder scans, or every
// file hashed with --full (which also names every damaged file, not only the first).
// Prints "sequence=.. digest=.. hash_bytes=.. cache_hits=.. trusted=.. verified=.."
// and then the failure, if any; fails when a file is damaged.
Error verify(Invocation& inv);

// ---- the command line (engine_cli.cpp) ----

// The names of the commands, in the order of the usage text.
std::vector<std::string_view> commandNames();

// Runs one command line (without the program name) and returns the exit status: 0 done,
// 1 failed (the error's whole text on err), 2 usage error. errTerminal: err is a
// terminal, so progress is drawn in place. Every command that may write to the folder
// (all but status) takes the folder's install lock (platform/install_lock.h) before the
// Installer opens and lets it go after it is closed; while another process holds it, the
// command fails at once with errors::kInstallLocked.
int run(platform::Env& env, const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
        bool errTerminal);

}  // namespace alpha::engine
