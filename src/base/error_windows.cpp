// The system's own text for a Win32 error code, in the language the player's Windows
// speaks. Kept apart from error.cpp because only this part needs <windows.h>.
#include <windows.h>

#include <string>

#include "base/error.h"

namespace alpha {

std::string detail::win32Message(unsigned long code) {
  wchar_t* buf = nullptr;
  // The buffer is the system's; its inserts ("%1") stay as written since we have no
  // arguments for them.
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  if (n == 0 || buf == nullptr) return {};
  std::string out;
  const int len = WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
  if (len > 0) {
    out.resize(static_cast<size_t>(len));
    WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), out.data(), len, nullptr, nullptr);
  }
  LocalFree(buf);
  return oneLineMessage(out);
}

}  // namespace alpha
