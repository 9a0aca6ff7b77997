#pragma once
// Where the core tool finds its models, sample data and the trainer.
#include <filesystem>
#include <string>
#include <vector>

namespace coretool {

struct ToolRoot {
  std::filesystem::path root;        // the resources folder (bin/, models/, examples/)
  std::filesystem::path executable;  // this program, symbolic links resolved
  std::vector<std::filesystem::path> modelsDirs;  // CORVANE_MODELS_DIR first, then root/models

  // CORVANE_ROOT when set and not empty (a leading "~" is the home folder);
  // else the folder above bin/ of the path this program was started as, or of
  // its real location; else <real bin>/../share/corvane, the build tree's and
  // an installed prefix's resources folder.
  static ToolRoot find(const char* argv0);

  // CORVANE_MLX_TRAINER when set and not empty, else corvane-mlx-trainer
  // beside this program, else <root>/bin/corvane-mlx-trainer.
  std::filesystem::path trainer() const;
  // corvane-package-check beside this program, else <root>/bin/.
  std::filesystem::path packageChecker() const;
};

std::filesystem::path expandHome(const std::string& path);

}  // namespace coretool
