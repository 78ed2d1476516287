// Advertisements from the Bluetooth service's bus into the SDK's central client: how many a
// second the BlueZ backend delivers, and the CPU each costs this process, beside a bare
// signal loop on the same D-Bus binding (sdbus-c++ over sd-bus) that receives and reads the
// same PropertiesChanged messages and does nothing else.
//
// A private dbus-daemon carries the messages. The service is this program run a second time
// (--serve-bluez ADDRESS): it owns org.bluez, lists one adapter and kDevices devices, accepts
// discovery, and on request emits a burst of PropertiesChanged signals (RSSI and an iBeacon's
// ManufacturerData) as fast as the bus takes them. Its CPU is not this process's. Each run
// checks that every advertisement of the burst was delivered, and counts them.
//
// Run: build/default/bench/bluez_bench
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <map>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include <sdbus-c++/sdbus-c++.h>

#include "beacons/foundation/KSConfigurator.h"
#include "beacons/foundation/KSInstanceProvider.h"
#include "beacons/foundation/KSPlatformBundle.h"
#include "platform/bluetooth/bluez/BluezCentral.h"
#include "platform/bluetooth/bluez/MockBluez.h"
#include "platform/bluetooth/bluez/PeripheralIdentifier.h"
#include "platform/dispatch/ThreadScheduler.h"
#include "platform/location/BeaconRegion.h"
#include "platform/location/LocationManager.h"
#include "testing/CentralTestSupport.h"

extern char** environ;

