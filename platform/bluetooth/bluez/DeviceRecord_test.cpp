/*
 * Feeds DeviceRecord property changes step by step, each step being a changed-property map plus
 * invalidated names, and checks two things. First, a record reading a real PropertiesChanged
 * message through applySignal ends where one fed the same step through apply and invalidate ends.
 * Second, advertisement() reports only what the latest change carried, while the name and transmit
 * power given once stay. Each case and step is marked with SCOPED_TRACE so a failure names where
 * it happened.
 */
#include "platform/bluetooth/bluez/DeviceRecord.h"

#include <gtest/gtest.h>

#include <sdbus-c++/sdbus-c++.h>

#include "platform/bluetooth/bluez/MockBluez.h"

namespace velmora::platform::bluetooth::bluez {
namespace {

using Properties = DeviceRecord::Properties;
using testing::MockBluez;

// The map's values are variants, so a test can put a value that is not bytes inside an entry, as
// the unexpected-types case does with a string.
sdbus::Variant makerData(std::map<std::uint16_t, sdbus::Variant> entries) { return sdbus::Variant(std::move(entries)); }
// A byte vector in a variant has the ay signature the record reads manufacturer and service data
// entries as.
sdbus::Variant bytes(std::vector<std::uint8_t> b) { return sdbus::Variant(std::move(b)); }

// One signal's worth of input; the same Step feeds both the unpacked path and the message path, so
// any difference comes from how each is read.
struct Step {
  Properties changed;
  std::vector<std::string> invalidated;
};

// A record fed the signal itself must end where one fed the unpacked properties does, step
// by step: the same advertisement, signal, name and link state, and the same news.
TEST(DeviceRecordTest, ASignalReadInPlaceGivesWhatItsUnpackedPropertiesGive) {
  // Only the private dbus-daemon runs: a connection is needed to create signal messages, but no
  // org.bluez service is.
  MockBluez bus({.startService = false});
  auto connection = sdbus::createSessionBusConnectionWithAddress(bus.address());
  // The object serves only to create signals; the record never reads its path.
  auto object = sdbus::createObject(*connection, "/org/bluez/hci0/dev_C0_FF_EE_00_00_01");

  // Only agreement between the two records is checked here, not values. In the two-makers case,
  // the second step changes only 0x0059's bytes (2 to 3) and the third drops 0x0059 and changes
  // 0x004C. The unexpected-types case sends RSSI as int32 rather than int16, TxPower as a string,
  // a non-byte manufacturer entry, then ManufacturerData that is not a map. Both reading paths
  // must ignore these alike.
  const std::vector<std::pair<std::string, std::vector<Step>>> cases{
      {"signal strength alone", {{{{"RSSI", sdbus::Variant(std::int16_t{-61})}}, {}}}},
      {"an iBeacon frame with its signal",
       {{{{"RSSI", sdbus::Variant(std::int16_t{-70})},
          {"ManufacturerData", makerData({{0x004C, bytes({0x02, 0x15, 1, 2, 3})}})}},
         {}}}},
      {"the latest of two makers' entries",
       {{{{"ManufacturerData", makerData({{0x004C, bytes({1}), }, {0x0059, bytes({2})}})}}, {}},
        {{{"ManufacturerData", makerData({{0x004C, bytes({1})}, {0x0059, bytes({3})}})}}, {}},
        {{{"ManufacturerData", makerData({{0x004C, bytes({4})}})}}, {}}}},
      {"properties of unexpected types",
       {{{{"RSSI", sdbus::Variant(std::int32_t{-50})},
          {"TxPower", sdbus::Variant(std::string("high"))},
          {"ManufacturerData", makerData({{0x004C, sdbus::Variant(std::string("not bytes"))}})}},
         {}},
        {{{"ManufacturerData", sdbus::Variant(std::string("not a map"))}}, {}}}},
      {"the rest of what a device says, then some of it invalidated",
       {{{{"Address", sdbus::Variant(std::string("C0:FF:EE:00:00:01"))},
          {"Alias", sdbus::Variant(std::string("C0-FF-EE-00-00-01"))},
          {"TxPower", sdbus::Variant(std::int16_t{4})},
          {"UUIDs", sdbus::Variant(std::vector<std::string>{"0000feaa-0000-1000-8000-00805f9b34fb"})},
          {"ServiceData", sdbus::Variant(std::map<std::string, sdbus::Variant>{
                              {"0000feaa-0000-1000-8000-00805f9b34fb", bytes({0x10, 0x20})}})},
          {"Connected", sdbus::Variant(true)},
          {"ServicesResolved", sdbus::Variant(true)}},
         {}},
        {{{"Name", sdbus::Variant(std::string("Lane 3"))}, {"RSSI", sdbus::Variant(std::int16_t{-40})}}, {}},
        {{{"Connected", sdbus::Variant(false)}}, {"RSSI", "Name", "ManufacturerData", "UUIDs"}},
        {{}, {"TxPower", "ServiceData", "Alias"}}}},
      {"frames of two kinds, then the signal strength alone",
       {{{{"RSSI", sdbus::Variant(std::int16_t{-60})}, {"ManufacturerData", makerData({{0x004C, bytes({1})}})}}, {}},
        {{{"RSSI", sdbus::Variant(std::int16_t{-75})},
          {"UUIDs", sdbus::Variant(std::vector<std::string>{"0000feaa-0000-1000-8000-00805f9b34fb"})},
          {"ServiceData", sdbus::Variant(std::map<std::string, sdbus::Variant>{
                              {"0000feaa-0000-1000-8000-00805f9b34fb", bytes({0x00})}})}},
         {}},
        {{{"RSSI", sdbus::Variant(std::int16_t{-61})}}, {}}}},
  };
  for (const auto& [name, steps] : cases) {
    SCOPED_TRACE(name);
    // Both records get the same path and identifier, so only what they are fed can set them apart.
    const Uuid id = Uuid::random();
    DeviceRecord unpacked("/dev", id);
    DeviceRecord inPlace("/dev", id);
    for (std::size_t i = 0; i < steps.size(); ++i) {
      SCOPED_TRACE(i);
      const auto& step = steps[i];
      // apply's result is the expected news flag. Invalidation comes after it, in the order a
      // signal carries the two parts.
      const bool advertised = unpacked.apply(step.changed);
      unpacked.invalidate(step.invalidated);

      // A fresh signal each step: a sealed message takes no more arguments.
      auto signal = object->createSignal("org.freedesktop.DBus.Properties", "PropertiesChanged");
      // Written in the sa{sv}as layout of a real PropertiesChanged signal: interface, changed
      // properties, invalidated names.
      signal << std::string("org.bluez.Device1") << step.changed << step.invalidated;
      signal.seal();
      // Sealing makes the message readable; rewind(true) moves the read position back to its very
      // start.
      signal.rewind(true);
      std::string interface;
      // The interface is read off first because applySignal expects the message positioned just
      // after it.
      signal >> interface;
      const auto change = inPlace.applySignal(signal);

      EXPECT_EQ(change.advertised, advertised);
      // The flag depends on Connected being present in the change, not on its value, so setting it
      // to false counts too.
      EXPECT_EQ(change.connectedChanged, step.changed.contains("Connected"));
      EXPECT_EQ(inPlace.advertisement(), unpacked.advertisement());
      EXPECT_EQ(inPlace.rssi(), unpacked.rssi());
      EXPECT_EQ(inPlace.name(), unpacked.name());
      EXPECT_EQ(inPlace.address(), unpacked.address());
      EXPECT_EQ(inPlace.connected(), unpacked.connected());
      EXPECT_EQ(inPlace.servicesResolved(), unpacked.servicesResolved());
    }
  }
}

// Each change is heard as the frame it carried: the maker's data and the service data of
// one frame never meet another frame's, and news of the signal strength alone (the service's
// way of telling an unchanged frame when duplicate data is off) is the latest frame again.
TEST(DeviceRecordTest, AnAdvertisementIsTheFrameTheLatestChangeCarried) {
  // The 128-bit forms of 16-bit UUIDs on the Bluetooth base; the record must report them as
  // from16(0xFEAA) and from16(0x180F).
  const std::string feaa = "0000feaa-0000-1000-8000-00805f9b34fb";
  const std::string battery = "0000180f-0000-1000-8000-00805f9b34fb";
  auto serviceData = [](const std::string& uuid, std::vector<std::uint8_t> b) {
    return sdbus::Variant(std::map<std::string, sdbus::Variant>{{uuid, bytes(std::move(b))}});
  };
  auto uuids = [](std::vector<std::string> list) { return sdbus::Variant(std::move(list)); };
  // Manufacturer data is expected with the company's two bytes first, least significant first:
  // company 0x004C with data {1} becomes {0x4C, 0x00, 0x01}. Only the number of service data
  // entries is compared.
  struct Expected {
    std::optional<Bytes> manufacturer;
    std::size_t serviceData = 0;
    std::vector<BluetoothUUID> serviceUUIDs;
  };
  const auto eddystone = BluetoothUUID::from16(0xFEAA);
  const auto batteryService = BluetoothUUID::from16(0x180F);
  // Trace: the FEAA frame reports no manufacturer data, since that frame did not carry it. The
  // repeated FEAA frame lists FEAA without sending UUIDs, because the UUID is known and has
  // service data. RSSI alone repeats the latest frame. The second list reports only the battery
  // UUID, the one it added, with no service data. The unchanged list plus RSSI repeats that frame.
  // The last step's frame held only manufacturer data, which the invalidation removes, leaving
  // nothing.
  const std::vector<std::pair<const char*, std::pair<Step, Expected>>> steps{
      {"an iBeacon frame",
       {{{{"RSSI", sdbus::Variant(std::int16_t{-60})}, {"ManufacturerData", makerData({{0x004C, bytes({1})}})}}, {}},
        {Bytes{0x4C, 0x00, 0x01}, 0, {}}}},
      {"an Eddystone frame that adds its service",
       {{{{"RSSI", sdbus::Variant(std::int16_t{-75})},
          {"UUIDs", uuids({feaa})},
          {"ServiceData", serviceData(feaa, {0})}},
         {}},
        {std::nullopt, 1, {eddystone}}}},
      {"the iBeacon frame again",
       {{{{"ManufacturerData", makerData({{0x004C, bytes({1})}})}}, {}}, {Bytes{0x4C, 0x00, 0x01}, 0, {}}}},
      {"the Eddystone frame again: its service is known",
       {{{{"ServiceData", serviceData(feaa, {0})}}, {}}, {std::nullopt, 1, {eddystone}}}},
      {"signal strength alone", {{{{"RSSI", sdbus::Variant(std::int16_t{-70})}}, {}}, {std::nullopt, 1, {eddystone}}}},
      {"a frame listing a second service, with no data",
       {{{{"UUIDs", uuids({feaa, battery})}}, {}}, {std::nullopt, 0, {batteryService}}}},
      {"the list told again, nothing new: the latest frame",
       {{{{"UUIDs", uuids({feaa, battery})}, {"RSSI", sdbus::Variant(std::int16_t{-71})}}, {}},
        {std::nullopt, 0, {batteryService}}}},
      {"the maker's data invalidated",
       {{{{"ManufacturerData", makerData({{0x004C, bytes({2})}})}}, {"ManufacturerData"}}, {std::nullopt, 0, {}}}},
  };
  DeviceRecord record("/dev", Uuid::random());
  // Given once before every step; each step expects them unchanged, since they are the device's
  // latest, not the frame's.
  record.apply({{"Name", sdbus::Variant(std::string("multi"))}, {"TxPower", sdbus::Variant(std::int16_t{-4})}});
  for (const auto& [name, step] : steps) {
    SCOPED_TRACE(name);
    // apply's news flag is not checked here; only the advertisement it leaves behind is.
    record.apply(step.first.changed);
    record.invalidate(step.first.invalidated);
    const auto ad = record.advertisement();
    EXPECT_EQ(ad.manufacturerData, step.second.manufacturer);
    EXPECT_EQ(ad.serviceData.size(), step.second.serviceData);
    EXPECT_EQ(ad.serviceUUIDs, step.second.serviceUUIDs);
    EXPECT_EQ(ad.localName, "multi") << "the device's name stays";
    EXPECT_EQ(ad.txPowerLevel, -4);
  }
}

}  // namespace
}  // namespace velmora::platform::bluetooth::bluez
