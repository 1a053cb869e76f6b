// readControl reads the password field: no copy of the typed text may be left in freed
// memory beside the one it returns; a submitted sign-in leaves none once it goes. Freed blocks are searched for it by
// the watch of support/freed_memory_watch_windows.h. A cleared field leaves no copy in
// the process's memory either, the control's own buffer included.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/wide.h"
#include "launcher/window_windows.h"
#include "support/freed_memory_watch_windows.h"

namespace alpha {
namespace {

using testing::SecretWatch;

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

// Short passwords live inside the string object itself; moving such a string copies
// the bytes and clears only the first one in the source, so the watch looks for the
// password without its first letter.
struct ShortPassword {
  const char* typed;
  std::string_view tail;
};
constexpr ShortPassword kShortPasswords[] = {{"K7q!z", "7q!z"}, {"Tr0ub4dor", "r0ub4dor"}};

TEST(SecretWatchTail, SeesWhatAMovedFromShortStringLeaves) {
  // Without this the test below would pass with a watch blind to a moved-from string.
  for (const ShortPassword& p : kShortPasswords) {
    SCOPED_TRACE(p.typed);
    SecretWatch watch(p.tail);
    {
      auto* holder = new std::string(p.typed);
      std::string moved = std::move(*holder);
      wipe(moved);
      delete holder;
    }
    EXPECT_EQ(watch.found(), 1);
  }
}

TEST_F(PasswordField, ASubmittedSignInLeavesNoCopyWhenItGoes) {
  ASSERT_NE(field, nullptr);
  HWND user = CreateWindowExW(0, L"EDIT", L"", WS_OVERLAPPED | ES_AUTOHSCROLL, 0, 0, 200, 30, nullptr, nullptr,
                              GetModuleHandleW(nullptr), nullptr);
  ASSERT_NE(user, nullptr);
  ASSERT_TRUE(SetWindowTextW(user, L"pilot"));
  for (const ShortPassword& p : kShortPasswords) {
    SCOPED_TRACE(p.typed);
    auto typed = wide(p.typed);
    ASSERT_TRUE(typed);
    ASSERT_TRUE(SetWindowTextW(field, typed->c_str()));
    SecureZeroMemory(typed->data(), typed->size() * sizeof(wchar_t));
    int found = 0;
    {
      SecretWatch watch(p.tail);
      std::unique_ptr<SignIn> signIn = readSignIn(user, field);
      ASSERT_TRUE(signIn);
      EXPECT_EQ(signIn->user, "pilot");
      EXPECT_EQ(signIn->password, p.typed);
      signIn.reset();
      found = watch.found();
    }
    EXPECT_EQ(found, 0);
  }
  DestroyWindow(user);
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

// The copies of text (UTF-16) in the committed private memory of this process. The text
// to look for is kept with every bit flipped, so the search never finds its own needle.
int copiesInMemory(const std::vector<uint16_t>& flipped) {
  int found = 0;
  const auto matches = [&](const uint16_t* at) {
    for (std::size_t i = 0; i < flipped.size(); ++i) {
      if (static_cast<uint16_t>(~at[i]) != flipped[i]) return false;
    }
    return true;
  };
  SYSTEM_INFO si{};
  GetSystemInfo(&si);
  auto* p = static_cast<char*>(si.lpMinimumApplicationAddress);
  MEMORY_BASIC_INFORMATION mbi{};
  while (p < si.lpMaximumApplicationAddress && VirtualQuery(p, &mbi, sizeof mbi) == sizeof mbi) {
    const DWORD readable = PAGE_READWRITE | PAGE_READONLY | PAGE_WRITECOPY | PAGE_EXECUTE_READWRITE;
    if (mbi.State == MEM_COMMIT && mbi.Type == MEM_PRIVATE && (mbi.Protect & readable) != 0 &&
        (mbi.Protect & PAGE_GUARD) == 0) {
      const auto* begin = static_cast<const uint16_t*>(mbi.BaseAddress);
      const std::size_t units = mbi.RegionSize / sizeof(uint16_t);
      for (std::size_t i = 0; i + flipped.size() <= units; ++i) {
        if (static_cast<uint16_t>(~begin[i]) == flipped[0] && matches(begin + i)) ++found;
      }
    }
    p = static_cast<char*>(mbi.BaseAddress) + mbi.RegionSize;
  }
  return found;
}

TEST_F(PasswordField, AClearedFieldLeavesNoCopyOfItsText) {
  ASSERT_NE(field, nullptr);
  // A password made here, of a shape no other memory holds, and given to the field only.
  std::vector<uint16_t> flipped;
  for (int i = 0; i < 40; ++i) flipped.push_back(static_cast<uint16_t>(~(i % 2 ? 0x00F1 : 0x0051 + i)));
  const auto typeIt = [&] {
    std::wstring typed;
    typed.reserve(512);  // one heap block, never moved, zeroed below
    for (uint16_t u : flipped) typed += static_cast<wchar_t>(static_cast<uint16_t>(~u));
    ASSERT_TRUE(SetWindowTextW(field, typed.c_str()));
    SecureZeroMemory(typed.data(), typed.size() * sizeof(wchar_t));
  };

  // Emptying writes the end of the text over its first letter: the search is for the
  // rest.
  const std::vector<uint16_t> tail(flipped.begin() + 1, flipped.end());

  typeIt();
  EXPECT_GE(copiesInMemory(tail), 1);  // the field's own text
  clearSecretControl(field);
  EXPECT_EQ(GetWindowTextLengthW(field), 0);
  EXPECT_EQ(copiesInMemory(tail), 0);

  // Without this the check above would pass with a search that never finds what an
  // emptied field leaves: emptying alone leaves the text in the field's buffer.
  typeIt();
  ASSERT_TRUE(SetWindowTextW(field, L""));
  EXPECT_GE(copiesInMemory(tail), 1);
}

}  // namespace
}  // namespace alpha
