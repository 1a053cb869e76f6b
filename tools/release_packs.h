// Internal to the release tool's library: what release.cpp and release_packs.cpp share.
// The tool's public face is tools/release.h.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "alphaplan/update.h"
#include "base/error.h"
#include "platform/env.h"
#include "tools/release.h"

namespace alpha::release {

// ---- file helpers (release.cpp) ----

using Hashed = std::pair<std::string, int64_t>;  // lower-case hex SHA-256, size

// The path of rel inside folder, as the tool names it in its messages.
std::string joined(std::string_view folder, std::string_view rel);

// Reads a whole file of at most limit bytes. A larger one is refused before anything is
// read, and one that grows past the limit while it is read is refused too, so an
// oversized document never costs more than limit bytes of memory.
Result<std::string> readFile(platform::Env& env, const std::string& path, int64_t limit);

// Whether path exists, as a file, a folder or a link.
Result<bool> exists(platform::Env& env, const std::string& path);

// Creates rel in root for writing, replacing a leftover of an earlier run.
Result<platform::FilePtr> createReplacing(platform::Root& root, const std::string& rel, uint32_t mode);

// SHA-256 and size of a file, streamed.
Result<Hashed> hashFile(platform::Env& env, const std::string& path);

// Opens a file of a release for reading: a regular file, reached through no link. A link
// on the way is named by its own path, which is what the operator has to replace.
Result<platform::FilePtr> openRegular(platform::Root& release, const std::string& rel, const std::string& shown);

// ---- packs (release_packs.cpp) ----

// Plans the packs of the signed manifest m as opts asks, writes them below "packs/" of
// origin (each flushed, and their names flushed with the folder) from the objects in
// "files/", and returns the signed index that lists them, served from originURL
// (https://host[:port]). Counts the packs, their bytes and the contents left out in out;
// out.Anchor must be m's.
Result<std::string> writePacks(platform::Root& origin, const alphaplan::Manifest& m, const PublishOptions& opts,
                               const std::string& originURL, int64_t signedAt, std::span<const uint8_t> seed,
                               Published& out);

// Reads and checks the pack index beside the manifest, and with checkFiles every pack it
// lists; its absence is no problem (a fresh install then fetches file by file).
void inspectPacks(platform::Env& env, const std::string& originDir, std::span<const uint8_t> publicKey, int64_t now,
                  bool checkTime, bool checkFiles, OriginReport& r);

}  // namespace alpha::release
