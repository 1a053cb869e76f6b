// readControl reads the password field: no copy of the typed text may be left in freed
// memory beside the one it returns. This program replaces the global operator delete:
// while a secret is armed, every block freed through it is searched for the secret's
// UTF-16 and UTF-8 bytes before it goes back to the allocator. (The edit control keeps
// its text in the system's own heap, which is not ours to wipe and is not seen here.)
#include <windows.h>

#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "launcher/window_windows.h"

namespace {

constexpr std::size_t kMaxSecret = 512;
char g_utf8[kMaxSecret];
std::size_t g_utf8Size = 0;
char g_utf16[kMaxSecret];
std::size_t g_utf16Size = 0;
std::atomic<bool> g_armed{false};
std::atomic<int> g_found{0};

bool holds(const char* block, std::size_t size, const char* pattern, std::size_t n) {
  if (n == 0 || size < n) return false;
  for (std::size_t i = 0; i + n <= size; ++i) {
    if (block[i] == pattern[0] && std::memcmp(block + i, pattern, n) == 0) return true;
  }
  return false;
}

void release(void* p) {
  if (p != nullptr && g_armed.load()) {
    const char* block = static_cast<const char*>(p);
    const std::size_t size = _msize(p);
    if (holds(block, size, g_utf16, g_utf16Size) || holds(block, size, g_utf8, g_utf8Size)) g_found.fetch_add(1);
  }
  std::free(p);
}

// Arms the hook with a secret (both encodings are made before arming) for the life of
// the object; found() counts the freed blocks that held it.
class SecretWatch {
 public:
  explicit SecretWatch(const wchar_t* secret) {
    const int units = static_cast<int>(wcslen(secret));
    g_utf16Size = static_cast<std::size_t>(units) * 2;
    std::memcpy(g_utf16, secret, g_utf16Size);
    g_utf8Size = static_cast<std::size_t>(
        WideCharToMultiByte(CP_UTF8, 0, secret, units, g_utf8, static_cast<int>(kMaxSecret), nullptr, nullptr));
    g_found.store(0);
    g_armed.store(true);
  }
  ~SecretWatch() { g_armed.store(false); }
  int found() const { return g_found.load(); }
};

}  // namespace

void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }

namespace alpha {
namespace {

// Long enough to live on the heap in any string, with letters that take two UTF-8
// bytes: a conversion that grows its buffer as it goes leaves a copy behind.
constexpr const wchar_t* kPassword = L"ñandú-Contraseña-Árbol-ÑÑÑÑÑÑÑÑ-7431";

// A password field of its own, outside any window of the launcher.
class PasswordField : public ::testing::Test {
 protected:
  PasswordField() {
    field = CreateWindowExW(0, L"EDIT", L"", WS_OVERLAPPED | ES_PASSWORD | ES_AUTOHSCROLL, 0, 0, 200, 30, nullptr,
                            nullptr, GetModuleHandleW(nullptr), nullptr);
  }
  ~PasswordField() override { DestroyWindow(field); }
  HWND field = nullptr;
};

TEST_F(PasswordField, TheHookSeesAnUnzeroedBuffer) {
  // Without this the test below would pass with a hook that never looks.
  ASSERT_NE(field, nullptr);
  SetWindowTextW(field, kPassword);
  SecretWatch watch(kPassword);
  {
    std::vector<wchar_t> buf(wcslen(kPassword) + 1);
    GetWindowTextW(field, buf.data(), static_cast<int>(buf.size()));
  }
  EXPECT_EQ(watch.found(), 1);
}

TEST_F(PasswordField, ReadControlLeavesOnlyTheCallersCopy) {
  ASSERT_NE(field, nullptr);
  SetWindowTextW(field, kPassword);
  int found = 0;
  {
    SecretWatch watch(kPassword);
    for (int i = 0; i < 3; ++i) {
      std::string got = readControl(field);
      ASSERT_EQ(got, "ñandú-Contraseña-Árbol-ÑÑÑÑÑÑÑÑ-7431");
      wipe(got);  // the caller's copy: the caller wipes it
    }
    found = watch.found();
  }
  EXPECT_EQ(found, 0);
}

TEST_F(PasswordField, TextsLongerThan512UnitsReadAsEmpty) {
  ASSERT_NE(field, nullptr);
  struct Case {
    const char* name;
    std::wstring text;
    std::string want;
  } cases[] = {
      {"empty", L"", ""},
      {"512 units", std::wstring(512, L'a'), std::string(512, 'a')},
      {"513 units", std::wstring(513, L'a'), ""},
      // A character outside the basic plane takes two units.
      {"511 units and a pair", std::wstring(511, L'a') + L"\U0001D11E", ""},
      {"510 units and a pair", std::wstring(510, L'a') + L"\U0001D11E", std::string(510, 'a') + "\U0001D11E"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(SetWindowTextW(field, c.text.c_str()));
    EXPECT_EQ(readControl(field), c.want);
  }
}

}  // namespace
}  // namespace alpha
