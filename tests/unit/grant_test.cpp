/*
 * Reads a typed grant line through the code in launcher/grant.h: first the line reader alone, then
 * readGrant with its prompts, attempts and time limit, then receiveGrant over real pipes. The
 * input is either a fixed string that then ends, or bytes the test hands to a reader blocked on
 * another thread; the output double records what was written, and the sequence of prompts and
 * notices in it tells how many attempts were used. Timed tests step a ManualClock, so they must
 * first wait until the timer is set and the reader is blocked, or the step could come too early.
 */
#include "launcher/grant.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace alpha {
namespace {

using namespace std::chrono_literals;

// The line feed is added here because the output is compared as a whole, byte for byte; the
// constants themselves come without it.
const std::string kPrompt = std::string(kGrantPrompt) + "\n";
const std::string kNotice = std::string(kGrantInvalidNotice) + "\n";

std::string text(const Bytes& b) { return std::string(asText(b)); }

// Bytes given up front, then end of input (or a read error, when asked).
class ScriptInput final : public GrantInput {
 public:
  explicit ScriptInput(std::string data, bool errorAtEnd = false) : data_(std::move(data)), error_(errorAtEnd) {}
  Result<std::size_t> read(std::span<uint8_t> buf) override {
    // Zero bytes mean end of input. Once the data is used up, further reads keep giving the same
    // end or the same error.
    if (pos_ == data_.size()) {
      if (error_) return fail(Error::make("read failed"));
      return 0;
    }
    // Hands over as much as buf can hold, so consumed() shows how far the caller really asked. A
    // caller that read in blocks would take bytes past the line feed, and the checks on consumed()
    // would fail.
    std::size_t n = std::min(buf.size(), data_.size() - pos_);
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    return n;
  }
  std::size_t consumed() const { return pos_; }

 private:
  std::string data_;
  bool error_;
  std::size_t pos_ = 0;
};

// Bytes the test hands over while the reader waits, as a player typing would.
class TypedInput final : public GrantInput {
 public:
  Result<std::size_t> read(std::span<uint8_t> buf) override {
    std::unique_lock lock(mu_);
    // Counted and announced under the same lock that wait() gives up, so waitBlocked cannot see
    // the count before this reader is really waiting.
    ++blocked_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !pending_.empty() || closed_; });
    --blocked_;
    // Bytes still pending go out before the end of input: close() ends the reading only when the
    // queue is empty.
    if (pending_.empty()) return 0;
    // One byte a call, whatever the size of buf, which must not be empty.
    buf[0] = pending_.front();
    pending_.pop_front();
    return 1;
  }
  void lineDiscarded(std::span<const uint8_t> wiped) override {
    std::lock_guard lock(mu_);
    // Copies the bytes as they stand during the call, so the test sees whether they had been
    // zeroed before the line was reported.
    discarded_.emplace_back(wiped.begin(), wiped.end());
    cv_.notify_all();
  }

  void type(std::string_view s) {
    std::lock_guard lock(mu_);
    pending_.insert(pending_.end(), s.begin(), s.end());
    cv_.notify_all();
  }
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  // Waits until a reader is blocked with nothing left to read.
  void waitBlocked() {
    std::unique_lock lock(mu_);
    // Both halves are needed. After type() the reader still counts as blocked until it wakes, and
    // without the check on pending_ such a reader would pass for an idle one.
    cv_.wait(lock, [&] { return blocked_ > 0 && pending_.empty(); });
  }
  Bytes waitDiscarded() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !discarded_.empty(); });
    return discarded_.front();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<uint8_t> pending_;
  bool closed_ = false;
  int blocked_ = 0;
  std::vector<Bytes> discarded_;
};

