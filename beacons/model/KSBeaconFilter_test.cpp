/*
 * Tests the beacon predicates and the URL host parser against beacons built in memory. The helpers
 * make custom values and categories and feed one advertisement at a time into a beacon through
 * setAdData, with a kind, a timestamp and one keyed string. Each test then builds predicates from
 * KSBeaconFilter and runs them over tables of cases, printing the failing input next to each
 * expectation. In the Eddystone tests the URL frame is heard before the UID frame, at an earlier
 * timestamp, so the beacon holds both kinds at once.
 */
#include "beacons/model/KSBeaconFilter.h"

#include <gtest/gtest.h>

#include <cmath>

#include "beacons/model/KSAdDataConstants.h"
#include "beacons/model/KSBeacon.h"

namespace velmora::kestrine {
namespace {

using platform::Date;
using platform::Value;

// Builds one key/value custom value for the category and beacon fixtures.
std::shared_ptr<KSCustomValue> pair(std::string key, std::string value) {
  auto cv = std::make_shared<KSCustomValue>();
  cv->setKey(std::move(key));
  cv->setValue(std::move(value));
  return cv;
}

// The values list defaults to empty, so category("Zone") yields a category with a name and no
// custom values.
std::shared_ptr<KSCategory> category(std::string name, std::vector<std::shared_ptr<KSCustomValue>> values = {}) {
  auto c = std::make_shared<KSCategory>();
  c->setName(std::move(name));
  c->setCustomValues(std::move(values));
  return c;
}

// The advertisement dictionary holds its kind, a timestamp made from seconds after the platform's
// reference date, and the text under the given key; the kind is also passed on its own as
// setAdData's second argument.
void hear(KSBeacon& b, std::string_view type, double at, std::string_view key, std::string text) {
  b.setAdData(Value(platform::Dict{{std::string(KSAdDataTypeKey), Value(type)},
                                   {std::string(KSAdDataTimestampKey), Value(Date::fromReferenceSeconds(at))},
                                   {std::string(key), Value(std::move(text))}}),
              type);
}

TEST(KSBeaconFilter, ProximityAndAccuracy) {
  KSBeacon b;
  struct Case {
    std::uint64_t beacon, bound;
    bool match;
  };
  // Each case is {beacon proximity, bound, match}; e.g. {3, 2, false}: bound 2 takes only 1 or 2,
  // and {0, 3, false}: a beacon at 0 is none of immediate, near or far, while bound 0 takes even
  // 3.
  for (auto c : std::vector<Case>{{0, 0, true}, {3, 0, true}, {1, 1, true}, {2, 1, false}, {2, 2, true},
                                  {3, 2, false}, {3, 3, true}, {0, 3, false}}) {
    // One beacon is reused for every case, so each case overwrites the proximity left by the one
    // before.
    b.setProximity(c.beacon);
    EXPECT_EQ(KSBeaconFilter::predicateForProximity(c.bound)(b), c.match) << c.beacon << " in " << c.bound;
  }
  auto range = KSBeaconFilter::predicateForAccuracyRangeFrom(0, 2);
  // The range [0, 2] is closed: 0 and 2 match, -1 and 2.01 fall outside, and NaN never matches.
  for (auto [accuracy, match] : std::vector<std::pair<double, bool>>{{0, true}, {2, true}, {1, true}, {-1, false},
                                                                     {2.01, false}, {std::nan(""), false}}) {
    b.setAccuracy(accuracy);
    EXPECT_EQ(range(b), match) << accuracy;
  }
}

TEST(KSBeaconFilter, CategoriesAndCustomValues) {
  KSBeacon withValues;
  // The values live at two levels: "lane" exists only inside category "Entry", "floor" and "blank"
  // only on the beacon, and both "empty" and "blank" hold an empty string.
  withValues.setCategories(std::vector{category("Entry", {pair("lane", "in")}), category("Zone", {pair("empty", "")})});
  withValues.setCustomValues(std::vector{pair("floor", "2"), pair("blank", "")});
  // With no categories or custom values at all, every predicate in the table must be false on this
  // beacon.
  KSBeacon bare;

  struct Case {
    const char* name;
    KSBeaconPredicate predicate;
    bool withValues;
  };
  // A key alone matches even when its value is empty ("blank"), but a key/value pair with an empty
  // value never does; "lane" misses on the beacon-level predicate because it exists only inside a
  // category.
  const std::vector<Case> cases = {
      {"category name", KSBeaconFilter::predicateForCategoryNamed("Zone"), true},
      {"category name case counts", KSBeaconFilter::predicateForCategoryNamed("entry"), false},
      {"custom key", KSBeaconFilter::predicateForCustomValueKey("blank"), true},
      {"custom key missing", KSBeaconFilter::predicateForCustomValueKey("lane"), false},
      {"custom value", KSBeaconFilter::predicateForCustomValueKey("floor", "2"), true},
      {"custom value differs", KSBeaconFilter::predicateForCustomValueKey("floor", "3"), false},
      {"empty custom value never matches", KSBeaconFilter::predicateForCustomValueKey("blank", ""), false},
      {"category custom key", KSBeaconFilter::predicateForCategoryWithCustomValueKey("empty"), true},
      {"category custom value", KSBeaconFilter::predicateForCategoryWithCustomValueKey("lane", "in"), true},
      {"category empty value", KSBeaconFilter::predicateForCategoryWithCustomValueKey("empty", ""), false},
  };
  // Each predicate runs against both beacons: the fixture with values must give the expected
  // result, and the bare beacon must always give false.
  for (const auto& c : cases) {
    EXPECT_EQ(c.predicate(withValues), c.withValues) << c.name;
    EXPECT_FALSE(c.predicate(bare)) << c.name << " on a beacon without categories or values";
  }
}

TEST(KSBeaconFilter, EddystoneIdentity) {
  // 32 hex digits, namespace and instance together; its first 20 digits are the namespace.
  const std::string uid = "00112233445566778899AABBCCDDEEFF";
  KSBeacon b;
  // The URL has a mixed-case host and a port; with only this frame heard, the namespace predicate
  // finds no UID and fails.
  hear(b, KSAdDataTypeEddystoneURLKey, 1, KSAdDataEddystoneURLStringKey, "https://Car.Example.com:8443/p?x=1");
  EXPECT_FALSE(KSBeaconFilter::predicateForEddystoneWithNamespaceID(uid)(b)) << "URL frames only";
  // Matching ignores letter case and the port, but it takes the whole host: the parent domain
  // "example.com" does not match "car.example.com".
  EXPECT_TRUE(KSBeaconFilter::predicateForEddystoneWithURLDomain("car.example.COM")(b));
  EXPECT_FALSE(KSBeaconFilter::predicateForEddystoneWithURLDomain("example.com")(b));
  // A URL frame alone is enough to make the beacon Eddystone, yet no UID frame counts as
  // discovered yet.
  EXPECT_TRUE(KSBeaconFilter::predicateForIsEddystone()(b));
  EXPECT_FALSE(KSBeaconFilter::predicateForHasDiscoveredEddystoneUIDFrame()(b));

  // The UID frame is heard with a later timestamp than the URL frame, so it becomes the newest UID
  // text.
  hear(b, KSAdDataTypeEddystoneUIDKey, 2, KSAdDataEddystoneUIDStringKey, uid);
  // The whole UID matches in either case, and so do its first 20 digits (the namespace); 22 or 10
  // digits are neither the whole nor the namespace, and empty text never matches.
  for (auto [text, match] : std::vector<std::pair<std::string, bool>>{
           {uid, true}, {"00112233445566778899aabbccddeeff", true}, {"00112233445566778899", true},
           {"00112233445566778899aa", false}, {"0011223344", false}, {"", false}}) {
    EXPECT_EQ(KSBeaconFilter::predicateForEddystoneWithNamespaceID(text)(b), match) << text;
  }
}

TEST(KSBeaconFilter, HostOfURL) {
  // Notable rows: brackets are stripped from IPv6 and "v7.a:b" literals; an empty port is accepted
  // and "8o" is rejected; %61 reads as "a" but %2F stays escaped; query and fragment end the
  // authority; a backslash, a second "@", a blank, "%zz", a second "#", a scheme starting with a
  // digit or the lack of "//" all give nullopt.
  for (auto [url, host] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"https://a.example/x", "a.example"}, {"http://u:p@b.example:80", "b.example"},
           {"c.example/path", std::nullopt}, {"https:///x", std::nullopt},
           {"http://[2001:db8::1]:8080/x", "2001:db8::1"}, {"http://[::ffff:10.0.0.1]", "::ffff:10.0.0.1"},
           {"http://[v7.a:b]/", "v7.a:b"}, {"http://[2001:db8::1", std::nullopt}, {"http://[2001:db8::g]/", std::nullopt},
           {"http://[::1]x/", std::nullopt}, {"http://2001:db8::1/", std::nullopt},
           {"http://a.example:/", "a.example"}, {"http://a.example:8o/", std::nullopt},
           {"http://ex%61mple.com/", "example.com"}, {"http://a%2Fb.example/", "a%2Fb.example"},
           {"http://a.example?q=1#f", "a.example"}, {"http://a.example#f?g/h", "a.example"},
           {"http://evil.com\\@example.com/", std::nullopt}, {"http://example.com\\evil.com/", std::nullopt},
           {"http://example.com/a\\b", std::nullopt}, {"http://a@b@example.com/", std::nullopt},
           {"http://a b.example/", std::nullopt}, {"http://a.example/%zz", std::nullopt},
           {"http://a.example/x#y#z", std::nullopt}, {"1http://a.example/", std::nullopt},
           {"mailto:someone@example.com", std::nullopt}, {"", std::nullopt}}) {
    // The optionals are compared directly, so presence and host text are checked together.
    EXPECT_EQ(KSBeaconFilter::hostOfURL(url), host) << url;
  }
}

