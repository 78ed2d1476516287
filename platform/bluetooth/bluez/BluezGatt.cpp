// GATT: the links of a central (connect, resolve, end), service and characteristic discovery,
// reads, writes and notifications, and the reads the bus tracks to tell notifications apart.

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include <sdbus-c++/sdbus-c++.h>

#include "platform/bluetooth/bluez/BluezErrors.h"
#include "platform/bluetooth/bluez/BluezSharedBus.h"
#include "platform/bluetooth/bluez/CentralCore.h"
#include "platform/bluetooth/bluez/GattObject.h"
#include "platform/core/Log.h"

namespace velmora::platform::bluetooth::bluez {

namespace {

std::uint32_t propertiesOf(const std::vector<std::string>& flags) {
  static const std::map<std::string, std::uint32_t, std::less<>> kBits{
      {"broadcast", kPropertyBroadcast},
      {"read", kPropertyRead},
      {"write-without-response", kPropertyWriteWithoutResponse},
      {"write", kPropertyWrite},
      {"notify", kPropertyNotify},
      {"indicate", kPropertyIndicate},
  };
  std::uint32_t bits = 0;
  for (const auto& flag : flags) {
    if (auto it = kBits.find(flag); it != kBits.end()) bits |= it->second;
  }
  return bits;
}

bool wanted(const std::optional<std::vector<BluetoothUUID>>& filter, const BluetoothUUID& uuid) {
  return !filter || std::find(filter->begin(), filter->end(), uuid) != filter->end();
}

}  // namespace

std::optional<GattObject> gattObject(const std::string& path, GattObject::Kind kind, const Properties& properties,
                                     const char* parentKey) {
  auto uuid = properties.find("UUID");
  if (uuid == properties.end() || !uuid->second.containsValueOfType<std::string>()) return std::nullopt;
  auto parsed = BluetoothUUID::parse(uuid->second.get<std::string>());
  if (!parsed) return std::nullopt;
  GattObject o{kind, *parsed, path.substr(0, path.rfind('/'))};
  if (auto it = properties.find(parentKey); it != properties.end() && it->second.containsValueOfType<sdbus::ObjectPath>()) {
    o.parent = it->second.get<sdbus::ObjectPath>();
  }
  if (auto it = properties.find("Primary"); it != properties.end() && it->second.containsValueOfType<bool>()) {
    o.primary = it->second.get<bool>();
  }
  if (auto it = properties.find("Flags");
      it != properties.end() && it->second.containsValueOfType<std::vector<std::string>>()) {
    o.properties = propertiesOf(it->second.get<std::vector<std::string>>());
  }
  return o;
}

void CentralCore::connect(const std::shared_ptr<Peripheral>& peripheral) {
  if (!peripheral) return;
  std::shared_ptr<BluezPeripheral> p;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    p = ownLocked(peripheral);
    if (!p || state_ != CentralState::PoweredOn || p->state_ != PeripheralState::Disconnected) return;
    p->state_ = PeripheralState::Connecting;
    generation = ++p->generation_;
  }
  onLoop([this, p, generation] { beginConnect(p, generation); });
}

// Ends a link or an attempt at once: the delegate hears of the disconnection (without an
// error), requests still pending are answered "not connected", and the device is asked to
// disconnect.
void CentralCore::cancel(const std::shared_ptr<Peripheral>& peripheral) {
  if (!peripheral) return;
  std::shared_ptr<BluezPeripheral> p;
  {
    std::lock_guard lock(mutex_);
    p = ownLocked(peripheral);
    if (!p || p->state_ == PeripheralState::Disconnected) return;
    p->state_ = PeripheralState::Disconnected;
    ++p->generation_;
  }
  p->notificationsEnded();
  std::shared_ptr<Peripheral> reported = p;
  post([reported](CentralDelegate& d) { d.centralDidDisconnectPeripheral(reported, std::nullopt); });
  const Uuid id = p->identifier();
  onLoop([this, id] {
    auto it = links_.find(id);
    if (it == links_.end()) return;
    const std::string device = it->second.device;
    dropLink(id, gatt::makeError(gatt::kNotConnected, "The connection was cancelled."));
    bus_->disconnectDevice(device);
  });
}

