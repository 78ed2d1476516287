#include "platform/core/BoundedFileLock.h"

#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

namespace velmora::platform {

struct BoundedFileLock::Pending {
  std::mutex mutex;
  std::condition_variable finishedCondition;
  int fd = -1;  // owned by the thread until handed over
  bool finished = false;
  int error = 0;       // why flock failed
  bool wanted = true;  // a caller is waiting for it
};

int BoundedFileLock::lockExclusive(const std::function<int()>& open, std::chrono::milliseconds wait, int& error,
                                   Carry* carry) {
  std::shared_ptr<Pending> pending;
  if (carry) pending = std::move(*carry);  // left going by a call that gave up
  for (;;) {
    if (!pending) {
      const int fd = open();
      if (fd < 0) {
        error = errno;
        return -1;
      }
      int rc = 0;
      do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
      } while (rc != 0 && errno == EINTR);
      if (rc == 0) return fd;
      if (errno != EWOULDBLOCK || wait.count() <= 0) {
        error = errno;
        ::close(fd);
        return -1;
      }
      pending = std::make_shared<Pending>();
      pending->fd = fd;
      try {
        std::thread([pending] {
          int rc = 0;
          do {
            rc = ::flock(pending->fd, LOCK_EX);
          } while (rc != 0 && errno == EINTR);
          const int why = rc == 0 ? 0 : errno;
          std::lock_guard lock(pending->mutex);
          pending->finished = true;
          pending->error = why;
          if (rc != 0 || !pending->wanted) {
            ::close(pending->fd);
            pending->fd = -1;
          }
          pending->finishedCondition.notify_all();
        }).detach();
      } catch (const std::exception&) {  // no thread (std::system_error) or no memory for it
        ::close(fd);
        error = EWOULDBLOCK;
        return -1;
      }
    }
    std::unique_lock lock(pending->mutex);
    if (pending->finished && pending->fd < 0 && pending->error == 0) {
      // It got the lock while nobody waited and let it go: start again.
      lock.unlock();
      pending.reset();
      continue;
    }
    pending->wanted = true;
    if (pending->finishedCondition.wait_for(lock, wait, [&] { return pending->finished; })) {
      if (pending->fd < 0) {
        error = pending->error;
        return -1;
      }
      return std::exchange(pending->fd, -1);
    }
    pending->wanted = false;
    lock.unlock();
    if (carry) *carry = std::move(pending);  // the next call waits on it again
    error = EWOULDBLOCK;
    return -1;
  }
}

}  // namespace velmora::platform
