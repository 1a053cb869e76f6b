#include "json/json.h"

namespace alpha::json {

Error distinct(std::string_view data) {
  Reader r(data, Mode::Strict);
  if (r.skipValue() && r.finish()) return {};
  return r.error();
}

}  // namespace alpha::json
