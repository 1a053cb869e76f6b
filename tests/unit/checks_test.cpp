/*
 * Exercises the launcher's start-up checks: the digests of the game files, the installed runtime
 * libraries, and whether a game process is still running from the installation. The file checks
 * use the real system environment against temporary folders, so each test first writes the files
 * it needs, then compares the returned error or item list and, in several tests, the captured log.
 * The process check gets a scripted table instead, which also records which handles are still
 * open. Expected Spanish messages are compared as whole strings, so rewording one in the launcher
 * means changing it here too.
 */
#include "launcher/checks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <set>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/logger.h"
#include "crypto/sha256.h"
#include "launcher/watch.h"
#include "platform/env.h"
#include "support/temp_dir.h"

namespace alpha {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

platform::Env& sysEnv() { return platform::systemEnv(); }

std::string upperDigest(std::string_view content) {
  std::string hex = sha256Hex(asBytes(content));
  // The cast to unsigned char matters because toupper is undefined for negative char values.
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return hex;
}

// log_ is constructed from clock_, and members are initialised in declaration order, so clock_ has
// to stay above it.
class BinariesTest : public ::testing::Test {
 protected:
  std::string dir() const { return dir_.path().string(); }

  testing::TempDir dir_;
  ManualClock clock_;
  LogCapture log_{clock_};
};

TEST_F(BinariesTest, MatchingBinariesAreLogged) {
  dir_.write("Nimbaroca.exe", "cliente");
  dir_.write("nbmods.dll", "mods");
  const std::string client = upperDigest("cliente");
  const std::string mods = upperDigest("mods");
  EXPECT_FALSE(verifyGameBinaries(sysEnv(), dir(), client, mods));
  EXPECT_THAT(log_.messages(), ElementsAre("cliente SHA256=" + client + " OK", "nbmods.dll SHA256=" + mods + " OK"));
}

// nbmods.dll is not written here, so success also shows that its absence is no error when no
// digest is given for it.
TEST_F(BinariesTest, WithoutAModsDigestTheLibraryIsNotLookedAt) {
  dir_.write("Nimbaroca.exe", "cliente");
  EXPECT_FALSE(verifyGameBinaries(sysEnv(), dir(), upperDigest("cliente"), ""));
  EXPECT_THAT(log_.messages(), ElementsAre("cliente SHA256=" + upperDigest("cliente") + " OK"));
}

TEST_F(BinariesTest, FailuresNameTheFileAndTellMissingFromAltered) {
  struct Case {
    const char* name;
    const char* client;  // content, or null for missing
    const char* mods;
    bool lowerCaseExpected;
    std::string text;
    bool missing;             // recognised as the shared missing-files error
    const char* payloadName;  // GameFileError name, or null when there is none
  };
  const std::string altered = upperDigest("otro");
  const Case cases[] = {
      {"client missing", nullptr, "mods", false, "faltan archivos del juego", true, nullptr},
      {"mods missing", "cliente", nullptr, false,
       "faltan archivos del juego: falta nbmods.dll; extraer TODO el paquete", true, "nbmods.dll"},
      {"client altered", "otro", "mods", false, "Nimbaroca.exe SHA inesperado: " + altered, false, "Nimbaroca.exe"},
      {"mods altered", "cliente", "otro", false, "nbmods.dll SHA inesperado: " + altered, false, "nbmods.dll"},
      {"expected digest in lower case", "cliente", "mods", true,
       "Nimbaroca.exe SHA inesperado: " + upperDigest("cliente"), false, "Nimbaroca.exe"},
  };
  for (const Case& c : cases) {
    testing::TempDir d;
    if (c.client) d.write("Nimbaroca.exe", c.client);
    if (c.mods) d.write("nbmods.dll", c.mods);
    std::string client = upperDigest("cliente");
    // The file content is still the right one here; only the letter case of the expected digest
    // differs. The comparison is case-sensitive, so the client is reported as altered, with its
    // own correct upper-case digest in the text.
    if (c.lowerCaseExpected) client = sha256Hex(asBytes(std::string_view("cliente")));
    Error err = verifyGameBinaries(sysEnv(), d.path().string(), client, upperDigest("mods"));
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.text(), c.text) << c.name;
    // is() recognises the shared error even when the text carries more detail, as in the row with
    // nbmods.dll missing, whereas the == further down is used for the row that yields the bare
    // shared error.
    EXPECT_EQ(is(err, errors::kGameFilesMissing), c.missing) << c.name;
    const auto* gf = as<GameFileError>(err);
    if (c.payloadName) {
      ASSERT_NE(gf, nullptr) << c.name;
      EXPECT_EQ(gf->name, c.payloadName) << c.name;
      // A missing file has no content to hash, so its digest stays empty; an altered file carries
      // the digest that was found.
      EXPECT_EQ(gf->digest.empty(), c.missing) << c.name;
    } else {
      EXPECT_EQ(err, errors::kGameFilesMissing) << c.name;
    }
  }
}

