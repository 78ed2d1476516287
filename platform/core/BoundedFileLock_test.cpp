#include "platform/core/BoundedFileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace velmora::platform {
namespace {

using namespace std::chrono_literals;

// A lock held by another open of the file (flock conflicts between open file descriptions,
// in one process as between two).
class Holder {
 public:
  explicit Holder(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) != 0) release();
  }
  ~Holder() { release(); }
  bool held() const { return fd_ >= 0; }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Whether some descriptor of this file holds its lock now (a try that does not wait).
bool lockedElsewhere(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  const bool busy = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return busy;
}

class BoundedFileLockTest : public ::testing::Test {
 protected:
  int lock(std::chrono::milliseconds wait, int& error, BoundedFileLock::Carry* carry = nullptr) {
    return BoundedFileLock::lockExclusive(
        [&] { return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600); }, wait, error, carry);
  }

  BoundedFileLockTest() {
    char folder[] = "/tmp/velmora-lock-XXXXXX";
    if (::mkdtemp(folder)) dir = folder;
    path = dir + "/file.lock";
  }
  ~BoundedFileLockTest() override {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }

  std::string dir;
  std::string path;
};

TEST_F(BoundedFileLockTest, AFreeLockIsTakenAndHeldUntilClosed) {
  int error = 0;
  const int fd = lock(0ms, error);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(lockedElsewhere(path));
  ::close(fd);
  EXPECT_FALSE(lockedElsewhere(path));
}

TEST_F(BoundedFileLockTest, FailuresSayWhy) {
  int error = 0;
  EXPECT_EQ(BoundedFileLock::lockExclusive([] { return ::open("/nonexistent/dir/x.lock", O_RDONLY); }, 1s, error), -1);
  EXPECT_EQ(error, ENOENT);

  Holder other(path);
  ASSERT_TRUE(other.held());
  for (const auto wait : {0ms, -5ms, 20ms}) {
    SCOPED_TRACE(wait.count());
    error = 0;
    EXPECT_EQ(lock(wait, error), -1);
    EXPECT_EQ(error, EWOULDBLOCK);
  }
}

// A holder that lets go while the wait goes on: the waiter gets the lock.
TEST_F(BoundedFileLockTest, ALockFreedDuringTheWaitIsTaken) {
  Holder other(path);
  ASSERT_TRUE(other.held());
  int error = 0;
  int fd = -1;
  std::thread waiter([&] { fd = lock(60s, error); });
  other.release();
  waiter.join();
  ASSERT_GE(fd, 0) << error;
  EXPECT_TRUE(lockedElsewhere(path));
  ::close(fd);
}

// A wait given up goes on: with a carry the next call takes the lock it gets; without one it
// lets the lock go once it has it, and nobody is left locked out.
TEST_F(BoundedFileLockTest, AWaitGivenUpIsTakenOverOrLetGo) {
  for (const bool carried : {true, false}) {
    SCOPED_TRACE(carried ? "carried" : "not carried");
    BoundedFileLock::Carry carry;
    {
      Holder other(path);
      ASSERT_TRUE(other.held());
      int error = 0;
      EXPECT_EQ(lock(10ms, error, carried ? &carry : nullptr), -1);
      EXPECT_EQ(error, EWOULDBLOCK);
      EXPECT_EQ(carry != nullptr, carried);
    }
    int error = 0;
    const int fd = lock(60s, error, carried ? &carry : nullptr);
    ASSERT_GE(fd, 0) << error;
    EXPECT_EQ(carry, nullptr);
    EXPECT_TRUE(lockedElsewhere(path));
    ::close(fd);
    // (Not carried, the wait given up may still be about to take the lock and let it go.)
    if (carried) {
      EXPECT_FALSE(lockedElsewhere(path));
    }
  }
}

}  // namespace
}  // namespace velmora::platform
