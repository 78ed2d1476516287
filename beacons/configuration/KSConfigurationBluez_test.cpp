// A beacon configured end to end on the host's Bluetooth backend. The whole SDK, set up as a
// host sets it up (its process bundle pointed at a private bus that runs the mock Bluetooth
// service, the options and the start through the SDK's entry points), hears a beacon, logs
// in to it and writes settings over the service's GATT calls. The beacon is the simulated
// one (its GATT server with the login responder, the application and the settings sink),
// served through the mock. The same update on the simulated platform is the reference: the
// beacon takes the same settings, and a refused login is reported the same way.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "beacons/configuration/KSGattIdentifiers.h"
#include "beacons/configuration/KSSettingsKeys.h"
#include "beacons/foundation/KSInstanceProvider.h"
#include "beacons/foundation/KSOptionKeys.h"
#include "beacons/foundation/KSPlatformBundle.h"
#include "beacons/model/KSBeacon.h"
#include "beacons/model/KSBeaconHubPort.h"
#include "beacons/model/KSModelClock.h"
#include "beacons/ranging/KSBeaconManagerInternal.h"
#include "beacons/ranging/KSBeaconOperationFactory.h"
#include "beacons/ranging/KestrineSDK.h"
#include "platform/bluetooth/GattCharacteristic.h"
#include "platform/bluetooth/bluez/MockBluez.h"
#include "platform/bluetooth/bluez/MockGattBridge.h"
#include "platform/crypto/Digest.h"
#include "platform/dispatch/ThreadScheduler.h"
#include "platform/location/LocationManager.h"
#include "platform/sim/SimBeaconApplication.h"
#include "platform/sim/SimGattServer.h"
#include "platform/sim/SimLoginResponder.h"
#include "platform/sim/SimPlatform.h"
#include "platform/sim/SimSettingsSink.h"
#include "platform/sim/SimTrace.h"
#include "testing/HexBytes.h"
#include "testing/DocumentsInTempDir.h"
#include "testing/TempDir.h"

namespace velmora::kestrine {
namespace {

using platform::Bytes;
using platform::Dict;
using platform::Value;
using platform::bluetooth::bluez::testing::MockBluez;
using platform::bluetooth::bluez::testing::MockGattBridge;
using platform::sim::SimGattServer;
using velmora::testing::hexBytes;
namespace bt = velmora::platform::bluetooth;

constexpr std::string_view kKey = "E2C56DB5-DFFB-48D2-B060-D0F5A71096E0:1:22";
// The iBeacon frame the beacon advertises (Apple's company id first).
const Bytes kFrame = hexBytes("4c000215 e2c56db5dffb48d2b060d0f5a71096e0 0001 0016 c5");
const std::string kAddress = "C0:FF:EE:00:02:01";

const auto* const kDocuments = ::testing::AddGlobalTestEnvironment(new velmora::testing::DocumentsInTempDir);

Bytes passcodeDigest(std::string_view text) {
  return platform::crypto::digest(platform::crypto::DigestAlgorithm::MD5, text);
}

SimGattServer::Characteristic characteristic(std::string_view uuid, std::uint32_t properties) {
  return {gattUUID(uuid), properties, {}};
}

// The maker's service of a configurable beacon.
std::vector<SimGattServer::Service> makerServices() {
  return {{gattUUID(KSServiceUUIDStringKestrineLong),
           {characteristic(KSCharacteristicUUIDStringControl, bt::kPropertyWrite | bt::kPropertyWriteWithoutResponse),
            characteristic(KSCharacteristicUUIDStringWater, bt::kPropertyRead),
            characteristic(KSCharacteristicUUIDStringMilk, bt::kPropertyWrite),
            characteristic(KSCharacteristicUUIDStringGravy, bt::kPropertyWriteWithoutResponse),
            characteristic(KSCharacteristicUUIDStringIndicator, bt::kPropertyRead | bt::kPropertyNotify)}}};
}

// The beacon's firmware side, keyed to the passcode "123456": the login (a headed type-1
// challenge; any answer taken unless a verdict is scripted) and the settings sink.
struct Beacon {
  std::shared_ptr<SimGattServer> server;
  std::shared_ptr<platform::sim::SimBeaconApplication> app;
  std::shared_ptr<platform::sim::SimSettingsSink> sink;
  std::shared_ptr<platform::sim::SimLoginResponder> login;

