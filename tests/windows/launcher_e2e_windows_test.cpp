// The real launcher (its test variant: no update key, the stub game's digest, messages
// recorded to a file) run as a process in a prepared game folder. Each run that reaches
// the game waits out the watch's 10-second quiet window in real time, so only the two
// main roads go that far; the rest stops before the launch.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "base/format.h"
#include "launcher/public_error.h"
#include "support/launcher_game_windows.h"
#include "support/stub_game/stub_control.h"

namespace alpha {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

using testing::Installation;
using testing::lines;
using testing::readFile;
using testing::writeFile;

// The messages of log lines after a UTC prefix; every line must carry one.
std::vector<std::string> logMessages(const fs::path& log, bool micro) {
  // Both patterns are anchored at the line's start and take the space after the time, so the
  // suffix is the bare message: "2024/01/31 14:05:09.123456 build=2" gives "build=2". The two
  // forms exclude each other: without micro a space must follow the seconds at once, so a fraction
  // there fails the match.
  const std::regex prefix(micro ? R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} )" : R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  std::vector<std::string> out;
  for (const std::string& line : lines(log)) {
    std::smatch m;
    EXPECT_TRUE(std::regex_search(line, m, prefix)) << line;
    // The check above does not stop the loop. A line without the prefix is kept whole, so the
    // result still has one entry per log line and a failed comparison can show it.
    out.push_back(m.empty() ? line : m.suffix().str());
  }
  return out;
}

// True when want appears in got in this order (other lines may come between).
bool inOrder(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  // Counts how many of want's lines have been met so far. With want {a, b}, got {a, x, b} ends at
  // 2 and passes, while got {b, a} ends at 1 and fails. An empty want passes with any got.
  size_t i = 0;
  for (const std::string& line : got) {
    // The bound is tested first, since i stays at want.size() once everything is found and want[i]
    // would then read past the end.
    if (i < want.size() && line == want[i]) ++i;
  }
  return i == want.size();
}

// No mode in alpha.ini and no argument: the launcher takes the fixture identity, whose fixed 9274
// reaches the client's arguments.
TEST(LauncherE2E, FixtureStartsTheClientElevatedAndFollowsIt) {
  Installation inst;
  inst.alphaIni("[alpha]\nserver_ip=127.0.0.1\n");
  ASSERT_EQ(inst.run(L""), 0) << inst.messages();

  auto stub = testing::stubLog(inst.game());
  // Must stop the test on a mismatch, because both entries are indexed below: the first holds the
  // client's arguments, the second its exit code.
  ASSERT_EQ(stub.size(), 2u);
  EXPECT_THAT(stub[0], HasSubstr("args=9274 0 alpha:127.0.0.1"));
  EXPECT_THAT(stub[1], HasSubstr("code=0"));
  EXPECT_EQ(inst.messages(), "");
  EXPECT_FALSE(fs::exists(inst.game() / "launcher.log"));

  // This road logs to the profile with whole seconds. The grant runs below log to the game folder
  // with microseconds, hence the other flag there.
  auto log = logMessages(inst.profileLog(), false);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front(), "build=2");
  EXPECT_TRUE(inOrder(
      log, {"build=2", "IP=127.0.0.1 login=16101 juego=16100 HTTP=80; identidad fixture, sin autenticacion real",
            "comando=Nimbaroca.exe 9274 0 alpha:127.0.0.1 cwd=<paquete> verbo=runas"}))
      << ::testing::PrintToString(log);
  EXPECT_THAT(readFile(inst.game() / "zormel/config.ini"), HasSubstr("URL1=http://127.0.0.1/"));
}

