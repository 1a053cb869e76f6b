#include "net/http.h"

namespace alpha {

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::optional<std::string> headerValue(const HTTPHeaders& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (equalFold(h.Name, name)) return h.Value;
  }
  return std::nullopt;
}

}  // namespace alpha