namespace {

using namespace velmora;
using platform::bluetooth::bluez::testing::MockBluez;
using Props = std::map<std::string, sdbus::Variant>;

constexpr const char* kAdapterPath = "/org/bluez/hci0";
constexpr const char* kBenchInterface = "org.velmora.BenchBluez";
constexpr std::uint32_t kDevices = 50;
// One burst a run: well within the SDK's scan on-time (KSScanOnTimeIntervalInSeconds, 3 s),
// after which its duty cycle stops the scan and what is still queued for the stopped scan is
// dropped by design.
constexpr std::uint32_t kBurst = 10'000;
constexpr const char* kUuid = "E2C56DB5-DFFB-48D2-B060-D0F5A71096E0";
// The proximity UUID's bytes, then major 1, the minor set per device, power -59.
constexpr std::uint8_t kUuidBytes[16] = {0xE2, 0xC5, 0x6D, 0xB5, 0xDF, 0xFB, 0x48, 0xD2,
                                         0xB0, 0x60, 0xD0, 0xF5, 0xA7, 0x10, 0x96, 0xE0};

std::string devicePath(std::uint32_t i) { return fmt::format("{}/dev_C0_FF_EE_00_{:02X}_{:02X}", kAdapterPath, i >> 8, i & 0xFF); }
std::string deviceAddress(std::uint32_t i) { return fmt::format("C0:FF:EE:00:{:02X}:{:02X}", i >> 8, i & 0xFF); }

std::vector<std::uint8_t> iBeaconPayload(std::uint32_t device) {
  std::vector<std::uint8_t> p{0x02, 0x15};
  p.insert(p.end(), std::begin(kUuidBytes), std::end(kUuidBytes));
  p.insert(p.end(), {0x00, 0x01, static_cast<std::uint8_t>(device >> 8), static_cast<std::uint8_t>(device), 0xC5});
  return p;
}

// --- the service (the second process) ------------------------------------------------------

int serveBluez(const std::string& address) {
  auto connection = sdbus::createSessionBusConnectionWithAddress(address);
  connection->requestName("org.bluez");
  // sd-bus answers GetManagedObjects itself from the objects exported under "/".
  auto root = sdbus::createObject(*connection, "/");
  root->addObjectManager();
  auto adapter = sdbus::createObject(*connection, kAdapterPath);
  adapter->registerMethod("SetDiscoveryFilter").onInterface("org.bluez.Adapter1").implementedAs([](const Props&) {});
  adapter->registerMethod("StartDiscovery").onInterface("org.bluez.Adapter1").implementedAs([] {});
  adapter->registerMethod("StopDiscovery").onInterface("org.bluez.Adapter1").implementedAs([] {});
  adapter->registerProperty("Address").onInterface("org.bluez.Adapter1").withGetter([] {
    return std::string("00:01:02:03:04:05");
  });
  adapter->registerProperty("Powered").onInterface("org.bluez.Adapter1").withGetter([] { return true; });
  adapter->finishRegistration();

  std::vector<std::unique_ptr<sdbus::IObject>> devices;
  std::vector<std::vector<std::uint8_t>> payloads;
  for (std::uint32_t i = 0; i < kDevices; ++i) {
    auto device = sdbus::createObject(*connection, devicePath(i));
    device->registerProperty("Address").onInterface("org.bluez.Device1").withGetter([i] { return deviceAddress(i); });
    device->registerProperty("Adapter").onInterface("org.bluez.Device1").withGetter([] {
      return sdbus::ObjectPath(kAdapterPath);
    });
    device->registerProperty("Alias").onInterface("org.bluez.Device1").withGetter([i] {
      return fmt::format("beacon {}", i);
    });
    device->finishRegistration();
    devices.push_back(std::move(device));
    payloads.push_back(iBeaconPayload(i));
  }
  auto bench = sdbus::createObject(*connection, "/bench");
  bench->registerMethod("Emit").onInterface(kBenchInterface).implementedAs([&](std::uint32_t count) {
    const std::vector<std::string> invalidated;
    for (std::uint32_t n = 0; n < count; ++n) {
      const std::uint32_t i = n % kDevices;
      auto signal = devices[i]->createSignal("org.freedesktop.DBus.Properties", "PropertiesChanged");
      signal << std::string("org.bluez.Device1")
             << Props{{"RSSI", sdbus::Variant(static_cast<std::int16_t>(-40 - static_cast<int>(n % 50)))},
                      {"ManufacturerData", sdbus::Variant(std::map<std::uint16_t, sdbus::Variant>{
                                               {0x004C, sdbus::Variant(payloads[i])}})}}
             << invalidated;
      devices[i]->emitSignal(signal);
    }
  });
  // The same advertisements one at a time at a steady rate, as a real bus carries them:
  // each signal leaves before the next is due.
  bench->registerMethod("Pace").onInterface(kBenchInterface).implementedAs([&](std::uint32_t count, std::uint32_t perSecond) {
    const std::vector<std::string> invalidated;
    const auto step = std::chrono::nanoseconds(1'000'000'000LL / std::max<std::uint32_t>(perSecond, 1));
    auto due = std::chrono::steady_clock::now();
    for (std::uint32_t n = 0; n < count; ++n) {
      std::this_thread::sleep_until(due);
      due += step;
      const std::uint32_t i = n % kDevices;
      auto signal = devices[i]->createSignal("org.freedesktop.DBus.Properties", "PropertiesChanged");
      signal << std::string("org.bluez.Device1")
             << Props{{"RSSI", sdbus::Variant(static_cast<std::int16_t>(-40 - static_cast<int>(n % 50)))},
                      {"ManufacturerData", sdbus::Variant(std::map<std::uint16_t, sdbus::Variant>{
                                               {0x004C, sdbus::Variant(payloads[i])}})}}
             << invalidated;
      devices[i]->emitSignal(signal);
    }
  });
  // Devices that come and go: each appears with a signal strength (heard as it appears), and
  // all of them go at once (the service ages them out, or the adapter goes), after which one
  // advertisement of the first fixed device follows. Every device added has an address of
  // its own.
  std::vector<std::unique_ptr<sdbus::IObject>> passing;
  std::uint32_t nextPassing = 0;
  bench->registerMethod("AddDevices").onInterface(kBenchInterface).implementedAs([&](std::uint32_t count) {
    for (std::uint32_t n = 0; n < count; ++n) {
      const std::uint32_t i = nextPassing++;
      const std::string address = fmt::format("D0:{:02X}:{:02X}:{:02X}:00:00", i >> 16, (i >> 8) & 0xFF, i & 0xFF);
      auto device = sdbus::createObject(
          *connection, fmt::format("{}/dev_D0_{:02X}_{:02X}_{:02X}_00_00", kAdapterPath, i >> 16, (i >> 8) & 0xFF, i & 0xFF));
      device->registerProperty("Address").onInterface("org.bluez.Device1").withGetter([address] { return address; });
      device->registerProperty("Adapter").onInterface("org.bluez.Device1").withGetter([] {
        return sdbus::ObjectPath(kAdapterPath);
      });
      device->registerProperty("RSSI").onInterface("org.bluez.Device1").withGetter([] { return std::int16_t{-70}; });
      device->finishRegistration();
      device->emitInterfacesAddedSignal();
      passing.push_back(std::move(device));
    }
  });
  bench->registerMethod("RemoveDevices").onInterface(kBenchInterface).implementedAs([&] {
    for (auto& device : passing) device->emitInterfacesRemovedSignal();
    passing.clear();
    auto signal = devices[0]->createSignal("org.freedesktop.DBus.Properties", "PropertiesChanged");
    signal << std::string("org.bluez.Device1")
           << Props{{"RSSI", sdbus::Variant(std::int16_t{-45})},
                    {"ManufacturerData",
                     sdbus::Variant(std::map<std::uint16_t, sdbus::Variant>{{0x004C, sdbus::Variant(payloads[0])}})}}
           << std::vector<std::string>{};
    devices[0]->emitSignal(signal);
  });
  bench->registerMethod("Quit").onInterface(kBenchInterface).implementedAs([&] { connection->leaveEventLoop(); });
  bench->finishRegistration();
  connection->enterEventLoop();
  return 0;
}

// --- this process ---------------------------------------------------------------------------

std::string gSelf;

double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The private bus and the service on it, for the whole program.
class Service {
 public:
  Service() : bus_(MockBluez::Options{.startService = false}) {
    auto ready = bus_.watch("type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged',arg0='org.bluez'");
    std::vector<std::string> args{gSelf, "--serve-bluez", bus_.address()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    ok_ = pid_ > 0 && ready->waitFor();
    driver_ = sdbus::createSessionBusConnectionWithAddress(bus_.address());
    bench_ = sdbus::createProxy(*driver_, "org.bluez", "/bench");
  }
  ~Service() {
    try {
      if (ok_) bench_->callMethod("Quit").onInterface(kBenchInterface);
    } catch (const sdbus::Error&) {
    }
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  bool ok() const { return ok_; }
  const std::string& address() const { return bus_.address(); }
  // Returns once the service has put the paced stream on the bus.
  bool pace(std::uint32_t count, std::uint32_t perSecond) {
    try {
      bench_->callMethod("Pace")
          .onInterface(kBenchInterface)
          .withTimeout(std::chrono::seconds(120))
          .withArguments(count, perSecond);
      return true;
    } catch (const sdbus::Error& e) {
      std::fprintf(stderr, "the bench's service: %s\n", e.what());
      return false;
    }
  }
  // Adds count devices, each heard as it appears; removes all of them at once, then has the
  // first fixed device heard. Each returns once its signals are on the bus.
  bool addDevices(std::uint32_t count) { return call("AddDevices", [&](sdbus::MethodCall& m) { m << count; }); }
  bool removeDevices() { return call("RemoveDevices", [](sdbus::MethodCall&) {}); }
  // Returns once the service has put the burst on the bus; false when it did not answer.
  bool emit(std::uint32_t count) {
    try {
      bench_->callMethod("Emit").onInterface(kBenchInterface).withTimeout(std::chrono::seconds(60)).withArguments(count);
      return true;
    } catch (const sdbus::Error& e) {
      std::fprintf(stderr, "the bench's service: %s\n", e.what());
      return false;
    }
  }

 private:
  template <class Args>
  bool call(const char* method, Args args) {
    try {
      auto m = bench_->createMethodCall(kBenchInterface, method);
      args(m);
      bench_->callMethod(m, std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::seconds(300)).count());
      return true;
    } catch (const sdbus::Error& e) {
      std::fprintf(stderr, "the bench's service: %s\n", e.what());
      return false;
    }
  }

  MockBluez bus_;
  pid_t pid_ = -1;
  bool ok_ = false;
  std::unique_ptr<sdbus::IConnection> driver_;
  std::unique_ptr<sdbus::IProxy> bench_;
};

Service& service() {
  static Service s;
  return s;
}

// A count that a test of the receiving side waits on.
class Counter {
 public:
  void add() {
    if (++count_ >= target_.load()) {
      std::lock_guard lock(mutex_);
      reached_.notify_all();
    }
  }
  std::uint64_t count() const { return count_.load(); }
  bool waitFor(std::uint64_t target, std::chrono::seconds bound) {
    target_ = target;
    std::unique_lock lock(mutex_);
    return reached_.wait_for(lock, bound, [&] { return count_.load() >= target; });
  }

 private:
  std::atomic<std::uint64_t> count_{0};
  std::atomic<std::uint64_t> target_{UINT64_MAX};
  std::mutex mutex_;
  std::condition_variable reached_;
};

struct Figures {
  double adsPerSecond = 0;
  double cpuMicrosPerAd = 0;
};
Figures gBare, gBackend;

// Emits bursts and times each until the receiver has counted it; the figures of the runs.
// Before each burst, untimed, prepare() readies the receiver (false: it could not).
void measure(benchmark::State& state, Counter& counter, Figures* figures, const std::function<bool()>& prepare = {}) {
  std::uint64_t expected = 0;
  double seconds = 0, cpu = 0;
  std::uint64_t delivered = 0;
  for (auto _ : state) {
    if (prepare && !prepare()) {
      state.SkipWithError("the receiver did not get ready");
      return;
    }
    expected = counter.count();
    const double cpu0 = cpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    if (!service().emit(kBurst)) {
      state.SkipWithError("the bench's service did not emit");
      return;
    }
    expected += kBurst;
    if (!counter.waitFor(expected, std::chrono::seconds(60))) {
      state.SkipWithError(fmt::format("delivered {} of {}", counter.count(), expected).c_str());
      return;
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(elapsed);
    seconds += elapsed;
    cpu += cpuSeconds() - cpu0;
    delivered += kBurst;
  }
  if (counter.count() != expected) {
    state.SkipWithError(fmt::format("delivered {} advertisements, {} sent", counter.count(), expected).c_str());
    return;
  }
  figures->adsPerSecond = static_cast<double>(delivered) / seconds;
  figures->cpuMicrosPerAd = cpu * 1e6 / static_cast<double>(delivered);
  state.counters["ads_per_s"] = figures->adsPerSecond;
  state.counters["cpu_us_per_ad"] = figures->cpuMicrosPerAd;
  state.counters["delivered"] = static_cast<double>(delivered);
  state.SetItemsProcessed(static_cast<std::int64_t>(delivered));
}

// The same match rule as the backend's, on a thread serving one connection; each message's
// arguments read (RSSI and the manufacturer's bytes), nothing more. Runs `measure` once the
// first message has come through (the match is then in place at the daemon).
void runBareSignalLoop(benchmark::State& state, const std::function<void(Counter&)>& measure) {
  if (!service().ok()) {
    state.SkipWithError("the bench's Bluetooth service did not start");
    return;
  }
  Counter counter;
  std::atomic<bool> stop{false};
  std::atomic<bool> matched{false};
  std::thread loop([&] {
    auto connection = sdbus::createSessionBusConnectionWithAddress(service().address());
    auto match = connection->addMatch(
        "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',"
        "path_namespace='/org/bluez'",
        [&](sdbus::Message& m) {
          std::string interface;
          Props changed;
          std::vector<std::string> invalidated;
          m >> interface >> changed >> invalidated;
          auto rssi = changed.find("RSSI");
          auto data = changed.find("ManufacturerData");
          if (rssi == changed.end() || data == changed.end()) return;
          benchmark::DoNotOptimize(rssi->second.get<std::int16_t>());
          for (const auto& [company, bytes] : data->second.get<std::map<std::uint16_t, sdbus::Variant>>()) {
            benchmark::DoNotOptimize(bytes.get<std::vector<std::uint8_t>>());
          }
          counter.add();
        });
    matched = true;
    while (!stop.load()) {
      while (connection->processPendingRequest()) {
      }
      const auto data = connection->getEventLoopPollData();
      pollfd p{data.fd, data.events, 0};
      ::poll(&p, 1, 50);
    }
  });
  while (!matched.load()) std::this_thread::yield();
  service().emit(1);
  if (counter.waitFor(1, std::chrono::seconds(20))) measure(counter);
  else state.SkipWithError("the first message did not arrive");
  stop = true;
  loop.join();
}

void BM_BareSignalLoop(benchmark::State& state) {
  runBareSignalLoop(state, [&](Counter& counter) { measure(state, counter, &gBare); });
}
BENCHMARK(BM_BareSignalLoop)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);

// The hub's side of the central client: counts what the client hands it.
class CountingHub : public kestrine::testsupport::RecordingHub {
 public:
  explicit CountingHub(Counter& counter) : counter_(counter) { keepDiscoveries = false; }
  void centralManagerClientDidDiscoverAdData(kestrine::KSCentralManagerClient&, const platform::Uuid&,
                                             kestrine::KSAdData&&, int,
                                             const std::shared_ptr<const std::string>&) override {
    counter_.add();
  }

 private:
  Counter& counter_;
};

// The BlueZ central on its bus thread, the central client on the queues of a real scheduler.
void BM_BluezIntoCentralClient(benchmark::State& state) {
  if (!service().ok()) {
    state.SkipWithError("the bench's Bluetooth service did not start");
    return;
  }
  Counter counter;
  auto scheduler = std::make_shared<platform::dispatch::ThreadScheduler>();
  platform::dispatch::Scheduler::setShared(scheduler);
  {
    // The process's own services on the bench's bus, without location services (they would
    // keep a second central of their own on the bus).
    kestrine::KSPlatformBundle bundle = kestrine::KSPlatformBundle::system({.busAddress = service().address(), .adapter = std::nullopt});
    bundle.location = platform::location::LocationServices::unavailable();
    auto provider = kestrine::KSInstanceProvider::create(bundle);
    auto configurator = kestrine::KSConfigurator::create(provider, {});
    provider->installMaker<kestrine::KSConfigurator>(std::string(kestrine::KSConfigurator::kSingletonName),
                                                     [configurator](kestrine::KSInstanceProvider&) { return configurator; });
    auto hub = std::make_shared<CountingHub>(counter);
    auto regions = std::make_shared<kestrine::testsupport::FakeRegions>();
    regions->set({kUuid}, {});
    auto session = std::make_shared<kestrine::testsupport::FakeSession>();
    session->running = true;
    auto client = kestrine::KSCentralManagerClient::initWithDelegate(provider, {hub, regions, nullptr, session});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!client->isCentralManagerPoweredOn() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    // Each burst in a scan of its own, started just before; one message through first, so
    // that the scan is on at the service.
    measure(state, counter, &gBackend, [&] {
      client->stopScan();
      client->scanForPeripherals();
      for (int tries = 0; tries < 20; ++tries) {
        const auto before = counter.count();
        if (!service().emit(1)) return false;
        if (counter.waitFor(before + 1, std::chrono::seconds(1))) return true;
      }
      return false;
    });
    client->stopScan();
    client.reset();
  }
  platform::dispatch::Scheduler::setShared(nullptr);
}
BENCHMARK(BM_BluezIntoCentralClient)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);

// --- advertisements one at a time: the whole process ------------------------------------------

// The paced stream: 2,000 advertisements a second, one at a time, for two seconds (within the
// SDK's scan on-time).
constexpr std::uint32_t kPaced = 4'000;
constexpr std::uint32_t kPacedRate = 2'000;
Figures gBarePaced, gProcessPaced;

// Emits the paced stream and takes this process's CPU for it, until the counter has it all.
void measurePaced(benchmark::State& state, Counter& counter, Figures* figures, const std::function<bool()>& prepare) {
  double cpu = 0, seconds = 0;
  std::uint64_t delivered = 0;
  for (auto _ : state) {
    if (prepare && !prepare()) {
      state.SkipWithError("the receiver did not get ready");
      return;
    }
    const std::uint64_t expected = counter.count() + kPaced;
    const double cpu0 = cpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    if (!service().pace(kPaced, kPacedRate)) {
      state.SkipWithError("the bench's service did not emit");
      return;
    }
    if (!counter.waitFor(expected, std::chrono::seconds(60))) {
      state.SkipWithError(fmt::format("delivered {} of {}", counter.count(), expected).c_str());
      return;
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(elapsed);
    seconds += elapsed;
    cpu += cpuSeconds() - cpu0;
    delivered += kPaced;
  }
  figures->adsPerSecond = static_cast<double>(delivered) / seconds;
  figures->cpuMicrosPerAd = cpu * 1e6 / static_cast<double>(delivered);
  state.counters["cpu_us_per_ad"] = figures->cpuMicrosPerAd;
  state.counters["delivered"] = static_cast<double>(delivered);
}

// The bare loop of BM_BareSignalLoop on the paced stream.
void BM_BareSignalLoopPaced(benchmark::State& state) {
  runBareSignalLoop(state, [&](Counter& counter) { measurePaced(state, counter, &gBarePaced, {}); });
}
BENCHMARK(BM_BareSignalLoopPaced)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// Counts the central's state, for the adapter watch a host keeps (as lane_watch does).
class StateWatch : public platform::bluetooth::CentralDelegate {
 public:
  void centralDidUpdateState(platform::bluetooth::CentralState s) override { state = s; }
  std::atomic<platform::bluetooth::CentralState> state{platform::bluetooth::CentralState::Unknown};
};

// The process as a host app runs it: the bundle's location services monitoring the beacons'
// region (a central of their own), the central client of the beacon hub, and a central the
// host keeps to watch the adapter, all on the bus of the bench; the whole process's CPU.
void BM_WholeProcessPaced(benchmark::State& state) {
  if (!service().ok()) {
    state.SkipWithError("the bench's Bluetooth service did not start");
    return;
  }
  Counter counter;
  auto scheduler = std::make_shared<platform::dispatch::ThreadScheduler>();
  platform::dispatch::Scheduler::setShared(scheduler);
  {
    kestrine::KSPlatformBundle bundle =
        kestrine::KSPlatformBundle::system({.busAddress = service().address(), .adapter = std::nullopt});
    auto watch = std::make_shared<StateWatch>();
    auto adapterCentral = (*bundle.centralMaker)(watch, scheduler->makeSerialQueue("bench.adapter"));
    auto regionsManager = bundle.location->makeManager({}, scheduler->makeSerialQueue("bench.location"));
    regionsManager->startMonitoring(
        platform::location::BeaconRegion::make(*platform::Uuid::parse(kUuid), "bench.region"));
    auto provider = kestrine::KSInstanceProvider::create(bundle);
    auto configurator = kestrine::KSConfigurator::create(provider, {});
    provider->installMaker<kestrine::KSConfigurator>(std::string(kestrine::KSConfigurator::kSingletonName),
                                                     [configurator](kestrine::KSInstanceProvider&) { return configurator; });
    auto hub = std::make_shared<CountingHub>(counter);
    auto regions = std::make_shared<kestrine::testsupport::FakeRegions>();
    regions->set({kUuid}, {});
    auto session = std::make_shared<kestrine::testsupport::FakeSession>();
    session->running = true;
    auto client = kestrine::KSCentralManagerClient::initWithDelegate(provider, {hub, regions, nullptr, session});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!client->isCentralManagerPoweredOn() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    measurePaced(state, counter, &gProcessPaced, [&] {
      client->stopScan();
      client->scanForPeripherals();
      for (int tries = 0; tries < 20; ++tries) {
        const auto before = counter.count();
        if (!service().emit(1)) return false;
        if (counter.waitFor(before + 1, std::chrono::seconds(1))) return true;
      }
      return false;
    });
    client->stopScan();
    client.reset();
    regionsManager.reset();
    adapterCentral.reset();
  }
  platform::dispatch::Scheduler::setShared(nullptr);
}
BENCHMARK(BM_WholeProcessPaced)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// --- devices removed at once while the host holds their peripherals -----------------------------

// Keeps every peripheral it is handed (as a host may) when asked to, and counts what it hears.
class Keeper : public platform::bluetooth::CentralDelegate {
 public:
  Keeper(platform::Uuid marker, bool hold) : marker_(marker), hold_(hold) {}
  void centralDidUpdateState(platform::bluetooth::CentralState s) override {
    std::lock_guard lock(mutex_);
    state_ = s;
    changed_.notify_all();
  }
  void centralDidDiscoverPeripheral(const std::shared_ptr<platform::bluetooth::Peripheral>& p,
                                    const platform::bluetooth::AdvertisementData&, int) override {
    std::lock_guard lock(mutex_);
    if (p->identifier() == marker_) {
      ++markers_;
    } else {
      ++passing_;
      if (hold_) kept_.push_back(p);
    }
    changed_.notify_all();
  }
  template <class Pred>
  bool waitFor(Pred pred, std::chrono::seconds bound = std::chrono::seconds(300)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return pred(); });
  }
  bool on() { return waitFor([&] { return state_ == platform::bluetooth::CentralState::PoweredOn; }, std::chrono::seconds(20)); }
  bool heardPassing(std::size_t n) { return waitFor([&] { return passing_ >= n; }); }
  std::size_t markers() {
    std::lock_guard lock(mutex_);
    return markers_;
  }
  bool heardMarker(std::size_t n) { return waitFor([&] { return markers_ >= n; }); }
  void release() {
    std::vector<std::shared_ptr<platform::bluetooth::Peripheral>> gone;
    std::lock_guard lock(mutex_);
    gone.swap(kept_);
  }

 private:
  const platform::Uuid marker_;
  const bool hold_;
  std::mutex mutex_;
  std::condition_variable changed_;
  platform::bluetooth::CentralState state_ = platform::bluetooth::CentralState::Unknown;
  std::size_t markers_ = 0, passing_ = 0;
  std::vector<std::shared_ptr<platform::bluetooth::Peripheral>> kept_;
};

// Seconds from the removal of n devices to the next advertisement the central hands over,
// by n, with the host holding every peripheral and without.
std::map<std::pair<std::int64_t, bool>, double> gRemovals;

void BM_RemovalsWhileHeld(benchmark::State& state) {
  if (!service().ok()) {
    state.SkipWithError("the bench's Bluetooth service did not start");
    return;
  }
  const auto n = static_cast<std::uint32_t>(state.range(0));
  const bool hold = state.range(1) != 0;
  auto scheduler = std::make_shared<platform::dispatch::ThreadScheduler>();
  platform::dispatch::Scheduler::setShared(scheduler);
  {
    auto keeper = std::make_shared<Keeper>(
        platform::bluetooth::bluez::peripheralIdentifier("00:01:02:03:04:05", deviceAddress(0)), hold);
    platform::bluetooth::bluez::BluezOptions options;
    options.busAddress = service().address();
    auto central = platform::bluetooth::bluez::bluezCentralMaker(options)(
        keeper, scheduler->makeSerialQueue("bench.removals"));
    if (!keeper->on()) {
      state.SkipWithError("the central did not come on");
      return;
    }
    central->scanForPeripherals({}, {.allowDuplicates = true});
    std::size_t added = 0;
    double seconds = 0;
    for (auto _ : state) {
      if (!service().addDevices(n) || !keeper->heardPassing(added += n)) {
        state.SkipWithError("the devices added were not all heard");
        return;
      }
      const auto markers = keeper->markers();
      const auto t0 = std::chrono::steady_clock::now();
      if (!service().removeDevices() || !keeper->heardMarker(markers + 1)) {
        state.SkipWithError("nothing was heard after the removals");
        return;
      }
      const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      state.SetIterationTime(elapsed);
      seconds += elapsed;
      keeper->release();
    }
    gRemovals[{n, hold}] = seconds / static_cast<double>(state.iterations());
    central->stopScan();
  }
  platform::dispatch::Scheduler::setShared(nullptr);
}
BENCHMARK(BM_RemovalsWhileHeld)
    ->ArgNames({"devices", "held"})
    ->ArgsProduct({{200, 2'000, 20'000}, {1, 0}})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// --- connects among many known devices --------------------------------------------------------

// Holds the first passing device it hears, and counts the marker's advertisements and the
// connects refused.
class Connector : public platform::bluetooth::CentralDelegate {
 public:
  explicit Connector(platform::Uuid marker) : marker_(marker) {}
  void centralDidUpdateState(platform::bluetooth::CentralState s) override {
    std::lock_guard lock(mutex_);
    state_ = s;
    changed_.notify_all();
  }
  void centralDidDiscoverPeripheral(const std::shared_ptr<platform::bluetooth::Peripheral>& p,
                                    const platform::bluetooth::AdvertisementData&, int) override {
    std::lock_guard lock(mutex_);
    if (p->identifier() == marker_) {
      ++markers_;
    } else {
      ++passing_;
      if (!held_) held_ = p;
    }
    changed_.notify_all();
  }
  void centralDidFailToConnectPeripheral(const std::shared_ptr<platform::bluetooth::Peripheral>&,
                                         const std::optional<platform::Error>&) override {
    std::lock_guard lock(mutex_);
    ++refused_;
    changed_.notify_all();
  }
  template <class Pred>
  bool waitFor(Pred pred, std::chrono::seconds bound = std::chrono::seconds(300)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return pred(); });
  }
  bool on() { return waitFor([&] { return state_ == platform::bluetooth::CentralState::PoweredOn; }, std::chrono::seconds(20)); }
  bool heardPassing(std::size_t n) { return waitFor([&] { return passing_ >= n; }); }
  bool heardMarker(std::size_t n) { return waitFor([&] { return markers_ >= n; }); }
  bool refused(std::size_t n) { return waitFor([&] { return refused_ >= n; }, std::chrono::seconds(20)); }
  std::size_t markers() {
    std::lock_guard lock(mutex_);
    return markers_;
  }
  std::shared_ptr<platform::bluetooth::Peripheral> held() {
    std::lock_guard lock(mutex_);
    return held_;
  }

 private:
  const platform::Uuid marker_;
  std::mutex mutex_;
  std::condition_variable changed_;
  platform::bluetooth::CentralState state_ = platform::bluetooth::CentralState::Unknown;
  std::size_t markers_ = 0, passing_ = 0, refused_ = 0;
  std::shared_ptr<platform::bluetooth::Peripheral> held_;
};

