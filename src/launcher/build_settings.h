// The settings fixed when the launcher is built. CMake writes them into a generated
// header per executable; the entry turns that into one BuildSettings value and hands it
// down, so tests and test variants of the executable can use any values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace alpha {

struct BuildSettings {
  std::string buildNumber;    // decimal text, 2..2147483647
  std::string updateKeyHex;   // 64 hex characters, or empty for a build without updates
  std::string releaseURL;     // https URL of "/.release.json", or empty
  std::string updateOrigins;  // https origins separated by ","
  std::string clientSHA256;   // upper-case hex digest of Nimbaroca.exe
  std::string modsSHA256;     // upper-case hex digest of nbmods.dll, or empty

  bool operator==(const BuildSettings&) const = default;
};

namespace errors {
extern const Error kInvalidBuild;  // "version de build invalida"
}  // namespace errors

// A signed decimal integer (optional "+" or "-", then digits only) that fits 64 bits.
Result<int64_t> parseDecimal(std::string_view text);

// The build number, or errors::kInvalidBuild unless the text is a decimal integer in
// 2..2147483647.
Result<int32_t> parseBuildNumber(std::string_view text);

}  // namespace alpha
