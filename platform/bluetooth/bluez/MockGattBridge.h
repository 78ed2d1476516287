#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

#include "platform/bluetooth/BluetoothUUID.h"
#include "platform/sim/SimGattServer.h"

namespace velmora::platform::bluetooth::bluez::testing {

class MockBluez;

// A simulated beacon's GATT server (platform/sim/SimGattServer.h) served through the mock
// Bluetooth service: its services and characteristics are exported under a GATT device of
// the mock, and the characteristics' reads, writes and notification switches are answered
// by the server, its notifications sent as changes of the characteristic's Value. What
// the beacon does (its login, its settings sinks) is whatever is installed on the server,
// as on the simulated radio; the mock only carries the calls.
//
// The bridge listens on a connection of its own, served by a thread of its own; it answers
// on another, from the server's timeline. Errors of the server's replies go back as the
// service's GATT client reports attribute errors (13 as InvalidArguments "Invalid Length",
// 2 and 3 NotPermitted, 6 NotSupported, 8 NotAuthorized, ...; anything else Failed).
// Requests still unanswered when the bridge goes are left to the central's timeout.
class MockGattBridge {
 public:
  // The device must be a GATT device of the mock (MockBluez::makeGattDevice). The services
  // are those the server was made with, exported in that order.
  MockGattBridge(MockBluez& bus, const std::string& devicePath, std::shared_ptr<sim::SimGattServer> server,
                 const std::vector<sim::SimGattServer::Service>& services);
  ~MockGattBridge();
  MockGattBridge(const MockGattBridge&) = delete;
  MockGattBridge& operator=(const MockGattBridge&) = delete;

  // The beacon drops the link (the device's Connected becomes false), as when it moves out
  // of range. May be called from the server's handlers.
  void dropLink();

  // The characteristic's object path on the mock; empty when the server has none.
  std::string characteristicPath(const BluetoothUUID& uuid) const;

 private:
  struct Outbox;
  void request(std::uint64_t id, const std::string& path, const std::string& method, const Bytes& value,
               const std::string& writeType);

  const std::string device_;
  const std::shared_ptr<sim::SimGattServer> server_;
  std::map<std::string, BluetoothUUID> uuids_;  // by object path
  std::shared_ptr<Outbox> outbox_;
  std::unique_ptr<sdbus::IConnection> listener_;
  sdbus::Slot match_;
};

}  // namespace velmora::platform::bluetooth::bluez::testing
