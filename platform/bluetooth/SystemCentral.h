#pragma once

#include <optional>
#include <string>

#include "platform/bluetooth/Central.h"

namespace velmora::platform::bluetooth {

// The maker of centrals on this host's own Bluetooth. Each central it makes is, on Linux,
// one on the BlueZ service of the system bus (see bluez/BluezCentral.h) when the build has
// that backend and the bus can be reached as the central is made; otherwise one that
// reports unsupported. A central on the bus follows the service as it comes and goes: it
// is Unsupported (told at once when the service is not there as it is made) until the
// service lists a usable adapter. Making a central asks the system bus and blocks for at
// most a few seconds; making the maker does not.
CentralMaker systemCentralMaker();

// The same on a chosen bus (a D-Bus address; nullopt: the system bus) and adapter (by name,
// "hci1"; nullopt: the first one the service lists).
CentralMaker systemCentralMaker(std::optional<std::string> busAddress, std::optional<std::string> adapter);

// True when this build has the BlueZ backend and the bus (nullopt: the system bus) can be
// reached, with or without the Bluetooth service on it.
bool systemBusReachable(const std::optional<std::string>& busAddress = std::nullopt);

// True when this build has the BlueZ backend and the bus (nullopt: the system bus) has the
// Bluetooth service, or starts it on demand. Blocks for at most a few seconds.
bool systemBluetoothServiceAvailable(const std::optional<std::string>& busAddress = std::nullopt);

}  // namespace velmora::platform::bluetooth
