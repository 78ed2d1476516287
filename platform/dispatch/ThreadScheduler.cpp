/*
 * Builds the production scheduler on real threads: a shared Core holds one thread host, one
 * elastic pool, one timer thread, the main serial queue and five global concurrent queues, and it
 * tracks every queue made later through weak pointers. Serial queues take their threads from the
 * host, concurrent and global queues share the pool, and timers reach the timer thread through a
 * weak driver pointer. Groups and semaphores block through one ClockWaiter, so their time-outs run
 * on the scheduler's clock. Destruction shuts down the live queues, then the timers and the pool,
 * and only then joins every thread the host started.
 */
#include "platform/dispatch/ThreadScheduler.h"

#include <array>
#include <mutex>
#include <vector>

#include "platform/core/Log.h"
#include "platform/dispatch/ClockWaiter.h"
#include "platform/dispatch/CountingGroup.h"
#include "platform/dispatch/ThreadConcurrentQueue.h"
#include "platform/dispatch/ThreadHost.h"
#include "platform/dispatch/ThreadPool.h"
#include "platform/dispatch/ThreadSerialQueue.h"
#include "platform/dispatch/TimerCore.h"
#include "platform/dispatch/TimerThread.h"

namespace velmora::platform::dispatch {
namespace {

// wait returns true once the group's count is empty, or false on time-out; mutex_, drained_ and
// emptyLocked come from CountingGroup.
class ThreadGroup final : public CountingGroup {
 public:
  explicit ThreadGroup(ClockWaiter waiter) : waiter_(std::move(waiter)) {}

  bool wait(std::optional<double> timeoutSeconds) override {
    std::unique_lock lock(mutex_);
    return waiter_.waitFor(lock, drained_, timeoutSeconds, [this] { return emptyLocked(); });
  }

 private:
  ClockWaiter waiter_;
};

// A counting semaphore: a wait takes one unit, and only once count_ is above zero.
class ThreadSemaphore final : public Semaphore {
 public:
  ThreadSemaphore(ClockWaiter waiter, long initialValue) : waiter_(std::move(waiter)), count_(initialValue) {}

  void signal() override {
    std::lock_guard lock(mutex_);
    ++count_;
    // Each signal adds one unit, so waking one waiter is enough.
    available_.notify_one();
  }

  bool wait(std::optional<double> timeoutSeconds) override {
    std::unique_lock lock(mutex_);
    // On time-out count_ is left untouched, so a failed wait takes nothing.
    if (!waiter_.waitFor(lock, available_, timeoutSeconds, [this] { return count_ > 0; })) return false;
    --count_;
    return true;
  }

 private:
  ClockWaiter waiter_;
  std::mutex mutex_;
  std::condition_variable available_;
  long count_;
};

// Indexed by the QoS value; globalQueue sends any index past the end to the Default entry.
constexpr std::array<const char*, 5> kGlobalLabels = {"global.background", "global.utility", "global.default",
                                                      "global.user-initiated", "global.user-interactive"};

}  // namespace

struct ThreadScheduler::Core {
  explicit Core(Options o)
      : options(std::move(o)),
        clock(options.clock ? options.clock : Clock::system()),
        waiter(clock, options.injectedClockPollInterval, options.wallPollInterval),
        host(std::make_shared<ThreadHost>()),
        pool(std::make_shared<ThreadPool>(host, options.maxPoolThreads, options.idleThreadTimeout)),
        timers(std::make_shared<TimerThread>(clock, host, options.wallPollInterval,
                                             options.injectedClockPollInterval)) {
    // A refused thread is retried on the timer thread, with back-off.
    host->setRetryWaker([weak = std::weak_ptr<TimerThread>(timers)] {
      // The host keeps this waker, so the weak capture stops it from owning the timer thread and
      // turns it into a no-op once that thread's object is gone.
      if (auto t = weak.lock()) t->retryWanted();
    });
    // Started now, so that it is there to ask again for threads refused later: once none can
    // be had, a timer thread not yet running could not be had either, and nothing would.
    timers->start();
    mainCore = std::make_shared<ThreadSerialQueue>("main", host, options.idleThreadTimeout,
                                                   options.hostDrainsMainQueue, options.mainQueueWakeup);
    main = std::make_shared<ThreadSerialQueueHandle>(mainCore);
    // Tracked like any later queue, so shutdown reaches the main queue too.
    track(mainCore);
    for (std::size_t i = 0; i < globals.size(); ++i) {
      globals[i] = std::make_shared<ThreadConcurrentQueue>(kGlobalLabels[i], pool, true);
      track(globals[i]);
    }
  }

