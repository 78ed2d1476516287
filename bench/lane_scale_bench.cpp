// Lane detection as the places it meets grow, on the fake beacon SDK and virtual time, the
// parking lookups answered in memory:
//
// - BM_PassAtLanes/n: one ranging pass in a car park of n lanes (two beacons each, groups of
//   four lanes), every lane beacon heard; "heap_KiB" is what the service holds once warm.
// - BM_PassInLargeCarPark/n: one pass in a car park of n lanes (one beacon each, groups of
//   four), eight lane beacons heard: the lane step's cost by the size of the car park.
// - BM_CarParksMet/n: a drive past n car parks (one lane, two beacons, 6 s each) with a beacon
//   of no car park heard all along; time per pass over the whole drive and the live heap the
//   service holds at its end (what is in range, not what was met).
// - BM_LookupsPerArrival/b: an arrival at a car park whose b lane beacons (one place) are heard
//   together, the lookups answering after 0.3 s: the parking calls it cost.
// - BM_OneLargeReport/n: the same report of n beacons (n/10 car parks of ten beacons, each its
//   own place) every second for a minute, the lookups answering after 10 ms: CPU of the arrival
//   (the first two reports, while the lookups answer), CPU per report after it, and the lookups
//   made in all (one per car park held; beyond kMaximumBeacons beacons, only the report's first
//   kMaximumBeacons are held).
//
// After the runs, each growth series is printed at its three sizes with the exponent k of
// time ~ n^k between the first and the last.
// Run: build/default/bench/lane_scale_bench
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "parking/config/VelmoraSDKConfig.h"
#include "parking/lane_detection/BeaconService.h"
#include "parking/lane_detection/ParkingLookups.h"
#include "platform/dispatch/Scheduler.h"
#include "platform/dispatch/VirtualScheduler.h"
#include "testing/ConfigReset.h"
#include "testing/FakeBeaconSDK.h"

namespace {

using namespace velmora;

constexpr const char* kUuid = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";

std::string beaconId(int major, int minor) { return fmt::format("{}:{}:{}", kUuid, major, minor); }

// Everything runs on this thread under the virtual scheduler: its CPU time is the work's.
double threadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double liveHeapKiB() { return static_cast<double>(mallinfo2().uordblks) / 1024.0; }

// Seconds per pass and heap by size, per series, for the growth lines.
std::map<std::string, std::map<std::int64_t, std::pair<double, double>>>& growth() {
  static std::map<std::string, std::map<std::int64_t, std::pair<double, double>>> series;
  return series;
}

// Lookups made by size, for the series that count them.
std::map<std::string, std::map<std::int64_t, int>>& lookupsBySize() {
  static std::map<std::string, std::map<std::int64_t, int>> series;
  return series;
}

DetailsResult carPark(std::int64_t id, int major, int lanes, int beaconsPerLane) {
  DetailsResult r;
  r.result = "Success";
  r.carParkId = id;
  r.carParkName = fmt::format("Car park {}", id);
  for (int l = 0; l < lanes; ++l) {
    LaneResult lane;
    lane.laneId = id * 100000 + l;
    lane.laneType = 1;
    lane.laneGroupId = l / 4;
    lane.sortOrder = l % 4;
    lane.minRSSI = -70;
    lane.minDetectionSecs = 2;
    lane.maxDetectionSecs = 6;
    for (int b = 0; b < beaconsPerLane; ++b) {
      LaneBeaconResult lb;
      lb.laneBeaconId = lane.laneId * 10 + b;
      lb.beaconId = beaconId(major, l * beaconsPerLane + b);
      lane.laneBeacons.push_back(lb);
    }
    r.lanes.push_back(lane);
  }
  return r;
}

// Answers from memory: at once, or after `delay` seconds of virtual time.
class MemoryLookups final : public ParkingLookups {
 public:
  explicit MemoryLookups(std::shared_ptr<platform::dispatch::VirtualScheduler> scheduler, double delay = 0)
      : scheduler_(std::move(scheduler)), delay_(delay) {}
  ~MemoryLookups() override {
    for (auto& t : timers_) t->cancel();
  }
  void add(const DetailsResult& r) {
    auto shared = std::make_shared<const DetailsResult>(r);
    for (const auto& lane : r.lanes) {
      for (const auto& lb : lane.laneBeacons) byBeacon_[lb.beaconId] = shared;
    }
  }
  StatusResult status(const StatusRequest&) override {
    StatusResult s;
    s.result = "Success";
    return s;
  }
  DetailsResult detail(const DetailsRequest& request) override {
    ++calls;
    auto it = byBeacon_.find(request.beaconID.value_or(""));
    if (it != byBeacon_.end()) return *it->second;
    DetailsResult none;
    none.result = "Failure";
    none.message = "Http Status failed: 404";
    return none;
  }
  void startDetail(const DetailsRequest& request, DetailDone done) override {
    if (delay_ <= 0) {
      done(detail(request));
      return;
    }
    auto timer = scheduler_->makeTimer(scheduler_->globalQueue());
    timer->setEventHandler([this, request, done = std::move(done)] { done(detail(request)); });
    timer->schedule(delay_, 0);
    timer->resume();
    timers_.push_back(std::move(timer));
  }
  int calls = 0;

