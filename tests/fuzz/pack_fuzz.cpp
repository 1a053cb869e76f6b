// Packs: the input is read as a gzip stream holding a tar archive, and again as a bare
// tar archive (mutations of compressed bytes rarely reach the tar headers behind them).
// Every entry is walked and its data read; the readers must never crash, leak or allocate
// by a size field, an entry's data must be exactly its size when it reads to the end, and
// a failure must stay a failure.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "alphaplan/pack_reader.h"
#include "fuzz_support.h"

using namespace alpha;

namespace {

// Inflated bytes read per input: a tiny stream may inflate a thousandfold.
constexpr int64_t kBudget = 4 << 20;

class InputReader final : public Reader {
 public:
  explicit InputReader(std::span<const uint8_t> data) : data_(data) {}
  Result<std::size_t> read(std::span<uint8_t> buf) override {
    // Odd piece sizes, so reads that end inside a header or a block are exercised.
    std::size_t n = std::min({buf.size(), data_.size(), std::size_t(1000)});
    std::copy_n(data_.data(), n, buf.data());
    data_ = data_.subspan(n);
    return n;
  }

 private:
  std::span<const uint8_t> data_;
};

void walk(Reader& src) {
  alphaplan::tarReader tar(src);
  int64_t budget = kBudget;
  uint8_t buf[4096];
  for (;;) {
    auto e = tar.next();
    if (!e) {
      fuzz::require(!tar.next(), "a failed archive keeps failing");
      return;
    }
    if (!*e) {
      auto again = tar.next();
      fuzz::require(again && !*again, "the end stays the end");
      return;
    }
    budget -= 512;  // a header block, so that a stream of empty entries ends too
    if (budget <= 0) return;
    const alphaplan::tarEntry& entry = **e;
    fuzz::require(!entry.Name.empty(), "every entry has a name");
    fuzz::require(entry.Size >= 0, "sizes are not negative");
    int64_t got = 0;
    for (;;) {
      if (budget <= 0) return;
      auto n = tar.data().read(buf);
      if (!n) {
        fuzz::require(!tar.next(), "a failed data read fails the archive");
        return;
      }
      if (*n == 0) break;
      got += static_cast<int64_t>(*n);
      budget -= static_cast<int64_t>(*n);
      fuzz::require(got <= entry.Size, "no more data than the size");
    }
    fuzz::require(got == entry.Size, "data read to its end is exactly the size");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    InputReader src({data, size});
    alphaplan::gzipReader unzip(src);
    walk(unzip);
  }
  {
    InputReader src({data, size});
    walk(src);
  }
  return 0;
}
