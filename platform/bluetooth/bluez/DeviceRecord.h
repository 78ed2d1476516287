#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sdbus-c++/Message.h>
#include <sdbus-c++/Types.h>

#include "platform/bluetooth/AdvertisementData.h"
#include "platform/core/Uuid.h"

namespace velmora::platform::bluetooth::bluez {

// What the bus has said so far about one remote device (an org.bluez.Device1 object):
// its properties accumulate from the object's appearance and each change of them.
//
// The service keeps each advertised property until a frame that carries it replaces it,
// and tells a change with the properties that frame changed: a beacon that sends iBeacon
// and Eddystone frames from one address is heard as one signal with the RSSI and the
// ManufacturerData, the next with the RSSI and the ServiceData. With duplicate data asked
// for in the discovery filter (as the central does) the service replaces a frame's
// manufacturer and service data even when they are the same, so each frame's signal
// carries them (adapter.c, btd_adapter_update_found_device; device.c,
// device_set_manufacturer_data and device_set_service_data); the signal strength is told
// when it changed, and the name, transmit power and service UUIDs only when they changed
// or were new.
class DeviceRecord {
 public:
  using Properties = std::map<std::string, sdbus::Variant>;

  DeviceRecord(std::string path, Uuid identifier) : path_(std::move(path)), identifier_(identifier) {}

  // Takes in the properties given (a property of an unexpected type is ignored). True
  // when they carry news of an advertisement: a received signal strength or advertised
  // content (manufacturer or service data, service UUIDs, name, transmit power).
  bool apply(const Properties& changed);
  // Forgets the properties named (the device no longer reports them).
  void invalidate(const std::vector<std::string>& names);

  // Takes in the rest of a PropertiesChanged signal of the device, the interface name read
  // already: the changed properties and the names of those invalidated. The properties an
  // advertisement changes are read straight from the message (not through a variant copy
  // of each); the others as by apply().
  struct Change {
    bool advertised = false;        // news of an advertisement, as apply() tells
    bool connectedChanged = false;  // the Connected property was among the changes
  };
  Change applySignal(sdbus::Message& signal);

  const std::string& path() const { return path_; }
  const Uuid& identifier() const { return identifier_; }
  // A record read before its adapter was known gets its identifier once it is.
  void setIdentifier(const Uuid& identifier) { identifier_ = identifier; }
  const std::optional<std::string>& address() const { return address_; }
  // The advertised name, else a host-given alias that is not the address in disguise.
  std::optional<std::string> name() const;
  std::optional<int> rssi() const { return rssi_; }
  bool connected() const { return connected_; }
  bool servicesResolved() const { return servicesResolved_; }

  // The advertisement the latest news of one carried: the manufacturer data, service data
  // and service UUIDs of that frame, never those of another kind of frame heard before.
  // The manufacturer data is the entry that changed last (the lowest company identifier
  // when none changed), with the company's two bytes first, least significant first. The
  // service UUIDs are those the frame added, and the known ones it has service data for.
  // News of the signal strength alone (or of the name or transmit power) is the latest
  // frame again: the service tells an unchanged frame that way when duplicate data is not
  // on. The name and transmit power are the device's latest.
  AdvertisementData advertisement() const;

 private:
  // What one change carried of the properties that make a frame.
  struct Carried {
    bool manufacturer = false;
    bool serviceData = false;
    bool uuids = false;
    std::vector<BluetoothUUID> newUuids;
  };
  bool take(const Properties& changed, Carried& carried);
  void takeManufacturerData(std::map<std::uint16_t, std::vector<std::uint8_t>> data);
  // The change is complete: what it carried of a frame becomes the latest frame.
  void closeFrame(const Carried& carried);

  const std::string path_;
  Uuid identifier_;
  std::optional<std::string> address_;
  std::optional<std::string> name_;
  std::optional<std::string> alias_;
  std::optional<int> rssi_;
  std::optional<int> txPower_;
  std::map<std::uint16_t, std::vector<std::uint8_t>> manufacturer_;
  std::optional<std::uint16_t> latestCompany_;
  std::vector<std::pair<BluetoothUUID, std::vector<std::uint8_t>>> serviceData_;
  std::vector<BluetoothUUID> uuids_;
  // The latest frame: the company of its manufacturer data (none: it had none), whether it
  // had the service data held, and its service UUIDs.
  std::optional<std::uint16_t> frameCompany_;
  bool frameServiceData_ = false;
  std::vector<BluetoothUUID> frameUuids_;
  bool connected_ = false;
  bool servicesResolved_ = false;
};

}  // namespace velmora::platform::bluetooth::bluez
