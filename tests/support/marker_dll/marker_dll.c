/* A library that only reports that it was loaded: the tests copy it beside a program
   under the name of a system library ("winhttp.dll", "version.dll"...). When a process
   loads it, its entry writes "<its own file name>.marker" beside it, holding the path of
   the program that loaded it. It exports nothing, so a program that really calls into
   the library it stands for would fail; the tests only ask whether it was loaded. */
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID reserved) {
  (void)reserved;
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  wchar_t path[MAX_PATH + 16];
  DWORD n = GetModuleFileNameW(self, path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return TRUE;
  lstrcpyW(path + n, L".marker");
  HANDLE h = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, NULL);
  if (h == INVALID_HANDLE_VALUE) return TRUE;
  wchar_t program[MAX_PATH];
  DWORD len = GetModuleFileNameW(NULL, program, MAX_PATH);
  char text[4 * MAX_PATH + 2];
  int bytes = WideCharToMultiByte(CP_UTF8, 0, program, (int)len, text, (int)sizeof text - 2, NULL, NULL);
  if (bytes < 0) bytes = 0;
  text[bytes++] = '\n';
  DWORD written = 0;
  WriteFile(h, text, (DWORD)bytes, &written, NULL);
  CloseHandle(h);
  return TRUE;
}
