/*
 * Runs one thread that serves a D-Bus connection. Each turn it runs posted work, then due timers,
 * then at most a fixed batch of incoming messages, and then sleeps in poll() on an eventfd and the
 * connection's descriptor. Other threads queue work under the mutex and write to the eventfd to
 * wake the loop. Timers, the connection and its handlers are touched only on the loop thread.
 * stop() raises the stopping flag, drops queued work, wakes the loop and joins the thread.
 */
#include "platform/bluetooth/bluez/BusLoop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <vector>
#include <sdbus-c++/IConnection.h>

#include "platform/core/Log.h"

namespace velmora::platform::bluetooth::bluez {

namespace {
// Messages dispatched before posted work gets its turn again: a flood of advertisements
// cannot starve a scan request.
constexpr int kMessagesPerTurn = 64;
constexpr std::string_view kCategory = "bluetooth.bluez";
}  // namespace

BusLoop::BusLoop() { failed_ = !begin(); }

bool BusLoop::begin() {
  // Non-blocking, so the drain read in run() never blocks; several wake() calls before a poll add
  // up in one counter that a single read clears.
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) {
    Log::error(kCategory, "no bus loop: no descriptor for its wake-ups ({})", errno);
    return false;
  }
  try {
    // The lambda reads wakeFd_, which is set by now; if the thread cannot be made, the descriptor
    // is closed so a later restart() starts from nothing.
    thread_ = std::thread([this] { run(); });
  } catch (const std::exception& e) {
    Log::error(kCategory, "no bus loop: the system refused its thread ({})", e.what());
    ::close(wakeFd_);
    wakeFd_ = -1;
    return false;
  }
  return true;
}

bool BusLoop::restart() {
  if (!failed_) return true;
  if (!begin()) return false;
  failed_ = false;
  return true;
}

// stop() returns at once on a failed loop, which has no thread to join.
BusLoop::~BusLoop() {
  stop();
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

bool BusLoop::post(std::function<void()> work) {
  if (failed()) return false;
  {
    std::lock_guard lock(mutex_);
    // Checked under the same lock with which stop() sets the flag, so work posted after stop() is
    // refused rather than queued and never run.
    if (stopping_) return false;
    work_.push_back(std::move(work));
  }
  wake();
  return true;
}

void BusLoop::stop() {
  if (failed()) return;
  if (isLoopThread()) {
    reportProgrammingError("the Bluetooth bus loop cannot stop itself from its own thread");
    return;
  }
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Queued work is dropped, but work already swapped into the current turn still runs before the
    // loop sees the flag.
    work_.clear();
  }
  wake();
  if (thread_.joinable()) thread_.join();
}

void BusLoop::wake() {
  const std::uint64_t one = 1;
  // Only EINTR is retried; a write refused because the counter is full still leaves the descriptor
  // readable.
  while (::write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void BusLoop::setConnection(sdbus::IConnection* connection, std::function<void()> onFailure,
                            std::function<void()> onTurnEnd) {
  connection_ = connection;
  onFailure_ = std::move(onFailure);
  onTurnEnd_ = std::move(onTurnEnd);
}

std::uint64_t BusLoop::after(std::chrono::milliseconds delay, std::function<void()> work) {
  // Ids start at 1 and only grow, so cancelling an id that already ran never hits a newer timer.
  const std::uint64_t id = ++lastTimer_;
  timers_.emplace(id, Timer{BootClock::now() + delay, std::move(work)});
  return id;
}

void BusLoop::cancel(std::uint64_t timer) { timers_.erase(timer); }

void BusLoop::runDueTimers() {
  const auto now = BootClock::now();
  // Ids are gathered first because the work may add or cancel timers; a timer added during this
  // pass runs on a later turn, even with zero delay.
  std::vector<std::uint64_t> due;
  for (const auto& [id, timer] : timers_) {
    if (timer.due <= now) due.push_back(id);
  }
  for (const auto id : due) {
    auto it = timers_.find(id);  // an earlier one may have cancelled it
    if (it == timers_.end()) continue;
    // Moved out and erased before it runs, so the work may cancel its own id or set a new timer.
    auto work = std::move(it->second.work);
    timers_.erase(it);
    try {
      work();
    } catch (const std::exception& e) {
      Log::error(kCategory, "bus timer failed: {}", e.what());
    }
  }
}

int BusLoop::msUntilNextTimer() const {
  if (timers_.empty()) return -1;
  auto next = timers_.begin()->second.due;
  // The map is ordered by id, not by due time, hence the full scan.
  for (const auto& [id, timer] : timers_) next = std::min(next, timer.due);
  const auto left = next - BootClock::now();
  if (left <= BootClock::duration::zero()) return 0;
  // poll() sleeps on a clock that stops in a suspend; the timers run on uptime, which does
  // not: the loop looks again at least every second while a timer is set.
  return static_cast<int>(std::min<std::int64_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), 1000));
}

