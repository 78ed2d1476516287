#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/bluetooth/BluetoothUUID.h"
#include "platform/bluetooth/Central.h"
#include "platform/bluetooth/bluez/DeviceRecord.h"
#include "platform/bluetooth/bluez/HeardAdvertisement.h"
#include "platform/core/Uuid.h"

namespace velmora::platform::bluetooth::bluez {

// What the shared bus tells each central on it, on the bus thread.
class BusClient {
 public:
  virtual ~BusClient() = default;
  // The state of the service and the adapter: told at once to a central that joins once
  // the service has answered, and on each change.
  virtual void busState(CentralState state) = 0;
  // Whether the central scans, and with which services filter (empty: every advertisement).
  virtual bool scanWish(std::vector<BluetoothUUID>& filter) const = 0;
  // A device appeared on the bus (again).
  virtual void deviceAppeared(const Uuid& id) = 0;
  // An advertisement of a device, parsed once for every central.
  virtual void heard(const HeardAdvertisement& heard) = 0;
  // Time to hand what was heard to the central's queue.
  virtual void handOver() = 0;
  // Some property of the device changed; `dropped`: its link went down.
  virtual void deviceChanged(const DeviceRecord& record, bool dropped) = 0;
  virtual void deviceRemoved(const Uuid& id) = 0;
  // The bus stops using its adapter (it went away, or powered off while another is on):
  // the central's links on it end; `listed`: the adapter is still there to be asked to
  // disconnect them.
  virtual void leavingAdapter(bool listed) = 0;
  virtual void characteristicChanged(const std::string& path, const std::vector<std::uint8_t>& value) = 0;
};

}  // namespace velmora::platform::bluetooth::bluez
