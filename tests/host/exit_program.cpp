// A host program that keeps the SDK's registry and a BeaconService in globals and returns
// from main with the beacon SDK and the process's reachability manager running, as many
// apps end. Its exit status must be 0.
//
//   host_exit_program sim          on the simulated phone (also a global), ranging a beacon
//   host_exit_program system       on the process's own platform and threads
//
// And, on the process's own platform, programs that store events through the registry's store
// and end without saving them:
//   host_exit_program store-return       stores one and returns from main
//   host_exit_program store-wait-return  stores one, waits for a save, stores another, returns
//   host_exit_program store-exit-main    stores one and calls exit() in a handler the SDK
//                                        calls on the main queue
//   host_exit_program store-exit-store   the same in a handler called on the store's queue
//   host_exit_program store-read         exits with the number of events the store holds
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <string_view>

#include "beacons/foundation/KSInstanceProvider.h"
#include "beacons/foundation/KSOptionKeys.h"
#include "beacons/foundation/KSPlatformBundle.h"
#include "beacons/http/KSNetworkReachabilityManager.h"
#include "beacons/model/KSBeaconRegion.h"
#include "beacons/model/KSEvent.h"
#include "beacons/model/KSModelClock.h"
#include "beacons/ranging/KSBeaconManager.h"
#include "beacons/ranging/KestrineSDK.h"
#include "beacons/storage/KSLocalStorageManager.h"
#include "parking/lane_detection/BeaconService.h"
#include "platform/dispatch/Scheduler.h"
#include "platform/sim/SimPlatform.h"

namespace kestrine = velmora::kestrine;
using velmora::platform::sim::SimPlatform;

namespace {
std::optional<SimPlatform> gPhone;
std::shared_ptr<kestrine::KSInstanceProvider> gRegistry;
std::shared_ptr<velmora::BeaconService> gService;
std::shared_ptr<kestrine::KSBeaconManager> gRegions;
constexpr const char* kUuid = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";
}  // namespace

namespace {

std::shared_ptr<kestrine::KSEvent> event(const char* id) {
  auto e = std::make_shared<kestrine::KSEvent>();
  e->setEventID(id);
  return e;
}

// Each keeps the registry in a global.
int storeMode(std::string_view mode) {
  gRegistry = kestrine::KSInstanceProvider::create(kestrine::KSPlatformBundle::system());
  kestrine::KSInstanceProvider::setSharedProvider(gRegistry);
  // The store is on by default; running without the cloud would turn it off.
  kestrine::KestrineSDK::installSingletons(*gRegistry);
  auto storage = kestrine::KSLocalStorageManager::sharedManager(*gRegistry);
  if (!storage) return 100;
  if (mode == "store-read") {
    auto rows = std::make_shared<std::promise<std::size_t>>();
    auto found = rows->get_future();
    storage->fetchRowsForEntitiesNamed(
        "KSEvent", {}, {}, [rows](std::vector<velmora::platform::store::Row> r) { rows->set_value(r.size()); },
        [rows](const velmora::platform::Error&) { rows->set_value(0); });
    if (found.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return 101;
    return static_cast<int>(std::min<std::size_t>(found.get(), 99));
  }
  storage->storeEvent(event("first"));
  if (mode == "store-wait-return") {
    storage->saveAndWait();
    storage->storeEvent(event("second"));
  } else if (mode == "store-exit-main") {
    storage->countRecordsForEntitiesNamed("KSEvent", velmora::platform::store::Predicate{},
                                          [](std::uint64_t) { std::exit(0); }, nullptr);
    for (;;) ::pause();
  } else if (mode == "store-exit-store") {
    storage->fetchRowsForEntitiesNamed("KSEvent", {}, {}, [](auto) { std::exit(0); }, nullptr);
    for (;;) ::pause();
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The user's locale, as an app honouring LANG takes it; the SDK's numbers stay locale-free.
  std::setlocale(LC_ALL, "");
  // A hang (in the run or at exit) ends the program with SIGALRM instead of stalling the test.
  ::alarm(60);
  const std::string_view mode = argc < 2 ? "sim" : argv[1];
  if (mode.starts_with("store-")) return storeMode(mode);
  const bool sim = argc < 2 || std::strcmp(argv[1], "system") != 0;
  if (sim) {
    gPhone.emplace();
    velmora::platform::dispatch::Scheduler::setShared(gPhone->scheduler);
    gRegistry = kestrine::KSInstanceProvider::create(kestrine::KSPlatformBundle::simulated(*gPhone));
    kestrine::KSModelClock::setClock(gPhone->scheduler->clock());
    gPhone->makeReady();
  } else {
    gRegistry = kestrine::KSInstanceProvider::create(kestrine::KSPlatformBundle::system());
  }
  kestrine::KSInstanceProvider::setSharedProvider(gRegistry);
  kestrine::KestrineSDK::setOptions({{std::string(kestrine::KSOptionUseApi), velmora::platform::Value(false)},
                                     {std::string(kestrine::KSOptionUseLocalStorage), velmora::platform::Value(false)}});
  gService = velmora::BeaconService::create();
  gService->initService();
  gService->startService([](const velmora::BeaconServiceResult&) {});
  gRegions = kestrine::KSBeaconManager::create();
  auto region = std::make_shared<kestrine::KSBeaconRegion>();
  region->setIdentifier("host.exit");
  region->setProximityUUIDString(std::string(kUuid));
  gRegions->startMonitoringBeaconRegion(region);
  // The process's reachability manager, started and let go as a host may: it is still
  // watching the network when main returns.
  kestrine::KSNetworkReachabilityManager::sharedManager()->startMonitoring();
  if (sim) {
    gPhone->radio->addAdvertiser(SimPlatform::iBeaconAdvertiser(kUuid, 100, 1, -59, -55));
    gPhone->advanceBy(12);
  }
  return 0;
}
