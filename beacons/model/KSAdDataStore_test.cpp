/*
 * Checks the store through its public calls: how objectFromLatest breaks ties and limits itself to
 * a family, per-type replacement and removal, lazy materialization of parsed records, and the
 * fixed family order. Each case builds dictionaries with a type, a timestamp and an optional
 * major, so the major that comes back shows which advertisement answered.
 */
#include "beacons/model/KSAdDataStore.h"

#include <gtest/gtest.h>

#include "beacons/model/KSAdDataConstants.h"

namespace velmora::kestrine {
namespace {

using platform::Date;
using platform::Value;

// at is in seconds on the platform's reference clock. When major is nullopt the field is left out
// entirely, so it is absent rather than null.
KSAdDataRef ad(std::string_view type, double at, std::optional<int> major) {
  platform::Dict d{{std::string(KSAdDataTypeKey), Value(type)},
                   {std::string(KSAdDataTimestampKey), Value(Date::fromReferenceSeconds(at))}};
  if (major) d[std::string(KSAdDataMajorKey)] = Value(*major);
  return std::make_shared<const Value>(std::move(d));
}

TEST(KSAdDataStore, NewestOfAFamilyAnswersAndTiesGoToTheEarlierType) {
  struct Case {
    const char* name;
    std::vector<std::tuple<std::string_view, double, std::optional<int>>> stored;
    Value expected;
  };
  // Each case stores its advertisements in the listed order and asks the maker family for the
  // major. Storage order does not matter, only family order and timestamps. In the third case
  // iBeacon is stored first, yet secure wins the tie because it comes first in the family.
  const std::vector<Case> cases = {
      {"strictly newer wins", {{KSAdDataTypeKestrineSecureKey, 10, 1}, {KSAdDataTypeKestrineIBeaconKey, 11, 2}}, Value(2)},
      {"older later type loses", {{KSAdDataTypeKestrineSecureKey, 11, 1}, {KSAdDataTypeKestrineIBeaconKey, 10, 2}}, Value(1)},
      {"tie: secure before iBeacon", {{KSAdDataTypeKestrineIBeaconKey, 10, 2}, {KSAdDataTypeKestrineSecureKey, 10, 1}}, Value(1)},
      {"tie: iBeacon before newborn", {{KSAdDataTypeKestrineNewbornKey, 10, 3}, {KSAdDataTypeKestrineIBeaconKey, 10, 2}}, Value(2)},
      {"newest without the field hides older", {{KSAdDataTypeKestrineSecureKey, 10, 1}, {KSAdDataTypeKestrineNewbornKey, 12, std::nullopt}}, Value()},
      {"types outside the family are not read", {{KSAdDataTypeAppleIBeaconKey, 20, 9}, {KSAdDataTypeKestrineSecureKey, 10, 1}}, Value(1)},
      {"nothing stored", {}, Value()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh store per case, so no advertisement carries over from the previous case.
    KSAdDataStore store;
    for (const auto& [type, at, major] : c.stored) store.set(type, ad(type, at, major));
    EXPECT_EQ(store.objectFromLatest(KSAdDataMajorKey, KSAdDataStore::kestrineAdDataTypes()), c.expected);
  }
}

TEST(KSAdDataStore, ReplacesPerTypeAndRemoves) {
  KSAdDataStore store;
  store.set(KSAdDataTypeEddystoneUIDKey, ad(KSAdDataTypeEddystoneUIDKey, 1, 1));
  // Setting the same type again replaces the first advertisement. One entry per type remains, so
  // all() has 2 and the UID major reads 2.
  store.set(KSAdDataTypeEddystoneUIDKey, ad(KSAdDataTypeEddystoneUIDKey, 2, 2));
  store.set(KSAdDataTypeEddystoneURLKey, ad(KSAdDataTypeEddystoneURLKey, 1, 3));
  EXPECT_EQ(store.all().size(), 2u);
  EXPECT_EQ((*store.get(KSAdDataTypeEddystoneUIDKey))[KSAdDataMajorKey], Value(2));
  store.remove(KSAdDataTypeEddystoneUIDKey);
  EXPECT_FALSE(store.has(KSAdDataTypeEddystoneUIDKey));
  store.removeAll();
  EXPECT_TRUE(store.all().empty());
}

// A parsed advertisement answers field queries without its dictionary, which is made once,
// when the advertisement is read whole, and the same as a stored dictionary would answer.
class CountingRecord : public KSAdDataRecord {
 public:
  // Counts dictionary() calls in made. valueForKey reads the wrapped dictionary without counting.
  explicit CountingRecord(KSAdDataRef dictionary) : dictionary_(std::move(dictionary)) {}
  Value dictionary() const override {
    ++made;
    return *dictionary_;
  }
  Value valueForKey(std::string_view key) const override { return (*dictionary_)[key]; }
  mutable int made = 0;

 private:
  KSAdDataRef dictionary_;
};

TEST(KSAdDataStore, ParsedRecordsMakeTheirDictionaryOnlyWhenReadWhole) {
  KSAdDataStore parsed, plain;
  auto secure = std::make_shared<CountingRecord>(ad(KSAdDataTypeKestrineSecureKey, 10, 1));
  auto newborn = std::make_shared<CountingRecord>(ad(KSAdDataTypeKestrineNewbornKey, 12, 3));
  parsed.set(KSAdDataTypeKestrineSecureKey, std::shared_ptr<const KSAdDataRecord>(secure));
  parsed.set(KSAdDataTypeKestrineNewbornKey, std::shared_ptr<const KSAdDataRecord>(newborn));
  plain.set(KSAdDataTypeKestrineSecureKey, ad(KSAdDataTypeKestrineSecureKey, 10, 1));
  plain.set(KSAdDataTypeKestrineNewbornKey, ad(KSAdDataTypeKestrineNewbornKey, 12, 3));

  // MinorKey is in neither dictionary, so both stores must give the same absent value.
  for (std::string_view key : {KSAdDataMajorKey, KSAdDataTimestampKey, KSAdDataTypeKey, KSAdDataMinorKey}) {
    EXPECT_EQ(parsed.objectFromLatest(key, KSAdDataStore::kestrineAdDataTypes()),
              plain.objectFromLatest(key, KSAdDataStore::kestrineAdDataTypes()))
        << key;
  }
  EXPECT_TRUE(parsed.has(KSAdDataTypeKestrineNewbornKey));
  // Field queries and has() made no dictionary at all.
  EXPECT_EQ(secure->made + newborn->made, 0);

  EXPECT_EQ(*parsed.get(KSAdDataTypeKestrineSecureKey), *plain.get(KSAdDataTypeKestrineSecureKey));
  // A second read of the same type must reuse the dictionary cached by the first read.
  EXPECT_EQ(*parsed.get(KSAdDataTypeKestrineSecureKey), *plain.get(KSAdDataTypeKestrineSecureKey));
  EXPECT_EQ(secure->made, 1);  // made once, then kept
  // all() materializes the newborn record, which no get() had read before.
  const auto all = parsed.all();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(*all.at(std::string(KSAdDataTypeKestrineNewbornKey)), *plain.get(KSAdDataTypeKestrineNewbornKey));
  EXPECT_EQ(newborn->made, 1);

  // A copy of the store shares the records and answers the same.
  KSAdDataStore copy = parsed;
  // The copy holds the same entries; the newborn, newest at 12, answers major 3.
  EXPECT_EQ(copy.objectFromLatest(KSAdDataMajorKey, KSAdDataStore::kestrineAdDataTypes()), Value(3));
}

TEST(KSAdDataStore, FamiliesInTheirFixedOrder) {
  // 6 maker types, then 2 iBeacon types, then 3 Eddystone types: index 6 starts the iBeacon family
  // and index 8 starts the Eddystone family.
  auto all = KSAdDataStore::allAdDataTypes();
  ASSERT_EQ(all.size(), 11u);
  EXPECT_EQ(all[0], KSAdDataTypeKestrineSecureKey);
  EXPECT_EQ(all[6], KSAdDataTypeAppleIBeaconKey);
  EXPECT_EQ(all[7], KSAdDataTypeKestrineIBeaconKey);
  EXPECT_EQ(all[8], KSAdDataTypeEddystoneTelKey);
  EXPECT_EQ(KSAdDataStore::eddystoneAdDataTypes().size(), 3u);
}

}  // namespace
}  // namespace velmora::kestrine