// The domain predicate matches only the host a URL really names: a userinfo, a backslash
// trick or an IPv6 literal's colons cannot pass another host off as the domain.
TEST(KSBeaconFilter, EddystoneURLDomainGoesByTheParsedHost) {
  struct Row {
    std::string url;
    std::string domain;
    bool match;
  };
  // A userinfo "example.com@" leaves evil.com as the host; a backslash voids the whole URL, so
  // neither domain matches; splitting at the first colon would wrongly give "[2001"; the trailing
  // dot stays and the port goes; text with no scheme has no host.
  const Row rows[] = {
      {"http://evil.com\\@example.com/", "example.com", false},
      {"http://evil.com\\@example.com/", "evil.com", false},
      {"http://example.com@evil.com/", "example.com", false},
      {"http://example.com@evil.com/", "evil.com", true},
      {"http://[2001:db8::1]:8080/x", "[2001", false},
      {"http://[2001:db8::1]:8080/x", "2001:DB8::1", true},
      {"https://EXAMPLE.com.:443", "example.com.", true},
      {"example.com", "example.com", false},
  };
  for (const auto& row : rows) {
    // A fresh beacon for each row, so no URL from an earlier row stays in the record.
    KSBeacon b;
    hear(b, KSAdDataTypeEddystoneURLKey, 1, KSAdDataEddystoneURLStringKey, row.url);
    EXPECT_EQ(KSBeaconFilter::predicateForEddystoneWithURLDomain(row.domain)(b), row.match) << row.url << " " << row.domain;
  }
}

