/*
 * Searches blocks for an armed secret as operator delete frees them, and counts those that hold
 * it. A SecretWatch constructor fills both patterns and then calls arm(); release() does the
 * search while the flag is set, and the destructor clears it. The patterns are plain globals that
 * other threads may read without a lock, so they have to be complete before the flag is raised.
 */
#include "support/freed_memory_watch_windows.h"

#include <windows.h>

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// The armed secret, in both encodings; fixed storage, since the hook must not allocate.
constexpr std::size_t kMaxSecret = 512;
char g_utf8[kMaxSecret];
std::size_t g_utf8Size = 0;
char g_utf16[2 * kMaxSecret];
std::size_t g_utf16Size = 0;
std::atomic<bool> g_armed{false};
std::atomic<int> g_found{0};

// An empty pattern matches nothing. The last start tried is size - n: 6 for a block of 10 bytes
// and a pattern of 4.
bool holds(const char* block, std::size_t size, const char* pattern, std::size_t n) {
  if (n == 0 || size < n) return false;
  for (std::size_t i = 0; i + n <= size; ++i) {
    if (block[i] == pattern[0] && std::memcmp(block + i, pattern, n) == 0) return true;
  }
  return false;
}

// operator new comes from malloc, so the C runtime knows each block's size.
void release(void* p) {
  if (p != nullptr && g_armed.load()) {
    const char* block = static_cast<const char*>(p);
    const std::size_t size = _msize(p);
    // A block counts once, even if it holds the secret in both encodings or several times.
    if (holds(block, size, g_utf16, g_utf16Size) || holds(block, size, g_utf8, g_utf8Size)) g_found.fetch_add(1);
  }
  std::free(p);
}

void arm() {
  // Reset before the flag goes up, so a block found right after arming is not lost.
  g_found.store(0);
  g_armed.store(true);
}

}  // namespace

void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }

namespace alpha::testing {

SecretWatch::SecretWatch(std::string_view ascii) {
  // A longer secret is cut to its first 512 bytes, and blocks are then matched by that prefix.
  g_utf8Size = ascii.size() < kMaxSecret ? ascii.size() : kMaxSecret;
  std::memcpy(g_utf8, ascii.data(), g_utf8Size);
  for (std::size_t i = 0; i < g_utf8Size; ++i) {
    g_utf16[2 * i] = g_utf8[i];
    g_utf16[2 * i + 1] = 0;
  }
  g_utf16Size = 2 * g_utf8Size;
  arm();
}

SecretWatch::SecretWatch(std::wstring_view utf16) {
  const std::size_t units = utf16.size() < kMaxSecret ? utf16.size() : kMaxSecret;
  g_utf16Size = units * 2;
  std::memcpy(g_utf16, utf16.data(), g_utf16Size);
  const int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(units), g_utf8,
                                    static_cast<int>(kMaxSecret), nullptr, nullptr);
  g_utf8Size = n > 0 ? static_cast<std::size_t>(n) : 0;
  arm();
}

SecretWatch::~SecretWatch() { g_armed.store(false); }

int SecretWatch::found() const { return g_found.load(); }

}  // namespace alpha::testing
