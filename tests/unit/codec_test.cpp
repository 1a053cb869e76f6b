/*
 * Pins down the hex and base64 codecs and the wipe overloads. Bytes are encoded, the text is
 * compared with a fixed or computed value, and that text goes back through the decoder; tables of
 * malformed text then check that the decoders refuse it. The tests share no state, so they can run
 * in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/bytes.h"

namespace alpha {
namespace {

// Copies the viewed bytes into an owning Bytes, so that a literal can be compared directly with a
// decoder's result.
Bytes bytesOf(std::string_view s) {
  auto b = asBytes(s);
  return Bytes(b.begin(), b.end());
}

// ---------------------------------------------------------------- hex

TEST(Hex, EncodeIsLowerCaseAndRoundTripsEveryByte) {
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  std::string text = hexEncode(all);
  // The size is asserted because substr throws when its start lies past the end, as 504 would in a
  // short text.
  ASSERT_EQ(text.size(), 512u);
  EXPECT_EQ(text.substr(0, 8), "00010203");
  // Byte v sits at offset 2*v, so 0xa9 starts at 338 and 14 characters cover the seven bytes a9 to
  // af.
  EXPECT_EQ(text.substr(2 * 0xa9, 14), "a9aaabacadaeaf");
  EXPECT_EQ(text.substr(504), "fcfdfeff");
  EXPECT_EQ(hexEncode({}), "");
  EXPECT_EQ(hexDecode(text).value(), all);
}

TEST(Hex, DecodeAcceptsBothCases) {
  const Bytes want = {0xde, 0xad, 0xbe, 0xef, 0x0a};
  for (const char* text : {"deadbeef0a", "DEADBEEF0A", "DeAdbEeF0a"}) {
    auto got = hexDecode(text);
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_EQ(*got, want) << text;
  }
  EXPECT_EQ(hexDecode("").value(), Bytes{});
}

TEST(Hex, DecodeRefusesOddLengthAndForeignCharacters) {
  // Several characters sit just outside the accepted ranges: / and : around the digits, @ and G
  // around A-F, ` and g around a-f. The last entry needs an explicit length, or the string would
  // end at its NUL.
  const std::string cases[] = {
      "0",
      "abc",
      "0g",
      "g0",
      "zz",
      " 00",
      "00 ",
      "0x00",
      "00\n",
      "-1",
      "+1",
      "0:",
      "@0",
      "`0",
      "0G",
      "0/",
      "f\xff",
      "\xc3\xa1",
      std::string("0\0", 2),
  };
  for (const auto& text : cases) {
    EXPECT_FALSE(hexDecode(text).has_value()) << testing::PrintToString(text);
  }
}

// ---------------------------------------------------------------- base64

TEST(Base64, KnownEncodings) {
  // RFC 4648 section 10, plus the two characters outside letters and digits.
  const struct {
    // The last row reaches both symbols: fb ff is 111110 111111 1111, giving index 62 (+), 63 (/)
    // and, padded with two zero bits, 60 (8).
    std::string plain;
    const char* encoded;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "+/8="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(asBytes(c.plain)), c.encoded);
    auto back = base64Decode(c.encoded);
    ASSERT_TRUE(back.has_value()) << c.encoded;
    EXPECT_EQ(*back, bytesOf(c.plain));
  }
}

TEST(Base64, RoundTripsEveryLength) {
  for (size_t n = 0; n <= 70; ++n) {
    Bytes data(n);
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i * 97 + n * 31 + 0xf0);
    std::string text = base64Encode(data);
    // Groups are rounded up: 4 bytes give (4 + 2) / 3 = 2 groups, so 8 characters.
    EXPECT_EQ(text.size(), (n + 2) / 3 * 4) << n;
    auto back = base64Decode(text);
    ASSERT_TRUE(back.has_value()) << n << " " << text;
    EXPECT_EQ(*back, data) << n;
  }
}

TEST(Base64, DecodeIsStrict) {
  const struct {
    const char* why;
    std::string text;
  } cases[] = {
      {"missing padding", "Zg"},
      {"missing padding", "Zm8"},
      {"missing padding", "Zm9vYg"},
      {"bad length", "Z"},
      {"bad length", "Zg="},
      {"bad length", "Zm9vY"},
      {"too much padding", "Zg==="},
      {"padding only", "===="},
      {"padding in third place only", "Zm=v"},
      {"padding in second place", "Z==="},
      {"padding in first place", "=Zm9"},
      {"data after padding", "Zg==Zm9v"},
      {"data after padding", "Zm8=Zm9v"},
      {"padding inside a group", "Zm9=Zg=="},
      {"url-safe minus", "Zm-v"},
      {"url-safe underscore", "Zm_v"},
      {"dot", "Zm.v"},
      {"space", "Zm9 "},
      {"leading space", " Zm9vYmFy"},
      {"newline", "Zm9v\nYmFy"},
      {"trailing newline", "Zm9vYmFy\n"},
      {"carriage return", "Zm9v\r\n"},
      {"tab", "Zm\t9"},
      {"NUL", std::string("Zm9\0", 4)},
      {"non-ASCII", "Zm\xc3\xa1"},
      {"unused bits set, one byte", "QR=="},
      {"unused bits set, one byte", "QX=="},
      {"unused bits set, two bytes", "QUJ="},
      {"unused bits set, two bytes", "Zm9="},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(base64Decode(c.text).has_value()) << c.why << ": " << testing::PrintToString(c.text);
  }
  // The canonical neighbours of the unused-bits cases are accepted.
  EXPECT_EQ(base64Decode("QQ==").value(), bytesOf("A"));
  // AB leaves the four bits 0010 for its third character; two zero bits make 001000, index 8, I. J
  // is 001001 and sets an unused bit.
  EXPECT_EQ(base64Decode("QUI=").value(), bytesOf("AB"));
}

// Long texts are decoded a group at a time without looking at each character on its
// own: a character from outside the alphabet is still refused in any group and at any
// place of it, and the bytes around it do not hide it.
TEST(Base64, DecodeRefusesAForeignCharacterAnywhereInALongText) {
  // 48 bytes fill 16 groups exactly, so the good text has no padding.
  Bytes data(48);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 53 + 7);
  const std::string good = base64Encode(data);
  ASSERT_EQ(good.size(), 64u);
  ASSERT_EQ(base64Decode(good).value(), data);
  const char foreign[] = {'=', '-', '_', '.', ' ', '\n', '\0', '@', '[', '`', '{', '\x7f', '\x80', '\xff'};
  for (size_t at = 0; at < good.size(); ++at) {
    for (char c : foreign) {
      // Padding in the last group is the strict table's matter.
      if (c == '=' && at >= good.size() - 2) continue;
      std::string bad = good;
      bad[at] = c;
      // The cast through unsigned char reports 255 for \xff, where a signed char would give -1.
      EXPECT_FALSE(base64Decode(bad).has_value()) << "character " << int(static_cast<unsigned char>(c)) << " at " << at;
    }
  }
}

// ---------------------------------------------------------------- wipe

TEST(Wipe, ZeroesWithoutResizing) {
  Bytes key = {1, 2, 3, 0xff};
  wipe(key);
  EXPECT_EQ(key, Bytes(4, 0));

  std::string secret = "contrasena";
  wipe(secret);
  EXPECT_EQ(secret, std::string(10, '\0'));

  uint8_t raw[5] = {9, 9, 9, 9, 9};
  // The subspan covers indexes 1 to 3, so the nines at both ends show that nothing outside it is
  // written.
  wipe(std::span<uint8_t>(raw).subspan(1, 3));
  EXPECT_EQ(Bytes(raw, raw + 5), (Bytes{9, 0, 0, 0, 9}));

  Bytes empty;
  std::string none;
  wipe(empty);
  wipe(none);
  EXPECT_TRUE(empty.empty() && none.empty());
}

}  // namespace
}  // namespace alpha
