/*
 * Tests KSAdData, the fixed-slot record of one parsed advertisement. The tests cover typed reads
 * and replacement, removal, the dictionary and JSON forms, valueForKey agreeing with the
 * dictionary key by key, texts and bytes spilling past the inline buffer, copies keeping their own
 * storage, and type keys round-tripping through their kinds.
 */
#include "beacons/bluetooth/KSAdData.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "beacons/bluetooth/AdDataJSON.h"
#include "beacons/model/KSAdDataConstants.h"

namespace velmora::kestrine {
namespace {

TEST(KSAdData, FieldsKeepTheirKindsAndConvertToTheDictionary) {
  KSAdData ad(KSAdDataKind::KestrineManagement);
  ad.setInteger(KSAdDataField::TeamID, 5);
  ad.setText(KSAdDataField::BluetoothAddressString, "112233445566");
  const std::vector<std::uint8_t> payload = {0xCA, 0xFE};
  ad.setBytes(KSAdDataField::IdentifierData, payload);
  // The same microseconds must come back both as a Date in the dictionary and as the timestamp
  // text in the JSON below.
  ad.setDate(KSAdDataField::Timestamp, platform::Date::fromUnixMicros(978307200500000));
  ad.setInteger(KSAdDataField::SequenceNumber, 1);
  // Setting a field twice replaces its slot, so fieldCount stays at 5: team ID, address,
  // identifier data, timestamp and sequence number, with the type key not counted.
  ad.setInteger(KSAdDataField::SequenceNumber, 2);  // replaces

  EXPECT_EQ(ad.integer(KSAdDataField::TeamID), 5);
  // Each accessor answers only for its own slot kind, so reading an integer field as text gives
  // nullopt instead of a converted value.
  EXPECT_EQ(ad.text(KSAdDataField::TeamID), std::nullopt);  // an integer is not a text
  EXPECT_EQ(ad.fieldCount(), 5u);

  const platform::Value dict = ad.toDictionary();
  // The sequence number's key is spelled out as literal text, which pins the exact key text that
  // keyForField gives that field.
  EXPECT_EQ(dict, platform::Value::makeDict({
                      {std::string(KSAdDataTypeKey), "KSAdDataTypeKestrineManagementKey"},
                      {std::string(KSAdDataTeamIDKey), 5},
                      {std::string(KSAdDataBluetoothAddressStringKey), "112233445566"},
                      {std::string(KSAdDataIdentifierDataKey), platform::Bytes{0xCA, 0xFE}},
                      {std::string(KSAdDataTimestampKey), platform::Date::fromUnixMicros(978307200500000)},
                      {std::string("KSKestrineAdDataSequenceNumberKey"), 2},
                  }));
  // The JSON text orders keys by byte value, writes bytes as lowercase hex and writes the date as
  // UTC text with six fractional digits.
  EXPECT_EQ(adDataJSON::jsonText(ad),
            R"({"KSAdDataBluetoothAddressStringKey":"112233445566","KSAdDataIdentifierDataKey":"cafe",)"
            R"("KSAdDataTeamIDKey":5,"KSAdDataTimestampKey":"2001-01-01T00:00:00.500000Z",)"
            R"("KSAdDataTypeKey":"KSAdDataTypeKestrineManagementKey","KSKestrineAdDataSequenceNumberKey":2})");

  // Removing a field clears its slot, so contains reports false afterwards.
  ad.remove(KSAdDataField::TeamID);
  EXPECT_FALSE(ad.contains(KSAdDataField::TeamID));
}

// A beacon record reads a stored parsed advertisement by key without making its dictionary:
// every key must answer what the dictionary holds, and any other key nothing.
TEST(KSAdData, ValueForKeyAnswersWhatTheDictionaryHolds) {
  KSAdData ad(KSAdDataKind::AppleIBeacon);
  ad.setText(KSAdDataField::ProximityUUIDString, "E2C56DB5-DFFB-48D2-B060-D0F5A71096E0");
  ad.setInteger(KSAdDataField::Major, 7);
  ad.setInteger(KSAdDataField::Minor, 65535);
  ad.setInteger(KSAdDataField::MeasuredPowerAt1Meter, -59);
  const std::vector<std::uint8_t> payload = {0x01, 0x02, 0x03};
  ad.setBytes(KSAdDataField::IdentifierData, payload);
  ad.setDate(KSAdDataField::Timestamp, platform::Date::fromUnixMicros(978307200123456));
  ad.setText(KSAdDataField::LocalName, "gate 3");
  // A field that is set and then removed must vanish from both forms, so LocalName is checked
  // again among the missing keys below.
  ad.remove(KSAdDataField::LocalName);

  const platform::Value dict = ad.toDictionary();
  ASSERT_NE(dict.dict(), nullptr);
  // Every key in the dictionary, including the type key, must give an equal value through
  // valueForKey.
  for (const auto& [key, value] : *dict.dict()) {
    SCOPED_TRACE(key);
    EXPECT_EQ(ad.valueForKey(key), value);
  }
  // A removed field, a field never set and a text that is not a key must all come back absent.
  for (std::string_view missing : {KSAdDataLocalNameKey, KSAdDataBatteryLevelKey, std::string_view("nonsense")}) {
    EXPECT_TRUE(ad.valueForKey(missing).isAbsent()) << missing;
  }
  // The beacon-record wrapper must forward both its whole dictionary and single-key reads to the
  // record it holds.
  const KSParsedAdDataRecord record(ad);
  EXPECT_EQ(record.dictionary(), dict);
  EXPECT_EQ(record.valueForKey(KSAdDataMajorKey), platform::Value(7));
}

// Texts and bytes that outgrow the inline buffer move to the heap without losing any
// earlier field, and copies keep their own storage.
TEST(KSAdData, LongValuesSpillAndCopiesStandAlone) {
  KSAdData ad(KSAdDataKind::KestrineMeasurement);
  ad.setText(KSAdDataField::FirmwareUID, "0a0b0c0d");
  // 300 bytes exceed the 192-byte inline buffer, so storage moves to the heap, and the 8 text
  // bytes stored before must survive that move.
  const std::vector<std::uint8_t> big(300, 0x5A);
  ad.setBytes(KSAdDataField::MeasurementData, big);
  const std::string url(500, 'u');
  // A 500-byte text lands on top of the already spilled storage.
  ad.setText(KSAdDataField::EddystoneURLString, url);

  // The copy takes its own spill string, so later sets on ad must not reach it.
  KSAdData copy = ad;
  ad.setText(KSAdDataField::FirmwareUID, "ffffffff");
  EXPECT_EQ(copy.text(KSAdDataField::FirmwareUID), "0a0b0c0d");
  EXPECT_EQ(ad.text(KSAdDataField::FirmwareUID), "ffffffff");
  const auto bytes = copy.bytes(KSAdDataField::MeasurementData);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes->begin(), bytes->end()), big);
  EXPECT_EQ(copy.text(KSAdDataField::EddystoneURLString), url);
  // Equality follows the field values, so the records differ until the copy gets the same firmware
  // text.
  EXPECT_FALSE(copy == ad);
  copy.setText(KSAdDataField::FirmwareUID, "ffffffff");
  EXPECT_TRUE(copy == ad);
}

TEST(KSAdData, TypeKeysRoundTrip) {
  // Iterates every kind from 0 through EddystoneEID, the last enumerator, and requires each type
  // text to map back to its own kind.
  for (int k = 0; k <= static_cast<int>(KSAdDataKind::EddystoneEID); ++k) {
    const auto kind = static_cast<KSAdDataKind>(k);
    EXPECT_EQ(kindForTypeKey(typeKeyForKind(kind)), kind);
  }
  // The EncryptedStatus kind's type text is the same constant as KSAdDataEncryptedStatusKey.
  EXPECT_EQ(typeKeyForKind(KSAdDataKind::EncryptedStatus), KSAdDataEncryptedStatusKey);
  // A text that is not any kind's type text gives nullopt.
  EXPECT_EQ(kindForTypeKey("KSAdDataTypeSecure16Key"), std::nullopt);
  EXPECT_EQ(keyForField(KSAdDataField::DiscoveredCount), KSAdDataDiscoveredCountKey);
}

}  // namespace
}  // namespace velmora::kestrine
