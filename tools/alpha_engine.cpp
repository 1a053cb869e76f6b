// alpha-engine: see tools/engine.h and `alpha-engine help`.
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "platform/env.h"
#include "tools/engine.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Progress is drawn in place only for a person watching a terminal.
  const bool terminal = ::isatty(STDERR_FILENO) == 1;
  return alpha::engine::run(alpha::platform::systemEnv(), args, std::cout, std::cerr, terminal);
}
