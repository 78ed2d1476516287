// A host program that returns from main with the SDK running and its registry in a global
// exits with status 0, every time.
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

extern char** environ;

namespace hostsuite {
namespace {

// A data folder of the program's own that does not exist yet (as on a device's first start),
// so a run neither reads nor writes the user's.
class DataFolder {
 public:
  DataFolder() : path_((std::filesystem::temp_directory_path() / "host-exit-XXXXXX").string()) {
    if (::mkdtemp(path_.data()) == nullptr) path_.clear();
  }
  ~DataFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  DataFolder(const DataFolder&) = delete;
  DataFolder& operator=(const DataFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Runs the program once with its data under `folder`; its exit status, 128 + the signal that
// ended it, or -1 when it could not be run.
int runProgram(const char* mode, const DataFolder& folder) {
  if (folder.path().empty()) return -1;
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).rfind("XDG_DATA_HOME=", 0) != 0) env.emplace_back(*e);
  }
  env.push_back("XDG_DATA_HOME=" + folder.path() + "/data");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(HOST_EXIT_PROGRAM), const_cast<char*>(mode), nullptr};
  pid_t pid = 0;
  int status = 0;
  const bool ran = ::posix_spawn(&pid, HOST_EXIT_PROGRAM, nullptr, nullptr, argv, envp.data()) == 0 &&
                   ::waitpid(pid, &status, 0) == pid;
  if (!ran) return -1;
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

int runProgram(const char* mode) { return runProgram(mode, DataFolder()); }

class HostExit : public ::testing::TestWithParam<const char*> {};

TEST_P(HostExit, ReturningFromMainWithTheSdkRunningExitsCleanly) {
  constexpr int kRuns = 20;
  int clean = 0;
  std::string statuses;
  for (int i = 0; i < kRuns; ++i) {
    const int status = runProgram(GetParam());
    clean += status == 0;
    statuses += std::to_string(status) + " ";
  }
  EXPECT_EQ(clean, kRuns) << "exit statuses: " << statuses;
}

INSTANTIATE_TEST_SUITE_P(Platforms, HostExit, ::testing::Values("sim", "system"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// A Linux host has no app lifecycle telling the store to save: what the SDK stored while it ran
// is found by the next start of a process that returned from main or called exit(), also from
// inside a handler the SDK called on one of its queues.
TEST(HostExitStore, WhatWasStoredBeforeTheProcessEndedIsThereAtTheNextStart) {
  const struct {
    const char* mode;
    int events;
  } cases[] = {{"store-return", 1}, {"store-wait-return", 2}, {"store-exit-main", 1}, {"store-exit-store", 1}};
  for (const auto& c : cases) {
    for (int i = 0; i < 3; ++i) {
      DataFolder folder;
      ASSERT_EQ(runProgram(c.mode, folder), 0) << c.mode << " (142: it hung at exit)";
      EXPECT_EQ(runProgram("store-read", folder), c.events) << c.mode;
    }
  }
}

}  // namespace
}  // namespace hostsuite
