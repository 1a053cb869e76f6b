/*
 * Pins down how error values and the printf-like formatter behave, and where the two meet: errorf
 * fills in text by verbs, and its %w also keeps the wrapped error findable. The error tests build
 * chains with errorf and join and then question them with is, as and isNotExist, so identity,
 * payload and system code decide the answer. The remaining tests run tables of inputs against
 * expected text for system messages, verbs and quoting. Apart from two constant errors the tests
 * share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "base/error.h"
#include "base/format.h"

namespace alpha {
namespace {

// The two errors have the same text but come from separate calls of make, so a comparison by text
// would wrongly take one for the other.
const Error kSentinel = Error::make("actualizacion rechazada");
const Error kOther = Error::make("actualizacion rechazada");

TEST(Error, NilIsSuccess) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.text(), "");
  // Success matches success, but it matches no real error in either direction.
  EXPECT_TRUE(is(e, Error()));
  EXPECT_FALSE(is(e, kSentinel));
  EXPECT_FALSE(is(kSentinel, Error()));
}

TEST(Error, IdentityNotText) {
  EXPECT_TRUE(is(kSentinel, kSentinel));
  EXPECT_FALSE(is(kSentinel, kOther)) << "same text, different identity";
}

TEST(Error, WrapKeepsIdentityThroughLayers) {
  Error inner = errorf("%s: %w", "a/b.txt", kSentinel);
  EXPECT_EQ(inner.text(), "a/b.txt: actualizacion rechazada");
  // The wrapped error may stand anywhere in the format. Its text goes where %w is, and the chain
  // now runs from outer through inner to kSentinel.
  Error outer = errorf("%w: falta %s; extraer TODO el paquete", inner, "x.dll");
  EXPECT_EQ(outer.text(), "a/b.txt: actualizacion rechazada: falta x.dll; extraer TODO el paquete");
  EXPECT_TRUE(is(outer, kSentinel));
  EXPECT_TRUE(is(outer, inner));
  EXPECT_FALSE(is(outer, kOther));
  // %v prints the same text but does not wrap.
  EXPECT_FALSE(is(errorf("%v", kSentinel), kSentinel));
}

TEST(Error, JoinMatchesEachPartAndSkipsNil) {
  Error a = Error::make("uno");
  // The empty error in the middle adds neither a part nor a blank line to the text.
  Error j = join({a, Error(), kSentinel});
  EXPECT_EQ(j.text(), "uno\nactualizacion rechazada");
  EXPECT_TRUE(is(j, a));
  EXPECT_TRUE(is(j, kSentinel));
  // Joining nothing but successes is a success, so results can be joined without checking each one
  // first.
  EXPECT_FALSE(join(Error(), Error()));
  EXPECT_TRUE(is(errorf("ctx: %w", j), a));
}

struct GameFile {
  std::string path;
};

TEST(Error, AsFindsTypedPayloadThroughWrapping) {
  Error e = Error::withPayload("falta", GameFile{"Nimbaroca.exe"});
  // The payload lies below an errorf layer and in the second part of a join; as must search both.
  // A type that no layer carries, here int, gives a null pointer.
  Error w = errorf("check: %w", join(Error::make("x"), e));
  const GameFile* gf = as<GameFile>(w);
  ASSERT_NE(gf, nullptr);
  EXPECT_EQ(gf->path, "Nimbaroca.exe");
  EXPECT_EQ(as<int>(w), nullptr);
}

TEST(Error, NotExist) {
  EXPECT_TRUE(isNotExist(errorf("open: %w", errnoError(ENOENT, "open x"))));
  // Win32 has two codes for absence, 2 for a missing file and 3 for a missing path. 5 is access
  // denied and must not count.
  EXPECT_TRUE(isNotExist(win32Error(2, "CreateFileW")));
  EXPECT_TRUE(isNotExist(win32Error(3, "CreateFileW")));
  EXPECT_FALSE(isNotExist(win32Error(5, "CreateFileW")));
  EXPECT_TRUE(isNotExist(notFound("no such file")));
  EXPECT_FALSE(isNotExist(kSentinel));
  Error sharing = win32Error(32, "MoveFileExW");
  const SystemError* se = as<SystemError>(sharing);
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->code, 32);
}

TEST(Error, SystemMessagesBecomeOneLine) {
  // A break inside the text becomes one space, while blanks and breaks at the end are dropped:
  // "First line.\r\nSecond line.\r\n" turns into "First line. Second line.".
  const std::pair<const char*, const char*> cases[] = {
      {"The system cannot find the file specified.\r\n", "The system cannot find the file specified."},
      {"Access is denied. \r\n", "Access is denied."},
      {"First line.\r\nSecond line.\r\n", "First line. Second line."},
      {"Ends in blanks \t \n\n", "Ends in blanks"},
      {"No break", "No break"},
      {"\r\n", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(detail::oneLineMessage(in), want);
  }
}

TEST(Error, Win32TextIsTheSystemsOwn) {
  // No system has a text for this code: the number is all there is.
  EXPECT_EQ(win32Error(0x3FFFFFFF, "op").text(), "op: Win32 error 1073741823");
  // With no operation given, the separator ": " goes too.
  EXPECT_EQ(win32Error(0x3FFFFFFF, "").text(), "Win32 error 1073741823");
#ifdef _WIN32
  // The message table of the system, in its language, on one line.
  for (unsigned long code : {2ul, 5ul, 32ul, 87ul, 1223ul}) {
    SCOPED_TRACE(code);
    // The text without an operation is taken first; with one, it must be the same text behind
    // "CreateFileW x: ".
    const std::string text = win32Error(code, "").text();
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.find("Win32 error"), std::string::npos) << text;
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
    EXPECT_NE(text.back(), ' ');
    EXPECT_EQ(win32Error(code, "CreateFileW x").text(), "CreateFileW x: " + text);
  }
  EXPECT_NE(win32Error(2, "").text(), win32Error(5, "").text());
#else
  // A host build has no Win32 message table.
  EXPECT_EQ(win32Error(2, "CreateFileW").text(), "CreateFileW: Win32 error 2");
#endif
}

TEST(Format, Verbs) {
  struct Case {
    std::string got, want;
  };
  // Misuse shows up in the text instead of failing: a missing argument gives "%!d(MISSING)" and a
  // surplus one "%!(EXTRA int=1)". The value 2.25 is exact in binary and lies halfway, so "%.1f"
  // rounds it to the even digit, 2.2.
  const Case cases[] = {
      {format("build=%d", 7), "build=7"},
      {format("%d %d", -5, 18446744073709551615ULL), "-5 18446744073709551615"},
      {format("%s=%v", "estado", std::string("checking")), "estado=checking"},
      {format("%t %v", true, false), "true false"},
      {format("%x %X", 255, 255), "ff FF"},
      {format("%x", std::string("\x01\xab")), "01ab"},
      {format("%.1f", 2.25), "2.2"},
      {format("%.1f MB/s", 13.06), "13.1 MB/s"},
      {format("%05d|%-4d|%4s", 42, 7, "ab"), "00042|7   |  ab"},
      {format("%02d:%02d", 4, 5), "04:05"},
      {format("100%%"), "100%"},
      {format("%d"), "%!d(MISSING)"},
      {format("%d", "x"), "%!d(string=x)"},
      {format("a", 1), "a%!(EXTRA int=1)"},
      {format("%v", 1.5), "1.5"},
      {format("%q", 65), "'A'"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, QuoteLikeGo) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"server_ip", "\"server_ip\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\t\n\r\a\b\f\v", "\"\\t\\n\\r\\a\\b\\f\\v\""},
      {std::string("\x00\x1f\x7f", 3), "\"\\x00\\x1f\\x7f\""},
      {"contraseña", "\"contraseña\""},
      {"\xff", "\"\\xff\""},
      {"\xc2\x80", "\"\\u0080\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
      {"\xef\xbb\xbfkey", "\"\\ufeffkey\""},
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
  EXPECT_EQ(format("clave desconocida %q", "bad key"), "clave desconocida \"bad key\"");
}

}  // namespace
}  // namespace alpha