  void track(const std::shared_ptr<ThreadQueueCore>& queue) {
    std::lock_guard lock(mutex);
    // Released queues are pruned on each track, so the list holds only live queues plus those
    // released since the last call.
    std::erase_if(queues, [](const std::weak_ptr<ThreadQueueCore>& q) { return q.expired(); });
    queues.push_back(queue);
  }

  void shutdown() {
    std::vector<std::shared_ptr<ThreadQueueCore>> live;
    {
      std::lock_guard lock(mutex);
      for (auto& weak : queues) {
        // Locking each queue keeps it alive until its shutdown below, which runs outside the
        // mutex.
        if (auto q = weak.lock()) live.push_back(std::move(q));
      }
      queues.clear();
    }
    for (auto& q : live) q->shutdown();
    // Queues, timers and pool are told to stop first because joinAll expects every thread body to
    // be on its way out; joining earlier could wait forever on an idle worker or the timer thread.
    timers->shutdown();
    pool->shutdown();
    host->joinAll();
  }

  const Options options;
  const std::shared_ptr<Clock> clock;
  const ClockWaiter waiter;
  const std::shared_ptr<ThreadHost> host;
  const std::shared_ptr<ThreadPool> pool;
  const std::shared_ptr<TimerThread> timers;
  std::shared_ptr<ThreadSerialQueue> mainCore;
  std::shared_ptr<Queue> main;
  std::array<std::shared_ptr<ThreadConcurrentQueue>, 5> globals;

  std::mutex mutex;
  std::vector<std::weak_ptr<ThreadQueueCore>> queues;
};

// Every option but the clock keeps its default; a null clock becomes Clock::system() in Core.
ThreadScheduler::ThreadScheduler(std::shared_ptr<Clock> clock) : ThreadScheduler([&] {
  Options o;
  o.clock = std::move(clock);
  return o;
}()) {}

ThreadScheduler::ThreadScheduler(Options options) : core_(std::make_shared<Core>(std::move(options))) {}

ThreadScheduler::~ThreadScheduler() { core_->shutdown(); }

std::shared_ptr<Clock> ThreadScheduler::clock() const { return core_->clock; }

std::shared_ptr<Queue> ThreadScheduler::makeSerialQueue(std::string label) {
  auto core = std::make_shared<ThreadSerialQueue>(std::move(label), core_->host, core_->options.idleThreadTimeout);
  core_->track(core);
  return std::make_shared<ThreadSerialQueueHandle>(std::move(core));
}

std::shared_ptr<Queue> ThreadScheduler::makeConcurrentQueue(std::string label) {
  auto queue = std::make_shared<ThreadConcurrentQueue>(std::move(label), core_->pool, false);
  core_->track(queue);
  return queue;
}

std::shared_ptr<Queue> ThreadScheduler::mainQueue() { return core_->main; }

std::shared_ptr<Queue> ThreadScheduler::globalQueue(QoS qos) {
  const auto index = static_cast<std::size_t>(qos);
  // An out-of-range value falls back to Default: with five queues, index 7 gives globals[2].
  return core_->globals[index < core_->globals.size() ? index : static_cast<std::size_t>(QoS::Default)];
}

std::shared_ptr<Group> ThreadScheduler::makeGroup() { return std::make_shared<ThreadGroup>(core_->waiter); }

std::shared_ptr<Semaphore> ThreadScheduler::makeSemaphore(long initialValue) {
  // A negative start is reported and clamped to 0.
  if (!precondition(initialValue >= 0, "initialValue >= 0")) initialValue = 0;
  return std::make_shared<ThreadSemaphore>(core_->waiter, initialValue);
}

std::shared_ptr<TimerSource> ThreadScheduler::makeTimer(std::shared_ptr<Queue> queue, TimerClock clock) {
  // A null queue is reported, and the timer fires on the default global queue instead.
  if (!precondition(queue != nullptr, "queue != nullptr")) queue = globalQueue();
  auto timer = std::make_shared<TimerCore>(std::move(queue), clock, core_->clock,
                                           std::weak_ptr<TimerDriver>(core_->timers));
  return std::make_shared<TimerSourceHandle>(std::move(timer));
}

std::size_t ThreadScheduler::drainMainQueue() {
  if (!core_->options.hostDrainsMainQueue) {
    reportProgrammingError("drainMainQueue on a scheduler whose main queue runs on its own thread");
    return 0;
  }
  return core_->mainCore->drain();
}

void ThreadScheduler::clockChanged() { core_->timers->clockChanged(); }

std::size_t ThreadScheduler::poolThreadCount() const { return core_->pool->threadCount(); }

}  // namespace velmora::platform::dispatch
