/*
 * Tests the timer against a virtual scheduler whose clock moves only when a test advances it, so
 * firing times come out exact: one-shot and repeating schedules, the exception for scheduling a
 * valid timer, invalidation from outside and inside the block, destruction, leeway against a
 * wall-clock jump, odd intervals and the main-queue factories. Each fixture test installs its
 * scheduler as the shared one before making its queue and removes it afterwards. One test instead
 * runs on real threads with its own scheduler.
 */
#include "beacons/foundation/KSGCDTimer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <vector>

#include "platform/dispatch/ThreadScheduler.h"
#include "platform/dispatch/VirtualScheduler.h"

namespace velmora::kestrine {
namespace {

using platform::dispatch::VirtualScheduler;

class KSGCDTimerTest : public ::testing::Test {
 protected:
  // The virtual scheduler becomes the shared one before the queue is made, so factories that take
  // no scheduler pick it up.
  KSGCDTimerTest() : scheduler(std::make_shared<VirtualScheduler>()) {
    platform::dispatch::Scheduler::setShared(scheduler);
    queue = scheduler->makeSerialQueue("timer");
  }
  // Clearing the shared scheduler keeps one test's virtual clock from reaching the next test.
  ~KSGCDTimerTest() override { platform::dispatch::Scheduler::setShared(nullptr); }

  // The clock's count is divided by 1e6 to give seconds, the unit the timer intervals use.
  double uptime() const { return static_cast<double>(scheduler->manualClock()->uptime().count()) / 1e6; }

