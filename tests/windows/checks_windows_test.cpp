// Installation checks on Windows: the digest of a real client binary, the prerequisites
// below the folder the "SystemRoot" variable names, and checkClosed over real processes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <windows.h>

#include <cctype>
#include <fstream>
#include <sstream>

#include "base/bytes.h"
#include "base/format.h"
#include "base/logger.h"
#include "crypto/sha256.h"
#include "launcher/checks.h"
#include "launcher/watch.h"
#include "platform/env.h"
#include "support/stub_game/stub_control.h"
#include "support/temp_dir.h"
#include "support/windows_test.h"

namespace alpha {
namespace {

using ::testing::ElementsAre;
using testing::eventually;
using testing::installStub;
using ::testing::IsEmpty;
using testing::releaseStub;
using testing::startStub;
using testing::stubLogHas;
using testing::utf8;

// Hashes the file's bytes as stored: binary mode keeps line-end translation from changing them.
// The hex is put in upper case because the tests compare it as exact text with the log and error
// messages. A file that cannot be opened gives the digest of empty input, not an error.
std::string fileDigest(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string hex = sha256Hex(asBytes(ss.str()));
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return hex;
}

TEST(VerifyGameBinariesWindows, TheStubClientMatchesItsOwnDigestOnly) {
  testing::TempDir dir;
  ManualClock clock;
  LogCapture log(clock);
  auto exe = installStub(dir.path(), {});
  const std::string digest = fileDigest(exe);
  EXPECT_FALSE(verifyGameBinaries(platform::systemEnv(), utf8(dir.path()), digest, ""));
  // Exactly one message may have been logged so far, so an extra line fails the test as well.
  EXPECT_THAT(log.messages(), ElementsAre("cliente SHA256=" + digest + " OK"));

  // nbmods.dll checked against the client's digest: present but different.
  dir.write("nbmods.dll", "otro");
  Error err = verifyGameBinaries(platform::systemEnv(), utf8(dir.path()), digest, digest);
  EXPECT_EQ(err.text(), "nbmods.dll SHA inesperado: " + fileDigest(dir.path() / "nbmods.dll"));
  // A file that is present with the wrong content must stay distinguishable from an absent one.
  EXPECT_FALSE(is(err, errors::kGameFilesMissing));

  // The next call repeats the arguments that passed at first, so only the missing client can
  // explain its error.
  std::filesystem::remove(exe);
  EXPECT_EQ(verifyGameBinaries(platform::systemEnv(), utf8(dir.path()), digest, ""), errors::kGameFilesMissing);
}

// Points "SystemRoot" at a fake tree for one test and puts the real value back.
class SystemRootTest : public ::testing::Test {
 protected:
  SystemRootTest() {
    wchar_t buf[1024];
    DWORD n = GetEnvironmentVariableW(L"SystemRoot", buf, 1024);
    // On success the call returns the length without the terminator; 0 means no value was read,
    // and a result of 1024 or more means it did not fit, so buf is used only in between.
    if (n > 0 && n < 1024) saved_ = std::wstring(buf, n);
    SetEnvironmentVariableW(L"SystemRoot", root_.path().c_str());
  }
  // A null value deletes the variable, so one that was unset before the test is unset again.
  ~SystemRootTest() override { SetEnvironmentVariableW(L"SystemRoot", saved_ ? saved_->c_str() : nullptr); }

  void addAll() {
    const std::string entry = "WinSxS/x86_microsoft.vc80.crt_1fc8b3b9a1e18e3b_8.0.50727.6195_none_d09154e044272b9a/";
    root_.write(entry + "msvcr80.dll", "dll");
    root_.write(entry + "msvcp80.dll", "dll");
    // Twenty files, d3dx9_24 to d3dx9_43, both ends included.
    for (int n = 24; n <= 43; ++n) root_.write(format("SysWOW64/d3dx9_%d.dll", n), "dll");
  }