void BusLoop::run() {
  threadId_.store(std::this_thread::get_id());
  // The handler is moved out and both members are cleared before it runs, so a handler that calls
  // setConnection() keeps its new values.
  auto failed = [this](const char* what) {
    Log::error(kCategory, "the bus connection failed: {}", what);
    connection_ = nullptr;
    auto handler = std::move(onFailure_);
    onFailure_ = nullptr;
    onTurnEnd_ = nullptr;
    if (handler) handler();
  };
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
      // Work runs without the lock; work posted meanwhile lands in the emptied queue and runs on
      // the next turn.
      running_.swap(work_);
    }
    for (auto& w : running_) {
      try {
        w();
      } catch (const std::exception& e) {
        Log::error(kCategory, "bus work failed: {}", e.what());
      }
    }
    running_.clear();  // keeps its storage for the next turn
    runDueTimers();
    bool more = false;
    if (connection_) {
      try {
        int n = 0;
        while (connection_ && n < kMessagesPerTurn && connection_->processPendingRequest()) ++n;
        more = n == kMessagesPerTurn;
      } catch (const std::exception& e) {
        failed(e.what());
      }
      // Runs on every turn that began with a connection, whether or not messages came; a failure
      // in this turn has already cleared it.
      if (onTurnEnd_) {
        try {
          onTurnEnd_();
        } catch (const std::exception& e) {
          Log::error(kCategory, "bus work failed: {}", e.what());
        }
      }
    }
    pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {-1, 0, 0}};
    int timeout = more ? 0 : -1;
    if (connection_) {
      try {
        const auto data = connection_->getEventLoopPollData();
        fds[1].fd = data.fd;
        fds[1].events = data.events;
        if (!more) timeout = data.getPollTimeout();
      } catch (const std::exception& e) {
        failed(e.what());
      }
    }
    // Example: connection timeout 50 ms and a timer due in 300 ms gives 50; a connection timeout
    // of -1 with the same timer gives 300.
    if (const int timers = msUntilNextTimer(); timers >= 0 && (timeout < 0 || timers < timeout)) timeout = timers;
    const int r = ::poll(fds, fds[1].fd >= 0 ? 2 : 1, timeout);
    // EINTR only starts another turn; any other error ends the thread.
    if (r < 0 && errno != EINTR) {
      Log::error(kCategory, "poll failed ({})", errno);
      break;
    }
    if (fds[0].revents & POLLIN) {
      std::uint64_t count = 0;
      // Resets the counter so the next poll sleeps again; a failed read only leaves the descriptor
      // readable for one more turn.
      [[maybe_unused]] const auto n = ::read(wakeFd_, &count, sizeof count);
    }
  }
  // Timers still waiting never run.
  timers_.clear();
  running_.clear();
  // Cleared so isLoopThread() is false on every thread once the loop has ended.
  threadId_.store(std::thread::id());
}

}  // namespace velmora::platform::bluetooth::bluez
