// SafePath on arbitrary paths: an accepted path holds every rule the file layer builds
// on, whatever the input.
#include <cstddef>
#include <cstdint>
#include <string>

#include "alphaplan/paths.h"
#include "base/utf8.h"
#include "fuzz_support.h"

using namespace alpha;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view path = fuzz::text(data, size);
  if (!alphaplan::SafePath(path)) return 0;
  fuzz::require(!path.empty() && path.size() <= 220, "between 1 and 220 bytes");
  // front() and back() need a non-empty path, which the check above has ensured, since require
  // aborts on failure.
  fuzz::require(path.front() != '/' && path.back() != '/', "relative, no trailing slash");
  fuzz::require(path.find('\\') == std::string_view::npos && path.find(':') == std::string_view::npos,
                "no backslash and no drive or stream colon");
  fuzz::require(path.find('\0') == std::string_view::npos && utf8Valid(path), "valid UTF-8 without NUL");
  size_t start = 0;
  for (;;) {
    // For "a/b" the first pass takes "a" (start 0, end 1), the second takes "b" (start 2, no
    // further slash) and leaves the loop.
    size_t end = path.find('/', start);
    std::string_view seg = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // This has to come before the next check, which calls back() and front() on the segment.
    // "a//b" would give an empty segment at start 2.
    fuzz::require(!seg.empty() && seg != "." && seg != "..", "no empty, dot or dot-dot segment");
    fuzz::require(seg.back() != '.' && seg.back() != ' ' && seg.front() != ' ', "no segment Windows would rename");
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return 0;
}
