#include "platform/net/ConnectionAcceptor.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace velmora::platform::net {

namespace {

constexpr std::chrono::milliseconds kFirstBackoff{10};
constexpr std::chrono::milliseconds kLongestBackoff{1000};

// The process or the system has no descriptor, or no memory for a socket, to give.
bool isShortage(int error) { return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM; }

}  // namespace

ConnectionAcceptor::ConnectionAcceptor(int listener, int flags) : listener_(listener), flags_(flags) { takeReserve(); }

ConnectionAcceptor::~ConnectionAcceptor() {
  if (reserve_ >= 0) ::close(reserve_);
}

void ConnectionAcceptor::takeReserve() {
  if (reserve_ < 0) reserve_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void ConnectionAcceptor::release(int fd) {
  if (fd < 0) return;
  backoff_ = std::chrono::milliseconds(0);
  if (reserve_ >= 0 || fd == listener_) {
    ::close(fd);
    return;
  }
  // dup3 closes the connection and puts a descriptor of the listener in its place at once:
  // the number is never free for another thread to take.
  if (::dup3(listener_, fd, O_CLOEXEC) == fd) {
    reserve_ = fd;
    return;
  }
  ::close(fd);
  takeReserve();
}

ConnectionAcceptor::Result ConnectionAcceptor::accept() {
  takeReserve();
  int fd = ::accept4(listener_, nullptr, nullptr, flags_);
  int error = fd < 0 ? errno : 0;
  if (fd < 0 && (error == EMFILE || error == ENFILE) && reserve_ >= 0) {
    // The reserve makes room for the connection waiting.
    ::close(reserve_);
    reserve_ = -1;
    fd = ::accept4(listener_, nullptr, nullptr, flags_);
    error = fd < 0 ? errno : 0;
  }
  if (fd >= 0) {
    backoff_ = std::chrono::milliseconds(0);
    return {fd, std::chrono::milliseconds(0)};
  }
  if (!isShortage(error)) return {};
  backoff_ = backoff_.count() == 0 ? kFirstBackoff : std::min(backoff_ * 2, kLongestBackoff);
  return {-1, backoff_};
}

bool ConnectionAcceptor::refuseWaiting(int backlog) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return false;
  // Shut for reading, a listening socket drops its queue (each connection in it is reset)
  // and its address; bound again to that address, it listens as before.
  ::shutdown(listener_, SHUT_RD);
  backoff_ = std::chrono::milliseconds(0);
  return ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), length) == 0 && ::listen(listener_, backlog) == 0;
}

}  // namespace velmora::platform::net