bool CentralCore::current(const BluezPeripheral& p, std::uint64_t generation) const {
  std::lock_guard lock(mutex_);
  return p.generation_ == generation && p.state_ != PeripheralState::Disconnected;
}

void CentralCore::beginConnect(const std::shared_ptr<BluezPeripheral>& p, std::uint64_t generation) {
  if (!current(*p, generation)) return;
  const Uuid id = p->identifier();
  const DeviceRecord* record = bus_->recordOf(id);
  if (!record || !bus_->connected()) {
    endLink(id, generation, gatt::makeError(gatt::kConnectionFailed, "The adapter does not know the device."));
    return;
  }
  links_[id] = Link{.peripheral = p, .generation = generation, .device = record->path(), .timer = std::nullopt};
  request(p, record->path(), kDeviceInterface, "Connect", [](sdbus::MethodCall&) {}, false,
          [this, id, generation](const std::optional<Error>& error, sdbus::MethodReply*) {
            auto it = links_.find(id);
            if (it == links_.end() || it->second.generation != generation) return;
            if (error && error->localizedDescription.find("org.bluez.Error.AlreadyConnected") == std::string::npos) {
              // A connect that ran out of time may still be under way: call it off.
              if (error->code == gatt::kTimedOut) bus_->disconnectDevice(it->second.device);
              endLink(id, generation,
                      gatt::makeError(gatt::kConnectionFailed,
                                      "The connection could not be made: " + error->localizedDescription));
              return;
            }
            it->second.replied = true;
            linkChanged(it->second);
          },
          /*connecting=*/true);
}

// The link's device changed (or Connect was answered): the link comes up once the device is
// connected with its services resolved, which must happen within the call timeout.
void CentralCore::linkChanged(Link& link) {
  if (!link.replied || link.up) return;
  const DeviceRecord* device = bus_->device(link.device);
  const Uuid id = link.peripheral->identifier();
  const std::uint64_t generation = link.generation;
  if (device && device->connected() && device->servicesResolved()) {
    if (link.timer) bus_->loop().cancel(*link.timer);
    link.timer.reset();
    {
      std::lock_guard lock(mutex_);
      if (link.peripheral->generation_ != generation) return;
      link.peripheral->state_ = PeripheralState::Connected;
    }
    link.up = true;
    std::shared_ptr<Peripheral> p = link.peripheral;
    post([p](CentralDelegate& d) { d.centralDidConnectPeripheral(p); });
    return;
  }
  if (!link.timer) {
    link.timer = bus_->loop().after(options_.callTimeout, guarded([this, id, generation] {
      auto it = links_.find(id);
      if (it == links_.end() || it->second.generation != generation) return;
      it->second.timer.reset();
      bus_->disconnectDevice(it->second.device);
      endLink(id, generation,
              gatt::makeError(gatt::kConnectionFailed, "The device's services were not resolved in time."));
    }));
  }
}

void CentralCore::deviceChanged(const DeviceRecord& record, bool dropped) {
  if (links_.empty()) return;
  auto link = links_.find(record.identifier());
  if (link == links_.end() || link->second.device != record.path()) return;
  if (dropped && (link->second.up || link->second.replied)) {
    endLink(record.identifier(), link->second.generation,
            link->second.up ? connectionLost()
                            : gatt::makeError(gatt::kConnectionFailed, "The device disconnected at once."));
  } else {
    linkChanged(link->second);
  }
}

// Ends the attempt or link of that generation with the error: the central's delegate
// hears of a failed connect or a disconnection, and pending requests get the error.
void CentralCore::endLink(const Uuid& id, std::uint64_t generation, const Error& error) {
  std::shared_ptr<BluezPeripheral> p;
  PeripheralState was = PeripheralState::Disconnected;
  {
    std::lock_guard lock(mutex_);
    auto it = peripherals_.find(id);
    if (it == peripherals_.end()) return;
    p = it->second;
    if (p->generation_ != generation || p->state_ == PeripheralState::Disconnected) return;
    was = p->state_;
    p->state_ = PeripheralState::Disconnected;
    ++p->generation_;
  }
  p->notificationsEnded();
  std::shared_ptr<Peripheral> reported = p;
  if (was == PeripheralState::Connecting) {
    post([reported, error](CentralDelegate& d) { d.centralDidFailToConnectPeripheral(reported, error); });
  } else {
    post([reported, error](CentralDelegate& d) { d.centralDidDisconnectPeripheral(reported, error); });
  }
  dropLink(id, error);
}