  explicit Beacon(const std::shared_ptr<platform::sim::SimTimeline>& timeline)
      : server(SimGattServer::create(timeline, makerServices())) {
    app = platform::sim::SimBeaconApplication::install(server, timeline, gattUUID(KSCharacteristicUUIDStringControl),
                                                       gattUUID(KSCharacteristicUUIDStringIndicator));
    Bytes status(20, 0x00);
    std::copy_n(Bytes{0xFB, 0xFF, 0xBF}.begin(), 3, status.begin());
    app->setStatusBlock(status);
    sink = platform::sim::SimSettingsSink::install(app, server, timeline, gattUUID(KSCharacteristicUUIDStringIndicator));
    sink->encrypted().setKeys({Bytes(16, 0x3C), passcodeDigest("123456")});
    login = platform::sim::SimLoginResponder::install(
        server, {gattUUID(KSCharacteristicUUIDStringWater), gattUUID(KSCharacteristicUUIDStringMilk),
                 gattUUID(KSCharacteristicUUIDStringIndicator)});
    login->setWater(Bytes{0x01, 0x03, 0xAA, 0xBB, 0xCC});
    login->setStatusBlock(Bytes{0xFB, 0xFF, 0xBF, 0x00});
  }
};

// What the update's blocks told, guarded for the SDK's threads.
struct Heard {
  std::mutex mutex;
  int successes = 0;
  int failures = 0;
  std::optional<platform::Error> error;
  std::vector<std::string> statuses;

  bool reported() {
    std::lock_guard lock(mutex);
    return successes + failures > 0;
  }
  bool waiting() {
    std::lock_guard lock(mutex);
    return !statuses.empty() && statuses.back() == "Waiting";
  }
};

// Where the SDK runs: its platform, the beacon's timeline on it, how the beacon is heard
// and how the test waits for something to come true.
class Platform {
 public:
  virtual ~Platform() = default;
  virtual std::shared_ptr<platform::sim::SimTimeline> beaconTimeline() = 0;
  virtual void place(const Beacon& beacon) = 0;
  virtual void hear() = 0;
  // The beacon drops its link, as when it moves out of range.
  virtual void dropLink() = 0;
  // True once the condition holds; false when the bound passed first.
  virtual bool runUntil(const std::function<bool()>& condition, double seconds) = 0;
};

// The SDK's singletons over a bundle, installed as a host installs them, and let go of in
// the order a host lets go of them: stop, drain, let go of the registry, drain again. On
// virtual time the host drives the queues (drain); on threads they drain by themselves.
class Installed {
 public:
  Installed(std::shared_ptr<platform::dispatch::Scheduler> scheduler, const std::function<KSPlatformBundle()>& bundle,
            std::function<void()> drain = {})
      : drain_(std::move(drain)) {
    platform::dispatch::Scheduler::setShared(scheduler);
    KSModelClock::setClock(scheduler->clock());
    provider_ = KSInstanceProvider::create(bundle());
    KSInstanceProvider::setSharedProvider(provider_);
  }
  ~Installed() {
    KestrineSDK::stopRunning();
    if (drain_) drain_();
    KSModelClock::setClock(nullptr);
    KSBeaconHubPort::setShared(nullptr);
    KSInstanceProvider::setSharedProvider(nullptr);
    provider_.reset();
    if (drain_) drain_();
    platform::dispatch::Scheduler::setShared(nullptr);
  }
  Installed(const Installed&) = delete;
  Installed& operator=(const Installed&) = delete;

