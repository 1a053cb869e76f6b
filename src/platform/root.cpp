#include "platform/root.h"

namespace alpha::platform {

const Error kRefusedPath = Error::make("path refused: not a plain relative path below the folder");
const Error kNotAFolder = Error::make("an element of the path is not a folder");
const Error kNotAFile = Error::make("not a regular file or folder");

namespace {

#ifdef _WIN32
constexpr bool kWindowsNames = true;
#else
constexpr bool kWindowsNames = false;
#endif

bool badChar(unsigned char c) {
  if (c == 0) return true;
  if (!kWindowsNames) return false;
  // With \\?\ paths Windows would take these literally or as wildcards; none can be
  // part of a real name, and ':' would name a stream or a drive.
  if (c < 0x20) return true;
  switch (c) {
    case '\\':
    case ':':
    case '*':
    case '?':
    case '"':
    case '<':
    case '>':
    case '|': return true;
    default: return false;
  }
}

}  // namespace

Result<std::vector<std::string_view>> splitRelative(std::string_view rel) {
  std::vector<std::string_view> names;
  if (rel == "." || rel == "./") return names;
  std::string_view rest = rel;
  if (rest.starts_with("./")) rest.remove_prefix(2);
  if (rest.empty() || rest.front() == '/') return fail(kRefusedPath);
  for (unsigned char c : rest) {
    if (badChar(c)) return fail(kRefusedPath);
  }
  while (true) {
    size_t slash = rest.find('/');
    std::string_view name = rest.substr(0, slash);
    if (name.empty() || name == "." || name == "..") return fail(kRefusedPath);
    names.push_back(name);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return names;
}

}  // namespace alpha::platform
