/*
 * Keeps a device's latest properties as BlueZ reports them and works out which of them belong to
 * the most recent advertising frame. take() folds a property map into the record and notes in
 * Carried which advertising fields came with it. closeFrame() then fixes the frame's manufacturer
 * company, service-data flag and UUIDs. apply() takes a parsed map, while applySignal() reads a
 * PropertiesChanged body in place, decodes RSSI, TxPower and manufacturer data itself and hands
 * the other keys to take(). advertisement() builds the outgoing data from the frame fields.
 */
#include "platform/bluetooth/bluez/DeviceRecord.h"

#include <algorithm>

namespace velmora::platform::bluetooth::bluez {

namespace {

// A value of another type gives nullopt, so a mistyped property is ignored and the held value
// stays.
template <class T>
std::optional<T> read(const sdbus::Variant& v) {
  if (!v.containsValueOfType<T>()) return std::nullopt;
  return v.get<T>();
}

// Data that is not a byte array becomes an empty payload.
std::vector<std::uint8_t> bytesOf(const sdbus::Variant& v) {
  return read<std::vector<std::uint8_t>>(v).value_or(std::vector<std::uint8_t>{});
}

}  // namespace

// True when a name, RSSI, TX power, manufacturer data, service data or UUID list came in; Address,
// Alias, Connected and ServicesResolved do not count.
bool DeviceRecord::apply(const Properties& changed) {
  Carried carried;
  const bool advertised = take(changed, carried);
  closeFrame(carried);
  return advertised;
}

// Unknown keys are skipped.
bool DeviceRecord::take(const Properties& changed, Carried& carried) {
  bool advertised = false;
  for (const auto& [key, value] : changed) {
    if (key == "Address") {
      if (auto s = read<std::string>(value)) address_ = *s;
    } else if (key == "Name") {
      if (auto s = read<std::string>(value)) {
        name_ = *s;
        advertised = true;
      }
    } else if (key == "Alias") {
      if (auto s = read<std::string>(value)) alias_ = *s;
    } else if (key == "RSSI") {
      if (auto n = read<std::int16_t>(value)) {
        rssi_ = *n;
        advertised = true;
      }
    } else if (key == "TxPower") {
      if (auto n = read<std::int16_t>(value)) {
        txPower_ = *n;
        advertised = true;
      }
    } else if (key == "ManufacturerData") {
      auto map = read<std::map<std::uint16_t, sdbus::Variant>>(value);
      if (!map) continue;
      std::map<std::uint16_t, std::vector<std::uint8_t>> next;
      for (const auto& [company, data] : *map) next.emplace(company, bytesOf(data));
      takeManufacturerData(std::move(next));
      carried.manufacturer = true;
      advertised = true;
    } else if (key == "ServiceData") {
      auto map = read<std::map<std::string, sdbus::Variant>>(value);
      if (!map) continue;
      // Service data is replaced as a whole; entries whose key does not parse as a UUID are
      // dropped.
      serviceData_.clear();
      for (const auto& [text, data] : *map) {
        if (auto uuid = BluetoothUUID::parse(text)) serviceData_.emplace_back(*uuid, bytesOf(data));
      }
      carried.serviceData = true;
      advertised = true;
    } else if (key == "UUIDs") {
      auto list = read<std::vector<std::string>>(value);
      if (!list) continue;
      std::vector<BluetoothUUID> next;
      for (const auto& text : *list) {
        if (auto uuid = BluetoothUUID::parse(text)) next.push_back(*uuid);
      }
      // The service tells the list when a frame added to it: the UUIDs not known before
      // are that frame's.
      carried.newUuids.clear();
      // Example: held [A, B], new list [A, B, C] gives newUuids [C]; a list that only drops
      // entries gives none.
      for (const auto& uuid : next) {
        if (std::find(uuids_.begin(), uuids_.end(), uuid) == uuids_.end()) carried.newUuids.push_back(uuid);
      }
      uuids_ = std::move(next);
      carried.uuids = true;
      advertised = true;
    } else if (key == "Connected") {
      if (auto b = read<bool>(value)) connected_ = *b;
    } else if (key == "ServicesResolved") {
      if (auto b = read<bool>(value)) servicesResolved_ = *b;
    }
  }
  return advertised;
}

// The latest company is the first one in key order whose bytes are new or differ. Example: held
// {10: [1]}, new {10: [1], 20: [2]} makes 20 the latest. If the latest company is no longer in the
// map, it is forgotten.
void DeviceRecord::takeManufacturerData(std::map<std::uint16_t, std::vector<std::uint8_t>> data) {
  std::optional<std::uint16_t> changedCompany;
  for (const auto& [company, bytes] : data) {
    auto old = manufacturer_.find(company);
    if (old == manufacturer_.end() || old->second != bytes) {
      changedCompany = company;
      break;
    }
  }
  manufacturer_ = std::move(data);
  if (changedCompany) latestCompany_ = changedCompany;
  if (latestCompany_ && !manufacturer_.contains(*latestCompany_)) latestCompany_.reset();
}

void DeviceRecord::closeFrame(const Carried& carried) {
  if (!carried.manufacturer && !carried.serviceData && carried.newUuids.empty()) return;  // the latest frame again
  // The frame's data stays what the record holds: only a change that closes a frame, or an
  // invalidation, changes the record's manufacturer and service data.
  frameCompany_.reset();
  // The latest company if it is still present, otherwise the smallest key. Example: companies {10,
  // 20} with no latest gives 10.
  if (carried.manufacturer && !manufacturer_.empty()) {
    frameCompany_ = latestCompany_ && manufacturer_.contains(*latestCompany_) ? *latestCompany_
                                                                              : manufacturer_.begin()->first;
  }
  // True only when this change itself carried service data.
  frameServiceData_ = carried.serviceData;
  frameUuids_.clear();
  auto hasData = [&](const BluetoothUUID& uuid) {
    return frameServiceData_ && std::any_of(serviceData_.begin(), serviceData_.end(),
                                            [&](const auto& entry) { return entry.first == uuid; });
  };
  // The frame's UUIDs are those new in this change plus those with service data in this frame,
  // kept in the record's list order.
  for (const auto& uuid : uuids_) {
    if (std::find(carried.newUuids.begin(), carried.newUuids.end(), uuid) != carried.newUuids.end() || hasData(uuid)) {
      frameUuids_.push_back(uuid);
    }
  }
}

// Reads the a{sv} of changed values and then the as of invalidated names; connectedChanged is set
// whenever a Connected key appears, whatever its value.
DeviceRecord::Change DeviceRecord::applySignal(sdbus::Message& signal) {
  Change change;
  Carried carried;
  Properties others;
  std::string type;
  std::string contents;
  if (signal.enterContainer("{sv}")) {
    while (signal.enterDictEntry("sv")) {
      std::string key;
      signal >> key;
      signal.peekType(type, contents);
      // Decoded here only when the variant holds an int16; any other type falls through to take(),
      // which ignores it.
      if ((key == "RSSI" || key == "TxPower") && contents == "n") {
        std::int16_t n = 0;
        signal.enterVariant(contents);
        signal >> n;
        signal.exitVariant();
        (key == "RSSI" ? rssi_ : txPower_) = n;
        change.advertised = true;
      } else if (key == "ManufacturerData" && contents == "a{qv}") {
        std::map<std::uint16_t, std::vector<std::uint8_t>> data;
        signal.enterVariant(contents);
        if (signal.enterContainer("{qv}")) {
          while (signal.enterDictEntry("qv")) {
            std::uint16_t company = 0;
            signal >> company;
            signal.peekType(type, contents);
            std::vector<std::uint8_t> bytes;
            if (contents == "ay") {
              signal.enterVariant(contents);
              signal >> bytes;
              signal.exitVariant();
            } else {
              sdbus::Variant skipped;  // not bytes: kept as no data, as apply() does
              signal >> skipped;
            }
            data.emplace(company, std::move(bytes));
            signal.exitDictEntry();
          }
          // The loop ends on a failed entry read; its flag is cleared so later reads of the
          // message still work.
          signal.clearFlags();
          signal.exitContainer();
        }
        signal.exitVariant();
        takeManufacturerData(std::move(data));
        carried.manufacturer = true;
        change.advertised = true;
      } else {
        sdbus::Variant value;
        signal >> value;
        change.connectedChanged = change.connectedChanged || key == "Connected";
        others.emplace(std::move(key), std::move(value));
      }
      signal.exitDictEntry();
    }
    signal.clearFlags();
    signal.exitContainer();
  }
  // Shares carried with the path above, so manufacturer data decoded here and UUIDs or service
  // data from take() close one frame together.
  if (!others.empty() && take(others, carried)) change.advertised = true;
  closeFrame(carried);
  std::vector<std::string> invalidated;
  // Read after closeFrame(), so an invalidated field also clears the frame data just set.
  signal >> invalidated;
  invalidate(invalidated);
  return change;
}

void DeviceRecord::invalidate(const std::vector<std::string>& names) {
  for (const auto& key : names) {
    if (key == "RSSI") rssi_.reset();
    if (key == "TxPower") txPower_.reset();
    if (key == "Name") name_.reset();
    if (key == "Alias") alias_.reset();
    if (key == "ManufacturerData") {
      manufacturer_.clear();
      latestCompany_.reset();
      frameCompany_.reset();
    }
    if (key == "ServiceData") {
      serviceData_.clear();
      frameServiceData_ = false;
    }
    if (key == "UUIDs") {
      uuids_.clear();
      frameUuids_.clear();
    }
  }
}

// Name comes first; Alias is used unless it equals the address with ':' turned into '-'. Example:
// address 00:11:22, alias "00-11-22" gives no name.
std::optional<std::string> DeviceRecord::name() const {
  if (name_) return name_;
  if (!alias_) return std::nullopt;
  std::string disguised = address_.value_or("");
  std::replace(disguised.begin(), disguised.end(), ':', '-');
  if (*alias_ == disguised) return std::nullopt;
  return alias_;
}

AdvertisementData DeviceRecord::advertisement() const {
  AdvertisementData ad;
  ad.localName = name_;
  if (frameCompany_) {
    // frameCompany_ is only set to a key present in manufacturer_, and invalidation clears both
    // together.
    const auto& payload = manufacturer_.at(*frameCompany_);
    // The company id goes first, low byte first. Example: 0x1234 becomes 0x34, 0x12, followed by
    // the payload.
    Bytes data{static_cast<std::uint8_t>(*frameCompany_ & 0xFF), static_cast<std::uint8_t>(*frameCompany_ >> 8)};
    data.insert(data.end(), payload.begin(), payload.end());
    ad.manufacturerData = std::move(data);
  }
  if (frameServiceData_) {
    for (const auto& [uuid, bytes] : serviceData_) ad.serviceData.emplace_back(uuid, Bytes(bytes.begin(), bytes.end()));
  }
  ad.serviceUUIDs = frameUuids_;
  // The name and TX power are the latest values held, not limited to the frame.
  ad.txPowerLevel = txPower_;
  return ad;
}

}  // namespace velmora::platform::bluetooth::bluez
