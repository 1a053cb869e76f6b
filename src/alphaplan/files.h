// Pieces of the confined file layer that stand apart from the Installer: the strict
// JSON reader of state files and signed documents, sharing-violation retries, leases
// and the single-link check.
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
// violation (platform::isSharingViolation), or 5 seconds have passed, waiting 100 ms
// between attempts on clock. Ends early with ctx's cause.
Error retrySharing(const Context& ctx, Clock& clock, const std::function<Error()>& operation);

// A read-only handle on the same file that keeps writers out while it is open
// (ReOpenFile with read sharing only, on Windows).
Result<platform::FilePtr> leaseFile(platform::File& file);

// file's lease in place of file, which is closed: file itself when it already holds what
// a lease gives (platform::File::holdsLease).
Result<platform::FilePtr> leaseInstead(platform::FilePtr file);

// A symbolic link, or anything Windows marks as a reparse point (junctions, mount
// points): never followed or managed by the update engine.
bool linkOrReparse(const platform::FileInfo& info);

using platform::closeReader;

// Refuses (errors::kRejected) a file whose link count is not exactly 1, or that is a
// directory or a reparse point.
Error singleLink(platform::File& file);

// singleLink, giving the metadata it checked.
Result<platform::FileInfo> singleLinkInfo(platform::File& file);

// singleLinkInfo of a file just opened: the metadata read at the open serves, where the
// platform kept it (platform::File::openedInfo).
Result<platform::FileInfo> singleLinkOpened(platform::File& file);

}  // namespace alpha::alphaplan