// Forgets the link and answers its pending requests with the error. Its notifications end
// with it: a session the service keeps over the disconnection (its GATT cache on) is stopped
// once no central uses it, and the next link turns them on anew.
void CentralCore::dropLink(const Uuid& id, const Error& error) {
  if (auto it = links_.find(id); it != links_.end()) {
    if (it->second.timer) bus_->loop().cancel(*it->second.timer);
    const std::string device = it->second.device;
    it->second.peripheral->notificationsEnded();
    links_.erase(it);
    bus_->leaveNotifications(this, device);
  }
  std::vector<Finish> pending;
  for (auto it = calls_.begin(); it != calls_.end();) {
    if (it->second.peripheral == id) {
      pending.push_back(std::move(it->second.finish));
      it = calls_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& finish : pending) finish(error, nullptr);
}

// Every link and attempt ends (the adapter went off or away, or the service left).
void CentralCore::dropAllLinks() {
  std::vector<std::pair<Uuid, std::uint64_t>> live;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, p] : peripherals_) {
      if (p->state_ != PeripheralState::Disconnected) live.emplace_back(id, p->generation_);
    }
  }
  for (const auto& [id, generation] : live) endLink(id, generation, connectionLost());
}

// The bus leaves the adapter: each link or attempt on it ends as lost, its device first
// asked to disconnect where the adapter is still there (a link left up would hold the
// beacon until the service's idle timeout).
void CentralCore::leavingAdapter(bool listed) {
  std::vector<std::pair<Uuid, std::uint64_t>> live;
  for (const auto& [id, link] : links_) {
    if (listed) bus_->disconnectDevice(link.device);
    live.emplace_back(id, link.generation);
  }
  for (const auto& [id, generation] : live) endLink(id, generation, connectionLost());
}

// On leaving: a Disconnect without a reply for every device of a link.
void CentralCore::disconnectLinkedDevices() {
  if (!bus_->connected()) return;
  for (const auto& [id, link] : links_) {
    try {
      auto& device = bus_->proxy(link.device);
      auto call = device.createMethodCall(kDeviceInterface, "Disconnect");
      call.dontExpectReply();
      device.callMethod(call);
    } catch (const sdbus::Error& e) {
      Log::info(kCategory, "cannot disconnect {} on release: {}", link.device, e.what());
    }
  }
}

CentralCore::Link* CentralCore::upLink(const Uuid& id) {
  auto it = links_.find(id);
  return it != links_.end() && it->second.up ? &it->second : nullptr;
}

void CentralCore::discoverServices(std::shared_ptr<BluezPeripheral> p, std::optional<std::vector<BluetoothUUID>> uuids) {
  onLoop([this, p, uuids = std::move(uuids)] {
    const Link* link = upLink(p->identifier());
    if (!link) {
      p->postError(notConnected(), didDiscoverServices);
      return;
    }
    std::vector<BluezPeripheral::FoundService> found;
    for (const auto& [path, o] : bus_->gatt()) {
      if (o.kind == GattObject::Kind::Service && o.parent == link->device && wanted(uuids, o.uuid)) {
        found.push_back({path, o.uuid, o.primary});
      }
    }
    p->post(
        [found](BluezPeripheral& me) {
          me.takeServices(found);
          return true;
        },
        [](PeripheralDelegate& d, const std::shared_ptr<Peripheral>& me) {
          d.peripheralDidDiscoverServices(me, std::nullopt);
        });
  });
}

void CentralCore::didDiscoverServices(PeripheralDelegate& d, const std::shared_ptr<Peripheral>& p,
                                     const std::optional<Error>& e) {
  d.peripheralDidDiscoverServices(p, e);
}

