#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/core/Clock.h"

namespace sdbus {
class IConnection;
}

namespace velmora::platform::bluetooth::bluez {

// The thread that serves one D-Bus connection. Every use of the connection (calls, match
// rules, reading signals) happens on this thread: other threads post work to it. The
// loop polls the connection's descriptor and a wake-up descriptor, runs posted work in
// the order posted and dispatches incoming messages between them.
//
// The connection is owned by whoever made the loop; it is handed over with
// setConnection() from the loop thread and must outlive the loop's use of it (stop()).
class BusLoop {
 public:
  BusLoop();
  ~BusLoop();  // stop()
  BusLoop(const BusLoop&) = delete;
  BusLoop& operator=(const BusLoop&) = delete;

  // Work to run on the loop thread; dropped (false) once the loop has stopped, or when it
  // failed.
  bool post(std::function<void()> work);
  // The loop could not be made: the system refused its wake-up descriptor or its thread. It
  // then runs nothing, drops what is posted and stops at once, until restart() has it.
  bool failed() const { return failed_; }
  // A failed loop asks for its descriptor and thread again; true once it runs (at once when
  // it ran already). Its owner calls it from one thread at a time, never with stop().
  bool restart();
  // Ends the loop and joins its thread; work not yet run is dropped. Idempotent. Must not
  // be called on the loop thread (reported and ignored there).
  void stop();

  bool isLoopThread() const { return std::this_thread::get_id() == threadId_.load(); }

  // Loop thread only. nullptr stops serving a connection (after it failed). The handler
  // hears of a connection that fails while served; the loop has dropped it by then.
  // onTurnEnd runs after each turn that dispatched messages, before posted work or
  // timers run again.
  void setConnection(sdbus::IConnection* connection, std::function<void()> onFailure = {},
                     std::function<void()> onTurnEnd = {});

  // Loop thread only. Runs the work on the loop thread once the delay has passed, unless it
  // was cancelled first; a timer still waiting when the loop stops never runs.
  std::uint64_t after(std::chrono::milliseconds delay, std::function<void()> work);
  void cancel(std::uint64_t timer);

 private:
  bool begin();  // the wake-up descriptor and the thread, or neither
  void run();
  void wake();
  void runDueTimers();
  // Milliseconds until the next timer is due (rounded up), or -1 when none waits.
  int msUntilNextTimer() const;

  int wakeFd_ = -1;
  std::atomic<bool> failed_{true};  // until begin() succeeds
  std::mutex mutex_;
  std::vector<std::function<void()>> work_;
  std::vector<std::function<void()>> running_;  // loop thread only: the work of this turn
  bool stopping_ = false;
  sdbus::IConnection* connection_ = nullptr;  // loop thread only
  std::function<void()> onFailure_;           // loop thread only
  std::function<void()> onTurnEnd_;           // loop thread only
  struct Timer {
    BootClock::time_point due;
    std::function<void()> work;
  };
  std::map<std::uint64_t, Timer> timers_;  // loop thread only
  std::uint64_t lastTimer_ = 0;            // loop thread only
  std::atomic<std::thread::id> threadId_;
  std::thread thread_;
};

}  // namespace velmora::platform::bluetooth::bluez
