// The BlueZ central's bus and adapter: which adapter it uses when several are plugged in,
// and a bus connection that drops and comes back. On a private dbus-daemon with the mock
// Bluetooth service.
#include "platform/bluetooth/bluez/BluezCentral.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <string>
#include <functional>
#include <mutex>
#include <optional>

#include <unistd.h>

#include "platform/bluetooth/bluez/BusLoop.h"
#include "platform/bluetooth/bluez/MockBluez.h"
#include "platform/bluetooth/bluez/PeripheralIdentifier.h"
#include "platform/dispatch/ThreadScheduler.h"
#include "testing/ThreadRefusal.h"

namespace velmora::platform::bluetooth::bluez {
namespace {

using testing::MockBluez;
using namespace std::chrono_literals;

// The template gives hciN the address 0N:0N+1:...
const std::string kHci0 = "/org/bluez/hci0", kHci0Address = "00:01:02:03:04:05";
const std::string kHci1 = "/org/bluez/hci1", kHci1Address = "01:02:03:04:05:06";

// What the central tells, on a real serial queue.
class Told : public CentralDelegate {
 public:
  void centralDidUpdateState(CentralState s) override { add([&] { states.push_back(s); }); }
  void centralDidDiscoverPeripheral(const std::shared_ptr<Peripheral>& p, const AdvertisementData&, int) override {
    add([&] { heard.push_back(p); });
  }
  void centralDidConnectPeripheral(const std::shared_ptr<Peripheral>& p) override {
    add([&] { connected.push_back(p); });
  }
  void centralDidDisconnectPeripheral(const std::shared_ptr<Peripheral>& p, const std::optional<Error>& e) override {
    add([&] { disconnected.emplace_back(p, e); });
  }

  template <class Pred>
  bool waitFor(Pred pred, std::chrono::milliseconds bound = MockBluez::kBound) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return pred(*this); });
  }
  bool waitForState(CentralState s) {
    return waitFor([s](const Told& t) { return !t.states.empty() && t.states.back() == s; });
  }
  // Heard a device with that identifier (at least count times).
  bool waitForHeard(const Uuid& id, std::size_t count = 1) {
    return waitFor([&](const Told& t) { return t.count(id) >= count; });
  }
  std::size_t count(const Uuid& id) const {
    return static_cast<std::size_t>(
        std::count_if(heard.begin(), heard.end(), [&](const auto& p) { return p->identifier() == id; }));
  }
  std::shared_ptr<Peripheral> peripheral(const Uuid& id) {
    std::lock_guard lock(mutex_);
    for (const auto& p : heard) {
      if (p->identifier() == id) return p;
    }
    return nullptr;
  }
  template <class F>
  auto locked(F f) {
    std::lock_guard lock(mutex_);
    return f(*this);
  }

  std::vector<CentralState> states;
  std::vector<std::shared_ptr<Peripheral>> heard;
  std::vector<std::shared_ptr<Peripheral>> connected;
  std::vector<std::pair<std::shared_ptr<Peripheral>, std::optional<Error>>> disconnected;

 private:
  template <class F>
  void add(F f) {
    std::lock_guard lock(mutex_);
    f();
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
};

class BluezBusTest : public ::testing::Test {
 protected:
  std::shared_ptr<Central> makeCentral(MockBluez& bus, BluezOptions options = {}) {
    options.busAddress = bus.address();
    return bluezCentralMaker(options)(told, queue);
  }
  static void rssi(MockBluez& bus, const std::string& device, std::int16_t value) {
    bus.updateProperties(device, "org.bluez.Device1", {{"RSSI", sdbus::Variant(value)}});
  }
  static std::string discoveringRule(const std::string& adapter) {
    return "type='signal',path='" + adapter + "',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged'";
  }

  dispatch::ThreadScheduler scheduler;
  std::shared_ptr<dispatch::Queue> queue = scheduler.makeSerialQueue("test.bus");
  std::shared_ptr<Told> told = std::make_shared<Told>();
};

// --- several adapters ------------------------------------------------------------------------

