// Functions of system libraries found by name at first use.
//
// The launcher runs from the game folder, which the player can write to. The loader
// looks for a load-time import that is not a KnownDLL in the executable's folder first,
// before any code of ours runs, so the executable imports only KnownDLLs and every other
// system library (winhttp, crypt32...) is loaded from the system folder alone, here,
// when it is first needed.
#pragma once

#include <windows.h>

#include "base/error.h"

namespace alpha::platform::win {

// The address of `function` in the system library `library` ("winhttp.dll"), which is
// loaded from the system folder (never from the executable's or the current folder) on
// the first call and kept loaded until the process ends. An error names the library
// and the function when either is missing; it carries the Win32 code. Any thread.
Result<FARPROC> systemFunctionAddress(const wchar_t* library, const char* function);

// systemFunctionAddress as a typed pointer: Fn is the function's own pointer type,
// e.g. decltype(&::WinHttpOpen), which names the function without importing it.
template <class Fn>
Result<Fn> systemFunction(const wchar_t* library, const char* function) {
  auto address = systemFunctionAddress(library, function);
  if (!address) return fail(address.error());
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(*address));
}

}  // namespace alpha::platform::win
