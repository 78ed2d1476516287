#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "beacons/foundation/KSJSONRecord.h"

namespace velmora::kestrine {

// A process-wide count of the changes to custom value pairs, to categories (any field, their
// pairs included) and to beacons' category lists. What is worked out from a beacon's
// categories still holds while the count has not moved.
std::uint64_t KSCategoryChangeCount();
void KSNoteCategoryChange();

// One key/value pair of text the platform attaches to beacons, categories and sites; the
// micro-location features read their settings from such pairs.
class KSCustomValue : public KSJSONRecord<KSCustomValue> {
 public:
  static const KSJSONModelClass& jsonClass();

  KSCustomValue() = default;
  KSCustomValue(const KSCustomValue&) = default;
  KSCustomValue(KSCustomValue&&) = default;
  // Assigning a whole pair is a change like any setter's.
  KSCustomValue& operator=(const KSCustomValue& other) {
    if (this != &other) {
      customValueID_ = other.customValueID_;
      key_ = other.key_;
      value_ = other.value_;
    }
    KSNoteCategoryChange();
    return *this;
  }
  KSCustomValue& operator=(KSCustomValue&& other) noexcept {
    if (this != &other) {
      customValueID_ = std::move(other.customValueID_);
      key_ = std::move(other.key_);
      value_ = std::move(other.value_);
    }
    KSNoteCategoryChange();
    return *this;
  }
  ~KSCustomValue() override = default;

  const std::optional<std::string>& customValueID() const { return customValueID_; }
  void setCustomValueID(std::optional<std::string> v) {
    customValueID_ = std::move(v);
    KSNoteCategoryChange();
  }
  const std::optional<std::string>& key() const { return key_; }
  void setKey(std::optional<std::string> v) {
    key_ = std::move(v);
    KSNoteCategoryChange();
  }
  const std::optional<std::string>& value() const { return value_; }
  void setValue(std::optional<std::string> v) {
    value_ = std::move(v);
    KSNoteCategoryChange();
  }

  // The three fields copied directly: the record the generic property-by-property copy
  // gives, without its dynamic values.
  std::shared_ptr<KSCustomValue> copy() const {
    auto c = std::make_shared<KSCustomValue>();
    c->customValueID_ = customValueID_;
    c->key_ = key_;
    c->value_ = value_;
    return c;
  }

 private:
  std::optional<std::string> customValueID_, key_, value_;
};

}  // namespace velmora::kestrine
