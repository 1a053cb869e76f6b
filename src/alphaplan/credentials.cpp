#include "alphaplan/credentials.h"

#include "base/text.h"
#include "base/utf8.h"
#include "crypto/sha256.h"
#include "json/json.h"

namespace alpha::errors {

const Error kProfile =
    Error::make("no se pudo abrir la credencial DPAPI de este perfil; usa --forget-account y vuelve a entrar");
const Error kInvalidCredentials = Error::make("ingresa un usuario y una contrasena validos");

}  // namespace alpha::errors

namespace alpha::alphaplan {

namespace {

// Names this kind of credential and its format; every launcher that must open the same
// files uses the same 24 bytes.
constexpr std::string_view kDeviceLabel = "NimbarocaAlpha-device-v2";
static_assert(kDeviceLabel.size() == 24);

// The sealed record as it is stored.
struct Credential {
  int64_t Version = 0;
  std::string Scope;
  bool Entropy = false;
  std::string Cipher;  // standard base64 of the sealed blob
  static constexpr auto jsonFields =
      json::fields(json::field("version", &Credential::Version), json::field("scope", &Credential::Scope),
                   json::field("entropy", &Credential::Entropy), json::field("cipher", &Credential::Cipher));
};

bool holdsLineBreakOrNul(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; }

// The record's secret: version and scope as sealed for text, opened without a prompt.
Result<Bytes> openRecord(std::string_view data, std::string_view text, const ProtectFunc& protect) {
  Credential record;
  Error bad = json::decode(data, record);
  Bytes blob;
  if (!bad && record.Version == kCredentialVersion && record.Scope == Scope(text) && !record.Cipher.empty()) {
    if (auto decoded = base64Decode(record.Cipher)) blob = std::move(*decoded);
  }
  wipe(record.Cipher);
  if (blob.empty()) return fail(errors::kProfile);
  const std::span<const uint8_t> entropy = record.Entropy ? asBytes(record.Scope) : std::span<const uint8_t>();
  auto opened = protect(blob, entropy, ProtectMode::Open);
  wipe(blob);
  if (!opened) return fail(errors::kProfile);
  return opened;
}

}  // namespace

std::string Scope(std::string_view text) {
  Sha256 h;
  h.update(asBytes(kDeviceLabel));
  const uint8_t nul = 0;
  h.update({&nul, 1});
  h.update(asBytes(text));
  return hexEncode(h.finish());
}

Result<Bytes> SealDevice(std::span<const uint8_t> secret, std::string_view text, bool useEntropy,
                         const ProtectFunc& protect) {
  Credential record{kCredentialVersion, Scope(text), useEntropy, {}};
  const std::span<const uint8_t> entropy = useEntropy ? asBytes(record.Scope) : std::span<const uint8_t>();
  auto sealed = protect(secret, entropy, ProtectMode::Seal);
  if (!sealed) return fail(errors::kProfile);
  record.Cipher = base64Encode(*sealed);
  wipe(*sealed);

  // Sized once, so no outgrown copy of the record is left behind in freed memory.
  std::string json;
  json.reserve(record.Cipher.size() + record.Scope.size() + 64);
  json::encodeTo(json, record);
  wipe(record.Cipher);
  Bytes out(json.begin(), json.end());
  wipe(json);
  return out;
}

Result<Bytes> OpenDevice(std::span<const uint8_t> data, std::string_view text, std::span<const uint8_t> legacyEntropy,
                         const ProtectFunc& protect) {
  if (data.empty() || data.size() > kMaxCredentialBytes) return fail(errors::kProfile);
  const std::string_view content = asText(data);
  if (trimSpace(content).starts_with('{')) return openRecord(content, text, protect);
  // A raw blob is the older file's form, sealed with its digest; nothing else opens one.
  if (legacyEntropy.empty()) return fail(errors::kProfile);
  auto opened = protect(data, legacyEntropy, ProtectMode::Open);
  if (!opened) return fail(errors::kProfile);
  return opened;
}

bool validAccountKey(std::span<const uint8_t> key) {
  const std::string_view k = asText(key);
  if (!k.starts_with("NB1_")) return false;
  size_t i = 4;
  const size_t digitsFrom = i;
  while (i < k.size() && k[i] >= '0' && k[i] <= '9') ++i;
  const size_t digits = i - digitsFrom;
  if (digits < 1 || digits > 10 || k[digitsFrom] == '0') return false;
  if (i >= k.size() || k[i] != '_') return false;
  ++i;
  if (k.size() - i != 64) return false;
  for (; i < k.size(); ++i) {
    if (!isLowerHexDigit(k[i])) return false;
  }
  return true;
}

Result<CleanedCredentials> CleanCredentials(std::string_view user, std::string_view password) {
  const std::string_view u = trimSpace(user);
  const std::string_view p = trimSpace(password);
  if (u.empty() || u.size() > 64 || p.empty() || p.size() > 256 || holdsLineBreakOrNul(u) || holdsLineBreakOrNul(p)) {
    return fail(errors::kInvalidCredentials);
  }
  // Built in place: a temporary would leave a short password in its inline buffer.
  Result<CleanedCredentials> out{std::in_place};
  out->user.assign(u);
  out->password.assign(p);
  return out;
}

}  // namespace alpha::alphaplan
