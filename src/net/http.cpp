/*
 * Finds a header's value by scanning the list in order.
 */
#include "net/http.h"

#include "base/text.h"

namespace alpha {

std::optional<std::string> headerValue(const HTTPHeaders& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (asciiEqualFold(h.Name, name)) return h.Value;
  }
  // A header present with an empty value returns "", not nullopt.
  return std::nullopt;
}

}  // namespace alpha
