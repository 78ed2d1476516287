#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "testing/TempDir.h"

namespace velmora::testing {

// A test environment that points the process's documents folder (where the process bundle
// keeps its user defaults) at a fresh temporary folder, not the user's. Register it once
// per test program: ::testing::AddGlobalTestEnvironment(new DocumentsInTempDir).
class DocumentsInTempDir : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<TempDir>();
    ::setenv("XDG_DATA_HOME", dir_->path().c_str(), 1);
  }
  void TearDown() override { dir_.reset(); }

 private:
  std::unique_ptr<TempDir> dir_;
};

}  // namespace velmora::testing
