/*
 * Exercises the BlueZ central against MockBluez, a private bus with a scriptable Bluetooth
 * service, covering state, scanning and its filters, duplicates, device lifetimes, the connection
 * the centrals of a process share, and retries after a busy or failing service. Recorder (and
 * Passing, near the end) act as the central's delegate: callbacks arrive on a serial queue, are
 * stored under a mutex, and wake tests that wait with a bound of MockBluez::kBound, so a missing
 * event fails an ASSERT instead of hanging. The fixture points each central at the test's own bus.
 * Tests wait for PoweredOn before scanning, because a scan asked for while not powered on is
 * ignored. Bus watches are set up before the action whose signal they wait for, so the signal
 * cannot be missed.
 */
#include "platform/bluetooth/bluez/BluezCentral.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "platform/bluetooth/bluez/MockBluez.h"
#include "platform/bluetooth/bluez/PeripheralIdentifier.h"
#include "platform/dispatch/ThreadScheduler.h"
#include "platform/location/IBeaconFrame.h"

namespace velmora::platform::bluetooth::bluez {
namespace {

using testing::MockBluez;
using namespace std::chrono_literals;

// The template's first adapter and its address.
const std::string kAdapter = "/org/bluez/hci0";
// countOf and Passing::waitForHeard derive the expected identifiers from this address, so only
// devices on the adapter that has it are counted.
const std::string kAdapterAddress = "00:01:02:03:04:05";

// An iBeacon frame as the service reports it: the company's payload, without the company.
std::vector<std::uint8_t> iBeaconPayload(std::uint16_t major, std::uint16_t minor, std::int8_t power = -59) {
  // The 18 fixed bytes come first, then major, minor and power are appended, 23 bytes in all.
  // Example: major 0x0102 and minor 0x0304 append 01 02 03 04, then C5 for the default power of
  // -59.
  std::vector<std::uint8_t> p{0x02, 0x15, 0xE2, 0xC5, 0x6D, 0xB5, 0xDF, 0xFB, 0x48, 0xD2,
                              0xB0, 0x60, 0xD0, 0xF5, 0xA7, 0x10, 0x96, 0xE0};
  // Major and minor are written high byte first, the order in which the tests compare them.
  p.push_back(static_cast<std::uint8_t>(major >> 8));
  p.push_back(static_cast<std::uint8_t>(major & 0xFF));
  p.push_back(static_cast<std::uint8_t>(minor >> 8));
  p.push_back(static_cast<std::uint8_t>(minor & 0xFF));
  // The cast keeps the two's-complement bit pattern: -59 becomes 0xC5 (197).
  p.push_back(static_cast<std::uint8_t>(power));
  return p;
}

// Wraps one company's payload in the shape of the Device1 ManufacturerData property, a map from
// company identifier to a byte-array variant. The central reports it as the company in two bytes,
// least significant first, followed by the payload.
sdbus::Variant manufacturer(std::uint16_t company, std::vector<std::uint8_t> payload) {
  return sdbus::Variant(std::map<std::uint16_t, sdbus::Variant>{{company, sdbus::Variant(std::move(payload))}});
}

// One centralDidDiscoverPeripheral call as recorded. Holding the shared_ptr keeps the peripheral
// alive, so a Recorder holds every peripheral it was ever told about, and the central treats such
// a peripheral as held by the host.
struct Discovery {
  std::shared_ptr<Peripheral> peripheral;
  AdvertisementData advertisement;
  int rssi = 0;
};

// Records what the central says, on a real serial queue, and lets the test wait for it.
class Recorder : public CentralDelegate {
 public:
  // Each callback appends under the lock and then notifies, so a waitFor blocked on its predicate
  // re-checks after every event.
  void centralDidUpdateState(CentralState state) override {
    std::lock_guard lock(mutex_);
    states.push_back(state);
    changed_.notify_all();
  }
  void centralDidDiscoverPeripheral(const std::shared_ptr<Peripheral>& p, const AdvertisementData& ad,
                                    int rssi) override {
    std::lock_guard lock(mutex_);
    discoveries.push_back({p, ad, rssi});
    changed_.notify_all();
    // The hook runs on the central's queue while the recorder's lock is held, so a test can act
    // from inside the delegate, for example by releasing the central.
    if (onDiscovery) onDiscovery(p);
  }
  void centralDidFailToConnectPeripheral(const std::shared_ptr<Peripheral>&, const std::optional<Error>& e) override {
    std::lock_guard lock(mutex_);
    failures.push_back(e);
    changed_.notify_all();
  }

  // The predicate is evaluated with the lock held, on every notify and on spurious wakeups. The
  // result is false once the bound passes without a match, which the callers' ASSERTs report as a
  // failure.
  template <class Pred>
  bool waitFor(Pred pred, std::chrono::milliseconds bound = MockBluez::kBound) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return pred(*this); });
  }
  // Only the latest state is compared. A state that is passed through and replaced before the wait
  // checks would be missed, which is why tests wait for each transition in turn.
  bool waitForState(CentralState s) {
    return waitFor([s](const Recorder& r) { return !r.states.empty() && r.states.back() == s; });
  }
  // The discoveries of the device with that address (on the template's first adapter).
  std::size_t countOf(const std::string& address) const {
    const Uuid id = peripheralIdentifier(kAdapterAddress, address);
    std::size_t n = 0;
    // The comparison adds 1 for a match and 0 otherwise.
    for (const auto& d : discoveries) n += d.peripheral->identifier() == id;
    return n;
  }
  // The count is a minimum: two discoveries also satisfy a wait for one.
  bool waitForDiscoveryOf(const std::string& address, std::size_t count = 1) {
    return waitFor([&](const Recorder& r) { return r.countOf(address) >= count; });
  }
  // Returns a copy made under the lock, so the test reads a stable snapshot while callbacks keep
  // arriving.
  std::vector<CentralState> statesNow() {
    std::lock_guard lock(mutex_);
    return states;
  }
  std::vector<Discovery> discoveriesNow() {
    std::lock_guard lock(mutex_);
    return discoveries;
  }

  // Written by the callbacks under mutex_. Predicates passed to waitFor read them with that lock
  // held.
  std::vector<CentralState> states;
  std::vector<Discovery> discoveries;
  std::vector<std::optional<Error>> failures;
  // Optional hook, called after each discovery is stored.
  std::function<void(const std::shared_ptr<Peripheral>&)> onDiscovery;

 private:
  // Guards the public vectors and the hook call. changed_ is notified on every stored event.
  std::mutex mutex_;
  std::condition_variable changed_;
};

class BluezCentralTest : public ::testing::Test {
 protected:
  // The options' bus address is overwritten so the central can only reach this test's mock. The
  // central reports to the fixture's current recorder on the fixture's queue, so a test that swaps
  // recorder before this call gets a central reporting to the new one.
  std::shared_ptr<Central> makeCentral(MockBluez& bus, BluezOptions options = {}) {
    options.busAddress = bus.address();
    return bluezCentralMaker(options)(recorder, queue);
  }
  // Starts a scan and returns once the mock adapter is discovering (a scan that replaces
  // a running one only sends a new filter).
  void scan(MockBluez& bus, Central& central, ScanOptions options = {}, std::vector<BluetoothUUID> filter = {}) {
    // Read before the call: replacing a running scan does not change the adapter's Discovering
    // property, so no signal would come and waiting for one would time out.
    const bool running = central.isScanning();
    // The watch is installed before the scan is asked for, so the PropertiesChanged that turns
    // Discovering on cannot arrive unseen.
    auto discovering = bus.watch("type='signal',path='" + kAdapter +
                                 "',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged'");
    central.scanForPeripherals(std::move(filter), options);
    if (!running) {
      // A fatal assertion in this void helper only leaves the helper. The failure is still
      // recorded against the test.
      ASSERT_TRUE(discovering->waitFor());
    }
  }

  // Members are built in declaration order, so the scheduler exists before the queue taken from
  // it. They are destroyed in reverse order: recorder, queue, scheduler.
  dispatch::ThreadScheduler scheduler;
  std::shared_ptr<dispatch::Queue> queue = scheduler.makeSerialQueue("test.central");
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
};

// --- state ------------------------------------------------------------------------------

