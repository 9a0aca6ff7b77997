#pragma once
// A fresh workspace per test: XDG_DATA_HOME points at a new temporary folder,
// removed again afterwards, so tests never see each other's or the user's files.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "engine/Workspace.h"

class TempWorkspace : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // A file below the test's folder (outside the workspace root).
  std::filesystem::path file(const std::string& name) const { return dir / name; }

  std::filesystem::path dir;
};