// Written by the thread that runs readGrant and read by the test's thread, so the text is touched
// under the mutex and text() returns a copy.
class MemoryOutput final : public GrantOutput {
 public:
  void write(std::string_view s) override {
    std::lock_guard lock(mu_);
    text_ += s;
    cv_.notify_all();
  }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  // n counts from the start of the output, not from this call: after one refused line the test
  // waits for 2, after two for 3.
  void waitPrompts(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count(kPrompt) >= n; });
  }

 private:
  // The caller must hold mu_. Taking it here would lock it twice, since waitPrompts calls this
  // from inside its wait.
  std::size_t count(const std::string& what) const {
    std::size_t n = 0;
    for (auto p = text_.find(what); p != std::string::npos; p = text_.find(what, p + 1)) ++n;
    return n;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

// Digits, so that in the line tests the length decides and not the character.
std::string repeat(std::size_t n) { return std::string(n, '7'); }

TEST(GrantLine, ReadsOneLine) {
  struct Case {
    std::string input;
    std::optional<std::string> line;  // nullopt: expect the error
    Error err;
  };
  // The limit of 64 bytes includes the line ending. 63 digits and a line feed make 64 and pass; 63
  // digits with "\r\n" make 65 and fail, though the line itself would be no longer. 64 bytes
  // without a line feed are too long, not incomplete.
  const std::vector<Case> cases = {
      {"123\r\n", "123", nullptr},
      {"123 \n", "123 ", nullptr},  // kept, so the syntax check refuses it
      {"\n", "", nullptr},
      {"\r\n", "", nullptr},
      {"1\r2\r\r\n", "1\r2\r", nullptr},  // only the carriage return before the line feed goes
      {repeat(63) + "\n", repeat(63), nullptr},
      {repeat(64) + "\n", std::nullopt, errors::kGrantTooLong},
      {repeat(63) + "\r\n", std::nullopt, errors::kGrantTooLong},
      {repeat(200), std::nullopt, errors::kGrantTooLong},
      {"123", std::nullopt, errors::kGrantIncomplete},
      {"", std::nullopt, errors::kGrantIncomplete},
      {repeat(64), std::nullopt, errors::kGrantTooLong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    ScriptInput in(c.input);
    Result<Bytes> got = grantLine(in);
    if (c.line) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(text(*got), *c.line);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(is(got.error(), c.err)) << got.error().text();
    }
  }

  // A read error in the middle of a line is reported like an early end of input; the reader's own
  // text does not show.
  ScriptInput broken("12", /*errorAtEnd=*/true);
  Result<Bytes> got = grantLine(broken);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "entrada incompleta; pide otro codigo");

  ScriptInput tooLong(repeat(100));
  got = grantLine(tooLong);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "entrada demasiado larga; vuelve a abrir el lanzador");
  // Of the 100 bytes offered, 64 are taken: reading stops at the limit and does not drain the
  // rest.
  EXPECT_EQ(tooLong.consumed(), 64u);
}

TEST(GrantLine, StopsAtTheLineFeed) {
  ScriptInput in("5\n6\n");
  Result<Bytes> first = grantLine(in);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(text(*first), "5");
  // Two bytes, the "5" and its line feed. What follows has to stay in the input, because the next
  // attempt reads from there.
  EXPECT_EQ(in.consumed(), 2u);
  Result<Bytes> second = grantLine(in);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(text(*second), "6");
}

