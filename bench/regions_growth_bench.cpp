// How the costs of regions, Eddystone namespaces and sites grow with their number: each bench
// runs at n, 10 n and 100 n, and the program ends with the growth exponent of each, from the
// CPU time at n and at 100 n (1 is linear, 2 quadratic).
//
// BM_RegionsAddedOneByOne: n regions cached one at a time as the beacon-manager facade does it,
// each change followed through the region manager's listeners and the location client's work
// queue (platform monitoring, ranging and state) before the next; the time is the whole run
// (each change costs O(n), so the whole run grows as n squared).
// BM_RegionAddedToCacheOf: one region more added so to a cache of n: the cost of one change.
//
// BM_EddystoneUIDFrame: one Eddystone-UID frame of a cached namespace through the central
// client, with n namespace regions cached (the frame's namespace is the last of them, in
// another letter case).
//
// BM_SitesRangedWithPendingNotifications: n sites, each with a pending local notification of
// its own (of a category not heard, so it stays), every site ranged once: a second of air.
// Run: build/default/bench/regions_growth_bench
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "beacons/foundation/KSConfigurator.h"
#include "beacons/foundation/KSInstanceProvider.h"
#include "beacons/foundation/KSOptionKeys.h"
#include "beacons/microlocation/KSLocalNotificationManager.h"
#include "beacons/model/KSBeacon.h"
#include "beacons/model/KSCategory.h"
#include "beacons/model/KSSite.h"
#include "beacons/model/KSBeaconRegion.h"
#include "beacons/ranging/KSBeaconRegionManager.h"
#include "beacons/ranging/KSLocationManagerClient.h"
#include "beacons/ranging/KSRangingServicePorts.h"
#include "testing/CentralTestSupport.h"
#include "testing/HexBytes.h"
#include "testing/SimWorld.h"
#include "platform/dispatch/VirtualScheduler.h"

namespace {

using namespace velmora::kestrine;
namespace location = velmora::platform::location;

constexpr std::string_view kUUID = "E2C56DB5-DFFB-48D2-B060-D0F5A71096E0";

// --- growth

// Prints the usual table, then per bench family the CPU time at its smallest and largest
// argument and the exponent of the growth between them.
class GrowthReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      const std::string name = run.benchmark_name();
      const auto slash = name.find('/');
      if (slash == std::string::npos) continue;
      const double n = std::stod(name.substr(slash + 1));
      points_[name.substr(0, slash)][n] = run.GetAdjustedCPUTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& [family, points] : points_) {
      if (points.size() < 2) continue;
      std::string times;
      for (const auto& [n, t] : points) times += fmt::format("  n={}: {:.4g}", n, t);
      const auto& [n0, t0] = *points.begin();
      const auto& [n1, t1] = *points.rbegin();
      const double exponent = std::log(t1 / t0) / std::log(n1 / n0);
      fmt::print("growth {}:{}  exponent {:.2f}\n", family, times, exponent);
    }
  }

 private:
  std::map<std::string, std::map<double, double>> points_;
};

// --- regions

class NoApi : public KSApiOperationManaging {
 public:
  void syncAllBeaconsForAppModifiedAfter(std::optional<velmora::platform::Date>) override {}
  void syncBeaconsInSiteWithSiteID(const std::string&, std::optional<velmora::platform::Date>) override {}
  void syncBeaconsNearbyBeaconWithBluetoothAddress(const std::string&) override {}
  void syncBeaconsNearbyBeaconWithIBeaconKey(const std::string&) override {}
  void syncBeaconsNearbyBeaconWithEddystoneUIDString(const std::string&) override {}
  void syncSitesNearbyLocation(const std::optional<location::Location>&) override {}
  bool syncBeaconRegionsWithAppToken(const std::string&) override { return false; }
};

class CountingRegionStore : public KSBeaconRegionStoring {
 public:
  void storeBeaconRegion(const std::shared_ptr<KSBeaconRegion>&) override { ++stores; }
  std::size_t stores = 0;
};

