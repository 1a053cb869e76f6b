#include "launcher/checks.h"

#include <algorithm>
#include <cstdlib>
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

std::string utf8Path(const fs::path& p) {
  std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

// dir joined with a relative name, written as the system writes its paths.
std::string joinPath(std::string_view dir, std::string_view name) {
#ifdef _WIN32
  return cleanWindowsPath(std::string(dir) + "\\" + std::string(name));
#else
  return utf8Path((detail::nativePath(dir) / detail::nativePath(name)).lexically_normal());
#endif
}

// The build number in a WinSxS name of the VC80 runtime ("..._8.0.50727.6195_..."):
// at least 6195 is SP1 with its security updates.
bool isVC80SP1(std::string_view lowerName) {
  constexpr std::string_view kMarker = "_8.0.50727.";
  size_t at = lowerName.find(kMarker);
  if (at == std::string_view::npos) return false;
  std::string_view rest = lowerName.substr(at + kMarker.size());
  std::string_view digits = rest.substr(0, rest.find('_'));
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  if (digits.size() > 9) return true;
  return std::stol(std::string(digits)) >= 6195;
}

}  // namespace

Error gameFileError(std::string name, std::string digest) {
  auto node = std::make_shared<detail::ErrorNode>();
  if (digest.empty()) {
    node->text = format("%v: falta %s; extraer TODO el paquete", errors::kGameFilesMissing, name);
    node->causes.push_back(errors::kGameFilesMissing.node());
  } else {
    node->text = format("%s SHA inesperado: %s", name, digest);
  }
  node->payload = std::make_shared<const GameFileError>(GameFileError{std::move(name), std::move(digest)});
  node->payloadType = typeid(GameFileError);
  return Error(std::move(node));
}

Result<std::string> verifyGameFile(std::string_view gameDir, std::string_view name, std::string_view expected) {
  auto data = detail::readWholeFile(joinPath(gameDir, name));
  if (!data) {
    if (!isNotExist(data.error())) return fail(data.error());
    if (name == kClientImage) return fail(errors::kGameFilesMissing);
    return fail(gameFileError(std::string(name), ""));
  }
  std::string digest = upperHex(sha256Hex(asBytes(*data)));
  if (digest != expected) return fail(gameFileError(std::string(name), std::move(digest)));
  return digest;
}

Error verifyGameBinaries(std::string_view gameDir, std::string_view clientSHA256, std::string_view modsSHA256) {
  auto client = verifyGameFile(gameDir, kClientImage, clientSHA256);
  if (!client) return client.error();
  logf("cliente SHA256=%s OK", *client);
  if (!modsSHA256.empty()) {
    auto mods = verifyGameFile(gameDir, "nbmods.dll", modsSHA256);
    if (!mods) return mods.error();
    logf("nbmods.dll SHA256=%s OK", *mods);
  }
  return nullptr;
}

bool exists(std::string_view path) {
  std::error_code ec;
  fs::file_status st = fs::status(detail::nativePath(path), ec);
  return !ec && fs::exists(st) && !fs::is_directory(st);
}

std::vector<std::string> prerequisites(std::string_view systemRoot) {
  if (systemRoot.empty()) return {"SystemRoot ausente; Windows x64 requerido"};
  std::vector<std::string> missing;

  // WinSxS entries of the 32-bit VC80 runtime, in name order; the first usable one wins.
  constexpr std::string_view kVC80Prefix = "x86_microsoft.vc80.crt_";
  std::vector<std::string> names;
  std::error_code ec;
  const std::string winSxS = joinPath(systemRoot, "WinSxS");
  for (fs::directory_iterator it(detail::nativePath(winSxS), ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = utf8Path(it->path().filename());
    if (name.starts_with(kVC80Prefix)) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  bool vc80 = false;
  for (const std::string& name : names) {
    if (!isVC80SP1(lowerText(name))) continue;
    std::string dir = joinPath(winSxS, name);
    if (exists(joinPath(dir, "msvcr80.dll")) && exists(joinPath(dir, "msvcp80.dll"))) {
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

  for (int n = 24; n <= 43; ++n) {
    std::string path = joinPath(systemRoot, format("SysWOW64/d3dx9_%d.dll", n));
    bool present = exists(path);
    logf("prerrequisito %s presente=%t", path, present);
    if (!present) {
      missing.push_back(
          format("DirectX June 2010: falta d3dx9_%d.dll. Extraer redistribuible oficial y ejecutar DXSETUP.exe.", n));
    }
  }
  return missing;
}

#ifndef _WIN32
std::vector<std::string> prerequisites() {
  const char* root = std::getenv("SystemRoot");
  return prerequisites(root ? root : "");
}
#endif

Error checkClosed(ProcessTable& table, std::string_view installDir) {
  // A volume's root (C:\) already ends in its separator.
  std::string prefix = lowerText(cleanWindowsPath(installDir));
  if (prefix.empty() || (prefix.back() != '\\' && prefix.back() != '/')) prefix += '\\';
  auto entries = table.snapshot();
  if (!entries) return entries.error();
  for (const ProcessEntry& e : *entries) {
    const std::string exe = lowerText(e.exe);
    if (exe != "nimbaroca.exe" && exe != "zelk.dqa" && exe != "tessdrv.exe") continue;
    auto h = table.open(e.pid);
    if (!h) {
      const auto* se = as<SystemError>(h.error());
      if (se && se->kind == SystemError::Kind::Win32 && se->code == kErrorInvalidParameter) continue;
      return wrapWith("no se puede comprobar cierre de juego/Orvel", {h.error()});
    }
    auto image = table.imagePath(*h);
    table.close(*h);
    if (!image) return wrapWith("no se puede comprobar ruta de juego/Orvel", {image.error()});
    if (lowerText(cleanWindowsPath(*image)).starts_with(prefix)) return errors::kCloseGame;
  }
  return nullptr;
}

}  // namespace alpha
