#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "launcher/grant.h"

namespace alpha {
namespace {

const std::string kPrompt = std::string(kGrantPrompt) + "\n";
const std::string kNotice = std::string(kGrantInvalidNotice) + "\n";

// Puts pipes behind the process's standard input and output for the life of the object:
// the input holds the given bytes and then ends, the output is collected by finish().
class StdPipes {
 public:
  explicit StdPipes(const std::string& input) {
    SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, FALSE};
    HANDLE inWrite = nullptr;
    EXPECT_TRUE(CreatePipe(&inRead_, &inWrite, &sa, 0));
    EXPECT_TRUE(CreatePipe(&outRead_, &outWrite_, &sa, 1 << 16));
    DWORD n = 0;
    EXPECT_TRUE(WriteFile(inWrite, input.data(), static_cast<DWORD>(input.size()), &n, nullptr));
    CloseHandle(inWrite);
    savedIn_ = GetStdHandle(STD_INPUT_HANDLE);
    savedOut_ = GetStdHandle(STD_OUTPUT_HANDLE);
    SetStdHandle(STD_INPUT_HANDLE, inRead_);
    SetStdHandle(STD_OUTPUT_HANDLE, outWrite_);
  }
  ~StdPipes() { restore(); }

  bool stillOpen() const {
    DWORD flags = 0;
    return GetHandleInformation(inRead_, &flags) && GetHandleInformation(outWrite_, &flags);
  }

  // Puts the standard handles back and returns what was written to the output.
  std::string finish() {
    restore();
    std::string text;
    char buf[512];
    DWORD n = 0;
    while (ReadFile(outRead_, buf, sizeof buf, &n, nullptr) && n > 0) text.append(buf, n);
    return text;
  }

 private:
  void restore() {
    if (inRead_ == nullptr) return;
    SetStdHandle(STD_INPUT_HANDLE, savedIn_);
    SetStdHandle(STD_OUTPUT_HANDLE, savedOut_);
    CloseHandle(inRead_);
    CloseHandle(outWrite_);
    inRead_ = nullptr;
  }

  HANDLE inRead_ = nullptr, outRead_ = nullptr, outWrite_ = nullptr;
  HANDLE savedIn_ = nullptr, savedOut_ = nullptr;
};

TEST(ReceiveGrantWindows, StandardInputPath) {
  struct Case {
    std::string input;
    std::string grant;  // empty: expect error
    std::string error;
    std::string output;
  };
  const Case cases[] = {
      {"2147483647\r\n", "2147483647", "", kPrompt},
      {"31337 \r\n", "", "demasiados intentos de tipeo; pide un codigo nuevo", kPrompt + kNotice},
      // A piped input without a line feed: one attempt only, no second prompt.
      {"31337", "", "entrada incompleta; pide otro codigo", kPrompt},
      {std::string(64, '1'), "", "entrada demasiado larga; vuelve a abrir el lanzador", kPrompt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    StdPipes pipes(c.input);
    ManualClock clock;  // the time limit never runs out here
    Result<Bytes> got = receiveGrant(true, clock);
    EXPECT_TRUE(pipes.stillOpen());  // the standard streams are used, never closed
    EXPECT_EQ(pipes.finish(), c.output);
    if (c.grant.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), c.error);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(std::string(asText(*got)), c.grant);
    }
  }
}

}  // namespace
}  // namespace alpha
