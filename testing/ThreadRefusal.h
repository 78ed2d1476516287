#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace velmora::testing {

// The system refusing threads, for real: a case runs in a child process (fork) under an
// unprivileged user (nobody, 65534, when the tests run as root: the limit on a user's threads
// does not bind root), where RefuseThreads lowers that limit below what the user already runs.
//
// The case body runs in the child with a bound in real time (its alarm ends a hang) and
// answers the empty text when it holds, or what went wrong; an exception that leaves it, an
// abort, a signal or the alarm fail the case too.
struct ChildOutcome {
  bool ran = false;       // false: the child could not be made or could not drop to nobody
  bool enforced = true;   // false: the system made threads past the limit (nothing to test)
  std::string failure;    // empty when the case held
  std::string notRun;     // when ran is false: why
};

// The threads this process runs now.
inline std::size_t threadsOfThisProcess() {
  std::error_code ec;
  std::size_t count = 0;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) ++count;
  return count;
}

// Lowers the process's limit on its user's threads so that no new thread can be made, and
// gives it back when it goes (or at restore()). For the child of runRefusingThreads only.
class RefuseThreads {
 public:
  RefuseThreads() {
    ::getrlimit(RLIMIT_NPROC, &saved_);
    rlimit none = saved_;
    none.rlim_cur = 1;  // the user already runs this process: one more is over the limit
    ::setrlimit(RLIMIT_NPROC, &none);
  }
  ~RefuseThreads() { restore(); }
  RefuseThreads(const RefuseThreads&) = delete;
  RefuseThreads& operator=(const RefuseThreads&) = delete;

  void restore() {
    if (restored_) return;
    restored_ = true;
    ::setrlimit(RLIMIT_NPROC, &saved_);
  }

  // Whether a thread is really refused now.
  static bool refusing() {
    try {
      std::thread probe([] {});
      probe.join();
      return false;
    } catch (const std::exception&) {
      return true;
    }
  }

 private:
  rlimit saved_{};
  bool restored_ = false;
};

namespace detail {
constexpr int kNotEnforced = 77;
constexpr int kNoDrop = 78;
}  // namespace detail

