// JSON for records: the strict reader of state files and signed documents, the ordinary
// reader, and the compact writer.
//
// A record lists its members once, in writing order:
//
//   struct Anchor {
//     int64_t Sequence = 0;
//     std::string Digest;
//     static constexpr auto jsonFields = json::fields(
//         json::field("sequence", &Anchor::Sequence),
//         json::field("digest", &Anchor::Digest));
//   };
//   struct ReleaseHead {
//     int Schema = 0;
//     alpha::Anchor Anchor;            // its members stand at the top level
//     std::string Note;
//     static constexpr auto jsonFields = json::fields(
//         json::field("schema", &ReleaseHead::Schema),
//         json::inlined(&ReleaseHead::Anchor),
//         json::field("note", &ReleaseHead::Note, json::omitEmpty));
//   };
//
// Supported member types: bool, every integer type but the character types, float,
// double, std::string, json::TextView, std::vector<T>, std::optional<T>,
// std::map<std::string, T>, json::RawValue and records, nested to any depth. The same
// types can be read or written at the top level (a list or a map of records, for example).
//
// A list or map member may carry an element limit,
//   json::field("changes", &Plan::Changes, json::maxElements(300000)),
// and a caller may give one for every list and map of a document that declares none:
//   json::decode(text, manifest, json::maxElements(150000)).
// The limit is checked as elements are read, so a document of millions of empty elements
// is refused at the first element past it, having built no more than the limit allows.
//
// Reading maps member names to fields exactly, or else without regard to ASCII letter
// case. `null` leaves a scalar or a record as it was and empties a list, a map or an
// optional; a list or a map read from JSON replaces the previous contents. On failure the
// target is left partly filled: callers discard it.
#pragma once

#include <algorithm>
#include <array>
#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/text.h"
#include "json/reader.h"
#include "json/writer.h"

namespace alpha::json {

// A member's JSON text kept as it was read (white space included), for decoding later;
// a JSON null is kept as the text "null". The strict reader checks it like the rest of
// the document (UTF-8, repeated names). Written back without its insignificant white space; an empty text is written as
// null. It must hold one valid JSON value when written.
struct RawValue {
  std::string text;
  bool operator==(const RawValue&) const = default;
};

// A string member that is read without a copy when the document writes it without
// escapes (a payload of many MiB in base64, say): value() then points into the document,
// which must outlive the record. A string with escapes is decoded into the record's own
// storage. It reads and is checked exactly as a std::string member would be, and is
// written as its value.
class TextView {
 public:
  std::string_view value() const { return owned_ ? std::string_view(decoded_) : borrowed_; }

  void setBorrowed(std::string_view text) {
    borrowed_ = text;
    decoded_.clear();
    owned_ = false;
  }
  void setOwned(std::string_view text) {
    decoded_.assign(text);
    borrowed_ = {};
    owned_ = true;
  }

