// The system's own text for a Win32 error code, in the language the player's Windows
// speaks. Kept apart from error.cpp because only this part needs <windows.h>.
#include <windows.h>

#include <string>

#include "base/error.h"
#include "base/wide.h"

namespace alpha {

std::string detail::win32Message(unsigned long code) {
  wchar_t* buf = nullptr;
  // The buffer is the system's; its inserts ("%1") stay as written since we have no
  // arguments for them.
  const DWORD n =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  if (n == 0 || buf == nullptr) return {};
  const std::string out = narrow(std::wstring_view(buf, n));
  LocalFree(buf);
  return oneLineMessage(out);
}

}  // namespace alpha
