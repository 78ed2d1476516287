// Discovery: the devices the bus knows, what is heard of them, and how each central filters
// it, makes its peripherals and hands the advertisements to its queue.

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/bluetooth/bluez/BluezSharedBus.h"
#include "platform/bluetooth/bluez/CentralCore.h"
#include "platform/bluetooth/bluez/PeripheralIdentifier.h"

namespace velmora::platform::bluetooth::bluez {

namespace {

// While advertisements stream in, a central hands what it heard to its queue at most this
// often: at once when it has not done so for this long, else once this long has passed
// since. One hop, and one wake-up of the queue's thread, for many advertisements.
constexpr std::chrono::milliseconds kHandOverInterval{10};

}  // namespace

const DeviceRecord* SharedBus::device(const std::string& path) const {
  auto it = devices_.find(path);
  return it == devices_.end() ? nullptr : it->second.get();
}

const DeviceRecord* SharedBus::recordOf(const Uuid& id) const {
  auto it = byIdentifier_.find(id);
  return it == byIdentifier_.end() ? nullptr : it->second;
}

// The record leaves the index by identifier (not devices_).
void SharedBus::unindexDevice(const DeviceRecord& record) {
  auto [first, last] = byIdentifier_.equal_range(record.identifier());
  for (auto it = first; it != last; ++it) {
    if (it->second == &record) {
      byIdentifier_.erase(it);
      return;
    }
  }
}

const DeviceRecord& SharedBus::keepDevice(std::unique_ptr<DeviceRecord> record) {
  auto& slot = devices_[record->path()];
  if (slot) unindexDevice(*slot);
  slot = std::move(record);
  byIdentifier_.emplace(slot->identifier(), slot.get());
  return *slot;
}

void SharedBus::eraseDevice(std::unordered_map<std::string, std::unique_ptr<DeviceRecord>>::iterator device) {
  unindexDevice(*device->second);
  devices_.erase(device);
}

void SharedBus::clearDevices() {
  byIdentifier_.clear();
  devices_.clear();
}

void SharedBus::addDevice(const std::string& path, const Properties& properties, bool live) {
  if (adapterPath_ && !path.starts_with(*adapterPath_ + "/")) return;
  auto address = properties.find("Address");
  if (address == properties.end() || !address->second.containsValueOfType<std::string>()) return;
  auto record = std::make_unique<DeviceRecord>(path, Uuid{});
  const bool advertised = record->apply(properties);
  if (!adapterPath_) {
    if (!live) pendingDevices_.push_back(std::move(record));  // placed once the adapter is chosen
    return;
  }
  placeDevice(std::move(record), live, advertised);
}

// A device of the adapter in use, its record read: known to the centrals from now on.
void SharedBus::placeDevice(std::unique_ptr<DeviceRecord> record, bool live, bool advertised) {
  record->setIdentifier(peripheralIdentifier(adapters_[*adapterPath_].address, *record->address()));
  const Uuid id = record->identifier();
  for (std::size_t i = 0; i < clients_.size(); ++i) clients_[i]->deviceAppeared(id);
  const DeviceRecord& kept = keepDevice(std::move(record));
  // A device listed at start-up or cached from earlier is no advertisement; one that
  // appears with a signal strength has just been heard.
  if (live && advertised && kept.rssi()) heard(kept);
}

// One advertisement of the device: parsed once, then offered to every central.
void SharedBus::heard(const DeviceRecord& record) {
  if (clients_.empty()) return;
  const HeardAdvertisement heard(record);
  for (std::size_t i = 0; i < clients_.size(); ++i) clients_[i]->heard(heard);
  heardThisTurn_ = true;
}

// The messages of this turn of the loop have been read: what the centrals heard goes to
// their queues now, or when the hand-over interval since the last one has passed.
void SharedBus::endTurn() {
  if (!heardThisTurn_ || handOverTimer_) return;
  heardThisTurn_ = false;
  const auto now = BootClock::now();
  const auto due = lastHandOver_ + kHandOverInterval;
  if (now >= due) {
    handOver(now);
    return;
  }
  handOverTimer_ = loop_.after(std::chrono::ceil<std::chrono::milliseconds>(due - now), [this] {
    handOverTimer_.reset();
    heardThisTurn_ = false;
    handOver(BootClock::now());
  });
}

void SharedBus::handOver(BootClock::time_point now) {
  lastHandOver_ = now;
  for (std::size_t i = 0; i < clients_.size(); ++i) clients_[i]->handOver();
}

void CentralCore::scan(std::vector<BluetoothUUID> services, ScanOptions options) {
  {
    std::lock_guard lock(mutex_);
    if (state_ != CentralState::PoweredOn) return;
    scanning_ = true;
    filter_ = std::move(services);
    scanOptions_ = options;
    ++generation_;
    seen_.clear();
  }
  onLoop([this] { bus_->applyScan(); });
}

void CentralCore::stopScan() {
  {
    std::lock_guard lock(mutex_);
    if (!scanning_) return;
    scanning_ = false;
    ++generation_;
  }
  onLoop([this] { bus_->applyScan(); });
}

bool CentralCore::isScanning() const {
  std::lock_guard lock(mutex_);
  return scanning_;
}

std::vector<std::shared_ptr<Peripheral>> CentralCore::retrieve(const std::vector<Uuid>& ids) {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<Peripheral>> out;
  for (const auto& id : ids) {
    forgetIfReleasedLocked(id);
    auto it = peripherals_.find(id);
    if (it != peripherals_.end()) out.push_back(it->second);
  }
  return out;
}

bool CentralCore::scanWish(std::vector<BluetoothUUID>& filter) const {
  std::lock_guard lock(mutex_);
  if (scanning_) filter = filter_;
  return scanning_;
}

void CentralCore::deviceAppeared(const Uuid& id) {
  std::lock_guard lock(mutex_);
  // On the bus again: a peripheral still held is met again, one released meanwhile is not.
  forgetIfReleasedLocked(id);
  orphans_.erase(id);
}

// One advertisement of a device. What is heard goes to the delegate's queue in batches
// (see kHandOverInterval), and before anything else the central tells afterwards.
void CentralCore::heard(const HeardAdvertisement& heard) {
  const DeviceRecord& record = heard.record();
  std::shared_ptr<BluezPeripheral> peripheral;
  std::uint64_t generation = 0;
  const AdvertisementData* ad = nullptr;
  {
    // A peripheral object is made for a device only once it is reported: what is heard
    // outside a scan, or filtered out, leaves nothing behind.
    std::lock_guard lock(mutex_);
    if (!scanning_) return;
    ad = heard.advertisement().get();
    if (!ad->passes(filter_)) return;
    if (!scanOptions_.allowDuplicates && !seen_.insert(record.identifier()).second) return;
    auto& slot = peripherals_[record.identifier()];
    if (!slot) slot = std::make_shared<BluezPeripheral>(record.identifier(), weak_from_this(), queue_);
    peripheral = slot;
    generation = generation_;
  }
  peripheral->setName(heard.name());
  heardBatch_.push_back({std::move(peripheral), heard.advertisement(), heard.rssi(), generation});
}

void CentralCore::handOver() { flushHeard(); }

void CentralCore::flushHeard() {
  if (heardBatch_.empty()) return;
  std::weak_ptr<CentralCore> weak = weak_from_this();
  queue_->async([weak, batch = std::exchange(heardBatch_, {})] {
    auto self = weak.lock();
    if (!self) return;
    for (const auto& h : batch) {
      if (!self->scanStillRunning(h.generation)) continue;
      if (auto d = self->delegate_.lock()) d->centralDidDiscoverPeripheral(h.peripheral, *h.advertisement, h.rssi);
    }
  });
}

// The service removed the device (temporary devices age out some 30 s after they were
// last heard, and come back under a new object path): its link ends, and its peripheral
// is forgotten unless someone outside this central holds it; such a peripheral is
// forgotten once it is released, so a host that keeps it meets the same object again.
void CentralCore::deviceRemoved(const Uuid& id) {
  if (auto link = links_.find(id); link != links_.end()) {
    endLink(id, link->second.generation, gatt::makeError(gatt::kConnectionLost, "The device went away."));
  }
  std::lock_guard lock(mutex_);
  seen_.erase(id);
  if (peripherals_.contains(id)) {
    orphans_.insert(id);
    forgetIfReleasedLocked(id);
  }
  sweepLocked();
}

bool CentralCore::scanStillRunning(std::uint64_t generation) const {
  std::lock_guard lock(mutex_);
  return scanning_ && generation_ == generation;
}

// The peripheral object when it is one of this central's.
std::shared_ptr<BluezPeripheral> CentralCore::ownLocked(const std::shared_ptr<Peripheral>& peripheral) const {
  auto it = peripherals_.find(peripheral->identifier());
  if (it == peripherals_.end() || it->second.get() != peripheral.get()) return nullptr;
  return it->second;
}

// Drops the peripheral of a removed device once nobody outside this central holds it and it
// has no link; true when it went (or was not kept).
bool CentralCore::forgetIfReleasedLocked(const Uuid& id) {
  auto orphan = orphans_.find(id);
  if (orphan == orphans_.end()) return false;
  auto p = peripherals_.find(id);
  if (p != peripherals_.end() && (p->second.use_count() > 1 || p->second->state_ != PeripheralState::Disconnected)) {
    return false;
  }
  if (p != peripherals_.end()) peripherals_.erase(p);
  orphans_.erase(orphan);
  return true;
}

// A removed device's peripheral is looked at when it is removed, asked for, or heard of
// again; the ones still held then are all looked at again whenever their number has doubled
// since the last such look. A host that holds every peripheral while N devices age out at
// once costs O(N log N) all told, not a walk of every orphan per removal, and what the
// host has released is kept at most until the count doubles.
void CentralCore::sweepLocked() {
  if (orphans_.size() < std::max(kLeastOrphansSwept, 2 * orphansAfterSweep_)) return;
  for (auto it = orphans_.begin(); it != orphans_.end();) {
    const Uuid id = *it++;
    forgetIfReleasedLocked(id);
  }
  orphansAfterSweep_ = orphans_.size();
}

}  // namespace velmora::platform::bluetooth::bluez