class StateListener : public KSLocationManagerClientDelegate {
 public:
  void locationManagerClientDidDetermineStateForBeaconRegion(KSLocationManagerClient*, long,
                                                             const std::shared_ptr<KSBeaconRegion>&) override {
    ++states;
  }
  std::size_t states = 0;
};

struct RegionWorld {
  RegionWorld() {
    world.location->setAuthorizationStatus(location::AuthorizationStatus::AuthorizedAlways);
    provider = KSInstanceProvider::create(world.bundle());
    auto configurator = KSConfigurator::create(provider, {});
    configurator->setUserOptions({{std::string(KSOptionMonitorKestrineRegionOnStartup), velmora::platform::Value("NO")}});
    provider->installMaker<KSConfigurator>(std::string(KSConfigurator::kSingletonName),
                                           [configurator](KSInstanceProvider&) { return configurator; });
    auto api = std::make_shared<NoApi>();
    KSBeaconRegionManager::installMaker(*provider, {[] { return 1; }, [] { return true; }, [] { return true; },
                                                    [api] { return api; }});
    regions = KSBeaconRegionManager::sharedManager(*provider);
    client = KSLocationManagerClient::create(provider, {[s = store] { return s; }, [api] { return api; }});
    client->addDelegate(listener);
    client->setBeaconRegionMonitoringEnabled(true);
    world.runUntilIdle();
  }
  velmora::testing::SimWorld world;
  std::shared_ptr<KSInstanceProvider> provider;
  std::shared_ptr<CountingRegionStore> store = std::make_shared<CountingRegionStore>();
  std::shared_ptr<StateListener> listener = std::make_shared<StateListener>();
  std::shared_ptr<KSBeaconRegionManager> regions;
  std::shared_ptr<KSLocationManagerClient> client;
};

void BM_RegionsAddedOneByOne(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::size_t stores = 0, states = 0;
  bool unranged = false;
  for (auto _ : state) {
    state.PauseTiming();
    auto w = std::make_unique<RegionWorld>();
    std::vector<std::shared_ptr<KSBeaconRegion>> made;
    for (int i = 0; i < n; ++i) {
      auto r = std::make_shared<KSBeaconRegion>();
      r->setIdentifier(fmt::format("com.kestrine.carpark.{}", i));
      r->setProximityUUIDString(std::string(kUUID));
      r->setMajor(static_cast<std::uint16_t>(i));
      made.push_back(r);
    }
    state.ResumeTiming();
    for (const auto& r : made) {
      r->setAppManaged(true);
      w->regions->cacheBeaconRegion(r, true);
      w->world.runUntilIdle();
    }
    state.PauseTiming();
    if (!w->client->isMonitoringBeaconRegionWithIdentifier(*made.back()->identifier())) unranged = true;
    stores = w->store->stores;
    states = w->listener->states;
    w.reset();
    state.ResumeTiming();
  }
  if (unranged) state.SkipWithError("the last region is not monitored");
  state.counters["stores"] = static_cast<double>(stores);
  state.counters["states"] = static_cast<double>(states);
}
BENCHMARK(BM_RegionsAddedOneByOne)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_RegionAddedToCacheOf(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  RegionWorld w;
  auto make = [](int i) {
    auto r = std::make_shared<KSBeaconRegion>();
    r->setIdentifier(fmt::format("com.kestrine.carpark.{}", i));
    r->setProximityUUIDString(std::string(kUUID));
    r->setMajor(static_cast<std::uint16_t>(i));
    r->setAppManaged(true);
    return r;
  };
  for (int i = 0; i < n; ++i) w.regions->cacheBeaconRegion(make(i), false);
  w.regions->forceDelegateToRefreshCachedBeaconRegions();
  w.world.runUntilIdle();
  int next = n;
  for (auto _ : state) {
    w.regions->cacheBeaconRegion(make(next++), true);
    w.world.runUntilIdle();
  }
  if (!w.client->isMonitoringBeaconRegionWithIdentifier(fmt::format("com.kestrine.carpark.{}", next - 1))) {
    state.SkipWithError("the last region is not monitored");
  }
}
BENCHMARK(BM_RegionAddedToCacheOf)->Arg(10)->Arg(100)->Arg(1000)->Iterations(20)->Unit(benchmark::kMicrosecond);

