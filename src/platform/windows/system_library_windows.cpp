#include "platform/windows/system_library_windows.h"

#include <delayimp.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/wide.h"

namespace alpha::platform::win {
namespace {

struct Loaded {
  std::wstring name;
  HMODULE module;
};

std::mutex g_mu;
// Libraries are never unloaded: the functions found in them may be called until the
// process ends, from any thread.
std::vector<Loaded>* g_loaded = nullptr;  // guarded by g_mu; leaked on purpose

Result<HMODULE> systemLibrary(const wchar_t* library) {
  std::lock_guard lock(g_mu);
  if (g_loaded == nullptr) g_loaded = new std::vector<Loaded>();
  for (const Loaded& l : *g_loaded) {
    if (l.name == library) return l.module;
  }
  // The search flag covers the library's own dependencies too.
  HMODULE module = LoadLibraryExW(library, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) {
    return fail(win32Error(GetLastError(), format("system library %s", narrow(library))));
  }
  g_loaded->push_back({library, module});
  return module;
}

}  // namespace

Result<FARPROC> systemFunctionAddress(const wchar_t* library, const char* function) {
  auto module = systemLibrary(library);
  if (!module) return fail(module.error());
  FARPROC address = GetProcAddress(*module, function);
  if (address == nullptr) {
    return fail(win32Error(GetLastError(), format("function %s of the system library %s", function, narrow(library))));
  }
  return address;
}

}  // namespace alpha::platform::win

namespace {

// The launcher executables delay-load user32, shell32 and ole32 (cmake/launcher.cmake).
// Their first call loads them from the system folder too, whether or not the entry
// has already limited the default search.
FARPROC WINAPI delayLoadHook(unsigned notify, PDelayLoadInfo info) {
  if (notify != dliNotePreLoadLibrary || info == nullptr || info->szDll == nullptr) return nullptr;
  return reinterpret_cast<FARPROC>(LoadLibraryExA(info->szDll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
}

}  // namespace

// The delay-load helper of the C runtime asks this hook before it loads a library.
extern "C" {
PfnDliHook __pfnDliNotifyHook2 = delayLoadHook;
}