// Runs body in a child process bounded by `seconds` of real time; `setUp` runs first in the
// child and may end it with one of the codes above.
//
// The test process must run one thread only when it forks: a lock another thread holds at
// that moment (the allocator's, a sanitizer's, a queue's) stays held for good in the child,
// and the child's copies of the SDK's queues and sessions would count threads it does not
// have. So a case makes whatever runs threads (a loopback server, a scheduler) inside the
// child, and the test runs in a process of its own, as ctest runs each; when threads are
// running already, the case does not run (ran false, notRun says why).
inline ChildOutcome runInBoundedChild(const std::function<std::string()>& body, unsigned seconds = 60,
                                      const std::function<void()>& setUp = nullptr) {
  int pipeFds[2] = {-1, -1};
  ChildOutcome outcome;
  if (const std::size_t threads = threadsOfThisProcess(); threads != 1) {
    outcome.notRun = "the test process runs " + std::to_string(threads) +
                     " threads, and a child forked from it may inherit a lock one of them holds: run this test in a "
                     "process of its own (as ctest does)";
    return outcome;
  }
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    outcome.notRun = "no pipe to the child";
    return outcome;
  }
  // The child leads a process group of its own, and this process adopts whatever the child
  // leaves when it ends: everything the case started (a bus daemon, a server) is ended and
  // reaped here once the child is gone, however it ended.
  int wasSubreaper = 0;
  ::prctl(PR_GET_CHILD_SUBREAPER, &wasSubreaper);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::prctl(PR_SET_CHILD_SUBREAPER, wasSubreaper);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    outcome.notRun = "no child process could be made";
    return outcome;
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    ::close(pipeFds[0]);
    ::alarm(seconds);
    if (setUp) setUp();
    // The child never returns to the test program that forked it: an exception ends it too.
    std::string failure;
    try {
      failure = body();
    } catch (const std::exception& e) {
      failure = std::string("the case threw: ") + e.what();
    } catch (...) {
      failure = "the case threw";
    }
    if (!failure.empty()) {
      [[maybe_unused]] const auto n = ::write(pipeFds[1], failure.data(), failure.size());
    }
    std::_Exit(failure.empty() ? 0 : 1);
  }
  ::setpgid(pid, pid);  // as the child does: whichever runs first
  ::close(pipeFds[1]);
  // The child's end, not the pipe's: a process the case forked may hold the pipe open.
  siginfo_t ended{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  // The child is ended but not reaped yet, so its group cannot be another's: what is left
  // in it goes now.
  ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  for (int left = 0; ::waitpid(-pid, &left, 0) > 0 || errno == EINTR;) {
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, wasSubreaper);
  // What the child wrote before it ended (it writes one short text, which the pipe holds).
  ::fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);
  std::string text;
  char buffer[512];
  for (;;) {
    const auto n = ::read(pipeFds[0], buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(pipeFds[0]);
  outcome.ran = true;
  if (WIFSIGNALED(status)) {
    outcome.failure = std::string("the child was ended by signal ") + std::to_string(WTERMSIG(status)) +
                      (WTERMSIG(status) == SIGALRM ? " (it hung)" : "") + (text.empty() ? "" : ": " + text);
  } else if (WEXITSTATUS(status) == detail::kNotEnforced) {
    outcome.enforced = false;
  } else if (WEXITSTATUS(status) == detail::kNoDrop) {
    outcome.ran = false;
    outcome.notRun = "the child could not take the unprivileged user";
  } else if (WEXITSTATUS(status) != 0) {
    outcome.failure = text.empty() ? "the child exited with " + std::to_string(WEXITSTATUS(status)) : text;
  }
  return outcome;
}

// Runs body in a child under nobody (when run as root), where RefuseThreads really refuses.
inline ChildOutcome runRefusingThreads(const std::function<std::string()>& body, unsigned seconds = 60) {
  return runInBoundedChild(body, seconds, [] {
    if (::geteuid() == 0) {
      if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
        std::_Exit(detail::kNoDrop);
      }
    }
    RefuseThreads probe;
    if (!RefuseThreads::refusing()) std::_Exit(detail::kNotEnforced);
  });
}

// No descriptor can be opened while it lives: the limit on open descriptors is lowered to
// the lowest free one (every one below it is in use). Process-wide: for a child of
// runInBoundedChild, or around one step under test.
class NoFreeDescriptors {
 public:
  NoFreeDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    const int lowest = ::dup(0);
    if (lowest >= 0) ::close(lowest);
    rlimit none = saved_;
    none.rlim_cur = lowest >= 0 ? static_cast<rlim_t>(lowest) : saved_.rlim_cur;
    ::setrlimit(RLIMIT_NOFILE, &none);
  }
  ~NoFreeDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  NoFreeDescriptors(const NoFreeDescriptors&) = delete;
  NoFreeDescriptors& operator=(const NoFreeDescriptors&) = delete;

 private:
  rlimit saved_{};
};

// Little memory is left while it lives: the limit on the process's data size (heap,
// anonymous mappings, thread stacks) is lowered to what it uses now plus `headroom` bytes.
// Process-wide: for a child of runInBoundedChild, around one step under test. lowered() says
// whether the limit could be set.
class ShortOfMemory {
 public:
  explicit ShortOfMemory(rlim_t headroom) {
    ::getrlimit(RLIMIT_DATA, &saved_);
    rlimit tight = saved_;
    tight.rlim_cur = dataSizeNow() + headroom;
    lowered_ = ::setrlimit(RLIMIT_DATA, &tight) == 0;
  }
  ~ShortOfMemory() {
    if (lowered_) ::setrlimit(RLIMIT_DATA, &saved_);
  }
  ShortOfMemory(const ShortOfMemory&) = delete;
  ShortOfMemory& operator=(const ShortOfMemory&) = delete;

  bool lowered() const { return lowered_; }

  // The process's data size now, in bytes.
  static rlim_t dataSizeNow() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmData:", 0) == 0) return static_cast<rlim_t>(std::stoull(line.substr(7))) * 1024;
    }
    return 0;
  }

 private:
  rlimit saved_{};
  bool lowered_ = false;
};

}  // namespace velmora::testing
