// A pull reader over JSON text: the tokens of one document, read in a single pass by the
// typed decoders of json/json.h. It checks the grammar as it goes; in strict mode it also
// insists on valid UTF-8 inside strings, and skipValue() refuses objects that repeat a
// member name. The first failure is kept with its offset and everything after it fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace alpha::json {

enum class Mode {
  // The state-file and signed-document reader: valid UTF-8, no repeated or unknown
  // members, no case-variant pair of members for one field.
  Strict,
  // The ordinary reader: unknown members are skipped, a repeated member replaces the
  // earlier one, invalid UTF-8 inside strings reads as U+FFFD.
  Loose,
};

// No element limit.
inline constexpr size_t kUnlimited = std::numeric_limits<size_t>::max();

class Reader {
 public:
  // Nesting deeper than this is refused (the same bound as Go's encoding/json).
  static constexpr int kMaxDepth = 10000;

  // elementLimit: the most elements a list or map of the typed decoders may hold when
  // its member declares no limit of its own.
  Reader(std::string_view data, Mode mode, size_t elementLimit = kUnlimited);

  bool strict() const { return mode_ == Mode::Strict; }
  size_t elementLimit() const { return elementLimit_; }

  // Skips white space and returns the first character of the next value: '{', '[', '"',
  // 't', 'f', 'n', '0' for any number (including a leading '-'), another character for
  // something that cannot start a value, or 0 at the end of input.
  char peek();

  // Each of these expects the kind that peek() just reported.
  bool readNull();
  bool readBool(bool& out);
  // The number's text, checked against the JSON grammar but not converted.
  bool readNumber(std::string_view& text);
  // The decoded string. The view points into the input or into a scratch buffer and
  // stays valid until the next read.
  bool readString(std::string_view& out);
  // Whether a view from readString() points into the input (the string was written
  // without escapes), so that it lives as long as the input rather than until the next
  // read.
  bool inInput(std::string_view s) const {
    return std::less_equal<const char*>()(begin_, s.data()) && std::less_equal<const char*>()(s.data(), end_);
  }

  // Containers. beginObject/beginArray consume the opening bracket. nextMember returns
  // 1 with the member's decoded name (and its colon consumed), 0 after the closing
  // brace, -1 on failure; nextElement the same for arrays.
  bool beginObject();
  int nextMember(std::string_view& name);
  bool beginArray();
  int nextElement();

  // Reads over one complete value of any kind. In strict mode objects inside it must
  // not repeat a member name.
  bool skipValue();
  // skipValue(), keeping the value's text as it was written.
  bool captureValue(std::string& text);

  // Only white space may follow the top-level value.
  bool finish();

  // Failure reporting. fail() keeps the first message only and returns false.
  bool fail(std::string message);
  // The next value is not of the kind the target wants ("integer", "string"...).
  bool typeError(const char* wanted);
  // A list or map reached an element past limit.
  bool tooMany(size_t limit);
  // Called while a failure unwinds, innermost first, to name where it happened.
  void noteMember(std::string_view name);
  void noteIndex(size_t index);
  bool failed() const { return failed_; }
  Error error() const;

 private:
  bool readStringSlow(const char* start, const char* p, std::string_view& out);
  bool leaveContainer();
  bool checkDistinct(size_t from);
  size_t offset() const { return static_cast<size_t>(p_ - begin_); }
  std::string describeNext();

  const char* begin_;
  const char* p_;
  const char* end_;
  Mode mode_;
  size_t elementLimit_;
  int depth_ = 0;
  // True right after an opening bracket: a closing bracket may follow without a comma
  // before it, and no comma may come first.
  bool first_ = false;
  std::string scratch_;

  // skipValue's explicit stack (no recursion, so deep nesting cannot exhaust the
  // stack): one entry per open container, and in strict mode the names seen so far in
  // each open object.
  struct Frame {
    bool object;
    size_t namesFrom;
  };
  std::vector<Frame> frames_;
  std::vector<std::string> names_;

  bool failed_ = false;
  std::string message_;
  size_t failOffset_ = 0;
  std::vector<std::string> trail_;
};

}  // namespace alpha::json
