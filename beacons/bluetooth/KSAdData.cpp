/*
 * Implements KSAdData, which keeps one typed slot per field plus a single byte store for text and
 * byte values. It also holds the key tables that map record kinds and fields to dictionary keys.
 * Integers and dates sit directly in values_. Text and bytes are appended to an inline buffer, or
 * to spill_ once a value would not fit, and the slot keeps the offset and length that place
 * combines. Readers check the slot kind first, so asking for the wrong kind gives nothing.
 * toDictionary, valueForKey and equality all walk the slots in field order through the same
 * accessors.
 */
#include "beacons/bluetooth/KSAdData.h"

#include <algorithm>
#include <cstring>

#include "beacons/model/KSAdDataConstants.h"

namespace velmora::kestrine {
namespace {

// Ordered by KSAdDataKind's numeric values, because typeKeyForKind indexes this table and
// kindForTypeKey turns a position back into a kind.
constexpr std::array<std::string_view, 13> kTypeKeys = {
    KSAdDataTypeAppleIBeaconKey,     KSAdDataTypeKestrineIBeaconKey,     KSAdDataTypeKestrineSecureKey,
    KSAdDataTypeKestrineBlockDataKey, KSAdDataTypeKestrineNewbornKey,    KSAdDataTypeKestrineManagementKey,
    KSAdDataTypeKestrineIdentifierKey, KSAdDataTypeKestrineMeasurementKey, KSAdDataTypeEncryptedStatusKey,
    KSAdDataTypeEddystoneUIDKey,     KSAdDataTypeEddystoneURLKey,        KSAdDataTypeEddystoneTelKey,
    KSAdDataTypeEddystoneEIDKey,
};

// Indexed by KSAdDataField, so each key must stand at its field's position. The array size is
// kKSAdDataFieldCount.
constexpr std::array<std::string_view, kKSAdDataFieldCount> kFieldKeys = {
    KSKestrineAdDataTypeKey,
    KSAdDataProximityUUIDStringKey,
    KSAdDataMajorKey,
    KSAdDataMinorKey,
    KSAdDataMeasuredPowerAt1MeterKey,
    KSAdDataTxPowerLevelKey,
    KSAdDataBatteryLevelKey,
    KSAdDataBeaconLoudnessLevelKey,
    KSAdDataTargetSpeedInMillisecondsKey,
    KSAdDataSettingsVersionKey,
    KSAdDataFirmwareUIDKey,
    KSAdDataBluetoothAddressStringKey,
    KSAdDataSequenceNumberKey,
    KSAdDataTeamIDKey,
    KSAdDataAlertKey,
    KSAdDataIdentifierDataKey,
    KSAdDataMeasurementDataKey,
    KSAdDataEncryptedStatusKey,
    KSBlockDataIdentifierKey,
    KSBlockDataTypeKey,
    KSBlockDataIndexKey,
    KSBlockDataCountKey,
    KSBlockDataEncodingKey,
    KSBlockDataLengthKey,
    KSBlockDataDataKey,
    KSAdDataEddystoneUIDStringKey,
    KSAdDataEddystoneUIDNameSpaceKey,
    KSAdDataEddystoneURLStringKey,
    KSAdDataEddystoneURLSchemeKey,
    KSAdDataEddystoneEIDStringKey,
    KSAdDataBatteryVoltageDataKey,
    KSAdDataTempDataKey,
    KSAdDataAdCountKey,
    KSAdDataUptimeDataKey,
    KSAdDataLocalNameKey,
    KSAdDataTimestampKey,
    KSAdDataFirstDiscoveredAtKey,
    KSAdDataDiscoveredCountKey,
};

}  // namespace

// Indexes without a range check, so kind must be one of the 13 listed.
std::string_view typeKeyForKind(KSAdDataKind kind) { return kTypeKeys[static_cast<std::size_t>(kind)]; }

std::string_view keyForField(KSAdDataField field) { return kFieldKeys[static_cast<std::size_t>(field)]; }

// Linear search over the 13 keys; an unknown key gives nothing.
std::optional<KSAdDataKind> kindForTypeKey(std::string_view typeKey) {
  for (std::size_t i = 0; i < kTypeKeys.size(); ++i) {
    if (kTypeKeys[i] == typeKey) return static_cast<KSAdDataKind>(i);
  }
  return std::nullopt;
}

void KSAdData::setInteger(KSAdDataField field, std::int64_t value) {
  setSlot(field, SlotKind::Integer, value);
}

// A date shares the integer slot as Unix microseconds and is told apart only by its slot kind.
void KSAdData::setDate(KSAdDataField field, platform::Date date) {
  setSlot(field, SlotKind::Date, date.unixMicros());
}

void KSAdData::setText(KSAdDataField field, std::string_view text) {
  store(field, SlotKind::Text, text.data(), text.size());
}

void KSAdData::setBytes(KSAdDataField field, std::span<const std::uint8_t> bytes) {
  store(field, SlotKind::Bytes, bytes.data(), bytes.size());
}

// Example: with used_ at 10 and 6 bytes of text, the bytes land at offset 10 and used_ becomes 16.
// Values stay inline while they fit. After that, everything goes to spill_.
void KSAdData::store(KSAdDataField field, SlotKind kind, const void* data, std::size_t size) {
  // A replaced value's old bytes stay in the buffer unused; records are short-lived.
  const std::size_t offset = used_;
  if (spill_.empty() && offset + size <= kInlineCapacity) {
    if (size) std::memcpy(inline_.data() + offset, data, size);
  } else {
    // Copying the used inline bytes first keeps every earlier offset pointing at the same data
    // inside spill_.
    if (spill_.empty()) spill_.assign(inline_.data(), used_);
    spill_.append(static_cast<const char*>(data), size);
  }
  used_ = static_cast<std::uint32_t>(offset + size);
  setSlot(field, kind, place(static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(size)));
}

// Only the slot is cleared; the value's bytes stay in the store.
void KSAdData::remove(KSAdDataField field) { setSlot(field, SlotKind::None, 0); }

std::optional<std::int64_t> KSAdData::integer(KSAdDataField field) const {
  // Gives nothing both for an unset field and for one holding another kind, such as integer() on a
  // text field.
  if (kindOf(field) != SlotKind::Integer) return std::nullopt;
  return valueOf(field);
}

std::optional<platform::Date> KSAdData::date(KSAdDataField field) const {
  if (kindOf(field) != SlotKind::Date) return std::nullopt;
  return platform::Date::fromUnixMicros(valueOf(field));
}

std::optional<std::string_view> KSAdData::text(KSAdDataField field) const {
  if (kindOf(field) != SlotKind::Text) return std::nullopt;
  const std::int64_t at = valueOf(field);
  // offsetOf and lengthOf recover the offset and size that store passed to place.
  return std::string_view(storage() + offsetOf(at), lengthOf(at));
}

std::optional<std::span<const std::uint8_t>> KSAdData::bytes(KSAdDataField field) const {
  if (kindOf(field) != SlotKind::Bytes) return std::nullopt;
  const std::int64_t at = valueOf(field);
  return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(storage()) + offsetOf(at), lengthOf(at));
}