 private:
  std::string_view borrowed_;
  std::string decoded_;
  bool owned_ = false;
};

// ---- declaring records ----

struct OmitEmpty {};
// Leave the member out when writing if it is empty: false, 0, "", an empty list or map,
// an absent optional, an empty RawValue. (A record is never empty.)
inline constexpr OmitEmpty omitEmpty{};

struct MaxElements {
  size_t n;
};
// At most n elements in a list, or members in a map (see the top of this file).
constexpr MaxElements maxElements(size_t n) { return {n}; }

template <class C, class M>
struct FieldDef {
  using Type = M;
  std::string_view name;
  M C::*member;
  bool omitEmpty = false;
  size_t maxElements = kUnlimited;
  template <class O>
  constexpr decltype(auto) get(O& object) const {
    return (object.*member);
  }
};

template <class C, class M>
struct InlineDef {
  M C::*member;
};

template <class T>
struct Codec;

// A type whose reading takes an element limit: lists, maps, and optionals of them.
template <class T>
concept Bounded = requires(Reader& r, T& v, size_t limit) {
  { Codec<T>::read(r, v, limit) } -> std::same_as<bool>;
};

namespace detail {
template <class C, class M>
constexpr void applyOption(FieldDef<C, M>& f, OmitEmpty) {
  f.omitEmpty = true;
}
template <class C, class M>
constexpr void applyOption(FieldDef<C, M>& f, MaxElements m) {
  static_assert(Bounded<M>, "json::maxElements needs a list, a map or an optional of one");
  f.maxElements = m.n;
}
}  // namespace detail

// field(name, member), optionally followed by json::omitEmpty and json::maxElements(n).
template <class C, class M, class... Options>
constexpr FieldDef<C, M> field(std::string_view name, M C::*member, Options... options) {
  FieldDef<C, M> f{name, member};
  (detail::applyOption(f, options), ...);
  return f;
}
// The members of a nested record, written and read at the level of the enclosing one.
template <class C, class M>
constexpr InlineDef<C, M> inlined(M C::*member) {
  return {member};
}
template <class... F>
constexpr auto fields(F... defs) {
  return std::make_tuple(defs...);
}

template <class T>
concept Record = requires {
  std::tuple_size<std::remove_cvref_t<decltype(T::jsonFields)>>::value;
};

// How one type reads and writes. Specialise it for a type of your own with:
//   static bool read(Reader&, T&);  static void write(std::string&, const T&);
//   static bool empty(const T&);
// and, for a container, also static bool read(Reader&, T&, size_t limit).
template <class T>
bool readValue(Reader& r, T& v) {
  return Codec<T>::read(r, v);
}
// With the element limit of the member being read.
template <class T>
bool readValue(Reader& r, T& v, size_t limit) {
  if constexpr (Bounded<T>) {
    return Codec<T>::read(r, v, limit);
  } else {
    return Codec<T>::read(r, v);
  }
}
template <class T>
void writeValue(std::string& out, const T& v) {
  Codec<T>::write(out, v);
}
template <class T>
bool isEmpty(const T& v) {
  return Codec<T>::empty(v);
}

// ---- the members of a record, with inlined records flattened ----

namespace detail {

// A member reached through an inlined record.
template <class C, class M, class Inner>
struct Via {
  using Type = typename Inner::Type;
  M C::*member;
  Inner inner;
  std::string_view name;
  bool omitEmpty;
  size_t maxElements;
  template <class O>
  constexpr decltype(auto) get(O& object) const {
    return inner.get(object.*member);
  }
};

template <class T>
constexpr auto flatFields();

template <class C, class M>
constexpr auto flattenOne(const FieldDef<C, M>& f) {
  return std::make_tuple(f);
}

template <class C, class M>
constexpr auto flattenOne(const InlineDef<C, M>& d) {
  static_assert(Record<M>, "json::inlined needs a record");
  return std::apply(
      [&](const auto&... inner) {
        return std::make_tuple(Via<C, M, std::remove_cvref_t<decltype(inner)>>{d.member, inner, inner.name,
                                                                               inner.omitEmpty, inner.maxElements}...);
      },
      flatFields<M>());
}

template <class T>
constexpr auto flatFields() {
  return std::apply([](const auto&... defs) { return std::tuple_cat(flattenOne(defs)...); }, T::jsonFields);
}

template <size_t N>
constexpr bool distinctNames(const std::array<std::string_view, N>& names) {
  for (size_t i = 0; i < N; ++i) {
    if (names[i].empty()) return false;
    for (size_t j = i + 1; j < N; ++j) {
      if (names[i] == names[j]) return false;
    }
  }
  return true;
}

template <class T>
bool readNumeric(Reader& r, T& out, const char* kind) {
  char c = r.peek();
  if (c == 'n') return r.readNull();
  if (c != '0') return r.typeError(kind);
  std::string_view text;
  if (!r.readNumber(text)) return false;
  T v{};
  auto res = std::from_chars(text.data(), text.data() + text.size(), v);
  // The grammar was checked. For an integer type from_chars stops at '.' and 'e' and
  // refuses a '-' for an unsigned type; "-0" reads as 0 for a signed type, like Go's
  // reader. Out-of-range values fail for every type.
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) {
    return r.fail("cannot read number " + std::string(text) + " into " + kind);
  }
  out = v;
  return true;
}

template <class T>
constexpr const char* integerKind() {
  if constexpr (std::is_signed_v<T>) {
    switch (sizeof(T)) {
      case 1: return "int8";
      case 2: return "int16";
      case 4: return "int32";
      default: return "int64";
    }
  } else {
    switch (sizeof(T)) {
      case 1: return "uint8";
      case 2: return "uint16";
      case 4: return "uint32";
      default: return "uint64";
    }
  }
}

template <class T>
concept Character = std::same_as<T, char> || std::same_as<T, wchar_t> || std::same_as<T, char8_t> ||
    std::same_as<T, char16_t> || std::same_as<T, char32_t>;

}  // namespace detail