TEST_F(BluezCentralTest, StateFollowsTheServiceAndItsAdapterLive) {
  // The default mock runs the service without any adapter.
  MockBluez bus;
  auto central = makeCentral(bus);
  // The state is reported only once the service has answered its object listing, so this is the
  // first state told, not a placeholder.
  ASSERT_TRUE(recorder->waitForState(CentralState::Unsupported)) << "a service without an adapter";

  const std::string adapter = bus.addAdapter("hci0");
  ASSERT_TRUE(recorder->waitForState(CentralState::PoweredOn));
  EXPECT_EQ(central->state(), CentralState::PoweredOn);

  bus.setPowered(adapter, false);
  ASSERT_TRUE(recorder->waitForState(CentralState::PoweredOff));
  bus.setPowered(adapter, true);
  ASSERT_TRUE(recorder->waitForState(CentralState::PoweredOn));

  // Removing the only adapter leaves nothing to fall back to.
  bus.removeAdapter("hci0");
  ASSERT_TRUE(recorder->waitForState(CentralState::Unsupported));

  // The service leaves and returns. The new service's hci0 has the same object path, so the
  // earlier adapter string still names it.
  bus.stopService();
  bus.startService();
  bus.addAdapter("hci0");
  ASSERT_TRUE(recorder->waitForState(CentralState::PoweredOn)) << "the service came back";
  bus.setPowered(adapter, false);
  ASSERT_TRUE(recorder->waitForState(CentralState::PoweredOff)) << "the new service's changes are heard";
  // Seven entries, one per change. A repeated or extra notification would show up as a longer
  // sequence.
  EXPECT_EQ(recorder->statesNow(),
            (std::vector<CentralState>{CentralState::Unsupported, CentralState::PoweredOn, CentralState::PoweredOff,
                                       CentralState::PoweredOn, CentralState::Unsupported, CentralState::PoweredOn,
                                       CentralState::PoweredOff}))
      << "each change once; the first state reported once it is known";
}

TEST_F(BluezCentralTest, FirstStateIsTheAdaptersAtStart) {
  // One scenario per row: whether the service runs, whether hci0 exists and whether it is powered,
  // with the first state expected.
  struct Case {
    const char* name;
    bool service;
    bool adapter;
    bool powered;
    CentralState expected;
  };
  const Case cases[] = {
      {"no service", false, false, false, CentralState::Unsupported},
      {"no adapter", true, false, false, CentralState::Unsupported},
      {"powered adapter", true, true, true, CentralState::PoweredOn},
      {"unpowered adapter", true, true, false, CentralState::PoweredOff},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own bus. Locals are destroyed in reverse order, so the central is
    // released before its bus at the end of each iteration.
    MockBluez bus({.startService = c.service});
    if (c.adapter) {
      const auto path = bus.addAdapter("hci0");
      if (!c.powered) bus.setPowered(path, false);
    }
    // A fresh recorder per case, so front() is this case's first state.
    auto rec = std::make_shared<Recorder>();
    auto central = bluezCentralMaker({.busAddress = bus.address()})(rec, queue);
    // Waits for any state rather than the expected one, so a wrong first state fails the EXPECT
    // below instead of timing out.
    ASSERT_TRUE(rec->waitFor([](const Recorder& r) { return !r.states.empty(); }));
    EXPECT_EQ(rec->statesNow().front(), c.expected);
    EXPECT_EQ(central->state(), c.expected);
  }
}

TEST_F(BluezCentralTest, TheServiceAppearingLaterTurnsTheCentralOn) {
  // The bus runs, but the service is not on it when the central starts.
  MockBluez bus({.startService = false});
  auto central = makeCentral(bus);
  ASSERT_TRUE(recorder->waitForState(CentralState::Unsupported));
  bus.startService();
  bus.addAdapter("hci0");
  ASSERT_TRUE(recorder->waitForState(CentralState::PoweredOn));
}

TEST_F(BluezCentralTest, ABusThatRefusesTheUserIsUnauthorized) {
  // The service refuses GetManagedObjects, which the central reports as Unauthorized rather than
  // Unsupported.
  MockBluez bus({.denyObjectListing = true});
  bus.addAdapter("hci0");
  auto central = makeCentral(bus);
  ASSERT_TRUE(recorder->waitForState(CentralState::Unauthorized));
  // A scan asked for while Unauthorized is ignored.
  central->scanForPeripherals({}, {});
  EXPECT_FALSE(central->isScanning());
}

TEST_F(BluezCentralTest, NoBusIsUnsupported) {
  std::string address;
  {
    MockBluez gone({.startService = false});
    address = gone.address();
  }
  auto central = bluezCentralMaker({.busAddress = address})(recorder, queue);
  ASSERT_TRUE(recorder->waitForState(CentralState::Unsupported));
  // Also checks the standalone probe against the same vanished bus.
  EXPECT_FALSE(bluezServiceAvailable({.busAddress = address}));
}

TEST_F(BluezCentralTest, AChosenAdapterIsUsedByName) {
  MockBluez bus;
  bus.addAdapter("hci0");
  // With an adapter named, the powered hci0 is not used in its place.
  auto central = makeCentral(bus, {.adapter = "hci1"});
  ASSERT_TRUE(recorder->waitForState(CentralState::Unsupported)) << "hci1 is not there yet";
  const auto hci1 = bus.addAdapter("hci1");
  ASSERT_TRUE(recorder->waitForState(CentralState::PoweredOn));
  // hci0's power is changed first and must go unreported. The states are Unsupported, PoweredOn
  // and then PoweredOff for hci1 only, which gives the count of three checked below.
  bus.setPowered("/org/bluez/hci0", false);
  bus.setPowered(hci1, false);
  ASSERT_TRUE(recorder->waitForState(CentralState::PoweredOff));
  EXPECT_EQ(recorder->statesNow().size(), 3u) << "hci0's power is not this central's";
}

// --- scanning -----------------------------------------------------------------------------

TEST_F(BluezCentralTest, ScanAsksForLowEnergyDiscoveryWithDuplicatesAndTheFilter) {
  MockBluez bus;
  bus.addAdapter("hci0");
  auto central = makeCentral(bus);
  ASSERT_TRUE(recorder->waitForState(CentralState::PoweredOn));
  scan(bus, *central, {}, {BluetoothUUID::from16(0xFEAA)});
  EXPECT_TRUE(central->isScanning());

  // Each recorded call holds its arguments, and at(0) is the filter dictionary.
  const auto filters = bus.methodCalls(kAdapter, "SetDiscoveryFilter");
  ASSERT_EQ(filters.size(), 1u);
  const auto filter = filters[0].at(0).get<std::map<std::string, sdbus::Variant>>();
  EXPECT_EQ(filter.at("Transport").get<std::string>(), "le");
  EXPECT_TRUE(filter.at("DuplicateData").get<bool>());
  EXPECT_EQ(filter.at("UUIDs").get<std::vector<std::string>>(),
            std::vector<std::string>{"0000feaa-0000-1000-8000-00805f9b34fb"});
  EXPECT_EQ(bus.methodCalls(kAdapter, "StartDiscovery").size(), 1u);

  // Watches every PropertiesChanged on the adapter, whatever its interface, to see Discovering go
  // off.
  auto stopped = bus.watch("type='signal',path='" + kAdapter + "',member='PropertiesChanged'");
  central->stopScan();
  // isScanning turns false at once, before the service has answered the stop.
  EXPECT_FALSE(central->isScanning());
  ASSERT_TRUE(stopped->waitFor());
  EXPECT_EQ(bus.methodCalls(kAdapter, "StopDiscovery").size(), 1u);
}