// A folder takes the client's name, so the path exists but cannot be read as a file. The resulting
// error must be neither the missing-files error nor a GameFileError, or the user would be told to
// extract the package again for a different problem.
TEST_F(BinariesTest, AnUnreadableClientIsNotReportedAsMissing) {
  std::filesystem::create_directory(dir_.path() / "Nimbaroca.exe");
  Error err = verifyGameBinaries(sysEnv(), dir(), upperDigest(""), "");
  ASSERT_TRUE(err);
  EXPECT_FALSE(is(err, errors::kGameFilesMissing)) << err.text();
  EXPECT_EQ(as<GameFileError>(err), nullptr);
}

TEST(Exists, OnlyForThingsThatAreNotFolders) {
  testing::TempDir d;
  d.write("a/file", "x");
  EXPECT_TRUE(exists(sysEnv(), (d.path() / "a/file").string()));
  EXPECT_FALSE(exists(sysEnv(), (d.path() / "a").string()));
  EXPECT_FALSE(exists(sysEnv(), (d.path() / "a/none").string()));
  // This path goes through a regular file as if it were a folder; the answer is a plain false.
  EXPECT_FALSE(exists(sysEnv(), (d.path() / "a/file/below").string()));
}

// ---- prerequisites ----

constexpr const char* kVCItem =
    "Visual C++ 2005 SP1 x86 (msvcr80/msvcp80). Instalar redistribuible oficial Microsoft; no descargar DLLs sueltas.";

std::string dxItem(int n) {
  return format("DirectX June 2010: falta d3dx9_%d.dll. Extraer redistribuible oficial y ejecutar DXSETUP.exe.", n);
}

class PrerequisitesTest : public ::testing::Test {
 protected:
  // Writes the twenty libraries numbered 24 to 43, leaving out the one given. The default 0 lies
  // outside that range, so nothing is skipped.
  void addDirectX(int except = 0) {
    for (int n = 24; n <= 43; ++n) {
      if (n != except) root_.write(format("SysWOW64/d3dx9_%d.dll", n), "dll");
    }
  }
  // The folder is created separately, so the entry exists even when both flags are false.
  void addVC80(const std::string& entry, bool msvcr = true, bool msvcp = true) {
    std::filesystem::create_directories(root_.path() / "WinSxS" / entry);
    if (msvcr) root_.write("WinSxS/" + entry + "/msvcr80.dll", "dll");
    if (msvcp) root_.write("WinSxS/" + entry + "/msvcp80.dll", "dll");
  }
  std::vector<std::string> run() { return prerequisites(sysEnv(), root_.path().string()); }

  testing::TempDir root_;
  ManualClock clock_;
  LogCapture log_{clock_};
};

// The two names differ in the last part of the version, 6195 against 762, which has to be compared
// as a number. As text, "762" would sort after "6195" and be accepted, and the later build "42000"
// used below would sort before it and be refused.
constexpr const char* kSP1 = "x86_microsoft.vc80.crt_1fc8b3b9a1e18e3b_8.0.50727.6195_none_d09154e044272b9a";
constexpr const char* kRTM = "x86_microsoft.vc80.crt_1fc8b3b9a1e18e3b_8.0.50727.762_none_10b2f55f9bffb8f8";

