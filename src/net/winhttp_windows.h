// WinHTTP as both HTTPS clients load it: resolved from the system folder at first use
// (the game folder is writable by the player, so no copy of it beside the launcher may
// be loaded), and its error codes as errors of ours.
#pragma once

#include <windows.h>
#include <winhttp.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/windows/system_library_windows.h"

namespace alpha::net::win {

// Each member is named and typed as the function it holds.
struct WinHTTPCalls {
  decltype(&::WinHttpCloseHandle) WinHttpCloseHandle = nullptr;
  decltype(&::WinHttpConnect) WinHttpConnect = nullptr;
  decltype(&::WinHttpCrackUrl) WinHttpCrackUrl = nullptr;
  decltype(&::WinHttpOpen) WinHttpOpen = nullptr;
  decltype(&::WinHttpOpenRequest) WinHttpOpenRequest = nullptr;
  decltype(&::WinHttpQueryDataAvailable) WinHttpQueryDataAvailable = nullptr;
  decltype(&::WinHttpQueryHeaders) WinHttpQueryHeaders = nullptr;
  decltype(&::WinHttpQueryOption) WinHttpQueryOption = nullptr;
  decltype(&::WinHttpReadData) WinHttpReadData = nullptr;
  decltype(&::WinHttpReceiveResponse) WinHttpReceiveResponse = nullptr;
  decltype(&::WinHttpSendRequest) WinHttpSendRequest = nullptr;
  decltype(&::WinHttpSetOption) WinHttpSetOption = nullptr;
  decltype(&::WinHttpSetStatusCallback) WinHttpSetStatusCallback = nullptr;
  decltype(&::WinHttpSetTimeouts) WinHttpSetTimeouts = nullptr;
  decltype(&::WinHttpWriteData) WinHttpWriteData = nullptr;
};

// Loaded once; the failure to load any of them, for good.
const Result<WinHTTPCalls>& winhttpCalls();
// REQUIRES: winhttpCalls() succeeded (each client checks it before anything else).
const WinHTTPCalls& winhttp();

// Resolves one function of a system library into slot.
template <class Fn>
Error resolve(Fn& slot, const wchar_t* library, const char* name) {
  auto fn = platform::win::systemFunction<Fn>(library, name);
  if (!fn) return fn.error();
  slot = *fn;
  return nullptr;
}

// One request as WinHTTP's status callback sees it: the outcome of the step in flight.
// Kept alive by its own reference until WinHTTP reports the request handle closed, so
// that late callbacks, and late writes into a client's buffers, land in live memory.
// Clients derive their exchange from it and pass its address as the context value.
struct Exchange {
  std::mutex mu;
  std::condition_variable cv;
  bool completed = false;
  bool cancelled = false;
  DWORD error = 0;
  DWORD bytes = 0;
  DWORD secureFailure = 0;
  std::shared_ptr<Exchange> self;  // dropped on HANDLE_CLOSING

  void begin();
  void complete(DWORD err, DWORD n);
};

// The status callback both clients install.
void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD infoLength);

std::string winhttpText(DWORD code);
// The text of code after op, with the Win32 code as the error's payload.
Error winhttpError(DWORD code, std::string_view op);

}  // namespace alpha::net::win