TEST(LauncherE2E, GrantFromStandardInputAndAFailingClient) {
  Installation inst;
  inst.alphaIni("[alpha]\nserver_ip=127.0.0.1\nmode=grant\n");
  // The client's status 3 is not passed on: the launcher reports its own 1.
  testing::installStub(inst.game(), {"exit=3"});
  // The line end is not part of the grant: the client's arguments below show the digits followed
  // directly by a space.
  const std::string grant = "918273645\r\n";
  ASSERT_EQ(inst.run(L"--grant-stdin", &grant), 1);

  auto stub = testing::stubLog(inst.game());
  ASSERT_FALSE(stub.empty());
  EXPECT_THAT(stub[0], HasSubstr("args=918273645 0 alpha:127.0.0.1"));

  auto log = logMessages(inst.game() / "launcher.log", true);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front(), "INICIO UTC launcher minimo v1");
  // The log shows <grant> where the client received the digits.
  EXPECT_TRUE(inOrder(log, {"IP=127.0.0.1 login=16101 juego=16100 HTTP=80; identidad grant temporal",
                            "comando=Nimbaroca.exe <grant> 0 alpha:127.0.0.1 cwd=<paquete> verbo=runas"}))
      << ::testing::PrintToString(log);
  EXPECT_THAT(log.back(), ::testing::StartsWith("ERROR "));
  // Searches the whole file, not only the command line, so a grant leaking through any other
  // message, the final error included, fails too.
  EXPECT_THAT(readFile(inst.game() / "launcher.log"), Not(HasSubstr("918273645")));
  EXPECT_THAT(inst.messages(), ::testing::StartsWith("No se pudo iniciar Nimbaroca. "));
  EXPECT_FALSE(fs::exists(inst.profileLog()));
}

TEST(LauncherE2E, AGameFolderNamedWithNonASCIILetters) {
  // Every path the launcher derives, opens, compares and hands to the shell carries the
  // name: its own folder, alpha.ini, the log, the game files, the scan and the watch.
  Installation inst(L"Juego \u00d1and\u00fa");
  inst.alphaIni("[alpha]\nserver_ip=127.0.0.1\nmode=grant\n");
  // Ends in a bare line feed, where the failing-client test sends CR LF; both must be accepted.
  const std::string grant = "4455\n";
  ASSERT_EQ(inst.run(L"--grant-stdin", &grant), 0) << inst.messages();

  auto stub = testing::stubLog(inst.game());
  ASSERT_EQ(stub.size(), 2u);
  EXPECT_THAT(stub[0], HasSubstr("args=4455 0 alpha:127.0.0.1"));
  auto log = logMessages(inst.game() / "launcher.log", true);
  EXPECT_TRUE(inOrder(
      log, {"INICIO UTC launcher minimo v1", "IP=127.0.0.1 login=16101 juego=16100 HTTP=80; identidad grant temporal",
            "comando=Nimbaroca.exe <grant> 0 alpha:127.0.0.1 cwd=<paquete> verbo=runas"}))
      << ::testing::PrintToString(log);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "FIN seguimiento; resultado=terminado, recorrido visual no verificado");
  EXPECT_THAT(log, ::testing::Contains(::testing::StartsWith("salida PID=")));
  EXPECT_THAT(readFile(inst.game() / "zormel/config.ini"), HasSubstr("URL1=http://127.0.0.1/"));
  EXPECT_TRUE(fs::is_regular_file(inst.game() / "UISetting.dat"));
  EXPECT_EQ(inst.messages(), "");
}

