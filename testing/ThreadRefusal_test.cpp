// A case run in a bounded child leaves nothing running once it is over, however it ended:
// what it started (a bus daemon, a server) is ended and reaped with it.
#include "testing/ThreadRefusal.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora::testing {
namespace {

// Starts a process that waits for ever (as a bus daemon does) and tells its pid on the
// descriptor.
void startWaiter(int tell) {
  const pid_t waiter = ::fork();
  if (waiter == 0) {
    for (;;) ::pause();
  }
  [[maybe_unused]] const auto n = ::write(tell, &waiter, sizeof waiter);
}

TEST(BoundedChild, WhatTheCaseStartedIsEndedAndReapedWithItHoweverItEnded) {
  struct Case {
    const char* name;
    unsigned seconds;
    std::function<std::string(int)> body;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"the case holds and returns", 60, [](int tell) { startWaiter(tell); return std::string(); }, true},
      {"the case fails", 60, [](int tell) { startWaiter(tell); return std::string("failed"); }, false},
      {"the case throws", 60,
       [](int tell) -> std::string {
         startWaiter(tell);
         throw std::runtime_error("thrown");
       },
       false},
      {"the case hangs until its alarm", 1,
       [](int tell) -> std::string {
         startWaiter(tell);
         for (;;) ::pause();
       },
       false},
      {"a grandchild of the waiter", 60,
       [](int tell) {
         int ready[2];
         if (::pipe(ready) != 0) return std::string("no pipe");
         if (::fork() == 0) {
           startWaiter(tell);
           [[maybe_unused]] const auto n = ::write(ready[1], "r", 1);
           for (;;) ::pause();
         }
         char r = 0;
         return ::read(ready[0], &r, 1) == 1 ? std::string() : std::string("the waiter never started");
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const int tell = fds[1];
    const auto outcome = runInBoundedChild([&] { return c.body(tell); }, c.seconds);
    ::close(fds[1]);
    if (!outcome.ran) GTEST_SKIP() << outcome.notRun;
    EXPECT_EQ(outcome.failure.empty(), c.passes) << outcome.failure;
    pid_t waiter = -1;
    ASSERT_EQ(::read(fds[0], &waiter, sizeof waiter), static_cast<ssize_t>(sizeof waiter));
    ::close(fds[0]);
    // Gone and reaped: a zombie would still take the signal.
    EXPECT_EQ(::kill(waiter, 0), -1) << "process " << waiter << " left behind";
    EXPECT_EQ(errno, ESRCH);
  }
}

}  // namespace
}  // namespace velmora::testing
