// SafePath and the embedded path policy.
#include <gtest/gtest.h>

#include <string>

#include "alphaplan/paths.h"

namespace alpha::alphaplan {
namespace {

// Checks which relative paths SafePath admits, and that the policy behind it is read strictly.
// Called with a path alone, SafePath is judged against the embedded policy; called with a second
// argument, it uses a policy filled in by hand or parsed from JSON. A table covers the general
// rules, and separate tests cover non-ASCII paths, the embedded lists themselves and the parser.
// The tests share no state of their own and can run in any order.
struct PathCase {
  std::string path;
  bool safe;
  // Printed with the path on a mismatch, since many rows differ by a single character.
  const char* why;
};

TEST(SafePathTest, RulesOfTheEmbeddedPolicy) {
  // The data/ rows sit under a folder the policy lists, so a refusal there comes from the rule
  // named in the row and not from an unknown folder. The length limit counts the whole path:
  // "data/" is 5 bytes, so 215 letters make 220, still accepted, and 216 make 221, refused.
  const PathCase cases[] = {
      {"", false, "empty"},
      {"data/" + std::string(215, 'a'), true, "220 bytes"},
      {"data/" + std::string(216, 'a'), false, "221 bytes"},
      {"/data/x.txt", false, "leading slash"},
      {"data/x/", false, "trailing slash"},
      {"data//x.txt", false, "empty segment"},
      {"data/./x.txt", false, "dot segment"},
      {"data/../alpha.ini", false, "dot-dot segment"},
      {"./alpha.ini", false, "leading ./"},
      {"data/con", false, "device"},
      {"data/con.txt", false, "device before the first dot"},
      {"data/CON .txt", false, "device with trailing blanks before the dot"},
      {"data/prn.x.y", false, "prn"},
      {"data/AUX", false, "aux"},
      {"data/nul.dat", false, "nul"},
      {"data/Com1.dll", false, "com1"},
      {"data/lpt9", false, "lpt9"},
      {"data/com10.dat", true, "com10 is no device"},
      {"data/com0", true, "com0 is no device"},
      {"data/lpt", true, "lpt alone"},
      {"data/console.txt", true, "longer than a device name"},
      {"data/x.", false, "ends with a dot"},
      {"data/x ", false, "ends with a blank"},
      {"data/ x", false, "begins with a blank"},
      {"data/a%2fb", false, "percent escape"},
      {"data/a%2Fb", false, "percent escape, upper case"},
      {"data/a%..b", false, "percent dot dot"},
      {"data/100% (1).txt", true, "percent without hex digits"},
      {"data/a%", true, "percent at the end"},
      {"data/a%4", true, "percent and one hex digit at the end"},
      {"data/%41", false, "percent escape at the start"},
      {"data/x%%2f", false, "percent escape after a percent sign"},
      {"data/a%.%..b", false, "percent dot dot after a percent sign"},
      {"data/a%2fb/c", false, "percent escape in a folder"},
      {"data/[x]&y+z!(1)_-.txt", true, "every allowed sign"},
      {"data/a:b", false, "colon"},
      {"data/a\\b", false, "backslash"},
      {"data/a*b", false, "star"},
      {"data/a\tb", false, "tab"},
      {"zormel/KVOR/x", false, "companion folder KVOR"},
      {"ZORMEL/Vexolog/y", false, "companion folder vexolog, any case"},
      {"zormel/kvor", false, "KVOR as the file name"},
      {"zormel/config.ini", true, "companion file"},
      {"zormel/x/KVOR/y", true, "KVOR deeper down"},
      {"logs/x.txt", false, "logs as the top folder"},
      {"data/LOGS/x.txt", false, "logs anywhere"},
      {"data/log", false, "log"},
      {"data/.git/x", false, ".git"},
      {"data/.update", false, ".update"},
      {"data/identity.sqlite", false, "identity.sqlite"},
      {"data/Account.json", false, "account.json"},
      {"data/key.PEM", false, ".pem ending"},
      {"data/x.dpapi", false, ".dpapi ending"},
      {"data/x.sqlite", false, ".sqlite ending"},
      {"data/x.pem.txt", true, ".pem not at the end"},
      {"data/pelund/x", false, "pelund"},
      {"data/launcher.log", false, "launcher.log"},
      {"nbmods.log", false, "nbmods.log at the top"},
      {".release.json", false, ".release.json"},
      {"unknown.dll", false, "top-level file not listed"},
      {"NimbarocaAlpha.exe", true, "listed root file, any case"},
      {"alpha.ini", true, "alpha.ini"},
      {"D3DX9_31.DLL", true, "listed root file, upper case"},
      {"otherdir/x.txt", false, "top folder not listed"},
      {"Data/Sub Dir/x.txt", true, "listed top folder, any case"},
      {"data", false, "a top folder is no root file"},
  };
  // EXPECT rather than ASSERT, so one wrong row does not hide the rows after it.
  for (const auto& c : cases) {
    EXPECT_EQ(SafePath(c.path), c.safe) << c.why << ": " << c.path;
  }
}

TEST(SafePathTest, NonASCIIOnlyWhenListedByteForByte) {
  const auto& policy = embeddedPathPolicy();
  // With an empty list the loop below would pass without checking a single path.
  ASSERT_FALSE(policy.UnicodePaths.empty());
  for (const auto& p : policy.UnicodePaths) {
    EXPECT_TRUE(SafePath(p)) << p;
  }
  // "Montaña" precomposed is listed; the same name with a combining tilde, another
  // letter case or another folder is not.
  EXPECT_TRUE(SafePath("data/mapas/Montaña_Norte.map"));
  // The literal is split because a hex escape takes every hex digit that follows: unsplit, the "a"
  // would be read as part of \x83.
  EXPECT_FALSE(
      SafePath("data/mapas/Montan\xcc\x83"
               "a_Norte.map"));
  EXPECT_FALSE(SafePath("data/mapas/montaña_norte.map"));
  EXPECT_FALSE(SafePath("data/Montaña_Norte.map"));
  EXPECT_FALSE(SafePath("data/\xff.txt"));

  // Being listed does not make invalid UTF-8 admissible.
  PathPolicy listed;
  // All three paths are listed, so only their encoding can tell them apart: c3 b1 is a complete ñ,
  // ff never occurs in UTF-8, and c3 alone lacks its continuation byte because a dot follows.
  listed.Schema = 1;
  listed.Directories = {"assets"};
  listed.UnicodePaths = {"assets/\xff.txt", "assets/\xc3\xb1.txt", "assets/\xc3.txt"};
  EXPECT_TRUE(SafePath("assets/\xc3\xb1.txt", listed));
  EXPECT_FALSE(SafePath("assets/\xff.txt", listed));
  EXPECT_FALSE(SafePath("assets/\xc3.txt", listed));
}

TEST(SafePathTest, EmbeddedPolicyIsWhatTheGameNeeds) {
  const auto& policy = embeddedPathPolicy();
  EXPECT_EQ(policy.Schema, 1);
  // These counts pin the embedded lists, so adding or removing an entry means changing the number
  // here too.
  EXPECT_EQ(policy.RootFiles.size(), 38u);
  EXPECT_EQ(policy.Directories.size(), 5u);
  EXPECT_EQ(policy.UnicodePaths.size(), 7u);
  for (const char* name :
       {"nimbarocaalpha.exe", "alpha.ini", "nimbaroca.exe", "nbmods.dll", "qmt.dll", "d3dx9_31.dll"}) {
    EXPECT_TRUE(SafePath(name)) << name;
  }
  EXPECT_TRUE(SafePath("zormel/update.u"));
  // Every entry must itself be admissible, or it could never be installed.
  for (const auto& name : policy.RootFiles) EXPECT_TRUE(SafePath(name)) << name;
  // A bare folder name is refused as a file, as the "data" row in the table shows, so each folder
  // is tried with a file inside it.
  for (const auto& dir : policy.Directories) EXPECT_TRUE(SafePath(dir + "/x.txt")) << dir;
}

TEST(SafePathTest, PolicyDocumentIsCheckedWhenRead) {
  // In order: no text, a cut-off object, an array instead of an object, schema 2, no schema, and a
  // schema given as a string. All must end in the same error text.
  for (const char* bad :
       {"", "{", "[]", R"({"schema":2,"root_files":[]})", R"({"root_files":["a"]})", R"({"schema":"1"})"}) {
    auto p = parsePathPolicy(bad);
    ASSERT_FALSE(p) << bad;
    EXPECT_EQ(p.error().text(), "invalid embedded path policy");
  }
  // The ordinary reader: unknown members are skipped.
  auto p = parsePathPolicy(R"({"schema":1,"root_files":["game.exe"],"directories":["assets"],"extra":true,
                              "unicode_paths":["assets/ñ.txt"]})");
  // Stops here on a failed parse, since the lines below dereference the result.
  ASSERT_TRUE(p) << p.error().text();
  // Root files match whatever the ASCII letter case, unlike the non-ASCII paths, which must match
  // byte for byte.
  EXPECT_TRUE(SafePath("Game.exe", *p));
  // The embedded policy admits alpha.ini and zormel/config.ini; their refusal here shows that a
  // policy passed in replaces the embedded one and does not add to it.
  EXPECT_FALSE(SafePath("alpha.ini", *p));
  EXPECT_TRUE(SafePath("assets/ñ.txt", *p));
  EXPECT_FALSE(SafePath("zormel/config.ini", *p));
}

}  // namespace
}  // namespace alpha::alphaplan