TEST_F(BluezBusTest, AnAdapterPluggedInLaterDoesNotTakeOverTheOneInUse) {
  MockBluez bus;
  bus.addAdapter("hci1");
  auto central = makeCentral(bus);
  ASSERT_TRUE(told->waitForState(CentralState::PoweredOn));
  auto discovering = bus.watch(discoveringRule(kHci1));
  central->scanForPeripherals({}, {.allowDuplicates = true});
  ASSERT_TRUE(discovering->waitFor());

  // A beacon on hci1, connected.
  const auto beacon = bus.addDevice("hci1", "C0:FF:EE:00:04:01", "beacon");
  bus.makeGattDevice(beacon);
  const Uuid beaconId = peripheralIdentifier(kHci1Address, "C0:FF:EE:00:04:01");
  ASSERT_TRUE(told->waitForHeard(beaconId));
  central->connect(told->peripheral(beaconId));
  ASSERT_TRUE(told->waitFor([](const Told& t) { return t.connected.size() == 1; }));

  // hci0 comes, lexically first: hci1 stays in use, scanning, its beacon connected and
  // named as before.
  bus.addAdapter("hci0");
  const auto marker = bus.addDevice("hci1", "C0:FF:EE:00:04:02", "marker");
  rssi(bus, beacon, -50);
  rssi(bus, marker, -51);
  ASSERT_TRUE(told->waitForHeard(peripheralIdentifier(kHci1Address, "C0:FF:EE:00:04:02")));
  EXPECT_TRUE(told->waitForHeard(beaconId, 2));
  EXPECT_EQ(told->peripheral(beaconId)->state(), PeripheralState::Connected);
  EXPECT_TRUE(bus.methodCalls(kHci1, "StopDiscovery").empty());
  EXPECT_TRUE(bus.methodCalls(beacon, "Disconnect").empty());
  EXPECT_EQ(bus.discoveryClients(kHci1).size(), 1u);
  EXPECT_TRUE(bus.methodCalls(kHci0, "StartDiscovery").empty());
  EXPECT_TRUE(told->locked([](Told& t) { return t.disconnected.empty(); }));

  // hci1 powers off: the central moves to hci0, having stopped its discovery on hci1 and
  // asked its beacon to disconnect; the scan goes on there.
  auto startedOnHci0 = bus.watch(discoveringRule(kHci0));
  bus.setPowered(kHci1, false);
  ASSERT_TRUE(startedOnHci0->waitFor());
  ASSERT_TRUE(told->waitFor([](const Told& t) { return t.disconnected.size() == 1; }));
  EXPECT_EQ(told->locked([](Told& t) { return t.disconnected[0].second->code; }), gatt::kConnectionLost);
  EXPECT_EQ(bus.methodCalls(kHci1, "StopDiscovery").size(), 1u);
  EXPECT_EQ(bus.methodCalls(beacon, "Disconnect").size(), 1u);
  EXPECT_EQ(bus.discoveryClients(kHci0).size(), 1u);
  EXPECT_TRUE(central->isScanning());
  const auto there = bus.addDevice("hci0", "C0:FF:EE:00:04:03", "there");
  rssi(bus, there, -52);
  EXPECT_TRUE(told->waitForHeard(peripheralIdentifier(kHci0Address, "C0:FF:EE:00:04:03")));

  // hci1 powers on again: hci0 works, and stays in use.
  bus.setPowered(kHci1, true);
  const auto again = bus.addDevice("hci0", "C0:FF:EE:00:04:04", "again");
  rssi(bus, again, -53);
  EXPECT_TRUE(told->waitForHeard(peripheralIdentifier(kHci0Address, "C0:FF:EE:00:04:04")));
  EXPECT_TRUE(bus.methodCalls(kHci1, "StartDiscovery").size() == 1u) << "only the first scan was on hci1";
  EXPECT_EQ(told->locked([](Told& t) { return t.states; }), std::vector<CentralState>{CentralState::PoweredOn})
      << "a powered adapter was in use throughout";
}

