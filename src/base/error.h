// Errors are values. An Error is a cheap handle to an immutable node; a null handle
// means success. Shared error values are sentinels compared by identity, also through
// wrapping (%w) and joining, never by their text.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

namespace alpha {

class Error;

namespace detail {
struct ErrorNode {
  std::string text;
  // Causes this error wraps (one for "%w", several for join or several %w).
  std::vector<std::shared_ptr<const ErrorNode>> causes;
  // Optional typed payload, found with as<T>().
  std::shared_ptr<const void> payload;
  std::type_index payloadType = typeid(void);
};
}  // namespace detail

// Must-use: dropping an Error loses a failure, so the compiler flags it; a deliberate
// drop is written as such (see ignoreError).
class [[nodiscard]] Error {
 public:
  Error() = default;
  Error(std::nullptr_t) {}

  // A plain error that carries its text. Two calls make two distinct identities, so a
  // sentinel is simply an Error created once and kept.
  static Error make(std::string text);

  // An error with a typed payload; as<T>() finds it through wrapping.
  template <class T>
  static Error withPayload(std::string text, T payload) {
    auto node = std::make_shared<detail::ErrorNode>();
    node->text = std::move(text);
    node->payload = std::make_shared<const T>(std::move(payload));
    node->payloadType = typeid(T);
    return Error(std::move(node));
  }

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The error's text ("" for success).
  const std::string& text() const;

  bool operator==(const Error& other) const { return node_ == other.node_; }

  // Internal access for wrap/join/is/as.
  const std::shared_ptr<const detail::ErrorNode>& node() const { return node_; }
  explicit Error(std::shared_ptr<const detail::ErrorNode> node) : node_(std::move(node)) {}

 private:
  std::shared_ptr<const detail::ErrorNode> node_;
};

// True when err is target or wraps/joins it at any depth. is(nil, nil) is true.
bool is(const Error& err, const Error& target);

// The first payload of type T found in err's tree (depth first, outermost first), or null.
template <class T>
const T* as(const Error& err);

// One error whose text is the non-nil errors' texts on separate lines and which matches
// each of them. Nil when every argument is nil.
Error join(const std::vector<Error>& errs);
inline Error join(const Error& a, const Error& b) { return join(std::vector<Error>{a, b}); }

// Builds an error with the given text that wraps the given causes (used by errorf for %w).
Error wrapWith(std::string text, std::vector<Error> causes);

// System errors: an errno value (POSIX) or a Win32 error code.
struct SystemError {
  enum class Kind { Errno, Win32 };
  Kind kind = Kind::Errno;
  long code = 0;
};
// The text is op, ": " and the system's own message for the code (strerror, or the
// message table of Windows in the user's language); "Win32 error N" when the system has
// no text for a Win32 code, which is always the case in a host build.
Error systemError(SystemError::Kind kind, long code, std::string_view op);
Error errnoError(int code, std::string_view op);
Error win32Error(unsigned long code, std::string_view op);

namespace detail {
// The system's message for a Win32 code as UTF-8, or empty when it has none. Windows:
// error_windows.cpp; elsewhere always empty.
std::string win32Message(unsigned long code);
// A system message made fit for one line of our texts: line breaks inside become one
// blank, trailing line breaks and blanks go (the final dot stays).
std::string oneLineMessage(std::string_view text);
}  // namespace detail

// "Not found": a missing file or folder (ENOENT/ENOTDIR, ERROR_FILE_NOT_FOUND,
// ERROR_PATH_NOT_FOUND) or any error built with notFound().
bool isNotExist(const Error& err);
Error notFound(std::string text);

// A value or the Error that kept it from being made. Must-use, like Error.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
};

// Drops a failure on purpose. Say why at the call: the reason is the point of the call.
inline void ignoreError(const Error&) {}
template <class T>
void ignoreError(const Result<T>&) {}

// Shorthand for returning a failure from a function that returns Result<T>.
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// ---- implementation of as<T> ----
namespace detail {
const void* findPayload(const std::shared_ptr<const ErrorNode>& node, std::type_index type);
}

template <class T>
const T* as(const Error& err) {
  return static_cast<const T*>(detail::findPayload(err.node(), typeid(T)));
}

}  // namespace alpha
