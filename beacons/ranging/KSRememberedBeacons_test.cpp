#include "beacons/ranging/KSRememberedBeacons.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::kestrine {
namespace {

using Keys = std::vector<std::string>;

KSRememberedBeacons::Facts firstSeenAt(double seconds) {
  return {.unauthorizedSyncedAt = std::nullopt, .firstDiscoveredAt = platform::Date::fromUnixSeconds(seconds)};
}

double firstSeen(const std::optional<KSRememberedBeacons::Facts>& facts) {
  return facts && facts->firstDiscoveredAt ? facts->firstDiscoveredAt->timeIntervalSince1970() : -1;
}

TEST(KSRememberedBeacons, ABeaconIsFoundByAnyOfItsKeysOnceAndNewsReplacesOlderNewsOfIt) {
  KSRememberedBeacons table(8);
  table.remember(Keys{"I a:1:1", "P p1"}, firstSeenAt(10));
  table.remember(Keys{"I b:1:1"}, firstSeenAt(20));
  // The same beacon by its peripheral alone: older news goes, under both of its keys.
  table.remember(Keys{"P p1"}, firstSeenAt(30));
  EXPECT_EQ(table.size(), 2u);
  EXPECT_EQ(table.take(Keys{"I a:1:1"}), std::nullopt);
  EXPECT_EQ(firstSeen(table.take(Keys{"X none", "P p1"})), 30);
  EXPECT_EQ(table.take(Keys{"P p1"}), std::nullopt) << "taken once";
  ASSERT_NE(table.find("I b:1:1"), nullptr);
  table.find("I b:1:1")->firstDiscoveredAt.reset();
  EXPECT_EQ(firstSeen(table.take(Keys{"I b:1:1"})), -1) << "changed in place";
  EXPECT_EQ(table.size(), 0u);
  table.remember(Keys{}, firstSeenAt(1));
  EXPECT_EQ(table.size(), 0u) << "nothing to find it by";
}

TEST(KSRememberedBeacons, HoldsAtMostItsCapacityTheLongestForgottenGoingFirst) {
  KSRememberedBeacons table(4);
  for (int i = 0; i < 6; ++i) table.remember(Keys{"I " + std::to_string(i)}, firstSeenAt(i));
  EXPECT_EQ(table.size(), 4u);
  EXPECT_EQ(table.find("I 0"), nullptr);
  EXPECT_EQ(table.find("I 1"), nullptr);
  // One forgotten in the middle leaves room for one more as the ring wraps past the gap; the
  // order stays that of remembering.
  table.forget("I 3");
  for (int i = 6; i < 9; ++i) table.remember(Keys{"I " + std::to_string(i)}, firstSeenAt(i));
  EXPECT_EQ(table.size(), 4u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(table.find("I " + std::to_string(i)), nullptr) << i;
  for (int i = 5; i < 9; ++i) EXPECT_EQ(firstSeen(table.take(Keys{"I " + std::to_string(i)})), i) << i;
  table.remember(Keys{"I 9"}, firstSeenAt(9));
  table.clear();
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(table.find("I 9"), nullptr);
  table.remember(Keys{"I 10"}, firstSeenAt(10));
  EXPECT_EQ(firstSeen(table.take(Keys{"I 10"})), 10) << "usable after clearing";
}

}  // namespace
}  // namespace velmora::kestrine