void CentralCore::discoverCharacteristics(std::shared_ptr<BluezPeripheral> p, std::shared_ptr<GattService> service,
                                          std::string servicePath, std::optional<std::vector<BluetoothUUID>> uuids) {
  onLoop([this, p, service, servicePath, uuids = std::move(uuids)] {
    auto answer = [service](PeripheralDelegate& d, const std::shared_ptr<Peripheral>& me,
                            const std::optional<Error>& e) { d.peripheralDidDiscoverCharacteristics(me, service, e); };
    if (!upLink(p->identifier())) {
      p->postError(notConnected(), answer);
      return;
    }
    std::vector<BluezPeripheral::FoundCharacteristic> found;
    for (const auto& [path, o] : bus_->gatt()) {
      if (o.kind == GattObject::Kind::Characteristic && o.parent == servicePath && wanted(uuids, o.uuid)) {
        found.push_back({path, o.uuid, o.properties});
      }
    }
    p->post(
        [service, found](BluezPeripheral& me) {
          me.takeCharacteristics(service, found);
          return true;
        },
        [answer](PeripheralDelegate& d, const std::shared_ptr<Peripheral>& me) { answer(d, me, std::nullopt); });
  });
}

void CentralCore::read(std::shared_ptr<BluezPeripheral> p, std::shared_ptr<GattCharacteristic> c, std::string path) {
  onLoop([this, p, c, path] {
    auto answer = [c](PeripheralDelegate& d, const std::shared_ptr<Peripheral>& me, const std::optional<Error>& e) {
      d.peripheralDidUpdateValue(me, c, e);
    };
    bus_->readStarted(path);
    readsUnderWay_.insert(path);
    request(
        p, path, kGattCharacteristicInterface, "ReadValue",
        [](sdbus::MethodCall& call) { call << Properties{}; }, false,
        [this, p, c, path, answer](const std::optional<Error>& error, sdbus::MethodReply* reply) {
          std::vector<std::uint8_t> value;
          std::optional<Error> failure = error;
          if (!failure) {
            try {
              *reply >> value;
            } catch (const sdbus::Error& e) {
              failure = gattError(e, false);
            }
          }
          if (auto under = readsUnderWay_.find(path); under != readsUnderWay_.end()) {
            readsUnderWay_.erase(under);
            bus_->readAnswered(path, failure ? nullptr : &value);
          }
          if (failure) {
            p->postError(*failure, answer);
            return;
          }
          p->post(
              [c, value](BluezPeripheral&) {
                c->setValue(Bytes(value.begin(), value.end()));
                return true;
              },
              [answer](PeripheralDelegate& d, const std::shared_ptr<Peripheral>& me) { answer(d, me, std::nullopt); });
        });
  });
}

void CentralCore::write(std::shared_ptr<BluezPeripheral> p, std::shared_ptr<GattCharacteristic> c, std::string path,
                        Bytes value, WriteType type) {
  onLoop([this, p, c, path, value = std::move(value), type] {
    const bool withResponse = type == WriteType::WithResponse;
    auto args = [value, withResponse](sdbus::MethodCall& call) {
      call << std::vector<std::uint8_t>(value.begin(), value.end())
           << Properties{{"type", sdbus::Variant(std::string(withResponse ? "request" : "command"))}};
    };
    if (!withResponse) {
      // Not answered: a failure is only logged.
      if (!upLink(p->identifier()) || !bus_->connected()) return;
      try {
        auto& target = bus_->proxy(path);
        auto call = target.createMethodCall(kGattCharacteristicInterface, "WriteValue");
        args(call);
        target.callMethod(
            call,
            [](sdbus::MethodReply&, const sdbus::Error* error) {
              if (error) Log::info(kCategory, "a write without response failed: {}", error->what());
            },
            bus_->timeoutMicros());
      } catch (const sdbus::Error& e) {
        Log::info(kCategory, "a write without response failed: {}", e.what());
      }
      return;
    }
    request(p, path, kGattCharacteristicInterface, "WriteValue", args, true,
            [p, c](const std::optional<Error>& error, sdbus::MethodReply*) {
              p->postError(error, [c](PeripheralDelegate& d, const std::shared_ptr<Peripheral>& me,
                                      const std::optional<Error>& e) { d.peripheralDidWriteValue(me, c, e); });
            });
  });
}

