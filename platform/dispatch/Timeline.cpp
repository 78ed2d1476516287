#include "platform/dispatch/Timeline.h"

#include <cmath>
#include <limits>

namespace velmora::platform::dispatch {

std::int64_t Timeline::toMicros(double seconds) {
  if (!(seconds > 0)) return 0;
  constexpr double kMax = 1e12;  // about 31700 years
  return static_cast<std::int64_t>(std::llround(std::min(seconds, kMax) * 1e6));
}

std::shared_ptr<Timeline> Timeline::create(std::shared_ptr<Scheduler> scheduler, std::string label) {
  std::shared_ptr<Timeline> timeline(new Timeline(*scheduler, std::move(label)));
  std::weak_ptr<Timeline> weak = timeline;
  timeline->timer_->setEventHandler([weak] {
    if (auto self = weak.lock()) self->fire();
  });
  timeline->timer_->resume();
  return timeline;
}

Timeline::Timeline(Scheduler& scheduler, std::string label)
    : queue_(scheduler.makeSerialQueue(std::move(label))),
      clock_(scheduler.clock()),
      timer_(scheduler.makeTimer(queue_, TimerClock::Monotonic)) {}

Timeline::~Timeline() { timer_->cancel(); }

std::int64_t Timeline::nowMicros() const { return clock_->uptime().count(); }

Timeline::Id Timeline::at(std::int64_t uptimeMicros, Work work) {
  std::lock_guard lock(mutex_);
  const Id id = nextId_++;
  heap_.push({uptimeMicros, id});
  work_.emplace(id, Item{uptimeMicros, std::move(work)});
  // While items run, the end of the run arms the timer for whatever is earliest then.
  if (!firing_ && (armedFor_ < 0 || uptimeMicros < armedFor_)) armLocked();
  return id;
}

Timeline::Id Timeline::after(double seconds, Work work) {
  return at(nowMicros() + toMicros(seconds), std::move(work));
}

void Timeline::cancel(Id id) {
  std::lock_guard lock(mutex_);
  if (work_.erase(id) && heap_.size() > 2 * work_.size() + 64) compactLocked();
}

Timeline::Id Timeline::retime(Id id, std::int64_t uptimeMicros) {
  std::lock_guard lock(mutex_);
  auto node = work_.extract(id);
  if (node.empty()) return 0;
  const Id moved = nextId_++;
  node.key() = moved;
  node.mapped().at = uptimeMicros;
  work_.insert(std::move(node));
  heap_.push({uptimeMicros, moved});
  if (!firing_ && (armedFor_ < 0 || uptimeMicros < armedFor_)) armLocked();
  if (heap_.size() > 2 * work_.size() + 64) compactLocked();
  return moved;
}

void Timeline::compactLocked() {
  // The same (uptime, id) pairs, so the order of what runs is unchanged.
  std::vector<Due> live;
  live.reserve(work_.size());
  for (const auto& [id, item] : work_) live.push_back({item.at, id});
  heap_ = decltype(heap_)(std::greater<>{}, std::move(live));
}

std::size_t Timeline::pendingCount() const {
  std::lock_guard lock(mutex_);
  return work_.size();
}

void Timeline::armLocked() {
  // Cancelled items stay in the heap until they reach the top.
  while (!heap_.empty() && !work_.contains(heap_.top().id)) heap_.pop();
  if (heap_.empty()) {
    armedFor_ = -1;
    return;
  }
  armedFor_ = heap_.top().at;
  const std::int64_t delay = std::max<std::int64_t>(0, armedFor_ - nowMicros());
  timer_->schedule(static_cast<double>(delay) / 1e6, 0);
}

void Timeline::fire() {
  {
    std::lock_guard lock(mutex_);
    firing_ = true;
  }
  for (;;) {
    Work work;
    {
      std::lock_guard lock(mutex_);
      // Cancelled items leave the top; the live one found is taken without a second lookup.
      auto it = work_.end();
      while (!heap_.empty() && (it = work_.find(heap_.top().id)) == work_.end()) heap_.pop();
      if (heap_.empty() || heap_.top().at > nowMicros()) {
        firing_ = false;
        armLocked();
        return;
      }
      heap_.pop();
      work = std::move(it->second.work);
      work_.erase(it);
    }
    if (work) work();
  }
}

}  // namespace velmora::platform::dispatch
