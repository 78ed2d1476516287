#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "beacons/model/KSBeacon.h"
#include "beacons/model/KSBeaconVisit.h"
#include "beacons/model/KSCategory.h"
#include "beacons/model/KSCustomValue.h"
#include "beacons/model/KSEvent.h"
#include "beacons/storage/KSManagedObjectContextProvider.h"
#include "testing/FileSizeLimit.h"
#include "testing/StorageTestSupport.h"
#include "platform/core/Log.h"
#include "platform/dispatch/ThreadScheduler.h"

#undef major
#undef minor

namespace velmora::kestrine {
namespace {

using platform::Date;
using platform::Value;

std::shared_ptr<KSBeacon> makeBeacon(int t, int i) {
  auto b = std::make_shared<KSBeacon>();
  const std::string id = std::to_string(t) + "-" + std::to_string(i);
  b->setBeaconID("B" + id);
  b->setSerialNumber("S" + id);
  b->setBluetoothAddress("A" + id);
  auto c = std::make_shared<KSCategory>();
  c->setCategoryID("C" + std::to_string(i % 3));
  auto v = std::make_shared<KSCustomValue>();
  v->setCustomValueID("V" + id);
  v->setKey("k");
  v->setValue("v");
  c->setCustomValues(KSCategory::CustomValues{v});
  b->setCategories(std::vector{c});
  return b;
}

// Eight threads mix upserts, lookups, fetches, counts, bound-visit writes, purges and saves on
// one manager over real threads: every upserted beacon is there afterwards (also after a
// restart), every lookup of a beacon already stored finds it, and the connection is never
// used off its queue.
TEST(KSLocalStorageManagerThreadsTest, MixedCallersLoseNoRowAndStayOnTheStoreQueue) {
  testing::StorageFixture s(std::make_shared<platform::dispatch::ThreadScheduler>());
  auto& m = s.manager();
  constexpr int kThreads = 8;
  constexpr int kPerThread = 60;
  const std::size_t errorsBefore = platform::programmingErrorCount();
  auto missed = std::make_shared<std::atomic<int>>(0);
  auto answered = std::make_shared<std::atomic<int>>(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::shared_ptr<KSBeaconVisit>> visits;
      for (int i = 0; i < kPerThread; ++i) {
        m.storeBeacon(makeBeacon(t, i));
        if (i > 0 && i % 4 == 0) {
          // An upsert queued earlier by this thread runs before this wait.
          const std::string earlier = std::to_string(t) + "-" + std::to_string(i - 1);
          if (!m.fetchBeaconForSerialNumber("S" + earlier)) ++*missed;
          if (!m.fetchBeaconForBluetoothAddress("A" + earlier)) ++*missed;
        }
        switch (i % 6) {
          case 0:
            m.fetchRecordsForEntitiesNamed("KSBeacon", std::nullopt, std::nullopt,
                                           [answered](KSLocalStoragePort::Rows rows) {
                                             for (const auto& r : rows) (void)r->valueForKey("serialNumber");
                                             ++*answered;
                                           },
                                           {});
            break;
          case 1:
            m.countRecordsForEntitiesNamed("KSBeaconVisit", std::nullopt, [answered](std::uint64_t) { ++*answered; }, {});
            break;
          case 2:
            if (auto v = m.managedBeaconVisitForSerialNumber("S" + std::to_string(t) + "-0")) {
              v->setBeganAt(Date::fromUnixSeconds(1000 + i));
              visits.push_back(std::move(v));
            }
            break;
          case 3:
            for (const auto& v : visits) v->setRssiWhenVisitEnded(Value(-60 - i));
            break;
          case 4:
            m.deleteManagedBeaconVisitsFromObjectGraphThatBeganBeforeDate(Date::fromUnixSeconds(500), 1000);
            break;
          default:
            m.saveContext();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  m.saveContext();
  EXPECT_EQ(s.count("KSBeacon"), kThreads * kPerThread);
  EXPECT_EQ(missed->load(), 0);
  EXPECT_EQ(platform::programmingErrorCount(), errorsBefore);

  s.reopen();
  EXPECT_EQ(s.count("KSBeacon"), kThreads * kPerThread) << "every upsert was saved";
  EXPECT_EQ(s.count("KSBeaconCategory"), kThreads * kPerThread);
  EXPECT_EQ(s.count("KSBeaconVisit"), kThreads * (kPerThread / 6));
}

// Events stored from several threads are on disk when the manager is let go of on yet another
// thread while their inserts are still queued: none is rolled back with the closing store.
TEST(KSLocalStorageManagerThreadsTest, WritesStillQueuedWhenTheManagerGoesAreSaved) {
  testing::StorageFixture s(std::make_shared<platform::dispatch::ThreadScheduler>());
  constexpr int kThreads = 4;
  constexpr int kPerThread = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        auto e = std::make_shared<KSEvent>();
        e->setEventID("E" + std::to_string(t) + "-" + std::to_string(i));
        s.manager().storeEvent(e);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::thread([&] { s.open(); }).join();  // a new manager over the same file; the old one goes
  EXPECT_EQ(s.count("KSEvent"), kThreads * kPerThread);
}

// Threads write while another store holds the file, then go on writing once it lets go: the
// kept writes of every thread land ahead of that thread's later ones (its last upsert of one
// serial number wins), each thread's lookups find its own earlier writes once the store is
// open, and nothing is lost or acknowledged early.
TEST(KSLocalStorageManagerThreadsTest, WritesKeptWhileTheFileIsHeldLandInOrderWhenThreadsOpenTheStoreTogether) {
  testing::StorageFixture s(std::make_shared<platform::dispatch::ThreadScheduler>());
  auto& m = s.manager();
  auto holder = std::make_shared<KSManagedObjectContextProvider>(s.dir().path(), s.scheduler());
  auto held = holder->store();
  ASSERT_TRUE(held);
  constexpr int kThreads = 6;
  constexpr int kPerThread = 40;  // half of them while the file is held
  std::latch halfWritten(kThreads + 1);
  std::latch letGo(1);
  std::atomic<int> missed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        if (i == kPerThread / 2) {
          halfWritten.count_down();
          letGo.wait();
        }
        m.storeBeacon(makeBeacon(t, i));
        auto last = std::make_shared<KSBeacon>();
        last->setSerialNumber("L" + std::to_string(t));
        last->setBeaconID(std::to_string(i));
        m.storeBeacon(last);
        if (i > kPerThread / 2 && !m.fetchBeaconForSerialNumber("S" + std::to_string(t) + "-0")) ++missed;
      }
    });
  }
  halfWritten.arrive_and_wait();
  EXPECT_FALSE(m.saveAndWait()) << "nothing written while the file is held is acknowledged";
  EXPECT_EQ(m.storageState().keptWrites, static_cast<std::size_t>(kThreads * kPerThread));
  held.reset();
  holder.reset();
  letGo.count_down();
  for (auto& th : threads) th.join();
  EXPECT_TRUE(m.saveAndWait());
  EXPECT_EQ(missed.load(), 0);
  const auto state = m.storageState();
  EXPECT_EQ(state.status, KSLocalStorageStatus::Available);
  EXPECT_EQ(state.keptWrites, 0u);
  EXPECT_EQ(state.droppedWrites, 0u);