void CentralCore::setNotify(std::shared_ptr<BluezPeripheral> p, std::shared_ptr<GattCharacteristic> c, std::string path,
                            bool on) {
  onLoop([this, p, c, path, on] {
    auto answer = [p, c, on](const std::optional<Error>& error) {
      p->post(
          [c, on, error](BluezPeripheral&) {
            if (!error) c->setNotifying(on);
            return true;
          },
          [c, error](PeripheralDelegate& d, const std::shared_ptr<Peripheral>& me) {
            d.peripheralDidUpdateNotificationState(me, c, error);
          });
    };
    if (!upLink(p->identifier())) {
      answer(notConnected());
      return;
    }
    // The process's session on the characteristic is shared with the other centrals: the
    // bus answers, and the end of the link answers what it has not.
    const std::uint64_t callId = track(p->identifier(), [answer](const std::optional<Error>& error, sdbus::MethodReply*) {
      answer(error);
    });
    auto done = guarded([this, callId](const std::optional<Error>& error) { complete(callId, error, nullptr); });
    if (on) {
      bus_->startNotify(path, this, done);
    } else {
      bus_->stopNotify(path, this, done);
    }
  });
}

std::uint64_t CentralCore::track(const Uuid& peripheral, Finish finish) {
  const std::uint64_t callId = ++lastCall_;
  calls_.emplace(callId, PendingCall{peripheral, std::move(finish)});
  return callId;
}

void CentralCore::complete(std::uint64_t callId, const std::optional<Error>& error, sdbus::MethodReply* reply) {
  auto it = calls_.find(callId);
  if (it == calls_.end()) return;  // answered already
  auto done = std::move(it->second.finish);
  calls_.erase(it);
  done(error, reply);
}

// Calls the method on the object for the peripheral's link, once it is up (for Connect,
// while it is being made); answered exactly once through finish: by the reply, the
// call's timeout or the end of the link.
void CentralCore::request(const std::shared_ptr<BluezPeripheral>& p, const std::string& path,
                          const std::string& interface, const std::string& method,
                          const std::function<void(sdbus::MethodCall&)>& arguments, bool writing, Finish finish,
                          bool connecting) {
  const Uuid id = p->identifier();
  if (!connecting && !upLink(id)) {
    finish(notConnected(), nullptr);
    return;
  }
  const std::uint64_t callId = track(id, std::move(finish));
  auto complete = guarded([this, callId](const std::optional<Error>& error, sdbus::MethodReply* reply) {
    this->complete(callId, error, reply);
  });
  try {
    if (!bus_->connected()) throw sdbus::Error("org.freedesktop.DBus.Error.Disconnected", "no bus connection");
    auto& target = bus_->proxy(path);
    auto call = target.createMethodCall(interface, method);
    arguments(call);
    target.callMethod(
        call,
        [complete, writing](sdbus::MethodReply& reply, const sdbus::Error* error) {
          if (error) {
            complete(gattError(*error, writing), nullptr);
          } else {
            complete(std::nullopt, &reply);
          }
        },
        bus_->timeoutMicros());
  } catch (const sdbus::Error& e) {
    complete(gattError(e, writing), nullptr);
  }
}

void CentralCore::characteristicChanged(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  for (auto& [id, link] : links_) {
    if (!link.up || !path.starts_with(link.device + "/")) continue;
    auto c = link.peripheral->characteristicAt(path);
    if (!c) return;  // never discovered
    // A value change is a notification while notifications are on (the value a read
    // brought, which the service also announces, is not told here: see readStarted).
    link.peripheral->post(
        [c, data = Bytes(bytes.begin(), bytes.end())](BluezPeripheral&) {
          if (!c->isNotifying()) return false;
          c->setValue(data);
          return true;
        },
        [c](PeripheralDelegate& d, const std::shared_ptr<Peripheral>& p) {
          d.peripheralDidUpdateValue(p, c, std::nullopt);
        });
    return;
  }
}