TEST_F(BluezCentralTest, AnIBeaconAdvertisementArrivesParsedWithSignalAndStableIdentifier) {
  MockBluez bus;
  bus.addAdapter("hci0");
  auto central = makeCentral(bus);
  ASSERT_TRUE(recorder->waitForState(CentralState::PoweredOn));
  // allowDuplicates makes each change of the device a separate report, which the counts of two
  // below rely on.
  scan(bus, *central, {.allowDuplicates = true});

  const auto device = bus.addDevice("hci0", "C0:FF:EE:00:00:01", "Lane 3");
  ASSERT_TRUE(recorder->waitForDiscoveryOf("C0:FF:EE:00:00:01"));
  // One signal that changes both RSSI and manufacturer data gives one report, the second for this
  // device.
  bus.updateProperties(device, "org.bluez.Device1",
                       {{"RSSI", sdbus::Variant(std::int16_t{-61})},
                        {"ManufacturerData", manufacturer(0x004C, iBeaconPayload(0x0102, 0x0304))}});
  ASSERT_TRUE(recorder->waitForDiscoveryOf("C0:FF:EE:00:00:01", 2));

  const auto found = recorder->discoveriesNow();
  const auto& first = found[0];
  EXPECT_EQ(first.rssi, -79) << "the device appeared with the template's RSSI";
  EXPECT_EQ(first.advertisement.localName, "Lane 3");
  // The appearance carried no manufacturer data.
  EXPECT_FALSE(first.advertisement.manufacturerData);

  const auto& beacon = found[1];
  EXPECT_EQ(beacon.rssi, -61);
  EXPECT_EQ(beacon.peripheral->identifier(), peripheralIdentifier(kAdapterAddress, "C0:FF:EE:00:00:01"));
  EXPECT_EQ(beacon.peripheral, first.peripheral) << "one object per device";
  EXPECT_EQ(beacon.peripheral->name(), "Lane 3");
  // Expected frame: 0x004C as 4C 00, then the 23 payload bytes, 25 bytes in all.
  std::vector<std::uint8_t> frame{0x4C, 0x00};
  const auto payload = iBeaconPayload(0x0102, 0x0304);
  frame.insert(frame.end(), payload.begin(), payload.end());
  EXPECT_EQ(beacon.advertisement.manufacturerData, frame) << "company bytes first, least significant first";
  // The name from the appearance is carried into a later report that did not repeat it.
  EXPECT_EQ(beacon.advertisement.localName, "Lane 3") << "what was said before stays";

  // The random identifier matches no device and is left out; only the known peripheral comes back.
  EXPECT_EQ(central->retrievePeripherals({beacon.peripheral->identifier(), Uuid::random()}),
            std::vector<std::shared_ptr<Peripheral>>{beacon.peripheral});

  // Another central on the same adapter names the device the same.
  auto other = std::make_shared<Recorder>();
  // A second central on the same bus, with its own delegate, on the same queue.
  auto second = bluezCentralMaker({.busAddress = bus.address()})(other, queue);
  ASSERT_TRUE(other->waitForState(CentralState::PoweredOn));
  // The process's discovery session is already on, so no Discovering change is awaited. The RSSI
  // change that follows is the first advertisement this central hears.
  second->scanForPeripherals({}, {});
  bus.updateProperties(device, "org.bluez.Device1", {{"RSSI", sdbus::Variant(std::int16_t{-70})}});
  // countOf compares identifiers derived from kAdapterAddress and the device address, so reaching
  // one discovery shows this central gives the device the same identifier.
  ASSERT_TRUE(other->waitForDiscoveryOf("C0:FF:EE:00:00:01"));
}

TEST_F(BluezCentralTest, ServiceDataUuidsAndTheLatestMakerEntryReachTheAdvertisement) {
  MockBluez bus;
  bus.addAdapter("hci0");
  auto central = makeCentral(bus);
  ASSERT_TRUE(recorder->waitForState(CentralState::PoweredOn));
  scan(bus, *central, {.allowDuplicates = true});
  // An empty name: the report below must still carry "", not an absent name.
  const auto device = bus.addDevice("hci0", "C0:FF:EE:00:00:02", "");
  ASSERT_TRUE(recorder->waitForDiscoveryOf("C0:FF:EE:00:00:02"));

  // An Eddystone UID frame as service data, with its service UUID listed.
  const std::vector<std::uint8_t> uid{0x00, 0xEE, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09,
                                      0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12};
  // Three properties in one signal give one report, the second for the device.
  bus.updateProperties(
      device, "org.bluez.Device1",
      {{"ServiceData", sdbus::Variant(std::map<std::string, sdbus::Variant>{
                           {"0000feaa-0000-1000-8000-00805f9b34fb", sdbus::Variant(uid)}})},
       {"UUIDs", sdbus::Variant(std::vector<std::string>{"0000feaa-0000-1000-8000-00805f9b34fb"})},
       {"TxPower", sdbus::Variant(std::int16_t{-4})}});
  ASSERT_TRUE(recorder->waitForDiscoveryOf("C0:FF:EE:00:00:02", 2));
  // Two makers: the entry that changed is the one reported.
  bus.updateProperties(device, "org.bluez.Device1",
                       {{"ManufacturerData", sdbus::Variant(std::map<std::uint16_t, sdbus::Variant>{
                                                 {0x0059, sdbus::Variant(std::vector<std::uint8_t>{0x01})},
                                                 {0x0A0B, sdbus::Variant(std::vector<std::uint8_t>{0x02})}})}});
  ASSERT_TRUE(recorder->waitForDiscoveryOf("C0:FF:EE:00:00:02", 3));
  bus.updateProperties(device, "org.bluez.Device1",
                       {{"ManufacturerData", sdbus::Variant(std::map<std::uint16_t, sdbus::Variant>{
                                                 {0x0059, sdbus::Variant(std::vector<std::uint8_t>{0x01})},
                                                 {0x0A0B, sdbus::Variant(std::vector<std::uint8_t>{0x03})}})}});
  ASSERT_TRUE(recorder->waitForDiscoveryOf("C0:FF:EE:00:00:02", 4));

  const auto found = recorder->discoveriesNow();
  const auto& eddystone = found[1].advertisement;
  ASSERT_NE(eddystone.serviceDataFor(BluetoothUUID::from16(0xFEAA)), nullptr);
  EXPECT_EQ(*eddystone.serviceDataFor(BluetoothUUID::from16(0xFEAA)), uid);
  EXPECT_EQ(eddystone.serviceUUIDs, std::vector<BluetoothUUID>{BluetoothUUID::from16(0xFEAA)});
  EXPECT_EQ(eddystone.txPowerLevel, -4);
  EXPECT_EQ(eddystone.localName, "") << "an empty advertised name is still a name";
  // Both entries are new in this change, so the lower company, 0x0059, is reported: 59 00 then its
  // payload byte 01.
  EXPECT_EQ(found[2].advertisement.manufacturerData, (Bytes{0x59, 0x00, 0x01})) << "both new: the lowest company";
  // Only 0x0A0B changed (02 to 03), so its entry is reported: 0B 0A 03.
  EXPECT_EQ(found[3].advertisement.manufacturerData, (Bytes{0x0B, 0x0A, 0x03}));
  EXPECT_TRUE(found[3].advertisement.serviceUUIDs.empty()) << "a frame of the maker's data lists no service";
  EXPECT_TRUE(found[3].advertisement.serviceData.empty());
  // Transmit power is a property of the device, not of the frame, so the -4 given earlier is still
  // reported.
  EXPECT_EQ(found[3].advertisement.txPowerLevel, -4) << "the device's transmit power stays";
}

// What kind of frame an advertisement is, read as the beacon parser reads it: manufacturer
// data decides alone, else Eddystone service data.
enum class FrameKind { IBeacon, EddystoneUID, Other };
// Manufacturer data decides the kind even when service data is also present. An empty Eddystone
// entry counts as Other, and so does one whose first byte is not 0x00.
FrameKind kindOf(const AdvertisementData& ad) {
  if (ad.manufacturerData) return location::IBeaconFrame::parse(ad) ? FrameKind::IBeacon : FrameKind::Other;
  const Bytes* eddystone = ad.serviceDataFor(BluetoothUUID::from16(0xFEAA));
  return eddystone && !eddystone->empty() && (*eddystone)[0] == 0x00 ? FrameKind::EddystoneUID : FrameKind::Other;
}

