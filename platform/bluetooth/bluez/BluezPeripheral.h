#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/bluetooth/Peripheral.h"
#include "platform/core/Uuid.h"
#include "platform/dispatch/Queue.h"

namespace velmora::platform::bluetooth::bluez {

class CentralCore;

// A device as this central knows it. Its link state changes under the core's lock; its
// GATT objects (the seam's services and characteristics, each tied to the object path the
// service gave it) change on the central's queue, before the delegate hears of them.
class BluezPeripheral final : public Peripheral, public std::enable_shared_from_this<BluezPeripheral> {
 public:
  BluezPeripheral(Uuid id, std::weak_ptr<CentralCore> core, std::shared_ptr<dispatch::Queue> queue)
      : id_(id), core_(std::move(core)), queue_(std::move(queue)) {}

  Uuid identifier() const override { return id_; }
  std::optional<std::string> name() const override {
    std::lock_guard lock(mutex_);
    return name_;
  }
  void setName(const std::optional<std::string>& name) {
    if (!name) return;
    std::lock_guard lock(mutex_);
    if (name_ != name) name_ = name;
  }
  PeripheralState state() const override { return state_.load(); }

  void setDelegate(std::weak_ptr<PeripheralDelegate> delegate) override {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
  }
  std::shared_ptr<PeripheralDelegate> delegate() const override {
    std::lock_guard lock(mutex_);
    return delegate_.lock();
  }
  std::optional<std::vector<std::shared_ptr<GattService>>> services() const override {
    std::lock_guard lock(mutex_);
    return services_;
  }

  void discoverServices(std::optional<std::vector<BluetoothUUID>> uuids) override;
  void discoverCharacteristics(std::optional<std::vector<BluetoothUUID>> uuids,
                               const std::shared_ptr<GattService>& service) override;
  void readValue(const std::shared_ptr<GattCharacteristic>& c) override;
  void writeValue(const Bytes& value, const std::shared_ptr<GattCharacteristic>& c, WriteType type) override;
  void setNotifyValue(bool enabled, const std::shared_ptr<GattCharacteristic>& c) override;

  // --- for the core -------------------------------------------------------------------

  // Written under the core's lock; a connection attempt or link is one generation.
  std::atomic<PeripheralState> state_{PeripheralState::Disconnected};
  std::uint64_t generation_ = 0;

  struct FoundService {
    std::string path;
    BluetoothUUID uuid;
    bool primary = true;
  };
  struct FoundCharacteristic {
    std::string path;
    BluetoothUUID uuid;
    std::uint32_t properties = 0;
  };

  // On the central's queue: the services found become the peripheral's services (the
  // objects of services seen before are kept).
  void takeServices(const std::vector<FoundService>& found) {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<GattService>> list;
    for (const auto& f : found) {
      auto& slot = servicesByPath_[f.path];
      if (!slot || slot->uuid() != f.uuid) slot = std::make_shared<GattService>(f.uuid, f.primary);
      list.push_back(slot);
    }
    services_ = std::move(list);
  }
  // On the central's queue: the characteristics found join the service's.
  void takeCharacteristics(const std::shared_ptr<GattService>& service, const std::vector<FoundCharacteristic>& found) {
    std::lock_guard lock(mutex_);
    auto list = service->characteristics().value_or(std::vector<std::shared_ptr<GattCharacteristic>>{});
    for (const auto& f : found) {
      auto& slot = characteristicsByPath_[f.path];
      if (!slot || slot->uuid() != f.uuid || slot->service() != service) {
        slot = std::make_shared<GattCharacteristic>(f.uuid, f.properties, service);
      }
      if (std::find(list.begin(), list.end(), slot) == list.end()) list.push_back(slot);
    }
    service->setCharacteristics(std::move(list));
  }
  std::optional<std::string> pathOf(const std::shared_ptr<GattService>& service) const {
    std::lock_guard lock(mutex_);
    for (const auto& [path, s] : servicesByPath_) {
      if (s == service) return path;
    }
    return std::nullopt;
  }
  std::optional<std::string> pathOf(const std::shared_ptr<GattCharacteristic>& c) const {
    std::lock_guard lock(mutex_);
    for (const auto& [path, known] : characteristicsByPath_) {
      if (known == c) return path;
    }
    return std::nullopt;
  }
  // Any thread: the link went, and the notifications of its characteristics with it.
  void notificationsEnded() {
    std::lock_guard lock(mutex_);
    for (const auto& [path, c] : characteristicsByPath_) c->setNotifying(false);
  }
  std::shared_ptr<GattCharacteristic> characteristicAt(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = characteristicsByPath_.find(path);
    return it == characteristicsByPath_.end() ? nullptr : it->second;
  }

  // On the central's queue: the update of the objects, then the delegate's event (skipped
  // when the update returns false), so a delegate sees the state its event reports.
  template <class Update, class Call>
  void post(Update update, Call call) {
    std::weak_ptr<BluezPeripheral> weak = weak_from_this();
    queue_->async([weak, update, call] {
      auto self = weak.lock();
      if (!self || !update(*self)) return;
      if (auto d = self->delegate()) {
        std::shared_ptr<Peripheral> p = self;
        call(*d, p);
      }
    });
  }
  template <class Call>
  void post(Call call) {
    post([](BluezPeripheral&) { return true; }, std::move(call));
  }
  template <class Call>
  void postError(std::optional<Error> error, Call call) {
    post([error, call](PeripheralDelegate& d, const std::shared_ptr<Peripheral>& p) { call(d, p, error); });
  }

 private:
  // The core when it can take a request; otherwise the request is answered "not connected"
  // (or "not supported" for an object this peripheral did not make) and nullptr returned.
  template <class Call>
  std::shared_ptr<CentralCore> usableCore(bool known, Call call);

  const Uuid id_;
  const std::weak_ptr<CentralCore> core_;
  const std::shared_ptr<dispatch::Queue> queue_;
  mutable std::mutex mutex_;
  std::optional<std::string> name_;
  std::weak_ptr<PeripheralDelegate> delegate_;
  std::optional<std::vector<std::shared_ptr<GattService>>> services_;
  std::map<std::string, std::shared_ptr<GattService>> servicesByPath_;
  std::map<std::string, std::shared_ptr<GattCharacteristic>> characteristicsByPath_;
};

}  // namespace velmora::platform::bluetooth::bluez