// Microseconds from connect() to its refusal for a device the adapter no longer lists (the
// host still holds its peripheral), with n other devices known: each attempt looks the
// device up among them.
std::map<std::int64_t, double> gConnects;
constexpr std::size_t kConnectAttempts = 500;

void BM_ConnectAmongKnownDevices(benchmark::State& state) {
  if (!service().ok()) {
    state.SkipWithError("the bench's Bluetooth service did not start");
    return;
  }
  const auto n = static_cast<std::uint32_t>(state.range(0));
  auto scheduler = std::make_shared<platform::dispatch::ThreadScheduler>();
  platform::dispatch::Scheduler::setShared(scheduler);
  {
    auto connector = std::make_shared<Connector>(
        platform::bluetooth::bluez::peripheralIdentifier("00:01:02:03:04:05", deviceAddress(0)));
    platform::bluetooth::bluez::BluezOptions options;
    options.busAddress = service().address();
    auto central = platform::bluetooth::bluez::bluezCentralMaker(options)(
        connector, scheduler->makeSerialQueue("bench.connects"));
    if (!connector->on()) {
      state.SkipWithError("the central did not come on");
      return;
    }
    central->scanForPeripherals({}, {.allowDuplicates = true});
    // One device heard and held, then gone; then n devices that stay.
    if (!service().addDevices(1) || !connector->heardPassing(1) || !service().removeDevices() ||
        !connector->heardMarker(1) || !service().addDevices(n) || !connector->heardPassing(1 + n)) {
      state.SkipWithError("the devices were not all heard");
      return;
    }
    const auto gone = connector->held();
    std::size_t attempts = 0;
    double seconds = 0;
    for (auto _ : state) {
      const auto t0 = std::chrono::steady_clock::now();
      for (std::size_t i = 0; i < kConnectAttempts; ++i) {
        central->connect(gone);
        if (!connector->refused(++attempts)) {
          state.SkipWithError("a connect was not answered");
          return;
        }
      }
      const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      state.SetIterationTime(elapsed);
      seconds += elapsed;
    }
    gConnects[n] = seconds * 1e6 / static_cast<double>(attempts);
    state.counters["us_per_connect"] = gConnects[n];
    const auto markers = connector->markers();
    if (!service().removeDevices() || !connector->heardMarker(markers + 1)) state.SkipWithError("the devices did not go");
    central->stopScan();
  }
  platform::dispatch::Scheduler::setShared(nullptr);
}
BENCHMARK(BM_ConnectAmongKnownDevices)
    ->ArgNames({"devices"})
    ->Arg(200)
    ->Arg(2'000)
    ->Arg(20'000)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

void printGrowth(const char* what, bool hold) {
  const auto at = [&](std::int64_t n) {
    auto it = gRemovals.find({n, hold});
    return it == gRemovals.end() ? 0.0 : it->second;
  };
  const double a = at(200), b = at(2'000), c = at(20'000);
  if (a <= 0 || c <= 0) return;
  fmt::print("Devices removed at once, {}: next advertisement after {:.1f} ms (n = 200), {:.1f} ms (2,000), "
             "{:.1f} ms (20,000); growth exponent {:.2f}\n",
             what, a * 1e3, b * 1e3, c * 1e3, std::log10(c / a) / 2);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--serve-bluez") == 0) return serveBluez(argv[2]);
  gSelf = "/proc/self/exe";
  char path[4096];
  if (const auto n = ::readlink("/proc/self/exe", path, sizeof path - 1); n > 0) gSelf.assign(path, static_cast<std::size_t>(n));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (gBare.adsPerSecond > 0 && gBackend.adsPerSecond > 0) {
    fmt::print("\nBlueZ backend into the central client: {:.0f} ads/s, {:.2f} us CPU/ad; bare signal loop: {:.0f} ads/s, "
               "{:.2f} us CPU/ad; rate ratio {:.2f} (goal >= 0.80)\n",
               gBackend.adsPerSecond, gBackend.cpuMicrosPerAd, gBare.adsPerSecond, gBare.cpuMicrosPerAd,
               gBackend.adsPerSecond / gBare.adsPerSecond);
  }
  if (gBarePaced.cpuMicrosPerAd > 0 && gProcessPaced.cpuMicrosPerAd > 0) {
    fmt::print("Paced stream ({} ads/s, one at a time): whole process {:.2f} us CPU/ad; bare signal loop {:.2f} us "
               "CPU/ad; ratio {:.2f} (goal <= 1.30)\n",
               kPacedRate, gProcessPaced.cpuMicrosPerAd, gBarePaced.cpuMicrosPerAd,
               gProcessPaced.cpuMicrosPerAd / gBarePaced.cpuMicrosPerAd);
  }
  printGrowth("the host holding every peripheral", true);
  printGrowth("nothing held", false);
  if (gConnects.contains(200) && gConnects.contains(20'000)) {
    const double a = gConnects[200], b = gConnects[2'000], c = gConnects[20'000];
    fmt::print("A connect refused among known devices: {:.1f} us (n = 200), {:.1f} us (2,000), {:.1f} us (20,000); "
               "growth exponent {:.2f}\n",
               a, b, c, std::log10(c / a) / 2);
  }
  return 0;
}
