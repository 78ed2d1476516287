#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "beacons/model/KSAdDataConstants.h"
#include "platform/core/Value.h"

namespace velmora::kestrine {

// An advertisement dictionary as the scanner made it; shared, never changed after storing.
using KSAdDataRef = std::shared_ptr<const platform::Value>;

// An advertisement kept in the scanner's parsed form, whose dictionary is made only when
// someone asks for it: most advertisements are read by a few keys and then replaced by the
// next one of their type. Never changed after storing.
class KSAdDataRecord {
 public:
  virtual ~KSAdDataRecord() = default;
  // The dictionary form.
  virtual platform::Value dictionary() const = 0;
  // What dictionary()[key] holds, without making the dictionary.
  virtual platform::Value valueForKey(std::string_view key) const = 0;
};

// The latest advertisement of each advertisement type that a beacon was heard with, and the
// field queries that answer from the newest advertisement of a family of types. Not
// thread-safe on its own: the beacon record that owns it guards it with its lock.
class KSAdDataStore {
 public:
  using Map = std::map<std::string, KSAdDataRef, std::less<>>;

  // Replaces the advertisement stored under the type key (kept exactly as given).
  void set(std::string_view typeKey, KSAdDataRef adData);
  // The same for a parsed advertisement; its dictionary is made on the first get() or all().
  void set(std::string_view typeKey, std::shared_ptr<const KSAdDataRecord> record);
  KSAdDataRef get(std::string_view typeKey) const;
  bool has(std::string_view typeKey) const { return find(typeKey) != nullptr; }
  bool hasAny(std::span<const std::string_view> typeKeys) const;
  void remove(std::string_view typeKey);
  void removeAll() {
    map_.clear();
    present_ = 0;
  }
  Map all() const;
  void replaceAll(Map map);

  // The value under key in the newest stored advertisement of the listed types: a later type
  // wins only with a strictly later KSAdDataTimestampKey, so on a tie the earlier type in the
  // list does. An advertisement without a timestamp counts as older than any with one. The
  // value is not looked up in older advertisements when the newest lacks it.
  platform::Value objectFromLatest(std::string_view key, std::span<const std::string_view> typeKeys) const;

  // The advertisement types the SDK names, as bits: which of them are stored is kept beside
  // the map, so a family query answers "none" without a lookup. A type outside these has no
  // bit (typeBit gives 0).
  using TypeBits = std::uint32_t;
  static constexpr std::array<std::string_view, 14> kNamedTypes{
      KSAdDataTypeAppleIBeaconKey,       KSAdDataTypeKestrineIBeaconKey,     KSAdDataTypeKestrineSecureKey,
      KSAdDataTypeKestrineBlockDataKey,  KSAdDataTypeKestrineNewbornKey,     KSAdDataTypeKestrineManagementKey,
      KSAdDataTypeKestrineIdentifierKey, KSAdDataTypeKestrineMeasurementKey, KSAdDataTypeEncryptedStatusKey,
      KSAdDataTypeEddystoneUIDKey,       KSAdDataTypeEddystoneURLKey,        KSAdDataTypeEddystoneTelKey,
      KSAdDataTypeEddystoneEIDKey,       KSAdDataTypeSecure16Key};
  static constexpr TypeBits typeBit(std::string_view typeKey) {
    for (std::size_t i = 0; i < kNamedTypes.size(); ++i) {
      if (kNamedTypes[i] == typeKey) return TypeBits{1} << i;
    }
    return 0;
  }
  // The bits of the listed types; every one of them must be a named type.
  template <std::size_t N>
  static constexpr TypeBits typeBits(const std::array<std::string_view, N>& typeKeys) {
    TypeBits bits = 0;
    for (auto key : typeKeys) {
      const TypeBits bit = typeBit(key);
      if (bit == 0) throw "not a named advertisement type";  // fails the constant evaluation
      bits |= bit;
    }
    return bits;
  }
  // Whether an advertisement of any of the types (bits from typeBits) is stored.
  bool hasAnyOf(TypeBits bits) const { return (present_ & bits) != 0; }

  // The advertisement type families, in their fixed order.
  static std::span<const std::string_view> kestrineAdDataTypes();
  static std::span<const std::string_view> iBeaconAdDataTypes();
  static std::span<const std::string_view> eddystoneAdDataTypes();
  // Maker, iBeacon and Eddystone families joined in that order.
  static std::span<const std::string_view> allAdDataTypes();

 private:
  // A dictionary, or a parsed record whose dictionary is made once asked for (under the
  // owner's lock, like every other access).
  struct Entry {
    mutable KSAdDataRef dictionary;
    std::shared_ptr<const KSAdDataRecord> record;
    const KSAdDataRef& materialized() const;
    platform::Value valueForKey(std::string_view key) const;
  };
  const Entry* find(std::string_view typeKey) const;
  std::map<std::string, Entry, std::less<>> map_;
  TypeBits present_ = 0;  // the named types among map_'s keys
};

}  // namespace velmora::kestrine
