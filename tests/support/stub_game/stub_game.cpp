// A stand-in for the game client in the Windows tests; the tests copy it into a game
// folder as "Nimbaroca.exe". It is told what to do by "stub.txt" beside it: line N
// (counting from 0) is the instruction for the N-th copy in a chain, read from the
// environment variable ALPHA_STUB_STEP (0 when unset). An instruction is a list of
// words run in this order:
//   wait=NAME   wait until a file NAME exists beside the executable
//   sleep=MS    sleep MS milliseconds
//   spawn       start the next copy (same command line, step + 1) and do not wait for it
//   exit=CODE   exit code (default 0)
// A missing file or line means: exit 0 at once. Every copy appends to "stub-log.txt"
// beside it "start step=N pid=P args=ARGS" when it starts, "spawn step=N pid=P child=C"
// after starting the next copy and "exit step=N pid=P code=C" just before it ends.
#include <windows.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::wstring g_dir;

std::string utf8(const std::wstring& s) {
  if (s.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring wide(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

void record(const std::string& line) {
  HANDLE h = CreateFileW((g_dir + L"\\stub-log.txt").c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  std::string text = line + "\n";
  DWORD written = 0;
  WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(h);
}

std::string instruction(int step) {
  HANDLE h = CreateFileW((g_dir + L"\\stub.txt").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {};
  std::string data;
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) data.append(buf, n);
  CloseHandle(h);
  size_t start = 0;
  for (int i = 0; start <= data.size(); ++i) {
    size_t end = data.find('\n', start);
    if (end == std::string::npos) end = data.size();
    if (i == step) return data.substr(start, end - start);
    start = end + 1;
  }
  return {};
}

std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r')) ++i;
    size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\r') ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// The command line after the program name, as the program received it.
const wchar_t* argumentsOf(const wchar_t* cmd) {
  if (*cmd == L'"') {
    ++cmd;
    while (*cmd && *cmd != L'"') ++cmd;
    if (*cmd) ++cmd;
  } else {
    while (*cmd && *cmd != L' ' && *cmd != L'\t') ++cmd;
  }
  while (*cmd == L' ' || *cmd == L'\t') ++cmd;
  return cmd;
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  wchar_t self[32768];
  DWORD len = GetModuleFileNameW(nullptr, self, 32768);
  if (len == 0 || len >= 32768) return 97;
  g_dir.assign(self, len);
  g_dir.resize(g_dir.find_last_of(L"\\/"));

  int step = 0;
  wchar_t stepText[32];
  if (GetEnvironmentVariableW(L"ALPHA_STUB_STEP", stepText, 32) > 0) step = _wtoi(stepText);
  const std::string who = "step=" + std::to_string(step) + " pid=" + std::to_string(GetCurrentProcessId());
  record("start " + who + " args=" + utf8(argumentsOf(GetCommandLineW())));

  UINT code = 0;
  for (const std::string& word : words(instruction(step))) {
    if (word.rfind("wait=", 0) == 0) {
      std::wstring file = g_dir + L"\\" + wide(word.substr(5));
      while (GetFileAttributesW(file.c_str()) == INVALID_FILE_ATTRIBUTES) Sleep(10);
    } else if (word.rfind("sleep=", 0) == 0) {
      Sleep(static_cast<DWORD>(std::strtoul(word.c_str() + 6, nullptr, 10)));
    } else if (word == "spawn") {
      SetEnvironmentVariableW(L"ALPHA_STUB_STEP", std::to_wstring(step + 1).c_str());
      std::wstring cmd = GetCommandLineW();
      STARTUPINFOW si{};
      si.cb = sizeof si;
      PROCESS_INFORMATION pi{};
      if (!CreateProcessW(self, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, g_dir.c_str(), &si, &pi)) {
        record("spawn-failed " + who + " error=" + std::to_string(GetLastError()));
        return 98;
      }
      record("spawn " + who + " child=" + std::to_string(pi.dwProcessId));
      CloseHandle(pi.hThread);
      CloseHandle(pi.hProcess);
    } else if (word.rfind("exit=", 0) == 0) {
      code = static_cast<UINT>(std::strtoul(word.c_str() + 5, nullptr, 10));
    }
  }
  record("exit " + who + " code=" + std::to_string(code));
  return static_cast<int>(code);
}
