#include "platform/net/ConnectionAcceptor.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace velmora::platform::net {
namespace {

using namespace std::chrono_literals;

void require(bool holds, std::string_view what) {
  if (holds) return;
  std::fprintf(stderr, "failed: %.*s\n", static_cast<int>(what.size()), what.data());
  std::_Exit(1);
}

// A listening socket on 127.0.0.1 (non-blocking: accept says when nothing waits) and its port.
int listenOnLoopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return -1;
  }
  port = ntohs(address.sin_port);
  return fd;
}

int connectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
  return fd;
}

TEST(ConnectionAcceptor, TakesConnectionsAndSaysWhenNoneIsWaiting) {
  int port = 0;
  const int listener = listenOnLoopback(port);
  ASSERT_GE(listener, 0);
  ConnectionAcceptor acceptor(listener, SOCK_CLOEXEC | SOCK_NONBLOCK);
  EXPECT_TRUE(acceptor.holdsReserve());
  const auto none = acceptor.accept();
  EXPECT_EQ(none.fd, -1);
  EXPECT_EQ(none.retryAfter, 0ms);  // nothing waiting: no reason to hold back
  const int client = connectTo(port);
  ASSERT_GE(client, 0);
  const auto taken = acceptor.accept();
  EXPECT_GE(taken.fd, 0);
  ::close(taken.fd);
  ::close(client);
  ::close(listener);
}

[[noreturn]] void reserveThenBackOffChild() {
  int port = 0;
  const int listener = listenOnLoopback(port);
  require(listener >= 0, "listening");
  ConnectionAcceptor acceptor(listener, SOCK_CLOEXEC);
  const int first = connectTo(port);
  const int second = connectTo(port);
  require(first >= 0 && second >= 0, "two clients connected");
  rlimit saved{};
  getrlimit(RLIMIT_NOFILE, &saved);
  const int probe = ::dup(0);
  ::close(probe);
  rlimit none = saved;
  none.rlim_cur = static_cast<rlim_t>(probe);  // no new descriptor at all
  require(setrlimit(RLIMIT_NOFILE, &none) == 0, "limited");

  const auto onReserve = acceptor.accept();
  require(onReserve.fd >= 0, "the first connection was taken on the reserve");
  require(!acceptor.holdsReserve(), "the reserve went to it");
  std::vector<std::chrono::milliseconds> waits;
  for (int i = 0; i < 9; ++i) {
    const auto refused = acceptor.accept();
    require(refused.fd < 0, "no second connection without a descriptor");
    waits.push_back(refused.retryAfter);
  }
  const std::vector<std::chrono::milliseconds> expected{10ms, 20ms, 40ms, 80ms, 160ms, 320ms, 640ms, 1000ms, 1000ms};
  require(waits == expected, "the back-off doubles from 10 ms up to a second");

  setrlimit(RLIMIT_NOFILE, &saved);
  const auto later = acceptor.accept();
  require(later.fd >= 0, "with descriptors back the waiting connection was taken");
  require(acceptor.holdsReserve(), "and the reserve is held again");
  const auto idle = acceptor.accept();
  require(idle.fd < 0 && idle.retryAfter == 0ms, "with nothing waiting there is nothing to wait for");
  std::_Exit(0);
}

// Out of descriptors, the reserve takes the first connection waiting; the next waits with a
// back-off that doubles up to a second, and is taken, and the reserve taken again, once
// descriptors are back.
TEST(ConnectionAcceptorDeathTest, OutOfDescriptorsItTakesOneOnTheReserveThenBacksOffUntilDescriptorsAreBack) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(reserveThenBackOffChild(), ::testing::ExitedWithCode(0), "");
}

[[noreturn]] void releaseKeepsTheReserveChild() {
  int port = 0;
  const int listener = listenOnLoopback(port);
  require(listener >= 0, "listening");
  ConnectionAcceptor acceptor(listener, SOCK_CLOEXEC);
  const int first = connectTo(port);
  require(first >= 0, "a client connected");
  rlimit saved{};
  getrlimit(RLIMIT_NOFILE, &saved);
  const int probe = ::dup(0);
  ::close(probe);
  rlimit none = saved;
  none.rlim_cur = static_cast<rlim_t>(probe);  // no new descriptor at all
  require(setrlimit(RLIMIT_NOFILE, &none) == 0, "limited");

  const auto onReserve = acceptor.accept();
  require(onReserve.fd >= 0 && !acceptor.holdsReserve(), "the connection was taken on the reserve");
  acceptor.release(onReserve.fd);
  require(acceptor.holdsReserve(), "closing the connection gave its descriptor back to the reserve");
  // The process's own client is done with its call and makes the next: the descriptor its
  // first socket gave back is the one its next socket takes.
  ::close(first);
  const int second = connectTo(port);
  require(second >= 0, "the next call's socket");
  require(::dup(0) < 0, "no descriptor is left");
  const auto next = acceptor.accept();
  require(next.fd >= 0, "the next connection was taken on the reserve, not left waiting");
  acceptor.release(next.fd);
  require(acceptor.holdsReserve(), "and the reserve is back");
  ::close(second);

  std::_Exit(0);
}

// Out of descriptors, a connection closed through the acceptor gives its descriptor back to
// the reserve in the same step: a client of the same process that opens its next socket at
// once finds the descriptor it gave back, not the connection's, and its call is still taken.
TEST(ConnectionAcceptorDeathTest, AConnectionReleasedGivesItsDescriptorBackToTheReserve) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(releaseKeepsTheReserveChild(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velmora::platform::net
