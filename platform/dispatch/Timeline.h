#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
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
  // Whether nothing has been added or moved since the item with that id was added: work
  // that item runs at its uptime then runs where work added now would.
  bool isNewest(Id id) const;

  static std::int64_t toMicros(double seconds);

 private:
  Timeline(Scheduler& scheduler, std::string label);
  void fire();
  void armLocked();
  // Rebuilds the heap from the items still waiting once cancelled ones outnumber them.
  void compactLocked();

  // An item's order is its (uptime, id); ids grow with every item added or moved, so ties
  // run in the order they were added. An id holds the item's slot in its low bits.
  static constexpr unsigned kSlotBits = 24;
  static constexpr Id kSlotMask = (Id{1} << kSlotBits) - 1;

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
  struct Slot {
    std::int64_t at = 0;
    Id id = 0;  // 0 while the slot is free
    // The heap entry that stands for the item: its own (at, id), or an earlier one left
    // from before a move to a later time, which puts the item back when it reaches the top.
    Id entry = 0;
    Work work;
  };

  // The live item a slot holds for that id, or nullptr.
  Slot* slotLocked(Id id);
  Id addLocked(std::int64_t uptimeMicros, Work work);
  void freeLocked(Slot& slot);
  // Pops what no longer stands for a live item and puts moved items back at their time, so
  // that the top, when there is one, is the live item that runs next.
  void settleTopLocked();

  // Entries of cancelled items stay in the heap until they reach the top or the heap is
  // rebuilt; an item moved to a later time keeps its entry: work that re-arms a timer on
  // every event (an exit timer pushed back on each sighting) adds nothing to the heap.
  std::priority_queue<Due, std::vector<Due>, std::greater<>> heap_;
  std::vector<Slot> slots_;
  std::vector<std::uint32_t> freeSlots_;
  std::size_t live_ = 0;
  // Written under the lock; read without it by isNewest, which runs for every frame of a
  // simulated air.
  std::atomic<Id> nextSeq_{1};
  std::int64_t armedFor_ = -1;  // the uptime the timer is set for; -1 when idle
  bool firing_ = false;
};

}  // namespace velmora::platform::dispatch
