/*
 * Forks a child process that builds a LoopbackHttpServer, runs the caller's setup on it and
 * reports the port back through a pipe; the parent turns a positive port into baseUrl_. A second
 * pipe serves as a lifeline: the child blocks reading it and exits once the parent's write end is
 * closed, and PR_SET_PDEATHSIG kills the child if the parent dies first. The destructor closes the
 * lifeline, then kills and reaps the child.
 */
#include "testing/LoopbackServerProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>

namespace velmora::testing {

LoopbackServerProcess::LoopbackServerProcess(const std::function<void(LoopbackHttpServer&)>& setup) {
  int portPipe[2];
  int lifeline[2];
  // If either pipe cannot be made, the constructor returns with no child and baseUrl_ left empty.
  if (::pipe2(portPipe, O_CLOEXEC) != 0) return;
  if (::pipe2(lifeline, O_CLOEXEC) != 0) {
    ::close(portPipe[0]);
    ::close(portPipe[1]);
    return;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(portPipe[0]);
    ::close(lifeline[1]);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    int port = 0;
    try {
      auto* server = new LoopbackHttpServer();  // never destroyed: the process ends with _exit
      setup(*server);
      port = server->port();
    } catch (const std::exception&) {
      port = 0;
    }
    (void)!::write(portPipe[1], &port, sizeof port);
    ::close(portPipe[1]);
    // Serve until the test's process lets go of the lifeline, by closing it or by ending.
    char byte = 0;
    while (::read(lifeline[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::_exit(0);
  }
  ::close(portPipe[1]);
  ::close(lifeline[0]);
  if (pid < 0) {
    ::close(portPipe[0]);
    ::close(lifeline[1]);
    return;
  }
  pid_ = pid;
  lifeline_ = lifeline[1];
  int port = 0;
  ssize_t n = 0;
  while ((n = ::read(portPipe[0], &port, sizeof port)) < 0 && errno == EINTR) {
  }
  ::close(portPipe[0]);
  // A zero port, written by the child when the server or setup threw, or a short read leaves
  // baseUrl_ empty.
  if (n == static_cast<ssize_t>(sizeof port) && port > 0) baseUrl_ = "http://127.0.0.1:" + std::to_string(port);
}

LoopbackServerProcess::~LoopbackServerProcess() {
  if (lifeline_ >= 0) ::close(lifeline_);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

}  // namespace velmora::testing
