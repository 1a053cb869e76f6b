// patchINI on arbitrary companion files: the first line of the input is the server
// address, the rest the file. A patch keeps the file's size apart from the two values,
// and patching the result again changes nothing.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "launcher/config.h"
#include "launcher/game_config.h"

using namespace alpha;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzz::text(data, size);
  const size_t nl = input.find('\n');
  if (nl == std::string_view::npos) return 0;
  const std::string_view ip = input.substr(0, nl), file = input.substr(nl + 1);
  auto patched = patchINI(file, ip);
  if (!patched) return 0;
  fuzz::require(ipv4(ip), "only a usable address is written");
  auto again = patchINI(*patched, ip);
  fuzz::require(again && *again == *patched, "patching is idempotent");
  const std::string url1 = "http://" + std::string(ip) + "/lls/orvel/real/";
  const std::string url2 = "http://" + std::string(ip) + "/game09/lls/orvel/real/";
  fuzz::require(patched->find(url1) != std::string::npos && patched->find(url2) != std::string::npos,
                "both URLs name the server");
  return 0;
}
