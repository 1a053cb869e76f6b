#include "launcher/device.h"

#include "crypto/sha256.h"
#include "launcher/account.h"
#include "launcher/main.h"

namespace alpha::errors {

const Error kNoLegacyFolder = Error::make("LOCALAPPDATA no disponible para guardar la clave protegida");
const Error kLegacyRemove = Error::make("no se pudo borrar la clave protegida");

}  // namespace alpha::errors

namespace alpha::launcher {

namespace {

using alphaplan::kMaxCredentialBytes;
using alphaplan::OpenDevice;
using alphaplan::SealDevice;
using alphaplan::validAccountKey;

// A credential file's bytes, at most one byte past the size a credential may have (the
// opening refuses that size). Every buffer that held them is the returned one, which
// the caller wipes; a failed read leaves nothing behind.
Result<Bytes> readCredentialFile(platform::Env& env, const std::string& path) {
  auto file = env.openRead(path);
  if (!file) return fail(file.error());
  Bytes data(kMaxCredentialBytes + 1);
  size_t got = 0;
  while (got < data.size()) {
    auto n = (*file)->read(std::span<uint8_t>(data).subspan(got));
    if (!n) {
      wipe(data);
      platform::closeReader(**file);
      return fail(n.error());
    }
    if (*n == 0) break;
    got += *n;
  }
  platform::closeReader(**file);
  data.resize(got);  // shrinking keeps the buffer where it is
  return data;
}

// The opened secret when it is an account key; anything else is wiped and refused.
Result<Bytes> accountKeyOnly(Result<Bytes> opened) {
  if (!opened) return opened;
  if (!validAccountKey(*opened)) {
    wipe(*opened);
    return fail(errors::kProfile);
  }
  return opened;
}

// Writes data to a new temporary file beside path and moves it over path. The
// temporary name is removed again on every way out but the successful move.
Error replaceDurably(platform::Env& env, std::string_view folder, const std::string& path,
                     std::span<const uint8_t> data) {
  uint8_t suffix[8];
  if (env.randomBytes(suffix)) return errors::kProfile;
  const std::string temp = joinPath(folder, ".device-" + hexEncode(suffix));
  auto file = env.createExclusive(temp, 0600);
  if (!file) return errors::kProfile;
  Error err = (*file)->write(data);
  if (!err) err = (*file)->sync();
  if (Error closed = (*file)->close(); !err) err = closed;
  if (!err) err = env.durableReplace(temp, path);
  if (err) {
    // The move did not happen, so the temporary name is still ours to take back.
    ignoreError(env.remove(temp));
    return errors::kProfile;
  }
  return nullptr;
}

// Removes path; a file that is not there is as good as removed.
bool removed(platform::Env& env, const std::string& path) {
  Error err = env.remove(path);
  return !err || isNotExist(err);
}

}  // namespace

std::string profileFolder(std::string_view localAppData) {
  if (localAppData.empty()) return {};
  return joinPath(localAppData, "NimbarocaAlpha");
}

Result<std::string> devicePath(const DeviceStore& store, const Config& config) {
  if (store.folder.empty()) return fail(errors::kProfile);
  return joinPath(store.folder, "v2-" + alphaplan::Scope(config.ServiceURL) + ".dpapi");
}

Result<LegacyLocation> accountLocation(const DeviceStore& store, const Config& config) {
  if (store.folder.empty()) return fail(errors::kNoLegacyFolder);
  const std::string& pin = config.LegacySPKI.empty() ? config.SPKI : config.LegacySPKI;
  Sha256 h;
  h.update(asBytes(config.ServiceURL));
  const uint8_t nul = 0;
  h.update({&nul, 1});
  h.update(asBytes(pin));
  const Digest d = h.finish();
  return LegacyLocation{joinPath(store.folder, hexEncode(d) + ".dpapi"), Bytes(d.begin(), d.end())};
}

Error saveDevice(platform::Env& env, std::span<const uint8_t> key, const Config& config, const DeviceStore& store) {
  auto sealed = SealDevice(key, config.ServiceURL, true, store.protect);
  if (!sealed) return sealed.error();
  Bytes json = std::move(*sealed);
  Error err = [&]() -> Error {
    auto path = devicePath(store, config);
    if (!path) return path.error();
    if (env.mkdirAll(store.folder, 0700)) return errors::kProfile;
    return replaceDurably(env, store.folder, *path, json);
  }();
  wipe(json);
  return err;
}

Result<Bytes> storedAccountKey(platform::Env& env, const Config& config, const DeviceStore& store) {
  auto path = devicePath(store, config);
  if (!path) return fail(path.error());
  auto current = readCredentialFile(env, *path);
  if (current) {
    auto key = accountKeyOnly(OpenDevice(*current, config.ServiceURL, {}, store.protect));
    wipe(*current);
    return key;
  }
  if (!isNotExist(current.error())) return fail(errors::kProfile);

  // No current file: a key kept by an older launcher moves into one.
  auto legacy = accountLocation(store, config);
  if (!legacy) return fail(legacy.error());
  auto older = readCredentialFile(env, legacy->path);
  if (!older) return fail(isNotExist(older.error()) ? errors::kNeedCredentials : errors::kProfile);
  auto key = accountKeyOnly(OpenDevice(*older, config.ServiceURL, legacy->digest, store.protect));
  wipe(*older);
  if (!key) return key;
  if (Error err = saveDevice(env, *key, config, store)) {
    wipe(*key);
    return fail(err);
  }
  return key;
}

Error forgetAccount(platform::Env& env, const Config& config, const DeviceStore& store) {
  auto path = devicePath(store, config);
  if (!path) return path.error();
  if (!removed(env, *path)) return errors::kProfile;
  return forgetAccountV1(env, config, store);
}

Error forgetAccountV1(platform::Env& env, const Config& config, const DeviceStore& store) {
  auto legacy = accountLocation(store, config);
  if (!legacy) return legacy.error();
  if (!removed(env, legacy->path)) return errors::kLegacyRemove;
  return nullptr;
}

}  // namespace alpha::launcher