// A central of this connection reads the characteristic. The service tells the value it
// read as a change of the characteristic's Value just before it replies (gatt-client.c:
// chrc_read_cb stores the value, write_characteristic_cb flushes the change, then
// read_op_cb replies; concurrent reads of one characteristic share the one change), and
// sends nothing between the two. So while a read is under way the latest change is held
// back: a further change shows it was a notification (it is told then), and the read's
// answer shows whether it was the read's value (dropped: the read answers it) or not
// (told). A notification can thus be told late, never lost, and no read of a central of
// this connection reaches a central as a notification.
void SharedBus::readStarted(const std::string& path) { ++reads_[path].pending; }

// The read's answer: the value read, or nullptr when it failed or will not be answered.
void SharedBus::readAnswered(const std::string& path, const std::vector<std::uint8_t>* value) {
  auto it = reads_.find(path);
  if (it == reads_.end()) return;
  auto held = std::move(it->second.held);
  it->second.held.reset();
  if (--it->second.pending == 0) reads_.erase(it);
  if (held && !(value && *value == *held)) valueChanged(path, *held);
}

void SharedBus::valueChanged(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  for (std::size_t i = 0; i < clients_.size(); ++i) clients_[i]->characteristicChanged(path, bytes);
}

template <class Call>
std::shared_ptr<CentralCore> BluezPeripheral::usableCore(bool known, Call call) {
  auto core = core_.lock();
  if (core && state() == PeripheralState::Connected && known) return core;
  postError(core && state() == PeripheralState::Connected
                ? gatt::makeError(gatt::kRequestNotSupported, "The attribute is not one of this peripheral's.")
                : notConnected(),
            call);
  return nullptr;
}

void BluezPeripheral::discoverServices(std::optional<std::vector<BluetoothUUID>> uuids) {
  auto answer = [](PeripheralDelegate& d, const std::shared_ptr<Peripheral>& p, const std::optional<Error>& e) {
    d.peripheralDidDiscoverServices(p, e);
  };
  if (auto core = usableCore(true, answer)) core->discoverServices(shared_from_this(), std::move(uuids));
}

void BluezPeripheral::discoverCharacteristics(std::optional<std::vector<BluetoothUUID>> uuids,
                                              const std::shared_ptr<GattService>& service) {
  auto answer = [service](PeripheralDelegate& d, const std::shared_ptr<Peripheral>& p, const std::optional<Error>& e) {
    d.peripheralDidDiscoverCharacteristics(p, service, e);
  };
  const auto path = service ? pathOf(service) : std::nullopt;
  if (auto core = usableCore(path.has_value(), answer)) {
    core->discoverCharacteristics(shared_from_this(), service, *path, std::move(uuids));
  }
}

void BluezPeripheral::readValue(const std::shared_ptr<GattCharacteristic>& c) {
  auto answer = [c](PeripheralDelegate& d, const std::shared_ptr<Peripheral>& p, const std::optional<Error>& e) {
    d.peripheralDidUpdateValue(p, c, e);
  };
  const auto path = c ? pathOf(c) : std::nullopt;
  if (auto core = usableCore(path.has_value(), answer)) core->read(shared_from_this(), c, *path);
}

void BluezPeripheral::writeValue(const Bytes& value, const std::shared_ptr<GattCharacteristic>& c, WriteType type) {
  const auto path = c ? pathOf(c) : std::nullopt;
  if (type == WriteType::WithoutResponse) {
    auto core = core_.lock();
    if (core && path && state() == PeripheralState::Connected) core->write(shared_from_this(), c, *path, value, type);
    return;
  }
  auto answer = [c](PeripheralDelegate& d, const std::shared_ptr<Peripheral>& p, const std::optional<Error>& e) {
    d.peripheralDidWriteValue(p, c, e);
  };
  if (auto core = usableCore(path.has_value(), answer)) core->write(shared_from_this(), c, *path, value, type);
}

void BluezPeripheral::setNotifyValue(bool enabled, const std::shared_ptr<GattCharacteristic>& c) {
  auto answer = [c](PeripheralDelegate& d, const std::shared_ptr<Peripheral>& p, const std::optional<Error>& e) {
    d.peripheralDidUpdateNotificationState(p, c, e);
  };
  const auto path = c ? pathOf(c) : std::nullopt;
  if (auto core = usableCore(path.has_value(), answer)) core->setNotify(shared_from_this(), c, *path, enabled);
}

}  // namespace velmora::platform::bluetooth::bluez
