/*
 * Runs parseURL over tables of texts and compares each outcome with a complete expected URL or
 * with the exact error text. Accepted rows build the expected value through a small helper that
 * edits a default URL, so a row names only the fields its text should fill. Further tables check
 * how the host splits into Hostname and Port, and which bracketed IPv6 addresses pass. PrintTo
 * feeds the failure messages, which would otherwise hardly show which field differs.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "base/format.h"
#include "net/url.h"

namespace alpha {

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of URL; inside the unnamed namespace below, the lookup would miss it.
void PrintTo(const URL& u, std::ostream* os) {
  *os << "{Scheme=" << quote(u.Scheme) << " Opaque=" << quote(u.Opaque);
  // User may be absent, so it is tested before being dereferenced. An absent user prints no User
  // part, which sets it apart from a user with an empty name.
  if (u.User) {
    *os << " User=" << quote(u.User->Username);
    // PasswordSet decides here, not the password's length, so "u:@" and "u@" would print
    // differently although both passwords are empty.
    if (u.User->PasswordSet) *os << ":" << quote(u.User->Password);
  }
  *os << " Host=" << quote(u.Host) << " Path=" << quote(u.Path) << " RawPath=" << quote(u.RawPath)
      << " OmitHost=" << u.OmitHost << " ForceQuery=" << u.ForceQuery << " RawQuery=" << quote(u.RawQuery)
      << " Fragment=" << quote(u.Fragment) << " RawFragment=" << quote(u.RawFragment) << "}";
}

namespace {

// Takes a plain function pointer, so only lambdas without captures can be passed. Fields the
// lambda leaves alone keep their defaults, which makes them part of what the row expects.
URL make(void (*edit)(URL&)) {
  URL u;
  edit(u);
  return u;
}

TEST(ParseURL, AcceptedForms) {
  struct Case {
    std::string raw;
    URL want;
  };
  const std::vector<Case> cases = {
      {"https://acct.example", make([](URL& u) {
         u.Scheme = "https";
         u.Host = "acct.example";
       })},
      {"HTTPS://Acct.Example:8443", make([](URL& u) {
         // The scheme is lowered but the host keeps the case it was written in.
         u.Scheme = "https";
         u.Host = "Acct.Example:8443";
       })},
      {"https://acct.example/", make([](URL& u) {
         u.Scheme = "https";
         u.Host = "acct.example";
         u.Path = "/";
       })},
      {"https://acct.example:", make([](URL& u) {
         // A colon with no digits after it is accepted and stays in Host; Port() then reports an
         // empty string, as the next test checks.
         u.Scheme = "https";
         u.Host = "acct.example:";
       })},
      {"https://user:pa%20ss@h/p?q=1&r=%zz#frag", make([](URL& u) {
         u.Scheme = "https";
         // The first colon parts name from password and only then is %20 decoded. The last member
         // records that a password was given.
         u.User = Userinfo{"user", "pa ss", true};
         u.Host = "h";
         u.Path = "/p";
         u.RawQuery = "q=1&r=%zz";  // the query is kept raw and not checked
         u.Fragment = "frag";
       })},
      {"https://us%40er@@h", make([](URL& u) {
         u.Scheme = "https";
         // The last @ ends the userinfo, so "us%40er@" is the name. Decoding it gives "us@er@",
         // and no colon means no password.
         u.User = Userinfo{"us@er@", "", false};
         u.Host = "h";
       })},
      {"https://h?", make([](URL& u) {
         u.Scheme = "https";
         u.Host = "h";
         u.ForceQuery = true;
       })},
      {"https://h??", make([](URL& u) {
         u.Scheme = "https";
         u.Host = "h";
         // The first question mark opens the query and the second is its content. With a query
         // that is not empty, ForceQuery stays false.
         u.RawQuery = "?";
       })},
      {"https://h/?a?", make([](URL& u) {
         u.Scheme = "https";
         u.Host = "h";
         u.Path = "/";
         u.RawQuery = "a?";
       })},
      {"https://h#", make([](URL& u) {
         u.Scheme = "https";
         u.Host = "h";
       })},
      {"https://h#a%20b", make([](URL& u) {
         u.Scheme = "https";
         u.Host = "h";
         u.Fragment = "a b";
       })},
      {"https://h#a b?c", make([](URL& u) {
         u.Scheme = "https";
         u.Host = "h";
         u.Fragment = "a b?c";
         // The bare space is kept here as written. In the row above, "a%20b" decodes to a fragment
         // with a space too, yet leaves RawFragment empty.
         u.RawFragment = "a b?c";
       })},
      {"https:acct.example", make([](URL& u) {
         u.Scheme = "https";
         // With no slash after the scheme, the rest goes to Opaque, and Host and Path stay empty.
         u.Opaque = "acct.example";
       })},
      {"https:", make([](URL& u) { u.Scheme = "https"; })},
      {"mailto:a@b?subject=x", make([](URL& u) {
         u.Scheme = "mailto";
         u.Opaque = "a@b";
         u.RawQuery = "subject=x";
       })},
      {"https:/p", make([](URL& u) {
         u.Scheme = "https";
         u.OmitHost = true;
         u.Path = "/p";
       })},
      {"https:///p", make([](URL& u) {
         u.Scheme = "https";
         u.Path = "/p";
       })},
      {"https://[::1]:443/", make([](URL& u) {
         u.Scheme = "https";
         u.Host = "[::1]:443";
         u.Path = "/";
       })},
      {"https://[::ffff:1.2.3.4]", make([](URL& u) {
         u.Scheme = "https";
         u.Host = "[::ffff:1.2.3.4]";
       })},
      {"https://[fe80::1%25en0]:8443", make([](URL& u) {
         u.Scheme = "https";
         // The zone's %25 decodes to a single percent sign, while the brackets and the port remain
         // part of Host.
         u.Host = "[fe80::1%en0]:8443";
       })},
      {"https://h/a%2Fb%20c", make([](URL& u) {
         u.Scheme = "https";
         u.Host = "h";
         u.Path = "/a/b c";
         // %2F decodes to a slash, after which Path alone can't show that "a" and "b c" were one
         // segment, so the written form is kept. The next row, with only %20, needs no RawPath.
         u.RawPath = "/a%2Fb%20c";
       })},
      {"https://h/a%20b", make([](URL& u) {
         u.Scheme = "https";
         u.Host = "h";
         u.Path = "/a b";
       })},
      {"https://h/a+b;c", make([](URL& u) {
         u.Scheme = "https";
         u.Host = "h";
         u.Path = "/a+b;c";
       })},
      {"https://caf\xC3\xA9.example", make([](URL& u) {
         u.Scheme = "https";
         u.Host = "caf\xC3\xA9.example";
       })},
      {"https://caf%C3%A9.example", make([](URL& u) {
         u.Scheme = "https";
         u.Host = "caf\xC3\xA9.example";
       })},
      {"https://a-b_c~d.e!$&'()*+,;=", make([](URL& u) {
         u.Scheme = "https";
         u.Host = "a-b_c~d.e!$&'()*+,;=";
       })},
      {"//h/p", make([](URL& u) {
         // Two leading slashes without a scheme still introduce a host. With three, as in the next
         // row, the whole text is a path.
         u.Host = "h";
         u.Path = "/p";
       })},
      {"///p", make([](URL& u) { u.Path = "///p"; })},
      {"/v1/grant?x=1", make([](URL& u) {
         u.Path = "/v1/grant";
         u.RawQuery = "x=1";
       })},
      {"a/b:c", make([](URL& u) { u.Path = "a/b:c"; })},
      {"", make([](URL&) {})},
      {"*", make([](URL& u) { u.Path = "*"; })},
      {"git+ssh.1-x://h", make([](URL& u) {
         u.Scheme = "git+ssh.1-x";
         u.Host = "h";
       })},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(quote(tc.raw));
    auto got = parseURL(tc.raw);
    // ASSERT, because the next line dereferences the result. It leaves the whole test, so the rows
    // after a rejected one don't run.
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, tc.want);
  }
}

TEST(ParseURL, HostnameAndPort) {
  struct Case {
    const char* raw;
    const char* hostname;
    const char* port;
  };
  const Case cases[] = {
      {"https://h", "h", ""},          {"https://h:8443", "h", "8443"},
      {"https://h:", "h", ""},         {"https://:443", "", "443"},
      {"https://[::1]", "::1", ""},    {"https://[::1]:443", "::1", "443"},
      {"https://u:p@h:1/x", "h", "1"}, {"https:h", "", ""},
  };
  for (const auto& tc : cases) {
    auto got = parseURL(tc.raw);
    ASSERT_TRUE(got.has_value()) << tc.raw << ": " << got.error().text();
    EXPECT_EQ(got->Hostname(), tc.hostname) << tc.raw;
    EXPECT_EQ(got->Port(), tc.port) << tc.raw;
  }
}

TEST(ParseURL, Errors) {
  struct Case {
    std::string raw;
    std::string err;
  };
  // Most expected texts are raw literals, so \x7f there is four characters, the escaped form the
  // message prints, while in the input it is one byte. The row with \xC3\xA9 uses an ordinary
  // literal because those bytes appear in the message unescaped. A port error quotes from the
  // first colon on: "h:1:2" reports ":1:2".
  const std::vector<Case> cases = {
      {"://h", R"(parse "://h": missing protocol scheme)"},
      {"1http://h", R"(parse "1http://h": first path segment in URL cannot contain colon)"},
      {"a b:c", R"(parse "a b:c": first path segment in URL cannot contain colon)"},
      {"https://h:abc", R"(parse "https://h:abc": invalid port ":abc" after host)"},
      {"https://h:1:2", R"(parse "https://h:1:2": invalid port ":1:2" after host)"},
      {"https://::1/", R"(parse "https://::1/": invalid port "::1" after host)"},
      {"https://h:-1", R"(parse "https://h:-1": invalid port ":-1" after host)"},
      {"https://h\x7f", R"(parse "https://h\x7f": net/url: invalid control character in URL)"},
      {"https://h/\n", R"(parse "https://h/\n": net/url: invalid control character in URL)"},
      {"https://h/%zz", R"(parse "https://h/%zz": invalid URL escape "%zz")"},
      {"https://h/%4", R"(parse "https://h/%4": invalid URL escape "%4")"},
      {"https://h/%", R"(parse "https://h/%": invalid URL escape "%")"},
      {"https://h%41", R"(parse "https://h%41": invalid URL escape "%41")"},
      {"https://h ost", R"(parse "https://h ost": invalid character " " in host name)"},
      {"https://h{x}", R"(parse "https://h{x}": invalid character "{" in host name)"},
      {"https://h\\x", R"(parse "https://h\\x": invalid character "\\" in host name)"},
      {"https://a[b]", R"(parse "https://a[b]": invalid character "[" in host name)"},
      {"https://us er@h", R"(parse "https://us er@h": net/url: invalid userinfo)"},
      {"https://us\xC3\xA9r@h", "parse \"https://us\xC3\xA9r@h\": net/url: invalid userinfo"},
      {"https://u:%zz@h", R"(parse "https://u:%zz@h": invalid URL escape "%zz")"},
      {"https://[::1", R"(parse "https://[::1": missing ']' in host)"},
      {"https://[::1]x", R"(parse "https://[::1]x": invalid port "x" after host)"},
      {"https://[::1]:8x", R"(parse "https://[::1]:8x": invalid port ":8x" after host)"},
      {"https://[1.2.3.4]", R"(parse "https://[1.2.3.4]": invalid IP-literal)"},
      {"https://[::1::2]", R"(parse "https://[::1::2]": invalid IP-literal)"},
      {"https://[1:2:3:4:5:6:7:8:9]", R"(parse "https://[1:2:3:4:5:6:7:8:9]": invalid IP-literal)"},
      {"https://[12345::]", R"(parse "https://[12345::]": invalid IP-literal)"},
      {"https://[fe80::1%25]", R"(parse "https://[fe80::1%25]": invalid IP-literal)"},
      {"https://[host]", R"(parse "https://[host]": invalid IP-literal)"},
      {"https://[fe80::1%25a%0Ab]", R"(parse "https://[fe80::1%25a%0Ab]": invalid URL escape "%0A")"},
      // The fragment is checked apart from the rest; its error names the whole text.
      {"https://h#%zz", R"(parse "https://h#%zz": invalid URL escape "%zz")"},
      {"https://h:x#f", R"(parse "https://h:x": invalid port ":x" after host)"},
  };
  for (const auto& tc : cases) {
    auto got = parseURL(tc.raw);
    // error() may be read only when there is no value, so a text that parses by mistake has to
    // stop the test here.
    ASSERT_FALSE(got.has_value()) << quote(tc.raw) << " parsed";
    EXPECT_EQ(got.error().text(), tc.err);
  }
}

TEST(ParseURL, IPv6Literals) {
  const char* good[] = {"::",
                        "::1",
                        "1::",
                        "1:2:3:4:5:6:7:8",
                        "1:2:3:4:5:6:7::",
                        "::2:3:4:5:6:7:8",
                        "fe80::abcd:1",
                        "ABCD:ef01::",
                        "::ffff:192.168.0.1",
                        "1:2:3:4:5:6:1.2.3.4"};
  const char* bad[] = {":",
                       ":1",
                       "1:",
                       "1:::2",
                       "1:2:3:4:5:6:7",
                       "1:2:3:4:5:6:7:8:9",
                       "::1:2:3:4:5:6:7:8",
                       "1:2:3:4:5:6:7:1.2.3.4",
                       "::1.2.3",
                       "::01.2.3.4",
                       "::1.2.3.4:5",
                       "g::",
                       "1.2.3.4",
                       ""};
  for (const char* ip : good) {
    EXPECT_TRUE(parseURL(std::string("https://[") + ip + "]").has_value()) << ip;
  }
  for (const char* ip : bad) {
    EXPECT_FALSE(parseURL(std::string("https://[") + ip + "]").has_value()) << ip;
  }
}

}  // namespace
}  // namespace alpha
