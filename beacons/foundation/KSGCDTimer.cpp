/*
 * Wraps one scheduler timer source per KSGCDTimer. The queue and the clock (wall or monotonic,
 * picked from the leeway) are fixed at construction. scheduleBlock arms the source under `mutex_`
 * and throws when the timer is already valid. The event handler reaches the timer only through a
 * weak reference, and destroying the timer cancels the source. Every factory funnels into
 * initWithDispatchQueue.
 */
#include "beacons/foundation/KSGCDTimer.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/dispatch/TimerLimits.h"

namespace velmora::kestrine {
namespace {

// Whole nanoseconds of an interval; negative and NaN intervals count as 0, and intervals
// longer than a timer takes (infinity included) as the longest.
std::uint64_t intervalNanoseconds(double seconds) {
  // Any comparison with NaN is false, so NaN lands here with the negatives. Example: 2.5 s becomes
  // 2'500'000'000 ns.
  if (!(seconds > 0)) return 0;
  return static_cast<std::uint64_t>(std::min(seconds, platform::dispatch::kLongestTimerSeconds) * 1e9);
}

}  // namespace

// The source is created in the initializer list. It relies on `scheduler_` and `clock_` being
// declared, and so initialized, before `source_`. A leeway of 999'999'999 ns selects Monotonic;
// 1'000'000'000 selects Wall.
KSGCDTimer::KSGCDTimer(Token, Queue queue, std::uint64_t leeway, std::optional<std::string> name,
                       std::shared_ptr<platform::dispatch::Scheduler> scheduler)
    : queue_(std::move(queue)),
      leeway_(leeway),
      name_(std::move(name)),
      scheduler_(scheduler ? std::move(scheduler) : platform::dispatch::Scheduler::shared()),
      clock_(leeway >= KSGCDTimerWallClockLeeway ? platform::dispatch::TimerClock::Wall
                                                 : platform::dispatch::TimerClock::Monotonic),
      source_(scheduler_->makeTimer(queue_, clock_)) {}

KSGCDTimer::~KSGCDTimer() {
  // Cancels the source if the timer is armed; an unarmed timer has nothing to cancel.
  std::lock_guard lock(mutex_);
  invalidateLocked();
}

std::shared_ptr<KSGCDTimer> KSGCDTimer::initWithDispatchQueue(
    Queue queue, std::uint64_t leewayNanoseconds, std::optional<std::string> name,
    std::shared_ptr<platform::dispatch::Scheduler> scheduler) {
  // Token is private, so only members can call the public constructor that make_shared needs.
  return std::make_shared<KSGCDTimer>(Token{}, std::move(queue), leewayNanoseconds, std::move(name),
                                      std::move(scheduler));
}

std::shared_ptr<KSGCDTimer> KSGCDTimer::timerOnQueue(Queue queue, std::uint64_t leewayNanoseconds,
                                                     std::optional<std::string> name) {
  return initWithDispatchQueue(std::move(queue), leewayNanoseconds, std::move(name));
}
std::shared_ptr<KSGCDTimer> KSGCDTimer::timerOnQueue(Queue queue, std::optional<std::string> name) {
  return initWithDispatchQueue(std::move(queue), KSGCDTimerDefaultLeeway, std::move(name));
}
std::shared_ptr<KSGCDTimer> KSGCDTimer::timerOnQueue(Queue queue) {
  return initWithDispatchQueue(std::move(queue), KSGCDTimerDefaultLeeway, std::nullopt);
}
std::shared_ptr<KSGCDTimer> KSGCDTimer::timerOnMainQueue(std::uint64_t leewayNanoseconds,
                                                         std::optional<std::string> name) {
  // The queue comes from the shared scheduler, and so does the timer's source, since no scheduler
  // is passed.
  return initWithDispatchQueue(platform::dispatch::Scheduler::shared()->mainQueue(), leewayNanoseconds,
                               std::move(name));
}
std::shared_ptr<KSGCDTimer> KSGCDTimer::timerOnMainQueue(std::optional<std::string> name) {
  return timerOnMainQueue(KSGCDTimerDefaultLeeway, std::move(name));
}
std::shared_ptr<KSGCDTimer> KSGCDTimer::timerOnMainQueue() {
  return timerOnMainQueue(KSGCDTimerDefaultLeeway, std::nullopt);
}

void KSGCDTimer::scheduleBlock(Block block, double intervalSeconds, bool repeat) {
  std::lock_guard lock(mutex_);
  // The check runs before anything changes, so a throw leaves the armed timer untouched.
  if (valid_) {
    platform::Dict userInfo;
    if (name_) userInfo.emplace(std::string(KSGCDTimerNameKey), *name_);
    throw KSGCDTimerException(std::string(KSGCDTimerRescheduleReason), std::move(userInfo));
  }
  // A source is spent once cancelled; a timer scheduled again after invalidate gets a new one.
  if (source_->isCancelled()) source_ = scheduler_->makeTimer(queue_, clock_);

  // The interval is rounded through whole nanoseconds. A one-shot passes a repeat period of 0, and
  // the leeway goes from nanoseconds to seconds.
  const double interval = static_cast<double>(intervalNanoseconds(intervalSeconds)) / 1e9;
  source_->schedule(interval, repeat ? interval : 0.0, static_cast<double>(leeway_) / 1e9);
  // The firing holds the timer weakly: a dropped timer is destroyed, which cancels the source.
  source_->setEventHandler([weak = weak_from_this(), block = std::move(block), repeat] {
    auto self = weak.lock();
    if (!self) return;
    // Invalidating before the block runs lets the block reschedule this timer without hitting the
    // throw.
    if (!repeat) self->invalidate();
    if (block) block();
  });
  // Valid is set before resume, so a firing that follows always finds the timer armed.
  valid_ = true;
  source_->resume();
}

void KSGCDTimer::invalidate() {
  std::lock_guard lock(mutex_);
  invalidateLocked();
}

void KSGCDTimer::invalidateLocked() {
  // Idempotent: a second call, or a call on an unarmed timer, leaves the spent source alone.
  if (!valid_) return;
  valid_ = false;
  source_->cancel();
}

bool KSGCDTimer::isValid() const {
  std::lock_guard lock(mutex_);
  return valid_;
}

}  // namespace velmora::kestrine
