#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "platform/core/Log.h"
#include "platform/dispatch/ThreadScheduler.h"
#include "platform/store/ObjectStore.h"
#include "testing/TempDir.h"

namespace velmora::platform::store {
namespace {

// Threads mixing async and waiting writes, fetches, counts and saves on one store lose
// nothing and never touch the connection off its queue.
TEST(ObjectStoreThreadsTest, ConcurrentCallersAreSerialisedOnTheStoreQueue) {
  velmora::testing::TempDir dir;
  auto scheduler = std::make_shared<dispatch::ThreadScheduler>();
  Model model({Entity{"Row", {{"name", AttributeType::String, false}, {"n", AttributeType::Int64, true, true}}, {}}});
  auto store = ObjectStore::open(model, dir.path() / "t.sqlite", scheduler);
  ASSERT_TRUE(store);
  constexpr int kThreads = 8;
  constexpr int kPerThread = 150;
  const std::size_t errorsBefore = programmingErrorCount();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const Dict values{{"name", Value("r")}, {"n", Value(t * kPerThread + i)}};
        if (i % 2 == 0) {
          store->perform([&failures, values](StoreContext& c) {
            if (!c.insert("Row", values)) ++failures;
          });
        } else {
          store->performAndWait([&](StoreContext& c) {
            if (!c.insert("Row", values)) ++failures;
            if (!c.count("Row", Predicate::ge("n", 0))) ++failures;
          });
        }
        if (i % 10 == 0) {
          store->performAndWait([&](StoreContext& c) {
            if (!c.fetch({.entity = "Row", .predicate = Predicate::eq("n", t * kPerThread), .limit = 1})) ++failures;
          });
        }
        if (i % 25 == 0) store->perform([&failures](StoreContext& c) {
            if (!c.save()) ++failures;
          });
      }
    });
  }
  for (auto& th : threads) th.join();
  std::int64_t total = -1;
  store->performAndWait([&](StoreContext& c) {
    EXPECT_TRUE(c.save());
    total = c.count("Row", {}).value_or(-1);
  });
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(total, kThreads * kPerThread);
  EXPECT_EQ(programmingErrorCount(), errorsBefore);
}

