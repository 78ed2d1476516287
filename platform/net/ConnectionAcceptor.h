#pragma once

#include <chrono>

namespace velmora::platform::net {

// Takes connections off a listening socket without spinning when the process, or the
// system, has no descriptor to spare.
//
// It holds one descriptor in reserve from the moment it is made. When accept() finds no
// descriptor left for a waiting connection, the reserve is let go so that the connection is
// still taken, and can be answered or closed, rather than left unanswered in the queue.
// A connection closed with release() gives its descriptor back to the reserve in the same
// step (the number never comes free), so that another thread of the process, a client
// opening its next socket say, cannot take it first and leave the next connection waiting
// with no reserve to make room for it. A reserve that could not be taken is tried again at
// every accept(). When even that finds none (the reserve is in use, or the whole system is
// out), accept() says how long to wait before trying again: a wait that starts at 10 ms and
// doubles, up to a second, while the shortage lasts, so that a listener that stays readable
// does not keep a core busy; a release() starts the waits again from nothing, since the
// reserve it gives back makes room for the next connection at once.
//
// Not thread-safe: one accepting thread owns it. It does not own the listening socket, but a
// reserve given back by release() is a second descriptor of it: destroy the acceptor before,
// or when, closing the listener.
class ConnectionAcceptor {
 public:
  // `flags` go to accept4 (SOCK_CLOEXEC, SOCK_NONBLOCK).
  explicit ConnectionAcceptor(int listener, int flags);
  ~ConnectionAcceptor();
  ConnectionAcceptor(const ConnectionAcceptor&) = delete;
  ConnectionAcceptor& operator=(const ConnectionAcceptor&) = delete;

  struct Result {
    // The connection taken, or -1.
    int fd = -1;
    // With no connection: how long to wait before the next try; zero when the next try may
    // come as soon as the listener is readable again (nothing was waiting, or the peer gave
    // up before it was taken).
    std::chrono::milliseconds retryAfter{0};
  };
  Result accept();

  // Closes a connection accept() took (or any descriptor the owner is done with). Without a
  // reserve, the descriptor becomes the reserve in the same step; with one, it is closed.
  void release(int fd);

  // Resets every connection waiting in the listener's queue and listens again, on the same
  // address with that backlog, without taking a descriptor. For an owner that has found no
  // descriptor for a long while with no connection of its own open: another thread took the
  // reserve's number as it was let go, and the clients waiting in the queue hold the last
  // descriptors while they wait for an answer only this listener could give. Reset, they
  // fail at once and let go of theirs. False when the listener could not be armed again.
  bool refuseWaiting(int backlog);

  // Whether a descriptor is held in reserve now.
  bool holdsReserve() const { return reserve_ >= 0; }

 private:
  void takeReserve();

  int listener_;
  int flags_;
  int reserve_ = -1;
  std::chrono::milliseconds backoff_{0};
};

}  // namespace velmora::platform::net