TEST_F(BluezCentralTest, EachFrameOfAMultiFrameBeaconIsHeardAsWhatItCarried) {
  MockBluez bus;
  bus.addAdapter("hci0");
  auto central = makeCentral(bus);
  // A second central of the process scans for Eddystone's service only; the process's
  // discovery then asks for every advertisement, and each central filters what it hears.
  auto eddystoneRecorder = std::make_shared<Recorder>();
  // Made before either scan, so both centrals are PoweredOn before the first one starts the shared
  // session.
  auto eddystoneCentral = bluezCentralMaker({.busAddress = bus.address()})(eddystoneRecorder, queue);
  ASSERT_TRUE(recorder->waitForState(CentralState::PoweredOn));
  ASSERT_TRUE(eddystoneRecorder->waitForState(CentralState::PoweredOn));
  scan(bus, *central, {.allowDuplicates = true});
  // This central's scan is already in the shared session started by the first central, so the
  // helper's wait is not used.
  eddystoneCentral->scanForPeripherals({BluetoothUUID::from16(0xFEAA)}, {.allowDuplicates = true});

  const std::string address = "C0:FF:EE:00:00:0D";
  const auto device = bus.addDevice("hci0", address, "multi");
  ASSERT_TRUE(recorder->waitForDiscoveryOf(address));  // its appearance
  const std::vector<std::uint8_t> uid{0x00, 0xEE, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09,
                                      0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12};
  const std::string feaa = "0000feaa-0000-1000-8000-00805f9b34fb";
  // Two frames that alternate from one address, each with its own signal strength so the tally can
  // tell them apart.
  const MockBluez::Frame iBeacon{.rssi = -60, .manufacturerData = {{0x004C, iBeaconPayload(101, 1)}}};
  const MockBluez::Frame eddystone{.rssi = -75, .uuids = {feaa}, .serviceData = {{feaa, uid}}};
  for (int i = 0; i < 10; ++i) {
    bus.advertise(device, iBeacon);
    bus.advertise(device, eddystone);
  }
  // 21 reports for the first central: the appearance, then 10 frames of each kind.
  ASSERT_TRUE(recorder->waitForDiscoveryOf(address, 21));
  // Ten for the filtered central: the appearance and the iBeacon frames carry no 0xFEAA service
  // and fail its filter.
  ASSERT_TRUE(eddystoneRecorder->waitForDiscoveryOf(address, 10));

  auto tally = [](const std::vector<Discovery>& heard) {
    std::map<std::pair<FrameKind, int>, int> counts;
    for (const auto& d : heard) {
      // -79 is the appearance's signal strength, so reports with it are left out of the tally.
      if (d.rssi != -79) ++counts[{kindOf(d.advertisement), d.rssi}];  // -79: the appearance
    }
    return counts;
  };
  const std::map<std::pair<FrameKind, int>, int> expected{{{FrameKind::IBeacon, -60}, 10},
                                                          {{FrameKind::EddystoneUID, -75}, 10}};
  const auto mine = recorder->discoveriesNow();
  EXPECT_EQ(mine.size(), 21u);
  EXPECT_EQ(tally(mine), expected);
  // Index 0 is the appearance. The iBeacon frame is sent first in each pair, so odd indices are
  // iBeacon frames: index 1 is iBeacon, index 2 Eddystone.
  for (std::size_t i = 1; i < mine.size(); ++i) {
    const auto& ad = mine[i].advertisement;
    const bool isIBeacon = i % 2 == 1;
    EXPECT_EQ(kindOf(ad), isIBeacon ? FrameKind::IBeacon : FrameKind::EddystoneUID) << i << ": in the order sent";
    // Service UUIDs and service data come only with Eddystone frames, so they are not merged in
    // from the previous frame.
    EXPECT_EQ(ad.serviceUUIDs.empty(), isIBeacon) << i;
    EXPECT_EQ(ad.serviceData.empty(), isIBeacon) << i;
    EXPECT_EQ(ad.localName, "multi") << i;
  }
  EXPECT_EQ(tally(eddystoneRecorder->discoveriesNow()),
            (std::map<std::pair<FrameKind, int>, int>{{{FrameKind::EddystoneUID, -75}, 10}}))
      << "the iBeacon frames carry no Eddystone service";

  // The service tells an unchanged frame by its signal strength alone when it does not
  // replace duplicate data: that is the latest frame again.
  bus.advertise(device, iBeacon);
  // The iBeacon frame above follows an Eddystone one, so it is news and gives report 22. The
  // RSSI-only change gives report 23, which is read as the latest frame, an iBeacon.
  bus.updateProperties(device, "org.bluez.Device1", {{"RSSI", sdbus::Variant(std::int16_t{-62})}});
  ASSERT_TRUE(recorder->waitForDiscoveryOf(address, 23));
  const auto last = recorder->discoveriesNow().back();
  EXPECT_EQ(last.rssi, -62);
  EXPECT_EQ(kindOf(last.advertisement), FrameKind::IBeacon);
}

TEST_F(BluezCentralTest, DuplicatesAreReportedOnlyWhenAskedFor) {
  // The same steps run without and with allowDuplicates, each on a new bus and central.
  for (const bool duplicates : {false, true}) {
    SCOPED_TRACE(duplicates ? "allowDuplicates" : "first only");
    MockBluez bus;
    bus.addAdapter("hci0");
    auto rec = std::make_shared<Recorder>();
    auto central = bluezCentralMaker({.busAddress = bus.address()})(rec, queue);
    ASSERT_TRUE(rec->waitForState(CentralState::PoweredOn));
    // The fixture's recorder now names this case's recorder, and the previous case's one is
    // released.
    recorder = rec;
    scan(bus, *central, {.allowDuplicates = duplicates});

    const auto device = bus.addDevice("hci0", "C0:FF:EE:00:00:03", "beacon");
    // Two RSSI changes after the appearance: three reports with duplicates, one without.
    for (std::int16_t rssi : {-50, -51}) {
      bus.updateProperties(device, "org.bluez.Device1", {{"RSSI", sdbus::Variant(rssi)}});
    }
    // A second device's advertisement comes after the first one's in the bus's order.
    bus.addDevice("hci0", "C0:FF:EE:00:00:04", "marker");
    // The marker's report comes after all of the first device's in the bus's order, so the count
    // is complete once the marker is heard.
    ASSERT_TRUE(rec->waitForDiscoveryOf("C0:FF:EE:00:00:04"));
    EXPECT_EQ(rec->countOf("C0:FF:EE:00:00:03"), duplicates ? 3u : 1u);

    // A new scan starts over: the device is new to it.
    scan(bus, *central, {.allowDuplicates = duplicates});
    bus.updateProperties(device, "org.bluez.Device1", {{"RSSI", sdbus::Variant(std::int16_t{-52})}});
    // With duplicates 3 + 1 = 4; without, 1 + 1 = 2, the device being new to this scan.
    ASSERT_TRUE(rec->waitForDiscoveryOf("C0:FF:EE:00:00:03", duplicates ? 4u : 2u));
  }
}

TEST_F(BluezCentralTest, OnlyAdvertisementsThatPassTheFilterAreReported) {
  MockBluez bus;
  bus.addAdapter("hci0");
  auto central = makeCentral(bus);
  ASSERT_TRUE(recorder->waitForState(CentralState::PoweredOn));
  scan(bus, *central, {.allowDuplicates = true}, {BluetoothUUID::from16(0xFEAA)});
  // Both devices appear without service UUIDs, so neither appearance passes the 0xFEAA filter.
  const auto other = bus.addDevice("hci0", "C0:FF:EE:00:00:05", "other");
  const auto wanted = bus.addDevice("hci0", "C0:FF:EE:00:00:06", "wanted");
  // 0x180F is not in the filter, so this change goes unreported.
  bus.updateProperties(other, "org.bluez.Device1",
                       {{"UUIDs", sdbus::Variant(std::vector<std::string>{"0000180f-0000-1000-8000-00805f9b34fb"})}});
  bus.updateProperties(wanted, "org.bluez.Device1",
                       {{"UUIDs", sdbus::Variant(std::vector<std::string>{"0000feaa-0000-1000-8000-00805f9b34fb"})}});
  ASSERT_TRUE(recorder->waitForDiscoveryOf("C0:FF:EE:00:00:06"));
  EXPECT_EQ(recorder->countOf("C0:FF:EE:00:00:05"), 0u);
  // Exactly one report: wanted's UUID change. No appearance and nothing of other.
  EXPECT_EQ(recorder->discoveriesNow().size(), 1u);
}

TEST_F(BluezCentralTest, OnlyNewsOfAnAdvertisementIsReported) {
  MockBluez bus;
  bus.addAdapter("hci0");
  // Listed before the central started: known, but not heard by this scan.
  const auto cached = bus.addDevice("hci0", "C0:FF:EE:00:00:0B", "cached");
  auto central = makeCentral(bus);
  ASSERT_TRUE(recorder->waitForState(CentralState::PoweredOn));
  scan(bus, *central, {.allowDuplicates = true});

  // Connection and pairing changes carry no advertisement and give no report.
  bus.updateProperties(cached, "org.bluez.Device1",
                       {{"Connected", sdbus::Variant(false)}, {"Paired", sdbus::Variant(true)}});
  // The RSSI property is invalidated, not changed, and that gives no report.
  bus.updateProperties(cached, "org.bluez.Device1", {}, {"RSSI"});  // out of range
  // New manufacturer data while the device has no signal strength gives no report.
  bus.updateProperties(cached, "org.bluez.Device1",
                       {{"ManufacturerData", manufacturer(0x0059, {0x01, 0x02})}});  // no signal strength now
  bus.addDevice("hci0", "C0:FF:EE:00:00:0C", "marker");
  // The marker is reported after the three changes above in bus order, so the zero count below is
  // final.
  ASSERT_TRUE(recorder->waitForDiscoveryOf("C0:FF:EE:00:00:0C"));
  EXPECT_EQ(recorder->countOf("C0:FF:EE:00:00:0B"), 0u);

  // Once a signal strength returns, the device is reported with the name from the listing and the
  // manufacturer data that arrived while out of range: 59 00 01 02.
  bus.updateProperties(cached, "org.bluez.Device1", {{"RSSI", sdbus::Variant(std::int16_t{-66})}});
  ASSERT_TRUE(recorder->waitForDiscoveryOf("C0:FF:EE:00:00:0B"));
  const auto heard = recorder->discoveriesNow().back();
  EXPECT_EQ(heard.rssi, -66);
  EXPECT_EQ(heard.advertisement.localName, "cached") << "what the listing said is kept";
  EXPECT_EQ(heard.advertisement.manufacturerData, (Bytes{0x59, 0x00, 0x01, 0x02}));
}