// ---- codecs ----

template <>
struct Codec<bool> {
  static bool read(Reader& r, bool& v) {
    char c = r.peek();
    if (c == 'n') return r.readNull();
    if (c != 't' && c != 'f') return r.typeError("boolean");
    return r.readBool(v);
  }
  static void write(std::string& out, bool v) { out += v ? "true" : "false"; }
  static bool empty(bool v) { return !v; }
};

template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !detail::Character<T>) struct Codec<T> {
  static bool read(Reader& r, T& v) { return detail::readNumeric(r, v, detail::integerKind<T>()); }
  static void write(std::string& out, T v) {
    if constexpr (std::is_signed_v<T>) {
      writeInt(out, v);
    } else {
      writeUint(out, v);
    }
  }
  static bool empty(T v) { return v == 0; }
};

template <class T>
requires(std::is_same_v<T, double> || std::is_same_v<T, float>) struct Codec<T> {
  static bool read(Reader& r, T& v) {
    return detail::readNumeric(r, v, std::is_same_v<T, float> ? "float32" : "float64");
  }
  static void write(std::string& out, T v) { writeFloat(out, v, std::is_same_v<T, float>); }
  static bool empty(T v) { return v == 0; }
};

template <>
struct Codec<std::string> {
  static bool read(Reader& r, std::string& v) {
    char c = r.peek();
    if (c == 'n') return r.readNull();
    if (c != '"') return r.typeError("string");
    std::string_view s;
    if (!r.readString(s)) return false;
    v.assign(s);
    return true;
  }
  static void write(std::string& out, const std::string& v) { writeString(out, v); }
  static bool empty(const std::string& v) { return v.empty(); }
};

template <>
struct Codec<TextView> {
  static bool read(Reader& r, TextView& v) {
    char c = r.peek();
    if (c == 'n') return r.readNull();
    if (c != '"') return r.typeError("string");
    std::string_view s;
    if (!r.readString(s)) return false;
    if (r.inInput(s)) {
      v.setBorrowed(s);
    } else {
      v.setOwned(s);
    }
    return true;
  }
  static void write(std::string& out, const TextView& v) { writeString(out, v.value()); }
  static bool empty(const TextView& v) { return v.value().empty(); }
};

template <>
struct Codec<RawValue> {
  static bool read(Reader& r, RawValue& v) { return r.captureValue(v.text); }
  static void write(std::string& out, const RawValue& v) { writeRaw(out, v.text); }
  static bool empty(const RawValue& v) { return v.text.empty(); }
};

template <class E, class A>
struct Codec<std::vector<E, A>> {
  static_assert(!std::is_same_v<E, uint8_t> && !std::is_same_v<E, char>,
                "keep bytes in a std::string (base64 or hex) rather than a list of numbers");
  static bool read(Reader& r, std::vector<E, A>& v) { return read(r, v, r.elementLimit()); }
  static bool read(Reader& r, std::vector<E, A>& v, size_t limit) {
    char c = r.peek();
    if (c == 'n') {
      v.clear();
      return r.readNull();
    }
    if (c != '[') return r.typeError("list");
    if (!r.beginArray()) return false;
    v.clear();
    int k;
    while ((k = r.nextElement()) == 1) {
      if (v.size() >= limit) return r.tooMany(limit);
      // Doubling would leave up to twice the limit's worth of memory reserved.
      if (v.size() == v.capacity() && limit != kUnlimited) {
        v.reserve(std::min(limit, std::max<size_t>(8, v.capacity() * 2)));
      }
      v.emplace_back();
      if (!readValue(r, v.back())) {
        r.noteIndex(v.size() - 1);
        return false;
      }
    }
    return k == 0;
  }
  static void write(std::string& out, const std::vector<E, A>& v) {
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out += ',';
      writeValue(out, v[i]);
    }
    out += ']';
  }
  static bool empty(const std::vector<E, A>& v) { return v.empty(); }
};