TEST_F(BluezBusTest, TheAdapterInUseUnpluggedEndsItsLinksAndTheNextOneIsUsed) {
  MockBluez bus;
  bus.addAdapter("hci1");
  auto central = makeCentral(bus);
  ASSERT_TRUE(told->waitForState(CentralState::PoweredOn));
  bus.addAdapter("hci0");
  bus.setPowered(kHci0, false);
  auto discovering = bus.watch(discoveringRule(kHci1));
  central->scanForPeripherals({}, {.allowDuplicates = true});
  ASSERT_TRUE(discovering->waitFor());
  const auto beacon = bus.addDevice("hci1", "C0:FF:EE:00:04:11", "beacon");
  bus.makeGattDevice(beacon);
  const Uuid beaconId = peripheralIdentifier(kHci1Address, "C0:FF:EE:00:04:11");
  ASSERT_TRUE(told->waitForHeard(beaconId));
  central->connect(told->peripheral(beaconId));
  ASSERT_TRUE(told->waitFor([](const Told& t) { return t.connected.size() == 1; }));

  // Unplugged: nothing to ask it; the link is lost, and hci0, though off, is the adapter.
  bus.removeAdapter("hci1");
  ASSERT_TRUE(told->waitForState(CentralState::PoweredOff));
  ASSERT_TRUE(told->waitFor([](const Told& t) { return t.disconnected.size() == 1; }));
  EXPECT_EQ(told->locked([](Told& t) { return t.disconnected[0].second->code; }), gatt::kConnectionLost);
  auto onHci0 = bus.watch(discoveringRule(kHci0));
  bus.setPowered(kHci0, true);
  ASSERT_TRUE(told->waitForState(CentralState::PoweredOn));
  central->scanForPeripherals({}, {.allowDuplicates = true});
  ASSERT_TRUE(onHci0->waitFor());
  const auto there = bus.addDevice("hci0", "C0:FF:EE:00:04:12", "there");
  rssi(bus, there, -52);
  EXPECT_TRUE(told->waitForHeard(peripheralIdentifier(kHci0Address, "C0:FF:EE:00:04:12")));
}

// --- the bus connection ----------------------------------------------------------------------

TEST_F(BluezBusTest, ABusThatDropsAndComesBackIsFollowedAgain) {
  std::optional<MockBluez> bus;
  bus.emplace();
  bus->addAdapter("hci0");
  const std::string address = bus->address();
  auto central = makeCentral(*bus, {.retryDelay = 50ms});
  ASSERT_TRUE(told->waitForState(CentralState::PoweredOn));
  central->scanForPeripherals({}, {.allowDuplicates = true});
  ASSERT_TRUE(central->isScanning());

  // The bus daemon and the service end; a new daemon on the same address, a new service.
  bus->restartDaemon();
  ASSERT_TRUE(told->waitForState(CentralState::Unsupported));
  EXPECT_FALSE(central->isScanning());
  EXPECT_EQ(bus->address(), address);
  bus->addAdapter("hci0");
  ASSERT_TRUE(told->waitForState(CentralState::PoweredOn)) << "connected again, the service followed";

  auto discovering = bus->watch(discoveringRule(kHci0));
  central->scanForPeripherals({}, {.allowDuplicates = true});
  ASSERT_TRUE(discovering->waitFor());
  EXPECT_EQ(bus->discoveryClients(kHci0).size(), 1u);
  const auto device = bus->addDevice("hci0", "C0:FF:EE:00:05:01", "beacon");
  rssi(*bus, device, -50);
  EXPECT_TRUE(told->waitForHeard(peripheralIdentifier(kHci0Address, "C0:FF:EE:00:05:01")));
  EXPECT_EQ(told->locked([](Told& t) { return t.states; }),
            (std::vector<CentralState>{CentralState::PoweredOn, CentralState::Unsupported, CentralState::PoweredOn}));
}

// --- a controller that filters duplicates ------------------------------------------------------

std::string beaconAddress(int b) { return "C0:FF:EE:00:06:0" + std::to_string(b); }

// An iBeacon frame's properties as the service reports them.
std::map<std::string, sdbus::Variant> iBeaconFrame(std::uint16_t minor, std::int16_t rssi) {
  std::vector<std::uint8_t> payload{0x02, 0x15, 0xE2, 0xC5, 0x6D, 0xB5, 0xDF, 0xFB, 0x48, 0xD2, 0xB0, 0x60,
                                    0xD0, 0xF5, 0xA7, 0x10, 0x96, 0xE0, 0x00, 0x64, 0x00, 0x00, 0xC5};
  payload[20] = static_cast<std::uint8_t>(minor >> 8);
  payload[21] = static_cast<std::uint8_t>(minor & 0xFF);
  return {{"RSSI", sdbus::Variant(rssi)},
          {"ManufacturerData",
           sdbus::Variant(std::map<std::uint16_t, sdbus::Variant>{{0x004C, sdbus::Variant(std::move(payload))}})}};
}

