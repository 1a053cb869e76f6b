// Launch parameters carry the grant, and must not stay in freed memory for the whole
// game session. This program replaces the global operator delete: while a secret is
// armed, every block freed through it is searched for the secret's UTF-16 and UTF-8
// bytes before it goes back to the allocator. (Blocks the system frees with its own
// heap functions, inside the shell call for instance, are the system's and not seen.)
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <string_view>

#include "launcher/main.h"
#include "base/wide.h"
#include "support/stub_game/stub_control.h"
#include "support/temp_dir.h"

namespace {

// The armed secret, in both encodings; fixed storage, since the hook must not allocate.
constexpr std::size_t kMaxSecret = 256;
char g_utf8[kMaxSecret];
std::size_t g_utf8Size = 0;
char g_utf16[2 * kMaxSecret];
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

void inspect(void* p, std::size_t size) {
  if (p == nullptr || !g_armed.load()) return;
  const char* block = static_cast<const char*>(p);
  if (holds(block, size, g_utf16, g_utf16Size) || holds(block, size, g_utf8, g_utf8Size)) g_found.fetch_add(1);
}

// operator new comes from malloc, so the C runtime knows each block's size.
void release(void* p) {
  if (p != nullptr) inspect(p, _msize(p));
  std::free(p);
}

// Arms the hook with an ASCII secret (its UTF-16 form is each byte followed by a zero)
// for the life of the object; found() counts the freed blocks that held it.
class SecretWatch {
 public:
  explicit SecretWatch(std::string_view secret) {
    g_utf8Size = secret.size() < kMaxSecret ? secret.size() : kMaxSecret;
    std::memcpy(g_utf8, secret.data(), g_utf8Size);
    for (std::size_t i = 0; i < g_utf8Size; ++i) {
      g_utf16[2 * i] = g_utf8[i];
      g_utf16[2 * i + 1] = 0;
    }
    g_utf16Size = 2 * g_utf8Size;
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

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The parameters of a grant launch; a literal, so the test itself frees no copy.
constexpr std::string_view kParams = "771199553311884422 0 alpha:127.0.0.1";

TEST(FreedSecrets, TheHookSeesAnUnzeroedCopy) {
  // Without this the tests below would pass with a hook that never looks.
  SecretWatch watch(kParams);
  { std::u16string copy(kParams.begin(), kParams.end()); }
  { std::string copy(kParams); }
  EXPECT_EQ(watch.found(), 2);
}

TEST(FreedSecrets, WideLeavesNoCopyOnceItsResultIsZeroed) {
  SecretWatch watch(kParams);
  for (int i = 0; i < 3; ++i) {
    auto w = wide(kParams);
    ASSERT_TRUE(w);
    ASSERT_EQ(w->size(), kParams.size());
    SecureZeroMemory(w->data(), w->size() * sizeof(wchar_t));
  }
  EXPECT_EQ(watch.found(), 0);
}

TEST(FreedSecrets, LaunchLeavesNoCopyOfItsParameters) {
  testing::TempDir dir;
  const fs::path game = dir.path() / "game";
  const fs::path client = testing::installStub(game, {});
  const std::string clientPath = client.string();
  const std::string gameDir = game.string();

  int found = 0;
  {
    SecretWatch watch(kParams);
    auto handle = launch(platform::systemEnv(), clientPath, gameDir, kParams);
    ASSERT_TRUE(handle) << handle.error().text();
    found = watch.found();
    HANDLE h = reinterpret_cast<HANDLE>(*handle);
    EXPECT_EQ(WaitForSingleObject(h, 60000), WAIT_OBJECT_0);
    CloseHandle(h);
  }
  EXPECT_EQ(found, 0);
  auto stub = testing::stubLog(game);
  ASSERT_FALSE(stub.empty());
  EXPECT_THAT(stub[0], HasSubstr(std::string("args=") + std::string(kParams)));
}

}  // namespace
}  // namespace alpha
