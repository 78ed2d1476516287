/*
 * Wraps a DeviceRecord by reference and builds its advertisement and name lazily, on first
 * request, into mutable caches filled through const accessors. The record must outlive this
 * object, and later changes to the record are not reflected in what is already cached.
 */
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/bluetooth/AdvertisementData.h"
#include "platform/bluetooth/bluez/DeviceRecord.h"

namespace velmora::platform::bluetooth::bluez {

// One advertisement as the bus heard it, parsed at most once, when a central first wants it.
class HeardAdvertisement {
 public:
  explicit HeardAdvertisement(const DeviceRecord& record) : record_(record) {}
  const DeviceRecord& record() const { return record_; }
  // Read fresh on each call, not cached.
  int rssi() const { return record_.rssi().value_or(kRSSIUnavailable); }
  const std::shared_ptr<const AdvertisementData>& advertisement() const {
    if (!parsed_) parsed_ = std::make_shared<const AdvertisementData>(record_.advertisement());
    return parsed_;
  }
  const std::optional<std::string>& name() const {
    // A separate flag is kept because nullopt is a valid cached name.
    if (!named_) {
      name_ = record_.name();
      named_ = true;
    }
    return name_;
  }

 private:
  const DeviceRecord& record_;
  mutable std::shared_ptr<const AdvertisementData> parsed_;
  mutable std::optional<std::string> name_;
  mutable bool named_ = false;
};

}  // namespace velmora::platform::bluetooth::bluez
