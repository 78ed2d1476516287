/*
 * Decodes one heard advertisement into a KSAdData record. parse sends manufacturer data to one of
 * two places by its company bytes: 4C goes to the Apple iBeacon parser, and 04 01 goes to
 * kestrineFrame, which picks a frame parser from byte 2. When there is no manufacturer data, parse
 * looks for an Eddystone entry in the service data instead. Each frame parser checks the frame
 * length, then fills fields through bounds-checked readers and put helpers, which leave a field
 * unset when its bytes are missing. KnownUUIDs carries either a plain list or indexed tails, so
 * iBeacon frames that carry only the end of a UUID can report the full one.
 */
#include "beacons/bluetooth/AdData.h"

#include "beacons/bluetooth/HexText.h"
#include "beacons/bluetooth/KSEddystoneDefinitions.h"
#include "beacons/bluetooth/KSProximityUUIDTails.h"
#include "beacons/bluetooth/SecureDescrambling.h"
#include "beacons/model/KSBeaconUtilities.h"

namespace velmora::kestrine::adData {
namespace {

using Data = std::span<const std::uint8_t>;
using F = KSAdDataField;

// Tests location first and then subtracts, so location + width is never computed and cannot
// overflow. With size 26 and location 24, a width of 2 gives true and a width of 3 gives false.
bool reaches(Data d, std::size_t location, std::size_t width) {
  return location <= d.size() && width <= d.size() - location;
}

// Readers return nothing past the end, so callers can use fixed offsets on frames of any length.
std::optional<std::int64_t> unsigned8(Data d, std::size_t at) {
  if (!reaches(d, at, 1)) return std::nullopt;
  return d[at];
}

std::optional<std::int64_t> signed8(Data d, std::size_t at) {
  if (!reaches(d, at, 1)) return std::nullopt;
  // The byte is reinterpreted as signed, so 0xC5 reads as -59, not 197.
  return static_cast<std::int8_t>(d[at]);
}

std::optional<std::int64_t> bigEndian16(Data d, std::size_t at) {
  if (!reaches(d, at, 2)) return std::nullopt;
  // The bytes are read big-endian, so 0x01 0x02 gives 258. Both operands promote to int, so the
  // shift loses no bits.
  return d[at] << 8 | d[at + 1];
}

// A missing value leaves the field unset rather than writing zero.
void put(KSAdData& ad, F field, std::optional<std::int64_t> value) {
  if (value) ad.setInteger(field, *value);
}

// The firmware UID straight into the record: 8 lower-case digits for the 3- and 4-byte forms.
void putFirmwareUID(KSAdData& ad, Data d, std::size_t at, std::size_t length) {
  // text holds 34 characters: at most 2 prefix digits and 32 hex digits. That is why ranges over
  // 16 bytes are refused.
  if (!reaches(d, at, length) || length > 16) return;
  char text[34];
  std::size_t n = 0;
  // Only the 3-byte form gets the two digits '5' and '0' first, so it ends up with as many digits
  // as the 4-byte form.
  if (length == 3) {
    text[n++] = '5';
    text[n++] = '0';
  }
  // n grows by the count that write reports, and only those characters are handed to setText,
  // which copies them into the record.
  n += hextext::write(d.subspan(at, length), text + n, false);
  ad.setText(F::FirmwareUID, std::string_view(text, n));
}

void putBluetoothAddress(KSAdData& ad, Data d, std::size_t at) {
  // The address is written as upper-case digits with no separators. setText copies the text into
  // the record before the local buffer goes away.
  if (!reaches(d, at, 6)) return;
  char text[12];
  hextext::write(d.subspan(at, 6), text, true);
  ad.setText(F::BluetoothAddressString, std::string_view(text, 12));
}

// The known UUIDs a frame's tail is matched against: a plain list, searched in order, or the
// central client's indexed tails, which answer the same in one lookup.
struct KnownUUIDs {
  // Searched in order, and only when tails is null.
  std::span<const std::string> list;
  // When set, this takes over from list completely.
  const KSProximityUUIDTails* tails = nullptr;

