#include "platform/dispatch/VirtualScheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/Log.h"
#include "platform/dispatch/Timeline.h"

namespace velmora::platform::dispatch {
namespace {

using namespace std::chrono_literals;

double uptimeSeconds(const VirtualScheduler& s) {
  return static_cast<double>(s.manualClock()->uptime().count()) / 1e6;
}

TEST(VirtualSchedulerTest, RunsNothingUntilDrivenThenEverythingInPostingOrder) {
  VirtualScheduler s;
  auto a = s.makeSerialQueue("a");
  auto b = s.makeConcurrentQueue("b");
  std::vector<std::string> log;
  a->async([&] { log.push_back("a1"); });
  b->async([&] {
    log.push_back("b1");
    a->async([&] { log.push_back("a3"); });
  });
  s.mainQueue()->async([&] { log.push_back("main"); });
  a->async([&] { log.push_back("a2"); });
  s.globalQueue()->async([&] { log.push_back("global"); });

  EXPECT_TRUE(log.empty());
  EXPECT_EQ(s.pendingCount(), 5u);
  EXPECT_EQ(s.runUntilIdle(), 6u);
  EXPECT_EQ(log, (std::vector<std::string>{"a1", "b1", "main", "a2", "global", "a3"}));
  EXPECT_EQ(s.pendingCount(), 0u);
}

TEST(VirtualSchedulerTest, IsCurrentInsideItemsAndBothQueuesInsideASync) {
  VirtualScheduler s;
  auto a = s.makeSerialQueue("a");
  auto b = s.makeSerialQueue("b");
  bool checked = false;
  EXPECT_FALSE(a->isCurrent());
  a->async([&] {
    EXPECT_TRUE(a->isCurrent());
    EXPECT_FALSE(b->isCurrent());
    b->sync([&] {
      EXPECT_TRUE(a->isCurrent());
      EXPECT_TRUE(b->isCurrent());
      checked = true;
    });
    EXPECT_FALSE(b->isCurrent());
  });
  s.runUntilIdle();
  EXPECT_TRUE(checked);
  EXPECT_FALSE(a->isCurrent());
}

TEST(VirtualSchedulerTest, OneShotSuspendResumeAndDroppedHandle) {
  VirtualScheduler s;
  auto q = s.makeSerialQueue("timer");
  int oneShot = 0;
  auto timer = s.makeTimer(q);
  timer->setEventHandler([&] { ++oneShot; });
  timer->schedule(1.0, 0);
  timer->resume();
  s.advanceBy(5.0);
  EXPECT_EQ(oneShot, 1);

  // Suspended across its deadline: fires once when resumed.
  int suspended = 0;
  auto second = s.makeTimer(q);
  second->setEventHandler([&] { ++suspended; });
  second->schedule(1.0, 1.0);
  second->resume();
  second->suspend();
  s.advanceBy(3.0);
  EXPECT_EQ(suspended, 0);
  second->resume();
  s.runUntilIdle();
  EXPECT_EQ(suspended, 1);

  // Dropping the last reference cancels the timer; its cancel handler still runs.
  bool cancelled = false;
  second->setCancelHandler([&] { cancelled = true; });
  second.reset();
  s.advanceBy(5.0);
  EXPECT_EQ(suspended, 1);
  EXPECT_TRUE(cancelled);
}

TEST(VirtualSchedulerTest, WallTimerWaitsLongerAfterWallTimeGoesBack) {
  VirtualScheduler s(Date::fromUnixSeconds(1'700'000'000));
  auto q = s.makeSerialQueue("timers");
  std::vector<double> firedAt;
  auto wall = s.makeTimer(q, TimerClock::Wall);
  wall->setEventHandler([&] { firedAt.push_back(uptimeSeconds(s)); });
  wall->schedule(10, 0);
  wall->resume();
  s.setWallTime(Date::fromUnixSeconds(1'700'000'000 - 20));
  s.advanceBy(29);
  EXPECT_TRUE(firedAt.empty());
  s.advanceBy(1);
  EXPECT_EQ(firedAt, (std::vector<double>{30.0}));
}

TEST(VirtualSchedulerTest, GroupWaitReturnsOnceWorkPostedFromARealThreadLeftTheGroup) {
  VirtualScheduler s;
  auto q = s.makeSerialQueue("completions");
  auto group = s.makeGroup();
  std::atomic<bool> ran{false};
  group->enter();
  std::thread io([&] {
    q->async([&] {
      ran = true;
      group->leave();
    });
  });
  EXPECT_TRUE(group->wait());
  EXPECT_TRUE(ran);
  io.join();
  EXPECT_EQ(s.manualClock()->uptime(), 0us) << "nothing to wait for in virtual time";
}

TEST(VirtualSchedulerTest, GroupLeftDirectlyFromARealThreadWakesTheWait) {
  VirtualScheduler s;
  auto group = s.makeGroup();
  auto q = s.makeSerialQueue("q");
  bool notified = false;
  group->enter();
  group->notify(q, [&] { notified = true; });
  std::thread io([&] { group->leave(); });
  EXPECT_TRUE(group->wait());
  io.join();
  s.runUntilIdle();
  EXPECT_TRUE(notified);
}

TEST(VirtualSchedulerTest, TimedWaitAdvancesVirtualTimeThroughTimersAndToItsDeadline) {
  VirtualScheduler s;
  auto q = s.makeSerialQueue("q");
  auto group = s.makeGroup();

  // Nothing will leave: the wait moves virtual time to its deadline and gives up.
  group->enter();
  EXPECT_FALSE(group->wait(5.0));
  EXPECT_DOUBLE_EQ(uptimeSeconds(s), 5.0);

  // A timer before the deadline leaves the group: the wait ends at the timer's time.
  auto timer = s.makeTimer(q);
  timer->setEventHandler([&] { group->leave(); });
  timer->schedule(2.0, 0);
  timer->resume();
  EXPECT_TRUE(group->wait(10.0));
  EXPECT_DOUBLE_EQ(uptimeSeconds(s), 7.0);

  // An untimed wait moves to the next timer too.
  group->enter();
  timer->schedule(3.0, 0);
  EXPECT_TRUE(group->wait());
  EXPECT_DOUBLE_EQ(uptimeSeconds(s), 10.0);
}

TEST(VirtualSchedulerTest, ExternalWorkFreezesVirtualTimeWhileAWaitBlocksForTheRealPost) {
  VirtualScheduler s;
  auto q = s.makeSerialQueue("q");
  auto sem = s.makeSemaphore();
  bool timedOut = false;
  auto timeout = s.makeTimer(q);
  timeout->setEventHandler([&] { timedOut = true; });
  timeout->schedule(1.0, 0);
  timeout->resume();

  auto token = s.beginExternalWork();
  ASSERT_NE(token, nullptr);
  std::thread io([&, token = std::move(token)]() mutable {
    q->async([&] { sem->signal(); });
    token.reset();
  });
  EXPECT_TRUE(sem->wait(60.0));
  io.join();
  EXPECT_FALSE(timedOut) << "the reply was not overtaken by the time-out timer";
  EXPECT_EQ(s.manualClock()->uptime(), 0us);
}

TEST(VirtualSchedulerTest, RunUntilSettledWaitsForExternalWorkAndTheWorkItSetsGoing) {
  VirtualScheduler s;
  auto q = s.makeSerialQueue("q");
  bool timerFired = false;
  auto timer = s.makeTimer(q);
  timer->setEventHandler([&] { timerFired = true; });
  timer->schedule(1.0, 0);
  timer->resume();

  // A request that goes out only once the driver has run the item that opens the gate, and
  // whose reply makes a second request on another real thread, as a post queue does.
  std::promise<void> gate;
  std::vector<std::string> log;
  std::thread second;
  auto first = s.beginExternalWork();
  std::thread io([&, token = std::move(first), opened = gate.get_future()]() mutable {
    opened.wait();
    q->async([&] {
      log.push_back("first reply");
      second = std::thread([&, token = s.beginExternalWork()]() mutable {
        q->async([&] { log.push_back("second reply"); });
        token.reset();
      });
    });
    token.reset();
  });
  q->async([&] { gate.set_value(); });

  EXPECT_EQ(s.runUntilSettled(), 3u);
  io.join();
  second.join();
  EXPECT_EQ(log, (std::vector<std::string>{"first reply", "second reply"}));
  EXPECT_EQ(s.externalWorkCount(), 0u);
  EXPECT_EQ(s.pendingCount(), 0u);
  EXPECT_FALSE(timerFired) << "virtual time stood still";
  EXPECT_EQ(s.manualClock()->uptime(), 0us);
  EXPECT_EQ(s.runUntilSettled(), 0u) << "nothing outstanding: returns at once";
}

TEST(VirtualSchedulerTest, SemaphoreWaitRunsWorkAndTakesSignalsInTurn) {
  VirtualScheduler s;
  auto q = s.makeConcurrentQueue("q");
  auto sem = s.makeSemaphore(1);
  EXPECT_TRUE(sem->wait(0.0));
  EXPECT_FALSE(sem->wait(0.0));
  q->async([&] { sem->signal(); });
  q->async([&] { sem->signal(); });
  EXPECT_TRUE(sem->wait());
  EXPECT_TRUE(sem->wait(0.0));
  EXPECT_FALSE(sem->wait(1.0));
  EXPECT_DOUBLE_EQ(uptimeSeconds(s), 1.0);
}

TEST(VirtualSchedulerTest, SyncRunsOnlyTheTargetQueuesEarlierItemsFirst) {
  VirtualScheduler s;
  auto store = s.makeConcurrentQueue("store");
  auto other = s.makeSerialQueue("other");
  std::vector<std::string> log;
  other->async([&] { log.push_back("other"); });
  store->barrierAsync([&] { log.push_back("write"); });
  store->sync([&] { log.push_back("read"); });
  EXPECT_EQ(log, (std::vector<std::string>{"write", "read"}));
  s.runUntilIdle();
  EXPECT_EQ(log, (std::vector<std::string>{"write", "read", "other"}));
}

TEST(VirtualSchedulerTest, ABlockedSerialItemKeepsItsQueueWhileTheWaitRunsOtherWork) {
  VirtualScheduler s;
  auto a = s.makeSerialQueue("a");
  auto b = s.makeSerialQueue("b");
  auto group = s.makeGroup();
  std::vector<std::string> log;
  a->async([&] {
    log.push_back("a1 waits");
    group->enter();
    b->async([&] {
      EXPECT_FALSE(a->isCurrent()) << "b's item does not run on a";
      log.push_back("b1");
      group->leave();
    });
    EXPECT_TRUE(group->wait());
    log.push_back("a1 done");
  });
  a->async([&] { log.push_back("a2"); });
  s.runUntilIdle();
  EXPECT_EQ(log, (std::vector<std::string>{"a1 waits", "b1", "a1 done", "a2"}));
}

TEST(VirtualSchedulerTest, BarrierWaitsForABlockedItemButOthersRunBesideIt) {
  VirtualScheduler s;
  auto c = s.makeConcurrentQueue("c");
  auto sem = s.makeSemaphore();
  std::vector<std::string> log;
  c->async([&] {
    log.push_back("r1 waits");
    sem->wait();
    log.push_back("r1 done");
  });
  c->barrierAsync([&] { log.push_back("barrier"); });
  c->async([&] { log.push_back("r2"); });
  s.globalQueue()->async([&] {
    log.push_back("signal");
    sem->signal();
  });
  s.runUntilIdle();
  EXPECT_EQ(log, (std::vector<std::string>{"r1 waits", "signal", "r1 done", "barrier", "r2"}));
}

TEST(VirtualSchedulerTest, SyncFromARealThreadRunsOnTheDrivingThread) {
  VirtualScheduler s;
  auto q = s.makeSerialQueue("q");
  std::atomic<bool> done{false};
  std::thread::id ranOn;
  std::thread other([&] {
    q->sync([&] { ranOn = std::this_thread::get_id(); });
    done = true;
  });
  // Whichever thread drives first: the work runs exactly once, and the sync returns.
  EXPECT_TRUE(s.runUntil([&] { return done.load(); }));
  other.join();
  EXPECT_NE(ranOn, std::thread::id());
}

TEST(VirtualSchedulerTest, AdvanceByRunsWorkThatTimersPostBeforeMovingOn) {
  VirtualScheduler s;
  auto q = s.makeSerialQueue("q");
  std::vector<double> log;
  auto timer = s.makeTimer(q);
  timer->setEventHandler([&] {
    log.push_back(uptimeSeconds(s));
    q->async([&] { log.push_back(-uptimeSeconds(s)); });
  });
  timer->schedule(0.5, 0.5);
  timer->resume();
  s.advanceBy(1.2);
  EXPECT_EQ(log, (std::vector<double>{0.5, -0.5, 1.0, -1.0}));
  EXPECT_DOUBLE_EQ(uptimeSeconds(s), 1.2);
}

TEST(VirtualSchedulerTest, DestructionDropsPendingWorkAndBreaksCycles) {
  auto s = std::make_shared<VirtualScheduler>();
  auto q = s->makeSerialQueue("q");
  auto timer = s->makeTimer(q);
  // The handler captures the queue and the timer's own handle: a cycle that cancel or the
  // scheduler's end must break (LeakSanitizer checks).
  timer->setEventHandler([q, timer] { q->async([] {}); });
  timer->schedule(1, 1);
  timer->resume();
  q->async([q] {});
  s.reset();
  q->async([] {});  // after the end: dropped
  EXPECT_TRUE(timer->isCancelled()) << "the scheduler's end cancels its armed timers";
}

// A timer pushed back on every event cancels far more items than run; the items left must
// still run in time order, ties in the order they were added, and cancelled ones never.
TEST(VirtualSchedulerTest, TimelineRunsWhatIsLeftInOrderAfterManyCancels) {
  auto scheduler = std::make_shared<VirtualScheduler>();
  auto timeline = Timeline::create(scheduler, "timeline");
  std::vector<int> ran;
  std::vector<int> expected;
  std::vector<Timeline::Id> ids;
  for (int i = 0; i < 1000; ++i) {
    // Ten distinct times, added out of order, so that ties are common.
    const std::int64_t at = 1000 * ((i * 7) % 10);
    ids.push_back(timeline->at(at, [&ran, i] { ran.push_back(i); }));
  }
  for (int i = 0; i < 1000; ++i) {
    if (i % 9 != 0) timeline->cancel(ids[i]);
  }
  for (int t = 0; t < 10; ++t) {
    for (int i = 0; i < 1000; ++i) {
      if (i % 9 == 0 && (i * 7) % 10 == t) expected.push_back(i);
    }
  }
  EXPECT_EQ(timeline->pendingCount(), expected.size());
  scheduler->advanceBy(0.02);
  EXPECT_EQ(ran, expected);
  EXPECT_EQ(timeline->pendingCount(), 0u);
}

// Moving an item is cancelling it and adding the same work again: it runs at its new time,
// after what was added before it there, and once; a started or unknown item does not move.
TEST(VirtualSchedulerTest, TimelineRetimeRunsTheSameWorkOnceAtTheNewTimeAsANewItem) {
  auto scheduler = std::make_shared<VirtualScheduler>();
  auto timeline = Timeline::create(scheduler, "timeline");
  std::vector<std::string> ran;
  const auto moved = timeline->at(1000, [&] { ran.push_back("moved"); });
  timeline->at(5000, [&] { ran.push_back("earlier"); });
  const auto newId = timeline->retime(moved, 5000);
  ASSERT_NE(newId, 0u);
  EXPECT_NE(newId, moved);
  timeline->at(5000, [&] { ran.push_back("later"); });
  EXPECT_EQ(timeline->pendingCount(), 3u);
  scheduler->advanceBy(0.002);
  EXPECT_TRUE(ran.empty()) << "nothing is left at the old time";
  scheduler->advanceBy(0.01);
  EXPECT_EQ(ran, (std::vector<std::string>{"earlier", "moved", "later"}));
  EXPECT_EQ(timeline->retime(newId, 9000), 0u) << "a started item does not move";
  EXPECT_EQ(timeline->retime(12345, 9000), 0u) << "an unknown item is not made";
  EXPECT_EQ(timeline->pendingCount(), 0u);
}

// An item moved again and again, earlier and later, runs once at its last time after what
// was added there before its last move; every id it had before is unknown once it moved.
TEST(VirtualSchedulerTest, TimelineItemMovedManyTimesRunsOnceAtItsLastTime) {
  auto scheduler = std::make_shared<VirtualScheduler>();
  auto timeline = Timeline::create(scheduler, "timeline");
  std::vector<std::string> ran;
  auto record = [&](std::string what) { return [&ran, what] { ran.push_back(what); }; };
  const auto first = timeline->at(5000, record("moved"));
  timeline->at(8000, record("b"));
  const auto earlier = timeline->retime(first, 3000);
  const auto later = timeline->retime(earlier, 9000);
  const auto c = timeline->at(9000, record("c"));
  EXPECT_TRUE(timeline->isNewest(c));
  const auto last = timeline->retime(later, 9000);  // the same time, now after c
  EXPECT_FALSE(timeline->isNewest(c));
  EXPECT_TRUE(timeline->isNewest(last));
  for (const auto old : {first, earlier, later}) {
    EXPECT_EQ(timeline->retime(old, 1000), 0u) << "an id the item no longer has";
    timeline->cancel(old);
  }
  EXPECT_EQ(timeline->pendingCount(), 3u);
  scheduler->advanceBy(0.0085);
  EXPECT_EQ(ran, (std::vector<std::string>{"b"})) << "nothing is left at 3 or 5 ms";
  scheduler->advanceBy(0.001);
  EXPECT_EQ(ran, (std::vector<std::string>{"b", "c", "moved"}));
  EXPECT_EQ(timeline->pendingCount(), 0u);

  // A slot freed by a run item serves a new one; the old id still does not reach it.
  const auto reused = timeline->at(20000, record("new"));
  timeline->cancel(last);
  EXPECT_EQ(timeline->retime(last, 30000), 0u);
  EXPECT_EQ(timeline->pendingCount(), 1u);
  scheduler->advanceBy(0.02);
  EXPECT_EQ(ran.back(), "new");
  EXPECT_NE(reused, last);
}

}  // namespace
}  // namespace velmora::platform::dispatch
