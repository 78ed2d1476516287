#include "platform/dispatch/TimerThread.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "platform/core/Date.h"

namespace velmora::platform::dispatch {

namespace {
// The first and the longest wait between two retries of threads the system refused.
constexpr std::chrono::milliseconds kFirstRetryWait{20};
constexpr std::chrono::milliseconds kLastRetryWait{1000};
// The longest the thread sleeps at once: a wait of centuries overflows the nanoseconds a
// condition variable counts in (past about 292 years) and would return at once, for ever.
constexpr std::chrono::microseconds kLongestWait = std::chrono::hours(24);
}  // namespace

TimerThread::TimerThread(std::shared_ptr<Clock> clock, std::shared_ptr<ThreadHost> host,
                         std::chrono::milliseconds wallPoll, std::chrono::milliseconds injectedPoll)
    : clock_(std::move(clock)),
      host_(std::move(host)),
      systemClock_(dynamic_cast<const SystemClock*>(clock_.get()) != nullptr),
      wallPoll_(wallPoll),
      injectedPoll_(injectedPoll) {}

void TimerThread::arm(TimerClock clock, const std::shared_ptr<TimerCore>& timer, std::int64_t deadline,
                      std::uint64_t generation) {
  bool start = false;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    heap_.arm(clock, timer, deadline, generation);
    if (!started_) {
      started_ = true;
      start = true;
    }
  }
  changed_.notify_one();
  if (start) startThread();
}

void TimerThread::startThread() {
  std::weak_ptr<TimerThread> weak = weak_from_this();
  const auto result = host_->spawn([self = shared_from_this()] { self->run(); }, this, [weak] {
    if (auto self = weak.lock()) self->retryWanted();
  });
  if (result == ThreadHost::Spawn::Started) return;
  // Refused: the next arm or the host's next retry starts it; the armed timers wait in the
  // heap meanwhile (late, never lost). Closed: shutting down.
  {
    std::lock_guard lock(mutex_);
    started_ = false;
  }
  // Nothing of this scheduler is left to ask again: other schedulers' timer threads and the
  // next post do (see ThreadHost::strand).
  if (result == ThreadHost::Spawn::Refused) ThreadHost::strand(host_);
}

void TimerThread::start() {
  {
    std::lock_guard lock(mutex_);
    if (stopped_ || started_) return;
    started_ = true;
  }
  startThread();
}

void TimerThread::retryWanted() {
  bool start = false;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    if (!started_) {
      started_ = true;
      start = true;
    }
  }
  changed_.notify_one();
  if (start) startThread();
}

void TimerThread::disarm(const TimerCore* timer) {
  std::lock_guard lock(mutex_);
  heap_.disarm(timer);
}

void TimerThread::clockChanged() {
  std::lock_guard lock(mutex_);
  changed_.notify_one();
}

void TimerThread::shutdown() {
  std::vector<TimerHeap::Due> dropped;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    dropped = heap_.clear();
  }
  changed_.notify_one();
  // Cancelling drops the handlers, and with them the cycles they may close.
  for (TimerHeap::Due& d : dropped) d.timer->cancel();
}

void TimerThread::run() {
  // Running: this scheduler asks again for its own refused threads, and for those of the
  // process's schedulers that have no thread left to ask (the helper's wake is called under
  // the process's lock, which is never taken while mutex_ is held).
  host_->unstrand();
  ThreadHost::addHelper(this, [this] {
    std::lock_guard lock(mutex_);
    changed_.notify_one();
  });
  std::unique_lock lock(mutex_);
  auto retryWait = kFirstRetryWait;
  while (!stopped_) {
    // Threads the system refused others of the scheduler: asked for again, with back-off.
    const bool retrying = host_->hasRefused() || ThreadHost::anyStranded();
    if (retrying) {
      lock.unlock();
      host_->retryRefused();
      ThreadHost::retryStranded();
      lock.lock();
      if (stopped_) break;
    }
    retryWait = retrying ? std::min(retryWait * 2, kLastRetryWait) : kFirstRetryWait;
    const std::int64_t uptime = clock_->uptime().count();
    const std::int64_t wall = clock_->now().unixMicros();
    std::vector<TimerHeap::Due> due = heap_.popDue(uptime, wall);
    if (!due.empty()) {
      lock.unlock();
      for (TimerHeap::Due& d : due) d.timer->fire(d.generation);
      due.clear();
      lock.lock();
      continue;
    }
    std::optional<std::chrono::microseconds> wait;
    const auto consider = [&](std::chrono::microseconds w) { wait = wait ? std::min(*wait, w) : w; };
    if (auto next = heap_.earliest(TimerClock::Monotonic)) {
      consider(std::chrono::microseconds(*next - uptime));
      // The wait below runs on a clock that stands still while the machine is suspended, and
      // uptime does not: a deadline passed in a suspend is found at the next re-read.
      consider(systemClock_ ? std::chrono::microseconds(wallPoll_) : std::chrono::microseconds(injectedPoll_));
    }
    if (auto next = heap_.earliest(TimerClock::Wall)) {
      consider(std::chrono::microseconds(Date::fromUnixMicros(*next).microsecondsSince(Date::fromUnixMicros(wall))));
      consider(systemClock_ ? std::chrono::microseconds(wallPoll_) : std::chrono::microseconds(injectedPoll_));
    }
    if (host_->hasRefused() || ThreadHost::anyStranded()) {
      consider(std::chrono::duration_cast<std::chrono::microseconds>(retryWait));
    }
    if (wait) {
      changed_.wait_for(lock, std::min(*wait, kLongestWait));
    } else {
      changed_.wait(lock);
    }
  }
  lock.unlock();
  ThreadHost::removeHelper(this);
}

}  // namespace velmora::platform::dispatch
