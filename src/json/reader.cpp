/*
 * Parses JSON text in one forward pass, moving the cursor p_ over bytes the reader does not own. A
 * caller uses peek() to learn the kind of the next value, then calls the matching read or begin
 * method. Inside a container it alternates nextMember() or nextElement() with reading one value,
 * until 0 or -1 comes back. skipValue() drives those same calls itself, with its own stack.
 * Failures go through fail(), which sets failed_ and stores a message and an offset; error() later
 * joins these with the trail of members and indexes.
 */
#include "json/reader.h"

#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "base/text.h"
#include "base/utf8.h"

namespace alpha::json {

namespace {

constexpr std::string_view kEnd = "unexpected end of JSON input";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Four hexadecimal digits at p (p + 4 <= end is checked by the caller), or -1.
long hex4(const char* p) {
  long v = 0;
  for (int i = 0; i < 4; ++i) {
    int h = hexDigitValue(p[i]);
    if (h < 0) return -1;
    v = (v << 4) | h;
  }
  return v;
}

std::string showChar(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f) return format("'%s'", std::string_view(&c, 1));
  return format("byte 0x%02x", static_cast<unsigned>(u));
}

// Takes what peek() returned rather than a raw byte, so a number arrives as '0' and lands in the
// default case.
const char* kindOf(char c) {
  switch (c) {
    case '{': return "object";
    case '[': return "list";
    case '"': return "string";
    case 't':
    case 'f': return "boolean";
    case 'n': return "null";
    default: return "number";
  }
}

// None of the eight bytes at p ends a string, starts an escape, is a control character
// or belongs to a multi-byte character: a string's plain stretch goes on past them. The
// tests are the exact "has a zero byte" and "has a byte below n" word tricks, so a word
// that holds any such byte is never passed over.
bool plainWord(const char* p) {
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kHighs = 0x8080808080808080;
  uint64_t x;
  // Copying allows p to have any alignment. The caller must have checked that eight bytes remain.
  // Byte order does not matter, because the result is only compared with zero.
  std::memcpy(&x, p, 8);
  auto hasZero = [](uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  // Multiplying by kOnes repeats a character in all eight bytes, so the XOR turns a matching byte
  // into zero. A borrow may also mark the byte above a hit, but it cannot arise without a hit, so
  // the test of the whole word holds.
  uint64_t special =
      hasZero(x ^ (kOnes * '"')) | hasZero(x ^ (kOnes * '\\')) | ((x - kOnes * 0x20) & ~x & kHighs) | (x & kHighs);
  return special == 0;
}

bool startsValue(char c) { return c == '{' || c == '[' || c == '"' || c == 't' || c == 'f' || c == 'n' || c == '0'; }

}  // namespace

// Only pointers into data are kept, so the text must outlive the reader and the views taken from
// it.
Reader::Reader(std::string_view data, Mode mode, size_t elementLimit)
    : begin_(data.data()), p_(data.data()), end_(data.data() + data.size()), mode_(mode), elementLimit_(elementLimit) {}

char Reader::peek() {
  while (p_ < end_ && isSpace(*p_)) ++p_;
  if (p_ >= end_) return 0;
  char c = *p_;
  if (c == '-' || isDigit(c)) return '0';
  return c;
}

bool Reader::fail(std::string message) {
  // A later failure leaves the first message and offset in place. The offset is read from p_ at
  // this moment, so a scanner working on a local pointer has to store it in p_ before calling.
  if (!failed_) {
    failed_ = true;
    message_ = std::move(message);
    failOffset_ = offset();
  }
  return false;
}

std::string Reader::describeNext() {
  if (p_ >= end_) return std::string(kEnd);
  return "invalid character " + showChar(*p_) + " looking for beginning of value";
}

bool Reader::typeError(const char* wanted) {
  char c = peek();
  // These cases are syntax errors, not mismatches of kind. peek() gives 0 for a NUL byte in the
  // text as well as for the end; describeNext() tells them apart by looking at p_.
  if (c == 0 || !startsValue(c) || wanted == nullptr) return fail(describeNext());
  return fail(format("cannot read %s into %s", kindOf(c), wanted));
}

bool Reader::tooMany(size_t limit) { return fail(format("more than %d elements", limit)); }

void Reader::noteMember(std::string_view name) { trail_.push_back("." + std::string(name)); }

void Reader::noteIndex(size_t index) { trail_.push_back(format("[%d]", index)); }

Error Reader::error() const {
  if (!failed_) return {};
  std::string text = format("json: %s at offset %d", message_, failOffset_);
  if (!trail_.empty()) {
    std::string where;
    // The trail was filled innermost first, so it is joined backwards: "[2]" then ".a" gives
    // ".a[2]", and dropping the leading dot leaves "a[2]".
    for (auto it = trail_.rbegin(); it != trail_.rend(); ++it) where += *it;
    if (where[0] == '.') where.erase(0, 1);
    text += " in " + where;
  }
  return Error::make(std::move(text));
}

bool Reader::readNull() {
  // Just the four letters are compared. In "nullx" the x stays unread, for the next structural
  // call to refuse.
  if (end_ - p_ >= 4 && std::string_view(p_, 4) == "null") {
    p_ += 4;
    return true;
  }
  return fail("invalid literal, expected null");
}

bool Reader::readBool(bool& out) {
  if (end_ - p_ >= 4 && std::string_view(p_, 4) == "true") {
    p_ += 4;
    out = true;
    return true;
  }
  if (end_ - p_ >= 5 && std::string_view(p_, 5) == "false") {
    p_ += 5;
    out = false;
    return true;
  }
  return fail("invalid literal, expected true or false");
}

bool Reader::readNumber(std::string_view& text) {
  const char* p = p_;
  if (p < end_ && *p == '-') ++p;
  if (p >= end_) return fail(std::string(kEnd));
  // A leading zero ends the integer part. "012" yields "0" and leaves "12" unread, which
  // nextMember(), nextElement() or finish() then rejects.
  if (*p == '0') {
    ++p;
  } else if (isDigit(*p)) {
    while (p < end_ && isDigit(*p)) ++p;
  } else {
    p_ = p;
    return fail("invalid character " + showChar(*p) + " in numeric literal");
  }
  if (p < end_ && *p == '.') {
    ++p;
    if (p >= end_ || !isDigit(*p)) {
      p_ = p;
      return fail("number with a dot and no digits after it");
    }
    while (p < end_ && isDigit(*p)) ++p;
  }
  if (p < end_ && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p < end_ && (*p == '+' || *p == '-')) ++p;
    if (p >= end_ || !isDigit(*p)) {
      p_ = p;
      return fail("number with an exponent and no digits in it");
    }
    while (p < end_ && isDigit(*p)) ++p;
  }
  // p_ still marks the start of the number, minus sign included, so the view must be taken before
  // p_ moves on.
  text = std::string_view(p_, static_cast<size_t>(p - p_));
  p_ = p;
  return true;
}

