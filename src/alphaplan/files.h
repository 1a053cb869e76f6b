// Pieces of the confined file layer that stand apart from the Installer: the strict
// JSON reader of state files and signed documents, sharing-violation retries, leases,
// the single-link check, and the two operations on absolute platform paths.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "json/json.h"
#include "platform/file.h"

namespace alpha::alphaplan {

// errors::kRejected wrapping the reader's description of a fault.
Error rejectedJSON(const Error& fault);

// The strict reader: valid UTF-8, exactly one value, no repeated member names at any
// depth, no member unknown to the record, values of their fields' types. Every failure
// carries errors::kRejected.
template <class T>
Error decode(std::span<const uint8_t> data, T& target) {
  if (Error err = json::decode(data, target)) return rejectedJSON(err);
  return {};
}
template <class T>
Error decode(std::string_view data, T& target) {
  return decode(asBytes(data), target);
}

// Runs operation until it succeeds, fails with something other than a sharing
// violation, or 5 seconds have passed, waiting 100 ms between attempts on clock. Ends
// early with ctx's cause.
Error retrySharing(const Context& ctx, Clock& clock, const std::function<Error()>& operation);

// True when err is, or wraps, Win32 error 32 (sharing violation) or 33 (lock violation).
bool isSharing(const Error& err);

// A read-only handle on the same file that keeps writers out while it is open
// (ReOpenFile with read sharing only, on Windows).
Result<platform::FilePtr> leaseFile(platform::File& file);

// A symbolic link, or anything Windows marks as a reparse point (junctions, mount
// points): never followed or managed by the update engine.
bool linkOrReparse(const platform::FileInfo& info);

// Refuses (errors::kRejected) a file whose link count is not exactly 1, or that is a
// directory or a reparse point.
Error singleLink(platform::File& file);

// Replacing, write-through move of absolute platform paths (not below any Root).
Error DurableReplace(std::string_view from, std::string_view to);

// Bytes available to the calling user on the volume of folder.
Result<uint64_t> availableBytes(std::string_view folder);

}  // namespace alpha::alphaplan
