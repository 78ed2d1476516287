#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/bluetooth/BluetoothUUID.h"
#include "platform/bluetooth/bluez/BluezNames.h"

namespace velmora::platform::bluetooth::bluez {

// One GATT object the service lists under a device: a service, a characteristic of one, or
// a descriptor of a characteristic (kept track of, but not shown: the seam has none).
struct GattObject {
  enum class Kind { Service, Characteristic, Descriptor };
  Kind kind = Kind::Service;
  BluetoothUUID uuid;
  std::string parent;  // the device, service or characteristic it belongs to
  bool primary = true;
  std::uint32_t properties = 0;
};

// The object at the path as its properties describe it (its parent under parentKey), or
// nullopt when they name no valid UUID.
std::optional<GattObject> gattObject(const std::string& path, GattObject::Kind kind, const Properties& properties,
                                     const char* parentKey);

}  // namespace velmora::platform::bluetooth::bluez
