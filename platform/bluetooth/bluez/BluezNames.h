#pragma once

#include <map>
#include <string>
#include <string_view>

#include <sdbus-c++/Types.h>

namespace velmora::platform::bluetooth::bluez {

// The names the BlueZ backend meets on the bus, and its log category.
inline constexpr std::string_view kCategory = "bluetooth.bluez";
// Never destroyed: a bus thread of a central the host keeps to the end may still read them
// while the process's exit handlers run.
inline const std::string& kService = *new std::string("org.bluez");
inline const std::string& kAdapterInterface = *new std::string("org.bluez.Adapter1");
inline const std::string& kDeviceInterface = *new std::string("org.bluez.Device1");
inline const std::string& kObjectManagerInterface = *new std::string("org.freedesktop.DBus.ObjectManager");
inline const std::string& kGattServiceInterface = *new std::string("org.bluez.GattService1");
inline const std::string& kGattCharacteristicInterface = *new std::string("org.bluez.GattCharacteristic1");
inline const std::string& kGattDescriptorInterface = *new std::string("org.bluez.GattDescriptor1");
inline const std::string& kMonitorManagerInterface = *new std::string("org.bluez.AdvertisementMonitorManager1");
inline const std::string& kMonitorInterface = *new std::string("org.bluez.AdvertisementMonitor1");

using Properties = std::map<std::string, sdbus::Variant>;
using Interfaces = std::map<std::string, Properties>;
using ManagedObjects = std::map<sdbus::ObjectPath, Interfaces>;

}  // namespace velmora::platform::bluetooth::bluez
