// Connections and GATT of the BlueZ central, against the mock service on a private bus.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "platform/bluetooth/bluez/BluezCentral.h"
#include "platform/bluetooth/bluez/MockBluez.h"
#include "platform/bluetooth/bluez/MockGattBridge.h"
#include "platform/dispatch/ThreadScheduler.h"
#include "platform/dispatch/Timeline.h"
#include "platform/sim/SimGattServer.h"

namespace velmora::platform::bluetooth::bluez {
namespace {

using testing::MockBluez;
using namespace std::chrono_literals;

const std::string kAdapter = "/org/bluez/hci0";
const std::string kAddress = "C0:FF:EE:00:01:01";
const std::string kConfigService = "a3c87500-8ed3-4bdf-8a39-a01bebede295";
const std::string kSettingsUuid = "a3c87501-8ed3-4bdf-8a39-a01bebede295";
const std::string kStreamUuid = "a3c87502-8ed3-4bdf-8a39-a01bebede295";
const std::string kBatteryService = "0000180f-0000-1000-8000-00805f9b34fb";
const std::string kBatteryLevel = "00002a19-0000-1000-8000-00805f9b34fb";

BluetoothUUID uuid(const std::string& text) { return *BluetoothUUID::parse(text); }

// One thing the central or a peripheral said, in the order said.
struct Event {
  enum Kind { Connected, FailedToConnect, Disconnected, Services, Characteristics, Value, Written, Notifying };
  Kind kind;
  std::optional<Error> error;
  std::shared_ptr<GattCharacteristic> characteristic;
  Bytes value;  // of the characteristic when told
  bool notifying = false;
};

class Recorder : public CentralDelegate, public PeripheralDelegate {
 public:
  void centralDidUpdateState(CentralState state) override {
    std::lock_guard lock(mutex_);
    state_ = state;
    changed_.notify_all();
  }
  void centralDidDiscoverPeripheral(const std::shared_ptr<Peripheral>& p, const AdvertisementData&, int) override {
    std::lock_guard lock(mutex_);
    if (!found_) found_ = p;
    if (std::find(heard_.begin(), heard_.end(), p) == heard_.end()) heard_.push_back(p);
    changed_.notify_all();
  }
  void centralDidConnectPeripheral(const std::shared_ptr<Peripheral>&) override { add({Event::Connected}); }
  void centralDidFailToConnectPeripheral(const std::shared_ptr<Peripheral>&, const std::optional<Error>& e) override {
    add({Event::FailedToConnect, e});
  }
  void centralDidDisconnectPeripheral(const std::shared_ptr<Peripheral>&, const std::optional<Error>& e) override {
    add({Event::Disconnected, e});
  }
  void peripheralDidDiscoverServices(const std::shared_ptr<Peripheral>&, const std::optional<Error>& e) override {
    add({Event::Services, e});
  }
  void peripheralDidDiscoverCharacteristics(const std::shared_ptr<Peripheral>&, const std::shared_ptr<GattService>&,
                                            const std::optional<Error>& e) override {
    add({Event::Characteristics, e});
  }
  void peripheralDidUpdateValue(const std::shared_ptr<Peripheral>&, const std::shared_ptr<GattCharacteristic>& c,
                                const std::optional<Error>& e) override {
    add({Event::Value, e, c, c ? c->value() : Bytes{}});
  }
  void peripheralDidWriteValue(const std::shared_ptr<Peripheral>&, const std::shared_ptr<GattCharacteristic>& c,
                               const std::optional<Error>& e) override {
    add({Event::Written, e, c});
  }
  void peripheralDidUpdateNotificationState(const std::shared_ptr<Peripheral>&,
                                            const std::shared_ptr<GattCharacteristic>& c,
                                            const std::optional<Error>& e) override {
    add({Event::Notifying, e, c, {}, c && c->isNotifying()});
  }

  bool waitForState(CentralState s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, MockBluez::kBound, [&] { return state_ == s; });
  }
  std::shared_ptr<Peripheral> waitForPeripheral() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, MockBluez::kBound, [&] { return found_ != nullptr; });
    return found_;
  }
  std::shared_ptr<Peripheral> waitForPeripheralOtherThan(const std::shared_ptr<Peripheral>& known) {
    std::unique_lock lock(mutex_);
    std::shared_ptr<Peripheral> other;
    changed_.wait_for(lock, MockBluez::kBound, [&] {
      for (const auto& p : heard_) {
        if (p != known) other = p;
      }
      return other != nullptr;
    });
    return other;
  }
  // Waits for the next event (after those taken already) and takes it.
  std::optional<Event> next(std::chrono::milliseconds bound = MockBluez::kBound) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, bound, [&] { return taken_ < events_.size(); })) return std::nullopt;
    return events_[taken_++];
  }
  // The next event, which must be of that kind.
  Event expect(Event::Kind kind) {
    auto e = next();
    EXPECT_TRUE(e) << "no event of kind " << kind;
    if (!e) return Event{kind, Error("timeout", -1, "no event")};
    EXPECT_EQ(e->kind, kind);
    return *e;
  }
  std::size_t untaken() {
    std::lock_guard lock(mutex_);
    return events_.size() - taken_;
  }

 private:
  void add(Event e) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(e));
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  CentralState state_ = CentralState::Unknown;
  std::shared_ptr<Peripheral> found_;
  std::vector<std::shared_ptr<Peripheral>> heard_;
  std::vector<Event> events_;
  std::size_t taken_ = 0;
};

