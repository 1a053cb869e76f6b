#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "base/format.h"
#include "base/text.h"
#include "base/utf8.h"
#include "base/wide.h"

#ifndef _WIN32
#include <locale.h>

#include <cwctype>
#endif

namespace alpha {
namespace {

// ---------------------------------------------------------------- ASCII

TEST(AsciiText, EqualFoldFoldsLettersOnly) {
  const struct {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"Content-Length", "content-LENGTH", true},
      {"", "", true},
      {"gzip", "GZIP", true},
      {"a", "ab", false},
      // The neighbours of the letters differ from their "lower case" by the same bit.
      {"@", "`", false},
      {"[", "{", false},
      {"]", "}", false},
      {"^", "~", false},
      // Bytes outside ASCII are compared as they are: "É" and "é" are different names.
      {"\xC3\x89", "\xC3\xA9", false},
      {"cl\xC3\xA9", "CL\xC3\xA9", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(format("%q vs %q", c.a, c.b));
    EXPECT_EQ(asciiEqualFold(c.a, c.b), c.equal);
    EXPECT_EQ(asciiEqualFold(c.b, c.a), c.equal);
  }
  static_assert(asciiEqualFold("Range", "rANGE"), "usable where names are compared at compile time");
}

TEST(AsciiText, HexDigitValues) {
  const struct {
    char c;
    int value;
  } cases[] = {
      {'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},  {'/', -1},    {':', -1},
      {'@', -1}, {'G', -1}, {'`', -1}, {'g', -1}, {' ', -1}, {'\0', -1}, {'\xFF', -1}, {'x', -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(format("%q", std::string(1, c.c)));
    EXPECT_EQ(hexDigitValue(c.c), c.value);
  }
}

// ---------------------------------------------------------------- Unicode letters

TEST(LowerCase, ThreeMappingsAgreeWhereTheyShouldAndDifferWhereTheyMust) {
  // For each rune: Unicode's mapping, the European one (Windows names), the catalog's.
  const struct {
    uint32_t rune, unicode, european, catalog;
  } cases[] = {
      {'A', 'a', 'a', 'a'},
      {'Z', 'z', 'z', 'z'},
      {'a', 'a', 'a', 'a'},
      {'@', '@', '@', '@'},
      {'[', '[', '[', '['},
      {0xC0, 0xE0, 0xE0, 0xE0},      // À
      {0xD7, 0xD7, 0xD7, 0xD7},      // × is no letter
      {0xDE, 0xFE, 0xFE, 0xFE},      // Þ
      {0xDF, 0xDF, 0xDF, 0xDF},      // ß has no single-rune capital partner here
      {0xD1, 0xF1, 0xF1, 0xF1},      // Ñ, as in the game's own file names
      {0x100, 0x101, 0x101, 0x101},  // Ā
      {0x101, 0x101, 0x101, 0x101},  // ā
      {0x12E, 0x12F, 0x12F, 0x12F},  // Į
      {0x130, 'i', 'i', 0x130},      // İ leaves its script only where Unicode's rule is taken
      {0x131, 0x131, 0x131, 0x131},  // ı
      {0x132, 0x133, 0x133, 0x133},  // Ĳ
      {0x139, 0x13A, 0x13A, 0x13A},  // Ĺ
      {0x148, 0x148, 0x148, 0x148},  // ň
      {0x14A, 0x14B, 0x14B, 0x14B},  // Ŋ
      {0x178, 0xFF, 0xFF, 0x178},    // Ÿ
      {0x17D, 0x17E, 0x17E, 0x17E},  // Ž
      {0x17F, 0x17F, 0x17F, 0x17F},  // ſ
      {0x181, 0x253, 0x181, 0x181},  // Ɓ: past Latin Extended-A
      {0x386, 0x3AC, 0x3AC, 0x386},  // Ά
      {0x38F, 0x3CE, 0x3CE, 0x38F},  // Ώ
      {0x391, 0x3B1, 0x3B1, 0x3B1},  // Α
      {0x3A2, 0x3A2, 0x3A2, 0x3A2},  // unassigned, between Ρ and Σ
      {0x3A3, 0x3C3, 0x3C3, 0x3C3},  // Σ
      {0x3A9, 0x3C9, 0x3C9, 0x3C9},  // Ω
      {0x3AA, 0x3CA, 0x3AA, 0x3AA},  // Ϊ
      {0x400, 0x450, 0x450, 0x450},  // Ѐ
      {0x40F, 0x45F, 0x45F, 0x45F},  // Џ
      {0x410, 0x430, 0x430, 0x430},  // А
      {0x42F, 0x44F, 0x44F, 0x44F},  // Я
      {0x430, 0x430, 0x430, 0x430},  // а
      {0x460, 0x461, 0x460, 0x460},  // Ѡ
      {0x531, 0x561, 0x531, 0x531},  // Ա
      {0x10A0, 0x2D00, 0x10A0, 0x10A0},
      {0x13A0, 0xAB70, 0x13A0, 0x13A0},
      {0x1E9E, 0xDF, 0x1E9E, 0x1E9E},    // ẞ
      {0x2126, 0x3C9, 0x2126, 0x2126},   // Ohm sign
      {0x212A, 'k', 0x212A, 0x212A},     // Kelvin sign
      {0x2160, 0x2170, 0x2160, 0x2160},  // Ⅰ
      {0x24B6, 0x24D0, 0x24B6, 0x24B6},  // Ⓐ
      {0xFF21, 0xFF41, 0xFF21, 0xFF21},  // Ａ
      {0x10400, 0x10428, 0x10400, 0x10400},
      {0x1E921, 0x1E943, 0x1E921, 0x1E921},
      {0x10FFFF, 0x10FFFF, 0x10FFFF, 0x10FFFF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(format("U+%04X", c.rune));
    EXPECT_EQ(lowerRune(c.rune), c.unicode);
    EXPECT_EQ(lowerEuropeanRune(c.rune), c.european);
    EXPECT_EQ(lowerCatalogRune(c.rune), c.catalog);
  }
}

TEST(LowerCase, UnicodeMappingEndsOnLowerCase) {
  // A range whose delta lands on another capital would fold two different names into
  // different texts depending on how often they were lower-cased.
  for (uint32_t r = 0; r <= 0x10FFFF; ++r) {
    const uint32_t once = lowerRune(r);
    ASSERT_EQ(lowerRune(once), once) << format("U+%04X", r);
  }
}

#ifndef _WIN32
TEST(LowerCase, UnicodeMappingMatchesTheCLibrary) {
  // glibc's C.UTF-8 locale carries Unicode's simple lower-case mapping: an independent
  // copy of the same data to check every rune against.
  locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  if (utf8 == locale_t{}) GTEST_SKIP() << "no C.UTF-8 locale on this system";
  for (uint32_t r = 0; r <= 0x10FFFF; ++r) {
    if (r >= 0xD800 && r <= 0xDFFF) continue;
    EXPECT_EQ(lowerRune(r), static_cast<uint32_t>(towlower_l(static_cast<wint_t>(r), utf8))) << format("U+%04X", r);
  }
  freelocale(utf8);
}
#endif

// ---------------------------------------------------------------- UTF-16

TEST(Utf16, StrictConversionRefusesWhatTheLenientOneReplaces) {
  const std::string invalid[] = {
      "\xFF",           "a\x80",
      "\xC0\x80",  // stray byte, lone continuation, overlong NUL
      "\xED\xA0\x80",   "\xF4\x90\x80\x80",
      "\xE2\x82",        // surrogate, above U+10FFFF, cut short
      "dir\xE9\\x.txt",  // Latin-1, not UTF-8
  };
  for (const auto& text : invalid) {
    SCOPED_TRACE(format("%q", text));
    EXPECT_FALSE(utf16UnitsStrict(text).has_value());
    auto lenient = utf16Units(text);
    ASSERT_TRUE(lenient.has_value());
    EXPECT_NE(lenient->find(u'\uFFFD'), std::u16string::npos);
  }
  for (const std::string& text : {std::string("a\0b", 3), std::string(1, '\0')}) {
    EXPECT_FALSE(utf16UnitsStrict(text).has_value());
    EXPECT_FALSE(utf16Units(text).has_value());
  }
  EXPECT_EQ(utf16UnitsStrict("C:\\Juegos\\Montaña\\\xF0\x9F\x98\x80").value(), u"C:\\Juegos\\Montaña\\\U0001F600");
  EXPECT_EQ(utf16UnitsStrict("").value(), u"");
}

TEST(Utf16, UnitsBackToUtf8) {
  const struct {
    std::u16string units;
    std::string text;
  } cases[] = {
      {u"", ""},
      {u"Señor_del_Molino.wav", "Señor_del_Molino.wav"},
      {u"\U0001F600\U0010FFFF", "\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
      {std::u16string(1, u'\0'), std::string(1, '\0')},
      // Unpaired surrogates: alone, at the end, before a letter, and a pair in the wrong order.
      {std::u16string{0xD800}, "\uFFFD"},
      {std::u16string{0xDC00}, "\uFFFD"},
      {std::u16string{u'a', 0xD83D}, "a\uFFFD"},
      {std::u16string{0xD83D, u'a'}, "\uFFFDa"},
      {std::u16string{0xDE00, 0xD83D}, "\uFFFD\uFFFD"},
      {std::u16string{0xD83D, 0xD83D, 0xDE00}, "\uFFFD\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(format("%q", c.text));
    EXPECT_EQ(utf8FromUnits(c.units), c.text);
  }
}

TEST(Utf16, EveryRuneRoundTrips) {
  for (uint32_t r = 1; r <= 0x10FFFF; ++r) {
    if (r >= 0xD800 && r <= 0xDFFF) continue;
    std::string text;
    appendUtf8(text, r);
    auto units = utf16UnitsStrict(text);
    ASSERT_TRUE(units.has_value()) << format("U+%04X", r);
    ASSERT_EQ(units->size(), r >= 0x10000 ? 2u : 1u) << format("U+%04X", r);
    ASSERT_EQ(utf8FromUnits(*units), text) << format("U+%04X", r);
  }
}

#ifdef _WIN32
TEST(Utf16, WideTextsAreTheSameUnits) {
  const std::string texts[] = {"", "C:\\Juegos\\Cañón_Seco.map", "\xF0\x9F\x98\x80", "\xFF"};
  for (const auto& text : texts) {
    SCOPED_TRACE(format("%q", text));
    const std::u16string units = utf16Units(text).value();
    EXPECT_EQ(wide(text).value(), std::wstring(units.begin(), units.end()));
    EXPECT_EQ(wideStrict(text).has_value(), utf8Valid(text));
    EXPECT_EQ(narrow(std::wstring(units.begin(), units.end())), utf8FromUnits(units));
  }
  EXPECT_FALSE(wide(std::string("a\0b", 3)).has_value());
  EXPECT_FALSE(wideStrict(std::string("a\0b", 3)).has_value());
  EXPECT_EQ(narrow(std::wstring{L'a', static_cast<wchar_t>(0xD800)}), "a\uFFFD");
}
#endif

}  // namespace
}  // namespace alpha