template <class E>
struct Codec<std::optional<E>> {
  static bool read(Reader& r, std::optional<E>& v) {
    if (r.peek() == 'n') {
      v.reset();
      return r.readNull();
    }
    if (!v) v.emplace();
    return readValue(r, *v);
  }
  static bool read(Reader& r, std::optional<E>& v, size_t limit) requires Bounded<E> {
    if (r.peek() == 'n') {
      v.reset();
      return r.readNull();
    }
    if (!v) v.emplace();
    return Codec<E>::read(r, *v, limit);
  }
  static void write(std::string& out, const std::optional<E>& v) {
    if (v) {
      writeValue(out, *v);
    } else {
      out += "null";
    }
  }
  static bool empty(const std::optional<E>& v) { return !v.has_value(); }
};

// Members are written in the map's order, which for string keys is byte order, as Go
// sorts map keys. In strict mode a key may appear once.
template <class E, class Cmp, class A>
struct Codec<std::map<std::string, E, Cmp, A>> {
  using Map = std::map<std::string, E, Cmp, A>;
  static bool read(Reader& r, Map& m) { return read(r, m, r.elementLimit()); }
  static bool read(Reader& r, Map& m, size_t limit) {
    char c = r.peek();
    if (c == 'n') {
      m.clear();
      return r.readNull();
    }
    if (c != '{') return r.typeError("object");
    if (!r.beginObject()) return false;
    m.clear();
    std::string_view name;
    int k;
    while ((k = r.nextMember(name)) == 1) {
      auto [it, fresh] = m.try_emplace(std::string(name));
      if (fresh && m.size() > limit) {
        m.erase(it);
        return r.tooMany(limit);
      }
      if (!fresh) {
        if (r.strict()) return r.fail("repeated member " + quote(name));
        it->second = E{};
      }
      if (!readValue(r, it->second)) {
        r.noteMember(it->first);
        return false;
      }
    }
    return k == 0;
  }
  static void write(std::string& out, const Map& m) {
    out += '{';
    bool first = true;
    for (const auto& [key, value] : m) {
      if (!first) out += ',';
      first = false;
      writeString(out, key);
      out += ':';
      writeValue(out, value);
    }
    out += '}';
  }
  static bool empty(const Map& m) { return m.empty(); }
};

template <Record T>
struct Codec<T> {
  static constexpr auto flat = detail::flatFields<T>();
  static constexpr size_t N = std::tuple_size_v<decltype(flat)>;
  static constexpr auto names =
      std::apply([](const auto&... f) { return std::array<std::string_view, N>{f.name...}; }, flat);
  static_assert(detail::distinctNames(names), "record members need distinct, non-empty names");

  using ReadFn = bool (*)(Reader&, T&);
  template <size_t I>
  static bool readField(Reader& r, T& object) {
    constexpr auto f = std::get<I>(flat);
    if constexpr (f.maxElements != kUnlimited) {
      return readValue(r, f.get(object), f.maxElements);
    } else {
      return readValue(r, f.get(object));
    }
  }
  static constexpr auto readers = []<size_t... I>(std::index_sequence<I...>) {
    return std::array<ReadFn, N>{&readField<I>...};
  }
  (std::make_index_sequence<N>{});

  // The field a member name stands for: an exact match, else one that differs in ASCII
  // letter case only; N when there is none.
  static size_t lookup(std::string_view name) {
    for (size_t i = 0; i < N; ++i) {
      if (names[i] == name) return i;
    }
    for (size_t i = 0; i < N; ++i) {
      if (alpha::asciiEqualFold(names[i], name)) return i;
    }
    return N;
  }

