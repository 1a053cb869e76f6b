// The launcher process: what it does with its command line, where it logs, and the game
// session it runs. The decisions live here, portable, over two small interfaces
// (SessionSystem for the game session, EntrySystem for the process entry); the Win32
// implementations are in session_windows.cpp and main_normal_windows.cpp, and tests use
// fakes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "launcher/build_settings.h"
#include "launcher/config.h"
#include "launcher/device.h"
#include "launcher/watch.h"
#include "platform/env.h"

namespace alpha {

// ---- modes ----

enum class ModeKind {
  Helper,         // "--apply"/"--recover" + 3 values: the self-update helper
  SilentExit,     // "--boot-health" with a number that does not parse
  ForgetAccount,  // "--forget-account"
  VerifyFiles,    // "--verify-files"
  Rollback,       // "--rollback"
  Normal,         // the normal start (window, or the console-less session without a key)
  Minimal,        // the minimal launcher: log beside the executable, no window
};

struct ModeChoice {
  ModeKind kind = ModeKind::Normal;
  std::vector<std::string> helperValues;  // Helper: the three values in order
  bool recover = false;                   // Helper: "--recover"
  std::string bootToken;                  // Normal: the boot-health token, or empty
  int64_t minBuild = 0;                   // Normal: the boot-health minimum build, or 0
};

// The mode for the arguments after the program name (compared byte for byte).
ModeChoice selectMode(const std::vector<std::string>& args, const BuildSettings& build);

// The process-wide full-verification switch, read when the update engine is opened.
bool fullVerification();
void setFullVerification(bool on);

// ---- the game session ----

inline constexpr std::string_view kUsageError = "uso: NimbarocaAlpha.exe [--grant-stdin]; stdin exige mode=grant";
inline constexpr std::string_view kClientRunning =
    "ya hay cliente de esta carpeta en la sesion; cerrarlo y esperar >=10s";
inline constexpr std::string_view kSignedINIMismatch =
    "el INI firmado de Orvel no coincide con la configuracion activa";

// The files a launch needs beside the client, in the order they are checked.
inline constexpr std::string_view kRequiredFiles[] = {"zormel/update.u", "zormel/config.ini", "qmt.dll",
                                                      "d3dx9_31.dll"};

// Receives "grant" and "started" (account mode only).
using EventSink = std::function<void(std::string_view event)>;

// What the game session needs from the system beyond the files it reads and writes
// (which go through the Env it is given).
class SessionSystem {
 public:
  virtual ~SessionSystem() = default;
  // The process's arguments after the program name.
  virtual std::vector<std::string> arguments() = 0;
  // Missing prerequisites as texts for the player.
  virtual std::vector<std::string> prerequisites() = 0;
  // The Windows session of this process.
  virtual Result<uint32_t> ownSession() = 0;
  // Running clients with this image path in the session; the caller closes the handles.
  virtual Result<ScanResult> scan(std::string_view clientPath, uint32_t session) = 0;
  virtual void closeProcess(ProcessHandle h) = 0;
  // The one-time grant typed by the player (the caller wipes it).
  virtual Result<Bytes> receiveGrant(bool grantStdin) = 0;
  // CoInitializeEx(nullptr, 2) on the calling thread; a failure is comFailure of its
  // HRESULT. A success (also "already initialised") is balanced by comUninitialize.
  virtual Error comInitialize() = 0;
  virtual void comUninitialize() = 0;
  // Starts the client elevated; the caller owns the handle.
  virtual Result<ProcessHandle> launch(std::string_view clientPath, std::string_view gameDir,
                                       std::string_view params) = 0;
  // Follows the game until it is over; takes the handle over.
  virtual Error waitGame(const Context& ctx, ProcessHandle started, std::string_view clientPath, uint32_t session) = 0;
  // Where account mode finds the device credential, and how it is sealed.
  virtual launcher::DeviceStore deviceStore() = 0;
};

// Forwards every call to another SessionSystem, so a double overrides only what it
// changes.
class SessionSystemWrapper : public SessionSystem {
 public:
  explicit SessionSystemWrapper(SessionSystem& target) : target_(&target) {}

  SessionSystem& target() const { return *target_; }

  std::vector<std::string> arguments() override { return target_->arguments(); }
  std::vector<std::string> prerequisites() override { return target_->prerequisites(); }
  Result<uint32_t> ownSession() override { return target_->ownSession(); }
  Result<ScanResult> scan(std::string_view clientPath, uint32_t session) override {
    return target_->scan(clientPath, session);
  }
  void closeProcess(ProcessHandle h) override { target_->closeProcess(h); }
  Result<Bytes> receiveGrant(bool grantStdin) override { return target_->receiveGrant(grantStdin); }
  Error comInitialize() override { return target_->comInitialize(); }
  void comUninitialize() override { target_->comUninitialize(); }
  Result<ProcessHandle> launch(std::string_view clientPath, std::string_view gameDir,
                               std::string_view params) override {
    return target_->launch(clientPath, gameDir, params);
  }
  Error waitGame(const Context& ctx, ProcessHandle started, std::string_view clientPath, uint32_t session) override {
    return target_->waitGame(ctx, started, clientPath, session);
  }
  launcher::DeviceStore deviceStore() override { return target_->deviceStore(); }

