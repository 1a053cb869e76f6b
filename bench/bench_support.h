// Small pieces every benchmark program uses: wall time, a fatal exit that names the
// program, and a fast, reproducible source of file contents.
#pragma once

#include <errno.h>  // program_invocation_short_name (glibc; the benchmarks are host only)

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/error.h"

namespace alpha::bench {

using Steady = std::chrono::steady_clock;

inline double secondsSince(Steady::time_point t) { return std::chrono::duration<double>(Steady::now() - t).count(); }

[[noreturn]] inline void die(const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, why.c_str());
  std::exit(1);
}

inline void check(const Error& err, const std::string& what) {
  if (err) die(what + ": " + err.text());
}

// xorshift64: fast, and incompressible enough for file contents.
struct Rng {
  uint64_t s;
  uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
};

}  // namespace alpha::bench
