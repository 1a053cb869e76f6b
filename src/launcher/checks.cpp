/*
 * Inspects an installation through the Env and a process table, changing nothing on disk. Game
 * files are read whole, hashed and compared with expected digests, and a mismatch becomes an error
 * carrying the file's name and digest. The runtime check gathers its findings as texts instead of
 * stopping at the first one. The process check works from a snapshot and compares image paths with
 * the installation folder, treating a process it cannot inspect as an error rather than as absent.
 */
#include "launcher/checks.h"

#include <algorithm>
#include <filesystem>
#include <memory>

#include "base/bytes.h"
#include "base/format.h"
#include "base/logger.h"
#include "crypto/sha256.h"
#include "launcher/game_config.h"
#include "launcher/watch.h"

namespace alpha {

namespace errors {

const Error kGameFilesMissing = Error::make("faltan archivos del juego");
const Error kCloseGame = Error::make("cierra el juego y Orvel de esta instalacion antes de actualizar");

}  // namespace errors

namespace fs = std::filesystem;

namespace {

std::string upperHex(std::string hex) {
  for (char& c : hex) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return hex;
}

// dir joined with a relative name, written as the system writes its paths (a lexical
// operation: nothing on disk is looked at).
std::string joinPath(std::string_view dir, std::string_view name) {
#ifdef _WIN32
  return cleanWindowsPath(std::string(dir) + "\\" + std::string(name));
#else
  const auto pathOf = [](std::string_view utf8) {
    return fs::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
  };
  const std::u8string joined = (pathOf(dir) / pathOf(name)).lexically_normal().u8string();
  return std::string(joined.begin(), joined.end());
#endif
}

// The build number in a WinSxS name of the VC80 runtime ("..._8.0.50727.6195_..."):
// at least 6195 is SP1 with its security updates.
bool isVC80SP1(std::string_view lowerName) {
  // For "..._8.0.50727.6195_..." the text after the marker is cut at the next underscore, leaving
  // "6195". A name without the marker, or with anything but digits there, is not accepted.
  constexpr std::string_view kMarker = "_8.0.50727.";
  size_t at = lowerName.find(kMarker);
  if (at == std::string_view::npos) return false;
  std::string_view rest = lowerName.substr(at + kMarker.size());
  std::string_view digits = rest.substr(0, rest.find('_'));
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  // With leading zeros gone, ten or more digits always exceed 6195. Returning here also keeps
  // std::stol from throwing where long has 32 bits.
  if (digits.size() > 9) return true;
  return std::stol(std::string(digits)) >= 6195;
}

}  // namespace

Error gameFileError(std::string name, std::string digest) {
  auto node = std::make_shared<detail::ErrorNode>();
  if (digest.empty()) {
    node->text = format("%v: falta %s; extraer TODO el paquete", errors::kGameFilesMissing, name);
    // The cause node is what lets is() find kGameFilesMissing in this error; the altered-file
    // branch adds none, so the two cases stay distinguishable.
    node->causes.push_back(errors::kGameFilesMissing.node());
  } else {
    node->text = format("%s SHA inesperado: %s", name, digest);
  }
  // Both strings are moved away here, so the text above has to be formatted first.
  node->payload = std::make_shared<const GameFileError>(GameFileError{std::move(name), std::move(digest)});
  node->payloadType = typeid(GameFileError);
  return Error(std::move(node));
}

Result<std::string> verifyGameFile(platform::Env& env, std::string_view gameDir, std::string_view name,
                                   std::string_view expected) {
  auto data = readWholeFile(env, joinPath(gameDir, name));
  if (!data) {
    // Only a file that does not exist counts as missing. Other read failures keep their own error,
    // so an unreadable file is not reported as absent.
    if (!isNotExist(data.error())) return fail(data.error());
    if (name == kClientImage) return fail(errors::kGameFilesMissing);
    return fail(gameFileError(std::string(name), ""));
  }
  // The comparison below is case-sensitive and the expected digests are upper-case, hence the
  // conversion.
  std::string digest = upperHex(sha256Hex(asBytes(*data)));
  if (digest != expected) return fail(gameFileError(std::string(name), std::move(digest)));
  return digest;
}

Error verifyGameBinaries(platform::Env& env, std::string_view gameDir, std::string_view clientSHA256,
                         std::string_view modsSHA256) {
  auto client = verifyGameFile(env, gameDir, kClientImage, clientSHA256);
  if (!client) return client.error();
  logf("cliente SHA256=%s OK", *client);
  if (!modsSHA256.empty()) {
    auto mods = verifyGameFile(env, gameDir, "nbmods.dll", modsSHA256);
    if (!mods) return mods.error();
    logf("nbmods.dll SHA256=%s OK", *mods);
  }
  return nullptr;
}

bool exists(platform::Env& env, std::string_view path) {
  // lstat describes a link itself rather than its target, so links and other reparse points need
  // the extra step below.
  auto info = env.lstat(path);
  if (!info || info->isDirectory()) return false;
  if (info->kind != platform::FileKind::Symlink && !info->reparsePoint) return true;
  // A link counts for what it leads to: a file does, a folder or nothing does not.
  auto file = env.openRead(path);
  if (!file) return false;
  platform::closeReader(**file);  // opened only to follow the link
  return true;
}

std::vector<std::string> prerequisites(platform::Env& env, std::string_view systemRoot) {
  // Without a root the paths below would not point into the system folder, so this one text
  // replaces all the other checks.
  if (systemRoot.empty()) return {"SystemRoot ausente; Windows x64 requerido"};
  std::vector<std::string> missing;

  // WinSxS entries of the 32-bit VC80 runtime, in name order; the first usable one wins.
  constexpr std::string_view kVC80Prefix = "x86_microsoft.vc80.crt_";
  std::vector<std::string> names;
  const std::string winSxS = joinPath(systemRoot, "WinSxS");
  // A missing or unreadable WinSxS holds no runtime.
  if (auto folder = env.openRoot(winSxS)) {
    if (auto listed = (*folder)->list(".")) {
      for (std::string& name : *listed) {
        if (name.starts_with(kVC80Prefix)) names.push_back(std::move(name));
      }
    }
    ignoreError((*folder)->close());  // only listed
  }
  std::sort(names.begin(), names.end());
  bool vc80 = false;
  for (const std::string& name : names) {
    if (!isVC80SP1(lowerText(name))) continue;
    std::string dir = joinPath(winSxS, name);
    // Both DLLs must be in the same folder. One that holds only one of them is passed over and the
    // search goes on.
    if (exists(env, joinPath(dir, "msvcr80.dll")) && exists(env, joinPath(dir, "msvcp80.dll"))) {
      vc80 = true;
      break;
    }
  }
  logf("prerrequisito VC80 x86 par DLL presente=%t (no valida activacion SxS)", vc80);
  if (!vc80) {
    missing.push_back(
        "Visual C++ 2005 SP1 x86 (msvcr80/msvcp80). Instalar redistribuible oficial Microsoft; no descargar DLLs "
        "sueltas.");
  }

  // Each absent library adds its own text, so the player sees the whole list at once.
  for (int n = 24; n <= 43; ++n) {
    std::string path = joinPath(systemRoot, format("SysWOW64/d3dx9_%d.dll", n));
    bool present = exists(env, path);
    logf("prerrequisito %s presente=%t", path, present);
    if (!present) {
      missing.push_back(
          format("DirectX June 2010: falta d3dx9_%d.dll. Extraer redistribuible oficial y ejecutar DXSETUP.exe.", n));
    }
  }
  return missing;
}

// Narrows the snapshot by executable name first, so a failure to open an unrelated process does
// not matter. For a matching name the image path decides, because the same game may run from
// another folder. Any doubt about such a process ends the check with an error.
Error checkClosed(ProcessTable& table, std::string_view installDir) {
  // A volume's root (C:\) already ends in its separator.
  std::string prefix = lowerText(cleanWindowsPath(installDir));
  // The closing separator makes the prefix match whole folder names: "c:\game\" covers
  // "c:\game\bin\zelk.dqa" but not "c:\game2\zelk.dqa".
  if (prefix.empty() || (prefix.back() != '\\' && prefix.back() != '/')) prefix += '\\';
  auto entries = table.snapshot();
  if (!entries) return entries.error();
  for (const ProcessEntry& e : *entries) {
    const std::string exe = lowerText(e.exe);
    if (exe != "nimbaroca.exe" && exe != "zelk.dqa" && exe != "tessdrv.exe") continue;
    auto h = table.open(e.pid);
    if (!h) {
      // A process may exit between the snapshot and this call; it no longer holds files, so it is
      // skipped.
      if (processGone(h.error())) continue;
      return wrapWith("no se puede comprobar cierre de juego/Orvel", {h.error()});
    }
    auto image = table.imagePath(*h);
    // Closed before the result is examined, so every return below leaves no handle open.
    table.close(*h);
    if (!image) return wrapWith("no se puede comprobar ruta de juego/Orvel", {image.error()});
    // Both sides are cleaned and lower-cased the same way, so differences in letter case do not
    // hide a match.
    if (lowerText(cleanWindowsPath(*image)).starts_with(prefix)) return errors::kCloseGame;
  }
  return nullptr;
}

Error checkClosed(platform::Env& env, ProcessTable& table, std::string_view installDir) {
  auto abs = env.absolutePath(installDir);
  if (!abs) return abs.error();
  return checkClosed(table, *abs);
}

}  // namespace alpha
