#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace velmora::platform {

// An exclusive flock(2), waited for at most a bound. The wait blocks in flock on a thread of
// its own so that the caller can stop waiting while the wait goes on: the kernel hands a freed
// lock to a blocked waiter as readily as to anyone, where retrying at intervals could miss every
// short gap between another process's holds. Whoever is waiting when the thread gets the lock
// takes it; when nobody is, the thread lets it go at once.
class BoundedFileLock {
 public:
  // A wait a caller gave up on, still blocked in flock.
  struct Pending;
  using Carry = std::shared_ptr<Pending>;

  // Opens with `open` (a descriptor, or -1 with errno set) and takes an exclusive lock on it,
  // trying once at once and then waiting at most `wait` (none when it is zero or less).
  // Returns the descriptor, which holds the lock until it is closed, or -1 with `error` set:
  // EWOULDBLOCK when another held the lock all the time waited, or when the system refused
  // the waiting thread (the lock then counts as busy); otherwise why open or flock failed.
  //
  // With `carry`, a wait given up is left there and the next call with the same carry waits
  // on it again instead of queueing anew; one that got the lock while nobody waited has let
  // it go, and that call starts again. The caller serialises the calls sharing a carry.
  static int lockExclusive(const std::function<int()>& open, std::chrono::milliseconds wait, int& error,
                           Carry* carry = nullptr);
};

}  // namespace velmora::platform