TEST_F(PrerequisitesTest, AllPresent) {
  addVC80(kSP1);
  addDirectX();
  EXPECT_THAT(run(), IsEmpty());
  auto msgs = log_.messages();
  // One line for the runtime pair plus one for each of the twenty d3dx9 libraries.
  ASSERT_EQ(msgs.size(), 21u);
  EXPECT_EQ(msgs[0], "prerrequisito VC80 x86 par DLL presente=true (no valida activacion SxS)");
  // The path is joined part by part so that it gets the platform's own separators, as the logged
  // text has.
  EXPECT_EQ(msgs[1], format("prerrequisito %s presente=true", (root_.path() / "SysWOW64" / "d3dx9_24.dll").string()));
}

TEST_F(PrerequisitesTest, TheVC80RuntimeNeedsSP1AndBothLibraries) {
  struct Case {
    const char* name;
    std::vector<std::tuple<std::string, bool, bool>> entries;
    bool present;
  };
  const std::string other = "x86_microsoft.vc90.crt_1fc8b3b9a1e18e3b_9.0.30729.6161_none_50934f2ebcb7eb57";
  const Case cases[] = {
      {"sp1 with both", {{kSP1, true, true}}, true},
      {"older service pack only", {{kRTM, true, true}}, false},
      {"older and sp1", {{kRTM, true, true}, {kSP1, true, true}}, true},
      {"sp1 without msvcp80", {{kSP1, true, false}}, false},
      {"sp1 without msvcr80", {{kSP1, false, true}}, false},
      {"a later build", {{"x86_microsoft.vc80.crt_1fc8b3b9a1e18e3b_8.0.50727.42000_none_x", true, true}}, true},
      {"another runtime", {{other, true, true}}, false},
      {"64-bit runtime", {{"amd64_microsoft.vc80.crt_1fc8b3b9a1e18e3b_8.0.50727.6195_none_x", true, true}}, false},
      {"no WinSxS", {}, false},
  };
  // Each case gets its own root, so a runtime folder from one row cannot satisfy another.
  for (const Case& c : cases) {
    testing::TempDir root;
    for (const auto& [entry, r, p] : c.entries) {
      std::filesystem::create_directories(root.path() / "WinSxS" / entry);
      if (r) root.write("WinSxS/" + entry + "/msvcr80.dll", "dll");
      if (p) root.write("WinSxS/" + entry + "/msvcp80.dll", "dll");
    }
    auto items = prerequisites(sysEnv(), root.path().string());
    // No d3dx9 file is written in these roots, so the list is never expected to be empty. The
    // runtime item comes first when it is due, which is why looking at the front entry is enough.
    EXPECT_EQ(!items.empty() && items.front() == kVCItem, !c.present) << c.name;
  }
}

TEST_F(PrerequisitesTest, AFolderNamedLikeALibraryDoesNotCount) {
  addVC80(kSP1, true, false);
  std::filesystem::create_directories(root_.path() / "WinSxS" / kSP1 / "msvcp80.dll");
  addDirectX();
  EXPECT_THAT(run(), ElementsAre(kVCItem));
}

TEST_F(PrerequisitesTest, EveryMissingItemInOrderAndEveryFileLogged) {
  addDirectX(30);
  std::filesystem::remove(root_.path() / "SysWOW64/d3dx9_43.dll");
  EXPECT_THAT(run(), ElementsAre(kVCItem, dxItem(30), dxItem(43)));

  // Second run on the same root: just library 31 and the runtime are present, which leaves
  // nineteen items in ascending order.
  std::filesystem::remove_all(root_.path() / "SysWOW64");
  root_.write("SysWOW64/d3dx9_31.dll", "dll");
  addVC80(kSP1);
  std::vector<std::string> want;
  for (int n = 24; n <= 43; ++n) {
    if (n != 31) want.push_back(dxItem(n));
  }
  EXPECT_THAT(run(), ElementsAreArray(want));
  // The log spans both runs, 21 lines each, because a file is logged whether or not it is present.
  EXPECT_EQ(log_.messages().size(), 42u);
}

