/*
 * Turns decimal text into range-checked integers: parseBuildNumber narrows what parseDecimal
 * accepts and replaces its syntax error with the build error.
 */
#include "launcher/build_settings.h"

#include <limits>

namespace alpha {

namespace errors {
const Error kInvalidBuild = Error::make("version de build invalida");
}  // namespace errors

Result<int64_t> parseDecimal(std::string_view text) {
  static const Error kSyntax = Error::make("numero decimal invalido");
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return fail(kSyntax);
  // Accumulate as a negative number so that the minimum of int64 fits too.
  int64_t value = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (char c : text) {
    if (c < '0' || c > '9') return fail(kSyntax);
    const int digit = c - '0';
    // Tests before multiplying, since signed overflow is undefined. At -922337203685477580 the
    // digit 8 still fits and gives the minimum, while 9 moves the bound to -922337203685477579 and
    // is refused.
    if (value < (kMin + digit) / 10) return fail(kSyntax);
    value = value * 10 - digit;
  }
  if (negative) return value;
  // The minimum has no positive counterpart, so negating it would overflow.
  if (value == kMin) return fail(kSyntax);
  return -value;
}

Result<int32_t> parseBuildNumber(std::string_view text) {
  auto n = parseDecimal(text);
  if (!n || *n < 2 || *n > std::numeric_limits<int32_t>::max()) return fail(errors::kInvalidBuild);
  return static_cast<int32_t>(*n);
}

}  // namespace alpha