TEST(ReadGrant, ChecksTheSyntax) {
  struct Case {
    std::string line;
    bool valid;
  };
  // Accepted are 1 to 2147483647 in plain decimal, without sign, space or leading zero. 4294967297
  // is 2^32 + 1 and would turn into 1 if it were cut to 32 bits; the 63 digits fit the line but
  // not the range.
  const std::vector<Case> cases = {
      {"1", true},           {"2147483647", true},  {"42", true},           {"0", false},
      {"00", false},         {"01", false},         {"+1", false},          {"-1", false},
      {"2147483648", false}, {"4294967297", false}, {"99999999999", false}, {"", false},
      {" 1", false},         {"1 ", false},         {"12a", false},         {"1\t", false},
      {repeat(63), false},
  };
  ManualClock clock;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    MemoryOutput out;
    // A single attempt, so a refused line ends in the error for too many attempts. With a second
    // one the call would meet the end of the input and report an incomplete line instead.
    Result<Bytes> got = readGrant(std::make_shared<ScriptInput>(c.line + "\n"), out, 1, kGrantTimeLimit, clock);
    if (c.valid) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(text(*got), c.line);
      EXPECT_EQ(out.text(), kPrompt);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), "demasiados intentos de tipeo; pide un codigo nuevo");
      EXPECT_EQ(out.text(), kPrompt + kNotice);
    }
  }
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST(ReadGrant, AttemptsAndErrors) {
  ManualClock clock;
  {
    MemoryOutput out;
    // The valid "77" on the fourth line is not reached: three refusals use up the attempts. The
    // last refusal still writes its notice, but no fourth prompt follows.
    Result<Bytes> got = readGrant(std::make_shared<ScriptInput>("abc\n0\n123 \n77\n"), out, 3, kGrantTimeLimit, clock);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(is(got.error(), errors::kGrantTooManyAttempts));
    EXPECT_EQ(out.text(), kPrompt + kNotice + kPrompt + kNotice + kPrompt + kNotice);
  }
  {
    MemoryOutput out;
    Result<Bytes> got =
        readGrant(std::make_shared<ScriptInput>("abc\n0\n2147483647\r\n"), out, 3, kGrantTimeLimit, clock);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(text(*got), "2147483647");
    EXPECT_EQ(out.text(), kPrompt + kNotice + kPrompt + kNotice + kPrompt);
  }
  // A line that ends without a line feed ends the call at once: no further attempt.
  for (int attempts : {1, 3}) {
    MemoryOutput out;
    Result<Bytes> got = readGrant(std::make_shared<ScriptInput>("123"), out, attempts, kGrantTimeLimit, clock);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), "entrada incompleta; pide otro codigo");
    EXPECT_EQ(out.text(), kPrompt);
  }
  {
    MemoryOutput out;
    // A line that is too long ends the call with two attempts left. Reading stopped 64 bytes into
    // it, so another attempt would take the remaining digits for a new line.
    Result<Bytes> got = readGrant(std::make_shared<ScriptInput>(repeat(70) + "\n"), out, 3, kGrantTimeLimit, clock);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(is(got.error(), errors::kGrantTooLong));
    EXPECT_EQ(out.text(), kPrompt);
  }
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

// Runs readGrant on a thread of its own, as the launcher's caller waits on its own.
struct Call {
  // Shared, because after a timeout the reader can still be waiting on this input when readGrant
  // has already returned.
  std::shared_ptr<TypedInput> in = std::make_shared<TypedInput>();
  MemoryOutput out;
  // Written by the thread and read after join(), which orders the two. While the thread runs, the
  // test may look at done, which is atomic, but not at this.
  std::optional<Result<Bytes>> result;
  std::atomic<bool> done{false};
  std::thread thread;

  Call(ManualClock& clock, int attempts) {
    // Started in the constructor's body, when the members it uses are already built. It keeps a
    // reference to clock, so the clock must be declared before the Call and outlive it.
    thread = std::thread([this, &clock, attempts] {
      result = readGrant(in, out, attempts, kGrantTimeLimit, clock);
      done = true;
    });
  }
  ~Call() {
    // Closing comes first. If a test stops early, readGrant still waits for a line or for a clock
    // that no longer moves, and join() would hang.
    in->close();
    if (thread.joinable()) thread.join();
  }
  Result<Bytes> finish() {
    // May be called once: a second join() on the same thread throws. The destructor copes, since
    // it checks joinable().
    thread.join();
    return *result;
  }
};

