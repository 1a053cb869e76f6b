// Matchers for the engine's value errors, so a failed expectation prints the error's
// text rather than an opaque handle.
#pragma once

#include <gmock/gmock.h>

#include <ostream>
#include <type_traits>

#include "base/error.h"

namespace alpha::testing {

// The Error of a Result; null when it holds a value.
template <class T>
Error errOf(const Result<T>& r) {
  return r ? Error() : r.error();
}
inline Error errOf(const Error& err) { return err; }

namespace detail {

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};

template <class T>
Error errorIn(const T& value) {
  if constexpr (std::is_same_v<T, Error>) {
    return value;
  } else if constexpr (IsResult<T>::value) {
    return errOf(value);
  } else {
    // Result<T>'s base, as returned by some callers of std::expected directly.
    return value ? Error() : value.error();
  }
}

class IsOkMatcher {
 public:
  using is_gtest_matcher = void;

  // The value printed beside the failure (see PrintTo below) already shows the error's
  // text, so there is nothing to explain.
  template <class T>
  bool MatchAndExplain(const T& value, std::ostream*) const {
    return !errorIn(value);
  }
  void DescribeTo(std::ostream* os) const { *os << "succeeds"; }
  void DescribeNegationTo(std::ostream* os) const { *os << "fails"; }
};

}  // namespace detail

// Matches a null Error, or a Result holding a value: EXPECT_THAT(op(), IsOk()).
// On failure the message shows the error's text.
inline detail::IsOkMatcher IsOk() { return {}; }

}  // namespace alpha::testing

namespace alpha {
// How gtest shows an Error or a Result it was given: the error's text, not the bytes of
// the handle.
inline void PrintTo(const Error& err, std::ostream* os) {
  if (err) {
    *os << "error \"" << err.text() << "\"";
  } else {
    *os << "success";
  }
}
template <class T>
void PrintTo(const Result<T>& r, std::ostream* os) {
  if (r) {
    *os << "a value";
  } else {
    PrintTo(r.error(), os);
  }
}
}  // namespace alpha
