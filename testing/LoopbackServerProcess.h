#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "testing/LoopbackHttpServer.h"

namespace velmora::testing {

// A LoopbackHttpServer in a process of its own, for tests that starve their own process of
// memory or descriptors: the server is not touched by the limits the test sets on itself.
//
// Make it while the calling process has one thread only (at the start of a death test's
// statement, say): it forks. `setup` runs in the server's process before it listens for the
// test. The server's process ends when this object is destroyed, or when the test's process
// ends, however it ends.
class LoopbackServerProcess {
 public:
  explicit LoopbackServerProcess(const std::function<void(LoopbackHttpServer&)>& setup);
  ~LoopbackServerProcess();
  LoopbackServerProcess(const LoopbackServerProcess&) = delete;
  LoopbackServerProcess& operator=(const LoopbackServerProcess&) = delete;

  // "http://127.0.0.1:<port>"; empty when the server could not be started.
  const std::string& baseUrl() const { return baseUrl_; }

 private:
  pid_t pid_ = -1;
  int lifeline_ = -1;  // the server's process ends once this closes
  std::string baseUrl_;
};

}  // namespace velmora::testing
