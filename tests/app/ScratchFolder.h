#pragma once
// Shared by the screen tests that write files: a fresh, empty folder for the
// running test, named after it, under the tests' scratch space.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace apptest {

inline std::filesystem::path scratchFolder() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::filesystem::path dir =
      std::filesystem::path(APP_TEST_SCRATCH) / (std::string(info->test_suite_name()) + "." + info->name());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace apptest
