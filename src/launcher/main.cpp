/*
 * Turns the launcher's command line into one mode of work and carries it through to an exit
 * status. processMain checks the build number and the folder, selectMode picks the mode, and the
 * normal and minimal starts open a log before they reach a game session. That session,
 * runWithManagedEvents, reads alpha.ini, runs its checks, brings in a grant where the mode needs
 * one, launches the client and follows it. Helpers report failure through Error, which tests true
 * when something went wrong, and the entry functions turn it into a message box, standard error or
 * an exit code. The process-wide state is the logger's output, which LogFile swaps for the length
 * of a scope, and the full-verification flag.
 */
#include "launcher/main.h"

#include <atomic>
#include <memory>

#include "base/format.h"
#include "base/logger.h"
#include "launcher/account.h"
#include "launcher/bootstrap.h"
#include "launcher/checks.h"
#include "launcher/game_config.h"
#include "launcher/public_error.h"

namespace alpha {

namespace {

std::atomic<bool> g_fullVerification{false};

// Runs a function when the scope ends, whichever way it is left.
template <class F>
class Finally {
 public:
  // The callable usually captures locals by reference, so declare the object after them:
  // destruction runs in reverse order, and f_ then still sees live variables.
  explicit Finally(F f) : f_(std::move(f)) {}
  ~Finally() { f_(); }
  // A copy would run f_ a second time when it was destroyed.
  Finally(const Finally&) = delete;
  Finally& operator=(const Finally&) = delete;