  std::shared_ptr<VirtualScheduler> scheduler;
  std::shared_ptr<platform::dispatch::Queue> queue;
};

TEST_F(KSGCDTimerTest, OneShotFiresOnceOnItsQueueAndIsInvalidInsideItsBlock) {
  // Leeway 0 keeps the firing time exact, and the name is given only to show it is accepted.
  auto timer = KSGCDTimer::timerOnQueue(queue, 0, "tick");
  std::vector<double> firedAt;
  std::vector<bool> validInside, onQueue;
  timer->scheduleBlock(
      [&] {
        firedAt.push_back(uptime());
        // The block records isValid while it runs: a one-shot timer has already become invalid by
        // then.
        validInside.push_back(timer->isValid());
        onQueue.push_back(queue->isCurrent());
      },
      1.5);
  EXPECT_TRUE(timer->isValid());
  // Advancing 5 seconds, well past the 1.5-second deadline, shows the one-shot fires once and not
  // again.
  scheduler->advanceBy(5);
  EXPECT_EQ(firedAt, (std::vector<double>{1.5}));
  EXPECT_EQ(validInside, (std::vector<bool>{false}));
  EXPECT_EQ(onQueue, (std::vector<bool>{true}));
  EXPECT_FALSE(timer->isValid());
}

TEST_F(KSGCDTimerTest, AOneShotBlockMayScheduleItsOwnTimerAgain) {
  auto timer = KSGCDTimer::timerOnQueue(queue);
  int fired = 0;
  std::function<void()> tick = [&] {
    // fired goes 1 and 2 with a reschedule each time, then 3 without one, so the block runs at 1,
    // 2 and 3 seconds; this needs the timer to be invalid inside its own block.
    if (++fired < 3) timer->scheduleBlock(tick, 1.0);
  };
  timer->scheduleBlock(tick, 1.0);
  scheduler->advanceBy(10);
  EXPECT_EQ(fired, 3);
}

TEST_F(KSGCDTimerTest, SchedulingWhileValidThrowsAndLeavesTheRunningScheduleAlone) {
  struct Case {
    std::optional<std::string> name;
    bool repeat;
  };
  // One named repeating case and one unnamed one-shot case, to check both the user info and the
  // schedule that survives the throw.
  for (const auto& c : {Case{"ranger", true}, Case{std::nullopt, false}}) {
    auto timer = KSGCDTimer::timerOnQueue(queue, 0, c.name);
    int first = 0, second = 0;
    timer->scheduleBlock([&] { ++first; }, 1.0, c.repeat);
    try {
      timer->scheduleBlock([&] { ++second; }, 0.5);
      ADD_FAILURE() << "no exception";
    } catch (const KSGCDTimerException& e) {
      EXPECT_EQ(e.name(), "GCDTimerException");
      EXPECT_EQ(e.reason(), "Attempt to schedule block while timer is valid.");
      if (c.name) {
        // A named timer carries its name under GCDTimerNameKey in the exception's user info.
        EXPECT_EQ(e.userInfo().at("GCDTimerNameKey"), platform::Value(*c.name));
      } else {
        EXPECT_TRUE(e.userInfo().empty()) << "no name, no key";
      }
    }
    scheduler->advanceBy(3);
    // Over 3 seconds at a 1-second interval the repeating timer fires at 1, 2 and 3, and the
    // one-shot fires once; the refused block never runs.
    EXPECT_EQ(first, c.repeat ? 3 : 1);
    EXPECT_EQ(second, 0);
    // Invalidated before the next case, so this repeating timer stops adding firings.
    timer->invalidate();
  }
}

TEST_F(KSGCDTimerTest, RepeatingQuarterSecondFiresFourTimesASecondAndNeverAfterInvalidate) {
  auto timer = KSGCDTimer::timerOnQueue(queue, 0, std::nullopt);
  std::vector<double> firedAt;
  timer->scheduleBlock([&] { firedAt.push_back(uptime()); }, 0.25, true);
  scheduler->advanceBy(1.0);
  // A 0.25-second repeat over one second fires at each exact quarter, four times in all.
  EXPECT_EQ(firedAt, (std::vector<double>{0.25, 0.5, 0.75, 1.0}));
  EXPECT_TRUE(timer->isValid());
  timer->invalidate();
  timer->invalidate();  // harmless
  EXPECT_FALSE(timer->isValid());
  // Time advanced after invalidate adds no firings.
  scheduler->advanceBy(5.0);
  EXPECT_EQ(firedAt.size(), 4u);
}

TEST_F(KSGCDTimerTest, InvalidateFromInsideARepeatingBlockStopsIt) {
  auto timer = KSGCDTimer::timerOnQueue(queue, 0, std::nullopt);
  int fired = 0;
  // The block invalidates the repeating timer on its second firing, so ten seconds give only two.
  timer->scheduleBlock([&] { if (++fired == 2) timer->invalidate(); }, 1.0, true);
  scheduler->advanceBy(10);
  EXPECT_EQ(fired, 2);
}

TEST_F(KSGCDTimerTest, ADestroyedTimerNeverFires) {
  int fired = 0;
  for (bool repeat : {false, true}) {
    auto timer = KSGCDTimer::timerOnQueue(queue);
    timer->scheduleBlock([&] { ++fired; }, 1.0, repeat);
    // Dropping the only reference before any time passes must cancel both the one-shot and the
    // repeating schedule.
    timer.reset();
  }
  scheduler->advanceBy(10);
  EXPECT_EQ(fired, 0);
  // No timer is left pending in the scheduler after both are destroyed.
  EXPECT_EQ(scheduler->nextTimerDelay(), std::nullopt);
}

TEST_F(KSGCDTimerTest, LeewayOfOneSecondOrMoreFollowsTheWallClock) {
  struct Case {
    std::uint64_t leeway;
    bool firesOnWallJump;
  };
  // Leeway is in nanoseconds: one just under a second, exactly one second, five seconds, and the
  // default.
  for (const auto& c : {Case{999'999'999, false}, Case{1'000'000'000, true}, Case{5'000'000'000, true},
                        Case{KSGCDTimerDefaultLeeway, false}}) {
    auto timer = KSGCDTimer::timerOnQueue(queue, c.leeway, "t");
    int fired = 0;
    timer->scheduleBlock([&] { ++fired; }, 60);
    // Only the wall clock jumps 120 seconds past the 60-second deadline while uptime stays put, so
    // only a leeway of one second or more fires.
    scheduler->setWallTime(scheduler->manualClock()->now().addingTimeInterval(120));
    EXPECT_EQ(fired, c.firesOnWallJump ? 1 : 0) << c.leeway;
    timer->invalidate();
  }
}

TEST_F(KSGCDTimerTest, NegativeAndNaNIntervalsCountAsZero) {
  // Negative, NaN and zero intervals all fire as soon as the queue runs.
  for (double interval : {-3.0, std::nan(""), 0.0}) {
    auto timer = KSGCDTimer::timerOnQueue(queue, 0, std::nullopt);
    std::vector<double> firedAt;
    // start is taken per case, because uptime does not reset between cases.
    const double start = uptime();
    timer->scheduleBlock([&] { firedAt.push_back(uptime() - start); }, interval);
    // runUntilIdle runs pending work without moving the clock, so any firing sits at offset 0.
    scheduler->runUntilIdle();
    EXPECT_EQ(firedAt, (std::vector<double>{0.0})) << interval;
  }
}

// On real threads: a timer of centuries or of no end waits without keeping the timer thread
// busy, a short timer of the same scheduler fires beside it, and invalidating it returns.
TEST(KSGCDTimerOnThreads, TimersBeyondAnyLifetimeLeaveTheSchedulerWorking) {
  const double kYear = 365.25 * 86400;
  // 317 years, 1e300 seconds and infinity all lie beyond any real run; the timer is also
  // repeating.
  for (double far : {317 * kYear, 1e300, std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(far);
    auto scheduler = std::make_shared<platform::dispatch::ThreadScheduler>();
    auto queue = scheduler->makeSerialQueue("far");
    // There is no shared scheduler in this test, so the scheduler is passed in.
    auto longTimer = KSGCDTimer::initWithDispatchQueue(queue, 0, "long", scheduler);
    std::atomic<int> longFired{0};
    longTimer->scheduleBlock([&] { ++longFired; }, far, true);
    auto shortTimer = KSGCDTimer::initWithDispatchQueue(queue, 0, "short", scheduler);
    std::promise<void> fired;
    shortTimer->scheduleBlock([&] { fired.set_value(); }, 0.1);
    // The short timer on the same queue and scheduler must still fire within ten seconds beside
    // the long one.
    EXPECT_EQ(fired.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // invalidate runs on another thread, so a hang shows up as a timeout instead of blocking the
    // test.
    auto invalidated = std::async(std::launch::async, [&] { longTimer->invalidate(); });
    EXPECT_EQ(invalidated.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(longFired, 0);
  }
}

TEST_F(KSGCDTimerTest, MainQueueFactoriesUseTheMainQueueAndTheDefaultLeeway) {
  auto timer = KSGCDTimer::timerOnMainQueue("main");
  // The main-queue factory uses a leeway of 100'000'000 nanoseconds, the default.
  EXPECT_EQ(timer->leeway(), 100'000'000u);
  EXPECT_EQ(timer->name(), "main");
  // Without a name the timer's name is empty.
  EXPECT_EQ(KSGCDTimer::timerOnMainQueue()->name(), std::nullopt);
  bool onMain = false;
  // The block checks from inside that it runs on the scheduler's main queue.
  timer->scheduleBlock([&] { onMain = scheduler->mainQueue()->isCurrent(); }, 0.1);
  scheduler->advanceBy(1);
  EXPECT_TRUE(onMain);
}

TEST_F(KSGCDTimerTest, AnInvalidatedTimerCanBeScheduledAgain) {
  auto timer = KSGCDTimer::timerOnQueue(queue);
  int fired = 0;
  timer->scheduleBlock([&] { ++fired; }, 1.0);
  timer->invalidate();
  // After invalidate the timer takes a new block, and only that block fires, so fired ends at 10.
  timer->scheduleBlock([&] { fired += 10; }, 1.0);
  scheduler->advanceBy(2);
  EXPECT_EQ(fired, 10);
}

}  // namespace
}  // namespace velmora::kestrine