TEST(Prerequisites, WithoutASystemRootNothingIsLookedAt) {
  ManualClock clock;
  LogCapture log(clock);
  EXPECT_THAT(prerequisites(sysEnv(), ""), ElementsAre("SystemRoot ausente; Windows x64 requerido"));
  EXPECT_THAT(log.messages(), IsEmpty());
}

// ---- checkClosed ----

// A process table for checkClosed: a snapshot of names and image paths.
class ClosedTable final : public ProcessTable {
 public:
  // Rows fill these fields by position, so their order matters: {1, "zelk.dqa", "", 5} sets
  // openError, while {1, "tessdrv.exe", "", 0, 5} sets imageError. Zero means the step succeeds.
  struct Proc {
    uint32_t pid;
    std::string exe;
    std::string path;
    long openError = 0;
    long imageError = 0;
    bool gone = false;  // ended between the snapshot and the open
  };
  explicit ClosedTable(std::vector<Proc> procs, long snapshotError = 0)
      : procs_(std::move(procs)), snapshotError_(snapshotError) {}

  // Processes marked gone are still listed, which reproduces one that ends after the snapshot was
  // taken.
  Result<std::vector<ProcessEntry>> snapshot() override {
    if (snapshotError_) return fail(win32Error(snapshotError_, ""));
    std::vector<ProcessEntry> out;
    for (const auto& p : procs_) out.push_back({p.pid, p.exe});
    return out;
  }
  // This and the other "not used" methods return an error, so a checkClosed that came to depend on
  // one would receive a failure instead of made-up data.
  Result<uint32_t> sessionOf(uint32_t) override { return fail(Error::make("not used")); }
  // The pid doubles as the handle, which lets imagePath and close convert it back. A pid enters
  // open_ only on success, so a failed open leaves nothing to close.
  Result<ProcessHandle> open(uint32_t pid) override {
    const Proc& p = find(pid);
    if (p.gone) return fail(errors::kProcessGone);
    if (p.openError) return fail(win32Error(p.openError, ""));
    open_.insert(pid);
    return pid;
  }
  Result<std::string> imagePath(ProcessHandle h) override {
    const Proc& p = find(static_cast<uint32_t>(h));
    if (p.imageError) return fail(win32Error(p.imageError, ""));
    return p.path;
  }
  Result<uint64_t> creation(ProcessHandle) override { return fail(Error::make("not used")); }
  Result<uint32_t> processId(ProcessHandle) override { return fail(Error::make("not used")); }
  Result<bool> ended(ProcessHandle) override { return fail(Error::make("not used")); }
  Result<uint32_t> exitCode(ProcessHandle) override { return fail(Error::make("not used")); }
  void close(ProcessHandle h) override { open_.erase(static_cast<uint32_t>(h)); }

  // Pids opened and not yet closed. Tests expect it to be empty after checkClosed, whatever the
  // outcome.
  std::set<uint32_t> open_;

 private:
  // An unknown pid falls back to the first process, so procs_ must not be empty when this is
  // called. The case built with no processes fails at the snapshot, before any lookup.
  const Proc& find(uint32_t pid) {
    for (const auto& p : procs_) {
      if (p.pid == pid) return p;
    }
    return procs_.front();
  }
  std::vector<Proc> procs_;
  long snapshotError_;
};

constexpr const char* kInstall = "C:\\Juegos\\Nimbaroca";

