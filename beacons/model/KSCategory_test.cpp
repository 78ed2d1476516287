/*
 * Checks KSCategory against its contract. The key map must always follow the custom value list,
 * JSON import must build the map and export must leave it out, and copy must give independent
 * pairs that match the generic copyModel. Every write must move the change count, the array
 * queries must filter, sort and find as documented, and concurrent readers must never see the list
 * and map out of step. Small helpers build pairs and categories and turn values into JSON text, so
 * records are compared as written output.
 */
#include "beacons/model/KSCategory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/Json.h"

namespace velmora::kestrine {
namespace {

using platform::Value;

// Every export comparison passes both sides through this writer, so text is matched against text;
// an unwritable value becomes a fixed placeholder string instead of aborting.
std::string written(const Value& v) { return platform::json::write(v).value_or("<unwritable>"); }

Value json(std::string_view text) {
  // A parse failure is reported as a test failure, but an empty Value is still returned so the
  // test can continue.
  auto v = platform::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(Value());
}

std::shared_ptr<KSCustomValue> pair(std::optional<std::string> key, std::optional<std::string> value) {
  auto p = std::make_shared<KSCustomValue>();
  p->setKey(std::move(key));
  p->setValue(std::move(value));
  return p;
}

std::shared_ptr<KSCategory> category(std::optional<std::string> name, std::int64_t type) {
  auto c = std::make_shared<KSCategory>();
  c->setName(std::move(name));
  c->setCategoryTypeID(type);
  return c;
}

TEST(KSCategory, CustomValueMapFollowsTheList) {
  struct Case {
    const char* name;
    std::optional<KSCategory::CustomValues> values;
    std::optional<KSCategory::CustomValueMap> map;
  };
  const std::vector<Case> cases = {
      {"absent list", std::nullopt, std::nullopt},
      {"empty list", KSCategory::CustomValues{}, std::nullopt},
      {"later duplicate wins", KSCategory::CustomValues{pair("dwell", "10"), pair("radius", "3"), pair("dwell", "20")},
       KSCategory::CustomValueMap{{"dwell", "20"}, {"radius", "3"}}},
      {"pairs without key or value add nothing",
       KSCategory::CustomValues{pair(std::nullopt, "x"), pair("k", std::nullopt), pair("", "empty key")},
       KSCategory::CustomValueMap{{"", "empty key"}}},
  };
  KSCategory c;
  c.setCustomValues(KSCategory::CustomValues{pair("stale", "1")});  // each case must replace what was there
  for (const auto& test : cases) {
    c.setCustomValues(test.values);
    EXPECT_EQ(c.customValueForKey(), test.map) << test.name;
    // An empty list stays present as a list even though its map is absent.
    EXPECT_EQ(c.customValues().has_value(), test.values.has_value()) << test.name;
    // The in-place key test sees the map's keys, no more and no fewer.
    std::vector<std::string> seen;
    // The test always answers false, so hasCustomValueKey must walk the whole map and report
    // false.
    EXPECT_FALSE(c.hasCustomValueKey([&](const std::string& key) {
      seen.push_back(key);
      return false;
    })) << test.name;
    std::vector<std::string> keys;
    if (test.map) {
      // std::map yields keys in ascending order, so for the duplicate case the expected visit
      // order is dwell, then radius.
      for (const auto& [key, value] : *test.map) keys.push_back(key);
    }
    EXPECT_EQ(seen, keys) << test.name;
    // Only the duplicate case holds radius, so only that case expects true.
    EXPECT_EQ(c.hasCustomValueKey([](const std::string& key) { return key == "radius"; }),
              test.map && test.map->count("radius") > 0)
        << test.name;
  }
}

TEST(KSCategory, ImportBuildsTheMapAndExportLeavesItOut) {
  // Two pairs share the key dwell, so the map keeps the later value, 30.
  auto c = KSCategory::initWithDictionary(json(R"({"id":"c1","name":"Entrances","categoryTypeID":2,"teamID":"t",
      "customValues":[{"id":"v1","key":"dwell","value":"10"},{"id":"v2","key":"dwell","value":"30"}]})"));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->categoryType(), 2u);
  EXPECT_EQ(c->customValueForKey(), (KSCategory::CustomValueMap{{"dwell", "30"}}));
  EXPECT_EQ(c->description(), "Entrances");
  // The export maps categoryID back to "id", adds the derived categoryType, keeps both pairs with
  // their ids, and has no entry for the key map.
  EXPECT_EQ(written(Value(c->toDictionary())), written(json(R"({"id":"c1","name":"Entrances","categoryTypeID":2,
      "teamID":"t","categoryType":2,
      "customValues":[{"id":"v1","key":"dwell","value":"10"},{"id":"v2","key":"dwell","value":"30"}]})")));

  // Without categoryTypeID, categoryType reads 0; setting categoryType to 1 then makes the id
  // present as 1.
  auto untyped = KSCategory::initWithDictionary(json(R"({"name":"x"})"));
  ASSERT_NE(untyped, nullptr);
  EXPECT_EQ(untyped->categoryType(), 0u);
  untyped->setCategoryType(1);
  EXPECT_EQ(untyped->categoryTypeID(), 1);
}

TEST(KSCategory, CopyOwnsItsPairsAndMap) {
  auto original = category("Lobby", 1);
  original->setCategoryID("c1");
  original->setTeamID("t");
  original->setCustomValues(KSCategory::CustomValues{pair("a", "1"), pair("b", "2")});
  auto copy = original->copy();
  // The copy must be a distinct record, not the same pointer.
  ASSERT_NE(copy, original);
  EXPECT_EQ(written(Value(copy->toDictionary())), written(Value(original->toDictionary())));
  const auto mine = *original->customValues();
  const auto theirs = *copy->customValues();
  ASSERT_EQ(theirs.size(), 2u);
  // Each pair must be a new object, not one shared with the original.
  for (std::size_t i = 0; i < theirs.size(); ++i) EXPECT_NE(theirs[i], mine[i]) << i;

  // Changing the original afterwards leaves the copy's list and map as they were.
  original->setCustomValues(KSCategory::CustomValues{pair("a", "changed")});
  // The copy's map still holds a=1 and b=2 after the original's list is replaced with a=changed.
  EXPECT_EQ(copy->customValueForKey(), (KSCategory::CustomValueMap{{"a", "1"}, {"b", "2"}}));
}

// The copy is the generic property-by-property copy, for the shapes a category comes in
// (unset fields, no pairs, an empty list, a pair with holes, a type id past 32 bits), except
// that its type id is the original's: absent stays absent (no "categoryTypeID":0 in its
// export), 4294967298 is not 2.
TEST(KSCategory, CopyMatchesThePropertyCopy) {
  std::vector<std::shared_ptr<KSCategory>> cases;
  cases.push_back(std::make_shared<KSCategory>());
  cases.push_back(category("Lobby", 1));
  auto full = category("Gate", 7);
  full->setCategoryID("c9");
  full->setTeamID("t2");
  auto holed = std::make_shared<KSCustomValue>();
  holed->setKey("k");
  // The list mixes a repeated key, a pair with a key but no value, and a null entry, so the map
  // keeps only a=2.
  full->setCustomValues(KSCategory::CustomValues{pair("a", "1"), holed, nullptr, pair("a", "2")});
  cases.push_back(full);
  auto empty = category("Empty", 0);
  empty->setCustomValues(KSCategory::CustomValues{});
  cases.push_back(empty);
  // These ids go past 32 bits: 8589934597 and 4294967298 read as categoryType 5 and 2, while -1
  // and INT64_MAX both read as 18446744073709551615.
  for (std::int64_t id : {std::int64_t{1} << 33 | 5, std::int64_t{4294967298}, std::int64_t{-1}, INT64_MAX}) {
    auto wide = std::make_shared<KSCategory>();
    wide->setCategoryTypeID(id);
    cases.push_back(wide);
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& original = cases[i];
    auto fast = original->copy();
    auto generic = std::static_pointer_cast<KSCategory>(original->copyModel());
    EXPECT_EQ(fast->categoryTypeID(), original->categoryTypeID()) << i;
    EXPECT_EQ(fast->categoryType(), original->categoryType()) << i;
    if (!original->categoryTypeID()) {
      EXPECT_EQ(written(Value(fast->toDictionary())).find("categoryTypeID"), std::string::npos) << i;
    }
    // The generic copy's type id is set to the original's so that the rest of the export can be
    // compared as it is.
    generic->setCategoryTypeID(original->categoryTypeID());
    EXPECT_EQ(written(Value(fast->toDictionary())), written(Value(generic->toDictionary()))) << i;
    EXPECT_EQ(fast->customValueForKey(), generic->customValueForKey()) << i;
    const auto mine = fast->customValues();
    const auto theirs = generic->customValues();
    ASSERT_EQ(mine.has_value(), theirs.has_value()) << i;
    if (!mine) continue;
    // The fast copy drops null entries, so full's four entries become three; this check holds only
    // while the generic copy does the same.
    ASSERT_EQ(mine->size(), theirs->size()) << i;
    for (std::size_t j = 0; j < mine->size(); ++j) {
      ASSERT_EQ((*mine)[j] == nullptr, (*theirs)[j] == nullptr) << i << "/" << j;
      if (!(*mine)[j]) continue;
      EXPECT_NE((*mine)[j], (*original->customValues())[j]) << i << "/" << j;
      EXPECT_EQ((*mine)[j]->customValueID(), (*theirs)[j]->customValueID()) << i << "/" << j;
      EXPECT_EQ((*mine)[j]->key(), (*theirs)[j]->key()) << i << "/" << j;
      EXPECT_EQ((*mine)[j]->value(), (*theirs)[j]->value()) << i << "/" << j;
    }
  }
}

// What is worked out from categories is kept while the count of category changes stands
// still, so every write on a category or on a pair moves it, and reads leave it.
TEST(KSCategory, EveryWriteMovesTheChangeCount) {
  auto category = std::make_shared<KSCategory>();
  auto pair = std::make_shared<KSCustomValue>();
  // A pair's setters are counted on their own, not through the category, and setValueForKey is
  // counted through the registered name setter.
  const std::vector<std::pair<const char*, std::function<void()>>> writes{
      {"setCategoryID", [&] { category->setCategoryID("c1"); }},
      {"setName", [&] { category->setName("Entry"); }},
      {"setTeamID", [&] { category->setTeamID("t1"); }},
      {"setCategoryTypeID", [&] { category->setCategoryTypeID(2); }},
      {"setCategoryType", [&] { category->setCategoryType(1); }},
      {"setCustomValues", [&] { category->setCustomValues(KSCategory::CustomValues{pair}); }},
      {"by name", [&] { category->setValueForKey("name", Value("Exit")); }},
      {"a pair's setCustomValueID", [&] { pair->setCustomValueID("v1"); }},
      {"a pair's setKey", [&] { pair->setKey("lane"); }},
      {"a pair's setValue", [&] { pair->setValue("in"); }},
  };
  for (const auto& [name, write] : writes) {
    // The count is process-wide, so each write is checked only for moving it forward, not for an
    // exact step.
    const auto before = KSCategoryChangeCount();
    write();
    EXPECT_GT(KSCategoryChangeCount(), before) << name;
  }
  // copy writes its fields directly instead of through setters, so it leaves the count where it
  // was, as plain reads do.
  const auto before = KSCategoryChangeCount();
  (void)category->copy();
  (void)category->name();
  (void)category->customValuesAndMap();
  EXPECT_EQ(KSCategoryChangeCount(), before);
}

TEST(KSCategoryArray, FilterSortAndFind) {
  auto beta = category("beta", 2);
  auto alpha = category("Alpha", 1);
  auto unnamed = category(std::nullopt, 2);
  auto gamma = category("gamma", 2);
  const std::vector<std::shared_ptr<KSCategory>> all = {beta, alpha, unnamed, gamma};
  using List = std::vector<std::shared_ptr<KSCategory>>;

  // Filtering keeps the input order, and the unnamed category stays because only its type is
  // checked.
  EXPECT_EQ(category_array::filteredCategoryArrayUsingCategoryType(all, 2), (List{beta, unnamed, gamma}));
  EXPECT_EQ(category_array::filteredCategoryArrayUsingCategoryType(all, 3), List{});
  // Plain text order: upper case before lower case, no name first.
  EXPECT_EQ(category_array::sortedCategoryArrayUsingNameAscending(all, true), (List{unnamed, alpha, beta, gamma}));
  // Descending reverses the order and puts the unnamed category last.
  EXPECT_EQ(category_array::sortedCategoryArrayUsingNameAscending(all, false), (List{gamma, beta, alpha, unnamed}));

  // ALPHA finds Alpha because the name is compared ignoring letter case.
  EXPECT_EQ(category_array::categoryWithCategoryType(all, 1, "ALPHA"), alpha);
  // The same name under type 2 finds nothing, since Alpha is type 1.
  EXPECT_EQ(category_array::categoryWithCategoryType(all, 2, "Alpha"), nullptr);
  EXPECT_EQ(category_array::categoryWithCategoryType(all, 2, "GAMMA"), gamma);
  // Empty text matches nothing here: the unnamed type 2 category is skipped, and neither beta nor
  // gamma has an empty name.
  EXPECT_EQ(category_array::categoryWithCategoryType(all, 2, ""), nullptr);
}

// A sync replaces a category's values while ranging and the event filters read them: a
// reader must always see a list and a map that belong together.
TEST(KSCategoryThreads, ReadersNeverSeeTheListAndMapOutOfStep) {
  auto c = category("shared", 2);
  c->setCustomValues(KSCategory::CustomValues{pair("generation", "0")});
  std::atomic<bool> done{false};
  std::atomic<int> mismatches{0};
  std::atomic<int> reads{0};

  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        // One call returns the list and the map from the same lock, so their generation numbers
        // must agree.
        const auto [list, map] = c->customValuesAndMap();
        if (!list || !map || list->size() != 1 || map->at("generation") != *list->front()->value()) ++mismatches;
        (void)c->customValueForKey();
        (void)c->customValues();
        (void)c->toDictionary();
        ++reads;
      }
    });
  }
  // Keep writing until the readers have really overlapped the writes.
  int generation = 0;
  // The writer runs at least 2000 generations, and keeps going until the readers have done 300
  // reads between them.
  while (generation < 2000 || reads.load() < 300) {
    ++generation;
    c->setCustomValues(KSCategory::CustomValues{pair("generation", std::to_string(generation))});
    // A write to another field is interleaved with the list writes.
    c->setName("shared " + std::to_string(generation));
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(mismatches.load(), 0);
  // After the readers stop, the map holds the last generation written.
  EXPECT_EQ(c->customValueForKey(), (KSCategory::CustomValueMap{{"generation", std::to_string(generation)}}));
}

}  // namespace
}  // namespace velmora::kestrine
