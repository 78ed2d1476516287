#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/dispatch/Scheduler.h"

namespace velmora::platform::dispatch {

// Work due at given uptimes, run in time order (ties in the order they were added) on a
// serial queue of its own, driven by one monotonic timer that is always armed for the
// earliest item. Under the VirtualScheduler, advanceBy
// plays the items in order at their exact microsecond. Thread-safe.
//
// A timeline uses its scheduler but does not keep it: whoever made the scheduler ends it by
// letting go of it, even while work in flight still holds a timeline (its items then stop).
class Timeline : public std::enable_shared_from_this<Timeline> {
 public:
  using Id = std::uint64_t;

  static std::shared_ptr<Timeline> create(std::shared_ptr<Scheduler> scheduler, std::string label);
  ~Timeline();

  const std::shared_ptr<Queue>& queue() const { return queue_; }
  // The scheduler's monotonic uptime in microseconds.
  std::int64_t nowMicros() const;

  // Runs work on the queue once uptime reaches the given microsecond (at once, in order,
  // when it has passed). Returns an id for cancel.
  Id at(std::int64_t uptimeMicros, Work work);
  Id after(double seconds, Work work);
  // Drops an item that has not started; unknown ids are ignored.
  void cancel(Id id);
  // Moves an item that has not started to another uptime, as cancelling it and adding the
  // same work again would (it gets a new id and runs after what was added before it at that
  // uptime), without making the work anew. Returns the new id, or 0 when the item has started
  // or is unknown, and then nothing is added.
  Id retime(Id id, std::int64_t uptimeMicros);
  // Items waiting.
  std::size_t pendingCount() const;

  static std::int64_t toMicros(double seconds);

 private:
  Timeline(Scheduler& scheduler, std::string label);
  void fire();
  void armLocked();
  // Rebuilds the heap from the items still waiting once cancelled ones outnumber them.
  void compactLocked();

  struct Due {
    std::int64_t at;
    Id id;
    bool operator>(const Due& o) const { return at != o.at ? at > o.at : id > o.id; }
  };

  const std::shared_ptr<Queue> queue_;
  // The scheduler's clock, held once: it is read for every item that runs or is added.
  const std::shared_ptr<Clock> clock_;
  std::shared_ptr<TimerSource> timer_;
  mutable std::mutex mutex_;
  struct Item {
    std::int64_t at;
    Work work;
  };

  // A cancelled item leaves the heap when it reaches the top or when the heap is rebuilt:
  // work that re-arms a timer on every event (an exit timer pushed back on each sighting)
  // cancels far more than runs, and the heap stays about the size of what still waits.
  std::priority_queue<Due, std::vector<Due>, std::greater<>> heap_;
  std::unordered_map<Id, Item> work_;
  Id nextId_ = 1;
  std::int64_t armedFor_ = -1;  // the uptime the timer is set for; -1 when idle
  bool firing_ = false;
};

}  // namespace velmora::platform::dispatch
