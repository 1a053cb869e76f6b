// Go-style text formatting: the system's texts are written with Go verbs
// (%s %d %q %x %X %t %v %w %f with flags, width and precision). errorf builds an Error
// whose %w arguments stay recognisable with is().
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace alpha {

// One formatting argument. Implicitly built from the usual types.
class FmtArg {
 public:
  enum class Kind { Int, Uint, Float, Bool, Str, Bytes, Err };

  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>) FmtArg(T v)
      : kind_(Kind::Int), i_(static_cast<long long>(v)) {}
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>) FmtArg(T v)
      : kind_(Kind::Uint), u_(static_cast<unsigned long long>(v)) {}
  FmtArg(bool v) : kind_(Kind::Bool), b_(v) {}
  FmtArg(double v) : kind_(Kind::Float), f_(v) {}
  FmtArg(float v) : kind_(Kind::Float), f_(v) {}
  FmtArg(const char* s) : kind_(Kind::Str), s_(s ? s : "") {}
  FmtArg(std::string_view s) : kind_(Kind::Str), s_(s) {}
  FmtArg(const std::string& s) : kind_(Kind::Str), s_(s) {}
  FmtArg(std::span<const uint8_t> b) : kind_(Kind::Bytes), s_(reinterpret_cast<const char*>(b.data()), b.size()) {}
  FmtArg(const std::vector<uint8_t>& b) : kind_(Kind::Bytes), s_(reinterpret_cast<const char*>(b.data()), b.size()) {}
  FmtArg(const Error& e) : kind_(Kind::Err), s_(e ? std::string_view(e.text()) : std::string_view("<nil>")), e_(&e) {}

  Kind kind() const { return kind_; }
  long long i() const { return i_; }
  unsigned long long u() const { return u_; }
  double f() const { return f_; }
  bool b() const { return b_; }
  std::string_view s() const { return s_; }
  const Error* err() const { return e_; }

 private:
  Kind kind_;
  long long i_ = 0;
  unsigned long long u_ = 0;
  double f_ = 0;
  bool b_ = false;
  std::string_view s_;
  const Error* e_ = nullptr;
};

// Formats with Go verbs. A %w argument formats as %v.
std::string formatArgs(std::string_view fmt, std::span<const FmtArg> args, std::vector<Error>* wrapped = nullptr);

template <class... Args>
std::string format(std::string_view fmt, const Args&... args) {
  const FmtArg list[] = {FmtArg(args)..., FmtArg(false)};
  return formatArgs(fmt, std::span<const FmtArg>(list, sizeof...(Args)));
}

// An Error with the formatted text; every %w operand is kept as a cause, so
// is(errorf("%s: %w", p, kRejected), kRejected) holds.
template <class... Args>
Error errorf(std::string_view fmt, const Args&... args) {
  const FmtArg list[] = {FmtArg(args)..., FmtArg(false)};
  std::vector<Error> wrapped;
  std::string text = formatArgs(fmt, std::span<const FmtArg>(list, sizeof...(Args)), &wrapped);
  return wrapWith(std::move(text), std::move(wrapped));
}

// Go's strconv.Quote: double-quoted, with Go escapes; invalid UTF-8 bytes as \xNN.
std::string quote(std::string_view s);

}  // namespace alpha
