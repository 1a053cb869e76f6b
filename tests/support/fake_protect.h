// A stand-in for DPAPI where there is none (the host) or where a test must see what the
// sealing was given: the sealed form hides the data, names the entropy it was sealed
// with, and opens only with that same entropy, as DPAPI's does. Every call is recorded.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "alphaplan/credentials.h"
#include "base/bytes.h"
#include "base/error.h"
#include "crypto/sha256.h"

namespace alpha::testing {

struct ProtectCall {
  alphaplan::ProtectMode mode;
  std::string entropy;
};

class FakeProtect {
 public:
  // The protect function; it shares this object's record and may outlive no copy of it.
  alphaplan::ProtectFunc func() {
    auto state = state_;
    return [state](std::span<const uint8_t> data, std::span<const uint8_t> entropy,
                   alphaplan::ProtectMode mode) -> Result<Bytes> {
      state->calls.push_back({mode, std::string(asText(entropy))});
      if (state->failing) return fail(Error::make("protect: failing on purpose"));
      const std::string tag = "FAKE" + sha256Hex(entropy) + ":";
      Bytes out;
      if (mode == alphaplan::ProtectMode::Seal) {
        out.assign(tag.begin(), tag.end());
        for (uint8_t b : data) out.push_back(b ^ 0xA5);
        return out;
      }
      if (!asText(data).starts_with(tag)) return fail(Error::make("protect: not sealed with this entropy"));
      for (uint8_t b : data.subspan(tag.size())) out.push_back(b ^ 0xA5);
      return out;
    };
  }

  // Every later call fails.
  void setFailing(bool failing) { state_->failing = failing; }
  const std::vector<ProtectCall>& calls() const { return state_->calls; }

  // The raw sealed form of data with entropy, as the function gives it.
  static Bytes seal(std::span<const uint8_t> data, std::span<const uint8_t> entropy) {
    FakeProtect p;
    auto sealed = p.func()(data, entropy, alphaplan::ProtectMode::Seal);
    return sealed ? *sealed : Bytes();
  }

 private:
  struct State {
    bool failing = false;
    std::vector<ProtectCall> calls;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace alpha::testing
