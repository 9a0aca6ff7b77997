#pragma once
// Runs a program to completion as the core tool and the application do: both
// output pipes drained while it runs, the exit status kept.
#include <filesystem>
#include <string>
#include <vector>

namespace trainer::testing {

struct Finished {
  int status = -1;  // exit status; -1 when killed by a signal
  std::string out, err;
};

Finished runProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                    const std::filesystem::path& workingDirectory);

}  // namespace trainer::testing