  static bool read(Reader& r, T& object) {
    char c = r.peek();
    if (c == 'n') return r.readNull();
    if (c != '{') return r.typeError("object");
    if (!r.beginObject()) return false;
    std::array<bool, N> seen{};
    std::string_view name;
    int k;
    while ((k = r.nextMember(name)) == 1) {
      size_t i = lookup(name);
      if (i == N) {
        if (r.strict()) return r.fail("unknown member " + quote(name));
        if (!r.skipValue()) return false;
        continue;
      }
      // Two members for one field ("schema" twice, or "schema" and "Schema") are
      // ambiguous: the strict reader refuses them instead of letting the last one win.
      if (seen[i] && r.strict()) return r.fail("repeated member " + quote(name));
      seen[i] = true;
      if (!readers[i](r, object)) {
        r.noteMember(names[i]);
        return false;
      }
    }
    return k == 0;
  }

  static void write(std::string& out, const T& object) {
    out += '{';
    bool first = true;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                const auto& v = f.get(object);
                if (f.omitEmpty && isEmpty(v)) return;
                if (!first) out += ',';
                first = false;
                writeString(out, f.name);
                out += ':';
                writeValue(out, v);
              }(),
              ...);
        },
        flat);
    out += '}';
  }
  static bool empty(const T&) { return false; }
};

// ---- entry points ----

namespace detail {

// The error of a document whose decoding ran out of memory.
Error outOfMemory();

// Reading never lets an exception out: a failed allocation (std::bad_alloc, or
// std::length_error for a size past what a container can hold) is this document's
// failure, like any fault in it, and the partly filled target is discarded by the caller
// as after any failure.
template <class T>
Error read(std::string_view data, T& target, Mode mode, size_t elementLimit) {
  try {
    Reader r(data, mode, elementLimit);
    if (readValue(r, target) && r.finish()) return {};
    return r.error();
  } catch (const std::bad_alloc&) {
    return outOfMemory();
  } catch (const std::length_error&) {
    return outOfMemory();
  }
}

inline std::string_view asText(std::span<const uint8_t> data) {
  return std::string_view(reinterpret_cast<const char*>(data.data()), data.size());
}

}  // namespace detail

// The strict reader: exactly one JSON value followed only by white space, valid UTF-8,
// no object anywhere that repeats a member name, no member that matches no field, no two
// members for one field, every value of its field's type, no list or map past its
// element limit. Returns a plain error that describes the first fault; callers map it to
// their own error. With limit, every list and map that declares no limit of its own
// holds at most limit.n elements.
template <class T>
Error decode(std::string_view data, T& target) {
  return detail::read(data, target, Mode::Strict, kUnlimited);
}
template <class T>
Error decode(std::string_view data, T& target, MaxElements limit) {
  return detail::read(data, target, Mode::Strict, limit.n);
}
template <class T>
Error decode(std::span<const uint8_t> data, T& target) {
  return detail::read(detail::asText(data), target, Mode::Strict, kUnlimited);
}
template <class T>
Error decode(std::span<const uint8_t> data, T& target, MaxElements limit) {
  return detail::read(detail::asText(data), target, Mode::Strict, limit.n);
}

// The ordinary reader: the same typed mapping, but members that match no field are
// skipped, a repeated member replaces the earlier one, and invalid UTF-8 inside strings
// reads as U+FFFD. Malformed JSON, wrong types and element limits still fail.
template <class T>
Error decodeLoose(std::string_view data, T& target) {
  return detail::read(data, target, Mode::Loose, kUnlimited);
}
template <class T>
Error decodeLoose(std::string_view data, T& target, MaxElements limit) {
  return detail::read(data, target, Mode::Loose, limit.n);
}
template <class T>
Error decodeLoose(std::span<const uint8_t> data, T& target) {
  return detail::read(detail::asText(data), target, Mode::Loose, kUnlimited);
}
template <class T>
Error decodeLoose(std::span<const uint8_t> data, T& target, MaxElements limit) {
  return detail::read(detail::asText(data), target, Mode::Loose, limit.n);
}

// The structural check alone: valid UTF-8, one value, no repeated member names.
Error distinct(std::string_view data);

// Compact JSON: no white space, members in field order, omitted members left out.
template <class T>
std::string encode(const T& value) {
  std::string out;
  writeValue(out, value);
  return out;
}
template <class T>
void encodeTo(std::string& out, const T& value) {
  writeValue(out, value);
}

}  // namespace alpha::json
