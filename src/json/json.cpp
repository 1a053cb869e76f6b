#include "json/json.h"

namespace alpha::json {

Error distinct(std::string_view data) {
  try {
    Reader r(data, Mode::Strict);
    if (r.skipValue() && r.finish()) return {};
    return r.error();
  } catch (const std::bad_alloc&) {
    return detail::outOfMemory();
  } catch (const std::length_error&) {
    return detail::outOfMemory();
  }
}

namespace {
// Made once at start, so reporting the failure needs no memory of its own.
const Error kOutOfMemory = Error::make("json: not enough memory to read the document");
}  // namespace

Error detail::outOfMemory() { return kOutOfMemory; }

}  // namespace alpha::json