// Three beacons that each advertise ten times a second for three seconds (on the frames' own
// clock), under a controller that reports a device once per scan enable. The readings that
// reach the central, per beacon: where the kernel knows of the strict filter it restarts the
// filtered discovery's scan 200 ms after a result (a reading every 200 ms); where bluetoothd
// offers advertisement monitors the central registers one and the filter is off (every
// frame); with neither, one reading per 10.24 s scan is all there is.
TEST_F(BluezBusTest, AControllerThatFiltersDuplicatesStillGivesEachBeaconAReadingASecond) {
  struct Case {
    const char* name;
    bool strictQuirk;
    bool monitors;
    std::size_t readings;  // per beacon, of 30 frames in 3 s
  };
  const Case cases[] = {
      {"strict filter the kernel knows of", true, false, 15},
      {"monitors offered (bluetoothd -E)", false, true, 30},
      {"neither: one reading per scan", false, false, 1},
  };
  constexpr int kBeacons = 3, kFrames = 30;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MockBluez bus;
    bus.addAdapter("hci0");
    bus.controller(kHci0, c.strictQuirk);
    if (c.monitors) bus.experimental(kHci0);
    // Listed before the central starts: their appearance is no reading.
    std::vector<std::string> devices;
    for (int b = 0; b < kBeacons; ++b) {
      devices.push_back(bus.addDevice("hci0", beaconAddress(b), "beacon"));
    }
    told = std::make_shared<Told>();
    BluezOptions options;
    options.monitorLinger = 300ms;
    auto central = makeCentral(bus, options);
    ASSERT_TRUE(told->waitForState(CentralState::PoweredOn));
    auto discovering = bus.watch(discoveringRule(kHci0));
    auto monitored = bus.watch("type='signal',path='" + kHci0 + "',member='MonitorActivated'");
    central->scanForPeripherals({}, {.allowDuplicates = true});
    ASSERT_TRUE(discovering->waitFor());
    if (c.monitors) {
      ASSERT_TRUE(monitored->waitFor());
      EXPECT_EQ(bus.monitorCount(kHci0), 1u);
    }

    const auto play = [&](std::chrono::milliseconds from) {
      std::size_t reported = 0;
      for (int f = 0; f < kFrames; ++f) {
        for (int b = 0; b < kBeacons; ++b) {
          reported += bus.advertise(devices[static_cast<std::size_t>(b)], beaconAddress(b),
                                    iBeaconFrame(static_cast<std::uint16_t>(b), static_cast<std::int16_t>(-60 - f % 5)),
                                    from + std::chrono::milliseconds(100 * f));
        }
      }
      return reported;
    };
    EXPECT_EQ(play(0ms), c.readings * kBeacons);
    for (int b = 0; b < kBeacons; ++b) {
      const Uuid id = peripheralIdentifier(kHci0Address, beaconAddress(b));
      ASSERT_TRUE(told->waitForHeard(id, c.readings)) << "beacon " << b;
      EXPECT_EQ(told->locked([&](Told& t) { return t.count(id); }), c.readings) << "beacon " << b;
    }
    // The monitor has RSSI thresholds: the service calls it once per device, not once per
    // advertisement.
    EXPECT_EQ(bus.monitorCalls(kHci0)["DeviceFound"], c.monitors ? unsigned{kBeacons} : 0u);

    // A pause of the scan cycle: the monitor stays, and the next scan is enabled with the
    // filter off too.
    auto stopped = bus.watch(discoveringRule(kHci0));
    central->stopScan();
    ASSERT_TRUE(stopped->waitFor());
    auto again = bus.watch(discoveringRule(kHci0));
    central->scanForPeripherals({}, {.allowDuplicates = true});
    ASSERT_TRUE(again->waitFor());
    EXPECT_EQ(play(20s), c.readings * kBeacons);
    EXPECT_EQ(bus.methodCalls(kHci0, "RegisterMonitor").size(), c.monitors ? 1u : 0u);

    // With no scan after it for the linger, the monitor goes.
    auto unregistered = bus.watch("type='signal',path='" + kHci0 + "',member='MethodCalled',arg0='UnregisterMonitor'");
    auto last = bus.watch(discoveringRule(kHci0));
    central->stopScan();
    ASSERT_TRUE(last->waitFor());
    if (c.monitors) {
      ASSERT_TRUE(unregistered->waitFor());
      EXPECT_EQ(bus.monitorCount(kHci0), 0u);
    }
    EXPECT_EQ(bus.methodCalls(kHci0, "UnregisterMonitor").size(), c.monitors ? 1u : 0u);
  }
}

