#include "net/winhttp_windows.h"

#include "base/format.h"

namespace alpha::net::win {

const Result<WinHTTPCalls>& winhttpCalls() {
  static const Result<WinHTTPCalls> calls = []() -> Result<WinHTTPCalls> {
    WinHTTPCalls c;
    const wchar_t* lib = L"winhttp.dll";
    for (const Error& err :
         {resolve(c.WinHttpCloseHandle, lib, "WinHttpCloseHandle"), resolve(c.WinHttpConnect, lib, "WinHttpConnect"),
          resolve(c.WinHttpCrackUrl, lib, "WinHttpCrackUrl"), resolve(c.WinHttpOpen, lib, "WinHttpOpen"),
          resolve(c.WinHttpOpenRequest, lib, "WinHttpOpenRequest"),
          resolve(c.WinHttpQueryDataAvailable, lib, "WinHttpQueryDataAvailable"),
          resolve(c.WinHttpQueryHeaders, lib, "WinHttpQueryHeaders"),
          resolve(c.WinHttpQueryOption, lib, "WinHttpQueryOption"), resolve(c.WinHttpReadData, lib, "WinHttpReadData"),
          resolve(c.WinHttpReceiveResponse, lib, "WinHttpReceiveResponse"),
          resolve(c.WinHttpSendRequest, lib, "WinHttpSendRequest"),
          resolve(c.WinHttpSetOption, lib, "WinHttpSetOption"),
          resolve(c.WinHttpSetStatusCallback, lib, "WinHttpSetStatusCallback"),
          resolve(c.WinHttpSetTimeouts, lib, "WinHttpSetTimeouts"),
          resolve(c.WinHttpWriteData, lib, "WinHttpWriteData")}) {
      if (err) return fail(err);
    }
    return c;
  }();
  return calls;
}

const WinHTTPCalls& winhttp() { return *winhttpCalls(); }

std::string winhttpText(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT: return "the operation timed out";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "the server name could not be resolved";
    case ERROR_WINHTTP_CANNOT_CONNECT: return "cannot connect to the server";
    case ERROR_WINHTTP_CONNECTION_ERROR: return "the connection was reset or closed";
    case ERROR_WINHTTP_SECURE_FAILURE: return "the server's certificate was refused";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "invalid server response";
    case ERROR_WINHTTP_OPERATION_CANCELLED: return "the operation was cancelled";
    case ERROR_WINHTTP_HEADER_SIZE_OVERFLOW: return "the response header is too large";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: return "the URL scheme is not supported";
    case ERROR_WINHTTP_INVALID_URL: return "invalid URL";
    default: return format("WinHTTP error %d", static_cast<unsigned long long>(code));
  }
}

Error winhttpError(DWORD code, std::string_view op) {
  return Error::withPayload(std::string(op) + ": " + winhttpText(code),
                            SystemError{SystemError::Kind::Win32, static_cast<long>(code)});
}

}  // namespace alpha::net::win