TEST(KSBeaconFilter, KindsAndArrays) {
  // Two beacons of different iBeacon kinds, each advertising a local name under the same key.
  auto maker = std::make_shared<KSBeacon>();
  hear(*maker, KSAdDataTypeKestrineIBeaconKey, 1, KSAdDataLocalNameKey, "K");
  auto apple = std::make_shared<KSBeacon>();
  hear(*apple, KSAdDataTypeAppleIBeaconKey, 1, KSAdDataLocalNameKey, "A");
  std::vector<std::shared_ptr<KSBeacon>> all{maker, apple};
  // Both kinds count as iBeacon, but only the Kestrine kind passes predicateForIsKestrine.
  EXPECT_EQ(KSBeaconFilter::filteredArrayUsingPredicate(all, KSBeaconFilter::predicateForIsIBeacon()).size(), 2u);
  auto kestrine = KSBeaconFilter::filteredArrayUsingPredicate(all, KSBeaconFilter::predicateForIsKestrine());
  ASSERT_EQ(kestrine.size(), 1u);
  // The shared_ptr comparison shows the filtered array holds the very objects it was given.
  EXPECT_EQ(kestrine[0], maker);
  // The local name is read only from the Kestrine kind; the Apple-kind beacon carries the same key
  // and still gives no name.
  EXPECT_EQ(maker->localName(), "K");
  EXPECT_FALSE(apple->localName());
}

}  // namespace
}  // namespace velmora::kestrine
