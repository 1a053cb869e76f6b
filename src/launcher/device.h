// The player's device credential on this computer: the account key sealed for the
// current Windows user in a file of the launcher's profile folder, one file per account
// service. Files go through the Env and the sealing through the store's protect function
// (protectKey on Windows), so the store runs and is tested on any system.
//
// Key buffers handed out belong to the caller, who wipes them after use. One call at a
// time: the store takes no lock, and readers see the previous file or the new one.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "alphaplan/credentials.h"
#include "base/bytes.h"
#include "base/error.h"
#include "launcher/config.h"
#include "platform/env.h"

namespace alpha::errors {
// The older key file cannot be located: LOCALAPPDATA is not set.
extern const Error kNoLegacyFolder;  // "LOCALAPPDATA no disponible para guardar la clave protegida"
// The older key file exists and could not be removed.
extern const Error kLegacyRemove;  // "no se pudo borrar la clave protegida"
}  // namespace alpha::errors

namespace alpha::launcher {

using alphaplan::ProtectFunc;

// The launcher's profile folder for a LOCALAPPDATA value: "NimbarocaAlpha" in it, or
// empty when the value is empty. The log and the credential share it.
std::string profileFolder(std::string_view localAppData);

// Where the credential lives and how it is sealed; the process entry builds it from
// LOCALAPPDATA (profileFolder) and protectKey.
struct DeviceStore {
  std::string folder;  // empty: there is no credential folder
  ProtectFunc protect;
};

// The current credential file: "v2-" + Scope(ServiceURL) + ".dpapi" in the folder.
// errors::kProfile without a folder.
Result<std::string> devicePath(const DeviceStore& store, const Config& config);

// The older key file and its digest D = SHA-256(ServiceURL, NUL, pin text), the pin text
// being LegacySPKI when set and SPKI otherwise: hex(D) + ".dpapi" in the folder.
// errors::kNoLegacyFolder without a folder.
struct LegacyLocation {
  std::string path;
  Bytes digest;  // the 32 bytes of D: the older raw blob's sealing entropy
};
Result<LegacyLocation> accountLocation(const DeviceStore& store, const Config& config);

// Seals key for config's service and moves it over the current credential file through
// a flushed temporary ".device-" file, which is gone on every way out. Every failure is
// errors::kProfile and leaves the previous file as it was.
Error saveDevice(platform::Env& env, std::span<const uint8_t> key, const Config& config, const DeviceStore& store);

// The stored account key. Without a current file, a key in the older file is stored in
// a current file (the older one stays). No credential in either place:
// errors::kNeedCredentials; a file unreadable, refused or not holding an account key:
// errors::kProfile.
Result<Bytes> storedAccountKey(platform::Env& env, const Config& config, const DeviceStore& store);

// Removes the current credential file, then the older key file; absent files are fine.
// errors::kProfile while the current file stays, errors::kLegacyRemove while the older
// one does.
Error forgetAccount(platform::Env& env, const Config& config, const DeviceStore& store);
// Removes the older key file alone.
Error forgetAccountV1(platform::Env& env, const Config& config, const DeviceStore& store);

#ifdef _WIN32
// DPAPI for the current user (protect_windows.cpp): CryptProtectData or
// CryptUnprotectData with no prompt, entropy always passed.
Result<Bytes> protectKey(std::span<const uint8_t> data, std::span<const uint8_t> entropy, alphaplan::ProtectMode mode);
#endif

}  // namespace alpha::launcher