// --- Eddystone namespaces

void BM_EddystoneUIDFrame(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  testsupport::CentralWorld cw;
  std::vector<std::string> namespaces;
  for (int i = 0; i < n; ++i) namespaces.push_back(fmt::format("{:020X}", 0xAB00000 + i));
  cw.regions->set({}, namespaces);
  cw.makeClient();
  cw.world.runUntilIdle();
  const auto bytes = velmora::testing::hexBytes(fmt::format("00ee {:020x} aabbccddeeff 0000", 0xAB00000 + n - 1));
  velmora::platform::bluetooth::AdvertisementData ad;
  const auto feaa = *velmora::platform::bluetooth::BluetoothUUID::parse("FEAA");
  ad.serviceData.push_back({feaa, velmora::platform::Bytes(bytes.begin(), bytes.end())});
  ad.serviceUUIDs.push_back(feaa);
  const auto id = velmora::platform::Uuid::random();
  cw.world.radio->advertise(id, ad, -60);
  cw.world.runUntilIdle();
  auto peripheral = cw.client->retrievePeripheralWithIdentifier(id);
  if (!peripheral) {
    state.SkipWithError("no peripheral");
    return;
  }
  cw.hub->keepDiscoveries = false;
  const auto before = cw.hub->discoveryCount.load();
  for (auto _ : state) cw.client->centralDidDiscoverPeripheral(peripheral, ad, -60);
  // Each frame's namespace is cached, so each must reach the hub.
  if (cw.hub->discoveryCount.load() - before != static_cast<std::uint64_t>(state.iterations())) {
    state.SkipWithError("a frame of a cached namespace was dropped");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EddystoneUIDFrame)->Arg(10)->Arg(100)->Arg(1000);

// --- sites and pending notifications

void BM_SitesRangedWithPendingNotifications(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  KSLocalNotificationManager::Ports ports;
  ports.scheduler = std::make_shared<velmora::platform::dispatch::VirtualScheduler>(
      velmora::platform::Date::fromUnixSeconds(1'800'000'000));
  auto manager = KSLocalNotificationManager::create(ports);
  auto category = [](const std::string& id) {
    auto c = std::make_shared<KSCategory>();
    c->setCategoryID(id);
    return c;
  };
  std::vector<std::shared_ptr<KSSite>> sites;
  for (int i = 0; i < n; ++i) {
    auto site = std::make_shared<KSSite>();
    site->setSiteID(fmt::format("site-{}", i));
    site->setName(fmt::format("Car park {}", i));
    auto note = std::make_shared<KSLocalNotification>();
    note->setAlertBody("Welcome");
    note->setFireInSite(site);
    note->setFireInCategories({category("c-exit")});
    manager->scheduleLocalNotification(note);
    sites.push_back(site);
  }
  auto heard = std::make_shared<KSBeacon>();
  heard->setProximity(1);
  heard->setCategories(std::vector<std::shared_ptr<KSCategory>>{category("c-entry")});
  const std::vector<std::shared_ptr<KSBeacon>> beacons = {heard};
  for (auto _ : state) {
    for (const auto& site : sites) manager->siteManagerInternalDidRangeBeaconsInSite(beacons, site);
  }
  if (manager->scheduledLocalNotifications().size() != static_cast<std::size_t>(n)) {
    state.SkipWithError("a notification that matches nothing heard was presented");
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_SitesRangedWithPendingNotifications)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  GrowthReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
