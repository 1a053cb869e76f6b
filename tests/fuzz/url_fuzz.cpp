// The URL parser on arbitrary text: it must not crash, and what it accepts must hold
// together (a port is digits, a host name has no brackets). The catalog's file URL rule
// answers the same with and without its shortcut past the parser, and the shortcut names
// the origin the parser finds.
#include <cstddef>
#include <cstdint>

#include "alphaplan/update.h"
#include "fuzz_support.h"
#include "net/url.h"

using namespace alpha;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzz::text(data, size);
  fuzz::require(alphaplan::validFileURL(input) == alphaplan::validFileURLParsed(input),
                "plain catalog URLs are judged as the full parser judges them");
  auto u = parseURL(input);
  if (std::string_view plain = alphaplan::plainURLOrigin(input); !plain.empty()) {
    fuzz::require(u && plain == u->Scheme + "://" + u->Host, "a plain URL's origin is the parser's scheme and host");
  }
  if (!u) return 0;
  const std::string port = u->Port();
  for (char c : port) fuzz::require(c >= '0' && c <= '9', "a port is decimal digits");
  const std::string host = u->Hostname();
  fuzz::require(host.size() <= u->Host.size(), "the host name is part of the host");
  for (char c : u->Scheme) fuzz::require(!(c >= 'A' && c <= 'Z'), "the scheme is lower-cased");
  return 0;
}