 private:
  const std::function<void()> drain_;
  std::shared_ptr<KSInstanceProvider> provider_;
};

// The simulated phone, on virtual time.
class SimulatedPlatform final : public Platform {
 public:
  SimulatedPlatform()
      : installed_(
            phone_.scheduler, [this] { return KSPlatformBundle::simulated(phone_); },
            [this] { phone_.runUntilIdle(); }) {
    phone_.makeReady();
  }

  std::shared_ptr<platform::sim::SimTimeline> beaconTimeline() override { return phone_.radio->timeline(); }
  void place(const Beacon& beacon) override { phone_.radio->setGattServer(peripheral_, beacon.server); }
  void hear() override {
    bt::AdvertisementData ad;
    ad.manufacturerData = kFrame;
    phone_.radio->setShowsIBeaconFramesToScans(true);
    phone_.radio->advertise(peripheral_, ad, -61);
  }
  void dropLink() override {
    phone_.radio->dropConnections(peripheral_,
                                  bt::gatt::makeError(bt::gatt::kConnectionLost, "The connection was lost."));
  }
  bool runUntil(const std::function<bool()>& condition, double seconds) override {
    phone_.scheduler->runUntil(condition, seconds);
    return condition();
  }

 private:
  platform::sim::SimPlatform phone_;
  const platform::Uuid peripheral_ = platform::sim::SimTrace::identifierForToken("p1");
  Installed installed_;
};

// True once the condition holds, looked at every few milliseconds up to the bound.
bool waitFor(const std::function<bool()>& condition, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::mutex mutex;
  std::condition_variable never;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::unique_lock lock(mutex);
    never.wait_for(lock, std::chrono::milliseconds(5));
  }
  return true;
}

// Lets go of a scheduler the SDK was let go of: once work still running on its threads has
// dropped what it held, the last reference goes here, so the scheduler joins its threads on
// this thread. False when something else still holds it after the bound.
bool releaseLast(std::shared_ptr<platform::dispatch::ThreadScheduler>& scheduler, double seconds) {
  const bool alone = waitFor([&] { return scheduler.use_count() == 1; }, seconds);
  scheduler.reset();
  return alone;
}

// The host's Bluetooth backend on the mock service, on the real clock; the beacon's server
// on a timeline of its own.
class BluezPlatform final : public Platform {
 public:
  BluezPlatform()
      : device_(prepare(bus_)),
        installed_(std::in_place, scheduler_,
                   [this] { return KSPlatformBundle::system({.busAddress = bus_.address()}); }) {}
  // The SDK is let go of as a host does, then its scheduler, before the service goes.
  ~BluezPlatform() override {
    installed_.reset();
    EXPECT_TRUE(releaseLast(scheduler_, 10)) << "the SDK still holds its scheduler once let go of";
  }

  std::shared_ptr<platform::sim::SimTimeline> beaconTimeline() override { return timeline_; }
  void place(const Beacon& beacon) override {
    bridge_ = std::make_unique<MockGattBridge>(bus_, device_, beacon.server, makerServices());
    placed_.store(bridge_.get(), std::memory_order_release);
  }
  void hear() override {
    const std::map<std::uint16_t, sdbus::Variant> data{
        {0x004C, sdbus::Variant(std::vector<std::uint8_t>(kFrame.begin() + 2, kFrame.end()))}};
    bus_.updateProperties(device_, "org.bluez.Device1",
                          {{"RSSI", sdbus::Variant(std::int16_t{-61})}, {"ManufacturerData", sdbus::Variant(data)}});
  }
  // Called from the bridge's own bus thread, in a write the SDK sent once the beacon was
  // placed: that order runs through the bus, which a race checker cannot see, so the bridge
  // is read through an atomic.
  void dropLink() override { placed_.load(std::memory_order_acquire)->dropLink(); }
  // The SDK's threads give no signal for every condition the test waits on: it is looked
  // at again every few milliseconds, up to the bound.
  bool runUntil(const std::function<bool()>& condition, double seconds) override {
    return waitFor(condition, seconds);
  }