// A beacon with a configuration service (a readable, writable, notifying settings
// characteristic with a descriptor, and a stream characteristic written without response)
// and a battery service, heard by a central that is on.
class BluezGattTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus.addAdapter("hci0");
    device = bus.addDevice("hci0", kAddress, "Gate 7");
    bus.makeGattDevice(device);
    config = bus.addGattService(device, "service0001", kConfigService);
    settings = bus.addGattCharacteristic(config, "char0002", kSettingsUuid, {"read", "write", "notify"}, {1, 2, 3}, 247);
    bus.addGattDescriptor(settings, "desc0003", "00002902-0000-1000-8000-00805f9b34fb");
    stream = bus.addGattCharacteristic(config, "char0004", kStreamUuid, {"write-without-response"});
    battery = bus.addGattService(device, "service0010", kBatteryService);
    level = bus.addGattCharacteristic(battery, "char0011", kBatteryLevel, {"read", "notify", "indicate", "broadcast"}, {87});
  }

  void start(std::chrono::milliseconds callTimeout = 10s) {
    central = bluezCentralMaker({.busAddress = bus.address(), .callTimeout = callTimeout})(recorder, queue);
    ASSERT_TRUE(recorder->waitForState(CentralState::PoweredOn));
    central->scanForPeripherals({}, {});
    bus.updateProperties(device, "org.bluez.Device1", {{"RSSI", sdbus::Variant(std::int16_t{-60})}});
    peripheral = recorder->waitForPeripheral();
    ASSERT_TRUE(peripheral);
    central->stopScan();
    peripheral->setDelegate(recorder);
  }

  // Connects and finds the configuration service's characteristics.
  void connectAndDiscover(std::chrono::milliseconds callTimeout = 10s) {
    ASSERT_NO_FATAL_FAILURE(start(callTimeout));
    central->connect(peripheral);
    ASSERT_EQ(recorder->expect(Event::Connected).kind, Event::Connected);
    peripheral->discoverServices(std::vector<BluetoothUUID>{uuid(kConfigService)});
    ASSERT_FALSE(recorder->expect(Event::Services).error);
    ASSERT_EQ(peripheral->services()->size(), 1u);
    service = peripheral->services()->front();
    peripheral->discoverCharacteristics(std::nullopt, service);
    ASSERT_FALSE(recorder->expect(Event::Characteristics).error);
    const auto chars = service->characteristics().value_or(std::vector<std::shared_ptr<GattCharacteristic>>{});
    for (const auto& c : chars) {
      if (c->uuid() == uuid(kSettingsUuid)) settingsChar = c;
      if (c->uuid() == uuid(kStreamUuid)) streamChar = c;
    }
    ASSERT_TRUE(settingsChar && streamChar);
  }

  // Another central of the process, linked to the same device, with its settings
  // characteristic found.
  void linkAnotherCentral(const std::shared_ptr<Recorder>& otherRecorder, std::shared_ptr<Central>& other,
                          std::shared_ptr<Peripheral>& seen, std::shared_ptr<GattCharacteristic>& otherSettings) {
    other = bluezCentralMaker({.busAddress = bus.address()})(otherRecorder, scheduler.makeSerialQueue("test.other"));
    ASSERT_TRUE(otherRecorder->waitForState(CentralState::PoweredOn));
    other->scanForPeripherals({}, {});
    bus.updateProperties(device, "org.bluez.Device1", {{"RSSI", sdbus::Variant(std::int16_t{-55})}});
    seen = otherRecorder->waitForPeripheral();
    ASSERT_TRUE(seen);
    other->stopScan();
    seen->setDelegate(otherRecorder);
    other->connect(seen);
    ASSERT_EQ(otherRecorder->expect(Event::Connected).kind, Event::Connected);
    seen->discoverServices(std::vector<BluetoothUUID>{uuid(kConfigService)});
    ASSERT_FALSE(otherRecorder->expect(Event::Services).error);
    const auto otherService = seen->services()->front();
    seen->discoverCharacteristics(std::vector<BluetoothUUID>{uuid(kSettingsUuid)}, otherService);
    ASSERT_FALSE(otherRecorder->expect(Event::Characteristics).error);
    otherSettings = otherService->characteristics()->front();
  }

  // Reads the settings and returns the event: a barrier behind everything asked before.
  Event readSettings() {
    peripheral->readValue(settingsChar);
    return recorder->expect(Event::Value);
  }

  MockBluez bus;
  std::string device, config, settings, stream, battery, level;
  dispatch::ThreadScheduler scheduler;
  std::shared_ptr<dispatch::Queue> queue = scheduler.makeSerialQueue("test.gatt");
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::shared_ptr<Central> central;
  std::shared_ptr<Peripheral> peripheral;
  std::shared_ptr<GattService> service;
  std::shared_ptr<GattCharacteristic> settingsChar, streamChar;
};

TEST_F(BluezGattTest, ConnectWaitsForResolvedServicesAndDiscoveryAnswersFromThem) {
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(peripheral->state(), PeripheralState::Disconnected);
  // The service is held still while the state is looked at: the link cannot come up yet.
  bus.pause();
  central->connect(peripheral);
  EXPECT_EQ(peripheral->state(), PeripheralState::Connecting);
  bus.resume();
  recorder->expect(Event::Connected);
  EXPECT_EQ(peripheral->state(), PeripheralState::Connected);
  EXPECT_EQ(bus.methodCalls(device, "Connect").size(), 1u);
  EXPECT_FALSE(peripheral->services()) << "nothing discovered yet";

  peripheral->discoverServices(std::nullopt);
  EXPECT_FALSE(recorder->expect(Event::Services).error);
  auto services = *peripheral->services();
  ASSERT_EQ(services.size(), 2u);
  std::vector<BluetoothUUID> uuids{services[0]->uuid(), services[1]->uuid()};
  EXPECT_EQ(uuids, (std::vector<BluetoothUUID>{uuid(kConfigService), BluetoothUUID::from16(0x180F)}));
  EXPECT_FALSE(services[1]->characteristics()) << "not discovered yet";

  // A filter keeps what it names; the objects of services seen before are kept.
  peripheral->discoverServices(std::vector<BluetoothUUID>{BluetoothUUID::from16(0x180F)});
  EXPECT_FALSE(recorder->expect(Event::Services).error);
  ASSERT_EQ(peripheral->services()->size(), 1u);
  EXPECT_EQ(peripheral->services()->front(), services[1]);

  peripheral->discoverCharacteristics(std::vector<BluetoothUUID>{BluetoothUUID::from16(0x2A19)}, services[1]);
  EXPECT_FALSE(recorder->expect(Event::Characteristics).error);
  ASSERT_EQ(services[1]->characteristics()->size(), 1u);
  const auto levelChar = services[1]->characteristics()->front();
  EXPECT_EQ(levelChar->properties(), kPropertyRead | kPropertyNotify | kPropertyIndicate | kPropertyBroadcast);
  EXPECT_EQ(levelChar->service(), services[1]);

  peripheral->discoverCharacteristics(std::nullopt, services[0]);
  EXPECT_FALSE(recorder->expect(Event::Characteristics).error);
  const auto chars = *services[0]->characteristics();
  ASSERT_EQ(chars.size(), 2u) << "the descriptor is no characteristic";
  EXPECT_EQ(chars[0]->uuid(), uuid(kSettingsUuid));
  EXPECT_EQ(chars[0]->properties(), kPropertyRead | kPropertyWrite | kPropertyNotify);
  EXPECT_EQ(chars[1]->properties(), kPropertyWriteWithoutResponse);

  auto disconnected = bus.watch("type='signal',path='" + device + "',member='PropertiesChanged'");
  central->cancelPeripheralConnection(peripheral);
  EXPECT_EQ(peripheral->state(), PeripheralState::Disconnected);
  auto gone = recorder->expect(Event::Disconnected);
  EXPECT_FALSE(gone.error) << "a disconnection asked for has no error";
  ASSERT_TRUE(disconnected->waitFor());
  EXPECT_EQ(bus.methodCalls(device, "Disconnect").size(), 1u);
  peripheral->discoverServices(std::nullopt);
  EXPECT_EQ(recorder->expect(Event::Services).error.value_or(Error()).code, gatt::kNotConnected);
  EXPECT_EQ(recorder->untaken(), 0u);
}

