// A backlog of logged events, at n, 10 n and 100 n, with the cloud away (the network down):
//
// BM_StartOverBacklog/n: a store file holding n unposted events (made before the timing); the
// timed part opens the storage manager on it, makes the operation manager and the event
// manager, and runs the launch (the purge of the stored events, then the reload) until its
// first page is handed over: the start to running. Counters: "start_s" that time, "heap_mib" the live heap it added (the allocator's
// live allocations after, less before), "held" the events then held in memory.
//
// BM_OfflineHours/h: a kiosk logging ten events a minute for h hours of the virtual clock with
// the network down, into a fresh store. Counters: "heap_mib" the live heap added, "held" the
// events held in memory at the end, "us_per_event" the wall time per logged event.
//
// BM_DrainBacklog/n: the same start with the cloud there (loopback), until it has taken all n
// (1,000 / 10,000 / 100,000); "us_per_event" the wall time per event.
//
// After the runs each family prints its figures at n, 10 n and 100 n and the exponent of
// their growth (log10 of the ratio per tenfold step). Run: build/default/bench/backlog_bench
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "beacons/api/KSApiOperationManager.h"
#include "beacons/foundation/KSOperationQueue.h"
#include "beacons/http/KSNetworkReachabilityManager.h"
#include "beacons/microlocation/KSEventManager.h"
#include "beacons/microlocation/KSEventManagerAdapters.h"
#include "beacons/model/KSEvent.h"
#include "beacons/ranging/KSApiServiceAdapters.h"
#include "beacons/storage/KSLocalStorageManager.h"
#include "beacons/storage/KSManagedObjectContextProvider.h"
#include "beacons/storage/KSUserDefaultsManager.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/net/Reachability.h"
#include "platform/sim/SimReachability.h"
#include "testing/ApiTestSupport.h"
#include "testing/TempDir.h"

namespace {

using namespace velmora;
using namespace velmora::kestrine;
using platform::Value;

double liveHeapMiB() { return static_cast<double>(mallinfo2().uordblks) / (1024.0 * 1024.0); }

struct CloudSDK : KSApiSDKPort {
  int appTokenVerificationStatus() override { return 2; }
  bool isUsingApi() override { return true; }
  void stopRunning() override {}
};

// The store, the operation manager and the event manager over one folder, with the
// network down.
struct Phone {
  explicit Phone(const std::filesystem::path& folder, bool online = false) {
    if (online) sim->setFlags(platform::net::kReachabilityReachable);
    reachability->startMonitoring();
    KSLocalStorageManager::Environment env;
    env.provider = std::make_shared<KSManagedObjectContextProvider>(folder, api.scheduler);
    env.scheduler = api.scheduler;
    storage = KSLocalStorageManager::create(std::move(env));
    KSApiOperationManagerPorts ports;
    ports.sdk = [s = std::make_shared<CloudSDK>()] { return s; };
    ports.store = [s = std::make_shared<KSStoreAdapter>(storage)] { return s; };
    operations = KSApiOperationManager::create(api.client, defaults, std::move(ports), reachability, center);
    manager = KSEventManager::create({.store = std::make_shared<KSEventStorageAdapter>(storage),
                                      .poster = std::make_shared<KSEventOperationPoster>([m = operations] { return m; }),
                                      .scheduler = api.scheduler,
                                      .notificationCenter = center.get()});
    api.drain();
  }
  ~Phone() {
    manager.reset();
    operations.reset();
    storage->saveAndWait();
    api.drain();
  }
  std::size_t held() const { return manager->waitingEventCount() + operations->pendingEventCount(); }

