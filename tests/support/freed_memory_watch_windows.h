// A test program that links freed_memory_watch_windows.cpp replaces the global operator
// delete: while a SecretWatch is alive, every block freed through it is searched for the
// secret's UTF-16 and UTF-8 bytes before it goes back to the allocator. Blocks the
// system frees with its own heap functions (inside a shell call, the text an edit
// control keeps) are the system's and not seen here.
//
// Linked into the programs that watch for secrets only, never into the shared test
// library: a library member that defines operator delete would be pulled into every
// program that frees memory.
#pragma once

#include <string_view>

namespace alpha::testing {

// Arms the hook for the life of the object; one at a time. Both encodings are made
// before arming, so the hook itself never allocates.
class SecretWatch {
 public:
  // An ASCII secret: its UTF-16 form is each byte followed by a zero.
  explicit SecretWatch(std::string_view ascii);
  explicit SecretWatch(std::wstring_view utf16);
  ~SecretWatch();
  SecretWatch(const SecretWatch&) = delete;
  SecretWatch& operator=(const SecretWatch&) = delete;

  // The freed blocks that held the secret so far.
  int found() const;
};

}  // namespace alpha::testing