 private:
  std::shared_ptr<platform::dispatch::VirtualScheduler> scheduler_;
  double delay_;
  std::map<std::string, std::shared_ptr<const DetailsResult>> byBeacon_;
  std::vector<std::shared_ptr<platform::dispatch::TimerSource>> timers_;
};

class QuietDelegate final : public BeaconServiceDelegate {
 public:
  void beaconsChanged(const std::vector<std::shared_ptr<BeaconModel>>& b) override { seen += b.size(); }
  void laneBeaconsChanged(const std::vector<std::shared_ptr<LaneModel>>& l) override { seen += l.size(); }
  std::size_t seen = 0;
};

struct World {
  velmora::testing::ConfigReset config;
  std::shared_ptr<platform::dispatch::VirtualScheduler> scheduler = std::make_shared<platform::dispatch::VirtualScheduler>();
  std::shared_ptr<velmora::testing::FakeBeaconSDK> sdk = std::make_shared<velmora::testing::FakeBeaconSDK>();
  std::shared_ptr<MemoryLookups> lookups;
  std::shared_ptr<QuietDelegate> delegate = std::make_shared<QuietDelegate>();
  std::shared_ptr<BeaconService> service;

  explicit World(double lookupDelay = 0) {
    platform::dispatch::Scheduler::setShared(scheduler);
    VelmoraSDKConfig::setUser(42, "token-42");
    VelmoraSDKConfig::setBeaconLogLevel(BeaconLogLevel::none);
    lookups = std::make_shared<MemoryLookups>(scheduler, lookupDelay);
  }
  void start() {
    service = BeaconService::create(sdk, lookups);
    service->setDelegate(delegate);
    service->initService();
  }
  void pass(const std::vector<RangedBeacon>& heard) {
    scheduler->advanceBy(1);
    sdk->deliver(heard);
    scheduler->runUntilIdle();
  }
  ~World() {
    service.reset();
    lookups.reset();
    scheduler->runUntilIdle();
    platform::dispatch::Scheduler::setShared(nullptr);
  }
};

void BM_PassAtLanes(benchmark::State& state) {
  const int lanes = static_cast<int>(state.range(0));
  World world;
  world.lookups->add(carPark(1, 100, lanes, 2));
  const double heapBefore = liveHeapKiB();
  world.start();
  std::vector<std::vector<RangedBeacon>> reports;
  for (int p = 0; p < 8; ++p) {
    std::vector<RangedBeacon> heard;
    for (int i = 0; i < 2 * lanes; ++i) {
      heard.push_back(velmora::testing::iBeacon(kUuid, 100, i, -45 - (i * 13 + p * 7) % 50));
    }
    reports.push_back(std::move(heard));
  }
  for (int i = 0; i < 12; ++i) world.pass(reports[static_cast<std::size_t>(i) % reports.size()]);
  const double heap = liveHeapKiB() - heapBefore;
  std::size_t n = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) world.pass(reports[n++ % reports.size()]);
  const double perPass = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                         static_cast<double>(std::max<std::size_t>(n, 1));
  state.counters["heap_KiB"] = heap;
  growth()["pass at lanes"][lanes] = {perPass, heap};
}
BENCHMARK(BM_PassAtLanes)->Arg(5)->Arg(40)->Arg(400)->Unit(benchmark::kMicrosecond);

void BM_PassInLargeCarPark(benchmark::State& state) {
  const int lanes = static_cast<int>(state.range(0));
  World world;
  world.lookups->add(carPark(1, 100, lanes, 1));
  world.start();
  std::vector<RangedBeacon> heard;
  for (int i = 0; i < 8; ++i) heard.push_back(velmora::testing::iBeacon(kUuid, 100, i * (lanes / 8), -50 - 3 * i));
  for (int i = 0; i < 4; ++i) world.pass(heard);
  std::size_t n = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    world.pass(heard);
    ++n;
  }
  const double perPass = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                         static_cast<double>(std::max<std::size_t>(n, 1));
  growth()["pass in a car park of n lanes, 8 heard"][lanes] = {perPass, 0};
}
BENCHMARK(BM_PassInLargeCarPark)->Arg(600)->Arg(6000)->Arg(60000)->Unit(benchmark::kMicrosecond);