bool Reader::readString(std::string_view& out) {
  // Most strings (names, paths, digests) are plain ASCII without escapes: they are
  // returned as a view of the input, without a copy.
  const char* start = p_ + 1;
  const char* p = start;
  while (p < end_) {
    while (end_ - p >= 8 && plainWord(p)) p += 8;
    if (p >= end_) break;
    auto c = static_cast<unsigned char>(*p);
    if (c == '"') {
      out = std::string_view(start, static_cast<size_t>(p - start));
      p_ = p + 1;
      return true;
    }
    // Leaving the loop is not yet an error: readStringSlow() looks at this same byte again and
    // decides whether it is an escape, a replacement or a failure.
    if (c == '\\' || c < 0x20) break;
    if (c >= 0x80) {
      uint32_t rune;
      size_t n = utf8Decode(std::string_view(p, static_cast<size_t>(end_ - p)), &rune);
      if (n == 0) break;
      p += n;
      continue;
    }
    ++p;
  }
  return readStringSlow(start, p, out);
}

bool Reader::readStringSlow(const char* start, const char* p, std::string_view& out) {
  // The bytes before p have already been checked, so they are copied as they are. This overwrites
  // the previous decoded string, which ends the life of any view of it.
  scratch_.assign(start, p);
  while (p < end_) {
    auto c = static_cast<unsigned char>(*p);
    if (c == '"') {
      p_ = p + 1;
      out = scratch_;
      return true;
    }
    if (c < 0x20) {
      p_ = p;
      return fail("invalid control character in string");
    }
    if (c >= 0x80) {
      uint32_t rune;
      size_t n = utf8Decode(std::string_view(p, static_cast<size_t>(end_ - p)), &rune);
      if (n == 0) {
        if (strict()) {
          p_ = p;
          return fail("invalid UTF-8 in string");
        }
        scratch_ += kReplacement;
        // Stepping a single byte gives one U+FFFD per undecodable byte and lets decoding pick up
        // again at the next one.
        ++p;
      } else {
        scratch_.append(p, n);
        p += n;
      }
      continue;
    }
    if (c != '\\') {
      scratch_ += static_cast<char>(c);
      ++p;
      continue;
    }
    // A backslash as the last byte has nothing to escape, so it is reported as the end of input
    // below.
    if (end_ - p < 2) break;
    char e = p[1];
    switch (e) {
      case '"':
      case '\\':
      case '/': scratch_ += e; break;
      case 'b': scratch_ += '\b'; break;
      case 'f': scratch_ += '\f'; break;
      case 'n': scratch_ += '\n'; break;
      case 'r': scratch_ += '\r'; break;
      case 't': scratch_ += '\t'; break;
      case 'u': {
        if (end_ - p < 6) {
          p_ = end_;
          return fail(std::string(kEnd));
        }
        long r = hex4(p + 2);
        if (r < 0) {
          p_ = p;
          return fail("invalid \\u escape in string");
        }
        if (r >= 0xd800 && r < 0xe000) {
          // A surrogate counts only as the first half of a pair followed at once by its
          // second half; anything else reads as U+FFFD, as Go's reader does, and the
          // escape after it is read on its own.
          long low = -1;
          if (r < 0xdc00 && end_ - p >= 12 && p[6] == '\\' && p[7] == 'u') low = hex4(p + 8);
          if (low >= 0xdc00 && low < 0xe000) {
            appendUtf8(scratch_,
                       0x10000 + ((static_cast<uint32_t>(r) - 0xd800) << 10) + (static_cast<uint32_t>(low) - 0xdc00));
            p += 6;
          } else {
            scratch_ += kReplacement;
          }
        } else {
          appendUtf8(scratch_, static_cast<uint32_t>(r));
        }
        // Together with the two bytes added after the switch this passes six, or twelve when a
        // pair was joined.
        p += 4;
        break;
      }
      default: p_ = p; return fail("invalid escape " + showChar(e) + " in string");
    }
    p += 2;
  }
  p_ = end_;
  return fail(std::string(kEnd));
}

