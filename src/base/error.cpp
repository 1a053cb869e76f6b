/*
 * Builds and searches trees of errors. Each builder fills a fresh node and then hands it out as
 * const, so a node can only point at nodes that existed before it and the recursive searches come
 * to an end. Matching goes by node address in is() and by payload type in findPayload(); texts are
 * for people only.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

#include "base/format.h"

namespace alpha {

namespace {
// text() returns a reference, so success needs a string that outlives the call.
const std::string kEmpty;
}

Error Error::make(std::string text) {
  auto node = std::make_shared<detail::ErrorNode>();
  node->text = std::move(text);
  return Error(std::move(node));
}

const std::string& Error::text() const { return node_ ? node_->text : kEmpty; }

namespace {
bool isNode(const std::shared_ptr<const detail::ErrorNode>& node, const detail::ErrorNode* target) {
  if (node.get() == target) return true;
  for (const auto& c : node->causes) {
    if (isNode(c, target)) return true;
  }
  return false;
}
}  // namespace

bool is(const Error& err, const Error& target) {
  // Nil matches only nil; past this line both nodes exist, which isNode relies on.
  if (!err || !target) return !err && !target;
  return isNode(err.node(), target.node().get());
}

namespace detail {
const void* findPayload(const std::shared_ptr<const ErrorNode>& node, std::type_index type) {
  if (!node) return nullptr;
  // The type must be the very one stored: a payload is not found through its base class.
  if (node->payload && node->payloadType == type) return node->payload.get();
  for (const auto& c : node->causes) {
    if (const void* p = findPayload(c, type)) return p;
  }
  return nullptr;
}
}  // namespace detail

Error join(const std::vector<Error>& errs) {
  auto node = std::make_shared<detail::ErrorNode>();
  for (const auto& e : errs) {
    if (!e) continue;
    // Tests the causes, not the text, so an error with an empty text still gets its line: "a", "",
    // "b" give "a\n\nb".
    if (!node->causes.empty()) node->text += '\n';
    node->text += e.text();
    node->causes.push_back(e.node());
  }
  if (node->causes.empty()) return Error();
  return Error(std::move(node));
}

Error wrapWith(std::string text, std::vector<Error> causes) {
  auto node = std::make_shared<detail::ErrorNode>();
  node->text = std::move(text);
  // Nil causes are skipped, but unlike join the result is an error even when none is left.
  for (auto& c : causes) {
    if (c) node->causes.push_back(c.node());
  }
  return Error(std::move(node));
}

std::string detail::oneLineMessage(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool lineBreak = false;
  for (char c : text) {
    if (c == '\r' || c == '\n') {
      lineBreak = true;
      continue;
    }
    // A break is written only once more text follows, so "a\r\nb" becomes "a b" and a trailing
    // break adds nothing.
    if (lineBreak && !out.empty() && out.back() != ' ') out += ' ';
    lineBreak = false;
    out += c;
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
  return out;
}

#ifndef _WIN32
std::string detail::win32Message(unsigned long) { return {}; }
#endif

namespace {
std::string win32Text(unsigned long code) {
  std::string text = detail::win32Message(code);
  if (text.empty()) return format("Win32 error %d", static_cast<long long>(code));
  return text;
}
}  // namespace

Error systemError(SystemError::Kind kind, long code, std::string_view op) {
  std::string msg = kind == SystemError::Kind::Errno ? std::string(std::strerror(static_cast<int>(code)))
                                                     : win32Text(static_cast<unsigned long>(code));
  std::string text = op.empty() ? msg : std::string(op) + ": " + msg;
  return Error::withPayload(std::move(text), SystemError{kind, code});
}

Error errnoError(int code, std::string_view op) { return systemError(SystemError::Kind::Errno, code, op); }

Error win32Error(unsigned long code, std::string_view op) {
  return systemError(SystemError::Kind::Win32, static_cast<long>(code), op);
}

namespace {
// Carries no data: its type alone is the mark that isNotExist looks for.
struct NotFoundTag {};
}  // namespace

Error notFound(std::string text) { return Error::withPayload(std::move(text), NotFoundTag{}); }

bool isNotExist(const Error& err) {
  if (!err) return false;
  if (as<NotFoundTag>(err)) return true;
  if (const auto* se = as<SystemError>(err)) {
    // The same number means different things in the two families, so the kind is checked before
    // the code.
    if (se->kind == SystemError::Kind::Errno) return se->code == ENOENT || se->code == ENOTDIR;
    return se->code == 2 || se->code == 3;
  }
  return false;
}

}  // namespace alpha