TEST(CheckClosed, OnlyGameProcessesRunningFromTheInstallationCount) {
  struct Case {
    const char* name;
    ClosedTable::Proc proc;
    bool blocks;
  };
  // Blocking takes both a game executable name and an image path inside the installation. Paths
  // match regardless of letter case, slash direction or a "." part. The match must end at a folder
  // boundary: "C:\Juegos\Nimbaroca" is a textual prefix of "C:\Juegos\Nimbaroca2\Nimbaroca.exe",
  // yet that process does not count.
  const Case cases[] = {
      {"client of the installation", {1, "Nimbaroca.exe", "C:\\Juegos\\Nimbaroca\\Nimbaroca.exe"}, true},
      {"client of a release folder below",
       {1, "Nimbaroca.exe", "C:\\Juegos\\Nimbaroca\\releases\\7\\Nimbaroca.exe"},
       true},
      {"companion in other case", {1, "ZELK.DQA", "c:/juegos/NIMBAROCA/zormel/./zelk.dqa"}, true},
      {"companion driver", {1, "tessdrv.exe", "C:\\Juegos\\Nimbaroca\\zormel\\tessdrv.exe"}, true},
      {"client of another installation", {1, "Nimbaroca.exe", "D:\\Otro\\Nimbaroca.exe"}, false},
      {"sibling folder extending the name", {1, "Nimbaroca.exe", "C:\\Juegos\\Nimbaroca2\\Nimbaroca.exe"}, false},
      {"other program in the folder", {1, "notepad.exe", "C:\\Juegos\\Nimbaroca\\notepad.exe"}, false},
      {"process gone before it was opened", {1, "Nimbaroca.exe", kInstall, 0, 0, true}, false},
  };
  for (const Case& c : cases) {
    // An unrelated process comes first, so the check has to go past it to reach the one under
    // test.
    ClosedTable table({{9, "explorer.exe", "C:\\Windows\\explorer.exe"}, c.proc});
    Error err = checkClosed(table, kInstall);
    if (c.blocks) {
      EXPECT_EQ(err, errors::kCloseGame) << c.name;
    } else {
      EXPECT_FALSE(err) << c.name << ": " << err.text();
    }
    EXPECT_THAT(table.open_, IsEmpty()) << c.name;
  }
}

TEST(CheckClosed, AnInstallationAtAVolumeRootCoversTheWholeVolume) {
  struct Case {
    const char* install;
    const char* image;
    bool blocks;
  };
  // These installation paths already end in a separator. Adding another before comparing would
  // turn "X:\" into a prefix that "X:\Nimbaroca.exe" does not start with, while ignoring the
  // boundary would let "share" match "share2".
  const Case cases[] = {
      {"X:\\", "X:\\Nimbaroca.exe", true},
      {"X:\\", "x:\\juego\\zormel\\zelk.dqa", true},
      {"X:/", "X:\\Nimbaroca.exe", true},
      {"X:\\", "Y:\\Nimbaroca.exe", false},
      {"\\\\server\\share\\", "\\\\server\\share\\juego\\Nimbaroca.exe", true},
      {"\\\\server\\share\\", "\\\\server\\share2\\Nimbaroca.exe", false},
      {"X:\\Juegos\\", "X:\\Juegos\\Nimbaroca.exe", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.install) + " " + c.image);
    // Both processes share one image path, so a non-blocking row requires that neither of them
    // counts.
    ClosedTable table({{1, "Nimbaroca.exe", c.image}, {2, "zelk.dqa", c.image}});
    Error err = checkClosed(table, c.install);
    if (c.blocks) {
      EXPECT_EQ(err, errors::kCloseGame);
    } else {
      EXPECT_FALSE(err) << err.text();
    }
    EXPECT_THAT(table.open_, IsEmpty());
  }
}

// A process that might be the game but cannot be examined must stop the launcher. The error
// differs from kCloseGame, because it is not known that the game is running.
TEST(CheckClosed, FailsClosedWhenAProcessCannotBeExamined) {
  struct Case {
    const char* name;
    ClosedTable table;
    std::string text;
  };
  // Not const, since checkClosed works through the table's non-const methods. A snapshot failure
  // is expected to keep its own system error text, while open and path failures get a fixed
  // message.
  Case cases[] = {
      {"open refused", ClosedTable({{1, "zelk.dqa", "", 5}}), "no se puede comprobar cierre de juego/Orvel"},
      {"path unreadable", ClosedTable({{1, "tessdrv.exe", "", 0, 5}}), "no se puede comprobar ruta de juego/Orvel"},
      {"snapshot failed", ClosedTable({}, 5), win32Error(5, "").text()},
  };
  for (Case& c : cases) {
    Error err = checkClosed(c.table, kInstall);
    EXPECT_EQ(err.text(), c.text) << c.name;
    EXPECT_FALSE(is(err, errors::kCloseGame)) << c.name;
    EXPECT_THAT(c.table.open_, IsEmpty()) << c.name;
  }
}

}  // namespace
}  // namespace alpha
