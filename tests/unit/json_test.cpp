/*
 * Tests the JSON reader and writer on sample records, each of which carries a jsonFields table
 * that decoding follows to fill members and encoding follows to write them. Strict decoding is
 * held to refuse repeated, unknown, mistyped and malformed input with a telling error, while the
 * loose reader skips unknown members and lets the last repeat win. Further tests bound the number
 * of elements in a container and turn allocation failures into ordinary errors. The round-trip
 * test joins both directions: random records are encoded, decoded strictly and compared. An Error
 * converts to true on failure, and each test builds its own records, so no order between tests
 * matters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/utf8.h"
#include "json/json.h"

namespace alpha {
namespace {

// Serves as the nested record in most samples: on its own, in lists, in maps, inside an optional,
// and inlined into an enclosing record. Members left out of the input keep these defaults, so
// {"sequence":2} compares equal to {2, ""}.
struct Anchor {
  int64_t Sequence = 0;
  std::string Digest;
  static constexpr auto jsonFields =
      json::fields(json::field("sequence", &Anchor::Sequence), json::field("digest", &Anchor::Digest));
  bool operator==(const Anchor&) const = default;
};

// A release head: the anchor's members stand at the top level.
struct Head {
  int Schema = 0;
  std::string Channel;
  // The member has the same name as its type, so the type has to be written with its namespace
  // here. The same holds for Hold below, since inside this struct plain Anchor means the member.
  alpha::Anchor Anchor;
  std::optional<alpha::Anchor> Hold;
  std::string Note;
  int64_t ExpiresAt = 0;
  // The order of this table is the order of writing. The inlined entry has no name of its own:
  // sequence and digest are read and written between channel and hold, at the level of the record
  // itself.
  static constexpr auto jsonFields =
      json::fields(json::field("schema", &Head::Schema), json::field("channel", &Head::Channel),
                   json::inlined(&Head::Anchor), json::field("hold", &Head::Hold, json::omitEmpty),
                   json::field("note", &Head::Note, json::omitEmpty), json::field("expires_at", &Head::ExpiresAt));
  bool operator==(const Head&) const = default;
};

// One member of every kind the reader knows.
struct Kinds {
  bool B = false;
  int32_t I32 = 0;
  int64_t I64 = 0;
  uint64_t U64 = 0;
  uint8_t U8 = 0;
  double D = 0;
  std::string S;
  std::vector<int> L;
  std::vector<Anchor> As;
  std::map<std::string, int> M;
  std::optional<int> O;
  // Keeps the JSON text of the member instead of converting it. Its content is still checked on
  // strict reading: a repeated name or an invalid UTF-8 byte deep inside it refuses the whole
  // document.
  json::RawValue R;
  Anchor A;
  static constexpr auto jsonFields =
      json::fields(json::field("b", &Kinds::B), json::field("i32", &Kinds::I32), json::field("i64", &Kinds::I64),
                   json::field("u64", &Kinds::U64), json::field("u8", &Kinds::U8), json::field("d", &Kinds::D),
                   json::field("s", &Kinds::S), json::field("l", &Kinds::L), json::field("as", &Kinds::As),
                   json::field("m", &Kinds::M), json::field("o", &Kinds::O), json::field("r", &Kinds::R),
                   json::field("a", &Kinds::A));
  bool operator==(const Kinds&) const = default;
};

struct Case {
  const char* name;
  // Held as a std::string, not a C string, because one document contains a NUL byte and a pointer
  // alone would lose everything from there on.
  std::string text;
  const char* why;  // a piece of the error text, so each case fails for its own reason
};

TEST(JsonStrict, Refusals) {
  // The expected pieces also fix where a fault is noticed. In {"i64":01} the 0 is a complete
  // number, so the complaint is about the 1 that follows the member; 0x10 fails the same way at
  // the x. An invalid byte is reported as invalid UTF-8 only inside a string or a name; between
  // tokens or after the value it is simply an unexpected character. A NUL after {} counts as
  // trailing text too, hence the explicit length of 3.
  const std::vector<Case> cases = {
      // Repeated members, at any depth, also where no field reads them.
      {"repeated at top", R"({"b":true,"b":true})", "repeated member"},
      {"repeated in object in list", R"({"as":[{"sequence":1},{"sequence":1,"sequence":2}]})", "repeated member"},
      {"repeated map key", R"({"m":{"x":1,"x":2}})", "repeated member"},
      {"repeated inside raw value", R"({"r":{"k":[{"x":1,"y":2,"x":1}]}})", "repeated member"},
      {"case variants of one field", R"({"s":"a","S":"b"})", "repeated member"},
      {"case variants nested", R"({"a":{"Digest":"a","digest":"b"}})", "repeated member"},
      // One value, then only white space.
      {"second value", R"({"b":true} {"b":true})", "after top-level value"},
      {"second value glued", R"({}{})", "after top-level value"},
      {"trailing garbage", R"({"b":true}x)", "after top-level value"},
      {"trailing comma after value", R"({"b":true},)", "after top-level value"},
      {"stray bracket", R"({"b":true}])", "after top-level value"},
      {"trailing NUL", std::string("{}\0", 3), "after top-level value"},
      // Names the record does not have.
      {"unknown member", R"({"zz":1})", "unknown member"},
      {"unknown nested member", R"({"a":{"sequence":1,"extra":0}})", "unknown member"},
      {"unknown member with null", R"({"zz":null})", "unknown member"},
      // Wrong kinds per field.
      {"string for int", R"({"i64":"1"})", "cannot read"},
      {"bool for int", R"({"i32":true})", "cannot read"},
      {"number for string", R"({"s":1})", "cannot read"},
      {"list for string", R"({"s":["a"]})", "cannot read"},
      {"string for bool", R"({"b":"true"})", "cannot read"},
      {"number for bool", R"({"b":1})", "cannot read"},
      {"object for list", R"({"l":{}})", "cannot read"},
      {"string for list", R"({"l":"1"})", "cannot read"},
      {"wrong element kind", R"({"l":[1,"2"]})", "cannot read"},
      {"list for record", R"({"a":[]})", "cannot read"},
      {"number for record", R"({"a":1})", "cannot read"},
      {"list for map", R"({"m":[]})", "cannot read"},
      {"wrong map value", R"({"m":{"x":"1"}})", "cannot read"},
      {"string for double", R"({"d":"1.5"})", "cannot read"},
      {"wrong optional", R"({"o":"1"})", "cannot read"},
      {"list at the top", R"([])", "cannot read"},
      // Integer bounds.
      {"int32 above", R"({"i32":2147483648})", "cannot read"},
      {"int32 below", R"({"i32":-2147483649})", "cannot read"},
      {"int64 above", R"({"i64":9223372036854775808})", "cannot read"},
      {"int64 below", R"({"i64":-9223372036854775809})", "cannot read"},
      {"uint64 above", R"({"u64":18446744073709551616})", "cannot read"},
      {"uint64 negative", R"({"u64":-1})", "cannot read"},
      {"uint64 minus zero", R"({"u64":-0})", "cannot read"},
      {"uint8 above", R"({"u8":256})", "cannot read"},
      {"huge integer", R"({"i64":123456789012345678901234567890})", "cannot read"},
      {"double out of range", R"({"d":1e400})", "cannot read"},
      // Integers are written without a fraction or an exponent.
      {"fraction", R"({"i64":1.5})", "cannot read"},
      {"zero fraction", R"({"i64":1.0})", "cannot read"},
      {"exponent", R"({"i64":1e3})", "cannot read"},
      {"exponent zero", R"({"i32":0e0})", "cannot read"},
      {"upper exponent", R"({"u64":1E2})", "cannot read"},
      // Invalid UTF-8, inside strings and out.
      {"invalid byte in string", "{\"s\":\"a\xff\"}", "invalid UTF-8"},
      {"overlong in string", "{\"s\":\"\xc0\xaf\"}", "invalid UTF-8"},
      {"overlong three bytes", "{\"s\":\"\xe0\x80\xaf\"}", "invalid UTF-8"},
      {"encoded surrogate", "{\"s\":\"\xed\xa0\x80\"}", "invalid UTF-8"},
      {"above U+10FFFF", "{\"s\":\"\xf4\x90\x80\x80\"}", "invalid UTF-8"},
      {"truncated sequence", "{\"s\":\"\xe2\x82\"}", "invalid UTF-8"},
      {"invalid byte in name", "{\"\xff\":1}", "invalid UTF-8"},
      {"invalid byte in raw value", "{\"r\":[\"\xff\"]}", "invalid UTF-8"},
      {"invalid byte after value", "{\"b\":true}\xff", "after top-level value"},
      {"invalid byte between tokens", "{\"b\":\xc3\xa9true}", "looking for beginning of value"},
      {"leading BOM", "\xef\xbb\xbf{}", "looking for beginning of value"},
      // Unterminated input.
      {"empty input", "", "end of JSON input"},
      {"only white space", " \n ", "end of JSON input"},
      {"open object", R"({"b":true)", "end of JSON input"},
      {"open string", R"({"s":"abc)", "end of JSON input"},
      {"open list", R"({"l":[1,2)", "end of JSON input"},
      {"no value", R"({"s":)", "end of JSON input"},
      {"no colon", R"({"s")", "end of JSON input"},
      {"open escape", R"({"s":"\)", "end of JSON input"},
      {"short unicode escape", R"({"s":"\u12)", "end of JSON input"},
      // Other malformed text.
      {"leading zero", R"({"i64":01})", "after object member"},
      {"lone minus", R"({"i64":-})", "numeric literal"},
      {"dot without digits", R"({"d":1.})", "no digits"},
      {"leading dot", R"({"d":.5})", "looking for beginning of value"},
      {"plus sign", R"({"i64":+1})", "looking for beginning of value"},
      {"empty exponent", R"({"d":1e})", "no digits"},
      {"hexadecimal", R"({"i64":0x10})", "after object member"},
      {"NaN", R"({"d":NaN})", "looking for beginning of value"},
      {"trailing comma in object", R"({"b":true,})", "looking for beginning of member name"},
      {"trailing comma in list", R"({"l":[1,]})", "looking for beginning of value"},
      {"leading comma in list", R"({"l":[,1]})", "looking for beginning of value"},
      {"missing comma", R"({"l":[1 2]})", "after list element"},
      {"single quotes", R"({'b':true})", "looking for beginning of member name"},
      {"unquoted name", R"({b:true})", "looking for beginning of member name"},
      {"raw control character", "{\"s\":\"a\tb\"}", "control character"},
      {"bad escape", R"({"s":"\x41"})", "escape"},
      {"bad unicode escape", R"({"s":"\u12G4"})", "escape"},
      {"misspelt literal", R"({"b":tru})", "invalid literal"},
      {"capitalised literal", R"({"b":True})", "looking for beginning of value"},
      {"misspelt null", R"({"s":nul})", "invalid literal"},
  };
  // Each case starts from a fresh record, so nothing an earlier refused document may have stored
  // can influence the next one. The common prefix is checked apart from the reason, as callers see
  // both in one text.
  for (const auto& c : cases) {
    Kinds k;
    Error err = json::decode(c.text, k);
    EXPECT_TRUE(err) << c.name;
    EXPECT_TRUE(err.text().starts_with("json: ")) << c.name << ": " << err.text();
    EXPECT_NE(err.text().find(c.why), std::string::npos) << c.name << ": " << err.text();
  }
}

TEST(JsonStrict, Acceptances) {
  Kinds k;
  // White space is spread before, between and after the tokens, in all four forms that JSON
  // allows: blank, tab, carriage return and line feed. The value is the lowest int32, one above
  // the -2147483649 that the refusals turn down.
  ASSERT_FALSE(json::decode(std::string(" \t{\"B\":true ,\r\n \"I32\" : -2147483648}\r\n \t\n"), k));
  EXPECT_TRUE(k.B);
  EXPECT_EQ(k.I32, std::numeric_limits<int32_t>::min());

  // Takes the outermost values that still fit, the counterparts of the refusals one step further
  // out: 255 is read into a uint8 where 256 fails. The double is compared exactly, so the reader
  // has to round to the same value as the compiler does for the literal.
  Kinds edges;
  ASSERT_FALSE(json::decode(std::string(R"({"i32":2147483647,"i64":-9223372036854775808,)"
                                        R"("u64":18446744073709551615,"u8":255,"d":-1.5e-3})"),
                            edges));
  EXPECT_EQ(edges.I32, std::numeric_limits<int32_t>::max());
  EXPECT_EQ(edges.I64, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(edges.U64, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(edges.U8, 255);
  EXPECT_EQ(edges.D, -1.5e-3);

  // Byte buffers read the same as text.
  const Bytes bytes = {'{', '"', 'u', '8', '"', ':', '7', '}'};
  Kinds fromBytes;
  ASSERT_FALSE(json::decode(bytes, fromBytes));
  EXPECT_EQ(fromBytes.U8, 7);

  Kinds z;
  // Starts from 9 so that the final 0 proves the member was written. A minus zero is an integer
  // for signed members, although the refusals show that an unsigned member turns down the same
  // text.
  z.I64 = 9;
  ASSERT_FALSE(json::decode(std::string(R"({"i64":-0})"), z));
  EXPECT_EQ(z.I64, 0);
}

// Every member gets a value other than its default first, or a null that wrongly reset it would go
// unnoticed. Scalars, strings and records keep what they had; lists, maps and optionals lose it.
// The raw value is the exception to both: it records the word null as its text.
TEST(JsonStrict, NullLeavesScalarsAndRecordsEmptiesContainers) {
  Kinds k;
  k.S = "keep";
  k.I64 = 7;
  k.A.Sequence = 3;
  k.L = {1};
  k.M = {{"x", 1}};
  k.O = 5;
  ASSERT_FALSE(json::decode(std::string(R"({"s":null,"i64":null,"a":null,"l":null,"m":null,"o":null,"r":null})"), k));
  EXPECT_EQ(k.S, "keep");
  EXPECT_EQ(k.I64, 7);
  EXPECT_EQ(k.A.Sequence, 3);
  EXPECT_TRUE(k.L.empty());
  EXPECT_TRUE(k.M.empty());
  EXPECT_FALSE(k.O.has_value());
  EXPECT_EQ(k.R.text, "null");
}

// Decoding into a record that already holds data must not mix old and new elements. Appending
// would give {1, 2, 3, 4} instead of {4}, and merging would leave the old key beside the new one.
// An empty list in the input is a value like any other and leaves the list empty.
TEST(JsonStrict, ListsAndMapsAreReplaced) {
  Kinds k;
  k.L = {1, 2, 3};
  k.M = {{"old", 1}};
  ASSERT_FALSE(json::decode(std::string(R"({"l":[4],"m":{"new":2},"as":[]})"), k));
  EXPECT_EQ(k.L, std::vector<int>{4});
  EXPECT_EQ(k.M, (std::map<std::string, int>{{"new", 2}}));
  EXPECT_TRUE(k.As.empty());
}

TEST(JsonStrict, NamesMatchWithoutLetterCaseAndInlinedMembersLand) {
  // The members arrive in varied letter case, among them expires_AT for expires_at. The top-level
  // sequence 12 must land in the inlined record and the nested 13 in Hold, so different numbers
  // are used to tell the two apart.
  Head h;
  ASSERT_FALSE(json::decode(std::string(R"({"SCHEMA":1,"Channel":"alpha","sequence":12,"Digest":"ab",)"
                                        R"("hold":{"Sequence":13,"digest":"cd"},"expires_AT":99})"),
                            h));
  EXPECT_EQ(h.Schema, 1);
  EXPECT_EQ(h.Channel, "alpha");
  EXPECT_EQ(h.Anchor, (Anchor{12, "ab"}));
  ASSERT_TRUE(h.Hold.has_value());
  EXPECT_EQ(*h.Hold, (Anchor{13, "cd"}));
  EXPECT_EQ(h.ExpiresAt, 99);

  // An inlined member is still one field: it may not come twice either.
  EXPECT_TRUE(json::decode(std::string(R"({"sequence":1,"Sequence":2})"), h));
  // And it is not also a member of its own name.
  EXPECT_TRUE(json::decode(std::string(R"({"anchor":{"sequence":1}})"), h));
}

// Has two field names that differ in letter case only, which makes a match without regard to case
// ambiguous.
struct TwoCases {
  int Lower = 0;
  int Upper = 0;
  static constexpr auto jsonFields =
      json::fields(json::field("id", &TwoCases::Lower), json::field("ID", &TwoCases::Upper));
};

// ID comes first in the input on purpose. A reader that took the first field matching without
// letter case would put 2 into Lower and then meet id as a repeat of the same field. An exact
// match has to be looked for before a loose one.
TEST(JsonStrict, ExactNameWinsOverCaseVariant) {
  TwoCases t;
  ASSERT_FALSE(json::decode(std::string(R"({"ID":2,"id":1})"), t));
  EXPECT_EQ(t.Lower, 1);
  EXPECT_EQ(t.Upper, 2);
}

TEST(JsonStrict, StringEscapes) {
  struct Want {
    std::string json;
    std::string text;
  };
  // The length 7 counts one byte for A, two for U+00E9, three for U+20AC and one for the NUL,
  // which would otherwise end the literal. The pair d83d de00 combines to 0x10000 + 0x3d * 0x400 +
  // 0x200 = U+1F600, four bytes in UTF-8. In the case with two high surrogates only the first is
  // replaced, and the second still pairs with what follows. The expected A stands in a literal of
  // its own because \xbdA would be taken as one hexadecimal escape.
  const std::vector<Want> cases = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC\u0000")", std::string("A\xc3\xa9\xe2\x82\xac\0", 7)},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      // Surrogates that do not form a pair read as U+FFFD, as Go's reader has it.
      {R"("\ud800")", "\xef\xbf\xbd"},
      {R"("\udc00\ud800x")", "\xef\xbf\xbd\xef\xbf\xbdx"},
      {R"("\ud800\u0041")",
       "\xef\xbf\xbd"
       "A"},
      {R"("\ud83d\ud83d\ude00")", "\xef\xbf\xbd\xf0\x9f\x98\x80"},
      {"\"caf\xc3\xa9 \xf0\x9f\x98\x80\"", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) {
    std::string s;
    ASSERT_FALSE(json::decode(c.json, s)) << c.json;
    EXPECT_EQ(s, c.text) << c.json;
  }
}

// Strings are passed over several bytes at a time while nothing in them needs a look:
// whatever byte ends that stretch (an escape, a quote, a control character, a byte of a
// multi-byte character, valid or not), at whatever place, is seen.
TEST(JsonStrict, EveryByteOfALongStringIsSeen) {
  struct Piece {
    const char* name;
    std::string written;
    std::string read;  // what the piece reads as
    bool ok;
  };
  // The pieces that fail are control characters below 0x20 and bytes that form no UTF-8 character;
  // DEL, 0x7f, is above that range and is accepted raw. The cut character stays invalid at every
  // place, as what follows it is a y or the closing quote, never a continuation byte.
  const Piece pieces[] = {
      {"nothing", "", "", true},
      {"escaped line break", R"(\n)", "\n", true},
      {"escaped quote", R"(\")", "\"", true},
      {"escaped backslash", R"(\\)", "\\", true},
      {"two-byte character", "\xc3\xa9", "\xc3\xa9", true},
      {"four-byte character", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", true},
      {"blank", " ", " ", true},
      {"DEL", "\x7f", "\x7f", true},
      {"tab", "\t", "", false},
      {"unit separator", "\x1f", "", false},
      {"NUL", std::string(1, '\0'), "", false},
      {"lone continuation byte", "\x80", "", false},
      {"invalid byte", "\xff", "", false},
      {"cut two-byte character", "\xc3", "", false},
  };
  for (const Piece& p : pieces) {
    // Lengths 0 to 17 place the piece just before, at and just after the 8 and 16 byte marks, and
    // the tails do the same for what remains behind it. With 14 pieces, 18 heads and 5 tails this
    // makes 1260 documents.
    for (size_t before = 0; before <= 17; ++before) {
      for (size_t after : {0, 1, 7, 8, 9}) {
        SCOPED_TRACE(testing::Message() << p.name << " after " << before << " bytes, " << after << " after it");
        const std::string head(before, 'x'), tail(after, 'y');
        const std::string doc = "\"" + head + p.written + tail + "\"";
        std::string s;
        Error err = json::decode(doc, s);
        if (!p.ok) {
          EXPECT_TRUE(err);
          // Nothing is said about the content of the string after a refusal, so only accepted
          // pieces are compared.
          continue;
        }
        ASSERT_FALSE(err) << err.text();
        EXPECT_EQ(s, head + p.read + tail);
      }
    }
  }
  // A string that never ends, whatever its length.
  for (size_t n = 0; n <= 17; ++n) {
    std::string s;
    EXPECT_TRUE(json::decode("\"" + std::string(n, 'x'), s)) << n;
  }
}

// A TextView member reads as a std::string member would; written without escapes it is
// not copied but points into the document, and with escapes it holds its own text.
struct Texts {
  std::string S;
  json::TextView V;
  static constexpr auto jsonFields = json::fields(json::field("s", &Texts::S), json::field("v", &Texts::V));
};

TEST(JsonStrict, TextViewReadsLikeAString) {
  const std::string values[] = {
      R"("")", R"("plain base64+/=")", R"("a\/b")", R"("\u00e9t\u00e9 \"x\"")", "\"caf\xc3\xa9\"",
  };
  for (const std::string& v : values) {
    SCOPED_TRACE(v);
    // The same value goes into both members, which makes the std::string the yardstick for the
    // view. The document is a named variable because an unescaped view points into it and must not
    // outlive it.
    std::string doc = "{\"s\":" + v + ",\"v\":" + v + "}";
    Texts t;
    ASSERT_FALSE(json::decode(doc, t));
    EXPECT_EQ(t.V.value(), t.S);
    const bool escaped = v.find('\\') != std::string::npos;
    // Tells a view into the document from a copy by its address. An escaped value cannot be a
    // view: a\/b is four bytes as written but three as read, so the decoded text is nowhere in the
    // document as one stretch.
    const bool inDocument = t.V.value().data() >= doc.data() && t.V.value().data() <= doc.data() + doc.size();
    EXPECT_EQ(inDocument, !escaped);
    // Compared with the encoding of the plain string rather than with the document, because the
    // writer may spell a value differently: a\/b is read as a/b and written back without the
    // backslash.
    EXPECT_EQ(json::encode(t), "{\"s\":" + json::encode(t.S) + ",\"v\":" + json::encode(t.S) + "}");
    if (escaped) {
      // The document may go: the text was decoded into the record.
      const std::string want = t.S;
      // Overwriting the document in place shows up any view that still points into it, without
      // touching released memory.
      std::fill(doc.begin(), doc.end(), '?');
      EXPECT_EQ(t.V.value(), want);
    }
  }

  Texts t;
  ASSERT_FALSE(json::decode(std::string(R"({"v":"keep"})"), t));
  std::string doc = R"({"v":null})";
  ASSERT_FALSE(json::decode(doc, t));
  EXPECT_EQ(t.V.value(), "keep");
  for (const char* bad : {R"({"v":1})", R"({"v":["x"]})", R"({"v":"a","V":"b"})", "{\"v\":\"\xff\"}"}) {
    EXPECT_TRUE(json::decode(std::string(bad), t)) << bad;
  }
}

TEST(JsonStrict, RepeatedNamesComparedAfterDecoding) {
  std::map<std::string, int> m;
  EXPECT_TRUE(json::decode(std::string(R"({"a":1,"\u0061":2})"), m));
  EXPECT_TRUE(json::distinct(R"({"a":1,"\u0061":2})"));
  EXPECT_FALSE(json::distinct(R"({"a":{"a":1},"b":[{"a":1},{"a":1}]})"));
  EXPECT_FALSE(json::distinct(R"({"a":1,"A":2})"));
}

// Containers need no enclosing record to be decoded. Map keys are free text and may be anything,
// but each value is a record with a fixed set of names, so an unknown member inside a value still
// refuses the document.
TEST(JsonStrict, TopLevelListsAndMaps) {
  std::vector<Anchor> list;
  ASSERT_FALSE(json::decode(std::string(R"([{"sequence":1,"digest":"a"},{"sequence":2}])"), list));
  EXPECT_EQ(list, (std::vector<Anchor>{{1, "a"}, {2, ""}}));
  std::map<std::string, Anchor> map;
  ASSERT_FALSE(json::decode(std::string(R"({"./a":{"sequence":1},"./b":{"digest":"x"}})"), map));
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(map["./b"].Digest, "x");
  EXPECT_TRUE(json::decode(std::string(R"({"./a":{"sequence":1,"bad":0}})"), map));
}

struct Doc {
  std::vector<Anchor> Packs;
  static constexpr auto jsonFields = json::fields(json::field("packs", &Doc::Packs));
};

TEST(JsonStrict, ErrorNamesThePlace) {
  Doc doc;
  Error err = json::decode(std::string(R"({"packs":[{"sequence":1},{"sequence":"2"}]})"), doc);
  ASSERT_TRUE(err);
  // The offset counts bytes from zero and points at the start of the offending value: the opening
  // quote of "2" is byte 37. The path counts list elements from zero as well, so the second pack
  // is packs[1].
  EXPECT_EQ(err.text(), "json: cannot read string into int64 at offset 37 in packs[1].sequence");
}

// The brackets balance, so depth is the only reason to refuse the first document; a reader that
// recursed once for each of its 200000 levels could run out of stack. The exact bound is not fixed
// here, only that 500 levels are still read, and kept as written.
TEST(JsonStrict, DeepNestingFailsWithoutExhaustingTheStack) {
  std::string deep(200000, '[');
  json::RawValue raw;
  EXPECT_TRUE(json::decode(deep + std::string(200000, ']'), raw));
  std::string ok = std::string(500, '[') + std::string(500, ']');
  ASSERT_FALSE(json::decode(ok, raw));
  EXPECT_EQ(raw.text, ok);
}

// Lists and maps with element limits: declared on the member, or given by the caller for
// every container that declares none.
struct Limited {
  std::vector<int> L;
  std::map<std::string, int> M;
  std::optional<std::vector<int>> O;
  // With a limit from the caller, both levels count separately: each inner list may hold as many
  // elements as the outer one.
  std::vector<std::vector<int>> Free;  // no limit of its own
  std::vector<int> Wide;               // a limit above the caller's
  static constexpr auto jsonFields = json::fields(
      json::field("l", &Limited::L, json::maxElements(2)), json::field("m", &Limited::M, json::maxElements(2)),
      json::field("o", &Limited::O, json::omitEmpty, json::maxElements(2)), json::field("free", &Limited::Free),
      json::field("wide", &Limited::Wide, json::maxElements(5)));
};

// The limits reach members of an inlined record too.
struct Outer {
  Limited In;
  static constexpr auto jsonFields = json::fields(json::inlined(&Outer::In));
};

// Runs each document against the record directly and again with the record inlined. Both must give
// the same text, since an inlined member adds nothing to the path. In {"l":[1,2,3]} the offset 10
// is where the third element starts; for a map it is the value of the extra member, whose name has
// been read by then. A limit declared on the member overrides the caller's in both directions, 2
// under 3 as well as 5 over 3.
TEST(JsonLimits, ContainersStopAtTheFirstElementPastTheirLimit) {
  struct LimitCase {
    const char* name;
    std::string text;
    size_t callerLimit;  // json::kUnlimited: none
    const char* why;     // nullptr: accepted
  };
  const size_t none = json::kUnlimited;
  const std::vector<LimitCase> cases = {
      {"list at its limit", R"({"l":[1,2]})", none, nullptr},
      {"list past its limit", R"({"l":[1,2,3]})", none, "more than 2 elements at offset 10 in l"},
      // The element past the limit is not read: its own fault is never reached.
      {"refused before the next element is read", R"({"l":[1,2,"x",[}}}]})", none,
       "more than 2 elements at offset 10 in l"},
      {"map at its limit", R"({"m":{"a":1,"b":2}})", none, nullptr},
      {"map past its limit", R"({"m":{"a":1,"b":2,"c":3}})", none, "more than 2 elements at offset 22 in m"},
      {"optional list past its limit", R"({"o":[1,2,3]})", none, "more than 2 elements"},
      {"no limit without the caller's", R"({"free":[[1,2,3,4,5,6,7],[],[],[],[]]})", none, nullptr},
      {"the caller's limit for an outer list", R"({"free":[[],[],[],[]]})", 3,
       "more than 3 elements at offset 18 in free"},
      {"the caller's limit for an inner list", R"({"free":[[1,2,3,4]]})", 3,
       "more than 3 elements at offset 16 in free[0]"},
      {"a declared limit below the caller's", R"({"l":[1,2,3]})", 3, "more than 2 elements"},
      {"a declared limit above the caller's", R"({"wide":[1,2,3,4,5]})", 3, nullptr},
      {"a declared limit above the caller's, passed", R"({"wide":[1,2,3,4,5,6]})", 3, "more than 5 elements"},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool inlined : {false, true}) {
      SCOPED_TRACE(inlined ? "inlined" : "direct");
      Limited direct;
      Outer outer;
      Error err;
      // Without a limit the call leaves the option out altogether, so the plain form of decode is
      // covered as well.
      if (c.callerLimit == none) {
        err = inlined ? json::decode(c.text, outer) : json::decode(c.text, direct);
      } else {
        err = inlined ? json::decode(c.text, outer, json::maxElements(c.callerLimit))
                      : json::decode(c.text, direct, json::maxElements(c.callerLimit));
      }
      if (c.why == nullptr) {
        EXPECT_FALSE(err) << err.text();
      } else {
        EXPECT_NE(err.text().find(c.why), std::string::npos) << err.text();
      }
    }
  }
}

TEST(JsonLimits, TopLevelContainersAndTheOrdinaryReader) {
  std::vector<Anchor> list;
  EXPECT_FALSE(json::decode(std::string(R"([{},{}])"), list, json::maxElements(2)));
  EXPECT_NE(json::decode(std::string(R"([{},{},{}])"), list, json::maxElements(2)).text().find("more than 2"),
            std::string::npos);
  std::map<std::string, Anchor> map;
  EXPECT_FALSE(json::decodeLoose(std::string(R"({"a":{},"b":{}})"), map, json::maxElements(2)));
  EXPECT_TRUE(json::decodeLoose(std::string(R"({"a":{},"b":{},"c":{}})"), map, json::maxElements(2)));
  // The ordinary reader counts members held: a repeated name replaces, it does not add.
  ASSERT_FALSE(json::decodeLoose(std::string(R"({"a":{},"a":{"sequence":3},"b":{}})"), map, json::maxElements(2)));
  // Three members are written but only two are held, so a limit of 2 is kept. The value 3 shows
  // that the second a took the place of the first.
  EXPECT_EQ(map["a"].Sequence, 3);
  // Members the ordinary reader skips are no container of the target.
  Limited k;
  // The skipped list has four elements, above the caller's 3, and does not count. In the next
  // document the same skipped list is harmless again, and it is l that fails, with three elements
  // against its declared 2.
  EXPECT_FALSE(json::decodeLoose(std::string(R"({"zz":[1,2,3,4],"l":[1]})"), k, json::maxElements(3)));
  EXPECT_TRUE(json::decodeLoose(std::string(R"({"zz":[1,2,3,4],"l":[1,2,3]})"), k, json::maxElements(3)));
}

// A type whose reading fails to allocate, as a huge document does on a machine without
// the memory for it.
template <class E>
struct Exhausting {};

}  // namespace

// Teaches the reader and writer the test type. It stands outside the unnamed namespace, which is
// closed above and reopened below, because a specialization has to be declared in a namespace that
// encloses the template's own.
template <class E>
struct json::Codec<Exhausting<E>> {
  static bool read(Reader& r, Exhausting<E>&) {
    std::string_view text;
    if (!r.readNumber(text)) return false;
    // The digit in the document decides which element fails, so a test can place the exception
    // after elements that were already read. Any other number is read normally.
    if (text == "1") throw E("no memory");
    return true;
  }
  static void write(std::string& out, const Exhausting<E>&) { out += '0'; }
  static bool empty(const Exhausting<E>&) { return true; }
};

namespace {

// In [0,0,1,0] the third element throws while the list is partly filled. Both readers must catch
// that and return an Error instead. The last decode, into the same list and without a 1, has to
// succeed, which shows that the exception alone caused the refusals.
template <class E>
void expectRefusedWithoutThrowing(const char* name) {
  SCOPED_TRACE(name);
  std::vector<Exhausting<E>> v;
  Error err;
  EXPECT_NO_THROW(err = json::decode(std::string("[0,0,1,0]"), v));
  EXPECT_TRUE(err);
  EXPECT_NO_THROW(err = json::decodeLoose(std::string("[0,1]"), v));
  EXPECT_TRUE(err);
  EXPECT_FALSE(json::decode(std::string("[0,0]"), v));
}

TEST(JsonLimits, AnAllocationFailureIsTheDocumentsFailure) {
  // std::bad_alloc has no constructor that takes a message, while the codec passes one. This
  // derived type accepts and drops it, and a handler for std::bad_alloc still catches it.
  // std::length_error, which standard containers throw when asked to grow past their maximum size,
  // takes the message as it is.
  struct BadAlloc : std::bad_alloc {
    explicit BadAlloc(const char*) {}
  };
  expectRefusedWithoutThrowing<BadAlloc>("bad_alloc");
  expectRefusedWithoutThrowing<std::length_error>("length_error");
}

TEST(JsonLoose, SkipsUnknownLetsTheLastWinAndStillChecksSyntaxAndTypes) {
  Kinds k;
  ASSERT_FALSE(json::decodeLoose(
      std::string(R"({"zz":{"deep":[1,{"q":null}]},"s":"a","S":"b","i64":1,"i64":2,"m":{"x":1,"x":3}})"), k));
  EXPECT_EQ(k.S, "b");
  EXPECT_EQ(k.I64, 2);
  EXPECT_EQ(k.M["x"], 3);

  std::string s;
  // The loose reader replaces the invalid byte with U+FFFD, the bytes ef bf bd, where the strict
  // one refuses the string.
  ASSERT_FALSE(json::decodeLoose(std::string("\"a\xff\""), s));
  EXPECT_EQ(s, "a\xef\xbf\xbd");

  // Leniency ends here: a wrong type, a syntax error inside a skipped member, text after the
  // value, a fraction for an integer and an open object all still fail.
  for (const char* bad : {R"({"s":1})", R"({"zz":[1,}})", R"({"s":"a"} x)", R"({"i32":1.5})", "{"}) {
    Kinds t;
    EXPECT_TRUE(json::decodeLoose(std::string(bad), t)) << bad;
  }
}

// Mixes members that are left out when empty with members that are written regardless, so one
// record shows both. Counts has no omitEmpty and appears as {} when empty, whereas Tags
// disappears.
struct Small {
  int Schema = 0;
  std::string Text;
  alpha::Anchor Anchor;
  bool Trusted = false;
  std::vector<std::string> Tags;
  std::optional<alpha::Anchor> Hold;
  std::map<std::string, int> Counts;
  json::RawValue Extra;
  uint64_t Size = 0;
  double Ratio = 0;
  static constexpr auto jsonFields = json::fields(
      json::field("schema", &Small::Schema), json::field("text", &Small::Text), json::inlined(&Small::Anchor),
      json::field("trusted", &Small::Trusted, json::omitEmpty), json::field("tags", &Small::Tags, json::omitEmpty),
      json::field("hold", &Small::Hold, json::omitEmpty), json::field("counts", &Small::Counts),
      json::field("extra", &Small::Extra, json::omitEmpty), json::field("size", &Small::Size, json::omitEmpty),
      json::field("ratio", &Small::Ratio));
};

TEST(JsonWriter, CompactInFieldOrderWithOmissionsAndEscapes) {
  Small s;
  s.Schema = 2;
  s.Text = std::string("q\"b\\s/\n\t\b\f\r\x01\x1f\x7f<>&\xe2\x80\xa8\xe2\x80\xa9\xff\xc3\xa9", 26);
  s.Anchor = {7, "ab"};
  s.Counts = {{"b", 2}, {"a", 1}};
  s.Ratio = 0.5;
  EXPECT_EQ(json::encode(s),
            R"({"schema":2,"text":"q\"b\\s/\n\t\b\f\r\u0001\u001f)"
            "\x7f"
            R"(\u003c\u003e\u0026\u2028\u2029\ufffdé","sequence":7,"digest":"ab","counts":{"a":1,"b":2},"ratio":0.5})");

  Small t;
  t.Trusted = true;
  t.Tags = {"x"};
  // An optional counts as empty only when it holds nothing. This one holds a record with an empty
  // digest and is written in full.
  t.Hold = Anchor{1, ""};
  // White space between the tokens of a raw value is dropped on writing, but the blank inside the
  // string "b c" belongs to the data and stays.
  t.Extra.text = " [1, {\"a\": \"b c\"}]\n";
  t.Size = 18446744073709551615u;
  t.Ratio = 1e21;
  EXPECT_EQ(json::encode(t), R"({"schema":0,"text":"","sequence":0,"digest":"","trusted":true,"tags":["x"],)"
                             R"("hold":{"sequence":1,"digest":""},"counts":{},"extra":[1,{"a":"b c"}],)"
                             R"("size":18446744073709551615,"ratio":1e+21})");
}

// Pins the points where the notation changes: 1e20 is written out in digits while 1e21, in the
// test above, gets an exponent, and 0.000001 is written out while 1e-7 is not. Exponents carry a
// sign and no leading zero.
TEST(JsonWriter, Numbers) {
  struct Want {
    double value;
    const char* text;
  };
  for (const auto& w : std::vector<Want>{{0, "0"},
                                         {-0.25, "-0.25"},
                                         {1e20, "100000000000000000000"},
                                         {1e-7, "1e-7"},
                                         {123456789e-15, "1.23456789e-7"},
                                         {0.000001, "0.000001"},
                                         {1.5e300, "1.5e+300"}}) {
    EXPECT_EQ(json::encode(w.value), w.text);
  }
  // A float has to be shortened as a float. Widened to double first, 0.1f would come out as
  // 0.10000000149011612.
  EXPECT_EQ(json::encode(0.1f), "0.1");
  // int8_t is a character type in C++, so this also checks that it is written as a number and not
  // as a character.
  EXPECT_EQ(json::encode(int8_t{-128}), "-128");
  EXPECT_EQ(json::encode(std::vector<int>{}), "[]");
  EXPECT_EQ(json::encode(std::optional<int>{}), "null");
}

// Text of random runes, valid UTF-8, heavy on what needs escaping.
std::string randomText(std::mt19937_64& rng) {
  static const uint32_t special[] = {'"', '\\', '/',    '\n',   '\t',   0,      1,      0x1f,   0x7f,    '<',     '>',
                                     '&', 0xe9, 0x2028, 0x2029, 0xfffd, 0xd7ff, 0xe000, 0xffff, 0x10000, 0x10ffff};
  std::string s;
  size_t n = rng() % 12;
  for (size_t i = 0; i < n; ++i) {
    uint32_t r;
    switch (rng() % 4) {
      case 0: r = special[rng() % std::size(special)]; break;
      case 1:
        r = static_cast<uint32_t>(rng() % 0x110000);
        if (r >= 0xd800 && r < 0xe000) r = 'x';
        break;
      default: r = static_cast<uint32_t>(' ' + rng() % 95);
    }
    appendUtf8(s, r);
  }
  return s;
}

Anchor randomAnchor(std::mt19937_64& rng) {
  static const int64_t edges[] = {0, 1, -1, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()};
  // About one number in three comes from the edge values, which plain random 64-bit numbers would
  // practically never hit. The elements of a braced list are evaluated from left to right, so the
  // draws happen in a fixed order.
  return {rng() % 3 ? static_cast<int64_t>(rng()) : edges[rng() % 5], randomText(rng)};
}

TEST(JsonRoundTrip, WhatIsWrittenReadsBackEqual) {
  // A fixed seed makes each run produce the same records, so a failure can be repeated.
  std::mt19937_64 rng(20240611);
  for (int round = 0; round < 300; ++round) {
    Kinds k;
    k.B = rng() % 2;
    k.I32 = static_cast<int32_t>(rng());
    k.I64 = static_cast<int64_t>(rng());
    k.U64 = rng() % 2 ? rng() : std::numeric_limits<uint64_t>::max();
    k.U8 = static_cast<uint8_t>(rng());
    uint64_t bits = rng();
    // Random bits reach doubles of every magnitude, which a random number in a range would not.
    // Patterns that mean infinity or NaN have no JSON form, and NaN does not even equal itself, so
    // they are replaced by a finite quotient.
    std::memcpy(&k.D, &bits, sizeof bits);
    if (!std::isfinite(k.D)) k.D = static_cast<double>(static_cast<int64_t>(bits)) / 7;
    k.S = randomText(rng);
    for (size_t i = rng() % 4; i > 0; --i) k.L.push_back(static_cast<int>(rng()));
    for (size_t i = rng() % 3; i > 0; --i) k.As.push_back(randomAnchor(rng));
    for (size_t i = rng() % 4; i > 0; --i) k.M[randomText(rng)] = static_cast<int>(rng());
    if (rng() % 2) k.O = static_cast<int>(rng());
    // The raw text must already be compact. The writer drops white space between tokens, so a text
    // with blanks would come back different from what was put in.
    k.R.text = json::encode(randomAnchor(rng));
    k.A = randomAnchor(rng);

    std::string text = json::encode(k);
    Kinds back;
    Error err = json::decode(text, back);
    ASSERT_FALSE(err) << err.text() << "\n" << text;
    EXPECT_EQ(back, k) << text;
    // Comparing the text again catches what equality hides: 0 and -0, for instance, are equal as
    // doubles.
    EXPECT_EQ(json::encode(back), text);
  }
}

// A string that is not valid UTF-8 does not survive a round trip. Each of the three bad bytes is
// replaced separately, including c0 and af, which are not taken together as one sequence. What is
// written is then valid, so the strict reader accepts it and gives three U+FFFD characters.
TEST(JsonRoundTrip, InvalidUtf8IsWrittenAsReplacement) {
  std::string text = json::encode(std::string("a\xff\xc0\xafz"));
  EXPECT_EQ(text, R"("a\ufffd\ufffd\ufffdz")");
  std::string back;
  ASSERT_FALSE(json::decode(text, back));
  EXPECT_EQ(back, "a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdz");
}

}  // namespace
}  // namespace alpha
