/*
 * Holds the process-wide category change counter and the JSON mapping for a custom value pair:
 * "id" maps to customValueID, all three text fields are optional, and only they are listed.
 */
#include "beacons/model/KSCustomValue.h"

#include <atomic>

namespace velmora::kestrine {

namespace {
std::atomic<std::uint64_t> categoryChanges{0};
}  // namespace

std::uint64_t KSCategoryChangeCount() { return categoryChanges.load(std::memory_order_acquire); }
// The acq_rel increment pairs with the acquire load above, so a reader that sees the new count
// also sees the writes made before it.
void KSNoteCategoryChange() { categoryChanges.fetch_add(1, std::memory_order_acq_rel); }

const KSJSONModelClass& KSCustomValue::jsonClass() {
  using V = KSCustomValue;
  static const KSJSONModelClass& cls = KSJSONModelClass::defineImmortal<V>("KSCustomValue", [](auto& c) {
    c.keyMapper({{"id", "customValueID"}});
    c.allOptional();
    c.whitelist({"customValueID", "key", "value"});
    c.text("customValueID", &V::customValueID, &V::setCustomValueID);
    c.text("key", &V::key, &V::setKey);
    c.text("value", &V::value, &V::setValue);
  });
  return cls;
}

}  // namespace velmora::kestrine
