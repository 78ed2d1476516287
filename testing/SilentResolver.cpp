#include "testing/SilentResolver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace velmora::testing {

namespace {

// Reads errno, so it must run right after the failing call, before anything else can change errno;
// e.g. "unshare: Operation not permitted".
std::string failed(const std::string& what) { return what + ": " + std::strerror(errno); }

bool writeFile(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // A short write counts as failure, since each proc map file must take its whole mapping in one
  // write.
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

}  // namespace

std::string SilentResolver::isolate() {
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
    // Not allowed to: as a user in a user namespace of its own, mapped to itself.
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET) != 0) return failed("unshare");
    // The kernel lets an unprivileged process write gid_map only after setgroups is denied, so
    // this order is required.
    if (!writeFile("/proc/self/setgroups", "deny") ||
        !writeFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
        !writeFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
      return failed("user namespace map");
    }
  }
  // Nothing mounted here reaches the host's namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failed("mount private");

  const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (control < 0) return failed("socket");
  ifreq loopback{};
  std::strncpy(loopback.ifr_name, "lo", IFNAMSIZ - 1);
  // The current flags are read first, so only IFF_UP is added and the interface's other flags are
  // kept.
  const bool up = ::ioctl(control, SIOCGIFFLAGS, &loopback) == 0 &&
                  (loopback.ifr_flags = static_cast<short>(loopback.ifr_flags | IFF_UP),
                   ::ioctl(control, SIOCSIFFLAGS, &loopback) == 0);
  ::close(control);
  if (!up) return failed("loopback up");

  // Bound and never read: queries pile up unanswered. Kept open for the process's life.
  const int silent = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(53);
  if (silent < 0 || ::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return failed("name server socket");
  }

  char path[] = "/tmp/velmora-resolv-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return failed("resolv.conf");
  const std::string text = "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n";
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  const bool mounted = written && ::mount(path, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
  const std::string why = mounted ? std::string() : failed("bind resolv.conf");
  ::unlink(path);
  return why;
}

std::string SilentResolver::refusedBecause() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return failed("pipe");
  const pid_t child = ::fork();
  if (child < 0) {
    const std::string why = failed("fork");
    ::close(fds[0]);
    ::close(fds[1]);
    return why;
  }
  if (child == 0) {
    ::close(fds[0]);
    ::alarm(10);
    const std::string why = isolate();
    [[maybe_unused]] const auto n = ::write(fds[1], why.data(), why.size());
    // _Exit skips the test process's atexit handlers and inherited stdio buffers.
    std::_Exit(0);
  }
  ::close(fds[1]);
  std::string why;
  char buffer[256];
  // Retries on EINTR and stops at end of file or any other error, keeping what was already read.
  for (;;) {
    const auto n = ::read(fds[0], buffer, sizeof buffer);
    if (n > 0) {
      why.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // A child that wrote nothing but did not exit with status 0, such as one killed by the alarm,
  // still counts as a refusal.
  if (why.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) why = "the trial child did not end well";
  return why;
}

}  // namespace velmora::testing