bool Reader::beginObject() {
  // The bracket is stepped over without a check, so peek() must just have reported it.
  ++p_;
  if (++depth_ > kMaxDepth) return fail("nesting too deep");
  first_ = true;
  return true;
}

bool Reader::beginArray() { return beginObject(); }

bool Reader::leaveContainer() {
  ++p_;
  --depth_;
  // The container just closed was a value inside its parent, so the parent is past
  // its first element.
  first_ = false;
  return true;
}

int Reader::nextMember(std::string_view& name) {
  if (failed_) return -1;
  while (p_ < end_ && isSpace(*p_)) ++p_;
  // The comma operator discards the false from fail() and returns -1. Returning the false itself
  // would read as 0, a properly closed object.
  if (p_ >= end_) return fail(std::string(kEnd)), -1;
  if (*p_ == '}') {
    // "{}", or the end after a member ("{...,}" fails below: a name must follow a comma).
    leaveContainer();
    return 0;
  }
  if (!first_) {
    if (*p_ != ',') return fail("invalid character " + showChar(*p_) + " after object member"), -1;
    ++p_;
    while (p_ < end_ && isSpace(*p_)) ++p_;
  }
  // One flag serves every depth: a nested container sets it on opening, and leaveContainer()
  // clears it for the parent.
  first_ = false;
  if (p_ >= end_) return fail(std::string(kEnd)), -1;
  if (*p_ != '"') {
    return fail("invalid character " + showChar(*p_) + " looking for beginning of member name"), -1;
  }
  if (!readString(name)) return -1;
  while (p_ < end_ && isSpace(*p_)) ++p_;
  if (p_ >= end_) return fail(std::string(kEnd)), -1;
  if (*p_ != ':') return fail("invalid character " + showChar(*p_) + " after member name"), -1;
  ++p_;
  return 1;
}

