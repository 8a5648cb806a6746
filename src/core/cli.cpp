/*
 * Entry point that writes one notice to standard error and returns exit status 1 for any
 * arguments.
 */
#include "core/cli.h"

#include <cstdio>

namespace kelo {

int run_main(int, char**) {
  std::fprintf(stderr, "kelo: the command line has not landed yet\n");
  return 1;
}

}  // namespace kelo
