#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "beacons/model/KSAdDataStore.h"
#include "platform/core/Date.h"
#include "platform/core/Value.h"

namespace velmora::kestrine {

// The frame kinds, one per value of KSAdDataTypeKey.
enum class KSAdDataKind : std::uint8_t {
  AppleIBeacon,
  KestrineIBeacon,
  KestrineSecure,
  KestrineBlockData,
  KestrineNewborn,
  KestrineManagement,
  KestrineIdentifier,
  KestrineMeasurement,
  EncryptedStatus,
  EddystoneUID,
  EddystoneURL,
  EddystoneTel,
  EddystoneEID,
};

// The fields an advertisement-data record can carry, one per key constant (the type key
// itself is the record's kind).
enum class KSAdDataField : std::uint8_t {
  KestrineAdDataType,
  ProximityUUIDString,
  Major,
  Minor,
  MeasuredPowerAt1Meter,
  TxPowerLevel,
  BatteryLevel,
  BeaconLoudnessLevel,
  TargetSpeedInMilliseconds,
  SettingsVersion,
  FirmwareUID,
  BluetoothAddressString,
  SequenceNumber,
  TeamID,
  Alert,
  IdentifierData,
  MeasurementData,
  EncryptedStatus,
  BlockDataIdentifier,
  BlockDataType,
  BlockDataIndex,
  BlockDataCount,
  BlockDataEncoding,
  BlockDataLength,
  BlockDataData,
  EddystoneUIDString,
  EddystoneUIDNameSpace,
  EddystoneURLString,
  EddystoneURLScheme,
  EddystoneEIDString,
  BatteryVoltageData,
  TempData,
  AdCount,
  UptimeData,
  LocalName,
  Timestamp,
  FirstDiscoveredAt,
  DiscoveredCount,
};
inline constexpr std::size_t kKSAdDataFieldCount = static_cast<std::size_t>(KSAdDataField::DiscoveredCount) + 1;

// The text of KSAdDataTypeKey for a kind, and the key text of a field.
std::string_view typeKeyForKind(KSAdDataKind kind);
std::string_view keyForField(KSAdDataField field);
// The kind whose type-key text this is, or nothing.
std::optional<KSAdDataKind> kindForTypeKey(std::string_view typeKey);

// One parsed advertisement: the frame kind and its decoded fields, each an integer, a text,
// a byte string or a date.
//
// Parsing runs for every advertisement the radio hears, so the record keeps its fields in
// fixed slots and its texts and bytes in an inline buffer: filling one allocates nothing
// for any frame the SDK knows (only an unusually long decoded URL or payload spills to the
// heap). The dictionary form that the beacon record stores and plug-ins receive is made by
// toDictionary() when a caller needs it. Text and byte views stay valid until the next set.
class KSAdData {
 public:
  explicit KSAdData(KSAdDataKind kind) : kind_(kind) {}

  KSAdDataKind kind() const { return kind_; }
  std::string_view typeKey() const { return typeKeyForKind(kind_); }

  void setInteger(KSAdDataField field, std::int64_t value);
  void setText(KSAdDataField field, std::string_view text);
  void setBytes(KSAdDataField field, std::span<const std::uint8_t> bytes);
  void setDate(KSAdDataField field, platform::Date date);
  void remove(KSAdDataField field);

  bool contains(KSAdDataField field) const { return kindOf(field) != SlotKind::None; }
  std::optional<std::int64_t> integer(KSAdDataField field) const;
  std::optional<std::string_view> text(KSAdDataField field) const;
  std::optional<std::span<const std::uint8_t>> bytes(KSAdDataField field) const;
  std::optional<platform::Date> date(KSAdDataField field) const;
  // Number of fields set, the type key not counted.
  std::size_t fieldCount() const;

  // The dictionary form: KSAdDataTypeKey with the type text, and every field under its key
  // (integers as Int, texts as String, byte strings as Bytes, dates as Date).
  platform::Value toDictionary() const;
  // What toDictionary()[key] holds, made without the dictionary: absent for a key the
  // record does not carry.
  platform::Value valueForKey(std::string_view key) const;
  // The same for one field, by its slot: absent when the record does not carry it.
  platform::Value valueForField(KSAdDataField field) const;

  friend bool operator==(const KSAdData& a, const KSAdData& b);

 private:
  enum class SlotKind : std::uint8_t { None, Integer, Text, Bytes, Date };

  SlotKind kindOf(KSAdDataField f) const { return kinds_[static_cast<std::size_t>(f)]; }
  std::int64_t valueOf(KSAdDataField f) const { return values_[static_cast<std::size_t>(f)]; }
  void setSlot(KSAdDataField f, SlotKind kind, std::int64_t value) {
    kinds_[static_cast<std::size_t>(f)] = kind;
    values_[static_cast<std::size_t>(f)] = value;
  }
  // A text's or byte string's place in the buffer, packed into its slot's value.
  static std::int64_t place(std::uint32_t offset, std::uint32_t length) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(offset) << 32 | length);
  }
  static std::uint32_t offsetOf(std::int64_t at) {
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(at) >> 32);
  }
  static std::uint32_t lengthOf(std::int64_t at) { return static_cast<std::uint32_t>(at); }
  void store(KSAdDataField field, SlotKind kind, const void* data, std::size_t size);
  const char* storage() const { return spill_.empty() ? inline_.data() : spill_.data(); }

  static constexpr std::size_t kInlineCapacity = 192;

  // Each field's kind, and its value: the integer, the date's microseconds, or the place of
  // its text or bytes. Kept small: the record is moved and allocated once per advertisement.
  KSAdDataKind kind_;
  std::uint32_t used_ = 0;
  std::array<SlotKind, kKSAdDataFieldCount> kinds_{};
  std::array<std::int64_t, kKSAdDataFieldCount> values_{};
  std::array<char, kInlineCapacity> inline_{};  // zeroed: a copy of the record copies it whole
  std::string spill_;  // holds all stored bytes once they outgrow the inline buffer
};

// A parsed advertisement as a beacon record keeps it: its dictionary is made only when read
// whole.
class KSParsedAdDataRecord final : public KSAdDataRecord {
 public:
  // Taken by reference: the record is some 600 bytes, and each move is a copy of most of it.
  explicit KSParsedAdDataRecord(KSAdData&& adData) : adData_(std::move(adData)) {}
  explicit KSParsedAdDataRecord(const KSAdData& adData) : adData_(adData) {}
  const KSAdData& adData() const { return adData_; }
  platform::Value dictionary() const override { return adData_.toDictionary(); }
  platform::Value valueForKey(std::string_view key) const override { return adData_.valueForKey(key); }

 private:
  KSAdData adData_;
};

}  // namespace velmora::kestrine