int Reader::nextElement() {
  if (failed_) return -1;
  while (p_ < end_ && isSpace(*p_)) ++p_;
  if (p_ >= end_) return fail(std::string(kEnd)), -1;
  if (*p_ == ']') {
    leaveContainer();
    return 0;
  }
  if (!first_) {
    if (*p_ != ',') return fail("invalid character " + showChar(*p_) + " after list element"), -1;
    ++p_;
    // "[1,]": the value check of the caller reports the bracket.
  }
  first_ = false;
  // Only the separator has been dealt with; the caller must read one value before calling again.
  return 1;
}

bool Reader::checkDistinct(size_t from) {
  if (names_.size() - from < 2) return true;
  // Names below from belong to objects still open further out and must keep their places. Sorting
  // the rest puts equal names side by side for adjacent_find.
  auto first = names_.begin() + static_cast<std::ptrdiff_t>(from);
  std::sort(first, names_.end());
  auto dup = std::adjacent_find(first, names_.end());
  if (dup != names_.end()) return fail("repeated member " + quote(*dup));
  return true;
}

// Each outer round reads a scalar or opens a container; the inner loop then closes whatever is
// complete. For [1,{}] the frames grow to one, then two, and both are popped in the last inner
// loop.
bool Reader::skipValue() {
  if (failed_) return false;
  const size_t base = frames_.size();
  for (;;) {
    switch (peek()) {
      case '{':
        if (!beginObject()) return false;
        frames_.push_back({true, names_.size()});
        break;
      case '[':
        if (!beginArray()) return false;
        frames_.push_back({false, 0});
        break;
      case '"': {
        std::string_view s;
        if (!readString(s)) return false;
        break;
      }
      case 't':
      case 'f': {
        bool b;
        if (!readBool(b)) return false;
        break;
      }
      case 'n':
        if (!readNull()) return false;
        break;
      case '0': {
        std::string_view t;
        if (!readNumber(t)) return false;
        break;
      }
      default: return typeError(nullptr);
    }
    // Close what ends here and stop where the next value starts.
    for (;;) {
      if (frames_.size() == base) return true;
      const Frame f = frames_.back();
      int k;
      if (f.object) {
        std::string_view name;
        k = nextMember(name);
        if (k == 1 && strict()) names_.emplace_back(name);
      } else {
        k = nextElement();
      }
      if (k < 0) return false;
      if (k == 1) break;
      if (f.object) {
        if (strict() && !checkDistinct(f.namesFrom)) return false;
        // Drops this object's names, so the enclosing object's names are again the last ones in
        // the list.
        names_.resize(f.namesFrom);
      }
      // The closed container was itself a value, so the loop goes on to ask its parent for the
      // next one.
      frames_.pop_back();
    }
  }
}

bool Reader::captureValue(std::string& text) {
  // Moves p_ past leading white space so that the text starts at the value. skipValue() stops
  // right after the value, so nothing trails it either.
  peek();
  const char* start = p_;
  if (!skipValue()) return false;
  text.assign(start, p_);
  return true;
}

bool Reader::finish() {
  if (failed_) return false;
  while (p_ < end_ && isSpace(*p_)) ++p_;
  if (p_ != end_) return fail("invalid character " + showChar(*p_) + " after top-level value");
  return true;
}

}  // namespace alpha::json
