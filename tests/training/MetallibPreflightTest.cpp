/*
 * Checks the search for mlx.metallib around an executable and a working folder, and the error text
 * given when no candidate exists. Two tests build a scratch tree holding an empty executable file,
 * ask searchPaths for the candidates, and see what found and missingMessage answer as files are
 * added or left out. The last test asks for the path of the running test program itself.
 */
#include "training/MetallibPreflight.h"

#include <gtest/gtest.h>

#include "TrainingFixtures.h"

namespace {
namespace fs = std::filesystem;
namespace preflight = training::MetallibPreflight;
using training::testing::TemporaryFolder;
using training::testing::writeText;

// Members initialise in declaration order, so root has to stay first: the other two paths are
// built from it.
struct Layout {
  TemporaryFolder root;
  fs::path executable = root / "app/bin/corvane-mlx-trainer";
  fs::path work = root / "work";
  Layout() {
    writeText(executable, "");
    fs::create_directories(work);
  }
};

TEST(MetallibPreflight, FirstExistingCandidateWins) {
  Layout layout;
  auto candidates = preflight::searchPaths(layout.executable, layout.work);
  ASSERT_EQ(candidates.size(), 4u);
  fs::path folder = layout.executable.parent_path();
  EXPECT_EQ(candidates[0], folder / "mlx.metallib");
  EXPECT_EQ(candidates[1], folder / "Resources/mlx.metallib");
  // The name of the folder between is left open: four parent steps from
  // X/Contents/Resources/default.metallib lead back to the folder of the executable.
  EXPECT_EQ(candidates[2].parent_path().parent_path().parent_path().parent_path(), folder);
  EXPECT_TRUE(candidates[2].string().ends_with("/Contents/Resources/default.metallib"));
  EXPECT_EQ(candidates[2].filename(), "default.metallib");
  EXPECT_EQ(candidates[3], layout.work / "default.metallib");

  // Files appear from low priority to high, so each new one must displace the earlier answer.
  // Starting with candidates[0] would win at once and show nothing about the order.
  EXPECT_EQ(preflight::found(layout.executable, layout.work), std::nullopt);
  writeText(candidates[3], "");
  EXPECT_EQ(preflight::found(layout.executable, layout.work), candidates[3]);
  writeText(candidates[1], "");
  EXPECT_EQ(preflight::found(layout.executable, layout.work), candidates[1]);
  writeText(candidates[0], "");
  EXPECT_EQ(preflight::found(layout.executable, layout.work), candidates[0]);
  EXPECT_EQ(preflight::missingMessage(layout.executable, layout.work), std::nullopt);
}

TEST(MetallibPreflight, MissingTextListsTheCandidatesAndHowToBuild) {
  Layout layout;
  auto text = preflight::missingMessage(layout.executable, layout.work);
  ASSERT_TRUE(text);
  std::string expectedStart =
      "error: mlx.metallib is missing — MLX cannot run a single kernel without it, and this trainer would have "
      "failed minutes into your run instead of now.\nLooked for it here, in the order MLX looks:\n";
  ASSERT_EQ(text->substr(0, expectedStart.size()), expectedStart);

  std::vector<std::string> lines;
  std::stringstream rest(text->substr(expectedStart.size()));
  for (std::string line; std::getline(rest, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 8u) << *text;
  auto candidates = preflight::searchPaths(layout.executable, layout.work);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(lines[i], "  " + candidates[i].string());
  EXPECT_TRUE(lines[4].ends_with("Build the trainer the way the app ships it:")) << lines[4];
  EXPECT_EQ(lines[5], "  scripts/setup");
  EXPECT_NE(lines[6].find(layout.executable.parent_path().string()), std::string::npos) << lines[6];
  EXPECT_TRUE(lines[7].starts_with("  ")) << lines[7];
  // getline yields the same eight lines with or without a final line end, so its absence needs a
  // check of its own.
  EXPECT_NE(text->back(), '\n');
}

TEST(MetallibPreflight, RunningExecutableIsResolved) {
  fs::path executable = preflight::runningExecutable();
  EXPECT_TRUE(executable.is_absolute());
  EXPECT_EQ(executable, fs::canonical(executable));
  EXPECT_EQ(executable.filename(), "training_tests");
}

}  // namespace
