/*
 * Keeps work due at given uptimes, with each item's state in a slot vector and a min-heap of
 * (uptime, id) entries that decides what runs next. Ids join a growing sequence number with the
 * slot index, so a stale id never matches a reused slot. Adding an item, or moving one earlier,
 * pushes an entry; moving one later only rewrites its slot, and settleTopLocked later drops stale
 * entries or pushes moved items back as they reach the top. One timer on the timeline's own serial
 * queue is armed for the earliest live item. fire runs each due item with the lock released, then
 * re-arms. All state is under mutex_ except nextSeq_, which isNewest reads atomically.
 */
#include "platform/dispatch/Timeline.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "platform/core/Log.h"

namespace velmora::platform::dispatch {

std::int64_t Timeline::toMicros(double seconds) {
  // The negated test also sends NaN to 0; the cap keeps the product within int64 (1e12 s is 1e18
  // µs), and 1.5 s gives 1500000.
  if (!(seconds > 0)) return 0;
  constexpr double kMax = 1e12;  // about 31700 years
  return static_cast<std::int64_t>(std::llround(std::min(seconds, kMax) * 1e6));
}

std::shared_ptr<Timeline> Timeline::create(std::shared_ptr<Scheduler> scheduler, std::string label) {
  // The constructor is private, so make_shared cannot reach it.
  std::shared_ptr<Timeline> timeline(new Timeline(*scheduler, std::move(label)));
  std::weak_ptr<Timeline> weak = timeline;
  // The handler holds only a weak reference, so the timer never keeps the timeline alive; a firing
  // after the timeline is gone does nothing.
  timeline->timer_->setEventHandler([weak] {
    if (auto self = weak.lock()) self->fire();
  });
  // Per TimerSource, a timer is made suspended; resume lets it run, but it fires only once
  // armLocked schedules it.
  timeline->timer_->resume();
  return timeline;
}

Timeline::Timeline(Scheduler& scheduler, std::string label)
    : queue_(scheduler.makeSerialQueue(std::move(label))),
      clock_(scheduler.clock()),
      timer_(scheduler.makeTimer(queue_, TimerClock::Monotonic)) {}

Timeline::~Timeline() { timer_->cancel(); }

std::int64_t Timeline::nowMicros() const { return clock_->uptime().count(); }

Timeline::Slot* Timeline::slotLocked(Id id) {
  const std::size_t index = id & kSlotMask;
  // The full id must match, so an id whose slot was freed and reused under a newer sequence is
  // rejected.
  if (id == 0 || index >= slots_.size() || slots_[index].id != id) return nullptr;
  return &slots_[index];
}

Timeline::Id Timeline::addLocked(std::int64_t uptimeMicros, Work work) {
  std::size_t index;
  if (!freeSlots_.empty()) {
    index = freeSlots_.back();
    freeSlots_.pop_back();
  } else {
    index = slots_.size();
    // Beyond the slot bits ids would collide: millions of items waiting at once is a leak.
    if (!precondition(index <= kSlotMask, "a timeline holds fewer than 2^24 items at once")) std::abort();
    slots_.emplace_back();
  }
  // Sequence 5 in slot 3 gives (5 << 24) | 3 = 83886083.
  const Id id = (nextSeq_.fetch_add(1, std::memory_order_release) << kSlotBits) | index;
  Slot& slot = slots_[index];
  slot.at = uptimeMicros;
  slot.id = id;
  slot.entry = id;
  slot.work = std::move(work);
  ++live_;
  heap_.push({uptimeMicros, id});
  return id;
}

void Timeline::freeLocked(Slot& slot) {
  slot.id = 0;
  slot.entry = 0;
  slot.work = nullptr;
  --live_;
  // The slot's index is recovered from its address within slots_.
  freeSlots_.push_back(static_cast<std::uint32_t>(&slot - slots_.data()));
}

Timeline::Id Timeline::at(std::int64_t uptimeMicros, Work work) {
  std::lock_guard lock(mutex_);
  const Id id = addLocked(uptimeMicros, std::move(work));
  // While items run, the end of the run arms the timer for whatever is earliest then.
  if (!firing_ && (armedFor_ < 0 || uptimeMicros < armedFor_)) armLocked();
  return id;
}

Timeline::Id Timeline::after(double seconds, Work work) {
  return at(nowMicros() + toMicros(seconds), std::move(work));
}

void Timeline::cancel(Id id) {
  std::lock_guard lock(mutex_);
  Slot* slot = slotLocked(id);
  if (!slot) return;
  freeLocked(*slot);
  // Cancelled entries linger, so the heap is rebuilt once it holds more than twice the live items
  // plus 64, for example beyond 84 entries with 10 live.
  if (heap_.size() > 2 * live_ + 64) compactLocked();
}

Timeline::Id Timeline::retime(Id id, std::int64_t uptimeMicros) {
  std::lock_guard lock(mutex_);
  Slot* slot = slotLocked(id);
  if (!slot) return 0;
  // Same slot, new sequence: the moved item ties after anything added before the move.
  const Id moved = (nextSeq_.fetch_add(1, std::memory_order_release) << kSlotBits) | (id & kSlotMask);
  const bool earlier = uptimeMicros < slot->at;
  slot->at = uptimeMicros;
  slot->id = moved;
  if (!earlier) return moved;  // its entry comes up first and puts it back at its new time
  // Earlier: a new entry; the old one no longer stands for the item.
  slot->entry = moved;
  heap_.push({uptimeMicros, moved});
  if (!firing_ && (armedFor_ < 0 || uptimeMicros < armedFor_)) armLocked();
  if (heap_.size() > 2 * live_ + 64) compactLocked();
  return moved;
}

void Timeline::compactLocked() {
  // The same (uptime, id) pairs, so the order of what runs is unchanged.
  std::vector<Due> live;
  live.reserve(live_);
  for (auto& slot : slots_) {
    if (slot.id == 0) continue;
    slot.entry = slot.id;
    live.push_back({slot.at, slot.id});
  }
  heap_ = decltype(heap_)(std::greater<>{}, std::move(live));
}

std::size_t Timeline::pendingCount() const {
  std::lock_guard lock(mutex_);
  return live_;
}

bool Timeline::isNewest(Id id) const {
  return id != 0 && (id >> kSlotBits) + 1 == nextSeq_.load(std::memory_order_acquire);
}

void Timeline::settleTopLocked() {
  while (!heap_.empty()) {
    const Due top = heap_.top();
    Slot* slot = nullptr;
    if (const std::size_t index = top.id & kSlotMask; index < slots_.size()) slot = &slots_[index];
    // The entry no longer stands for its slot's item: the slot is free, was reused, or holds a
    // newer entry from a move earlier.
    if (!slot || slot->id == 0 || slot->entry != top.id) {
      heap_.pop();  // cancelled, run, or moved earlier
      continue;
    }
    // The entry matches the slot's current id, so it is live and in place.
    if (slot->id == top.id) return;
    // Moved later since the entry was made: back in at its time.
    heap_.pop();
    slot->entry = slot->id;
    heap_.push({slot->at, slot->id});
  }
}

void Timeline::armLocked() {
  settleTopLocked();
  if (heap_.empty()) {
    armedFor_ = -1;
    return;
  }
  armedFor_ = heap_.top().at;
  // A time already passed gives a delay of 0, so the timer fires at once.
  const std::int64_t delay = std::max<std::int64_t>(0, armedFor_ - nowMicros());
  timer_->schedule(static_cast<double>(delay) / 1e6, 0);
}

void Timeline::fire() {
  {
    std::lock_guard lock(mutex_);
    // While set, at and retime leave the timer alone; the end of this run arms it.
    firing_ = true;
  }
  for (;;) {
    Work work;
    {
      std::lock_guard lock(mutex_);
      settleTopLocked();
      if (heap_.empty() || heap_.top().at > nowMicros()) {
        firing_ = false;
        armLocked();
        return;
      }
      // settleTopLocked left a live top, so its slot is valid.
      Slot& slot = slots_[heap_.top().id & kSlotMask];
      heap_.pop();
      work = std::move(slot.work);
      // Freed before the work runs, so cancelling its own id inside the work is ignored and retime
      // returns 0.
      freeLocked(slot);
    }
    // The work runs without the lock, so it may add, cancel or move items.
    if (work) work();
  }
}

}  // namespace velmora::platform::dispatch