  testing::TempDir root_;
  std::optional<std::wstring> saved_;
  // Must stay declared before log_, which is initialised from it.
  ManualClock clock_;
  LogCapture log_{clock_};
};

TEST_F(SystemRootTest, AllPresentBelowTheVariable) {
  addAll();
  EXPECT_THAT(prerequisites(platform::systemEnv()), IsEmpty());
  auto msgs = log_.messages();
  // One line for the VC80 pair plus one for each of the 20 d3dx9 files; version n is at index n -
  // 23, so 43 is at 20.
  ASSERT_EQ(msgs.size(), 21u);
  EXPECT_EQ(msgs[0], "prerrequisito VC80 x86 par DLL presente=true (no valida activacion SxS)");
  EXPECT_EQ(msgs[20], "prerrequisito " + utf8(root_.path()) + "\\SysWOW64\\d3dx9_43.dll presente=true");
}

TEST_F(SystemRootTest, MissingItemsBelowTheVariable) {
  addAll();
  // Takes away both runtime DLLs, yet they are reported as a single item, ahead of the DirectX
  // one.
  std::filesystem::remove_all(root_.path() / "WinSxS");
  std::filesystem::remove(root_.path() / "SysWOW64" / "d3dx9_24.dll");
  EXPECT_THAT(prerequisites(platform::systemEnv()),
              ElementsAre("Visual C++ 2005 SP1 x86 (msvcr80/msvcp80). Instalar redistribuible oficial Microsoft; no "
                          "descargar DLLs sueltas.",
                          "DirectX June 2010: falta d3dx9_24.dll. Extraer redistribuible oficial y ejecutar "
                          "DXSETUP.exe."));
}

TEST_F(SystemRootTest, AnUnsetVariable) {
  // The fixture's destructor still restores the saved value afterwards.
  SetEnvironmentVariableW(L"SystemRoot", nullptr);
  EXPECT_THAT(prerequisites(platform::systemEnv()), ElementsAre("SystemRoot ausente; Windows x64 requerido"));
}

TEST(CheckClosedWindows, RefusesOnlyGameProcessesOfThisInstallation) {
  struct Case {
    const char* name;
    const wchar_t* folder;  // below the temporary folder
    const wchar_t* image;
    bool blocks;
  };
  const Case cases[] = {
      {"client of a folder below", L"instalacion\\releases\\7", L"Nimbaroca.exe", true},
      {"companion driver", L"instalacion\\zormel", L"tessdrv.exe", true},
      {"client of a sibling folder extending the name", L"instalacion2", L"Nimbaroca.exe", false},
      {"other program of the installation", L"instalacion", L"otro.exe", false},
  };
  // The third case guards against comparing paths as bare text: "instalacion2" begins with
  // "instalacion" but is another folder. The fourth shows that being inside the installation is
  // not enough without a game image name.
  for (const Case& c : cases) {
    testing::TempDir dir;
    auto folder = dir.path() / c.folder;
    auto exe = installStub(folder, {"wait=release"}, c.image);
    HANDLE h = startStub(exe);
    ASSERT_NE(h, nullptr) << c.name;
    // The stub's start line shows that it is running, and it then waits for "release", so the
    // process is alive while checkClosed looks.
    ASSERT_TRUE(eventually([&] { return stubLogHas(folder, "start step=0"); })) << c.name;
    // A spelling with ".." elements names the same installation.
    Error err =
        checkClosed(platform::systemEnv(), systemProcesses(), utf8(dir.path() / L"instalacion" / L"zormel" / L".."));
    if (c.blocks) {
      EXPECT_EQ(err, errors::kCloseGame) << c.name;
    } else {
      EXPECT_FALSE(err) << c.name << ": " << err.text();
    }
    // The verdicts above are EXPECTs, so a wrong one still reaches this clean-up. The stub has to
    // end before dir goes away, since Windows does not delete the image of a running process.
    releaseStub(folder, "release");
    EXPECT_EQ(WaitForSingleObject(h, 60000), WAIT_OBJECT_0);
    CloseHandle(h);
  }
}

}  // namespace
}  // namespace alpha