void BM_CarParksMet(benchmark::State& state) {
  const int carParks = static_cast<int>(state.range(0));
  for (auto _ : state) {
    World world;
    for (int c = 0; c < carParks; ++c) world.lookups->add(carPark(1000 + c, 1000 + c, 1, 2));
    const double heapBefore = liveHeapKiB();
    world.start();
    const RangedBeacon stray = velmora::testing::iBeacon(kUuid, 999, 1, -80);
    std::size_t passes = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int c = 0; c < carParks; ++c) {
      const std::vector<RangedBeacon> heard{velmora::testing::iBeacon(kUuid, 1000 + c, 0, -55),
                                            velmora::testing::iBeacon(kUuid, 1000 + c, 1, -60), stray};
      for (int s = 0; s < 6; ++s, ++passes) world.pass(heard);
    }
    const double perPass = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                           static_cast<double>(passes);
    const double heap = liveHeapKiB() - heapBefore;
    state.counters["pass_us"] = perPass * 1e6;
    state.counters["heap_KiB"] = heap;
    state.counters["lookups"] = world.lookups->calls;
    growth()["car parks met"][carParks] = {perPass, heap};
  }
}
BENCHMARK(BM_CarParksMet)->Arg(50)->Arg(500)->Arg(4000)->Arg(5000)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_LookupsPerArrival(benchmark::State& state) {
  const int beacons = static_cast<int>(state.range(0));
  for (auto _ : state) {
    World world(0.3);
    world.lookups->add(carPark(9, 300, beacons, 1));
    world.start();
    std::vector<RangedBeacon> heard;
    for (int i = 0; i < beacons; ++i) heard.push_back(velmora::testing::iBeacon(kUuid, 300, i, -55 - i));
    for (int s = 0; s < 5; ++s) {
      world.pass(heard);
      world.scheduler->advanceBy(0.5);
      world.scheduler->runUntilIdle();
    }
    state.counters["lookups_per_arrival"] = world.lookups->calls;
    state.counters["found"] = world.service->getCarParkId() == 9 ? 1 : 0;
  }
}
BENCHMARK(BM_LookupsPerArrival)->Arg(6)->Arg(40)->Iterations(1);

void BM_OneLargeReport(benchmark::State& state) {
  const int beacons = static_cast<int>(state.range(0));
  for (auto _ : state) {
    World world(0.01);
    std::vector<RangedBeacon> heard;
    for (int p = 0; p < beacons / 10; ++p) {
      world.lookups->add(carPark(1000 + p, 1000 + p, 1, 10));
      for (int k = 0; k < 10; ++k) heard.push_back(velmora::testing::iBeacon(kUuid, 1000 + p, k, -60 - (p + k) % 30));
    }
    const double heapBefore = liveHeapKiB();
    world.start();
    // The arrival: the first two reports, whose lookups all answer meanwhile.
    const double arrivalStart = threadCpuSeconds();
    world.pass(heard);
    world.pass(heard);
    const double arrival = threadCpuSeconds() - arrivalStart;
    const int arrivalLookups = world.lookups->calls;
    constexpr int kReports = 58;
    const double start = threadCpuSeconds();
    for (int s = 0; s < kReports; ++s) world.pass(heard);
    const double perReport = (threadCpuSeconds() - start) / kReports;
    const double heap = liveHeapKiB() - heapBefore;
    state.counters["arrival_ms"] = arrival * 1e3;
    state.counters["report_us"] = perReport * 1e6;
    state.counters["heap_KiB"] = heap;
    state.counters["lookups_at_arrival"] = arrivalLookups;
    state.counters["lookups"] = world.lookups->calls;
    growth()["one report of n beacons, every second for a minute"][beacons] = {perReport, heap};
    lookupsBySize()["one report of n beacons, every second for a minute"][beacons] = world.lookups->calls;
  }
}
BENCHMARK(BM_OneLargeReport)->Arg(50)->Arg(500)->Arg(5000)->Iterations(1)->Unit(benchmark::kMillisecond);

void printGrowth() {
  for (const auto& [name, points] : growth()) {
    if (points.size() < 2) continue;
    const auto& [n0, first] = *points.begin();
    const auto& [n1, last] = *points.rbegin();
    std::string line = fmt::format("growth of {}:", name);
    for (const auto& [n, value] : points) {
      line += fmt::format("  n={} {:.1f} us/pass", n, value.first * 1e6);
      if (value.second > 0) line += fmt::format(" {:.0f} KiB", value.second);
      if (const auto counted = lookupsBySize().find(name); counted != lookupsBySize().end()) {
        if (const auto at = counted->second.find(n); at != counted->second.end()) {
          line += fmt::format(" {} lookups", at->second);
        }
      }
    }
    const double k = std::log(last.first / first.first) / std::log(static_cast<double>(n1) / static_cast<double>(n0));
    fmt::print("{}  exponent {:.2f}\n", line, k);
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