  testing::ApiTestWorld api{2};
  testing::TempDir dir;
  std::shared_ptr<KSUserDefaultsManager> defaults =
      std::make_shared<KSUserDefaultsManager>(platform::UserDefaults::open(dir.path() / "defaults.plist"));
  std::shared_ptr<platform::NotificationCenter> center = std::make_shared<platform::NotificationCenter>();
  std::shared_ptr<platform::sim::SimReachability> sim =
      platform::sim::SimReachability::create(api.scheduler, 0 /* no network */);
  std::shared_ptr<KSNetworkReachabilityManager> reachability =
      KSNetworkReachabilityManager::initWithReachability(sim->forInternet(), api.scheduler, center);
  std::shared_ptr<KSLocalStorageManager> storage;
  std::shared_ptr<KSApiOperationManager> operations;
  std::shared_ptr<KSEventManager> manager;
};

// A store folder holding n unposted events, made once per n.
const std::filesystem::path& backlogFolder(std::int64_t n) {
  static std::map<std::int64_t, std::unique_ptr<testing::TempDir>> folders;
  auto& dir = folders[n];
  if (dir) return dir->path();
  dir = std::make_unique<testing::TempDir>();
  auto scheduler = std::make_shared<platform::dispatch::VirtualScheduler>(platform::Date::fromReferenceSeconds(736'000'000));
  auto store = platform::store::ObjectStore::open(KSManagedObjectContextProvider::managedObjectModel(),
                                                  dir->path() / "KestrineSDKModel.sqlite", scheduler);
  store->performAndWait([&](platform::store::StoreContext& ctx) {
    const platform::Date began = scheduler->clock()->now().addingTimeInterval(-86400.0);
    for (std::int64_t i = 0; i < n; ++i) {
      const std::string id = fmt::format("backlog-{:08}", i);
      const platform::store::Field fields[] = {{"eventID", Value(id)},
                                               {"eventIdentifier", Value("gate-entry")},
                                               {"eventName", Value("gate-entry")},
                                               {"sessionUUID", Value("5E55A0A0-0000-4000-8000-000000000001")},
                                               {"beganAt", Value(began)},
                                               {"endedAt", Value(began)},
                                               {"value1", Value("lane 3")},
                                               {"beganInBackground", Value(false)},
                                               {"endedInBackground", Value(false)}};
      ctx.insertRow(KSEventEntityName, fields);
      if (i % 50000 == 49999) ctx.save();
    }
    ctx.save();
  });
  store.reset();
  scheduler->runUntilIdle();
  return dir->path();
}

std::map<std::string, std::map<std::int64_t, double>>& figures() {
  static std::map<std::string, std::map<std::int64_t, double>> f;
  return f;
}

void BM_StartOverBacklog(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  const auto& folder = backlogFolder(n);
  for (auto _ : state) {
    const double heapBefore = liveHeapMiB();
    const auto t0 = std::chrono::steady_clock::now();
    Phone phone(folder);
    phone.manager->applicationDidFinishLaunching();  // the purge, then the reload
    phone.api.drainUntil([&] { return phone.held() > 0 || !phone.manager->backlogPending(); });
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.counters["start_s"] = seconds;
    state.counters["heap_mib"] = liveHeapMiB() - heapBefore;
    state.counters["held"] = static_cast<double>(phone.held());
    figures()["start over n unposted events: seconds"][n] = seconds;
    figures()["start over n unposted events: heap MiB"][n] = liveHeapMiB() - heapBefore;
  }
}
BENCHMARK(BM_StartOverBacklog)->Arg(4000)->Arg(40000)->Arg(400000)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_OfflineHours(benchmark::State& state) {
  const std::int64_t hours = state.range(0);
  for (auto _ : state) {
    testing::TempDir folder;
    const double heapBefore = liveHeapMiB();
    Phone phone(folder.path());
    const std::int64_t events = hours * 600;
    const auto t0 = std::chrono::steady_clock::now();
    for (std::int64_t i = 0; i < events; ++i) {
      auto e = std::make_shared<KSEvent>();
      e->setEventID(fmt::format("kiosk-{:08}", i));
      e->setEventIdentifier("gate-entry");
      e->setBeganAt(phone.api.now());
      e->setEndedAt(phone.api.now());
      phone.manager->logEvent(e, 0);
      phone.api.scheduler->advanceBy(6.0);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    phone.storage->saveAndWait();
    state.counters["heap_mib"] = liveHeapMiB() - heapBefore;
    state.counters["held"] = static_cast<double>(phone.held());
    state.counters["us_per_event"] = seconds * 1e6 / static_cast<double>(events);
    figures()["n hours offline: heap MiB"][hours] = liveHeapMiB() - heapBefore;
    figures()["n hours offline: events held"][hours] = static_cast<double>(phone.held());
  }
}
BENCHMARK(BM_OfflineHours)->Arg(1)->Arg(10)->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_DrainBacklog(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  const auto& folder = backlogFolder(n);
  for (auto _ : state) {
    testing::TempDir copy;
    std::filesystem::copy(folder, copy.path(), std::filesystem::copy_options::recursive);
    Phone phone(copy.path(), true);
    const auto t0 = std::chrono::steady_clock::now();
    phone.manager->applicationDidFinishLaunching();
    const bool drained = phone.api.drainUntil(
        [&] {
          return phone.held() == 0 && !phone.manager->backlogPending() &&
                 phone.operations->eventApiOperationQueue()->operationCount() == 0;
        },
        86400.0);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!drained || phone.api.cloud.hits("POST", "/api/events") < static_cast<std::size_t>(n / 10)) {
      state.SkipWithError("the backlog did not drain");
      return;
    }
    state.counters["us_per_event"] = seconds * 1e6 / static_cast<double>(n);
    figures()["drain of n unposted events: us per event"][n] = seconds * 1e6 / static_cast<double>(n);
  }
}
BENCHMARK(BM_DrainBacklog)->Arg(1000)->Arg(10000)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);

void printGrowth() {
  for (const auto& [what, byN] : figures()) {
    if (byN.size() < 2) continue;
    std::string line = what + ":";
    for (const auto& [n, v] : byN) line += fmt::format("  n={} {:.3f}", n, v);
    const auto first = byN.begin(), last = std::prev(byN.end());
    const double steps = std::log10(static_cast<double>(last->first) / static_cast<double>(first->first));
    if (first->second > 0 && last->second > 0 && steps > 0) {
      line += fmt::format("  exponent {:.2f}", std::log10(last->second / first->second) / steps);
    }
    fmt::print("{}\n", line);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  printGrowth();
  return 0;
}