TEST_F(BluezGattTest, ReadsWritesAndNotificationsReachTheCharacteristicOnce) {
  ASSERT_NO_FATAL_FAILURE(connectAndDiscover());

  auto read = readSettings();
  EXPECT_FALSE(read.error);
  EXPECT_EQ(read.characteristic, settingsChar);
  EXPECT_EQ(read.value, (Bytes{1, 2, 3})) << "the value is set before the delegate hears";

  // Without response: sent as a command and never answered. The write with response after
  // it is answered once the service has taken both.
  peripheral->writeValue({0xAA, 0xBB}, streamChar, WriteType::WithoutResponse);
  peripheral->writeValue({0x10, 0x20}, settingsChar, WriteType::WithResponse);
  auto written = recorder->expect(Event::Written);
  EXPECT_FALSE(written.error);
  EXPECT_EQ(written.characteristic, settingsChar);
  const auto command = bus.methodCalls(stream, "WriteValue");
  ASSERT_EQ(command.size(), 1u);
  EXPECT_EQ(command[0][0].get<std::vector<std::uint8_t>>(), (std::vector<std::uint8_t>{0xAA, 0xBB}));
  EXPECT_EQ((command[0][1].get<std::map<std::string, sdbus::Variant>>().at("type").get<std::string>()), "command");
  const auto request = bus.methodCalls(settings, "WriteValue");
  ASSERT_EQ(request.size(), 1u);
  EXPECT_EQ((request[0][1].get<std::map<std::string, sdbus::Variant>>().at("type").get<std::string>()), "request");
  EXPECT_EQ(readSettings().value, (Bytes{0x10, 0x20}));

  // A value change before notifications are on is no notification.
  bus.notify(settings, {0x01});
  peripheral->setNotifyValue(true, settingsChar);
  auto on = recorder->expect(Event::Notifying);
  EXPECT_FALSE(on.error);
  EXPECT_TRUE(on.notifying);
  bus.notify(settings, {0x05, 0x06});
  auto note = recorder->expect(Event::Value);
  EXPECT_FALSE(note.error);
  EXPECT_EQ(note.value, (Bytes{0x05, 0x06}));
  EXPECT_EQ(bus.methodCalls(settings, "StartNotify").size(), 1u);

  peripheral->setNotifyValue(false, settingsChar);
  auto off = recorder->expect(Event::Notifying);
  EXPECT_FALSE(off.error);
  EXPECT_FALSE(off.notifying);
  bus.notify(settings, {0x07});
  EXPECT_EQ(readSettings().value, (Bytes{0x07})) << "a read, with what the mock kept";
  EXPECT_EQ(recorder->untaken(), 0u) << "each request answered once, nothing else";
}