TEST_F(BluezCentralTest, PowerOffEndsTheScanAndPowerOnDoesNotRestartIt) {
  MockBluez bus;
  bus.addAdapter("hci0");
  auto central = makeCentral(bus);
  ASSERT_TRUE(recorder->waitForState(CentralState::PoweredOn));
  scan(bus, *central, {.allowDuplicates = true});
  const auto device = bus.addDevice("hci0", "C0:FF:EE:00:00:07", "beacon");
  ASSERT_TRUE(recorder->waitForDiscoveryOf("C0:FF:EE:00:00:07"));

  // kAdapter is the path addAdapter returned for hci0.
  bus.setPowered(kAdapter, false);
  ASSERT_TRUE(recorder->waitForState(CentralState::PoweredOff));
  EXPECT_FALSE(central->isScanning());
  central->scanForPeripherals({}, {});
  EXPECT_FALSE(central->isScanning()) << "ignored unless powered on";
  // A change while powered off is not reported, and none is replayed after power comes back.
  bus.updateProperties(device, "org.bluez.Device1", {{"RSSI", sdbus::Variant(std::int16_t{-40})}});
  bus.setPowered(kAdapter, true);
  ASSERT_TRUE(recorder->waitForState(CentralState::PoweredOn));
  EXPECT_FALSE(central->isScanning());
  EXPECT_EQ(recorder->countOf("C0:FF:EE:00:00:07"), 1u) << "nothing heard while off or since";

  scan(bus, *central, {.allowDuplicates = true});
  // The earlier session ended with the power-off, so this scan asks for discovery a second time.
  EXPECT_EQ(bus.methodCalls(kAdapter, "StartDiscovery").size(), 2u) << "discovery asked for again";
  bus.updateProperties(device, "org.bluez.Device1", {{"RSSI", sdbus::Variant(std::int16_t{-41})}});
  ASSERT_TRUE(recorder->waitForDiscoveryOf("C0:FF:EE:00:00:07", 2));
  EXPECT_EQ(recorder->discoveriesNow().back().rssi, -41);
}

TEST_F(BluezCentralTest, ARemovedDeviceComesBackUnderItsIdentifierWithoutItsOldData) {
  MockBluez bus;
  bus.addAdapter("hci0");
  auto central = makeCentral(bus);
  ASSERT_TRUE(recorder->waitForState(CentralState::PoweredOn));
  scan(bus, *central, {.allowDuplicates = true});
  auto device = bus.addDevice("hci0", "C0:FF:EE:00:00:08", "beacon");
  bus.updateProperties(device, "org.bluez.Device1",
                       {{"ManufacturerData", manufacturer(0x004C, iBeaconPayload(1, 2))}});
  ASSERT_TRUE(recorder->waitForDiscoveryOf("C0:FF:EE:00:00:08", 2));
  const auto before = recorder->discoveriesNow().back();
  ASSERT_TRUE(before.advertisement.manufacturerData);

  // The recorder still holds the peripheral through its Discovery entries, so when the same
  // address returns the central gives back the same object.
  bus.removeDevice(kAdapter, device);
  device = bus.addDevice("hci0", "C0:FF:EE:00:00:08", "beacon");
  ASSERT_TRUE(recorder->waitForDiscoveryOf("C0:FF:EE:00:00:08", 3));
  const auto after = recorder->discoveriesNow().back();
  EXPECT_EQ(after.peripheral, before.peripheral);
  // The new device's appearance carries only what the new object says, not the old manufacturer
  // data.
  EXPECT_FALSE(after.advertisement.manufacturerData) << "the removed device's data went with it";
}

// --- lifetimes ----------------------------------------------------------------------------

TEST_F(BluezCentralTest, ReleasingTheCentralClosesItsBusConnection) {
  MockBluez bus;
  bus.addAdapter("hci0");
  // The mock's own connections, to be discounted.
  const auto before = bus.uniqueNames();
  auto central = makeCentral(bus);
  ASSERT_TRUE(recorder->waitForState(CentralState::PoweredOn));
  auto names = bus.uniqueNames();
  // Whatever is left is a connection the central opened.
  std::erase_if(names, [&](const std::string& n) { return std::find(before.begin(), before.end(), n) != before.end(); });
  ASSERT_EQ(names.size(), 1u) << "one connection for the central";

  // NameOwnerChanged with the central's unique name and an empty new owner is sent when that
  // connection closes.
  auto gone = bus.watch("type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged',arg0='" + names[0] +
                        "',arg2=''");
  central.reset();
  ASSERT_TRUE(gone->waitFor());
}

TEST_F(BluezCentralTest, TheHostMayReleaseTheCentralAndItsDelegateWhileAdvertisementsFlow) {
  MockBluez bus;
  bus.addAdapter("hci0");
  auto central = makeCentral(bus);
  ASSERT_TRUE(recorder->waitForState(CentralState::PoweredOn));
  scan(bus, *central, {.allowDuplicates = true});
  std::mutex m;
  std::condition_variable released;
  bool done = false;
  // Runs on the delegate's queue. The first discovery releases the central there; later calls
  // return at once because of done.
  recorder->onDiscovery = [&](const std::shared_ptr<Peripheral>&) {
    std::lock_guard lock(m);
    if (done) return;
    // central is captured by reference, so this reset is the test's only reference going away, on
    // the queue thread while the test thread waits.
    central.reset();  // from inside the delegate, on its queue
    done = true;
    released.notify_all();
  };
  const auto device = bus.addDevice("hci0", "C0:FF:EE:00:00:0A", "beacon");
  // Ten RSSI changes, -40 down to -49, so reports are still flowing when the release happens.
  for (std::int16_t rssi = -40; rssi > -50; --rssi) {
    bus.updateProperties(device, "org.bluez.Device1", {{"RSSI", sdbus::Variant(rssi)}});
  }
  std::unique_lock lock(m);
  ASSERT_TRUE(released.wait_for(lock, MockBluez::kBound, [&] { return done; }));
  lock.unlock();
  // The delegate is released while reports may still be queued for it.
  recorder.reset();  // the delegate goes too, with work maybe still queued
  // A serial queue runs this empty block only after the work queued before it, so the test ends
  // after that work has run.
  queue->sync([] {});
}

// --- a service that is busy, refuses, or ages devices out -----------------------------------

std::string discoveringRule() {
  // The same match rule the scan helper uses: PropertiesChanged on the adapter, where Discovering
  // changes.
  return "type='signal',path='" + kAdapter + "',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged'";
}

// --- centrals sharing the bus ---------------------------------------------------------------

std::string methodCalledRule(const std::string& method) {
  // Matches the mock's MethodCalled signal for one method, named in its first argument, so a test
  // can wait until the service has received a call.
  return "type='signal',path='" + kAdapter +
         "',interface='org.freedesktop.DBus.Mock',member='MethodCalled',arg0='" + method + "'";
}

// The connections a test's centrals opened: the bus's unique names less those it had before.
std::size_t newConnections(MockBluez& bus, const std::vector<std::string>& before) {
  // A name present before the test's centrals started is not counted.
  auto names = bus.uniqueNames();
  std::erase_if(names, [&](const std::string& n) { return std::find(before.begin(), before.end(), n) != before.end(); });
  return names.size();
}

