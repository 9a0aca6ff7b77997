#pragma once
// The 135M-shape bench model: the folder named on the command line, or the
// one generated once into the build tree by the fixture program beside the
// running executable ("f32", or "bf16": the same values stored as bfloat16).
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "lm/KernelLibrary.h"

inline std::filesystem::path generatedBenchModel(const std::string& dtype = "f32") {
  namespace fs = std::filesystem;
  const fs::path folder = fs::path(CORVANE_BENCH_MODELS_DIR) / (dtype == "f32" ? "smollm-135m-shape" : "smollm-135m-shape-" + dtype);
  if (fs::exists(folder / "config.json")) return folder;
  const fs::path maker = lm::kernels::runningExecutable().parent_path() / "corvane-make-fixtures";
  std::printf("generating the bench model into %s\n", folder.c_str());
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    execl(maker.c_str(), maker.c_str(), "--bench", folder.c_str(), "--dtype", dtype.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !fs::exists(folder / "config.json"))
    throw std::runtime_error("could not generate the bench model with " + maker.string());
  return folder;
}

inline std::filesystem::path benchModel(int argc, char** argv) {
  if (argc > 1) return argv[1];
  return generatedBenchModel();
}