// Work that threads perform joins whatever batch is waiting, yet each thread's work runs in
// the order it was performed, and all of it before any later wait of the same thread.
TEST(ObjectStoreThreadsTest, EachThreadsWorkRunsInOrderAndBeforeItsLaterWaits) {
  velmora::testing::TempDir dir;
  auto scheduler = std::make_shared<dispatch::ThreadScheduler>();
  Model model({Entity{"Row", {{"n", AttributeType::Int64}}, {}}});
  auto store = ObjectStore::open(model, dir.path() / "t.sqlite", scheduler);
  ASSERT_TRUE(store);
  constexpr int kThreads = 8;
  constexpr int kPerThread = 400;
  // Touched only on the store's queue.
  std::vector<std::vector<int>> ran(kThreads);
  std::atomic<int> early{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        store->perform([&ran, t, i](StoreContext&) { ran[t].push_back(i); });
        if (i % 7 == 0) {
          store->performAndWait([&, t, i](StoreContext&) {
            if (ran[t].size() != static_cast<std::size_t>(i) + 1) ++early;
          });
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  store->performAndWait([](StoreContext&) {});
  EXPECT_EQ(early.load(), 0);
  for (int t = 0; t < kThreads; ++t) {
    std::vector<int> expected(kPerThread);
    for (int i = 0; i < kPerThread; ++i) expected[i] = i;
    EXPECT_EQ(ran[t], expected) << "thread " << t;
  }
}

// Work performed to be released by later performs goes back to the next call once it has
// run, and what it captured dies on the caller's thread, not on the queue's, also when it ran
// after the last call; other work is released on the queue as soon as it has run.
TEST(ObjectStoreThreadsTest, WorkIsReleasedWhereItsPerformerAsked) {
  velmora::testing::TempDir dir;
  auto scheduler = std::make_shared<dispatch::ThreadScheduler>();
  Model model({Entity{"Row", {{"name", AttributeType::String}}, {}}});
  auto store = ObjectStore::open(model, dir.path() / "t.sqlite", scheduler);
  ASSERT_TRUE(store);

  // Notes the thread that drops the last reference to it.
  struct Marker {
    explicit Marker(std::promise<std::thread::id>& died) : died_(died) {}
    Marker(const Marker&) = delete;
    Marker& operator=(const Marker&) = delete;
    ~Marker() { died_.set_value(std::this_thread::get_id()); }
    std::promise<std::thread::id>& died_;
  };
  std::promise<std::thread::id> handedBackDied, onQueueDied, queueThread;
  auto handedBack = std::make_shared<Marker>(handedBackDied);
  auto onQueue = std::make_shared<Marker>(onQueueDied);
  std::promise<void> lastStarted;
  std::promise<void> letLastEnd;
  auto lastEnds = letLastEnd.get_future().share();
  auto later = std::make_shared<int>(0);
  std::weak_ptr<int> laterWatch = later;

  // The work performed from the first runs after the first has finished and been set aside;
  // the last holds the run open until the test lets it end.
  store->perform(
      [handedBack = std::move(handedBack), onQueue = std::move(onQueue), &store, &queueThread, &lastStarted,
       lastEnds, later](StoreContext&) mutable {
        store->perform([onQueue = std::move(onQueue)](StoreContext&) {});
        store->perform(
            [&queueThread, &lastStarted, lastEnds, later](StoreContext&) {
              queueThread.set_value(std::this_thread::get_id());
              lastStarted.set_value();
              lastEnds.wait();
            },
            ObjectStore::Release::ByLaterPerforms);
      },
      ObjectStore::Release::ByLaterPerforms);
  later.reset();
  lastStarted.get_future().wait();
  const auto queue = queueThread.get_future().get();
  auto onQueueDeath = onQueueDied.get_future();
  ASSERT_EQ(onQueueDeath.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(onQueueDeath.get(), queue);
  auto handedBackDeath = handedBackDied.get_future();
  EXPECT_EQ(handedBackDeath.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "released on the queue";

  store->perform([](StoreContext&) {});
  ASSERT_EQ(handedBackDeath.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(handedBackDeath.get(), std::this_thread::get_id());

  // Work that runs after the last perform call is kept past its run for the next one.
  letLastEnd.set_value();
  store->performAndWait([](StoreContext&) {});
  EXPECT_FALSE(laterWatch.expired()) << "released on the queue";
  store->perform([](StoreContext&) {});
  EXPECT_TRUE(laterWatch.expired()) << "not released by the next perform call";
}

TEST(ObjectStoreThreadsTest, WorkKeptForPerformCallsGoesAFewAtATimeAndWithTheStore) {
  velmora::testing::TempDir dir;
  auto scheduler = std::make_shared<dispatch::ThreadScheduler>();
  Model model({Entity{"Row", {{"name", AttributeType::String}}, {}}});
  auto store = ObjectStore::open(model, dir.path() / "t.sqlite", scheduler);
  ASSERT_TRUE(store);

  // The queue is held busy while the work is performed, so that no call releases any of it
  // before all of it has run.
  std::promise<void> letGateEnd;
  auto gateEnds = letGateEnd.get_future().share();
  store->perform([gateEnds](StoreContext&) { gateEnds.wait(); });
  std::vector<std::weak_ptr<int>> watches;
  for (int i = 0; i < 40; ++i) {
    auto captured = std::make_shared<int>(i);
    watches.push_back(captured);
    store->perform([captured](StoreContext&) {}, ObjectStore::Release::ByLaterPerforms);
  }
  letGateEnd.set_value();
  store->performAndWait([](StoreContext&) {});
  const auto alive = [&] {
    return std::count_if(watches.begin(), watches.end(), [](const auto& w) { return !w.expired(); });
  };
  EXPECT_EQ(alive(), 40);
  // A call releases a few, so that a writer's call does not stall on a long run's worth.
  store->perform([](StoreContext&) {});
  EXPECT_EQ(alive(), 24);
  store->perform([](StoreContext&) {});
  EXPECT_EQ(alive(), 8);
  store->performAndWait([](StoreContext&) {});
  std::weak_ptr<ObjectStore> storeWatch = store;
  store.reset();
  ASSERT_TRUE(storeWatch.expired());
  EXPECT_EQ(alive(), 0) << "kept work outlived its store";
}

}  // namespace
}  // namespace velmora::platform::store