TEST(ReadGrant, TimeLimitCoversAllAttempts) {
  ManualClock clock;
  Call call(clock, 3);
  ASSERT_TRUE(clock.waitForTimers(1));

  call.in->waitBlocked();
  clock.advance(20s);
  call.in->type("abc\n");
  call.out.waitPrompts(2);
  call.in->waitBlocked();
  clock.advance(20s);
  call.in->type("0\n");
  call.out.waitPrompts(3);
  call.in->waitBlocked();
  clock.advance(4s);  // 44 s since the first prompt: still waiting
  EXPECT_FALSE(call.done);
  // Now 20 + 20 + 4 + 2 = 46 s after the first prompt, which is past the limit. A timer restarted
  // at the third prompt would have run for just 6 s and not fired.
  clock.advance(2s);

  Result<Bytes> got = call.finish();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "tiempo agotado; pide otro codigo y abre de nuevo el lanzador");
  EXPECT_EQ(call.out.text(), kPrompt + kNotice + kPrompt + kNotice + kPrompt);
  EXPECT_EQ(clock.pendingTimers(), 0u);

  // The reader left behind finishes its line later and zeroes it instead of handing it over.
  call.in->type("123\n");
  // Three zeros for the three digits: the line feed is not part of the line.
  EXPECT_EQ(call.in->waitDiscarded(), Bytes(3, 0));
  EXPECT_EQ(call.out.text(), kPrompt + kNotice + kPrompt + kNotice + kPrompt);
}

TEST(ReadGrant, LineInTimeStopsTheTimer) {
  ManualClock clock;
  Call call(clock, 3);
  ASSERT_TRUE(clock.waitForTimers(1));
  call.in->waitBlocked();
  clock.advance(44s);
  call.in->type("987654321\r\n");
  Result<Bytes> got = call.finish();
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(text(*got), "987654321");
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

#ifndef _WIN32

// The host's receiveGrant over the real standard streams, here pipes.
class StdStreams {
 public:
  // The whole input goes into the pipe before anyone reads it, so it must fit the pipe's buffer or
  // write() would block. Closing the write end gives the reader an end of input after the text.
  explicit StdStreams(const std::string& input) {
    int in[2], out[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    EXPECT_EQ(write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    close(in[1]);
    // Test output still in the buffer has to leave before descriptor 1 is swapped, or it would
    // land in the pipe and spoil the comparison.
    std::fflush(stdout);
    savedIn_ = dup(STDIN_FILENO);
    savedOut_ = dup(STDOUT_FILENO);
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    close(in[0]);
    close(out[1]);
    outRead_ = out[0];
  }
  // Puts the streams back and returns what was written to standard output.
  std::string finish() {
    dup2(savedIn_, STDIN_FILENO);
    // This closes the last write end of the output pipe, since the constructor closed out[1] after
    // copying it. Were one left open, the read loop below would wait forever instead of seeing the
    // end.
    dup2(savedOut_, STDOUT_FILENO);
    close(savedIn_);
    close(savedOut_);
    std::string text;
    char buf[512];
    for (ssize_t n; (n = read(outRead_, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    close(outRead_);
    return text;
  }

 private:
  int savedIn_ = -1, savedOut_ = -1, outRead_ = -1;
};

TEST(ReceiveGrant, StandardStreamsOnHost) {
  {
    StdStreams streams("31337\r\n");
    ManualClock clock;  // the time limit never runs out here
    Result<Bytes> got = receiveGrant(true, clock);
    // The streams are put back before the assertions, so that their messages reach the real
    // standard output.
    EXPECT_EQ(streams.finish(), kPrompt);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(text(*got), "31337");
  }
  {
    StdStreams streams("abc\n31337\n");
    ManualClock clock;  // the time limit never runs out here
    Result<Bytes> got = receiveGrant(true, clock);
    // receiveGrant gives one attempt: the valid second line does not help after "abc".
    EXPECT_EQ(streams.finish(), kPrompt + kNotice);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(is(got.error(), errors::kGrantTooManyAttempts));
  }
  {
    StdStreams streams("31337\n");
    ManualClock clock;  // the time limit never runs out here
    Result<Bytes> got = receiveGrant(false, clock);
    EXPECT_EQ(streams.finish(), "");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), "entrada de consola no disponible");
  }
}

#endif

}  // namespace
}  // namespace alpha