TEST_F(BluezCentralTest, CentralsOfOneProcessShareOneConnectionAndEachHearsEveryAdvertisement) {
  MockBluez bus;
  bus.addAdapter("hci0");
  const auto before = bus.uniqueNames();
  auto central = makeCentral(bus);
  auto otherRecorder = std::make_shared<Recorder>();
  // Passed as the base delegate type, with the recorder kept alive by this shared_ptr, as a host
  // holds it.
  std::shared_ptr<CentralDelegate> otherDelegate = otherRecorder;  // held as a host does
  // A separate queue for the second central's callbacks.
  auto other = bluezCentralMaker({.busAddress = bus.address()})(otherDelegate, scheduler.makeSerialQueue("test.other"));
  ASSERT_TRUE(recorder->waitForState(CentralState::PoweredOn));
  ASSERT_TRUE(otherRecorder->waitForState(CentralState::PoweredOn));
  // Both centrals together add one unique name to the bus.
  EXPECT_EQ(newConnections(bus, before), 1u) << "one connection for both centrals";

  scan(bus, *central, {.allowDuplicates = true});
  other->scanForPeripherals({}, {.allowDuplicates = true});
  const auto device = bus.addDevice("hci0", "C0:FF:EE:00:02:01", "beacon");
  constexpr std::size_t kAds = 50;
  for (std::size_t i = 0; i < kAds; ++i) {
    // Each update carries both RSSI and data, so it gives one report. i % 30 cycles the strength;
    // the last, i = 49, gives -40 - 19 = -59.
    bus.updateProperties(device, "org.bluez.Device1",
                         {{"RSSI", sdbus::Variant(static_cast<std::int16_t>(-40 - static_cast<int>(i % 30)))},
                          {"ManufacturerData", manufacturer(0x004C, iBeaconPayload(1, static_cast<std::uint16_t>(i)))}});
  }
  // The device's appearance (with its signal strength) is heard too.
  ASSERT_TRUE(recorder->waitForDiscoveryOf("C0:FF:EE:00:02:01", kAds + 1));
  ASSERT_TRUE(otherRecorder->waitForDiscoveryOf("C0:FF:EE:00:02:01", kAds + 1));
  const auto mine = recorder->discoveriesNow();
  const auto theirs = otherRecorder->discoveriesNow();
  ASSERT_EQ(mine.size(), kAds + 1);
  ASSERT_EQ(theirs.size(), kAds + 1);
  EXPECT_EQ(mine.back().rssi, -40 - static_cast<int>((kAds - 1) % 30));
  for (std::size_t i = 0; i <= kAds; ++i) {
    EXPECT_EQ(mine[i].advertisement.manufacturerData, theirs[i].advertisement.manufacturerData) << i;
    EXPECT_EQ(mine[i].rssi, theirs[i].rssi) << i;
    // Same identifier for the same device on the same adapter, though the objects differ, as
    // checked below.
    EXPECT_EQ(mine[i].peripheral->identifier(), theirs[i].peripheral->identifier());
  }
  EXPECT_NE(mine[0].peripheral, theirs[0].peripheral) << "each central has its own peripheral objects";
  EXPECT_EQ(bus.discoveryClients(kAdapter).size(), 1u) << "one discovery session for the process";
  // The second central's scan joined the session without a second start.
  EXPECT_EQ(bus.methodCalls(kAdapter, "StartDiscovery").size(), 1u);
}

TEST_F(BluezCentralTest, DiscoveryStaysOnWhileAnyCentralScansAndStopsWithTheLast) {
  MockBluez bus;
  bus.addAdapter("hci0");
  auto central = makeCentral(bus);
  auto otherRecorder = std::make_shared<Recorder>();
  auto other = bluezCentralMaker({.busAddress = bus.address()})(otherRecorder, queue);
  ASSERT_TRUE(recorder->waitForState(CentralState::PoweredOn));
  ASSERT_TRUE(otherRecorder->waitForState(CentralState::PoweredOn));
  scan(bus, *central, {.allowDuplicates = true});
  other->scanForPeripherals({}, {.allowDuplicates = true});

  // The first central stops; the other then narrows its filter, which reaches the service
  // only once the stop has been dealt with (and only because nobody else wants everything).
  auto filtered = bus.watch(methodCalledRule("SetDiscoveryFilter"));
  central->stopScan();
  const auto eddystone = BluetoothUUID::from16(0xFEAA);
  // Replaces the second central's running scan with a narrower filter; only a new filter is sent.
  other->scanForPeripherals({eddystone}, {.allowDuplicates = true});
  ASSERT_TRUE(filtered->waitFor());
  const auto filters = bus.methodCalls(kAdapter, "SetDiscoveryFilter");
  const auto narrowed = filters.back().at(0).get<std::map<std::string, sdbus::Variant>>();
  const std::vector<std::string> expected{"0000feaa-0000-1000-8000-00805f9b34fb"};
  EXPECT_EQ(narrowed.at("UUIDs").get<std::vector<std::string>>(), expected);
  EXPECT_TRUE(bus.methodCalls(kAdapter, "StopDiscovery").empty()) << "the other central still scans";
  // The session stays on for the central that still scans.
  EXPECT_EQ(bus.discoveryClients(kAdapter).size(), 1u);

  // What the service reports goes to the scanning central alone, through its own filter.
  const auto plain = bus.addDevice("hci0", "C0:FF:EE:00:02:02", "plain");
  const auto beacon = bus.addDevice("hci0", "C0:FF:EE:00:02:03", "eddystone");
  // Plain has no 0xFEAA service, so its report is filtered out.
  bus.updateProperties(plain, "org.bluez.Device1", {{"RSSI", sdbus::Variant(std::int16_t{-50})}});
  // The beacon lists no service UUIDs; its service data keyed by 0xFEAA is what passes the filter.
  bus.updateProperties(beacon, "org.bluez.Device1",
                       {{"RSSI", sdbus::Variant(std::int16_t{-51})},
                        {"ServiceData", sdbus::Variant(std::map<std::string, sdbus::Variant>{
                                            {"0000feaa-0000-1000-8000-00805f9b34fb",
                                             sdbus::Variant(std::vector<std::uint8_t>{0x10})}})}});
  ASSERT_TRUE(otherRecorder->waitForDiscoveryOf("C0:FF:EE:00:02:03"));
  // Both centrals share this queue, so once this empty block has run, any report for plain or for
  // the stopped central would already have arrived.
  queue->sync([] {});
  EXPECT_EQ(otherRecorder->countOf("C0:FF:EE:00:02:02"), 0u);
  // The first central stopped before these devices appeared.
  EXPECT_TRUE(recorder->discoveriesNow().empty());

  // The last one stops: the session ends, once.
  auto stopping = bus.watch(methodCalledRule("StopDiscovery"));
  other->stopScan();
  ASSERT_TRUE(stopping->waitFor());
  // Only the last stop ends the session, and it is asked for once.
  EXPECT_EQ(bus.methodCalls(kAdapter, "StopDiscovery").size(), 1u);
  auto starting = bus.watch(methodCalledRule("StartDiscovery"));
  // The first central scans again without waiting; the watch shows the session being started.
  central->scanForPeripherals({}, {});
  ASSERT_TRUE(starting->waitFor()) << "a new scan starts the session again";
  EXPECT_EQ(bus.methodCalls(kAdapter, "StartDiscovery").size(), 2u);
}

TEST_F(BluezCentralTest, EveryCentralOnTheSharedConnectionFollowsALateServiceItsRestartAndPowerCycles) {
  MockBluez bus({.startService = false});
  // The central starts before the service is on the bus.
  auto central = makeCentral(bus);
  ASSERT_TRUE(recorder->waitForState(CentralState::Unsupported));
  bus.startService();
  const std::string adapter = bus.addAdapter("hci0");
  ASSERT_TRUE(recorder->waitForState(CentralState::PoweredOn));

  // A central made once the service is known hears its state at once.
  auto otherRecorder = std::make_shared<Recorder>();
  auto other = bluezCentralMaker({.busAddress = bus.address()})(otherRecorder, scheduler.makeSerialQueue("test.other"));
  ASSERT_TRUE(otherRecorder->waitForState(CentralState::PoweredOn));

  scan(bus, *central, {.allowDuplicates = true});
  other->scanForPeripherals({}, {.allowDuplicates = true});
  // Powering off ends the scans of both centrals.
  bus.setPowered(adapter, false);
  ASSERT_TRUE(recorder->waitForState(CentralState::PoweredOff));
  ASSERT_TRUE(otherRecorder->waitForState(CentralState::PoweredOff));
  EXPECT_FALSE(central->isScanning());
  EXPECT_FALSE(other->isScanning());
  bus.setPowered(adapter, true);
  ASSERT_TRUE(recorder->waitForState(CentralState::PoweredOn));
  ASSERT_TRUE(otherRecorder->waitForState(CentralState::PoweredOn));

  // Stopping the service makes both centrals Unsupported.
  bus.stopService();
  ASSERT_TRUE(recorder->waitForState(CentralState::Unsupported));
  ASSERT_TRUE(otherRecorder->waitForState(CentralState::Unsupported));
  bus.startService();
  bus.addAdapter("hci0");
  ASSERT_TRUE(recorder->waitForState(CentralState::PoweredOn));
  ASSERT_TRUE(otherRecorder->waitForState(CentralState::PoweredOn));

  // Both scan on the new service, through one session, and both hear it.
  scan(bus, *central, {});
  other->scanForPeripherals({}, {});
  const auto device = bus.addDevice("hci0", "C0:FF:EE:00:02:05", "beacon");
  bus.updateProperties(device, "org.bluez.Device1", {{"RSSI", sdbus::Variant(std::int16_t{-45})}});
  ASSERT_TRUE(recorder->waitForDiscoveryOf("C0:FF:EE:00:02:05"));
  ASSERT_TRUE(otherRecorder->waitForDiscoveryOf("C0:FF:EE:00:02:05"));
  // The new service also sees one discovery client for the process.
  EXPECT_EQ(bus.discoveryClients(kAdapter).size(), 1u);

  using S = CentralState;
  EXPECT_EQ(recorder->statesNow(),
            (std::vector<S>{S::Unsupported, S::PoweredOn, S::PoweredOff, S::PoweredOn, S::Unsupported, S::PoweredOn}));
  // The second central's list starts at PoweredOn: it was made after the service had answered.
  EXPECT_EQ(otherRecorder->statesNow(), (std::vector<S>{S::PoweredOn, S::PoweredOff, S::PoweredOn, S::Unsupported,
                                                        S::PoweredOn}));
}

