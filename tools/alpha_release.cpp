// alpha-release: see tools/release.h and `alpha-release help`.
#include <iostream>
#include <string>
#include <vector>

#include "platform/env.h"
#include "tools/release.h"

// Hands the arguments after the program name to release::run and returns its result as the exit
// status.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return alpha::release::run(alpha::platform::systemEnv(), args, std::cout, std::cerr);
}