// The service tells the value a read brought as a Value change just before it replies. A
// characteristic with notifications on answers the read once and takes no notification from
// it, whichever central of the process read it; notifications that come while a read is
// under way are still told, before the read's answer.
TEST_F(BluezGattTest, AReadOfANotifyingCharacteristicIsAnsweredOnce) {
  ASSERT_NO_FATAL_FAILURE(connectAndDiscover());
  peripheral->setNotifyValue(true, settingsChar);
  ASSERT_TRUE(recorder->expect(Event::Notifying).notifying);

  const auto read = readSettings();
  EXPECT_FALSE(read.error);
  EXPECT_EQ(read.value, (Bytes{1, 2, 3}));
  bus.notify(settings, {0x09});
  EXPECT_EQ(recorder->expect(Event::Value).value, (Bytes{0x09})) << "the read's value was told once, by the read";

  struct Case {
    const char* how;  // what happens in the service while the read is under way
    std::vector<Bytes> notifications;
    std::optional<Bytes> value;  // the read's answer, else it fails
  };
  const Case cases[] = {
      {"notify:0506", {{0x05, 0x06}}, Bytes{0x05, 0x06}},
      {"notify:0a;notify:0b", {{0x0A}, {0x0B}}, Bytes{0x0B}},
      {"notify:07;org.bluez.Error.Failed", {{0x07}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    bus.behave(settings, "ReadValue", c.how);
    peripheral->readValue(settingsChar);
    for (const auto& value : c.notifications) {
      const auto note = recorder->expect(Event::Value);
      EXPECT_FALSE(note.error);
      EXPECT_EQ(note.value, value);
    }
    const auto answer = recorder->expect(Event::Value);
    EXPECT_EQ(answer.error.has_value(), !c.value);
    if (c.value) {
      EXPECT_EQ(answer.value, *c.value);
    }
    bus.behave(settings, "ReadValue", "");
    bus.notify(settings, {0x01});
    EXPECT_EQ(recorder->expect(Event::Value).value, (Bytes{0x01})) << "nothing between the answer and this";
  }

  // Another central of the process, linked to the same device, reads the characteristic.
  auto otherRecorder = std::make_shared<Recorder>();
  std::shared_ptr<Central> other;
  std::shared_ptr<Peripheral> seen;
  std::shared_ptr<GattCharacteristic> otherSettings;
  ASSERT_NO_FATAL_FAILURE(linkAnotherCentral(otherRecorder, other, seen, otherSettings));
  seen->readValue(otherSettings);
  const auto otherRead = otherRecorder->expect(Event::Value);
  EXPECT_FALSE(otherRead.error);
  EXPECT_EQ(otherRead.value, (Bytes{0x01}));
  bus.notify(settings, {0x0C});
  EXPECT_EQ(recorder->expect(Event::Value).value, (Bytes{0x0C})) << "the other central's read is no notification here";
  EXPECT_EQ(recorder->untaken(), 0u);
  EXPECT_EQ(otherRecorder->untaken(), 0u);
}

// The service keeps one notification session per bus client, and the centrals of a process
// share one connection: the first central's StartNotify starts the session and only the
// last one's StopNotify ends it. One central turning notifications off (or going away)
// leaves the other's on; a stop without notifications on is no call the service refuses.
TEST_F(BluezGattTest, CentralsOfAProcessShareTheNotificationSessionOfACharacteristic) {
  ASSERT_NO_FATAL_FAILURE(connectAndDiscover());
  auto otherRecorder = std::make_shared<Recorder>();
  std::shared_ptr<Central> other;
  std::shared_ptr<Peripheral> seen;
  std::shared_ptr<GattCharacteristic> otherSettings;
  ASSERT_NO_FATAL_FAILURE(linkAnotherCentral(otherRecorder, other, seen, otherSettings));

  // A stop before any start: answered, nothing asked of the service.
  seen->setNotifyValue(false, otherSettings);
  const auto idle = otherRecorder->expect(Event::Notifying);
  EXPECT_FALSE(idle.error) << idle.error->localizedDescription;
  EXPECT_FALSE(idle.notifying);

  peripheral->setNotifyValue(true, settingsChar);
  ASSERT_TRUE(recorder->expect(Event::Notifying).notifying);
  seen->setNotifyValue(true, otherSettings);
  ASSERT_TRUE(otherRecorder->expect(Event::Notifying).notifying);
  bus.notify(settings, {0x01});
  EXPECT_EQ(recorder->expect(Event::Value).value, (Bytes{0x01}));
  EXPECT_EQ(otherRecorder->expect(Event::Value).value, (Bytes{0x01}));

  // The other central stops: the first still hears every notification.
  seen->setNotifyValue(false, otherSettings);
  const auto off = otherRecorder->expect(Event::Notifying);
  EXPECT_FALSE(off.error);
  EXPECT_FALSE(off.notifying);
  bus.notify(settings, {0x02});
  EXPECT_EQ(recorder->expect(Event::Value).value, (Bytes{0x02}));

  // The other central turns them on again and the first turns them off: the other hears.
  seen->setNotifyValue(true, otherSettings);
  ASSERT_TRUE(otherRecorder->expect(Event::Notifying).notifying);
  peripheral->setNotifyValue(false, settingsChar);
  EXPECT_FALSE(recorder->expect(Event::Notifying).notifying);
  bus.notify(settings, {0x03});
  EXPECT_EQ(otherRecorder->expect(Event::Value).value, (Bytes{0x03}));
  EXPECT_EQ(bus.methodCalls(settings, "StartNotify").size(), 1u);
  EXPECT_EQ(bus.methodCalls(settings, "StopNotify").size(), 0u);

  // The last user stops: the session ends.
  seen->setNotifyValue(false, otherSettings);
  const auto last = otherRecorder->expect(Event::Notifying);
  EXPECT_FALSE(last.error);
  EXPECT_EQ(bus.methodCalls(settings, "StopNotify").size(), 1u);
  EXPECT_EQ(recorder->untaken(), 0u);
  EXPECT_EQ(otherRecorder->untaken(), 0u);
}

// The mock keeps notify sessions as the service keeps them: one per bus client; a client's
// second start succeeds while its session is registered and is InProgress while it is not
// (it was started while the device was not connected, and is registered at the next
// connection); a refusal leaves no session; a client that leaves the bus takes its own.
TEST_F(BluezGattTest, TheMockKeepsANotifySessionPerBusClient) {
  auto a = sdbus::createSessionBusConnectionWithAddress(bus.address());
  auto b = sdbus::createSessionBusConnectionWithAddress(bus.address());
  auto call = [](sdbus::IConnection& c, const std::string& path, const char* interface, const char* method) {
    try {
      sdbus::createProxy(c, "org.bluez", path)->callMethod(method).onInterface(interface);
      return std::string("ok");
    } catch (const sdbus::Error& e) {
      return e.getName();
    }
  };
  const char* chrc = "org.bluez.GattCharacteristic1";
  auto notifying = [&] {
    return sdbus::createProxy(*b, "org.bluez", settings)->getProperty("Notifying").onInterface(chrc).get<bool>();
  };
  EXPECT_EQ(call(*a, settings, chrc, "StartNotify"), "ok") << "not connected: kept for the next connection";
  EXPECT_EQ(call(*a, settings, chrc, "StartNotify"), "org.bluez.Error.InProgress");
  EXPECT_FALSE(notifying());
  EXPECT_EQ(call(*a, device, "org.bluez.Device1", "Connect"), "ok");
  EXPECT_TRUE(notifying()) << "registered at the connection";
  EXPECT_EQ(call(*a, settings, chrc, "StartNotify"), "ok");

  bus.scriptNotify(settings, {{0ms, "att:0x03"}});
  EXPECT_EQ(call(*b, settings, chrc, "StartNotify"), "org.bluez.Error.NotPermitted");
  EXPECT_EQ(call(*b, settings, chrc, "StopNotify"), "org.bluez.Error.Failed") << "the refusal left no session";
  EXPECT_EQ(call(*b, settings, chrc, "StartNotify"), "ok");

  // Both sessions end (one client leaves, the other stops): the device stops notifying.
  auto changed = bus.watch("type='signal',path='" + settings + "',member='PropertiesChanged'");
  a.reset();
  EXPECT_EQ(call(*b, settings, chrc, "StopNotify"), "ok");
  ASSERT_TRUE(changed->waitFor());
  EXPECT_FALSE(notifying());
}

// The service keeps one session per bus client, so it has one answer for the centrals of a
// process: one that asks while the start is under way waits for that answer, and a refusal
// reaches it too. Nobody is left "on" without a session: the next request starts anew.
TEST_F(BluezGattTest, ACentralThatJoinsAStartUnderWayHearsItsRefusal) {
  ASSERT_NO_FATAL_FAILURE(connectAndDiscover());
  auto otherRecorder = std::make_shared<Recorder>();
  std::shared_ptr<Central> other;
  std::shared_ptr<Peripheral> seen;
  std::shared_ptr<GattCharacteristic> otherSettings;
  ASSERT_NO_FATAL_FAILURE(linkAnotherCentral(otherRecorder, other, seen, otherSettings));

  // The device refuses the first registration, late (the client characteristic
  // configuration cannot be written); it takes the next ones.
  bus.scriptNotify(settings, {{500ms, "att:0x03"}});
  peripheral->setNotifyValue(true, settingsChar);
  seen->setNotifyValue(true, otherSettings);
  for (auto* r : {recorder.get(), otherRecorder.get()}) {
    const auto refused = r->expect(Event::Notifying);
    ASSERT_TRUE(refused.error) << "told on without a session";
    EXPECT_EQ(refused.error->code, gatt::kReadNotPermitted);
    EXPECT_NE(refused.error->localizedDescription.find("org.bluez.Error.NotPermitted"), std::string::npos);
    EXPECT_FALSE(refused.notifying);
  }
  EXPECT_EQ(bus.methodCalls(settings, "StartNotify").size(), 1u) << "the second central waited on the first start";

  // Asked again, the session starts anew and both centrals hear the device.
  peripheral->setNotifyValue(true, settingsChar);
  const auto on = recorder->expect(Event::Notifying);
  EXPECT_FALSE(on.error);
  EXPECT_TRUE(on.notifying);
  seen->setNotifyValue(true, otherSettings);
  EXPECT_FALSE(otherRecorder->expect(Event::Notifying).error);
  EXPECT_EQ(bus.methodCalls(settings, "StartNotify").size(), 2u);
  bus.notify(settings, {0x0E});
  EXPECT_EQ(recorder->expect(Event::Value).value, (Bytes{0x0E}));
  EXPECT_EQ(otherRecorder->expect(Event::Value).value, (Bytes{0x0E}));

  // A stop asked while a start is under way follows its answer: on, then off.
  seen->setNotifyValue(false, otherSettings);
  EXPECT_FALSE(otherRecorder->expect(Event::Notifying).notifying);
  peripheral->setNotifyValue(false, settingsChar);
  EXPECT_FALSE(recorder->expect(Event::Notifying).notifying);
  bus.scriptNotify(settings, {{300ms, ""}});
  peripheral->setNotifyValue(true, settingsChar);
  peripheral->setNotifyValue(false, settingsChar);
  EXPECT_TRUE(recorder->expect(Event::Notifying).notifying);
  EXPECT_FALSE(recorder->expect(Event::Notifying).notifying);
  EXPECT_EQ(bus.methodCalls(settings, "StopNotify").size(), 2u);
  EXPECT_EQ(recorder->untaken(), 0u);
  EXPECT_EQ(otherRecorder->untaken(), 0u);
}

// The service's GATT cache decides what a disconnection leaves: kept (the default), the
// device's objects and their sessions stay; not kept (off, or on for paired devices only and
// the device is not paired, as beacons are not), the objects go with their sessions and come
// back under the same paths at the next connection. Either way notifications turned on after
// a reconnect start a session and reach the central.
TEST_F(BluezGattTest, NotificationsStartAgainAfterAReconnectWhateverTheServiceCaches) {
  struct Case {
    const char* cache;
    bool paired;
    bool cleared;  // the objects go at the disconnection
  };
  const Case cases[] = {{"no", false, true}, {"yes", false, true}, {"always", false, false}, {"yes", true, false}};
  ASSERT_NO_FATAL_FAILURE(connectAndDiscover());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cache) + (c.paired ? " paired" : ""));
    bus.gattCache(c.cache);
    bus.setPaired(device, c.paired);
    if (peripheral->state() != PeripheralState::Connected) {
      central->connect(peripheral);
      ASSERT_EQ(recorder->expect(Event::Connected).kind, Event::Connected);
    }
    const auto starts = bus.methodCalls(settings, "StartNotify").size();
    peripheral->setNotifyValue(true, settingsChar);
    ASSERT_FALSE(recorder->expect(Event::Notifying).error);
    bus.notify(settings, {0x01});
    EXPECT_EQ(recorder->expect(Event::Value).value, (Bytes{0x01}));

    auto removed = bus.watch("type='signal',member='InterfacesRemoved',arg0path='" + settings + "'");
    bus.dropLink(device);
    EXPECT_EQ(recorder->expect(Event::Disconnected).error.value_or(Error()).code, gatt::kConnectionLost);
    EXPECT_FALSE(settingsChar->isNotifying()) << "its notifications went with the link";
    EXPECT_EQ(removed->waitFor(1, c.cleared ? MockBluez::kBound : 0ms), c.cleared);

    central->connect(peripheral);
    ASSERT_EQ(recorder->expect(Event::Connected).kind, Event::Connected);
    peripheral->discoverServices(std::vector<BluetoothUUID>{uuid(kConfigService)});
    ASSERT_FALSE(recorder->expect(Event::Services).error);
    peripheral->discoverCharacteristics(std::nullopt, peripheral->services()->front());
    ASSERT_FALSE(recorder->expect(Event::Characteristics).error);
    ASSERT_EQ(peripheral->services()->front()->characteristics()->front(), settingsChar) << "the same path";
    peripheral->setNotifyValue(true, settingsChar);
    const auto on = recorder->expect(Event::Notifying);
    EXPECT_FALSE(on.error);
    EXPECT_TRUE(on.notifying);
    EXPECT_EQ(bus.methodCalls(settings, "StartNotify").size(), starts + 2) << "a session for each link";
    bus.notify(settings, {0x02});
    EXPECT_EQ(recorder->expect(Event::Value).value, (Bytes{0x02})) << "the device was asked to notify";
    peripheral->setNotifyValue(false, settingsChar);
    EXPECT_FALSE(recorder->expect(Event::Notifying).error);
  }
  EXPECT_EQ(recorder->untaken(), 0u);
}

