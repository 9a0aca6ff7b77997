// refuse-rename-flags <program> [arguments…]: runs the program on a file
// system, as it were, that refuses rename flags (RenameFlagsRefused.h).
#include <unistd.h>

#include <cstdio>

#include "RenameFlagsRefused.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: refuse-rename-flags <program> [arguments...]\n");
    return 2;
  }
  if (!testsupport::refuseRenameFlags()) {
    std::perror("refuse-rename-flags: seccomp");
    return 2;
  }
  ::execv(argv[1], argv + 1);
  std::perror("refuse-rename-flags: exec");
  return 127;
}
