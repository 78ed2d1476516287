#include "platform/bluetooth/bluez/MockGattBridge.h"

#include <fmt/format.h>

#include <cctype>
#include <mutex>
#include <stdexcept>

#include "platform/bluetooth/GattCharacteristic.h"
#include "platform/bluetooth/bluez/MockBluez.h"
#include "platform/core/AsciiText.h"

namespace velmora::platform::bluetooth::bluez::testing {

namespace {

std::vector<std::string> flagsOf(std::uint32_t properties) {
  static const std::pair<std::uint32_t, const char*> kFlags[] = {
      {kPropertyBroadcast, "broadcast"},
      {kPropertyRead, "read"},
      {kPropertyWriteWithoutResponse, "write-without-response"},
      {kPropertyWrite, "write"},
      {kPropertyNotify, "notify"},
      {kPropertyIndicate, "indicate"},
  };
  std::vector<std::string> flags;
  for (const auto& [bit, name] : kFlags) {
    if (properties & bit) flags.emplace_back(name);
  }
  return flags;
}

// A UUID as the service writes it: the full form, in lower case.
std::string serviceText(const BluetoothUUID& uuid) {
  return asciiLowercased(uuid.uuid().string());
}

// How the service answers for an error of the beacon: an attribute-protocol error as the
// service's GATT client reports it (the mock's "att:0xNN"), anything else as Failed.
std::string errorName(const Error& error) {
  if (error.code > 0 && error.code <= 0xFF) return fmt::format("att:0x{:02x}", error.code);
  return "org.bluez.Error.Failed";
}

}  // namespace

// The calls back to the mock (answers and notifications), from the server's timeline or
// from inside a request: one connection, one caller at a time. Closed with the bridge, so
// that a reply the server delivers later goes nowhere.
struct MockGattBridge::Outbox {
  explicit Outbox(const std::string& address)
      : connection(sdbus::createSessionBusConnectionWithAddress(address)),
        mock(sdbus::createProxy(*connection, "org.bluez", "/")) {}

  void answer(std::uint64_t id, const std::string& error, const Bytes& value) {
    std::lock_guard lock(mutex);
    if (closed) return;
    try {
      mock->callMethod("Answer").onInterface("org.bluez.Mock").withArguments(id, error, value);
    } catch (const sdbus::Error&) {
      // The mock has gone: the central times the request out.
    }
  }

  void notify(const std::string& path, const Bytes& value) {
    std::lock_guard lock(mutex);
    if (closed || path.empty()) return;
    try {
      mock->callMethod("Notify").onInterface("org.bluez.Mock").withArguments(sdbus::ObjectPath(path), value);
    } catch (const sdbus::Error&) {
    }
  }

  void dropLink(const std::string& device) {
    std::lock_guard lock(mutex);
    if (closed) return;
    try {
      mock->callMethod("DropLink").onInterface("org.bluez.Mock").withArguments(sdbus::ObjectPath(device));
    } catch (const sdbus::Error&) {
    }
  }

  void close() {
    std::lock_guard lock(mutex);
    closed = true;
    mock.reset();
    connection.reset();
  }

  std::mutex mutex;
  bool closed = false;
  std::unique_ptr<sdbus::IConnection> connection;
  std::unique_ptr<sdbus::IProxy> mock;
};

MockGattBridge::MockGattBridge(MockBluez& bus, const std::string& devicePath, std::shared_ptr<sim::SimGattServer> server,
                               const std::vector<sim::SimGattServer::Service>& services)
    : device_(devicePath), server_(std::move(server)), outbox_(std::make_shared<Outbox>(bus.address())) {
  // Handles are numbered as the service numbers a device's attributes: one for each
  // service and each characteristic, in order.
  int handle = 1;
  std::map<BluetoothUUID, std::string> paths;
  for (const auto& service : services) {
    const auto servicePath =
        bus.addGattService(devicePath, fmt::format("service{:04x}", handle++), serviceText(service.uuid));
    for (const auto& c : service.characteristics) {
      const auto path = bus.addGattCharacteristic(servicePath, fmt::format("char{:04x}", handle++), serviceText(c.uuid),
                                                  flagsOf(c.properties), c.value);
      bus.bridgeCharacteristic(path);
      uuids_.emplace(path, c.uuid);
      paths.emplace(c.uuid, path);
    }
  }
  server_->attach([outbox = outbox_, paths](const BluetoothUUID& uuid, const Bytes& value) {
    const auto it = paths.find(uuid);
    outbox->notify(it == paths.end() ? std::string() : it->second, value);
  });

  listener_ = sdbus::createSessionBusConnectionWithAddress(bus.address());
  match_ = listener_->addMatch("type='signal',interface='org.bluez.Mock',member='GattRequest'", [this](sdbus::Message& m) {
    std::uint64_t id = 0;
    sdbus::ObjectPath path;
    std::string method, writeType;
    std::vector<std::uint8_t> value;
    m >> id >> path >> method >> value >> writeType;
    request(id, path, method, Bytes(value.begin(), value.end()), writeType);
  });
  listener_->enterEventLoopAsync();
}

MockGattBridge::~MockGattBridge() {
  listener_->leaveEventLoop();
  match_.reset();
  listener_.reset();
  server_->detach();
  outbox_->close();
}

void MockGattBridge::dropLink() { outbox_->dropLink(device_); }

std::string MockGattBridge::characteristicPath(const BluetoothUUID& uuid) const {
  for (const auto& [path, u] : uuids_) {
    if (u == uuid) return path;
  }
  return {};
}

void MockGattBridge::request(std::uint64_t id, const std::string& path, const std::string& method, const Bytes& value,
                             const std::string& writeType) {
  const auto it = uuids_.find(path);
  if (it == uuids_.end()) return;  // another device's
  const BluetoothUUID uuid = it->second;
  auto reply = [outbox = outbox_, id](const sim::SimGattServer::Reply& r) {
    outbox->answer(id, r.error ? errorName(*r.error) : std::string(), r.value);
  };
  if (method == "ReadValue") {
    server_->read(uuid, reply);
  } else if (method == "WriteValue") {
    server_->write(uuid, value, writeType != "command", reply);
  } else if (method == "StartNotify" || method == "StopNotify") {
    server_->setNotify(uuid, method == "StartNotify", reply);
  }
}

}  // namespace velmora::platform::bluetooth::bluez::testing
