/*
 * Keeps the latest advertisement for each type key of one beacon, and answers field queries from
 * the newest advertisement in a family of types. Each entry holds either a shared dictionary or a
 * parsed record. A parsed record becomes a dictionary the first time the whole advertisement is
 * read, and that dictionary is kept from then on. Beside the map, a bit mask of the named types
 * present lets queries over the four static family lists answer "none" without touching the map.
 * Each call that adds or drops a key updates that mask in the same call.
 */
#include "beacons/model/KSAdDataStore.h"

#include <array>
#include <optional>

#include "beacons/model/KSAdDataConstants.h"

namespace velmora::kestrine {
namespace {
// The maker family, in the order objectFromLatest uses to break ties: on equal timestamps a secure
// advertisement beats a maker iBeacon one, and so on down the list.
constexpr std::array<std::string_view, 6> kKestrine{KSAdDataTypeKestrineSecureKey,      KSAdDataTypeKestrineIBeaconKey,
                                                    KSAdDataTypeKestrineNewbornKey,     KSAdDataTypeKestrineMeasurementKey,
                                                    KSAdDataTypeKestrineIdentifierKey, KSAdDataTypeKestrineManagementKey};
constexpr std::array<std::string_view, 2> kIBeacon{KSAdDataTypeAppleIBeaconKey, KSAdDataTypeKestrineIBeaconKey};
constexpr std::array<std::string_view, 3> kEddystone{KSAdDataTypeEddystoneTelKey, KSAdDataTypeEddystoneUIDKey,
                                                     KSAdDataTypeEddystoneURLKey};
// The three families joined. The maker iBeacon key appears twice (indices 1 and 7). That adds one
// bit, and looking it up a second time cannot change objectFromLatest's pick, since it is never
// strictly later than itself.
constexpr std::array<std::string_view, 11> kAll{
    KSAdDataTypeKestrineSecureKey,     KSAdDataTypeKestrineIBeaconKey,    KSAdDataTypeKestrineNewbornKey,
    KSAdDataTypeKestrineMeasurementKey, KSAdDataTypeKestrineIdentifierKey, KSAdDataTypeKestrineManagementKey,
    KSAdDataTypeAppleIBeaconKey,       KSAdDataTypeKestrineIBeaconKey,    KSAdDataTypeEddystoneTelKey,
    KSAdDataTypeEddystoneUIDKey,       KSAdDataTypeEddystoneURLKey};

// Computed at compile time. A key outside kNamedTypes throws inside typeBits, so it fails the
// build instead of yielding a zero bit.
constexpr KSAdDataStore::TypeBits kKestrineBits = KSAdDataStore::typeBits(kKestrine);
constexpr KSAdDataStore::TypeBits kIBeaconBits = KSAdDataStore::typeBits(kIBeacon);
constexpr KSAdDataStore::TypeBits kEddystoneBits = KSAdDataStore::typeBits(kEddystone);
constexpr KSAdDataStore::TypeBits kAllBits = KSAdDataStore::typeBits(kAll);

// The bits of a family list given as one of the lists above; nullopt for any other list.
std::optional<KSAdDataStore::TypeBits> familyBits(std::span<const std::string_view> typeKeys) {
  // Compares identity, not contents. Only a span over one of these arrays, as the *AdDataTypes()
  // functions return, matches. An equal list held elsewhere takes the per-key path.
  const auto is = [&](const auto& family) { return typeKeys.data() == family.data() && typeKeys.size() == family.size(); };
  if (is(kKestrine)) return kKestrineBits;
  if (is(kIBeacon)) return kIBeaconBits;
  if (is(kEddystone)) return kEddystoneBits;
  if (is(kAll)) return kAllBits;
  return std::nullopt;
}
}  // namespace

const KSAdDataRef& KSAdDataStore::Entry::materialized() const {
  // Builds the dictionary on the first call and caches it in the mutable field, so later calls
  // return the same pointer.
  if (!dictionary && record) dictionary = std::make_shared<const platform::Value>(record->dictionary());
  return dictionary;
}

platform::Value KSAdDataStore::Entry::valueForKey(std::string_view key) const {
  if (dictionary) return (*dictionary)[key];
  return record ? record->valueForKey(key) : platform::Value();
}

// A null advertisement removes the type, so neither has() nor the mask reports a type with nothing
// stored.
void KSAdDataStore::set(std::string_view typeKey, KSAdDataRef adData) {
  if (!adData) {
    remove(typeKey);
    return;
  }
  auto it = map_.find(typeKey);
  if (it != map_.end()) {
    // Replacing drops the previous record and any dictionary cached for it. The bit is already set
    // for this key.
    it->second = Entry{std::move(adData), nullptr};
  } else {
    map_.emplace(std::string(typeKey), Entry{std::move(adData), nullptr});
    // A type outside kNamedTypes gives 0 here: it is stored and found by key, but hasAnyOf never
    // sees it.
    present_ |= typeBit(typeKey);
  }
}

void KSAdDataStore::set(std::string_view typeKey, std::shared_ptr<const KSAdDataRecord> record) {
  if (!record) {
    remove(typeKey);
    return;
  }
  auto it = map_.find(typeKey);
  if (it != map_.end()) {
    it->second = Entry{nullptr, std::move(record)};
  } else {
    map_.emplace(std::string(typeKey), Entry{nullptr, std::move(record)});
    present_ |= typeBit(typeKey);
  }
}

KSAdDataRef KSAdDataStore::get(std::string_view typeKey) const {
  auto it = map_.find(typeKey);
  return it == map_.end() ? nullptr : it->second.materialized();
}

KSAdDataStore::Map KSAdDataStore::all() const {
  Map out;
  // The source map is ordered by the same comparator, so each key goes at the end and the hint
  // keeps every insert constant time.
  for (const auto& [key, entry] : map_) out.emplace_hint(out.end(), key, entry.materialized());
  return out;
}

void KSAdDataStore::replaceAll(Map map) {
  map_.clear();
  present_ = 0;
  for (auto& [key, dictionary] : map) {
    // Every entry comes back as a plain dictionary; no parsed record is restored.
    map_.emplace_hint(map_.end(), key, Entry{std::move(dictionary), nullptr});
    present_ |= typeBit(key);
  }
}

// A beacon holds one or two advertisement types and the queries list up to eleven: with fewer
// stored than asked for, the stored keys are compared with the asked ones (most differ in
// length) instead of a tree lookup per asked type.
const KSAdDataStore::Entry* KSAdDataStore::find(std::string_view typeKey) const {
  // Example: a beacon with secure and maker iBeacon advertisements holds 2 entries, so each of
  // kAll's 11 keys scans at most 2 keys.
  if (map_.size() < 4) {
    for (const auto& [key, entry] : map_) {
      if (key == typeKey) return &entry;
    }
    return nullptr;
  }
  auto it = map_.find(typeKey);
  return it == map_.end() ? nullptr : &it->second;
}

bool KSAdDataStore::hasAny(std::span<const std::string_view> typeKeys) const {
  if (const auto bits = familyBits(typeKeys)) return hasAnyOf(*bits);
  if (map_.empty()) return false;
  for (auto key : typeKeys) {
    if (find(key)) return true;
  }
  return false;
}

void KSAdDataStore::remove(std::string_view typeKey) {
  auto it = map_.find(typeKey);
  if (it != map_.end()) {
    map_.erase(it);
    // The bit is cleared only when an entry was erased. An unnamed type has bit 0, so the mask
    // stays as it was.
    present_ &= ~typeBit(typeKey);
  }
}

platform::Value KSAdDataStore::objectFromLatest(std::string_view key, std::span<const std::string_view> typeKeys) const {
  const Entry* candidate = nullptr;
  std::optional<platform::Date> candidateAt;
  if (map_.empty()) return platform::Value();
  // An empty map, or a recognized family with no bit set, answers absent before any lookup.
  if (const auto bits = familyBits(typeKeys); bits && !hasAnyOf(*bits)) return platform::Value();
  for (auto typeKey : typeKeys) {
    const Entry* entry = find(typeKey);
    if (!entry) continue;
    auto at = entry->valueForKey(KSAdDataTimestampKey).toDate();
    // The first stored type found becomes the candidate, even without a timestamp. A later type
    // replaces it only with a strictly later timestamp, or with any timestamp when the candidate
    // has none. Example over kKestrine: secure at 10 and maker iBeacon at 10 keep secure, while
    // iBeacon at 11 takes over.
    if (!candidate || (at && (!candidateAt || *at > *candidateAt))) {
      candidate = entry;
      candidateAt = at;
    }
  }
  // Reads through valueForKey, so a parsed record is not materialized.
  return candidate ? candidate->valueForKey(key) : platform::Value();
}

std::span<const std::string_view> KSAdDataStore::kestrineAdDataTypes() { return kKestrine; }
std::span<const std::string_view> KSAdDataStore::iBeaconAdDataTypes() { return kIBeacon; }
std::span<const std::string_view> KSAdDataStore::eddystoneAdDataTypes() { return kEddystone; }
std::span<const std::string_view> KSAdDataStore::allAdDataTypes() { return kAll; }

}  // namespace velmora::kestrine