 private:
  SessionSystem* target_;
};

// The session's error for a CoInitializeEx that answered hresult (negative):
// "CoInitializeEx HRESULT=0x%X", the result in upper-case hexadecimal.
Error comFailure(int32_t hresult);

// The parameters handed to the client and the form written to the log. In grant and
// account mode params holds the grant: wipe it after use.
struct GameCommand {
  std::string params;
  std::string logged;
};
GameCommand gameCommand(const Config& config, std::string_view grant);

// Logs "comando=Nimbaroca.exe <logged> cwd=<paquete> verbo=runas". The client path and
// the folder are deliberately not written.
void logCommand(std::string_view clientPath, std::string_view gameDir, std::string_view logged);

// dir joined with a relative name, in the system's own form.
std::string joinPath(std::string_view dir, std::string_view name);

// One game session from the game folder: checks, companion configuration, identity,
// elevated launch and the watch. Nil when every followed process ended with code 0.
// Files are read and written through env.
Error runWithManagedEvents(platform::Env& env, SessionSystem& sys, const BuildSettings& build, const Context& ctx,
                           std::string_view gameDir, const EventSink& events, bool signedINI);

// The console-less session over the installation folder: never cancelled, events
// ignored, the companion's configuration brought up to date.
Error run(platform::Env& env, SessionSystem& sys, const BuildSettings& build, std::string_view installDir);

// ---- the log ----

inline constexpr uint64_t kLogRotateSize = 1048576;

// Moves "launcher.log" to ".1" (and ".1" to ".2") once it has reached kLogRotateSize.
// Failures are ignored: a log that cannot rotate keeps growing.
void rotateLog(platform::Env& env, const std::string& logPath);

// A log sink over an open file: each line is handed to the file with one write, so a
// crash loses no line that was logged. A line that cannot be written is lost, and the
// launcher goes on. The file is closed when the sink goes.
class FileLogSink final : public LogSink {
 public:
  explicit FileLogSink(platform::FilePtr file) : file_(std::move(file)) {}
  ~FileLogSink() override;
  FileLogSink(const FileLogSink&) = delete;
  FileLogSink& operator=(const FileLogSink&) = delete;
  void writeLine(std::string_view line) override;

 private:
  platform::FilePtr file_;
};

// Opens a log file for appending (created if missing, 0600 where permissions exist, not
// inherited by the game). Each line reaches the file as one append by the system, so
// the lines of two launchers logging at once neither overwrite nor split each other.
// POSIX: log_file_posix.cpp; Windows: log_file_windows.cpp.
Result<std::shared_ptr<LogSink>> openLogFile(platform::Env& env, const std::string& path);

// ---- the process entry ----

// The installation folder for the running executable's full path (Win32 form): the path
// up to its last separator. A folder that is a volume's root keeps its separator (X:\ or
// \\server\share\), since "X:" alone names the current folder of drive X. Empty when the
// path names no folder.
std::string installationFolderOf(std::string_view exePath);

// Results of the pending-update check at the normal start.
struct PendingUpdate {
  bool opened = false;  // the update engine could be opened; otherwise nothing else counts
  Error err;            // asking whether a launcher replacement is pending failed
  bool pending = false;
};

// What the process entry needs beyond the session. The operations of the update,
// account and maintenance features answer "not available in this build" until those
// features exist.
class EntrySystem {
 public:
  virtual ~EntrySystem() = default;
  // A modal message box for the player.
  virtual void message(std::string_view text) = 0;
  virtual std::string environment(std::string_view name) = 0;
  virtual void writeStderr(std::string_view text) = 0;
  virtual SessionSystem& session() = 0;

  virtual Error applyHelper(const std::vector<std::string>& values, bool recover);
  virtual Error forgetAccount(const Config& config);
  virtual Error verifyInstalledFiles(std::string_view installDir);
  virtual Error rollbackInstalledFiles(std::string_view installDir);
  // Opens the update engine, asks whether a launcher replacement is pending, finishes or
  // undoes an interrupted transaction when none is, and closes the engine again.
  virtual PendingUpdate recoverPendingUpdate(std::string_view installDir);
  virtual Error startRecoveryHelper(std::string_view installDir);
  // The windowed start in account mode.
  virtual Error accountMain(std::string_view installDir, const Config& config, std::string_view bootToken,
                            int64_t minBuild, int32_t buildNumber);
};

// The error of a feature this build does not contain.
Error notAvailable(std::string_view what);

// The normal start after the log is open: alpha.ini, then the console-less session in a
// build without an update key, or the window in account mode.
Error nativeMain(platform::Env& env, EntrySystem& sys, const BuildSettings& build, int32_t buildNumber,
                 std::string_view installDir, std::string_view bootToken, int64_t minBuild);

// The whole process after start-up: build number, mode, log and exit status. installDir
// is empty when the executable's path could not be found. Every file (alpha.ini, the
// log, the companion's configuration) goes through env.
int processMain(platform::Env& env, EntrySystem& sys, const BuildSettings& build, const std::vector<std::string>& args,
                std::string_view installDir);

#ifdef _WIN32
// ---- Win32 (session_windows.cpp) ----

// The message box: no owner, caption "Nimbaroca Rirev", OK and the error icon.
void message(std::string_view text);

// Starts the client elevated with the shell's "runas" verb after seeding its window
// settings through env. The UTF-16 copy of params is zeroed before returning.
Result<ProcessHandle> launch(platform::Env& env, std::string_view clientPath, std::string_view gameDir,
                             std::string_view params);

// The system's session services for a process started with these arguments: the game's
// files through env, its processes through table, the grant's time limit on env's clock,
// the device credential in store.
std::unique_ptr<SessionSystem> newSystemSession(std::vector<std::string> args, platform::Env& env, ProcessTable& table,
                                                launcher::DeviceStore store);

// The arguments of this process after the program name (UTF-8).
std::vector<std::string> processArguments();
#endif

}  // namespace alpha
