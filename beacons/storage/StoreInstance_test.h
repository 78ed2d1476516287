#pragma once

// One instance of an app using the SDK's store (store_instance_child), a real process asked
// one line at a time; shared by the tests of several processes on the store and its files.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

extern char** environ;

namespace velmora::kestrine {

// A running instance, asked one line at a time.
class Instance {
 public:
  explicit Instance(std::vector<std::string> args, std::vector<std::string> extraEnv = {}) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&actions, fd);
    std::string program = KS_STORE_INSTANCE_CHILD;
    std::vector<char*> argv{program.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      bool replaced = false;
      for (const auto& x : extraEnv) replaced |= entry.substr(0, entry.find('=')) == x.substr(0, x.find('='));
      if (!replaced && entry.rfind("VELMORA_APPLICATION_ID=", 0) != 0) env.push_back(entry);
    }
    for (const auto& x : extraEnv) env.push_back(x);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    if (rc != 0) {
      pid_ = -1;
      close(in[1]);
      close(out[0]);
      return;
    }
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
  }
  ~Instance() {
    if (to_ != nullptr) fclose(to_);
    if (from_ != nullptr) fclose(from_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool running() const { return pid_ > 0; }

  std::string ask(const std::string& command) {
    fprintf(to_, "%s\n", command.c_str());
    fflush(to_);
    char buffer[4096];
    if (fgets(buffer, sizeof buffer, from_) == nullptr) return "<no answer>";
    std::string line = buffer;
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
  }
  void stop() { kill(pid_, SIGSTOP); }
  void killNow() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Asks it to end and waits until it has.
  // Waits until it has ended; its wait status.
  int waitEnd() {
    if (to_ != nullptr) fclose(to_);
    to_ = nullptr;
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }
  void quit() {
    fprintf(to_, "quit\n");
    fflush(to_);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

}  // namespace velmora::kestrine