  s.reopen();
  EXPECT_EQ(s.count("KSBeacon"), kThreads * kPerThread + kThreads);
  for (int t = 0; t < kThreads; ++t) {
    auto last = s.manager().fetchBeaconForSerialNumber("L" + std::to_string(t));
    ASSERT_TRUE(last) << t;
    EXPECT_EQ(last->beaconID(), std::to_string(kPerThread - 1)) << "thread " << t << "'s writes landed out of order";
  }
}

// Four threads upsert beacons and store events while the disk stays full, each looking up
// what it stored before: every lookup finds it, nothing is acknowledged, and once the disk
// frees every beacon and event is in the file once.
TEST(KSLocalStorageManagerThreadsTest, WritesFromThreadsWhileTheDiskStaysFullAllLandOnceItIsFreed) {
  testing::StorageFixture s(std::make_shared<platform::dispatch::ThreadScheduler>());
  auto& m = s.manager();
  constexpr int kThreads = 4;
  constexpr int kPerThread = 1500;
  m.storeBeacon(makeBeacon(-1, 0));
  ASSERT_TRUE(m.saveAndWait());
  std::atomic<int> missed{0};
  {
    velmora::testing::FileSizeLimit full(1);
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        for (int i = 0; i < kPerThread; ++i) {
          m.storeBeacon(makeBeacon(t, i));
          auto e = std::make_shared<KSEvent>();
          e->setEventID("E" + std::to_string(t) + "-" + std::to_string(i));
          e->setEventName(std::string(600, 'n'));
          m.storeEvent(e);
          if (i % 50 == 49 && !m.fetchBeaconForSerialNumber("S" + std::to_string(t) + "-" + std::to_string(i))) {
            ++missed;
          }
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_FALSE(m.saveAndWait());
  }
  EXPECT_EQ(missed.load(), 0);
  EXPECT_TRUE(m.saveAndWait());
  s.reopen();
  EXPECT_EQ(s.count("KSBeacon"), kThreads * kPerThread + 1);
  EXPECT_EQ(s.count("KSEvent"), kThreads * kPerThread);
  SQLite::Database db((s.dir().path() / "KestrineSDKModel.sqlite").string(), SQLite::OPEN_READONLY);
  EXPECT_EQ(db.execAndGet("SELECT count(DISTINCT serialNumber) FROM KSBeacon").getInt64(), kThreads * kPerThread + 1);
  EXPECT_EQ(db.execAndGet("SELECT count(DISTINCT eventID) FROM KSEvent").getInt64(), kThreads * kPerThread);
}

}  // namespace
}  // namespace velmora::kestrine