// The adapter goes off while the central scans with a monitor registered, and the scan
// stops meanwhile: the monitor still goes (one left registered keeps the kernel scanning
// and the service calling), and is not registered again when the adapter comes back on.
TEST_F(BluezBusTest, AScanStoppedWhileTheAdapterIsOffTakesItsMonitorAway) {
  MockBluez bus;
  bus.addAdapter("hci0");
  bus.experimental(kHci0);
  told = std::make_shared<Told>();
  BluezOptions options;
  options.monitorLinger = 200ms;
  auto central = makeCentral(bus, options);
  ASSERT_TRUE(told->waitForState(CentralState::PoweredOn));
  auto monitored = bus.watch("type='signal',path='" + kHci0 + "',member='MonitorActivated'");
  central->scanForPeripherals({}, {.allowDuplicates = true});
  ASSERT_TRUE(monitored->waitFor());

  bus.setPowered(kHci0, false);
  ASSERT_TRUE(told->waitForState(CentralState::PoweredOff));
  auto unregistered = bus.watch("type='signal',path='" + kHci0 + "',member='MethodCalled',arg0='UnregisterMonitor'");
  central->stopScan();
  ASSERT_TRUE(unregistered->waitFor());
  EXPECT_EQ(bus.monitorCount(kHci0), 0u);

  bus.setPowered(kHci0, true);
  ASSERT_TRUE(told->waitForState(CentralState::PoweredOn));
  EXPECT_EQ(bus.monitorCount(kHci0), 0u);
  EXPECT_EQ(bus.methodCalls(kHci0, "RegisterMonitor").size(), 1u);
}

// A discovery waits for RegisterMonitor's answer. When the adapter stops offering monitors
// before it comes, the discovery starts at once; when the central leaves the adapter for
// another meanwhile, no discovery starts on the one left, and the other one scans.
TEST_F(BluezBusTest, ADiscoveryWaitingForItsMonitorStartsOnlyOnTheAdapterInUse) {
  const std::string registerRule = "type='signal',path='" + kHci0 + "',member='MethodCalled',arg0='RegisterMonitor'";
  {
    SCOPED_TRACE("the adapter stops offering monitors");
    MockBluez bus;
    bus.addAdapter("hci0");
    bus.experimental(kHci0);
    bus.holdMonitorReads(kHci0, true);
    told = std::make_shared<Told>();
    auto central = makeCentral(bus);
    ASSERT_TRUE(told->waitForState(CentralState::PoweredOn));
    auto registering = bus.watch(registerRule);
    auto discovering = bus.watch(discoveringRule(kHci0));
    central->scanForPeripherals({}, {.allowDuplicates = true});
    ASSERT_TRUE(registering->waitFor());
    EXPECT_TRUE(bus.methodCalls(kHci0, "StartDiscovery").empty()) << "started before the monitor was answered";
    bus.dropMonitorManager(kHci0);
    ASSERT_TRUE(discovering->waitFor()) << "the discovery waits for an answer that will not come";
  }
  {
    SCOPED_TRACE("the central leaves the adapter");
    MockBluez bus;
    bus.addAdapter("hci0");
    bus.addAdapter("hci1");
    bus.experimental(kHci0);
    bus.holdMonitorReads(kHci0, true);
    told = std::make_shared<Told>();
    auto central = makeCentral(bus);  // the first powered adapter: hci0
    ASSERT_TRUE(told->waitForState(CentralState::PoweredOn));
    auto registering = bus.watch(registerRule);
    central->scanForPeripherals({}, {.allowDuplicates = true});
    ASSERT_TRUE(registering->waitFor());
    auto discovering = bus.watch(discoveringRule(kHci1));
    bus.setPowered(kHci0, false);  // hci1 is powered: the central moves to it
    ASSERT_TRUE(discovering->waitFor()) << "the adapter moved to is not scanned";
    EXPECT_TRUE(bus.methodCalls(kHci0, "StartDiscovery").empty()) << "a discovery was started on the adapter left";
  }
}