  MockBluez& bus() { return bus_; }
  // The write types of the WriteValue calls the service took for the characteristic.
  std::vector<std::string> writeTypes(std::string_view uuid) {
    std::vector<std::string> types;
    for (const auto& call : bus_.methodCalls(bridge_->characteristicPath(gattUUID(uuid)), "WriteValue")) {
      const auto options = call.at(1).get<std::map<std::string, sdbus::Variant>>();
      types.push_back(options.at("type").get<std::string>());
    }
    return types;
  }
  const std::string& device() const { return device_; }

 private:
  static std::string prepare(MockBluez& bus) {
    bus.addAdapter("hci0");
    const auto device = bus.addDevice("hci0", kAddress, "Beacon");
    bus.makeGattDevice(device);
    return device;
  }

  MockBluez bus_;
  const std::string device_;
  std::shared_ptr<platform::dispatch::ThreadScheduler> scheduler_ =
      std::make_shared<platform::dispatch::ThreadScheduler>();
  std::shared_ptr<platform::dispatch::ThreadScheduler> beaconScheduler_ =
      std::make_shared<platform::dispatch::ThreadScheduler>();
  std::shared_ptr<platform::sim::SimTimeline> timeline_ =
      platform::dispatch::Timeline::create(beaconScheduler_, "beacon");
  std::optional<Installed> installed_;
  std::unique_ptr<MockGattBridge> bridge_;
  std::atomic<MockGattBridge*> placed_{nullptr};  // bridge_, for the bridge's own thread
};

// What one offline update did, on either platform.
struct Outcome {
  int successes = 0;
  int failures = 0;
  std::optional<platform::Error> error;
  std::vector<std::string> statuses;
  std::vector<Bytes> payloads;  // the settings the beacon took
  std::size_t milkWrites = 0;
  bool loggedIn = false;
  // What reached the beacon's Control characteristic: "request" or "command" and the length
  // of each write, in order.
  std::vector<std::pair<std::string, std::size_t>> controlWrites;
};

// The host starts the SDK without the beacon cloud, has the hub discover beacons, hears the
// beacon and updates its settings from a dictionary with the passcode.
Outcome updateSettings(Platform& platform, Beacon& beacon, const Dict& settings) {
  Outcome outcome;
  platform.place(beacon);
  KestrineSDK::setOptions({{std::string(KSOptionUseApi), Value(false)},
                           {std::string(KSOptionUseLocalStorage), Value(false)}});
  auto started = std::make_shared<std::atomic<bool>>(false);
  KestrineSDK::startRunning([started](int) { *started = true; });
  EXPECT_TRUE(platform.runUntil([started] { return started->load(); }, 20)) << "the SDK never started";
  auto hub = KSBeaconManagerInternal::sharedInternal();
  if (!hub) {
    ADD_FAILURE() << "no hub";
    return outcome;
  }
  hub->startDiscoveringBeacons();

  // A beacon advertises again and again: once a second until the hub, scanning, has cached
  // it (the first may come before the scan has begun).
  std::shared_ptr<KSBeacon> cached;
  for (int i = 0; i < 20 && !cached; ++i) {
    platform.hear();
    platform.runUntil([&] { return (cached = hub->cachedBeaconWithIBeaconKey(std::string(kKey))) != nullptr; }, 1);
  }
  if (!cached) {
    ADD_FAILURE() << "the hub never cached the beacon";
    return outcome;
  }

  auto heard = std::make_shared<Heard>();
  hub->updateSettingsInBeacon(
      cached, settings,
      [heard](Value) {
        std::lock_guard lock(heard->mutex);
        ++heard->successes;
      },
      [heard](Value v) {
        std::lock_guard lock(heard->mutex);
        if (const std::string* text = v.string()) heard->statuses.push_back(*text);
      },
      [heard](platform::Error e) {
        std::lock_guard lock(heard->mutex);
        ++heard->failures;
        heard->error = std::move(e);
      });
  // An update that lost its beacon waits until it is heard again: then it is (a beacon
  // advertises again and again; heard while the update runs, it would have the update
  // rescheduled, which real threads may or may not show before the update starts).
  bool reported = false;
  for (int i = 0; i < 120 && !reported; ++i) {
    if (heard->waiting()) platform.hear();
    reported = platform.runUntil([heard] { return heard->reported(); }, 0.5);
  }
  EXPECT_TRUE(reported) << "the update never reported";
  std::lock_guard lock(heard->mutex);
  outcome.successes = heard->successes;
  outcome.failures = heard->failures;
  outcome.error = heard->error;
  outcome.statuses = heard->statuses;
  outcome.payloads = beacon.sink->encrypted().payloads();
  outcome.milkWrites = beacon.login->milkWrites().size();
  outcome.loggedIn = beacon.login->loggedIn();
  for (const auto& entry : beacon.server->trace()) {
    if (entry.answer || entry.uuid != gattUUID(KSCharacteristicUUIDStringControl)) continue;
    if (entry.kind == SimGattServer::Kind::Write) outcome.controlWrites.emplace_back("request", entry.bytes.size());
    if (entry.kind == SimGattServer::Kind::WriteWithoutResponse) {
      outcome.controlWrites.emplace_back("command", entry.bytes.size());
    }
  }
  return outcome;
}

// The statuses an update told, without the attempts called off before they connected: the
// hub tells the operation manager of the beacon's identifier after it has cached the beacon,
// and an update scheduled in between (the test schedules it once the beacon is cached) is
// called off and scheduled again with that identifier. On virtual time that never falls in
// between; on the real clock it may.
std::vector<std::string> steps(std::vector<std::string> statuses) {
  for (std::size_t i = 1; i + 1 < statuses.size(); ++i) {
    if (statuses[i] != "Canceled" || statuses[i + 1] != "Scheduled") continue;
    std::size_t start = i;
    while (start > 0 && statuses[start] != "Scheduled") --start;
    if (statuses[start] != "Scheduled") continue;
    const auto from = statuses.begin() + static_cast<std::ptrdiff_t>(start);
    const auto to = statuses.begin() + static_cast<std::ptrdiff_t>(i);
    if (std::find(from, to, "Connected") != to || std::find(from, to, "Waiting") != to) continue;
    statuses.erase(from + 1, to + 2);
    i = start;
  }
  return statuses;
}

const Dict kSettings{{std::string(KSSettingsUpdateCurrentPasscodeKey), Value("123456")},
                     {std::string(KSSettingsUpdateMajorKey), Value(1)},
                     {std::string(KSSettingsUpdateMinorKey), Value(2)}};

// Runs the update on the simulated platform, then on the backend, with the beacon's login
// prepared alike on both.
struct Outcomes {
  Outcome sim;
  Outcome bluez;
  bool linkEnded = false;  // the backend's link was ended once the update reported
  // The write types of the service's WriteValue calls to Milk and Control.
  std::vector<std::string> milkWrites, controlWrites;
};
Outcomes onBothPlatforms(const std::function<void(Beacon&, Platform&)>& prepareBeacon) {
  Outcomes outcomes;
  {
    SimulatedPlatform sim;
    Beacon beacon(sim.beaconTimeline());
    prepareBeacon(beacon, sim);
    outcomes.sim = updateSettings(sim, beacon, kSettings);
  }
  {
    BluezPlatform bluez;
    Beacon beacon(bluez.beaconTimeline());
    prepareBeacon(beacon, bluez);
    outcomes.bluez = updateSettings(bluez, beacon, kSettings);
    outcomes.linkEnded =
        bluez.runUntil([&] { return !bluez.bus().methodCalls(bluez.device(), "Disconnect").empty(); }, 10);
    outcomes.milkWrites = bluez.writeTypes(KSCharacteristicUUIDStringMilk);
    outcomes.controlWrites = bluez.writeTypes(KSCharacteristicUUIDStringControl);
  }
  return outcomes;
}

TEST(ConfigurationOnBluez, ALoginAndASettingsWriteReachTheBeaconOverTheBluetoothService) {
  const auto [sim, bluez, linkEnded, milkWrites, controlWrites] = onBothPlatforms([](Beacon&, Platform&) {});
  ASSERT_EQ(sim.successes, 1) << (sim.error ? sim.error->localizedDescription : "no report");
  ASSERT_EQ(bluez.successes, 1) << (bluez.error ? bluez.error->localizedDescription : "no report");
  EXPECT_EQ(bluez.failures, 0);
  const Bytes expected = hexBytes("00 10 00 02 00 04 00 02 00 02 00 03 00 02 00 01");
  EXPECT_EQ(sim.payloads, std::vector<Bytes>{expected});
  EXPECT_EQ(bluez.payloads, std::vector<Bytes>{expected}) << "the beacon decrypted the phone's payload";
  EXPECT_EQ(bluez.milkWrites, 1u);
  EXPECT_TRUE(bluez.loggedIn);
  EXPECT_EQ(steps(bluez.statuses), steps(sim.statuses)) << "the same steps, told the same way";
  EXPECT_TRUE(linkEnded);
  // The same writes in the same order with the same lengths (the bytes differ: each update
  // draws its own initialisation vector), each with the service's write type for its kind.
  ASSERT_FALSE(sim.controlWrites.empty());
  EXPECT_EQ(bluez.controlWrites, sim.controlWrites);
  std::vector<std::string> types;
  for (const auto& [type, length] : bluez.controlWrites) types.push_back(type);
  EXPECT_EQ(controlWrites, types) << "as the service was asked";
  EXPECT_EQ(milkWrites, std::vector<std::string>{"request"});
}

TEST(ConfigurationOnBluez, ARefusedLoginIsReportedAsOnTheSimulatedPlatform) {
  const auto [sim, bluez, linkEnded, milkWrites, controlWrites] =
      onBothPlatforms([](Beacon& b, Platform&) { b.login->setVerdict(Bytes{0x00, 0x02}); });
  ASSERT_EQ(sim.failures, 1);
  ASSERT_TRUE(sim.error);
  ASSERT_EQ(bluez.failures, 1) << "reported once, not retried";
  EXPECT_EQ(bluez.successes, 0);
  ASSERT_TRUE(bluez.error);
  EXPECT_EQ(bluez.error->domain, sim.error->domain);
  EXPECT_EQ(bluez.error->code, sim.error->code);
  EXPECT_EQ(bluez.error->localizedDescription, sim.error->localizedDescription);
  EXPECT_EQ(bluez.milkWrites, 1u) << "the answer reached the beacon";
  EXPECT_TRUE(bluez.payloads.empty()) << "no settings after a refused login";
  EXPECT_EQ(steps(bluez.statuses), steps(sim.statuses));
  EXPECT_TRUE(linkEnded);
  EXPECT_EQ(milkWrites, std::vector<std::string>{"request"});
  EXPECT_TRUE(controlWrites.empty()) << "Control is never written after a refused login";
}

// The beacon drops the link at the first write to Control, after the login, and takes
// nothing of that write. The update is put aside until the beacon is heard again, then runs
// anew (a second connection and login) and succeeds: the same steps on both platforms.
TEST(ConfigurationOnBluez, ALinkLostMidWriteIsRetriedOnceTheBeaconIsHeardAgain) {
  const auto [sim, bluez, linkEnded, milkWrites, controlWrites] = onBothPlatforms([](Beacon& b, Platform& p) {
    auto control = b.server->writeHandler(gattUUID(KSCharacteristicUUIDStringControl));
    auto dropped = std::make_shared<std::atomic<bool>>(false);
    b.server->setWriteHandler(gattUUID(KSCharacteristicUUIDStringControl),
                              [control, dropped, &p](SimGattServer& server, const Bytes& value) {
                                if (!dropped->exchange(true)) {
                                  p.dropLink();
                                  return;
                                }
                                if (control) control(server, value);
                              });
  });
  ASSERT_EQ(sim.successes, 1) << (sim.error ? sim.error->localizedDescription : "no report");
  const auto canceled = std::find(sim.statuses.begin(), sim.statuses.end(), "Canceled");
  ASSERT_NE(canceled, sim.statuses.end()) << "the lost link ends the first run";
  ASSERT_NE(std::find(canceled, sim.statuses.end(), "Waiting"), sim.statuses.end()) << "and the update waits";
  EXPECT_EQ(bluez.successes, 1) << (bluez.error ? bluez.error->localizedDescription : "no report");
  EXPECT_EQ(bluez.failures, 0);
  // The operation manager hears of the disconnection on its own queue, the operation of
  // the failed write on the central's: on real threads either may come first, so the
  // first run ends failed or canceled. Either way it waits for the beacon and runs again.
  auto firstRunEnd = [](std::vector<std::string> statuses) {
    for (auto& s : statuses) {
      if (s == "Failed") s = "Canceled";
    }
    return statuses;
  };
  EXPECT_EQ(steps(firstRunEnd(bluez.statuses)), steps(sim.statuses));
  EXPECT_EQ(bluez.payloads, sim.payloads);
  EXPECT_EQ(bluez.payloads.size(), 1u);
  EXPECT_EQ(sim.milkWrites, 2u) << "logged in on each connection";
  EXPECT_EQ(bluez.milkWrites, 2u);
  EXPECT_EQ(milkWrites, (std::vector<std::string>{"request", "request"}));
  EXPECT_TRUE(linkEnded);
}

// The service keeps no GATT cache for the beacon (its setting off, or on for paired devices
// only: beacons are never paired): each disconnection clears the beacon's objects and their
// notify sessions, and each connection finds them again under the same paths. The login's
// handshake, the streamed settings write and the data requests all wait on notifications of
// Indicator: they work on every connection, after a link lost mid-write too.
TEST(ConfigurationOnBluez, EveryConnectionTurnsNotificationsOnWhenTheServiceKeepsNoGattCache) {
  for (const bool off : {true, false}) {
    SCOPED_TRACE(off ? "cache off" : "cache for paired devices only");
    BluezPlatform bluez;
    bluez.bus().gattCache(off ? "no" : "yes");
    Beacon beacon(bluez.beaconTimeline());
    auto control = beacon.server->writeHandler(gattUUID(KSCharacteristicUUIDStringControl));
    auto dropped = std::make_shared<std::atomic<bool>>(false);
    beacon.server->setWriteHandler(gattUUID(KSCharacteristicUUIDStringControl),
                                   [control, dropped, &bluez](SimGattServer& server, const Bytes& value) {
                                     if (!dropped->exchange(true)) {
                                       bluez.dropLink();
                                       return;
                                     }
                                     if (control) control(server, value);
                                   });
    auto cleared =
        bluez.bus().watch("type='signal',member='InterfacesRemoved',arg0path='" + bluez.device() + "/service0001'");
    const auto update = updateSettings(bluez, beacon, kSettings);
    ASSERT_EQ(update.successes, 1) << (update.error ? update.error->localizedDescription : "no report");
    EXPECT_EQ(update.milkWrites, 2u) << "logged in on each connection";
    EXPECT_EQ(update.payloads.size(), 1u) << "the streamed settings reached the beacon";
    EXPECT_TRUE(cleared->waitFor()) << "the objects went at the disconnection";

    // A data request, on a connection of its own: the beacon echoes each with a mark.
    beacon.app->setRequestHandler([](const Bytes& r) {
      Bytes reply = r;
      reply.push_back(0xEE);
      return platform::sim::SimBeaconApplication::Answer::send(reply);
    });
    auto hub = KSBeaconManagerInternal::sharedInternal();
    ASSERT_TRUE(hub);
    auto cached = hub->cachedBeaconWithIBeaconKey(std::string(kKey));
    ASSERT_TRUE(cached);
    auto heard = std::make_shared<Heard>();
    auto replies = std::make_shared<std::optional<Value>>();
    hub->sendDataRequests(
        {{0x01}, {0x02, 0x03}}, cached, KSBeaconEndpointSerial,
        [heard, replies](Value v) {
          std::lock_guard lock(heard->mutex);
          ++heard->successes;
          *replies = std::move(v);
        },
        [heard](Value v) {
          std::lock_guard lock(heard->mutex);
          if (const std::string* text = v.string()) heard->statuses.push_back(*text);
        },
        [heard](platform::Error e) {
          std::lock_guard lock(heard->mutex);
          ++heard->failures;
          heard->error = std::move(e);
        });
    bool reported = false;
    for (int i = 0; i < 120 && !reported; ++i) {
      if (heard->waiting()) bluez.hear();
      reported = bluez.runUntil([heard] { return heard->reported(); }, 0.5);
    }
    ASSERT_TRUE(reported) << "the data requests never reported";
    std::lock_guard lock(heard->mutex);
    ASSERT_EQ(heard->successes, 1) << (heard->error ? heard->error->localizedDescription : "");
    const platform::Array* answers = replies->has_value() ? (*replies)->array() : nullptr;
    ASSERT_NE(answers, nullptr);
    ASSERT_EQ(answers->size(), 2u);
    EXPECT_EQ(*(*answers)[0].bytes(), (Bytes{0x01, 0xEE}));
    EXPECT_EQ(*(*answers)[1].bytes(), (Bytes{0x02, 0x03, 0xEE}));
  }
}

// A host that lets go of the SDK (stops it, lets go of its registry and scheduler as
// Installed does) sees its Bluetooth connections to the service close and its scheduler
// end with its threads; nothing process-wide keeps the registry's objects.
TEST(ConfigurationOnBluez, LettingGoOfTheSdkClosesItsBusConnectionsAndEndsItsThreads) {
  MockBluez bus;
  bus.addAdapter("hci0");
  const std::size_t alone = bus.uniqueNames().size();
  auto scheduler = std::make_shared<platform::dispatch::ThreadScheduler>();
  std::weak_ptr<platform::dispatch::ThreadScheduler> weak = scheduler;
  {
    std::shared_ptr<platform::location::LocationServices> location;
    Installed installed(scheduler, [&] {
      auto bundle = KSPlatformBundle::system({.busAddress = bus.address()});
      location = bundle.location;
      return bundle;
    });
    KestrineSDK::setOptions({{std::string(KSOptionUseApi), Value(false)},
                             {std::string(KSOptionUseLocalStorage), Value(false)}});
    auto started = std::make_shared<std::atomic<bool>>(false);
    KestrineSDK::startRunning([started](int) { *started = true; });
    ASSERT_TRUE(waitFor([started] { return started->load(); }, 20)) << "the SDK never started";
    auto hub = KSBeaconManagerInternal::sharedInternal();
    ASSERT_TRUE(hub);
    hub->startDiscoveringBeacons();
    ASSERT_TRUE(waitFor([&] { return bus.discoveryClients("/org/bluez/hci0").size() == 1; }, 20))
        << "the SDK never scanned";
    // The location services' central and the central client's share one connection. The
    // location services make theirs on a queue of their own, and making a central opens and
    // closes short connections of its own first (is the bus there, is the service): counted
    // once that central is on, and once the bus has seen those go.
    ASSERT_TRUE(waitFor([&] { return location->isRangingAvailable(); }, 20)) << "the location services never came on";
    EXPECT_TRUE(waitFor([&] { return bus.uniqueNames().size() == alone + 1; }, 10))
        << bus.uniqueNames().size() - alone << " connections for two centrals";
  }
  EXPECT_TRUE(releaseLast(scheduler, 10)) << "something the SDK left behind still holds its scheduler";
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(waitFor([&] { return bus.uniqueNames().size() == alone; }, 10))
      << bus.uniqueNames().size() - alone << " connections left open";
}

}  // namespace
}  // namespace velmora::kestrine
