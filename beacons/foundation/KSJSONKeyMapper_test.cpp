/*
 * Tests the key mapper in both directions: convertValue with true turns a property name into a
 * JSON key, and with false a JSON key into a property name. It covers the dictionary form, the two
 * ready-made mappers, their independence from the process locale, and the memo of the function
 * form.
 */
#include "beacons/foundation/KSJSONKeyMapper.h"

#include <gtest/gtest.h>

#include <utility>

#include "testing/ScopedNumericLocale.h"

namespace velmora::kestrine {
namespace {

TEST(KSJSONKeyMapper, DictionaryMapsListedNamesOnly) {
  // The dictionary maps the JSON key "id" to the property "siteID".
  auto mapper = KSJSONKeyMapper::initWithDictionary({{"id", "siteID"}});
  EXPECT_EQ(mapper->convertValue("siteID", true), "id");
  // A name not in the dictionary comes back as it was.
  EXPECT_EQ(mapper->convertValue("name", true), "name");
  EXPECT_EQ(mapper->convertValue("id", false), "siteID");
  // An empty dictionary leaves every name unchanged.
  auto empty = KSJSONKeyMapper::initWithDictionary(std::map<std::string, std::string>{});
  EXPECT_EQ(empty->convertValue("siteID", true), "siteID");
  // Two JSON keys for one property: the same one every time.
  auto twice = KSJSONKeyMapper::initWithDictionary({{"b", "x"}, {"a", "x"}});
  // Both "b" and "a" map to property "x"; the ordered map gives "a" first and the first is kept,
  // so "x" always exports as "a".
  EXPECT_EQ(twice->convertValue("x", true), "a");
}

TEST(KSJSONKeyMapper, UnderscoreAndUpperCaseMappers) {
  auto camel = KSJSONKeyMapper::mapperFromUnderscoreCaseToCamelCase();
  struct Case {
    const char* json;
    const char* model;
  };
  for (const Case& c : {Case{"address_line_1", "addressLine1"}, Case{"site_id", "siteId"}, Case{"name", "name"}}) {
    EXPECT_EQ(camel->convertValue(c.json, false), c.model);
    EXPECT_EQ(camel->convertValue(c.model, true), c.json);
  }
  // Every word after the first is capitalised and the rest of each word lower-cased, so
  // "USER_NAME" gives "userName".
  EXPECT_EQ(camel->convertValue("USER_NAME", false), "userName");
  auto upper = KSJSONKeyMapper::mapperFromUpperCaseToLowerCase();
  EXPECT_EQ(upper->convertValue("NAME", false), "name");
  EXPECT_EQ(upper->convertValue("name", true), "NAME");
}

// Keys are protocol text: the ready-made mappers give the same names in every locale a host
// may set, a Turkish one (whose "i" has no upper case "I") included.
TEST(KSJSONKeyMapper, ReadyMadeMappersIgnoreTheProcesssLocale) {
  for (const char* name : {"tr_TR.UTF-8", "de_DE.UTF-8"}) {
    SCOPED_TRACE(name);
    // The locale is set for the scope of one loop pass, and the assertion stops the test when the
    // machine lacks it.
    velmora::testing::ScopedNumericLocale locale(name);
    ASSERT_TRUE(locale.active()) << "the machine has no " << name << " locale: scripts/bootstrap.sh makes it";
    auto camel = KSJSONKeyMapper::mapperFromUnderscoreCaseToCamelCase();
    const std::pair<const char*, const char*> pairs[] = {
        {"site_id", "siteId"}, {"is_visible", "isVisible"}, {"beacon_info_id", "beaconInfoId"}};
    for (const auto& [json, model] : pairs) {
      EXPECT_EQ(camel->convertValue(json, false), model);
      EXPECT_EQ(camel->convertValue(model, true), json);
    }
    // Under the Turkish locale a locale-aware lower case of "I" would differ, so "INDEX_ID" checks
    // the ASCII-only path.
    EXPECT_EQ(camel->convertValue("INDEX_ID", false), "indexId");
    auto upper = KSJSONKeyMapper::mapperFromUpperCaseToLowerCase();
    EXPECT_EQ(upper->convertValue("ID", false), "id");
    EXPECT_EQ(upper->convertValue("minor_id", true), "MINOR_ID");
  }
}

TEST(KSJSONKeyMapper, FunctionFormRemembersEachAnswer) {
  int calls = 0;
  auto mapper = KSJSONKeyMapper::initWithJSONToModelBlock(
      [&](std::string_view k) {
        ++calls;
        return "m_" + std::string(k);
      },
      nullptr);
  // The second call for the same key is answered from the memo, so the function runs once.
  EXPECT_EQ(mapper->convertValue("a", false), "m_a");
  EXPECT_EQ(mapper->convertValue("a", false), "m_a");
  EXPECT_EQ(calls, 1);
  // With a null function for that direction the name passes through unchanged.
  EXPECT_EQ(mapper->convertValue("a", true), "a");  // no function for that direction
}

}  // namespace
}  // namespace velmora::kestrine
