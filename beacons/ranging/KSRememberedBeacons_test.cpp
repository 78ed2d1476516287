#include "beacons/ranging/KSRememberedBeacons.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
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

TEST(KSRememberedBeacons, FindsWhatAPlainMapWouldThroughLongChurn) {
  // Remembering, taking and forgetting in a random order, with keys drawn from a small set so
  // that beacons meet and the index's probes cross, against plain maps of what must be found:
  // a beacon stays until taken, replaced under one of its keys, or sixteen later ones came.
  constexpr int kCapacity = 16;
  KSRememberedBeacons table(kCapacity);
  std::map<std::string, int> expected;        // key -> its beacon's remembering
  std::map<int, std::vector<std::string>> keysOf;  // remembering -> keys
  std::mt19937 random(7);
  auto forgetModel = [&](int remembering) {
    for (const auto& key : keysOf[remembering]) expected.erase(key);
    keysOf.erase(remembering);
  };
  int rememberings = 0;
  for (int step = 0; step < 20'000; ++step) {
    const std::string key = "K " + std::to_string(random() % 40);
    switch (random() % 4) {
      case 0:
      case 1: {
        const Keys keys{key, "P " + std::to_string(random() % 40)};
        for (const auto& k : keys) {
          if (auto it = expected.find(k); it != expected.end()) forgetModel(it->second);
        }
        table.remember(keys, firstSeenAt(rememberings));
        for (const auto& k : keys) expected[k] = rememberings;
        keysOf[rememberings] = keys;
        while (!keysOf.empty() && keysOf.begin()->first <= rememberings - kCapacity) forgetModel(keysOf.begin()->first);
        ++rememberings;
        break;
      }
      case 2: {
        const auto it = expected.find(key);
        ASSERT_EQ(firstSeen(table.take(Keys{key})), it == expected.end() ? -1 : it->second) << step;
        if (it != expected.end()) forgetModel(it->second);
        break;
      }
      default: {
        const auto* found = table.find(key);
        const auto it = expected.find(key);
        ASSERT_EQ(found != nullptr, it != expected.end()) << key << " step " << step;
        if (found) {
          ASSERT_EQ(found->firstDiscoveredAt->timeIntervalSince1970(), it->second) << step;
        }
      }
    }
    ASSERT_EQ(table.size(), keysOf.size()) << step;
  }
}

}  // namespace
}  // namespace velmora::kestrine