// Another central of the process shares the bus connection: the link, its requests and
// notifications stay the first central's, and letting go of the other leaves them up.
TEST_F(BluezGattTest, ALinkStaysItsCentralsWhenAnotherCentralSharesTheConnection) {
  ASSERT_NO_FATAL_FAILURE(connectAndDiscover());
  auto otherRecorder = std::make_shared<Recorder>();
  auto other = bluezCentralMaker({.busAddress = bus.address()})(otherRecorder, scheduler.makeSerialQueue("test.other"));
  ASSERT_TRUE(otherRecorder->waitForState(CentralState::PoweredOn));
  other->scanForPeripherals({}, {});
  bus.updateProperties(device, "org.bluez.Device1", {{"RSSI", sdbus::Variant(std::int16_t{-55})}});
  auto seen = otherRecorder->waitForPeripheral();
  ASSERT_TRUE(seen);
  EXPECT_NE(seen, peripheral) << "each central has its own peripheral objects";
  EXPECT_EQ(seen->state(), PeripheralState::Disconnected);

  peripheral->setNotifyValue(true, settingsChar);
  EXPECT_FALSE(recorder->expect(Event::Notifying).error);
  bus.notify(settings, {0x09});
  EXPECT_EQ(recorder->expect(Event::Value).value, (Bytes{0x09}));
  EXPECT_EQ(readSettings().value, (Bytes{0x09}));

  other.reset();
  EXPECT_EQ(peripheral->state(), PeripheralState::Connected);
  EXPECT_EQ(readSettings().value, (Bytes{0x09})) << "the link is up after the other central went";
  EXPECT_TRUE(bus.methodCalls(device, "Disconnect").empty());
  EXPECT_EQ(recorder->untaken(), 0u);
  EXPECT_EQ(otherRecorder->untaken(), 0u) << "the other central heard nothing of the link";
}