// The process's own resident pages (kB): what the heap keeps, freed or not.
long residentAnonymousKb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("RssAnon:", 0) == 0) return std::stol(line.substr(8));
  }
  return -1;
}

// A head unit in a busy street: the service lists thousands of devices it has heard. The
// central reads the listing one object at a time and keeps a small record of each, not the
// properties of all of them at once (tens of kilobytes each at the peak, which the heap then
// keeps). The devices are still there for the centrals: one of them advertising is heard.
TEST_F(BluezBusTest, AServiceListingThousandsOfDevicesCostsLittleMemory) {
  constexpr int kListed = 2000;
  MockBluez bus;
  bus.addAdapter("hci0");
  std::string last;
  for (int i = 0; i < kListed; ++i) {
    char address[18];
    std::snprintf(address, sizeof address, "C0:%02X:%02X:00:00:01", (i >> 8) & 0xFF, i & 0xFF);
    last = bus.addDevice("hci0", address, "phone");
  }
  const long before = residentAnonymousKb();
  told = std::make_shared<Told>();
  auto central = makeCentral(bus);
  ASSERT_TRUE(told->waitForState(CentralState::PoweredOn));
  const long grown = residentAnonymousKb() - before;
  std::printf("%d devices listed: resident memory +%ld kB\n", kListed, grown);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // (A sanitizer's allocator holds freed memory back: the figure means nothing there.)
  EXPECT_LT(grown, 4 * kListed) << "kB for " << kListed << " devices";
#endif

  auto discovering = bus.watch(discoveringRule(kHci0));
  central->scanForPeripherals({}, {.allowDuplicates = true});
  ASSERT_TRUE(discovering->waitFor());
  rssi(bus, last, -61);
  const Uuid id = peripheralIdentifier(kHci0Address, "C0:07:CF:00:00:01");
  EXPECT_TRUE(told->waitForHeard(id));
}

// --- a loop the system refuses its thread or descriptor ------------------------------------------

// A loop made while no thread or descriptor can be had is a failed loop: nothing posted runs,
// it stops at once; restarted once they are back, it serves what is posted.
std::string loopWithoutItsThread() {
  std::mutex mutex;
  std::condition_variable ran;
  bool done = false;
  BusLoop loop;
  {
    velmora::testing::RefuseThreads refuse;
    BusLoop refused;
    if (!refused.failed()) return "a loop without its thread does not say it failed";
    if (refused.post([] {})) return "a failed loop took work it will never run";
    if (loop.post([] {}) == false) return "a loop made before the refusal stopped serving";
    if (loop.failed()) return "a loop made before the refusal failed";
    BusLoop again;
    if (again.restart()) return "a loop restarted while threads are refused says it runs";
  }
  BusLoop later;
  if (later.failed()) return "a loop made once threads were back failed";
  later.post([&] {
    std::lock_guard lock(mutex);
    done = true;
    ran.notify_all();
  });
  std::unique_lock lock(mutex);
  if (!ran.wait_for(lock, MockBluez::kBound, [&] { return done; })) return "a later loop did not run its work";
  return {};
}