  // On the list path, the list search makes its own bounds and 16-byte checks. On the tails path,
  // the same checks are made here before the byte range reaches the index.
  std::optional<std::string_view> match(Data d, std::size_t at, std::size_t length) const {
    if (!tails) return proximityUUIDStringFromMfrData(d, at, length, list);
    if (!reaches(d, at, length) || length > 16) return std::nullopt;
    return tails->match(d.subspan(at, length));
  }
};

// When no known UUID ends with these bytes, the UUID field stays unset and the rest of the record
// is kept.
void putMatchedProximityUUID(KSAdData& ad, Data d, std::size_t at, std::size_t length, const KnownUUIDs& uuids) {
  if (auto uuid = uuids.match(d, at, length)) ad.setText(F::ProximityUUIDString, *uuid);
}

// Declared ahead because kestrineFrame calls them before their definitions below.
std::optional<KSAdData> kestrineIBeacon(Data d, const KnownUUIDs& uuids);
std::optional<KSAdData> kestrineIBeacon4(Data d, const KnownUUIDs& uuids);

// A record filled where the caller receives it. The record is some 600 bytes held in place:
// a local one returned is copied whole into the optional, once per advertisement.
template <class Fill>
std::optional<KSAdData> madeInPlace(KSAdDataKind kind, Fill&& fill) {
  std::optional<KSAdData> out(std::in_place, kind);
  // fill writes straight into the record that the optional already holds.
  fill(*out);
  return out;
}

// m and c are passed unchanged to the decryption helper. Only when it succeeds does the record
// gain the address and sequence number; otherwise it keeps just the plain fields set before.
void mergeSecure(KSAdData& ad, Data d, std::size_t m, std::size_t c) {
  if (auto secure = decypherSecureDataFromMfrData(d, m, c)) {
    ad.setText(F::BluetoothAddressString,
               std::string_view(secure->bluetoothAddress.data(), secure->bluetoothAddress.size()));
    ad.setInteger(F::SequenceNumber, secure->sequenceNumber);
  }
}

// Bytes 5-7 of both block-data frames: identifier and type, index and count, encoding and
// payload length, a nibble each. Returns the payload length.
std::size_t putBlockHeader(KSAdData& ad, Data d) {
  // The caller has already checked a 26-byte frame, so bytes 5-7 exist. For example, d[5] = 0x3A
  // gives identifier 3 and type 10.
  ad.setInteger(F::BlockDataIdentifier, d[5] >> 4);
  ad.setInteger(F::BlockDataType, d[5] & 0x0F);
  ad.setInteger(F::BlockDataIndex, d[6] >> 4);
  ad.setInteger(F::BlockDataCount, d[6] & 0x0F);
  ad.setInteger(F::BlockDataEncoding, d[7] >> 4);
  ad.setInteger(F::BlockDataLength, d[7] & 0x0F);
  // The length is a nibble, 0 to 15, so subspan(8, length) ends by byte 22, inside a 26-byte
  // frame.
  return d[7] & 0x0F;
}

// Header of the management family: team and alert, measured power (signed, as in every other
// frame), battery level and sequence number. Such a frame shorter than its 7-byte header is
// not one the SDK understands.
std::optional<KSAdData> managementHeader(KSAdDataKind kind, Data d) {
  if (d.size() < 7) return std::nullopt;
  KSAdData ad(kind);
  // Byte 3 holds the team ID in its top seven bits and the alert flag in bit 0. For example, 0x07
  // gives team 3 and alert 1.
  ad.setInteger(F::TeamID, d[3] >> 1);
  ad.setInteger(F::Alert, d[3] & 1);
  ad.setInteger(F::MeasuredPowerAt1Meter, static_cast<std::int8_t>(d[4]));
  ad.setInteger(F::BatteryLevel, d[5]);
  ad.setInteger(F::SequenceNumber, d[6]);
  return ad;
}

std::optional<KSAdData> managementWithAddress(KSAdDataKind kind, Data d) {
  // A frame shorter than the header ends the parse here.
  auto ad = managementHeader(kind, d);
  if (!ad) return std::nullopt;
  // Address at 7-12, 3-byte firmware UID at 13-15, settings version at 16. Each is set only if the
  // frame reaches it, so a 7-byte frame gives the header fields alone.
  putBluetoothAddress(*ad, d, 7);
  putFirmwareUID(*ad, d, 13, 3);
  put(*ad, F::SettingsVersion, versionFromMfrData(d, 16));
  return ad;
}

std::optional<KSAdData> managementWithPayload(KSAdDataKind kind, F payloadField, Data d) {
  auto ad = managementHeader(kind, d);
  if (!ad) return std::nullopt;
  // Everything after the header is kept as raw bytes. A frame of exactly 7 bytes stores an empty
  // payload.
  ad->setBytes(payloadField, d.subspan(7));
  return ad;
}

std::optional<KSAdData> kestrineFrame(Data d, const KnownUUIDs& uuids) {
  // Byte 2 selects the frame. Exact values are tried first and skip the version and length tests
  // below. Their parsers check lengths themselves.
  const std::uint8_t b = d[2];
  switch (b) {
    case 0x00:
      return mutableKestrineNewBorn1AdDataFromMfrData(d);
    case 0x05:
      return kestrineIBeacon4(d, uuids);
    case 0x06:
      return mutableKestrineSecure2AdDataFromMfrData(d);
    case 0x08:
      return mutableKestrineBlockData2AdDataFromMfrData(d);
    case 0x09:
      return mutableKestrineEncryptedStatusAdDataFromMfrData(d);
    case 0x0A:
      return mutableKestrineNewborn2AdDataFromMfrData(d);
    case 0x1A:
      return mutableKestrineManagementAdDataFromMfrData(d);
    case 0x3A:
      return mutableKestrineIdentifierAdDataFromMfrData(d);
    case 0x5A:
      return mutableKestrineMeasurementAdDataFromMfrData(d);
    default:
      break;
  }
  // Otherwise the low nibble is the type and the high nibble the version, and the total length
  // must also match. For example, 0x13 is type 3 version 1 and is taken only at 26 bytes. Types 2
  // and 3 accept any version; every other combination gives nothing.
  const unsigned type = b & 0x0F;
  const unsigned version = b >> 4;
  switch (type) {
    case 2:
    case 3:
      if (d.size() == 26) return kestrineIBeacon(d, uuids);
      break;
    case 4:
      if (d.size() == 26) return mutableKestrineSecure1AdDataFromMfrData(d);
      break;
    case 5:
      if (d.size() == 22 && version >= 1 && version <= 3) return kestrineIBeacon4(d, uuids);
      break;
    case 6:
      if (d.size() == 22 && version >= 1 && version <= 5) return mutableKestrineSecure2AdDataFromMfrData(d);
      break;
    case 7:
      if (d.size() == 26 && version >= 1 && version <= 3) return mutableKestrineBlockData1AdDataFromMfrData(d);
      break;
    case 8:
      if (d.size() == 26 && version >= 1 && version <= 3) return mutableKestrineBlockData2AdDataFromMfrData(d);
      break;
    default:
      break;
  }
  return std::nullopt;
}

}  // namespace

namespace {

std::optional<KSAdData> parse(const KSAdvertisement& advertisement, const KnownUUIDs& uuids) {
  // Requiring at least 4 bytes guarantees d[0] to d[2] exist for the checks here and in
  // kestrineFrame. Unrecognised manufacturer data still ends the parse without looking at service
  // data.
  if (advertisement.manufacturerData && advertisement.manufacturerData->size() >= 4) {
    const Data d = *advertisement.manufacturerData;
    if (d[0] == 0x4C) return mutableAppleIBeaconAdDataFromMfrData(d);
    if (d[0] == 0x04 && d[1] == 0x01) return kestrineFrame(d, uuids);
    return std::nullopt;
  }
  // The first entry under the Eddystone service UUID decides the result. An unknown frame type
  // there gives nothing; later entries are not tried.
  for (const auto& entry : advertisement.serviceData) {
    if (!KSEddystoneDefinitions::isServiceUUID(entry.serviceUUID)) continue;
    switch (KSEddystoneDefinitions::frameTypeForFrameData(entry.data)) {
      case KSEddystoneFrameTypeUID:
        return mutableAdDataDictionaryFromEddystoneUIDData(entry.data);
      case KSEddystoneFrameTypeURL:
        return mutableAdDataDictionaryFromEddystoneURLData(entry.data);
      case KSEddystoneFrameTypeTLM:
        return mutableAdDataDictionaryFromEddystoneTelData(entry.data);
      case KSEddystoneFrameTypeEID:
        return mutableAdDataDictionaryFromEddystoneEIDData(entry.data);
      default:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<KSAdData> mutableAdDataWithProximityUUIDStrings(const KSAdvertisement& advertisement,
                                                              std::span<const std::string> uuids) {
  // The null tails pointer makes KnownUUIDs search the list in order.
  return parse(advertisement, KnownUUIDs{uuids, nullptr});
}

std::optional<KSAdData> mutableAdDataWithProximityUUIDTails(const KSAdvertisement& advertisement,
                                                            const KSProximityUUIDTails& tails) {
  // The list is filled as well, but match consults only the tails while they are set.
  return parse(advertisement, KnownUUIDs{tails.uuids(), &tails});
}

std::optional<KSAdData> mutableAppleIBeaconAdDataFromMfrData(Data d) {
  // Exactly 25 bytes: company 4C 00, iBeacon type 02, and length byte 15, which is 21, the count
  // of bytes that follow (16 UUID, 2 major, 2 minor, 1 power).
  if (d.size() != 25 || d[0] != 0x4C || d[1] != 0x00 || d[2] != 0x02 || d[3] != 0x15) return std::nullopt;
  char uuid[36];
  hextext::writeUuid(d.subspan<4, 16>(), uuid);
  const std::string_view uuidText(uuid, 36);
  // Major and minor are big-endian, so 0x12 0x34 gives 4660.
  const auto major = static_cast<std::uint16_t>(d[20] << 8 | d[21]);
  const auto minor = static_cast<std::uint16_t>(d[22] << 8 | d[23]);
  // Frames that this check flags are dropped before any record is built.
  if (KSBeaconUtilities::isDefaultKeepAliveMajor(major, minor, uuidText)) return std::nullopt;
  // uuidText points into the local buffer, and setText copies it into the record before this
  // function returns.
  return madeInPlace(KSAdDataKind::AppleIBeacon, [&](KSAdData& ad) {
    ad.setText(F::ProximityUUIDString, uuidText);
    ad.setInteger(F::Major, major);
    ad.setInteger(F::Minor, minor);
    ad.setInteger(F::MeasuredPowerAt1Meter, static_cast<std::int8_t>(d[24]));
  });
}

std::optional<KSAdData> mutableKestrineIBeaconAdDataFromMfrData(Data d, std::span<const std::string> uuids) {
  // Public entry points always search a plain list; the indexed path is reached only through
  // parse.
  return kestrineIBeacon(d, KnownUUIDs{uuids, nullptr});
}

std::optional<KSAdData> mutableKestrineIBeacon4AdDataFromMfrData(Data d, std::span<const std::string> uuids) {
  return kestrineIBeacon4(d, KnownUUIDs{uuids, nullptr});
}

namespace {

std::optional<KSAdData> kestrineIBeacon(Data d, const KnownUUIDs& uuids) {
  // Type 2 carries a 9-byte UUID tail at 17-25. Type 3 spends byte 17 on the settings version and
  // keeps an 8-byte tail at 18-25, so both tails end at the frame's last byte.
  if (d.size() != 26) return std::nullopt;
  const unsigned type = d[2] & 0x0F;
  if (type != 2 && type != 3) return std::nullopt;
  return madeInPlace(KSAdDataKind::KestrineIBeacon, [&](KSAdData& ad) {
    // The type is read from byte 2's low nibble, so a version in the high nibble does not change
    // it.
    ad.setInteger(F::KestrineAdDataType, type);
    putFirmwareUID(ad, d, 3, 4);
    put(ad, F::Major, majorFromMfrData(d, 7));
    put(ad, F::Minor, minorFromMfrData(d, 9));
    put(ad, F::TargetSpeedInMilliseconds, targetSpeedInMillisecondsFromMfrData(d, 11));
    put(ad, F::BeaconLoudnessLevel, beaconLoudnessLevelFromMfrData(d, 13));
    put(ad, F::TxPowerLevel, txPowerLevelFromMfrData(d, 14));
    put(ad, F::MeasuredPowerAt1Meter, measuredPowerAt1MeterFromMfrData(d, 15));
    put(ad, F::BatteryLevel, batteryLevelFromMfrData(d, 16));
    if (type == 2) {
      putMatchedProximityUUID(ad, d, 17, 9, uuids);
    } else {
      put(ad, F::SettingsVersion, versionFromMfrData(d, 17));
      putMatchedProximityUUID(ad, d, 18, 8, uuids);
    }
  });
}

std::optional<KSAdData> kestrineIBeacon4(Data d, const KnownUUIDs& uuids) {
  // The 22-byte form has no speed, loudness or Tx power, and its 8-byte tail at 14-21 ends the
  // frame. The type is recorded as 5 whatever version byte 2 holds.
  if (d.size() != 22) return std::nullopt;
  return madeInPlace(KSAdDataKind::KestrineIBeacon, [&](KSAdData& ad) {
    ad.setInteger(F::KestrineAdDataType, 5);
    putFirmwareUID(ad, d, 3, 4);
    put(ad, F::Major, majorFromMfrData(d, 7));
    put(ad, F::Minor, minorFromMfrData(d, 9));
    put(ad, F::MeasuredPowerAt1Meter, measuredPowerAt1MeterFromMfrData(d, 11));
    put(ad, F::BatteryLevel, batteryLevelFromMfrData(d, 12));
    put(ad, F::SettingsVersion, versionFromMfrData(d, 13));
    putMatchedProximityUUID(ad, d, 14, 8, uuids);
  });
}

}  // namespace

std::optional<KSAdData> mutableKestrineSecure1AdDataFromMfrData(Data d) {
  // mergeSecure gets the firmware UID offset 3 and byte 14, the first byte after the settings
  // version at 13.
  if (d.size() != 26) return std::nullopt;
  KSAdData ad(KSAdDataKind::KestrineSecure);
  ad.setInteger(F::KestrineAdDataType, 4);
  putFirmwareUID(ad, d, 3, 4);
  put(ad, F::TargetSpeedInMilliseconds, targetSpeedInMillisecondsFromMfrData(d, 7));
  put(ad, F::BeaconLoudnessLevel, beaconLoudnessLevelFromMfrData(d, 9));
  put(ad, F::TxPowerLevel, txPowerLevelFromMfrData(d, 10));
  put(ad, F::MeasuredPowerAt1Meter, measuredPowerAt1MeterFromMfrData(d, 11));
  put(ad, F::BatteryLevel, batteryLevelFromMfrData(d, 12));
  put(ad, F::SettingsVersion, versionFromMfrData(d, 13));
  mergeSecure(ad, d, 3, 14);
  return ad;
}

std::optional<KSAdData> mutableKestrineSecure2AdDataFromMfrData(Data d) {
  // The shorter layout puts the version at 9, so the secure part handed to mergeSecure starts at
  // 10.
  if (d.size() != 22) return std::nullopt;
  KSAdData ad(KSAdDataKind::KestrineSecure);
  ad.setInteger(F::KestrineAdDataType, 6);
  putFirmwareUID(ad, d, 3, 4);
  put(ad, F::MeasuredPowerAt1Meter, measuredPowerAt1MeterFromMfrData(d, 7));
  put(ad, F::BatteryLevel, batteryLevelFromMfrData(d, 8));
  put(ad, F::SettingsVersion, versionFromMfrData(d, 9));
  mergeSecure(ad, d, 3, 10);
  return ad;
}

std::optional<KSAdData> mutableKestrineBlockData1AdDataFromMfrData(Data d) {
  if (d.size() != 26) return std::nullopt;
  KSAdData ad(KSAdDataKind::KestrineBlockData);
  ad.setInteger(F::KestrineAdDataType, 7);
  const std::size_t length = putBlockHeader(ad, d);
  // The payload is copied undecoded from byte 8, for as many bytes as the header's low nibble says
  // (0 to 15).
  ad.setBytes(F::BlockDataData, d.subspan(8, length));
  putBluetoothAddress(ad, d, 20);
  return ad;
}

std::optional<KSAdData> mutableKestrineBlockData2AdDataFromMfrData(Data d) {
  if (d.size() != 26) return std::nullopt;
  KSAdData ad(KSAdDataKind::KestrineBlockData);
  ad.setInteger(F::KestrineAdDataType, 8);
  const std::size_t length = putBlockHeader(ad, d);
  // The header fields are already set, so if decryption fails the record still carries them. When
  // it succeeds, the result's own payloadLength, not the header nibble, decides how many bytes are
  // stored.
  if (auto block = decypherSecureDataAdFromMfrData(d, 0, 3, 8, length)) {
    ad.setBytes(F::BlockDataData, std::span<const std::uint8_t>(block->payload.data(), block->payloadLength));
    if (block->bluetoothAddress) {
      ad.setText(F::BluetoothAddressString,
                 std::string_view(block->bluetoothAddress->data(), block->bluetoothAddress->size()));
    }
  }
  return ad;
}

std::optional<KSAdData> mutableKestrineEncryptedStatusAdDataFromMfrData(Data d) {
  // Exactly 19 bytes: the 16 after the company and type bytes are stored as they are.
  if (d.size() != 19) return std::nullopt;
  KSAdData ad(KSAdDataKind::EncryptedStatus);
  ad.setBytes(F::EncryptedStatus, d.subspan(3, 16));
  return ad;
}

std::optional<KSAdData> mutableKestrineNewBorn1AdDataFromMfrData(Data d) {
  // Only 4 bytes are required. Address (3-8), UID (9-12), version (13), power (14) and battery
  // (15) are each set only if the frame reaches them, so a short frame gives a record with few or
  // no fields.
  if (d.size() < 4) return std::nullopt;
  KSAdData ad(KSAdDataKind::KestrineNewborn);
  putBluetoothAddress(ad, d, 3);
  putFirmwareUID(ad, d, 9, 4);
  put(ad, F::SettingsVersion, versionFromMfrData(d, 13));
  put(ad, F::MeasuredPowerAt1Meter, measuredPowerAt1MeterFromMfrData(d, 14));
  put(ad, F::BatteryLevel, batteryLevelFromMfrData(d, 15));
  return ad;
}

std::optional<KSAdData> mutableKestrineNewborn2AdDataFromMfrData(Data d) {
  // Same layout as the management frame; only the record kind differs.
  return managementWithAddress(KSAdDataKind::KestrineNewborn, d);
}

std::optional<KSAdData> mutableKestrineManagementAdDataFromMfrData(Data d) {
  return managementWithAddress(KSAdDataKind::KestrineManagement, d);
}

std::optional<KSAdData> mutableKestrineIdentifierAdDataFromMfrData(Data d) {
  // Identifier and measurement frames share the management header and differ only in the field
  // that receives the payload.
  return managementWithPayload(KSAdDataKind::KestrineIdentifier, F::IdentifierData, d);
}

std::optional<KSAdData> mutableKestrineMeasurementAdDataFromMfrData(Data d) {
  return managementWithPayload(KSAdDataKind::KestrineMeasurement, F::MeasurementData, d);
}

std::optional<KSAdData> mutableAdDataDictionaryFromEddystoneUIDData(Data d) {
  KSEddystoneUIDFrameField f;
  // getFrameField fills f from d. A false return gives nothing, and no partial record is built.
  if (!KSEddystoneDefinitions::getFrameField(f, d)) return std::nullopt;
  return KSEddystoneDefinitions::dictionaryFromUIDFrameFields(f);
}

std::optional<KSAdData> mutableAdDataDictionaryFromEddystoneURLData(Data d) {
  KSEddystoneURLFrameField f;
  if (!KSEddystoneDefinitions::getFrameField(f, d)) return std::nullopt;
  return KSEddystoneDefinitions::dictionaryFromURLFrameFields(f);
}

std::optional<KSAdData> mutableAdDataDictionaryFromEddystoneTelData(Data d) {
  KSEddystoneTelFrameField f;
  if (!KSEddystoneDefinitions::getFrameField(f, d)) return std::nullopt;
  return KSEddystoneDefinitions::dictionaryFromTelFrameFields(f);
}

std::optional<KSAdData> mutableAdDataDictionaryFromEddystoneEIDData(Data d) {
  KSEddystoneEIDFrameField f;
  if (!KSEddystoneDefinitions::getFrameField(f, d)) return std::nullopt;
  return KSEddystoneDefinitions::dictionaryFromEIDFrameFields(f);
}

// Byte readers: unsigned for version, battery and loudness; signed for the two power values;
// big-endian 16-bit for major, minor and speed.
std::optional<std::int64_t> versionFromMfrData(Data d, std::size_t at) { return unsigned8(d, at); }
std::optional<std::int64_t> batteryLevelFromMfrData(Data d, std::size_t at) { return unsigned8(d, at); }
std::optional<std::int64_t> beaconLoudnessLevelFromMfrData(Data d, std::size_t at) { return unsigned8(d, at); }
std::optional<std::int64_t> txPowerLevelFromMfrData(Data d, std::size_t at) { return signed8(d, at); }
std::optional<std::int64_t> measuredPowerAt1MeterFromMfrData(Data d, std::size_t at) { return signed8(d, at); }
std::optional<std::int64_t> majorFromMfrData(Data d, std::size_t at) { return bigEndian16(d, at); }
std::optional<std::int64_t> minorFromMfrData(Data d, std::size_t at) { return bigEndian16(d, at); }
std::optional<std::int64_t> targetSpeedInMillisecondsFromMfrData(Data d, std::size_t at) {
  return bigEndian16(d, at);
}

// Gives the same text as putFirmwareUID, returned as a string and without the 16-byte cap. For
// example, 3 bytes AB CD EF give "50abcdef".
std::optional<std::string> firmwareUIDFromMfrData(Data d, std::size_t at, std::size_t length) {
  if (!reaches(d, at, length)) return std::nullopt;
  std::string text = length == 3 ? "50" : "";
  const std::size_t start = text.size();
  text.resize(start + 2 * length);
  hextext::write(d.subspan(at, length), text.data() + start, false);
  return text;
}

std::optional<std::string> bluetoothAddressStringFromMfrData(Data d, std::size_t at) {
  if (!reaches(d, at, 6)) return std::nullopt;
  std::string text(12, '\0');
  hextext::write(d.subspan(at, 6), text.data(), true);
  return text;
}

std::optional<std::string> proximityUUIDStringFromMfrData(Data d, std::size_t at) {
  if (!reaches(d, at, 16)) return std::nullopt;
  std::string text(36, '\0');
  hextext::writeUuid(std::span<const std::uint8_t, 16>(d.data() + at, 16), text.data());
  return text;
}

std::optional<std::string_view> proximityUUIDStringFromMfrData(Data d, std::size_t at, std::size_t length,
                                                               std::span<const std::string> uuids) {
  // tail holds 32 characters, so ranges over 16 bytes are refused.
  if (!reaches(d, at, length) || length > 16) return std::nullopt;
  char tail[32];
  const std::size_t digits = hextext::write(d.subspan(at, length), tail, true);
  // The tail is written upper-case and each entry letter is raised before comparing, so a list
  // entry holding "ab" matches the byte AB.
  const auto upper = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; };
  for (const std::string& entry : uuids) {
    // The entry's digits without dashes must number exactly 32; compare its last ones,
    // walking back from the end, without building the stripped text.
    std::size_t count = 0;
    for (char c : entry) count += c != '-';
    if (count != 32) continue;
    std::size_t matched = 0;
    // A 9-byte tail has 18 digits, so this checks the entry's last 18 non-dash characters and
    // stops at the first mismatch.
    for (std::size_t i = entry.size(); i > 0 && matched < digits; --i) {
      const char c = entry[i - 1];
      if (c == '-') continue;
      if (upper(c) != tail[digits - 1 - matched]) break;
      ++matched;
    }
    // The view points into the caller's list and is valid only while that string lives.
    if (matched == digits) return std::string_view(entry);
  }
  return std::nullopt;
}

std::optional<std::span<const std::uint8_t>> payloadDataFromMfrData(Data d) {
  // Uses the same 7-byte header size as the management family.
  if (d.size() < 7) return std::nullopt;
  return d.subspan(7);
}

}  // namespace velmora::kestrine::adData