TEST_F(BluezGattTest, ServiceErrorsBecomeAttributeErrorsAndTheLinkStays) {
  ASSERT_NO_FATAL_FAILURE(connectAndDiscover());
  struct Case {
    const char* method;
    const char* how;  // an error name, or an attribute error as the service's GATT client sends it
    std::int64_t code;
    const char* said;  // what the error's description must carry
  };
  const Case cases[] = {
      {"ReadValue", "org.bluez.Error.NotPermitted", gatt::kReadNotPermitted, "org.bluez.Error.NotPermitted"},
      {"WriteValue", "org.bluez.Error.NotPermitted", gatt::kWriteNotPermitted, "org.bluez.Error.NotPermitted"},
      {"WriteValue", "org.bluez.Error.InvalidValueLength", gatt::kInvalidAttributeValueLength,
       "org.bluez.Error.InvalidValueLength"},
      {"ReadValue", "org.bluez.Error.InvalidOffset", gatt::kInvalidOffset, "org.bluez.Error.InvalidOffset"},
      {"ReadValue", "org.bluez.Error.NotAuthorized", gatt::kInsufficientAuthorization, "org.bluez.Error.NotAuthorized"},
      {"StartNotify", "org.bluez.Error.NotSupported", gatt::kRequestNotSupported, "org.bluez.Error.NotSupported"},
      {"ReadValue", "org.bluez.Error.Failed", gatt::kUnlikelyError, "org.bluez.Error.Failed"},
      {"WriteValue", "org.bluez.Error.NotConnected", gatt::kNotConnected, "org.bluez.Error.NotConnected"},
      // What the service's GATT client really sends for the attribute protocol's errors.
      {"WriteValue", "att:0x0d", gatt::kInvalidAttributeValueLength, "Invalid Length"},
      {"ReadValue", "att:0x07", gatt::kInvalidOffset, "Invalid offset"},
      {"ReadValue", "att:0x02", gatt::kReadNotPermitted, "Read not permitted"},
      {"WriteValue", "att:0x03", gatt::kWriteNotPermitted, "Write not permitted"},
      {"ReadValue", "att:0x08", gatt::kInsufficientAuthorization, "org.bluez.Error.NotAuthorized"},
      {"StartNotify", "att:0x06", gatt::kRequestNotSupported, "org.bluez.Error.NotSupported"},
      {"ReadValue", "att:0x0e", gatt::kUnlikelyError, "ATT error: 0x0e"},
      // The same name for a request the service found malformed is no attribute error.
      {"WriteValue", "org.bluez.Error.InvalidArguments", gatt::kUnlikelyError, "org.bluez.Error.InvalidArguments"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.how);
    bus.behave(settings, c.method, c.how);
    const std::string method = c.method;
    Event::Kind kind = Event::Value;
    if (method == "ReadValue") {
      peripheral->readValue(settingsChar);
    } else if (method == "WriteValue") {
      peripheral->writeValue({1}, settingsChar, WriteType::WithResponse);
      kind = Event::Written;
    } else {
      peripheral->setNotifyValue(true, settingsChar);
      kind = Event::Notifying;
    }
    auto e = recorder->expect(kind);
    ASSERT_TRUE(e.error);
    EXPECT_EQ(e.error->domain, gatt::kErrorDomain);
    EXPECT_EQ(e.error->code, c.code);
    EXPECT_NE(e.error->localizedDescription.find(c.said), std::string::npos) << e.error->localizedDescription;
    bus.behave(settings, c.method, "");
  }
  EXPECT_FALSE(settingsChar->isNotifying());
  EXPECT_EQ(peripheral->state(), PeripheralState::Connected);
  EXPECT_FALSE(readSettings().error);
  EXPECT_EQ(recorder->untaken(), 0u);
}

