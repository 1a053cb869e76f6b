// DPAPI for the device credential: sealed for the current Windows user, never for the
// machine, and never with a prompt. crypt32 is not a KnownDLL, so it is found in the
// system folder at first use rather than imported.
#include <windows.h>
#include <wincrypt.h>

#include "base/format.h"
#include "launcher/device.h"
#include "platform/windows/system_library_windows.h"

namespace alpha::launcher {

namespace {

// CRYPTPROTECT_UI_FORBIDDEN: a sealing that would need the player's answer fails instead.
constexpr DWORD kNoPrompt = 1;

DATA_BLOB blobOf(std::span<const uint8_t> bytes) {
  // DPAPI reads its inputs only; the pointers are not const in its declaration.
  return DATA_BLOB{static_cast<DWORD>(bytes.size()), bytes.empty() ? nullptr : const_cast<BYTE*>(bytes.data())};
}

Error dpapiFailure(unsigned long code, const char* function) {
  return errorf("no se pudo proteger/abrir la clave con DPAPI (%w); usa --forget-account", win32Error(code, function));
}

}  // namespace

Result<Bytes> protectKey(std::span<const uint8_t> data, std::span<const uint8_t> entropy, alphaplan::ProtectMode mode) {
  const bool seal = mode == alphaplan::ProtectMode::Seal;
  const char* name = seal ? "CryptProtectData" : "CryptUnprotectData";
  if (data.size() > MAXDWORD || entropy.size() > MAXDWORD) return fail(dpapiFailure(ERROR_INVALID_PARAMETER, name));
  DATA_BLOB in = blobOf(data);
  // Always passed, empty when there is none: a null pointer would be "no entropy" too,
  // but one form for both cases keeps the seal and the opening the same call.
  DATA_BLOB salt = blobOf(entropy);
  DATA_BLOB out{0, nullptr};
  BOOL ok = FALSE;
  if (seal) {
    auto fn = platform::win::systemFunction<decltype(&::CryptProtectData)>(L"crypt32.dll", name);
    if (!fn) return fail(dpapiFailure(ERROR_PROC_NOT_FOUND, name));
    ok = (*fn)(&in, nullptr, &salt, nullptr, nullptr, kNoPrompt, &out);
  } else {
    auto fn = platform::win::systemFunction<decltype(&::CryptUnprotectData)>(L"crypt32.dll", name);
    if (!fn) return fail(dpapiFailure(ERROR_PROC_NOT_FOUND, name));
    ok = (*fn)(&in, nullptr, &salt, nullptr, nullptr, kNoPrompt, &out);
  }
  if (!ok) return fail(dpapiFailure(GetLastError(), name));
  Bytes copy(out.pbData, out.pbData + out.cbData);
  if (out.pbData != nullptr) {
    SecureZeroMemory(out.pbData, out.cbData);
    LocalFree(out.pbData);
  }
  return copy;
}

}  // namespace alpha::launcher
