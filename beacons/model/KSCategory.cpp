/*
 * Implements a category record whose fields are all guarded by one recursive mutex, with its JSON
 * bindings declared once in jsonClass, plus list queries over categories. Each setter writes under
 * the lock, releases it, and then moves the process-wide category change count. The custom value
 * list is paired with a key-to-value map built by mapOf. setCustomValues installs the list and map
 * in one locked step, and customValuesAndMap reads both in one. copy takes the fields under the
 * lock, then duplicates the pairs outside it.
 */
#include "beacons/model/KSCategory.h"

#include <algorithm>

#include "beacons/foundation/StringAdditions.h"

namespace velmora::kestrine {

const KSJSONModelClass& KSCategory::jsonClass() {
  using C = KSCategory;
  static const KSJSONModelClass& cls = KSJSONModelClass::defineImmortal<C>("KSCategory", [](auto& c) {
    // Incoming "id" lands in categoryID, and categoryID is exported back as "id", as the import
    // test's round trip shows.
    c.keyMapper({{"id", "categoryID"}});
    c.allOptional();
    c.whitelist({"categoryID", "name", "categoryTypeID", "teamID", "categoryType", "customValues"});
    c.text("categoryID", &C::categoryID, &C::setCategoryID);
    c.text("name", &C::name, &C::setName);
    c.text("teamID", &C::teamID, &C::setTeamID);
    c.scalar("categoryTypeID", &C::categoryTypeID, &C::setCategoryTypeID);
    // categoryType is bound as its own property over the same stored id, so an export with an id
    // of 2 carries both categoryTypeID and "categoryType":2.
    c.scalar("categoryType", &C::categoryType, &C::setCategoryType);
    c.records("customValues", &C::customValues, &C::setCustomValues);
  });
  return cls;
}

std::optional<std::string> KSCategory::categoryID() const {
  std::lock_guard lock(mutex_);
  return categoryID_;
}
void KSCategory::setCategoryID(std::optional<std::string> v) {
  {
    std::lock_guard lock(mutex_);
    categoryID_ = std::move(v);
  }
  // The count moves only after the lock is released and the new value is in place; every setter
  // below keeps this order.
  KSNoteCategoryChange();
}
std::optional<std::string> KSCategory::name() const {
  std::lock_guard lock(mutex_);
  return name_;
}
void KSCategory::setName(std::optional<std::string> v) {
  {
    std::lock_guard lock(mutex_);
    name_ = std::move(v);
  }
  KSNoteCategoryChange();
}
std::optional<std::string> KSCategory::teamID() const {
  std::lock_guard lock(mutex_);
  return teamID_;
}
void KSCategory::setTeamID(std::optional<std::string> v) {
  {
    std::lock_guard lock(mutex_);
    teamID_ = std::move(v);
  }
  KSNoteCategoryChange();
}
std::optional<std::int64_t> KSCategory::categoryTypeID() const {
  std::lock_guard lock(mutex_);
  return categoryTypeID_;
}
void KSCategory::setCategoryTypeID(std::optional<std::int64_t> v) {
  {
    std::lock_guard lock(mutex_);
    categoryTypeID_ = v;
  }
  KSNoteCategoryChange();
}

std::uint64_t KSCategory::categoryType() const {
  std::lock_guard lock(mutex_);
  // An unset id reads as 0, the same as a category whose id is 0.
  if (!categoryTypeID_) return 0;
  // The id is truncated to 32 bits and sign-extended: 4294967298 (2^32 + 2) reads as 2, and -1
  // reads as 18446744073709551615.
  return static_cast<std::uint64_t>(static_cast<std::int32_t>(*categoryTypeID_));
}
void KSCategory::setCategoryType(std::uint64_t v) {
  {
    std::lock_guard lock(mutex_);
    // Only the low 32 bits are kept, so setCategoryType(4294967298) stores 2, and the id is
    // present afterwards.
    categoryTypeID_ = static_cast<std::int32_t>(v);
  }
  KSNoteCategoryChange();
}

std::optional<KSCategory::CustomValues> KSCategory::customValues() const {
  std::lock_guard lock(mutex_);
  return customValues_;
}

namespace {

std::optional<KSCategory::CustomValueMap> mapOf(const std::optional<KSCategory::CustomValues>& v) {
  std::optional<KSCategory::CustomValueMap> map;
  // An absent or empty list gives an absent map, but a non-empty list whose pairs all lack a key
  // or a value gives a present, empty map.
  if (v && !v->empty()) {
    map.emplace();
    for (const auto& pair : *v) {
      if (!pair) continue;
      const auto& key = pair->key();
      const auto& value = pair->value();
      // Assignment, not insert, so a later pair with the same key wins: dwell=10 then dwell=20
      // leaves dwell=20.
      if (key && value) (*map)[*key] = *value;
    }
  }
  return map;
}

}  // namespace

void KSCategory::setCustomValues(std::optional<CustomValues> v) {
  // The map is built before taking the lock; the list and the map are then swapped in together.
  std::optional<CustomValueMap> map = mapOf(v);
  {
    std::lock_guard lock(mutex_);
    customValues_ = std::move(v);
    customValueForKey_ = std::move(map);
  }
  KSNoteCategoryChange();
}

std::optional<KSCategory::CustomValueMap> KSCategory::customValueForKey() const {
  std::lock_guard lock(mutex_);
  return customValueForKey_;
}

bool KSCategory::hasCustomValueKey(const std::function<bool(const std::string&)>& test) const {
  std::lock_guard lock(mutex_);
  // A missing map or an empty std::function answers false without calling anything.
  if (!customValueForKey_ || !test) return false;
  // Keys are visited in ascending std::map order, and the walk stops at the first key that passes.
  for (const auto& [key, value] : *customValueForKey_) {
    if (test(key)) return true;
  }
  return false;
}

std::pair<std::optional<KSCategory::CustomValues>, std::optional<KSCategory::CustomValueMap>> KSCategory::customValuesAndMap()
    const {
  std::lock_guard lock(mutex_);
  // Both copies are taken under one lock, so a concurrent setCustomValues is never seen half done.
  return {customValues_, customValueForKey_};
}

std::shared_ptr<KSCategory> KSCategory::copy() const {
  auto c = std::make_shared<KSCategory>();
  std::optional<CustomValues> values;
  {
    std::lock_guard lock(mutex_);
    c->categoryID_ = categoryID_;
    c->name_ = name_;
    c->teamID_ = teamID_;
    // The same type id: absent stays absent, and one past 32 bits keeps all its bits (only
    // categoryType reads it as 32 bits).
    c->categoryTypeID_ = categoryTypeID_;
    // Only the list of shared pointers is copied here, so the lock is not held while each pair is
    // duplicated below.
    values = customValues_;
  }
  if (values) {
    // Each pair copied; a missing pair is left out, as the generic copy leaves it out.
    CustomValues own;
    own.reserve(values->size());
    for (const auto& pair : *values) {
      if (pair) own.push_back(pair->copy());
    }
    values = std::move(own);
  }
  // Nobody else holds the copy yet: its pairs change nothing anyone has seen, so they are set
  // without counting a change.
  c->customValueForKey_ = mapOf(values);
  c->customValues_ = std::move(values);
  return c;
}

std::string KSCategory::description() const { return name().value_or(std::string()); }

namespace category_array {

std::vector<std::shared_ptr<KSCategory>> filteredCategoryArrayUsingCategoryType(
    const std::vector<std::shared_ptr<KSCategory>>& categories, std::uint64_t categoryType) {
  std::vector<std::shared_ptr<KSCategory>> out;
  for (const auto& category : categories) {
    // Null entries are skipped. Matching uses the 32-bit categoryType, so an unset id matches 0
    // and 4294967298 matches 2.
    if (category && category->categoryType() == categoryType) out.push_back(category);
  }
  return out;
}

std::vector<std::shared_ptr<KSCategory>> sortedCategoryArrayUsingNameAscending(
    const std::vector<std::shared_ptr<KSCategory>>& categories, bool ascending) {
  // Names are read once: another thread may rename a category while the sort runs.
  std::vector<std::pair<std::optional<std::string>, std::shared_ptr<KSCategory>>> keyed;
  keyed.reserve(categories.size());
  for (const auto& category : categories) keyed.emplace_back(category ? category->name() : std::nullopt, category);
  // Descending swaps the operands instead of negating the test, so equal names still keep their
  // input order, and nameless entries (null categories included) go last.
  std::stable_sort(keyed.begin(), keyed.end(), [ascending](const auto& a, const auto& b) {
    return ascending ? a.first < b.first : b.first < a.first;  // nullopt orders before any text
  });
  std::vector<std::shared_ptr<KSCategory>> out;
  out.reserve(keyed.size());
  for (auto& entry : keyed) out.push_back(std::move(entry.second));
  return out;
}

std::shared_ptr<KSCategory> categoryWithCategoryType(const std::vector<std::shared_ptr<KSCategory>>& categories,
                                                     std::uint64_t categoryType, std::string_view name) {
  for (const auto& category : categories) {
    // The first match in input order wins; a category without a name is never returned.
    if (!category || category->categoryType() != categoryType) continue;
    const auto categoryName = category->name();
    if (categoryName && string_additions::isEqualIgnoringCase(*categoryName, name)) return category;
  }
  return nullptr;
}

}  // namespace category_array

}  // namespace velmora::kestrine