TEST_F(BluezGattTest, ALinkLostMidRequestAnswersItOnceAndDisconnects) {
  struct Case {
    const char* how;
    bool write;
  };
  for (const auto& c : {Case{"drop-link", true}, Case{"remove-device", false}}) {
    SCOPED_TRACE(c.how);
    recorder = std::make_shared<Recorder>();
    ASSERT_NO_FATAL_FAILURE(connectAndDiscover());
    // The service reports the link gone, then answers the request (successfully): the
    // request is answered by the loss alone.
    bus.behave(settings, c.write ? "WriteValue" : "ReadValue", c.how);
    if (c.write) {
      peripheral->writeValue({9}, settingsChar, WriteType::WithResponse);
    } else {
      peripheral->readValue(settingsChar);
    }
    auto lost = recorder->expect(Event::Disconnected);
    ASSERT_TRUE(lost.error);
    EXPECT_EQ(lost.error->code, gatt::kConnectionLost);
    auto answer = recorder->expect(c.write ? Event::Written : Event::Value);
    ASSERT_TRUE(answer.error);
    EXPECT_EQ(answer.error->code, gatt::kConnectionLost);
    EXPECT_EQ(peripheral->state(), PeripheralState::Disconnected);

    // Later requests are not connected; the late reply changed nothing.
    peripheral->readValue(settingsChar);
    EXPECT_EQ(recorder->expect(Event::Value).error.value_or(Error()).code, gatt::kNotConnected);
    queue->sync([] {});
    EXPECT_EQ(recorder->untaken(), 0u);
    central.reset();
    if (std::string(c.how) == "drop-link") {
      // Reset the mock's device for the next case.
      bus.behave(settings, "WriteValue", "");
    }
  }
}

TEST_F(BluezGattTest, ARequestThatIsNeverAnsweredTimesOutOnce) {
  ASSERT_NO_FATAL_FAILURE(connectAndDiscover(500ms));
  bus.pause();
  peripheral->readValue(settingsChar);
  peripheral->writeValue({4}, settingsChar, WriteType::WithResponse);
  auto read = recorder->expect(Event::Value);
  auto write = recorder->expect(Event::Written);
  bus.resume();
  ASSERT_TRUE(read.error);
  EXPECT_EQ(read.error->code, gatt::kTimedOut);
  ASSERT_TRUE(write.error);
  EXPECT_EQ(write.error->code, gatt::kTimedOut);

  // The service answers the old requests now; only the new read is answered again.
  auto again = readSettings();
  EXPECT_FALSE(again.error);
  EXPECT_EQ(again.value, (Bytes{4})) << "the late write reached the service";
  queue->sync([] {});
  EXPECT_EQ(recorder->untaken(), 0u);
  EXPECT_EQ(peripheral->state(), PeripheralState::Connected);
}

