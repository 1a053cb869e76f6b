#include "alphaplan/paths.h"

#include <cstdio>
#include <cstdlib>

#include "base/text.h"
#include "base/utf8.h"

namespace alpha::alphaplan {

namespace {

constexpr std::size_t kMaxPathBytes = 220;

// Compared with the lower-cased segment.
constexpr std::string_view kRefusedNames[] = {
    ".git",   ".local",          ".update",      "logs",          "log",          "dump",       "screenshots",
    "pelund", "identity.sqlite", "account.json", ".release.json", "launcher.log", "nbmods.log",
};
constexpr std::string_view kRefusedEndings[] = {".dpapi", ".pem", ".sqlite"};

// text, lower-cased (ASCII letters only), equals want exactly. Non-ASCII bytes are
// compared as they are: the only non-ASCII paths that get this far are the policy's
// own, listed byte for byte.
constexpr bool lowerEquals(std::string_view text, std::string_view want) { return asciiLowerEquals(text, want); }

bool lowerEndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && lowerEquals(text.substr(text.size() - suffix.size()), suffix);
}

// The characters of "^[A-Za-z0-9_. +!%()&\[\]-]+$", as a table: SafePath runs for every
// path of a catalog, and a load per character is cheaper than a chain of tests.
struct SegmentChars {
  bool allowed[256];
};

constexpr SegmentChars makeSegmentChars() {
  SegmentChars t{};
  for (int c = 'A'; c <= 'Z'; ++c) t.allowed[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t.allowed[c] = true;
  for (int c = '0'; c <= '9'; ++c) t.allowed[c] = true;
  for (char c : std::string_view("_. +!%()&[]-")) t.allowed[static_cast<unsigned char>(c)] = true;
  return t;
}

constexpr SegmentChars kSegmentChars = makeSegmentChars();

bool segmentChar(char c) { return kSegmentChars.allowed[static_cast<unsigned char>(c)]; }

// con, prn, aux, nul; com1..com9, lpt1..lpt9 (the part before the first dot, without
// its trailing spaces, in any letter case).
bool reservedDevice(std::string_view segment) {
  std::string_view base = segment.substr(0, segment.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  if (base.size() == 3) {
    return lowerEquals(base, "con") || lowerEquals(base, "prn") || lowerEquals(base, "aux") || lowerEquals(base, "nul");
  }
  if (base.size() == 4 && base[3] >= '1' && base[3] <= '9') {
    std::string_view stem = base.substr(0, 3);
    return lowerEquals(stem, "com") || lowerEquals(stem, "lpt");
  }
  return false;
}

bool segmentOK(std::string_view seg, bool ascii) {
  if (seg.empty() || seg == "." || seg == "..") return false;
  if (seg.front() == ' ' || seg.back() == '.' || seg.back() == ' ') return false;
  // "%.." and percent escapes ("(?i)%[0-9a-f]{2}") are looked for only where a '%' is.
  for (std::size_t i = seg.find('%'); i != std::string_view::npos; i = seg.find('%', i + 1)) {
    std::string_view three = seg.substr(i, 3);
    if (three == "%..") return false;
    if (three.size() == 3 && isHexDigit(three[1]) && isHexDigit(three[2])) return false;
  }
  if (ascii) {
    bool allowed = true;
    for (char c : seg) allowed &= segmentChar(c);
    if (!allowed) return false;
  }
  if (reservedDevice(seg)) return false;
  for (auto name : kRefusedNames) {
    if (lowerEquals(seg, name)) return false;
  }
  for (auto ending : kRefusedEndings) {
    if (lowerEndsWith(seg, ending)) return false;
  }
  return true;
}

bool listedLower(std::string_view text, const std::vector<std::string>& list) {
  for (const auto& entry : list) {
    if (lowerEquals(text, entry)) return true;
  }
  return false;
}

const PathPolicy& loadEmbedded() {
  static const PathPolicy policy = [] {
    auto parsed = parsePathPolicy(embeddedPathPolicyDocument());
    if (!parsed) {
      std::fputs("invalid embedded path policy\n", stderr);
      std::abort();
    }
    return std::move(*parsed);
  }();
  return policy;
}

// Read at program start, so a broken build stops at once rather than at the first update.
[[maybe_unused]] const PathPolicy& startupPolicy = loadEmbedded();

}  // namespace

Result<PathPolicy> parsePathPolicy(std::string_view document) {
  PathPolicy policy;
  Error err = json::decodeLoose(document, policy);
  if (err || policy.Schema != 1) return fail(Error::make("invalid embedded path policy"));
  return policy;
}

std::string_view embeddedPathPolicyDocument() {
  return {reinterpret_cast<const char*>(detail::kPathPolicyBytes), detail::kPathPolicySize};
}

const PathPolicy& embeddedPathPolicy() { return loadEmbedded(); }

bool SafePath(std::string_view path) { return SafePath(path, loadEmbedded()); }

bool SafePath(std::string_view path, const PathPolicy& policy) {
  if (path.empty() || path.size() > kMaxPathBytes) return false;
  bool ascii = true;
  for (char c : path) ascii &= static_cast<unsigned char>(c) < 0x80;
  // ASCII text is valid UTF-8.
  if (!ascii && !utf8Valid(path)) return false;
  if (!ascii) {
    bool listed = false;
    for (const auto& entry : policy.UnicodePaths) {
      if (entry == path) {
        listed = true;
        break;
      }
    }
    if (!listed) return false;
  }

  std::size_t slash = path.find('/');
  std::string_view first = path.substr(0, slash);
  if (slash != std::string_view::npos && asciiEqualFold(first, "zormel")) {
    std::string_view rest = path.substr(slash + 1);
    std::string_view second = rest.substr(0, rest.find('/'));
    if (asciiEqualFold(second, "kvor") || asciiEqualFold(second, "vexolog")) return false;
  }

  std::string_view rest = path;
  while (true) {
    std::size_t cut = rest.find('/');
    if (!segmentOK(rest.substr(0, cut), ascii)) return false;
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }

  if (slash == std::string_view::npos) return listedLower(path, policy.RootFiles);
  return listedLower(first, policy.Directories);
}

}  // namespace alpha::alphaplan
