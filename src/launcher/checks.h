// Installation checks before the game starts: the game binaries must be exactly the
// ones this launcher was built for, the system must have the runtimes the 32-bit game
// needs, and no game or companion process may run from the installation while it is
// being updated.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/env.h"

namespace alpha {

class ProcessTable;

namespace errors {

// Shared error values, compared with is() (also through wrapping), never by text.
extern const Error kGameFilesMissing;  // "faltan archivos del juego"
extern const Error kCloseGame;         // "cierra el juego y Orvel de esta instalacion antes de actualizar"

}  // namespace errors

// A missing or altered game file, found with as<GameFileError>(err). A missing file
// (empty digest) also matches errors::kGameFilesMissing; an altered one does not.
struct GameFileError {
  std::string name;    // relative to the game folder, e.g. "nbmods.dll"
  std::string digest;  // upper-case hex SHA-256 of the file found; empty when missing
};
// "<name> SHA inesperado: <digest>", or "faltan archivos del juego: falta <name>; extraer
// TODO el paquete" when digest is empty.
Error gameFileError(std::string name, std::string digest);

// Checks "Nimbaroca.exe" against clientSHA256 and, unless modsSHA256 is empty,
// "nbmods.dll" against modsSHA256. Digests are 64 upper-case hex characters (the build
// settings). Nil or the first failure.
Error verifyGameBinaries(platform::Env& env, std::string_view gameDir, std::string_view clientSHA256,
                         std::string_view modsSHA256);

// The file's digest when it matches expected byte for byte. A missing "Nimbaroca.exe"
// is errors::kGameFilesMissing itself; any other missing or differing file a
// GameFileError.
Result<std::string> verifyGameFile(platform::Env& env, std::string_view gameDir, std::string_view name,
                                   std::string_view expected);

// True when path names an existing object that is not a directory.
bool exists(platform::Env& env, std::string_view path);

// Missing prerequisites as texts for the player (empty when all are there): the 32-bit
// Visual C++ 2005 SP1 runtime in WinSxS, then the DirectX 9 extension libraries
// d3dx9_24..43 in SysWOW64, each below the system root.
std::vector<std::string> prerequisites(platform::Env& env, std::string_view systemRoot);
// The same below the folder named by the environment variable "SystemRoot" (read from
// the process's environment as it is now: checks_windows.cpp, checks_posix.cpp).
std::vector<std::string> prerequisites(platform::Env& env);

// Nil when no game client ("nimbaroca.exe") or companion process ("zelk.dqa",
// "tessdrv.exe") of any session runs from installDir or a folder below it;
// errors::kCloseGame when one does; another error when that cannot be told.
// installDir must be absolute here.
Error checkClosed(ProcessTable& table, std::string_view installDir);
// The same for any form of installDir, made absolute by env first.
Error checkClosed(platform::Env& env, ProcessTable& table, std::string_view installDir);

}  // namespace alpha