TEST_F(BluezGattTest, FailedConnectsAreReportedOnce) {
  struct Case {
    const char* name;
    bool resolve;
    const char* connectError;
  };
  const Case cases[] = {
      {"the service refuses", true, "org.bluez.Error.Failed"},
      {"services never resolved", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recorder = std::make_shared<Recorder>();
    bus.makeGattDevice(device, c.resolve);
    bus.behave(device, "Connect", c.connectError);
    ASSERT_NO_FATAL_FAILURE(start(400ms));
    auto deviceChanges = bus.watch("type='signal',path='" + device + "',member='PropertiesChanged'");
    // The service is held still so that the first attempt is surely under way (not failed
    // already) when the second connect comes.
    bus.pause();
    central->connect(peripheral);
    central->connect(peripheral);  // ignored: already connecting
    bus.resume();
    auto failed = recorder->expect(Event::FailedToConnect);
    ASSERT_TRUE(failed.error);
    EXPECT_EQ(failed.error->code, gatt::kConnectionFailed);
    EXPECT_EQ(peripheral->state(), PeripheralState::Disconnected);
    if (!c.resolve) {
      // The half-made link is called off.
      ASSERT_TRUE(deviceChanges->waitFor(2)) << "connected, then disconnected";
      EXPECT_EQ(bus.methodCalls(device, "Disconnect").size(), 1u);
    }
    peripheral->readValue(nullptr);
    EXPECT_EQ(recorder->expect(Event::Value).error.value_or(Error()).code, gatt::kNotConnected);
    EXPECT_EQ(recorder->untaken(), 0u);
    central.reset();
  }
}

TEST_F(BluezGattTest, PowerOffDropsTheLink) {
  ASSERT_NO_FATAL_FAILURE(connectAndDiscover());
  bus.setPowered(kAdapter, false);
  ASSERT_TRUE(recorder->waitForState(CentralState::PoweredOff));
  auto lost = recorder->expect(Event::Disconnected);
  ASSERT_TRUE(lost.error);
  EXPECT_EQ(lost.error->code, gatt::kConnectionLost);
  EXPECT_EQ(peripheral->state(), PeripheralState::Disconnected);
  central->connect(peripheral);
  EXPECT_EQ(peripheral->state(), PeripheralState::Disconnected) << "no connect while off";
}

TEST_F(BluezGattTest, ReleasingTheCentralDisconnectsTheDevicesOfItsLinksAndAttempts) {
  // The settings beacon is connected; a second device is still connecting (its services
  // never resolve) when the central goes.
  const std::string other = bus.addDevice("hci0", "C0:FF:EE:00:01:02", "Gate 8");
  bus.makeGattDevice(other, false);
  ASSERT_NO_FATAL_FAILURE(connectAndDiscover());
  auto discovering = bus.watch("type='signal',path='" + kAdapter + "',member='PropertiesChanged'");
  central->scanForPeripherals({}, {});
  ASSERT_TRUE(discovering->waitFor());
  bus.updateProperties(other, "org.bluez.Device1", {{"RSSI", sdbus::Variant(std::int16_t{-70})}});
  const auto connecting = recorder->waitForPeripheralOtherThan(peripheral);
  ASSERT_TRUE(connecting) << "the second device was never heard";
  central->stopScan();
  auto attempt = bus.watch("type='signal',path='" + other + "',member='PropertiesChanged'");
  central->connect(connecting);
  ASSERT_TRUE(attempt->waitFor()) << "the second device connected, its services unresolved";
  ASSERT_EQ(connecting->state(), PeripheralState::Connecting);

  auto settled = bus.watch("type='signal',path='" + device + "',member='PropertiesChanged'");
  auto released = bus.watch("type='signal',path='" + other + "',member='PropertiesChanged'");
  central.reset();
  ASSERT_TRUE(settled->waitFor()) << "the connected device is told to disconnect";
  ASSERT_TRUE(released->waitFor()) << "so is the one still connecting";
  EXPECT_EQ(bus.methodCalls(device, "Disconnect").size(), 1u);
  EXPECT_EQ(bus.methodCalls(other, "Disconnect").size(), 1u);
  queue->sync([] {});
  EXPECT_EQ(recorder->untaken(), 0u) << "the released central's delegate hears nothing";
  EXPECT_EQ(peripheral->state(), PeripheralState::Disconnected);
  EXPECT_EQ(connecting->state(), PeripheralState::Disconnected);
}

TEST_F(BluezGattTest, ReleasingTheCentralOrTheDelegateMidRequestIsQuiet) {
  ASSERT_NO_FATAL_FAILURE(connectAndDiscover());
  bus.pause();
  peripheral->readValue(settingsChar);
  peripheral->setNotifyValue(true, settingsChar);
  central.reset();  // joins its bus thread; the pending requests go with it
  bus.resume();
  EXPECT_EQ(peripheral->state(), PeripheralState::Disconnected);
  queue->sync([] {});
  EXPECT_EQ(recorder->untaken(), 0u) << "nothing after the release";

  // The peripheral outlives its central: requests are answered "not connected".
  peripheral->readValue(settingsChar);
  EXPECT_EQ(recorder->expect(Event::Value).error.value_or(Error()).code, gatt::kNotConnected);

  // A delegate released while its answer is on the way hears nothing, and nothing breaks.
  recorder = std::make_shared<Recorder>();
  ASSERT_NO_FATAL_FAILURE(connectAndDiscover());
  peripheral->readValue(settingsChar);
  peripheral->setDelegate(std::weak_ptr<PeripheralDelegate>());
  recorder.reset();
  queue->sync([] {});
}

// A simulated beacon's GATT server served through the mock: the central's requests reach the
// server, its answers (and refusals) and notifications come back as the service's.
TEST(BluezGattBridge, ASimulatedServerAnswersTheCentralThroughTheService) {
  MockBluez bus;
  bus.addAdapter("hci0");
  const auto device = bus.addDevice("hci0", kAddress, "Beacon");
  bus.makeGattDevice(device);
  auto beaconScheduler = std::make_shared<dispatch::ThreadScheduler>();
  const std::vector<sim::SimGattServer::Service> services{
      {uuid(kConfigService), {{uuid(kSettingsUuid), kPropertyRead | kPropertyWrite | kPropertyNotify, {1, 2, 3}}}}};
  auto server = sim::SimGattServer::create(dispatch::Timeline::create(beaconScheduler, "beacon"), services);
  // The beacon takes each write as its value and notifies it back reversed.
  server->setWriteHandler(uuid(kSettingsUuid), [](sim::SimGattServer& s, const Bytes& value) {
    s.notify(uuid(kSettingsUuid), Bytes(value.rbegin(), value.rend()));
  });
  testing::MockGattBridge bridge(bus, device, server, services);

  dispatch::ThreadScheduler scheduler;
  auto queue = scheduler.makeSerialQueue("test.bridge");
  auto recorder = std::make_shared<Recorder>();
  auto central = bluezCentralMaker({.busAddress = bus.address()})(recorder, queue);
  ASSERT_TRUE(recorder->waitForState(CentralState::PoweredOn));
  central->scanForPeripherals({}, {});
  bus.updateProperties(device, "org.bluez.Device1", {{"RSSI", sdbus::Variant(std::int16_t{-60})}});
  auto peripheral = recorder->waitForPeripheral();
  ASSERT_TRUE(peripheral);
  central->stopScan();
  peripheral->setDelegate(recorder);
  central->connect(peripheral);
  ASSERT_EQ(recorder->expect(Event::Connected).kind, Event::Connected);
  peripheral->discoverServices(std::nullopt);
  ASSERT_FALSE(recorder->expect(Event::Services).error);
  ASSERT_EQ(peripheral->services()->size(), 1u);
  const auto service = peripheral->services()->front();
  peripheral->discoverCharacteristics(std::nullopt, service);
  ASSERT_FALSE(recorder->expect(Event::Characteristics).error);
  ASSERT_EQ(service->characteristics()->size(), 1u);
  const auto settings = service->characteristics()->front();
  EXPECT_EQ(settings->properties(), kPropertyRead | kPropertyWrite | kPropertyNotify);

  peripheral->readValue(settings);
  EXPECT_EQ(recorder->expect(Event::Value).value, (Bytes{1, 2, 3}));
  peripheral->setNotifyValue(true, settings);
  EXPECT_TRUE(recorder->expect(Event::Notifying).notifying);
  EXPECT_TRUE(server->isNotifying(uuid(kSettingsUuid)));

  peripheral->writeValue({7, 8, 9}, settings, WriteType::WithResponse);
  EXPECT_FALSE(recorder->expect(Event::Written).error);
  auto note = recorder->expect(Event::Value);
  EXPECT_FALSE(note.error);
  EXPECT_EQ(note.value, (Bytes{9, 8, 7})) << "the beacon's notification, after the write's answer";

  // The server refuses a write with response of more than 20 bytes (attribute error 13).
  peripheral->writeValue(Bytes(21, 0x55), settings, WriteType::WithResponse);
  auto refused = recorder->expect(Event::Written);
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->code, gatt::kInvalidAttributeValueLength);
  EXPECT_EQ(server->writes(uuid(kSettingsUuid)), std::vector<Bytes>{(Bytes{7, 8, 9})});
  queue->sync([] {});
  EXPECT_EQ(recorder->untaken(), 0u);
}

}  // namespace
}  // namespace velmora::platform::bluetooth::bluez