TEST(LauncherE2E, ChecksStopTheLaunchBeforeTheClientStarts) {
  struct Case {
    std::string name;
    std::function<void(const Installation&)> setup;
    // Compared as the start of the text after "ERROR ", so a case can leave the variable end open,
    // as the digest case does after its colon.
    std::string error;
  };
  const Case cases[] = {
      {"missing game file", [](const Installation& i) { fs::remove(i.game() / "qmt.dll"); },
       "faltan archivos del juego: falta qmt.dll; extraer TODO el paquete"},
      {"client digest differs", [](const Installation& i) { writeFile(i.game() / "Nimbaroca.exe", "not the client"); },
       "Nimbaroca.exe SHA inesperado: "},
      {"missing prerequisite", [](const Installation& i) { fs::remove(i.systemRoot() / "SysWOW64/d3dx9_31.dll"); },
       "DirectX June 2010: falta d3dx9_31.dll. Extraer redistribuible oficial y ejecutar DXSETUP.exe."},
      {"bad companion config",
       [](const Installation& i) { writeFile(i.game() / "zormel/config.ini", "[url]\nURL1=x\n"); },
       "config Orvel: config.ini requiere una sola URL1 y URL2 en [url]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new installation for each case, so that one case's damage cannot cause the next one's
    // error.
    Installation inst;
    inst.alphaIni("[alpha]\nmode=grant\n");
    // Runs on the finished installation and before the launcher, so the case's change is the only
    // thing wrong with the folder.
    c.setup(inst);
    const std::string grant = "5\n";
    ASSERT_EQ(inst.run(L"--grant-stdin", &grant), 1);
    // The exit status alone would not prove this: a client that starts and fails also makes the
    // launcher return 1.
    EXPECT_THAT(testing::stubLog(inst.game()), IsEmpty());
    auto log = logMessages(inst.game() / "launcher.log", true);
    ASSERT_FALSE(log.empty());
    EXPECT_THAT(log.back(), ::testing::StartsWith("ERROR " + c.error)) << readFile(inst.game() / "launcher.log");
    EXPECT_THAT(inst.messages(), ::testing::StartsWith("No se pudo iniciar Nimbaroca. "));
  }
}

TEST(LauncherE2E, RunningClientOfTheFolderBlocksTheStart) {
  Installation inst;
  inst.alphaIni("[alpha]\nmode=grant\n");
  // Keeps the client alive until releaseStub, so it is still running while the launcher makes its
  // check.
  testing::installStub(inst.game(), {"wait=release"});
  HANDLE running = testing::startStub(inst.game() / L"Nimbaroca.exe");
  ASSERT_NE(running, nullptr);
  // The stub's first log line shows that it is up. Running the launcher earlier could let it check
  // before there is a client to find.
  ASSERT_TRUE(testing::eventually([&] { return !testing::stubLog(inst.game()).empty(); }));

  const std::string grant = "5\n";
  EXPECT_EQ(inst.run(L"--grant-stdin", &grant), 1);
  auto log = logMessages(inst.game() / "launcher.log", true);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "ERROR ya hay cliente de esta carpeta en la sesion; cerrarlo y esperar >=10s");

  testing::releaseStub(inst.game(), "release");
  // The stub must have ended before its log is read, or lines could still be added after the
  // count.
  WaitForSingleObject(running, 60000);
  CloseHandle(running);
  auto stub = testing::stubLog(inst.game());
  // Counts only lines beginning with "start", since the stub logs other lines as well. The one
  // expected is the direct start above; a second would mean that the launcher started a client
  // too.
  EXPECT_EQ(std::count_if(stub.begin(), stub.end(), [](const std::string& l) { return l.starts_with("start"); }), 1);
}

TEST(LauncherE2E, UsageErrorInFixtureModeWithGrantStdin) {
  Installation inst;
  // The section names no mode, so the fixture mode applies and --grant-stdin contradicts it.
  inst.alphaIni("[alpha]\n");
  const std::string grant = "5\n";
  ASSERT_EQ(inst.run(L"--grant-stdin", &grant), 1);
  // An exact match of the whole log: the run ends before the line with the IP and ports. The log
  // is the game folder's here, although a fixture run without the argument writes to the profile.
  EXPECT_THAT(logMessages(inst.game() / "launcher.log", true),
              ElementsAre("INICIO UTC launcher minimo v1",
                          "ERROR uso: NimbarocaAlpha.exe [--grant-stdin]; stdin exige mode=grant"));
  EXPECT_THAT(testing::stubLog(inst.game()), IsEmpty());
}

}  // namespace
}  // namespace alpha