std::size_t KSAdData::fieldCount() const {
  std::size_t n = 0;
  // Counts only set slots, whatever kind they hold.
  for (const SlotKind k : kinds_) n += k != SlotKind::None;
  return n;
}

platform::Value KSAdData::toDictionary() const {
  platform::Dict dict;
  // The type entry goes in first. Fields follow in field order, and insert_or_assign makes a later
  // field with the same key win.
  dict.emplace(std::string(KSAdDataTypeKey), platform::Value(typeKey()));
  for (std::size_t i = 0; i < kinds_.size(); ++i) {
    const auto field = static_cast<KSAdDataField>(i);
    platform::Value value;
    switch (kinds_[i]) {
      case SlotKind::None:
        continue;
      case SlotKind::Integer:
        value = platform::Value(values_[i]);
        break;
      case SlotKind::Date:
        value = platform::Value(platform::Date::fromUnixMicros(values_[i]));
        break;
      case SlotKind::Text:
        value = platform::Value(*text(field));
        break;
      case SlotKind::Bytes: {
        const auto b = *bytes(field);
        value = platform::Value(platform::Bytes(b.begin(), b.end()));
        break;
      }
    }
    dict.insert_or_assign(std::string(keyForField(field)), std::move(value));
  }
  return platform::Value(std::move(dict));
}

platform::Value KSAdData::valueForKey(std::string_view key) const {
  for (std::size_t i = 0; i < kinds_.size(); ++i) {
    // Only set fields are compared. The type key is checked after them, and an unknown or unset
    // key gives an empty Value.
    if (kinds_[i] == SlotKind::None || kFieldKeys[i] != key) continue;
    return valueForField(static_cast<KSAdDataField>(i));
  }
  if (key == KSAdDataTypeKey) return platform::Value(typeKey());
  return platform::Value();
}

platform::Value KSAdData::valueForField(KSAdDataField field) const {
  switch (kindOf(field)) {
    case SlotKind::None:
      break;
    case SlotKind::Integer:
      return platform::Value(valueOf(field));
    case SlotKind::Date:
      return platform::Value(platform::Date::fromUnixMicros(valueOf(field)));
    case SlotKind::Text:
      return platform::Value(*text(field));
    case SlotKind::Bytes: {
      const auto b = *bytes(field);
      return platform::Value(platform::Bytes(b.begin(), b.end()));
    }
  }
  return platform::Value();
}

bool operator==(const KSAdData& a, const KSAdData& b) {
  // Records of different kind are never equal.
  if (a.kind_ != b.kind_) return false;
  for (std::size_t i = 0; i < a.kinds_.size(); ++i) {
    const auto f = static_cast<KSAdDataField>(i);
    if (a.kinds_[i] != b.kinds_[i]) return false;
    switch (a.kinds_[i]) {
      case KSAdData::SlotKind::None:
        break;
      case KSAdData::SlotKind::Integer:
      case KSAdData::SlotKind::Date:
        if (a.values_[i] != b.values_[i]) return false;
        break;
      case KSAdData::SlotKind::Text:
        // Text and bytes compare by content, not offset, so records that stored the same values in
        // a different order or after replacements still compare equal.
        if (*a.text(f) != *b.text(f)) return false;
        break;
      case KSAdData::SlotKind::Bytes: {
        const auto x = *a.bytes(f);
        const auto y = *b.bytes(f);
        if (!std::equal(x.begin(), x.end(), y.begin(), y.end())) return false;
        break;
      }
    }
  }
  return true;
}

}  // namespace velmora::kestrine
