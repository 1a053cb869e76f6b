/*
 * Loads WinHTTP's functions once and turns its asynchronous callbacks into results a thread can
 * wait for. A client calls begin, starts one WinHTTP operation, and onStatus ends that step
 * through complete, which wakes waiters on cv. Fields of the exchange change under its mutex,
 * because callbacks may arrive on WinHTTP's own threads. Failure codes become readable errors
 * through winhttpError.
 */
#include "net/winhttp_windows.h"

#include "base/format.h"

namespace alpha::net::win {

const Result<WinHTTPCalls>& winhttpCalls() {
  static const Result<WinHTTPCalls> calls = []() -> Result<WinHTTPCalls> {
    WinHTTPCalls c;
    const wchar_t* lib = L"winhttp.dll";
    // The braced list is built before the loop starts, so all fifteen lookups run even when an
    // early one fails; the first error in list order is returned.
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

// Must run before the WinHTTP call it covers: the callback can fire before that call returns, and
// a later reset would erase its outcome. cancelled and secureFailure are left alone, so they carry
// over from step to step.
void Exchange::begin() {
  std::lock_guard lock(mu);
  completed = false;
  error = 0;
  bytes = 0;
}

void Exchange::complete(DWORD err, DWORD n) {
  {
    std::lock_guard lock(mu);
    completed = true;
    error = err;
    bytes = n;
  }
  cv.notify_all();
}

void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD infoLength) {
  auto* ex = reinterpret_cast<Exchange*>(context);
  // Handles without a context value report 0 here.
  if (ex == nullptr) return;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
    case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE: ex->complete(0, 0); break;
    // A finished read gives its byte count in infoLength, whereas DATA_AVAILABLE points info at a
    // DWORD holding the count.
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE: ex->complete(0, infoLength); break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE: ex->complete(0, info ? *static_cast<DWORD*>(info) : 0); break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
      auto* result = static_cast<WINHTTP_ASYNC_RESULT*>(info);
      ex->complete(result && result->dwError ? result->dwError : ERROR_WINHTTP_CONNECTION_ERROR, 0);
      break;
    }
    // Only stores the failure flags; the step stays open until a completing status such as
    // REQUEST_ERROR arrives.
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
      if (info) {
        std::lock_guard lock(ex->mu);
        ex->secureFailure = *static_cast<DWORD*>(info);
      }
      break;
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING: {
      // Declared before the lock so that it is destroyed after it: dropping the last reference
      // while locked would destroy a mutex still held.
      std::shared_ptr<Exchange> last;
      std::lock_guard lock(ex->mu);
      last = std::move(ex->self);  // released after the lock
      break;
    }
    default: break;
  }
}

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

// For example, op "send" with code 12002 gives "send: the operation timed out" and keeps 12002 in
// the payload.
Error winhttpError(DWORD code, std::string_view op) {
  return Error::withPayload(std::string(op) + ": " + winhttpText(code),
                            SystemError{SystemError::Kind::Win32, static_cast<long>(code)});
}

}  // namespace alpha::net::win
