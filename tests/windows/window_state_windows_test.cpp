// The test variant of the launcher showing its window alone ("--window-state NAME"), as
// a separate process with its manifest: the window comes up even when the process is
// started with a hidden-window request, and closing it ends the process normally.
// (Wine's first ShowWindow does not follow a hidden start request as Windows' does, so
// under Wine the hidden start shows that the request does no harm; on Windows it also
// catches a window left hidden.)
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/windows_test.h"

namespace alpha {
namespace {

namespace fs = std::filesystem;

fs::path launcher() { return testing::testProgramPath().parent_path() / L"NimbarocaAlphaTest.exe"; }

struct Started {
  PROCESS_INFORMATION pi{};
  bool ok = false;
  bool finished = false;
  // A launcher left running by a failed check would hold the test's output open, and
  // ctest would wait for it until its time limit.
  ~Started() {
    if (ok && !finished) {
      TerminateProcess(pi.hProcess, 1);
      CloseHandle(pi.hThread);
      CloseHandle(pi.hProcess);
    }
  }
};

Started start(const std::wstring& args, WORD show) {
  Started s;
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = show;
  std::wstring cmd = L"\"" + launcher().wstring() + L"\" " + args;
  s.ok = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &s.pi) != 0;
  return s;
}

DWORD finish(Started& s) {
  WaitForSingleObject(s.pi.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(s.pi.hProcess, &code);
  CloseHandle(s.pi.hThread);
  CloseHandle(s.pi.hProcess);
  s.finished = true;
  return code;
}

struct Found {
  DWORD pid;
  HWND hwnd;
};

BOOL CALLBACK findTopLevel(HWND hwnd, LPARAM lp) {
  auto* f = reinterpret_cast<Found*>(lp);
  DWORD pid = 0;
  GetWindowThreadProcessId(hwnd, &pid);
  wchar_t cls[64];
  if (pid == f->pid && GetClassNameW(hwnd, cls, 64) > 0 && std::wstring(cls) == L"NimbarocaAlphaWindow") {
    f->hwnd = hwnd;
    return FALSE;
  }
  return TRUE;
}

HWND windowOf(DWORD pid) {
  Found f{pid, nullptr};
  EnumWindows(findTopLevel, reinterpret_cast<LPARAM>(&f));
  return f.hwnd;
}

// The launcher's window once it is shown; null when the process ends first. Wine's
// WaitForInputIdle may answer at the process's first idle moment, before the window
// exists, so the window is looked for until it is there and visible. The limit only
// keeps a broken launcher from hanging the test.
HWND shownWindowOf(const Started& s) {
  for (int i = 0; i < 12000; ++i) {
    HWND hwnd = windowOf(s.pi.dwProcessId);
    if (hwnd != nullptr && IsWindowVisible(hwnd)) return hwnd;
    if (WaitForSingleObject(s.pi.hProcess, 10) == WAIT_OBJECT_0) return nullptr;
  }
  return windowOf(s.pi.dwProcessId);
}

TEST(WindowState, AHiddenStartStillShowsTheWindow) {
  for (WORD show : {WORD(SW_HIDE), WORD(SW_SHOWNORMAL)}) {
    SCOPED_TRACE(show);
    Started s = start(L"--window-state credentials", show);
    ASSERT_TRUE(s.ok) << GetLastError();
    ASSERT_EQ(WaitForInputIdle(s.pi.hProcess, INFINITE), 0u);
    HWND hwnd = shownWindowOf(s);
    ASSERT_NE(hwnd, nullptr);
    EXPECT_TRUE(IsWindowVisible(hwnd));
    PostMessageW(hwnd, WM_CLOSE, 0, 0);
    EXPECT_EQ(finish(s), 0u);
  }
}

TEST(WindowState, AnUnknownStateIsRefused) {
  Started s = start(L"--window-state nada", SW_SHOWNORMAL);
  ASSERT_TRUE(s.ok) << GetLastError();
  EXPECT_EQ(finish(s), 2u);
}

}  // namespace
}  // namespace alpha
