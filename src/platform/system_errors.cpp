#include "platform/system_errors.h"

#include <cerrno>
#include <initializer_list>
#include <memory>

namespace alpha::platform {
namespace {

// True when any node of err's tree carries a system error of that kind with one of
// the codes.
bool carries(const std::shared_ptr<const detail::ErrorNode>& node, SystemError::Kind kind,
             std::initializer_list<long> codes) {
  if (!node) return false;
  if (node->payloadType == typeid(SystemError)) {
    const auto* se = static_cast<const SystemError*>(node->payload.get());
    if (se->kind == kind) {
      for (long code : codes) {
        if (se->code == code) return true;
      }
    }
  }
  for (const auto& cause : node->causes) {
    if (carries(cause, kind, codes)) return true;
  }
  return false;
}

// The Win32 codes, spelled out: these predicates also classify errors made in a host
// build (tests, doubles), where <windows.h> is not available.
constexpr long kWin32SharingViolation = 32;
constexpr long kWin32LockViolation = 33;
constexpr long kWin32FileExists = 80;
constexpr long kWin32AlreadyExists = 183;

}  // namespace

bool isExist(const Error& err) {
  return carries(err.node(), SystemError::Kind::Errno, {EEXIST}) ||
         carries(err.node(), SystemError::Kind::Win32, {kWin32FileExists, kWin32AlreadyExists});
}

bool isSharingViolation(const Error& err) {
  return carries(err.node(), SystemError::Kind::Win32, {kWin32SharingViolation, kWin32LockViolation});
}

}  // namespace alpha::platform
