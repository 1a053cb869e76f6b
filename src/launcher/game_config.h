// The companion's zormel/config.ini: its two server URLs must point at the configured
// game server before the client starts. Only the values of URL1 and URL2 in "[url]"
// change; every other byte of the file stays as it was.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/env.h"

namespace alpha {

// The file's bytes with URL1 and URL2 of "[url]" pointing at ip. Touches no file.
// Fails with "IPv4 invalida" for an unusable address and with
// "config.ini requiere una sola URL1 y URL2 en [url]" unless each key is there once.
Result<std::string> patchINI(std::string_view data, std::string_view ip);

// Leaves the file at path patched for ip (or already correct), with a one-time backup of
// its first content beside it (path + ".orig"). The rewrite goes through
// path + ".launcher-tmp" and one durable replacing move, so the file is never half
// written.
Error ensureINI(platform::Env& env, const std::string& path, std::string_view ip);

// The whole file; a missing file gives an error that isNotExist() recognises.
Result<std::string> readWholeFile(platform::Env& env, const std::string& path);

}  // namespace alpha