TEST_F(BluezCentralTest, ReleasingOneCentralWhileAdvertisementsFlowLeavesTheOtherHearing) {
  MockBluez bus;
  bus.addAdapter("hci0");
  const auto before = bus.uniqueNames();
  auto otherRecorder = std::make_shared<Recorder>();
  // The second central is made first, so the central released below is not the first one on the
  // connection.
  auto other = bluezCentralMaker({.busAddress = bus.address()})(otherRecorder, scheduler.makeSerialQueue("test.other"));
  auto central = makeCentral(bus);
  ASSERT_TRUE(recorder->waitForState(CentralState::PoweredOn));
  ASSERT_TRUE(otherRecorder->waitForState(CentralState::PoweredOn));
  scan(bus, *central, {.allowDuplicates = true});
  other->scanForPeripherals({}, {.allowDuplicates = true});
  std::mutex m;
  std::condition_variable released;
  bool done = false;
  recorder->onDiscovery = [&](const std::shared_ptr<Peripheral>&) {
    std::lock_guard lock(m);
    if (done) return;
    // The central is released on its own queue, while the shared connection is still delivering.
    central.reset();  // from inside its delegate, while the bus delivers
    done = true;
    released.notify_all();
  };
  const auto device = bus.addDevice("hci0", "C0:FF:EE:00:02:04", "beacon");
  // 40 RSSI changes, -40 down to -79, keep reports flowing during the release.
  constexpr std::int16_t kFirst = 40;
  for (std::int16_t i = 0; i < kFirst; ++i) {
    bus.updateProperties(device, "org.bluez.Device1", {{"RSSI", sdbus::Variant(static_cast<std::int16_t>(-40 - i))}});
  }
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(released.wait_for(lock, MockBluez::kBound, [&] { return done; }));
  }
  // Its appearance, then each change of its signal strength.
  ASSERT_TRUE(otherRecorder->waitForDiscoveryOf("C0:FF:EE:00:02:04", 1 + kFirst));
  // Ten more changes, -60 down to -69, all heard after the release.
  for (std::int16_t i = 0; i < 10; ++i) {
    bus.updateProperties(device, "org.bluez.Device1", {{"RSSI", sdbus::Variant(static_cast<std::int16_t>(-60 - i))}});
  }
  ASSERT_TRUE(otherRecorder->waitForDiscoveryOf("C0:FF:EE:00:02:04", 1 + kFirst + 10));
  EXPECT_EQ(otherRecorder->discoveriesNow().size(), 1u + kFirst + 10);
  // The last of the second batch: -60 - 9.
  EXPECT_EQ(otherRecorder->discoveriesNow().back().rssi, -69);
  EXPECT_TRUE(other->isScanning());
  EXPECT_EQ(bus.discoveryClients(kAdapter).size(), 1u) << "the other central still scans";
  // Still one connection, now serving one central.
  EXPECT_EQ(newConnections(bus, before), 1u);

  // The last central goes: its connection closes.
  auto names = bus.uniqueNames();
  std::erase_if(names, [&](const std::string& n) { return std::find(before.begin(), before.end(), n) != before.end(); });
  ASSERT_EQ(names.size(), 1u);
  auto gone = bus.watch("type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged',arg0='" + names[0] +
                        "',arg2=''");
  // The connection closes when its last central is released.
  other.reset();
  ASSERT_TRUE(gone->waitFor());
  // The first central's recorder goes last, and the queue is drained after it.
  recorder.reset();
  queue->sync([] {});
}

TEST_F(BluezCentralTest, AListingSlowerThanTheCallTimeoutIsAskedAgainUntilAnAnswerComesInTime) {
  MockBluez bus;
  bus.addAdapter("hci0");
  // Every listing takes half a second, five times the call timeout: only a later attempt,
  // given longer, hears the answer.
  bus.delayListing(500ms, 100);
  // With a 100 ms timeout, each early listing times out before the mock answers, and retries start
  // 20 ms apart.
  auto central = makeCentral(bus, {.callTimeout = 100ms, .retryDelay = 20ms});
  ASSERT_TRUE(recorder->waitForState(CentralState::PoweredOn));
  // No Unsupported is told while the listings time out.
  EXPECT_EQ(recorder->statesNow().front(), CentralState::PoweredOn) << "nothing told while the service was busy";
  // GetManagedObjects is called on the root object path. At least three calls shows the listing
  // was asked again.
  EXPECT_GE(bus.methodCalls("/", "GetManagedObjects").size(), 3u);
}

TEST_F(BluezCentralTest, ADiscoveryStartTheServiceFailsOrLeavesUnansweredIsMadeAgain) {
  // Two service errors and a reply that never comes. Each is scripted for the first two starts, so
  // the third start succeeds.
  for (const std::string how : {"org.bluez.Error.Failed", "org.bluez.Error.NotReady", "no-reply"}) {
    SCOPED_TRACE(how);
    MockBluez bus;
    bus.addAdapter("hci0");
    // A fresh recorder per case, used by makeCentral below.
    recorder = std::make_shared<Recorder>();
    // For "no-reply", each failed start waits out the 300 ms timeout before the back-off.
    auto central = makeCentral(bus, {.callTimeout = 300ms, .retryDelay = 20ms});
    ASSERT_TRUE(recorder->waitForState(CentralState::PoweredOn));
    // Scripted after PoweredOn, so it applies to the scan's StartDiscovery calls.
    bus.scriptDiscovery(kAdapter, {how, how});
    auto discovering = bus.watch(discoveringRule());
    central->scanForPeripherals({}, {.allowDuplicates = true});
    ASSERT_TRUE(discovering->waitFor()) << "discovery never came on";
    EXPECT_EQ(bus.discoveryClients(kAdapter).size(), 1u);
    // Two failed starts and the one that worked.
    EXPECT_EQ(bus.methodCalls(kAdapter, "StartDiscovery").size(), 3u);
    EXPECT_TRUE(central->isScanning());
    const auto device = bus.addDevice("hci0", "C0:FF:EE:00:01:01", "beacon");
    bus.updateProperties(device, "org.bluez.Device1", {{"RSSI", sdbus::Variant(std::int16_t{-50})}});
    // Reports flow once the retried session is on.
    EXPECT_TRUE(recorder->waitForDiscoveryOf("C0:FF:EE:00:01:01"));
  }
}