// A central made while its bus loop is refused its thread or descriptor is Unknown (told at
// once), not Unsupported: the refusal says nothing of Bluetooth. It scans nothing meanwhile,
// and once the resource is back the same central reaches PoweredOn and scans, the host doing
// nothing; released meanwhile, it stops asking and never reaches the bus.
std::string centralWithoutItsLoop(bool refuseThreads, bool releaseMeanwhile) {
  MockBluez bus;  // its daemon is a process of its own: made before the refusal
  bus.addAdapter("hci0");
  auto scheduler = std::make_shared<dispatch::ThreadScheduler>();
  dispatch::Scheduler::setShared(scheduler);  // the central's retries wait on its timer
  auto queue = scheduler->makeSerialQueue("test.bus");
  const BluezOptions options{.busAddress = bus.address()};
  const auto clients = bus.uniqueNames().size();
  auto told = std::make_shared<Told>();
  std::shared_ptr<Central> central;
  {
    std::optional<velmora::testing::RefuseThreads> noThreads;
    std::optional<velmora::testing::NoFreeDescriptors> noDescriptors;
    if (refuseThreads) {
      noThreads.emplace();
    } else {
      noDescriptors.emplace();
    }
    central = bluezCentralMaker(options)(told, queue);
    if (!central) return "no central";
    central->scanForPeripherals({}, {});
    if (central->isScanning()) return "a central without its bus loop scans";
    if (refuseThreads) queue->sync([] {});  // no thread for the queue: what it holds runs here
    if (!told->waitForState(CentralState::Unknown)) return "a central without its bus loop did not tell Unknown";
    if (central->state() != CentralState::Unknown) return "a central without its bus loop is not Unknown";
    if (releaseMeanwhile) central.reset();  // returns at once
  }
  if (releaseMeanwhile) {
    // Long past the first retries: a released central made none of them reach the bus.
    std::mutex mutex;
    std::condition_variable fired;
    bool done = false;
    auto probe = scheduler->makeTimer(queue);
    probe->setEventHandler([&] {
      std::lock_guard lock(mutex);
      done = true;
      fired.notify_all();
    });
    probe->schedule(0.5, 0);
    probe->resume();
    {
      std::unique_lock lock(mutex);
      if (!fired.wait_for(lock, MockBluez::kBound, [&] { return done; })) return "the probe timer never fired";
    }
    probe->cancel();
    if (bus.uniqueNames().size() != clients) return "a central released while refused its loop reached the bus";
    if (told->locked([](Told& t) { return t.states; }) != std::vector<CentralState>{CentralState::Unknown}) {
      return "a central released while refused its loop told more";
    }
    return {};
  }
  if (!told->waitForState(CentralState::PoweredOn)) return "the central did not reach PoweredOn once the loop could be had";
  if (told->locked([](Told& t) { return t.states; }) !=
      std::vector<CentralState>{CentralState::Unknown, CentralState::PoweredOn}) {
    return "the central told other states on its way to PoweredOn";
  }
  central->scanForPeripherals({}, {});
  if (!central->isScanning()) return "the central does not scan once on";
  // A second central on the same options shares the revived bus and is on at once.
  auto later = std::make_shared<Told>();
  auto next = bluezCentralMaker(options)(later, queue);
  if (!later->waitForState(CentralState::PoweredOn)) return "a central made afterwards is not on";
  if (bus.uniqueNames().size() != clients + 1) return "the centrals on one bus do not share its connection";
  return {};
}

TEST(BluezBusLoop, ALoopRefusedItsThreadOrDescriptorWaitsAndTheCentralComesOnOnceItIsBack) {
  struct Case {
    const char* name;
    bool refuseThreads;
    std::function<std::string()> run;
  };
  // The cases that refuse threads run as nobody (when the tests run as root), who may not be
  // able to read the tree the tests were built from (a clone in root's home).
  std::optional<MockBluez::ReadableTemplate> readable;
  if (::geteuid() == 0) readable.emplace(65534, 65534);
  const Case cases[] = {
      {"loop, no thread", true, loopWithoutItsThread},
      {"central, no thread", true, [] { return centralWithoutItsLoop(true, false); }},
      {"central, no thread, released meanwhile", true, [] { return centralWithoutItsLoop(true, true); }},
      {"central, no descriptor", false, [] { return centralWithoutItsLoop(false, false); }},
      {"central, no descriptor, released meanwhile", false, [] { return centralWithoutItsLoop(false, true); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
#if defined(__SANITIZE_ADDRESS__)
    // The undefined-behaviour checker's type checks read the process's memory map through a
    // descriptor: with none free it reports every object as of no known type.
    if (!c.refuseThreads) continue;
#endif
    const auto outcome = c.refuseThreads ? velmora::testing::runRefusingThreads(c.run, 90)
                                         : velmora::testing::runInBoundedChild(c.run, 90);
    if (!outcome.ran) GTEST_SKIP() << outcome.notRun;
    if (!outcome.enforced) {
      ADD_FAILURE() << "the case could not run as asked (threads not refused)";
      continue;
    }
    EXPECT_EQ(outcome.failure, "");
  }
}

}  // namespace
}  // namespace velmora::platform::bluetooth::bluez