 private:
  F f_;
};

// Runs once alpha.ini is parsed, because "--grant-stdin" is accepted only with mode=grant. Any
// argument that selectMode let through unrecognised is turned into the usage error here. The
// boot-health number is not looked at again; selectMode has already parsed it.
bool usageAllowed(const std::vector<std::string>& args, const Config& config) {
  if (args.empty()) return true;
  if (args.size() == 3 && args[0] == "--boot-health") return true;
  return args.size() == 1 && args[0] == "--grant-stdin" && config.Mode == "grant";
}

void logIdentity(const Config& config) {
  if (config.Mode == "account") {
    logf("IP=%s login=16101 juego=16100 HTTP=80; identidad cuenta HTTPS", config.IP);
  } else if (config.Mode == "grant") {
    logf("IP=%s login=16101 juego=16100 HTTP=80; identidad grant temporal", config.IP);
  } else {
    logf("IP=%s login=16101 juego=16100 HTTP=80; identidad fixture, sin autenticacion real", config.IP);
  }
}

// Step 8: the companion's server URLs. A verified release carries the file as it must
// be, so it is compared and never rewritten; otherwise it is brought up to date.
Error companionConfig(platform::Env& env, const std::string& path, const Config& config, bool signedINI) {
  if (!signedINI) {
    Error err = ensureINI(env, path, config.IP);
    if (err) return errorf("config Orvel: %w", err);
    return nullptr;
  }
  // The signed file is patched in memory only. If patching for config.IP changes nothing, the file
  // already carries the right address; any difference, a failed patch or an unreadable file all
  // give the same mismatch error.
  auto data = readWholeFile(env, path);
  if (!data) return Error::make(std::string(kSignedINIMismatch));
  auto patched = patchINI(*data, config.IP);
  if (!patched || *patched != *data) return Error::make(std::string(kSignedINIMismatch));
  return nullptr;
}

// The path of the log folder below LOCALAPPDATA, created with its parents. The device
// credential lives in the same folder.
Result<std::string> logFolder(platform::Env& env, EntrySystem& sys) {
  static const Error kNoFolder = Error::make("carpeta de registro no disponible");
  const std::string dir = launcher::profileFolder(sys.environment("LOCALAPPDATA"));
  // An empty result means no usable profile folder could be derived from LOCALAPPDATA; it must be
  // caught before mkdirAll is given an empty path.
  if (dir.empty()) return fail(kNoFolder);
  // Why the folder cannot be made does not change what the player is told.
  if (env.mkdirAll(dir, 0700)) return fail(kNoFolder);
  return dir;
}

// Sends the logger to a freshly opened file until the object goes; the file is closed
// once standard error has taken over again.
class LogFile {
 public:
  // Swaps the process-wide logger, so two of these must not overlap: the first one to go would
  // send the other's lines to standard error.
  LogFile(std::shared_ptr<LogSink> sink, LogPrefix prefix) { logger().setOutput(std::move(sink), prefix); }
  ~LogFile() { logger().setStderr(); }
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
};

// Returns 0 on every path, failures included; the player learns of a problem from the message box,
// not from the exit status. Recovery of an interrupted update comes first, then the log, then
// nativeMain.
int normalStart(platform::Env& env, EntrySystem& sys, const BuildSettings& build, int32_t buildNumber,
                std::string_view installDir, const ModeChoice& mode) {
  // A start that carries a boot token skips the recovery check altogether.
  if (mode.bootToken.empty()) {
    PendingUpdate pending = sys.recoverPendingUpdate(installDir);
    // When the engine could not be opened, err and pending mean nothing and the start simply goes
    // on.
    if (pending.opened) {
      if (pending.err) {
        sys.message("No se pudo recuperar la actualización pendiente.\r\n" + publicError(pending.err));
        return 0;
      }
      // With a replacement pending this process ends whether or not the helper started; the
      // message appears only when starting it failed.
      if (pending.pending) {
        if (sys.startRecoveryHelper(installDir)) {
          sys.message("No se pudo completar la recuperación pendiente. Cierra el juego y vuelve a abrir el lanzador.");
        }
        return 0;
      }
    }
  }

  auto dir = logFolder(env, sys);
  if (!dir) {
    sys.message("No se pudo guardar el registro del lanzador en este perfil de Windows. Contacta al administrador.");
    return 0;
  }
  const std::string logPath = joinPath(*dir, "launcher.log");
  // Must come before the file is opened: an open log would keep receiving this run's lines under
  // its rotated name.
  rotateLog(env, logPath);
  auto sink = openLogFile(env, logPath);
  if (!sink) return 0;
  LogFile log(std::move(*sink), LogPrefix::Utc);
  logf("build=%d", buildNumber);
  Error err = nativeMain(env, sys, build, buildNumber, installDir, mode.bootToken, mode.minBuild);
  if (err) {
    // The log gets a fixed marker only; the description goes to the player by way of publicError.
    logLine("error=startup");
    sys.message("No se pudo iniciar el lanzador.\r\n" + publicError(err));
  }
  return 0;
}

// Unlike normalStart, a failure here shows in the exit status: 1 when the log cannot be opened or
// the session fails, 0 otherwise. The log sits in the installation folder, so failing to open it
// is reported as a folder without write permission.
int minimalLauncher(platform::Env& env, EntrySystem& sys, const BuildSettings& build, std::string_view installDir) {
  auto sink = openLogFile(env, joinPath(installDir, "launcher.log"));
  if (!sink) {
    sys.message("Extrae el paquete completo en una carpeta local con permiso de escritura.");
    return 1;
  }
  // Declared outside the block so that it outlives the log. The block ends before the message box
  // opens, so the logger is back on standard error while the box waits for the player.
  Error err;
  {
    LogFile log(std::move(*sink), LogPrefix::UtcMicro);
    logLine("INICIO UTC launcher minimo v1");
    err = run(env, sys.session(), build, installDir);
    if (err) {
      logf("ERROR %s", err.text());
    } else {
      logLine("FIN seguimiento; resultado=terminado, recorrido visual no verificado");
    }
  }
  if (!err) return 0;
  sys.message("No se pudo iniciar Nimbaroca. " + publicError(err));
  return 1;
}

// An unreadable alpha.ini, one that does not parse and a failed reset all lead to the same
// message, and the exit status stays 0.
int forgetAccountMode(platform::Env& env, EntrySystem& sys, std::string_view installDir) {
  Error err;
  auto data = readWholeFile(env, joinPath(installDir, "alpha.ini"));
  if (!data) {
    err = data.error();
  } else if (auto config = parseConfig(*data); !config) {
    err = config.error();
  } else {
    err = sys.forgetAccount(*config);
  }
  if (err) sys.message("No se pudo restablecer el acceso guardado. Contacta al administrador.");
  return 0;
}

}  // namespace

// ---- modes ----

ModeChoice selectMode(const std::vector<std::string>& args, const BuildSettings& build) {
  // The order of the tests matters: each special form needs its exact argument count, and whatever
  // does not match falls through to the choice between Normal and Minimal at the end. For example,
  // "--apply" with two values is not a helper call.
  ModeChoice choice;
  if (args.size() == 4 && (args[0] == "--apply" || args[0] == "--recover")) {
    choice.kind = ModeKind::Helper;
    choice.helperValues.assign(args.begin() + 1, args.end());
    choice.recover = args[0] == "--recover";
    return choice;
  }
  if (args.size() == 3 && args[0] == "--boot-health") {
    auto minBuild = parseDecimal(args[2]);
    if (!minBuild) {
      choice.kind = ModeKind::SilentExit;
      return choice;
    }
    choice.bootToken = args[1];
    choice.minBuild = *minBuild;
  }
  // kind still holds its default, Normal, when none of the three names matched, so the check below
  // tells a match from an unknown argument.
  if (args.size() == 1) {
    if (args[0] == "--forget-account") choice.kind = ModeKind::ForgetAccount;
    if (args[0] == "--verify-files") choice.kind = ModeKind::VerifyFiles;
    if (args[0] == "--rollback") choice.kind = ModeKind::Rollback;
    if (choice.kind != ModeKind::Normal) return choice;
  }
  // A lone "--grant-stdin" gives Minimal in a build without an update key and Normal in one with a
  // key. An empty boot token counts as no token, so it does not select Normal by itself.
  const bool normal = args.empty() || !choice.bootToken.empty() || !build.updateKeyHex.empty();
  choice.kind = normal ? ModeKind::Normal : ModeKind::Minimal;
  return choice;
}

bool fullVerification() { return g_fullVerification.load(); }
void setFullVerification(bool on) { g_fullVerification.store(on); }

// ---- the game session ----

std::string joinPath(std::string_view dir, std::string_view name) {
#ifdef _WIN32
  // Only name has its slashes turned round; dir is kept as given. "C:\game" with
  // "zormel/config.ini" gives "C:\game\zormel\config.ini", a root such as "X:\" gets no second
  // separator, and an empty dir gives the name alone.
  std::string out(dir);
  if (!out.empty() && out.back() != '\\' && out.back() != '/') out += '\\';
  for (char c : name) out += c == '/' ? '\\' : c;
  return out;
#else
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
#endif
}

GameCommand gameCommand(const Config& config, std::string_view grant) {
  GameCommand cmd;
  if (config.Mode == "grant" || config.Mode == "account") {
    // The 9 is the length of " 0 alpha:". Reserving the full size first keeps the appends from
    // reallocating, which would leave a freed buffer holding the grant that no wipe reaches. A
    // 5-digit grant with an 8-character IP needs 5 + 9 + 8 = 22.
    cmd.params.reserve(grant.size() + 9 + config.IP.size());
    cmd.params.append(grant).append(" 0 alpha:").append(config.IP);
    cmd.logged = "<grant> 0 alpha:" + config.IP;
  } else {
    cmd.params = config.Sesskey + " " + config.MAC + " alpha:" + config.IP;
    cmd.logged = cmd.params;
  }
  return cmd;
}

// The client's path and the game folder would name the player's folders in the log.
void logCommand(std::string_view /*clientPath*/, std::string_view /*gameDir*/, std::string_view logged) {
  logf("comando=Nimbaroca.exe %s cwd=<paquete> verbo=runas", logged);
}

namespace {

// Account mode: the stored key is traded for a grant, and the game is started
// with it. Only here do the context and the events count; fixture and grant sessions
// follow the game on a context that is never cancelled, since a launched game is never
// given up on.
Error accountSession(platform::Env& env, SessionSystem& sys, const BuildSettings& build, const Context& ctx,
                     const EventSink& events, const Config& config, const std::string& clientPath,
                     std::string_view gameDir, uint32_t session) {
  // The callback below does the launch and the wait, and withAccountGrantContext is handed it
  // along with the key. An error from reading the stored key ends the session before any event is
  // sent.
  auto stored = launcher::storedAccountKey(env, config, sys.deviceStore());
  if (!stored) return stored.error();
  Bytes key = std::move(*stored);
  // Covers the ways out on which the callback never ran or gave up before launching.
  Finally zero([&] { wipe(key); });
  // Checked when the process started; a build number that did not parse never gets here.
  const int64_t version = parseBuildNumber(build.buildNumber).value_or(0);
  const launcher::LaunchFunc start = [&](std::span<uint8_t> params, std::string_view logged) -> Error {
    // Last point at which a cancellation can still stop the launch; after it, ctx is only passed
    // on to waitGame.
    if (ctx.done()) return ctx.cause();
    events("grant");
    logCommand(clientPath, gameDir, logged);
    auto handle = sys.launch(clientPath, gameDir, asText(params));
    // Both secrets are wiped before the result is examined, so a failed launch clears them too,
    // and neither stays in memory during the long wait for the game.
    wipe(params);
    wipe(key);
    if (!handle) return handle.error();
    events("started");
    return sys.waitGame(ctx, *handle, clientPath, session);
  };
  return launcher::withAccountGrantContext(env, ctx, key, start, config, version);
}

}  // namespace

// The order is part of the behaviour: configuration and arguments, game files, prerequisites, a
// running client, the companion's INI, and only then the grant, so the player is not asked for a
// one-time code when an earlier check would have failed.
Error runWithManagedEvents(platform::Env& env, SessionSystem& sys, const BuildSettings& build, const Context& ctx,
                           std::string_view gameDir, const EventSink& events, bool signedINI) {
  auto data = readWholeFile(env, joinPath(gameDir, "alpha.ini"));
  if (!data) return data.error();
  auto parsed = parseConfig(*data);
  if (!parsed) return parsed.error();
  // Refers into parsed, which must therefore stay alive and unmoved until the function returns.
  const Config& config = *parsed;

  if (!usageAllowed(sys.arguments(), config)) return Error::make(std::string(kUsageError));
  logIdentity(config);

  if (Error err = verifyGameBinaries(env, gameDir, build.clientSHA256, build.modsSHA256)) return err;
  for (std::string_view name : kRequiredFiles) {
    if (!exists(env, joinPath(gameDir, name))) {
      return errorf("%w: falta %s; extraer TODO el paquete", errors::kGameFilesMissing, name);
    }
  }
  // All missing items are joined, one per line, so that the player sees the whole list at once.
  if (auto missing = sys.prerequisites(); !missing.empty()) {
    std::string text;
    for (const std::string& item : missing) {
      if (!text.empty()) text += "\r\n";
      text += item;
    }
    return Error::make(std::move(text));
  }

  const std::string clientPath = joinPath(gameDir, kClientImage);
  auto session = sys.ownSession();
  if (!session) return session.error();
  auto running = sys.scan(clientPath, *session);
  if (!running) return running.error();
  // The scan hands over open handles, so they are all closed before the result is judged;
  // returning first would leak them.
  for (const auto& [pid, proc] : *running) sys.closeProcess(proc.handle);
  if (!running->empty()) return Error::make(std::string(kClientRunning));

  if (Error err = companionConfig(env, joinPath(gameDir, "zormel/config.ini"), config, signedINI)) return err;

  // The grant and the parameters that carry it are zeroed right after the launch and
  // again on every way out.
  Bytes grant;
  // Declared ahead of the guard, as grant is, so the wipe runs while both buffers still exist.
  GameCommand cmd;
  Finally zero([&] {
    wipe(grant);
    wipe(cmd.params);
  });
  if (config.Mode == "grant") {
    const auto& args = sys.arguments();
    auto received = sys.receiveGrant(args.size() == 1 && args[0] == "--grant-stdin");
    if (!received) return received.error();
    grant = std::move(*received);
  }
  // In account mode grant is empty here and this command is not used; accountSession receives its
  // own parameters through the callback and logs them just before launching.
  cmd = gameCommand(config, asText(grant));
  if (config.Mode != "account") logCommand(clientPath, gameDir, cmd.logged);

  if (Error err = sys.comInitialize()) return err;
  // Registered only after comInitialize succeeded, because a failed initialisation must not be
  // balanced by an uninitialise.
  Finally uninit([&] { sys.comUninitialize(); });

  if (config.Mode == "account") {
    return accountSession(env, sys, build, ctx, events, config, clientPath, gameDir, *session);
  }

  auto handle = sys.launch(clientPath, gameDir, cmd.params);
  // Wiped ahead of the handle check, so a refused launch clears them as well; the guard above
  // repeats it for the earlier returns.
  wipe(grant);
  wipe(cmd.params);
  if (!handle) return handle.error();
  return sys.waitGame(background(), *handle, clientPath, *session);
}

Error run(platform::Env& env, SessionSystem& sys, const BuildSettings& build, std::string_view installDir) {
  return runWithManagedEvents(
      env, sys, build, background(), installDir, [](std::string_view) {}, false);
}

// The cast makes the negative result print as its 32-bit pattern: -2147417850 becomes 0x80010106.
Error comFailure(int32_t hresult) { return errorf("CoInitializeEx HRESULT=0x%X", static_cast<uint32_t>(hresult)); }

// ---- the log ----

void rotateLog(platform::Env& env, const std::string& logPath) {
  // A log that is missing or cannot be examined is left alone. At 1048575 bytes it stays; at
  // 1048576 it is moved. The size is looked at only on this call, so a log may grow past the limit
  // during a run.
  auto info = env.lstat(logPath);
  if (!info || info->size < kLogRotateSize) return;
  // The older file has to move first; otherwise the current log would take the name ".1" while the
  // previous one still held it.
  const std::string first = logPath + ".1";
  // Best effort: a log that cannot rotate keeps growing, and the launcher starts anyway.
  ignoreError(env.rename(first, logPath + ".2"));
  ignoreError(env.rename(logPath, first));
}

FileLogSink::~FileLogSink() {
  // Nothing is left to report a failed close to.
  if (file_) ignoreError(file_->close());
}

// Needs a non-null file_, which the destructor does not; openLogFile builds a sink only from a
// file that opened.
void FileLogSink::writeLine(std::string_view line) {
  // A log that cannot be written is not a reason to stop the launcher.
  ignoreError(file_->write(line));
}

// ---- the process entry ----

std::string installationFolderOf(std::string_view exePath) {
  // Both separators count, and the last one wins: "C:\game\a.exe" gives "C:\game". A bare file
  // name gives an empty string, on which processMain ends at once.
  const size_t slash = exePath.find_last_of("\\/");
  if (slash == std::string_view::npos) return {};
  std::string_view folder = exePath.substr(0, slash);
  // For "X:\a.exe" the part before the separator is "X:", a volume and nothing more, so the cut
  // moves one character on and gives "X:\". A path whose only separator comes first keeps that
  // separator.
  if (folder.empty() || windowsVolumeLength(folder) == folder.size()) folder = exePath.substr(0, slash + 1);
  return std::string(folder);
}

Error notAvailable(std::string_view what) { return errorf("%s no disponible en esta compilacion", what); }

// Default bodies for an implementation that does not override them: each operation reports itself
// as unavailable, and its caller handles that like any other failure.
Error EntrySystem::applyHelper(const std::vector<std::string>&, bool recover) {
  return notAvailable(recover ? "--recover" : "--apply");
}
Error EntrySystem::forgetAccount(const Config&) { return notAvailable("--forget-account"); }
Error EntrySystem::verifyInstalledFiles(std::string_view) { return notAvailable("--verify-files"); }
Error EntrySystem::rollbackInstalledFiles(std::string_view) { return notAvailable("--rollback"); }
// The default has opened false, so normalStart carries on instead of reporting an error.
PendingUpdate EntrySystem::recoverPendingUpdate(std::string_view) { return {}; }
Error EntrySystem::startRecoveryHelper(std::string_view) { return notAvailable("--recover"); }
Error EntrySystem::accountMain(std::string_view, const Config&, std::string_view, int64_t, int32_t) {
  return notAvailable("modo account");
}

// The boot token and the minimum build are used in account mode only. Any other mode runs the
// console-less session, and only in a build without an update key; with a key it ends in
// kUpdateFailed.
Error nativeMain(platform::Env& env, EntrySystem& sys, const BuildSettings& build, int32_t buildNumber,
                 std::string_view installDir, std::string_view bootToken, int64_t minBuild) {
  auto data = readWholeFile(env, joinPath(installDir, "alpha.ini"));
  if (!data) return Error::make("falta alpha.ini");
  auto config = parseConfig(*data);
  if (!config) return config.error();
  if (config->Mode != "account") {
    if (build.updateKeyHex.empty()) return run(env, sys.session(), build, installDir);
    return errors::kUpdateFailed;
  }
  return sys.accountMain(installDir, *config, bootToken, minBuild, buildNumber);
}

// Exit status 2 means the build number did not parse, 1 a failed file verification or minimal
// start, and 0 everything else, including helper, rollback and normal-start failures that were
// shown in a message box.
int processMain(platform::Env& env, EntrySystem& sys, const BuildSettings& build, const std::vector<std::string>& args,
                std::string_view installDir) {
  // Checked before any mode runs; accountSession parses the same text again and relies on this
  // check having passed.
  auto buildNumber = parseBuildNumber(build.buildNumber);
  if (!buildNumber) {
    sys.writeStderr(buildNumber.error().text() + "\n");
    return 2;
  }
  if (installDir.empty()) return 0;

  const ModeChoice mode = selectMode(args, build);
  switch (mode.kind) {
    case ModeKind::Helper:
      if (sys.applyHelper(mode.helperValues, mode.recover)) {
        sys.message(
            "No se pudo completar la actualización. Cierra el juego y vuelve a abrir el lanzador. Si continúa, "
            "contacta al administrador.");
      }
      return 0;
    case ModeKind::SilentExit: return 0;
    case ModeKind::ForgetAccount: return forgetAccountMode(env, sys, installDir);
    case ModeKind::VerifyFiles:
      // Has to precede the call below, since the flag is read when the update engine is opened.
      setFullVerification(true);
      if (Error err = sys.verifyInstalledFiles(installDir)) {
        sys.writeStderr(err.text() + "\n");
        return 1;
      }
      return 0;
    case ModeKind::Rollback:
      if (Error err = sys.rollbackInstalledFiles(installDir)) {
        sys.message("No se pudo restaurar la version anterior.\r\n" + err.text());
      }
      return 0;
    case ModeKind::Normal: return normalStart(env, sys, build, *buildNumber, installDir, mode);
    case ModeKind::Minimal: return minimalLauncher(env, sys, build, installDir);
  }
  return 0;
}

}  // namespace alpha