TEST_F(BluezCentralTest, AScanStartedWhileTheServiceStillStopsTheLastOneStartsOnceTheStopIsDone) {
  MockBluez bus;
  bus.addAdapter("hci0");
  auto central = makeCentral(bus);
  ASSERT_TRUE(recorder->waitForState(CentralState::PoweredOn));
  scan(bus, *central, {.allowDuplicates = true});
  // The next StopDiscovery is answered 300 ms late.
  bus.delayStop(kAdapter, 300ms);
  auto changes = bus.watch(discoveringRule());
  // Watches the mock's MethodCalled signal, so the stop is known to have reached the service
  // before the new scan.
  auto stopping = bus.watch("type='signal',path='" + kAdapter +
                            "',interface='org.freedesktop.DBus.Mock',member='MethodCalled',arg0='StopDiscovery'");
  central->stopScan();
  ASSERT_TRUE(stopping->waitFor());
  // Asked for while the stop is still unanswered. The new start has to wait for that stop.
  central->scanForPeripherals({}, {.allowDuplicates = true});
  // Discovering goes false once the controller has stopped, then true for the new session.
  ASSERT_TRUE(changes->waitFor(2));
  EXPECT_EQ(bus.discoveryClients(kAdapter).size(), 1u);
  const auto device = bus.addDevice("hci0", "C0:FF:EE:00:01:02", "beacon");
  bus.updateProperties(device, "org.bluez.Device1", {{"RSSI", sdbus::Variant(std::int16_t{-50})}});
  EXPECT_TRUE(recorder->waitForDiscoveryOf("C0:FF:EE:00:01:02"));

  // A scan stopped and started again while the stop is under way, then stopped for good:
  // the session ends.
  auto more = bus.watch(discoveringRule());
  // Stop, start and stop in quick succession. In the end nothing is wanted, so the session ends.
  central->stopScan();
  central->scanForPeripherals({}, {.allowDuplicates = true});
  central->stopScan();
  // One Discovering change, to off, is awaited; then the bus has no discovery client.
  ASSERT_TRUE(more->waitFor(1));
  EXPECT_TRUE(bus.discoveryClients(kAdapter).empty());
}

TEST_F(BluezCentralTest, ABusThatRefusesTheAdaptersMethodsMakesTheCentralUnauthorized) {
  // The adapter's methods are refused while object listing still works.
  MockBluez bus({.denyAdapterCalls = true});
  bus.addAdapter("hci0");
  auto central = makeCentral(bus);
  ASSERT_TRUE(recorder->waitForState(CentralState::PoweredOn)) << "the service's objects can still be read";
  central->scanForPeripherals({}, {});
  // The refused discovery call turns the state to Unauthorized.
  ASSERT_TRUE(recorder->waitForState(CentralState::Unauthorized));
  EXPECT_EQ(central->state(), CentralState::Unauthorized);
  // A refused scan does not stay on.
  EXPECT_FALSE(central->isScanning());
}

// Tells which devices it heard; holds the peripheral of one of them only.
class Passing : public CentralDelegate {
 public:
  // keep_ is the identifier of the one device whose peripherals are held.
  explicit Passing(Uuid keep) : keep_(keep) {}
  void centralDidUpdateState(CentralState s) override {
    std::lock_guard lock(mutex_);
    state_ = s;
    changed_.notify_all();
  }
  // Counts reports per identifier. Only peripherals of keep_ are stored, so this delegate holds no
  // other device's object.
  void centralDidDiscoverPeripheral(const std::shared_ptr<Peripheral>& p, const AdvertisementData&, int) override {
    std::lock_guard lock(mutex_);
    ++heard_[p->identifier()];
    // Every report of the kept device is stored, so kept_'s front and back can be compared across
    // the device's removal and return.
    if (p->identifier() == keep_) kept_.push_back(p);
    changed_.notify_all();
  }
  bool waitForHeard(const std::string& address, std::size_t count = 1) {
    const Uuid id = peripheralIdentifier(kAdapterAddress, address);
    std::unique_lock lock(mutex_);
    // heard_'s subscript inserts a zero count for a device not yet heard.
    return changed_.wait_for(lock, MockBluez::kBound, [&] { return heard_[id] >= count; });
  }
  bool waitForState(CentralState s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, MockBluez::kBound, [&] { return state_ == s; });
  }
  std::vector<std::shared_ptr<Peripheral>> kept() {
    std::lock_guard lock(mutex_);
    return kept_;
  }
  void release() {
    std::lock_guard lock(mutex_);
    // Drops the delegate's references to the kept peripherals.
    kept_.clear();
  }

 private:
  const Uuid keep_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<CentralState> state_;
  std::map<Uuid, std::size_t> heard_;
  std::vector<std::shared_ptr<Peripheral>> kept_;
};

TEST_F(BluezCentralTest, ADeviceTheServiceRemovesIsForgottenUnlessTheHostHoldsIt) {
  MockBluez bus;
  bus.addAdapter("hci0");
  const auto idOf = [](const std::string& address) { return peripheralIdentifier(kAdapterAddress, address); };
  const std::string held = "C0:FF:EE:00:02:01", passing = "C0:FF:EE:00:02:02", early = "C0:FF:EE:00:02:03";
  // Passing instead of Recorder, which would hold every peripheral it is told about and so keep
  // every device known.
  auto delegate = std::make_shared<Passing>(idOf(held));
  auto central = bluezCentralMaker({.busAddress = bus.address()})(delegate, queue);
  ASSERT_TRUE(delegate->waitForState(CentralState::PoweredOn));
  const auto rssi = [&](const std::string& device, std::int16_t value) {
    bus.updateProperties(device, "org.bluez.Device1", {{"RSSI", sdbus::Variant(value)}});
  };

  // Heard before any scan: nothing is kept of it.
  const auto before = bus.addDevice("hci0", early, "early");
  rssi(before, -60);
  // A power cycle told after it shows the central has had it before the scan starts.
  bus.setPowered(kAdapter, false);
  ASSERT_TRUE(delegate->waitForState(CentralState::PoweredOff));
  bus.setPowered(kAdapter, true);
  ASSERT_TRUE(delegate->waitForState(CentralState::PoweredOn));
  scan(bus, *central, {.allowDuplicates = true});
  auto a = bus.addDevice("hci0", held, "held");
  auto b = bus.addDevice("hci0", passing, "passing");
  rssi(a, -50);
  rssi(b, -51);
  // Each heard twice: as it appears (the mock's devices come with a signal strength), and
  // by its change.
  ASSERT_TRUE(delegate->waitForHeard(held, 2));
  ASSERT_TRUE(delegate->waitForHeard(passing, 2));

  // Both age out; a marker heard after the removals shows the central has had them.
  bus.removeDevice(kAdapter, a);
  bus.removeDevice(kAdapter, b);
  rssi(bus.addDevice("hci0", "C0:FF:EE:00:02:04", "marker"), -70);
  ASSERT_TRUE(delegate->waitForHeard("C0:FF:EE:00:02:04"));
  // Only the held device is still known. The early one was never held and the passing one was
  // forgotten; the message names the second one if too many come back.
  auto found = central->retrievePeripherals({idOf(held), idOf(passing), idOf(early)});
  ASSERT_EQ(found.size(), 1u) << "only the peripheral the host holds is still known; found "
                              << (found.size() > 1 ? found[1]->identifier().string() : std::string());
  // The same object the delegate holds.
  EXPECT_EQ(found[0], delegate->kept().front());

  // Both come back under new objects: the held one is the same peripheral again.
  a = bus.addDevice("hci0", held, "held");
  b = bus.addDevice("hci0", passing, "passing");
  rssi(a, -52);
  rssi(b, -53);
  // Four each: the two earlier reports, the new appearance and its change.
  ASSERT_TRUE(delegate->waitForHeard(held, 4));
  ASSERT_TRUE(delegate->waitForHeard(passing, 4));
  auto kept = delegate->kept();
  // The held device came back as the same peripheral object.
  EXPECT_EQ(kept.back(), kept.front());
  // The passing device is known again once it is reported again.
  EXPECT_EQ(central->retrievePeripherals({idOf(passing)}).size(), 1u) << "heard again, known again";

  // Removed again, then let go of by the host: no longer known, and nothing keeps it.
  const std::weak_ptr<Peripheral> was = kept.front();
  bus.removeDevice(kAdapter, a);
  rssi(bus.addDevice("hci0", "C0:FF:EE:00:02:05", "marker"), -70);
  ASSERT_TRUE(delegate->waitForHeard("C0:FF:EE:00:02:05"));
  // Removed, but still found, because the delegate holds it.
  ASSERT_EQ(central->retrievePeripherals({idOf(held)}).size(), 1u) << "held while removed";
  // Every reference the test and delegate held goes: kept_, found and the local kept.
  delegate->release();
  found.clear();
  kept.clear();
  // Once no one holds it, the removed device is no longer known.
  EXPECT_TRUE(central->retrievePeripherals({idOf(held)}).empty());
  // The central kept no reference of its own, so the object has been destroyed.
  EXPECT_TRUE(was.expired()) << "the central still keeps a peripheral the host let go of";
}

}  // namespace
}  // namespace velmora::platform::bluetooth::bluez
