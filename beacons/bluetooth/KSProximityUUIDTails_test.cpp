#include "beacons/bluetooth/KSProximityUUIDTails.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "beacons/bluetooth/AdData.h"
#include "testing/HexBytes.h"

namespace velmora::kestrine {
namespace {

// A list with what trips an index up: the same tail in two cases and in two entries, an
// entry without dashes, one with a non-hex digit in its tail, one too short and one with
// dashes in odd places.
const std::vector<std::string> kList = {
    "e2c56db5-dffb-48d2-b060-d0f5a71096e0",
    "E2C56DB5-DFFB-48D2-B060-D0F5A71096E0",
    "11111111-2222-3333-B060-D0F5A71096E0",
    "F7826DA64FA24E988024BC5B71E0893E",
    "F7826DA6-4FA2-4E98-8024-BC5B71E0893G",
    "F7826DA6-4FA2-4E98-8024-BC5B71E089",
    "0-0-0-0-00000000000000000000-AABBCCDD",
    "61687109-905F-4436-91F8-E602F514C96D",
};

TEST(KSProximityUUIDTails, AnswersAsTheOrderedSearchForEveryTail) {
  const KSProximityUUIDTails tails(kList);
  const char* tailsHex[] = {
      "60d0f5a71096e0",         // 7 bytes: the search's own road
      "b060d0f5a71096e0",       // 8: the first two entries and the third share it; the first wins
      "d2b060d0f5a71096e0",     // 9: only the first two
      "33b060d0f5a71096e0",     // 9: the third
      "8024bc5b71e0893e",       // 8: the entry without dashes
      "4e988024bc5b71e0893e",   // 10
      "000000aabbccdd",         // 7, odd dashes
      "0000000000aabbccdd",     // 9, odd dashes
      "91f8e602f514c96d",       // 8: the last entry
      "ffffffffffffffff",       // 8: none
      "",                       // 0: the first entry of 32 digits
  };
  for (const char* text : tailsHex) {
    const auto tail = velmora::testing::hexBytes(text);
    const std::span<const std::uint8_t> bytes(tail.data(), tail.size());
    const auto expected = adData::proximityUUIDStringFromMfrData(bytes, 0, bytes.size(), tails.uuids());
    const auto got = tails.match(bytes);
    ASSERT_EQ(got.has_value(), expected.has_value()) << text;
    if (got) {
      // The very entry of the same list, in its own case.
      EXPECT_EQ(static_cast<const void*>(got->data()), static_cast<const void*>(expected->data())) << text;
    }
  }
  // An entry whose tail is not hex never matches, whatever its other digits.
  const auto g = velmora::testing::hexBytes("8024bc5b71e08930");
  EXPECT_FALSE(tails.match(std::span<const std::uint8_t>(g.data(), g.size())));
}

TEST(KSProximityUUIDTails, ParsesTheMakersFramesAsTheListDoes) {
  const KSProximityUUIDTails tails(kList);
  // An iBeacon frame of the maker's, version 2, with the 9-byte tail of the first entry.
  const auto frame = velmora::testing::hexBytes("040102 0a0b0c0d 0102 0304 03e8 05 f4 c5 64 d2b060d0f5a71096e0");
  KSAdvertisement ad;
  ad.manufacturerData = std::span<const std::uint8_t>(frame.data(), frame.size());
  const auto byList = adData::mutableAdDataWithProximityUUIDStrings(ad, kList);
  const auto byTails = adData::mutableAdDataWithProximityUUIDTails(ad, tails);
  ASSERT_TRUE(byList && byTails);
  EXPECT_EQ(*byList, *byTails);
  EXPECT_EQ(byTails->text(KSAdDataField::ProximityUUIDString), kList[0]);
}

TEST(KSProximityUUIDTails, CaseFoldingSetMatchesAsciiCaseOnly) {
  std::unordered_set<std::string, KSProximityUUIDTails::CaseFoldHash, KSProximityUUIDTails::CaseFoldEqual> set;
  set.insert("e2c56db5-dffb-48d2-b060-d0f5a71096e0");
  EXPECT_TRUE(set.contains(std::string_view("E2C56DB5-DFFB-48D2-B060-D0F5A71096E0")));
  EXPECT_FALSE(set.contains(std::string_view("E2C56DB5DFFB48D2B060D0F5A71096E0")));
  set.insert("a@");
  EXPECT_FALSE(set.contains(std::string_view("A`")));
}

}  // namespace
}  // namespace velmora::kestrine
