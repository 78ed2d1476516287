// The shared bus: its connection and reconnection, the service's objects, the adapter in
// use, the process's discovery session and its advertisement monitor.

#include "platform/bluetooth/bluez/BluezSharedBus.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string_view>
#include <tuple>

#include <sdbus-c++/sdbus-c++.h>

#include "platform/bluetooth/bluez/BluezErrors.h"
#include "platform/core/Log.h"
#include "platform/core/AsciiText.h"

namespace velmora::platform::bluetooth::bluez {

namespace {

// The longest wait before a failed request to the service is made again.
constexpr std::chrono::milliseconds kLongestBackoff{30'000};

// The advertisement monitor this process registers (an application: an object manager, with
// the monitor under it).
const std::string& kMonitorApp = *new std::string("/org/velmora/bluetooth/monitor");

// Erases the entries of a map keyed by object path that lie under the path (and the path's
// own with `itself`). An object path's characters are letters, digits, '_' and '/', so the
// paths under "p" are exactly the keys from "p/" up to "p0" ('0' follows '/'): one range,
// found in O(log n), whatever else the map holds.
template <class Map>
void eraseUnder(Map& map, const std::string& path, bool itself) {
  map.erase(map.lower_bound(itself ? path : path + "/"), map.lower_bound(path + "0"));
}

}  // namespace

// A connection to the bus of the options. A unix socket address is tried first with a
// plain connect: the binding leaks a connection it fails to start on an address it was
// given, and a socket that is missing or closed to this user is the common failure.
std::unique_ptr<sdbus::IConnection> openBus(const BluezOptions& options) {
  if (!options.busAddress) return sdbus::createSystemBusConnection();
  const std::string& address = *options.busAddress;
  constexpr std::string_view kUnixPath = "unix:path=";
  if (address.starts_with(kUnixPath) && address.find(';') == std::string::npos) {
    const std::string path = address.substr(kUnixPath.size(), address.find(',') - kUnixPath.size());
    sockaddr_un where{};
    where.sun_family = AF_UNIX;
    if (path.size() < sizeof where.sun_path) {
      std::memcpy(where.sun_path, path.data(), path.size());
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int r = fd < 0 ? -1 : ::connect(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where);
      const int error = r < 0 ? errno : 0;
      if (fd >= 0) ::close(fd);
      if (r < 0) {
        throw sdbus::Error(error == EACCES || error == EPERM ? "org.freedesktop.DBus.Error.AccessDenied"
                                                             : "org.freedesktop.DBus.Error.FileNotFound",
                           "cannot reach the bus at " + address + ": " + std::strerror(error));
      }
    }
  }
  return sdbus::createSessionBusConnectionWithAddress(address);
}

std::shared_ptr<SharedBus> SharedBus::forOptions(const BluezOptions& options) {
  using Key = std::tuple<std::string, bool, std::string, std::int64_t, std::int64_t, std::int64_t>;
  static std::mutex& mutex = *new std::mutex;
  static auto& registry = *new std::map<Key, std::weak_ptr<SharedBus>>;
  const Key key{options.busAddress.value_or(""), options.busAddress.has_value(), options.adapter.value_or(""),
                options.callTimeout.count(), options.retryDelay.count(), options.monitorLinger.count()};
  std::lock_guard lock(mutex);
  std::erase_if(registry, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = registry[key];
  if (auto bus = slot.lock()) {
    // One refused its loop is asked again here; its centrals also ask with back-off.
    bus->reviveLoop();
    return bus;
  }
  auto bus = std::make_shared<SharedBus>(options);
  bus->loop_.post([raw = bus.get()] { raw->open(); });  // dropped when the loop failed
  slot = bus;
  return bus;
}

bool SharedBus::reviveLoop() {
  std::lock_guard lock(revive_);
  if (!loop_.failed()) return true;
  if (!loop_.restart()) return false;
  loop_.post([this] { open(); });  // before any central's attach: they are posted after this returns
  return true;
}

void SharedBus::attach(BusClient* client) {
  clients_.push_back(client);
  if (reported_) client->busState(state_);
}

void SharedBus::detach(BusClient* client) {
  std::erase(clients_, client);
  leaveNotifications(client, "");
  applyScan();  // the last scan may have ended with it
}

void SharedBus::startNotify(const std::string& path, const BusClient* user, NotifyAnswer answer) {
  auto& session = notify_[path];
  if (session.start) {
    if (!session.after.empty()) {
      // Behind a request that waits: in the order asked.
      session.after.emplace_back(user, [this, path, user, answer] { startNotify(path, user, answer); });
      return;
    }
    session.users.insert(user);
    session.waiting.emplace_back(user, std::move(answer));
    return;
  }
  if (session.on) {
    session.users.insert(user);
    answer(std::nullopt);
    return;
  }
  const std::uint64_t start = ++lastNotifyStart_;
  session.start = start;
  session.users.insert(user);
  session.waiting.emplace_back(user, std::move(answer));
  try {
    if (!connection_) throw sdbus::Error("org.freedesktop.DBus.Error.Disconnected", "no bus connection");
    auto& chrc = proxy(path);
    auto call = chrc.createMethodCall(kGattCharacteristicInterface, "StartNotify");
    chrc.callMethod(
        call, [this, path, start](sdbus::MethodReply&, const sdbus::Error* error) { notifyStarted(path, start, error); },
        timeoutMicros());
  } catch (const sdbus::Error& e) {
    notifyStarted(path, start, &e);
  }
}

// The service answered the start: every user waiting on it hears the answer. A refused
// start leaves no session (the service keeps none either); one that ran out of time may
// still be under way there, and is called off.
void SharedBus::notifyStarted(const std::string& path, std::uint64_t start, const sdbus::Error* error) {
  auto it = notify_.find(path);
  if (it == notify_.end() || it->second.start != start) return;  // the session went meanwhile
  auto& session = it->second;
  session.start = 0;
  auto waiting = std::move(session.waiting);
  auto after = std::move(session.after);
  session.waiting.clear();
  session.after.clear();
  std::optional<Error> failure;
  if (error) {
    failure = gattError(*error, false);
    if (isTimeout(error->getName())) callStopNotify(path, [](const std::optional<Error>&) {});
    notify_.erase(it);
  } else if (session.users.empty()) {
    notify_.erase(it);  // its users left meanwhile
    callStopNotify(path, [](const std::optional<Error>&) {});
  } else {
    session.on = true;
  }
  for (auto& waiter : waiting) waiter.second(failure);
  for (auto& request : after) request.second();
}

void SharedBus::stopNotify(const std::string& path, const BusClient* user, NotifyAnswer answer) {
  auto it = notify_.find(path);
  if (it == notify_.end() || !it->second.users.contains(user)) {
    answer(std::nullopt);  // without a session of its own, there is nothing to stop
    return;
  }
  auto& session = it->second;
  if (session.start) {
    session.after.emplace_back(user, [this, path, user, answer = std::move(answer)] { stopNotify(path, user, answer); });
    return;
  }
  session.users.erase(user);
  if (!session.users.empty()) {
    answer(std::nullopt);
    return;
  }
  notify_.erase(it);
  callStopNotify(path, std::move(answer));
}

void SharedBus::callStopNotify(const std::string& path, NotifyAnswer answer) {
  try {
    if (!connection_) throw sdbus::Error("org.freedesktop.DBus.Error.Disconnected", "no bus connection");
    auto& chrc = proxy(path);
    auto call = chrc.createMethodCall(kGattCharacteristicInterface, "StopNotify");
    chrc.callMethod(
        call,
        [answer](sdbus::MethodReply&, const sdbus::Error* error) {
          if (error) Log::info(kCategory, "StopNotify failed: {}", error->what());
          answer(error ? std::optional<Error>(gattError(*error, false)) : std::nullopt);
        },
        timeoutMicros());
  } catch (const sdbus::Error& e) {
    Log::info(kCategory, "cannot stop notifications: {}", e.what());
    answer(gattError(e, false));
  }
}

void SharedBus::leaveNotifications(const BusClient* user, const std::string& device) {
  std::vector<std::string> unused;
  // The sessions of the device's objects sort together: from "device/" up to "device0".
  const auto first = device.empty() ? notify_.begin() : notify_.lower_bound(device + "/");
  const auto last = device.empty() ? notify_.end() : notify_.lower_bound(device + "0");
  for (auto it = first; it != last; ++it) {
    const auto& path = it->first;
    auto& session = it->second;
    session.users.erase(user);
    std::erase_if(session.waiting, [&](const auto& w) { return w.first == user; });
    std::erase_if(session.after, [&](const auto& a) { return a.first == user; });
    if (session.users.empty() && !session.start) unused.push_back(path);
  }
  for (const auto& path : unused) {
    notify_.erase(path);
    if (gatt_.contains(path)) callStopNotify(path, [](const std::optional<Error>&) {});
  }
}

// The service ended the sessions of objects that went: no stop is due, and users waiting on
// a start hear that the characteristic is gone (the service never answers that start).
void SharedBus::notifySessionsGone(const std::string& path, bool under) {
  std::vector<NotifySession> gone;
  const auto take = [&](auto first, auto last) {
    for (auto it = first; it != last; ++it) gone.push_back(std::move(it->second));
    notify_.erase(first, last);
  };
  if (auto it = notify_.find(path); it != notify_.end()) take(it, std::next(it));
  if (under) {
    // The paths under it sort together: from "path/" up to "path0" ('0' follows '/').
    take(notify_.lower_bound(path + "/"), notify_.lower_bound(path + "0"));
  }
  const Error failure = gatt::makeError(gatt::kUnlikelyError, "The characteristic is no longer there.");
  for (auto& session : gone) {
    for (auto& waiter : session.waiting) waiter.second(failure);
    for (auto& request : session.after) request.second();
  }
}

sdbus::IProxy& SharedBus::proxy(const std::string& path) {
  auto& slot = proxies_[path];
  if (!slot) slot = sdbus::createProxy(*connection_, kService, path);
  return *slot;
}

// The call timeout, doubled for each earlier attempt that ran out of it (at most 2^4 times).
std::uint64_t SharedBus::timeoutMicros(unsigned attempt) const {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(options_.callTimeout).count();
  return static_cast<std::uint64_t>(micros) << std::min(attempt, 4u);
}

// Connects to the bus and asks the service for its objects. A bus that cannot be reached
// (or refuses this user) is tried again after a back-off, as is one whose connection fails
// later (the bus daemon restarted): the centrals are Unsupported (Unauthorized) meanwhile
// and follow the service again once connected, as after a restart of the service.
void SharedBus::open() {
  try {
    connection_ = openBus(options_);
  } catch (const sdbus::Error& e) {
    Log::warning(kCategory, "no bus connection: {}", e.what());
    accessDenied_ = isAccessDenied(e.getName());
    report(accessDenied_ ? CentralState::Unauthorized : CentralState::Unsupported);
    reconnectLater();
    return;
  }
  loop_.setConnection(connection_.get(), [this] { connectionFailed(); }, [this] { endTurn(); });
  try {
    matches_.push_back(connection_->addMatch(
        "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',member='NameOwnerChanged',"
        "arg0='org.bluez'",
        [this](sdbus::Message& m) { onOwnerChanged(m); }));
    matches_.push_back(connection_->addMatch(
        "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.ObjectManager'",
        [this](sdbus::Message& m) { onObjectManagerSignal(m); }));
    matches_.push_back(connection_->addMatch(
        "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',"
        "path_namespace='/org/bluez'",
        [this](sdbus::Message& m) { onPropertiesChanged(m); }));
  } catch (const sdbus::Error& e) {
    Log::warning(kCategory, "cannot watch the Bluetooth service: {}", e.what());
    dropConnection();
    accessDenied_ = isAccessDenied(e.getName());
    report(accessDenied_ ? CentralState::Unauthorized : CentralState::Unsupported);
    reconnectLater();
    return;
  }
  reconnectAttempt_ = 0;
  query();
}

// The connection failed while served: what the service said is gone with it (its
// discovery session of this connection too), and the bus is connected to again.
void SharedBus::connectionFailed() {
  dropConnection();
  ++queryGeneration_;  // answers on the old connection never come
  if (queryRetry_) loop_.cancel(*queryRetry_);
  queryRetry_.reset();
  adapterDenied_ = false;
  accessDenied_ = false;
  forgetService();
  reconnectLater();
}

// The next attempt to connect, after the options' retry delay, doubled each time up to
// kLongestBackoff, and back to the first once connected.
void SharedBus::reconnectLater() {
  if (reconnect_) return;
  reconnect_ = loop_.after(backoff(reconnectAttempt_++), [this] {
    reconnect_.reset();
    open();
  });
}

void SharedBus::dropConnection() {
  monitorObject_.reset();
  monitorApp_.reset();
  loop_.setConnection(nullptr);
  matches_.clear();
  proxies_.clear();
  connection_.reset();
  forgetMonitor();  // without a connection: no discovery starts
}

// The wait before the attempt after `attempt` failed: the options' retry delay, doubled
// each time, at most kLongestBackoff.
std::chrono::milliseconds SharedBus::backoff(unsigned attempt) const {
  auto wait = options_.retryDelay;
  for (unsigned i = 0; i < attempt && wait < kLongestBackoff; ++i) wait *= 2;
  return std::min(wait, kLongestBackoff);
}

// Records the state and tells the centrals when it changed (always the first time).
void SharedBus::report(CentralState state) {
  if (reported_ && state == state_) return;
  reported_ = true;
  state_ = state;
  for (std::size_t i = 0; i < clients_.size(); ++i) clients_[i]->busState(state);
  // Any state but on ends the centrals' scans: a monitor registered for them goes.
  if (!scanWanted()) lingerMonitor();
}

CentralState SharedBus::computedState() const {
  if (!adapterPath_) return accessDenied_ ? CentralState::Unauthorized : CentralState::Unsupported;
  if (adapterDenied_) return CentralState::Unauthorized;
  auto it = adapters_.find(*adapterPath_);
  return it != adapters_.end() && it->second.powered ? CentralState::PoweredOn : CentralState::PoweredOff;
}

// Asks the service for everything it has; the answer replaces what was known. A service
// that is busy (at boot it may take longer than the call timeout to list its objects) is
// asked again after a back-off, each time granting it twice as long to answer, for as
// long as it stays on the bus; meanwhile the state told stays what it was.
void SharedBus::query(unsigned attempt) {
  const std::uint64_t generation = ++queryGeneration_;
  if (queryRetry_) loop_.cancel(*queryRetry_);
  queryRetry_.reset();
  try {
    auto& root = proxy("/");
    auto call = root.createMethodCall(kObjectManagerInterface, "GetManagedObjects");
    root.callMethod(
        call,
        [this, generation, attempt](sdbus::MethodReply& reply, const sdbus::Error* error) {
          if (generation != queryGeneration_) return;
          if (error) {
            const std::string& name = error->getName();
            const bool absent = name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
                                name == "org.freedesktop.DBus.Error.NameHasNoOwner";
            if (!absent) Log::warning(kCategory, "the Bluetooth service did not list its objects: {}", error->what());
            accessDenied_ = isAccessDenied(name);
            if (!absent && !accessDenied_) {
              // Still there but busy or failing: asked again later (a name-owner change
              // asks at once instead).
              queryRetry_ = loop_.after(backoff(attempt), [this, attempt] {
                queryRetry_.reset();
                query(attempt + 1);
              });
              if (!isTimeout(name)) forgetService();
              return;
            }
            forgetService();
            return;
          }
          // Read one object at a time: the service may list thousands of devices (a busy
          // street's passers-by), and the properties of all of them at once would cost tens
          // of kilobytes each at the peak, which the heap then keeps.
          accessDenied_ = false;
          forgetService(false);
          owner_ = reply.getSender();
          try {
            if (reply.enterContainer("{oa{sa{sv}}}")) {
              while (reply.enterDictEntry("oa{sa{sv}}")) {
                sdbus::ObjectPath path;
                Interfaces interfaces;
                reply >> path >> interfaces;
                added(path, interfaces, false);
                reply.exitDictEntry();
              }
              reply.clearFlags();
              reply.exitContainer();
            }
          } catch (const sdbus::Error& e) {
            Log::warning(kCategory, "unreadable object list: {}", e.what());
            pendingDevices_.clear();
            forgetService();
            return;
          }
          chooseAdapter();
        },
        timeoutMicros(attempt));
  } catch (const sdbus::Error& e) {
    Log::warning(kCategory, "cannot ask the Bluetooth service: {}", e.what());
    forgetService();
  }
}

// Everything the service said is gone (it left the bus, or never answered).
void SharedBus::forgetService(bool reportNow) {
  adapters_.clear();
  clearDevices();
  gatt_.clear();
  notifySessionsGone("", true);
  adapterPath_.reset();
  discoveryEnded();
  forgetMonitor();  // the service's monitors went with it
  owner_.clear();
  if (reportNow) updateState();
}

void SharedBus::onOwnerChanged(sdbus::Message& m) {
  std::string name, oldOwner, newOwner;
  m >> name >> oldOwner >> newOwner;
  if (name != kService) return;
  ++queryGeneration_;  // an answer from the old owner no longer counts
  if (queryRetry_) loop_.cancel(*queryRetry_);
  queryRetry_.reset();
  adapterDenied_ = false;  // a new service, perhaps under a new policy
  forgetService();
  if (!newOwner.empty()) query();
}

void SharedBus::onObjectManagerSignal(sdbus::Message& m) {
  if (!fromService(m)) return;
  const std::string member = m.getMemberName();
  sdbus::ObjectPath path;
  if (member == "InterfacesAdded") {
    Interfaces interfaces;
    m >> path >> interfaces;
    added(path, interfaces, true);
  } else if (member == "InterfacesRemoved") {
    std::vector<std::string> interfaces;
    m >> path >> interfaces;
    removed(path, interfaces);
  }
}

void SharedBus::added(const std::string& path, const Interfaces& interfaces, bool live) {
  using Kind = GattObject::Kind;
  for (const auto& [interface, kind, parentKey] :
       {std::tuple{&kGattServiceInterface, Kind::Service, "Device"},
        std::tuple{&kGattCharacteristicInterface, Kind::Characteristic, "Service"},
        std::tuple{&kGattDescriptorInterface, Kind::Descriptor, "Characteristic"}}) {
    if (auto it = interfaces.find(*interface); it != interfaces.end()) {
      if (auto o = gattObject(path, kind, it->second, parentKey)) gatt_[path] = *o;
    }
  }
  if (auto a = interfaces.find(kAdapterInterface); a != interfaces.end()) {
    auto& info = adapters_[path];
    applyAdapter(info, a->second);
    info.monitors = interfaces.contains(kMonitorManagerInterface);
    if (live) chooseAdapter();
  } else if (interfaces.contains(kMonitorManagerInterface)) {
    if (auto it = adapters_.find(path); it != adapters_.end()) {
      it->second.monitors = true;
      if (path == adapterPath_ && (session_ == Session::Starting || session_ == Session::On)) registerMonitor();
    }
  }
  if (auto d = interfaces.find(kDeviceInterface); d != interfaces.end()) {
    addDevice(path, d->second, live);
  }
}

void SharedBus::removed(const std::string& path, const std::vector<std::string>& interfaces) {
  for (const auto& interface : interfaces) {
    if (interface == kAdapterInterface) {
      adapters_.erase(path);
      chooseAdapter();  // the one in use is left (its links end, its devices go)
    } else if (interface == kDeviceInterface) {
      auto device = devices_.find(path);
      if (device == devices_.end()) continue;
      const Uuid id = device->second->identifier();
      eraseDevice(device);
      eraseUnder(gatt_, path, false);
      notifySessionsGone(path, true);
      for (std::size_t i = 0; i < clients_.size(); ++i) clients_[i]->deviceRemoved(id);
      eraseUnder(proxies_, path, true);
    } else if (interface == kMonitorManagerInterface) {
      if (auto it = adapters_.find(path); it != adapters_.end()) it->second.monitors = false;
      if (monitorAdapter_ == path) forgetMonitor();
    } else if (interface == kGattServiceInterface || interface == kGattCharacteristicInterface ||
               interface == kGattDescriptorInterface) {
      gatt_.erase(path);
      if (interface != kGattDescriptorInterface) notifySessionsGone(path, interface == kGattServiceInterface);
    }
  }
}

void SharedBus::onPropertiesChanged(sdbus::Message& m) {
  if (!fromService(m)) return;
  std::string interface;
  m >> interface;
  const std::string path = m.getPath();
  if (interface == kDeviceInterface) {
    // The signal of every advertisement: read once, straight into the device's record.
    auto it = devices_.find(path);
    if (it == devices_.end()) return;
    auto& record = *it->second;
    const auto change = record.applySignal(m);
    if (change.advertised && record.rssi()) heard(record);
    const bool dropped = change.connectedChanged && !record.connected();
    for (std::size_t i = 0; i < clients_.size(); ++i) clients_[i]->deviceChanged(record, dropped);
    return;
  }
  Properties changed;
  std::vector<std::string> invalidated;
  m >> changed >> invalidated;
  if (interface == kAdapterInterface) {
    auto it = adapters_.find(path);
    if (it == adapters_.end()) return;
    const bool was = it->second.powered;
    applyAdapter(it->second, changed);
    if (path != adapterPath_) {
      // A powered adapter replaces one in use that is off (never one that works).
      if (was != it->second.powered && !options_.adapter) chooseAdapter();
      return;
    }
    if (was && !it->second.powered && !options_.adapter) {
      const auto before = adapterPath_;
      chooseAdapter();  // another powered one takes over, if there is one
      if (adapterPath_ != before) return;
    }
    if (was && !it->second.powered) discoveryEnded();  // the adapter ends discovery itself
    if (!was && it->second.powered) applyScan();
    updateState();
  } else if (interface == kGattCharacteristicInterface) {
    auto value = changed.find("Value");
    if (value == changed.end() || !value->second.containsValueOfType<std::vector<std::uint8_t>>()) return;
    auto bytes = value->second.get<std::vector<std::uint8_t>>();
    if (auto read = reads_.find(path); read != reads_.end()) {
      auto earlier = std::exchange(read->second.held, std::move(bytes));
      if (earlier) valueChanged(path, *earlier);  // a notification: the read's value comes last
      return;
    }
    valueChanged(path, bytes);
  }
}

void SharedBus::applyAdapter(AdapterInfo& info, const Properties& properties) {
  if (auto it = properties.find("Address"); it != properties.end() && it->second.containsValueOfType<std::string>()) {
    info.address = it->second.get<std::string>();
  }
  if (auto it = properties.find("Powered"); it != properties.end() && it->second.containsValueOfType<bool>()) {
    info.powered = it->second.get<bool>();
  }
  if (auto it = properties.find("Discovering"); it != properties.end() && it->second.containsValueOfType<bool>()) {
    info.discovering = it->second.get<bool>();
  }
}

// The adapter named in the options. Else the one in use, while it is there and powered
// (or no other is): an adapter plugged in later does not take over, so the discovery,
// the links and the peripherals' identifiers (which derive from the adapter's address)
// stay. Else the first one listed that is powered, else the first one listed.
void SharedBus::chooseAdapter() {
  std::optional<std::string> chosen;
  if (options_.adapter) {
    const std::string want = "/org/bluez/" + *options_.adapter;
    if (adapters_.contains(want)) chosen = want;
  } else {
    const auto powered = std::find_if(adapters_.begin(), adapters_.end(),
                                      [](const auto& entry) { return entry.second.powered; });
    const auto current = adapterPath_ ? adapters_.find(*adapterPath_) : adapters_.end();
    if (current != adapters_.end() && (current->second.powered || powered == adapters_.end())) {
      chosen = adapterPath_;
    } else if (powered != adapters_.end()) {
      chosen = powered->first;
    } else if (!adapters_.empty()) {
      chosen = adapters_.begin()->first;
    }
  }
  if (chosen != adapterPath_) {
    if (adapterPath_) leaveAdapter(*adapterPath_);
    adapterPath_ = chosen;
    clearDevices();
    discoveryEnded();
  }
  if (adapterPath_) {
    auto pending = std::move(pendingDevices_);
    pendingDevices_.clear();
    for (auto& record : pending) {
      if (record->path().starts_with(*adapterPath_ + "/")) placeDevice(std::move(record), false, false);
    }
  }
  pendingDevices_.clear();
  // Discovery is brought in line before the state is told: a scan the owner starts on
  // hearing PoweredOn is then applied once, by its own request.
  if (adapterPath_ && adapters_[*adapterPath_].powered) applyScan();
  updateState();
}

// Stops using the adapter: its discovery is stopped and the links on it are ended (the
// devices asked to disconnect) while it is still listed, and its devices are gone for the
// centrals. Nothing waits for the service's answers.
void SharedBus::leaveAdapter(const std::string& path) {
  const bool listed = adapters_.contains(path);
  if (listed && connection_ && (session_ == Session::On || session_ == Session::Starting)) {
    try {
      auto& adapter = proxy(path);
      auto stop = adapter.createMethodCall(kAdapterInterface, "StopDiscovery");
      adapter.callMethod(
          stop,
          [](sdbus::MethodReply&, const sdbus::Error* error) {
            if (error) Log::info(kCategory, "StopDiscovery of the adapter left failed: {}", error->what());
          },
          timeoutMicros());
    } catch (const sdbus::Error& e) {
      Log::info(kCategory, "cannot stop the discovery of {}: {}", path, e.what());
    }
  }
  // The session ends first: a start that waited for the monitor does not go to this adapter.
  discoveryEnded();
  unregisterMonitor();  // asked of the service only while the adapter is listed
  for (std::size_t i = 0; i < clients_.size(); ++i) clients_[i]->leavingAdapter(listed && connection_ != nullptr);
  std::vector<Uuid> gone;
  for (const auto& [devicePath, record] : devices_) gone.push_back(record->identifier());
  clearDevices();
  const std::string under = path + "/";
  std::erase_if(gatt_, [&](const auto& entry) { return entry.first.starts_with(under); });
  for (const auto& id : gone) {
    for (std::size_t i = 0; i < clients_.size(); ++i) clients_[i]->deviceRemoved(id);
  }
}

void SharedBus::disconnectDevice(const std::string& path) {
  if (!connection_) return;
  try {
    auto& device = proxy(path);
    auto call = device.createMethodCall(kDeviceInterface, "Disconnect");
    device.callMethod(
        call,
        [](sdbus::MethodReply&, const sdbus::Error* error) {
          if (error && error->getName() != "org.bluez.Error.NotConnected") {
            Log::info(kCategory, "Disconnect failed: {}", error->what());
          }
        },
        timeoutMicros());
  } catch (const sdbus::Error& e) {
    Log::info(kCategory, "cannot disconnect {}: {}", path, e.what());
  }
}

// The bus policy refuses this user the adapter's methods: the centrals are unauthorized
// until the service comes back.
void SharedBus::adapterRefused() {
  if (adapterDenied_) return;
  adapterDenied_ = true;
  discoveryEnded();
  updateState();
}

// Whether any central scans.
bool SharedBus::scanWanted() const {
  std::vector<BluetoothUUID> own;
  for (const BusClient* client : clients_) {
    own.clear();
    if (client->scanWish(own)) return true;
  }
  return false;
}

// Brings the adapter's discovery in line with what the centrals ask for: on while any of
// them scans, with the services of their filters (none when one of them wants every
// advertisement; each central applies its own filter to what it hears). The service keeps
// one discovery session per client: this bus starts its session once and stops it once,
// and waits for each answer before asking again (a start while the service still stops
// the session is refused with InProgress). A start the service failed or did not answer
// is tried again after a back-off; a new filter is sent before (re)starting (the service
// keeps the calls of one client in order). Where the adapter offers advertisement
// monitors, the discovery starts only once the monitor is registered: the controller's
// duplicate filter is set when the discovery enables the scan, and a monitor registered
// later leaves that scan filtered.
void SharedBus::applyScan() {
  std::vector<BluetoothUUID> filter;
  bool wanted = false;
  bool everything = false;
  for (const BusClient* client : clients_) {
    std::vector<BluetoothUUID> own;
    if (!client->scanWish(own)) continue;
    wanted = true;
    if (own.empty()) everything = true;
    for (const auto& u : own) {
      if (std::find(filter.begin(), filter.end(), u) == filter.end()) filter.push_back(u);
    }
  }
  if (everything) filter.clear();
  // The monitor goes some time after the last scan stops, whatever the adapter's state:
  // one left registered keeps the kernel scanning.
  if (!wanted) lingerMonitor();
  if (!connection_ || !adapterPath_ || !adapters_[*adapterPath_].powered || adapterDenied_) return;
  auto& adapter = proxy(*adapterPath_);
  const std::uint64_t epoch = discoveryEpoch_;
  try {
    auto sendFilter = [&] {
      Properties discovery{{"Transport", sdbus::Variant(std::string("le"))},
                           {"DuplicateData", sdbus::Variant(true)}};
      if (!filter.empty()) {
        std::vector<std::string> uuids;
        for (const auto& u : filter) {
          uuids.push_back(asciiLowercased(u.uuid().string()));
        }
        discovery.emplace("UUIDs", sdbus::Variant(uuids));
      }
      auto setFilter = adapter.createMethodCall(kAdapterInterface, "SetDiscoveryFilter");
      setFilter << discovery;
      adapter.callMethod(
          setFilter,
          [this](sdbus::MethodReply&, const sdbus::Error* error) {
            if (!error) return;
            Log::warning(kCategory, "SetDiscoveryFilter failed: {}", error->what());
            if (isAccessDenied(error->getName())) adapterRefused();
          },
          timeoutMicros());
      sessionFilter_ = filter;
    };
    if (wanted && session_ == Session::None) {
      if (discoveryRetry_) return;  // a retry is due
      sendFilter();
      session_ = Session::Starting;
      registerMonitor();
      if (monitorRegistering_) {
        startAfterMonitor_ = true;  // started by RegisterMonitor's answer
      } else {
        startDiscovery(epoch);
      }
    } else if (wanted && session_ == Session::On && filter != sessionFilter_) {
      sendFilter();  // a new filter for the running session
    } else if (!wanted && session_ == Session::On) {
      session_ = Session::Stopping;
      auto stopCall = adapter.createMethodCall(kAdapterInterface, "StopDiscovery");
      adapter.callMethod(
          stopCall,
          [this, epoch](sdbus::MethodReply&, const sdbus::Error* error) { stopped(epoch, error); },
          timeoutMicros());
    }
    if (!wanted && discoveryRetry_) {
      loop_.cancel(*discoveryRetry_);
      discoveryRetry_.reset();
      discoveryAttempt_ = 0;
    }
  } catch (const sdbus::Error& e) {
    Log::warning(kCategory, "cannot change discovery: {}", e.what());
    if (session_ == Session::Starting) {
      session_ = Session::None;
      startAfterMonitor_ = false;
      retryDiscovery();
    }
  }
}

void SharedBus::startDiscovery(std::uint64_t epoch) {
  try {
    auto& adapter = proxy(*adapterPath_);
    auto startCall = adapter.createMethodCall(kAdapterInterface, "StartDiscovery");
    adapter.callMethod(
        startCall,
        [this, epoch](sdbus::MethodReply&, const sdbus::Error* error) { started(epoch, error); },
        timeoutMicros());
  } catch (const sdbus::Error& e) {
    Log::warning(kCategory, "cannot start discovery: {}", e.what());
    session_ = Session::None;
    retryDiscovery();
  }
}

// StartDiscovery was answered (or ran out of time).
void SharedBus::started(std::uint64_t epoch, const sdbus::Error* error) {
  if (epoch != discoveryEpoch_ || session_ != Session::Starting) return;
  if (!error) {
    session_ = Session::On;
    discoveryAttempt_ = 0;
    stopUnanswered_ = false;
    applyScan();  // the centrals may have stopped meanwhile
    return;
  }
  const std::string& name = error->getName();
  if (isAccessDenied(name)) {
    session_ = Session::None;
    Log::warning(kCategory, "StartDiscovery refused: {}", error->what());
    adapterRefused();
    return;
  }
  if (name == "org.bluez.Error.InProgress" && !stopUnanswered_ && adapterPath_ &&
      adapters_[*adapterPath_].discovering) {
    // The service holds a session of this client already (a start that ran out of time
    // reached it after all): it is this bus's.
    session_ = Session::On;
    discoveryAttempt_ = 0;
    applyScan();
    return;
  }
  // Failed (the controller is busy), not ready, no answer, or the session is still being
  // stopped: started again after a back-off.
  Log::warning(kCategory, "StartDiscovery failed: {}", error->what());
  session_ = Session::None;
  retryDiscovery();
}

// StopDiscovery was answered (or ran out of time): the session is gone.
void SharedBus::stopped(std::uint64_t epoch, const sdbus::Error* error) {
  if (epoch != discoveryEpoch_ || session_ != Session::Stopping) return;
  session_ = Session::None;
  stopUnanswered_ = false;
  if (error) {
    Log::info(kCategory, "StopDiscovery failed: {}", error->what());
    if (isTimeout(error->getName())) stopUnanswered_ = true;
  }
  applyScan();  // a central may have asked for a scan again meanwhile
}

void SharedBus::retryDiscovery() {
  if (discoveryRetry_) return;
  const auto wait = backoff(discoveryAttempt_++);
  discoveryRetry_ = loop_.after(wait, [this] {
    discoveryRetry_.reset();
    applyScan();
  });
}

// Discovery ends on the service's side (the adapter went off or away, or the service
// left): the session is gone and answers still due no longer count.
void SharedBus::discoveryEnded() {
  session_ = Session::None;
  startAfterMonitor_ = false;
  stopUnanswered_ = false;
  ++discoveryEpoch_;
  if (discoveryRetry_) loop_.cancel(*discoveryRetry_);
  discoveryRetry_.reset();
  discoveryAttempt_ = 0;
}

// While this bus's discovery is on, an advertisement monitor is registered on the adapter
// where the service offers them (bluetoothd 5.66 only with experimental features, -E): the
// kernel then enables each scan with the controller's duplicate filter off
// (hci_active_scan_sync) and every advertisement of a beacon is heard, not one per scan. The
// service answers RegisterMonitor only once it has read the monitor back (app_ready_cb), and
// a discovery waits for that answer (or for the call's time-out: it then starts anyway). The
// monitor's patterns are the beacon frames' (iBeacon and Eddystone); during discovery every
// advertisement is reported whatever they match. Its RSSI thresholds are set at their lowest
// so that the service tracks each device and calls DeviceFound once, not for every
// advertisement.
void SharedBus::registerMonitor() {
  if (monitorLinger_) {
    loop_.cancel(*monitorLinger_);
    monitorLinger_.reset();
  }
  if (!connection_ || !adapterPath_ || monitorAdapter_ == adapterPath_ || !adapters_[*adapterPath_].monitors) return;
  if (monitorAdapter_) unregisterMonitor();  // registered on an adapter no longer in use
  try {
    exportMonitor();
    auto& adapter = proxy(*adapterPath_);
    auto call = adapter.createMethodCall(kMonitorManagerInterface, "RegisterMonitor");
    call << sdbus::ObjectPath(kMonitorApp);
    const std::uint64_t generation = ++monitorGeneration_;
    monitorAdapter_ = *adapterPath_;
    monitorRegistering_ = true;
    adapter.callMethod(
        call,
        [this, generation](sdbus::MethodReply&, const sdbus::Error* error) { monitorAnswered(generation, error); },
        timeoutMicros());
  } catch (const sdbus::Error& e) {
    Log::warning(kCategory, "cannot register the advertisement monitor: {}", e.what());
    monitorAdapter_.reset();
    monitorRegistering_ = false;
  }
}

// RegisterMonitor was answered (or ran out of time): a discovery waiting for it starts.
void SharedBus::monitorAnswered(std::uint64_t generation, const sdbus::Error* error) {
  if (generation != monitorGeneration_) return;
  monitorRegistering_ = false;
  if (error) {
    Log::warning(kCategory, "RegisterMonitor failed: {}", error->what());
    // Registered after all (an earlier call that ran out of time reached the service), or
    // not: tried again with the next discovery.
    if (error->getName() != "org.bluez.Error.AlreadyExists") monitorAdapter_.reset();
  }
  if (startAfterMonitor_) {
    startAfterMonitor_ = false;
    if (session_ == Session::Starting && connection_ && adapterPath_) startDiscovery(discoveryEpoch_);
  }
}

// No central scans: the monitor goes after the options' linger unless a scan starts again.
// The linger (15 s by default) outlasts the scan cycle's longest pause (10.8 s), so that
// each scan of the cycle starts with the controller's duplicate filter off, and ends the
// kernel's passive scan the monitor keeps on soon after the SDK stops scanning.
void SharedBus::lingerMonitor() {
  if (!monitorAdapter_ || monitorLinger_) return;
  monitorLinger_ = loop_.after(options_.monitorLinger, [this] {
    monitorLinger_.reset();
    if (!scanWanted()) unregisterMonitor();
  });
}

void SharedBus::forgetMonitor() {
  monitorAdapter_.reset();
  monitorRegistering_ = false;
  ++monitorGeneration_;
  if (startAfterMonitor_) {
    startAfterMonitor_ = false;
    if (session_ == Session::Starting && connection_ && adapterPath_) startDiscovery(discoveryEpoch_);
  }
}

void SharedBus::unregisterMonitor() {
  if (monitorLinger_) {
    loop_.cancel(*monitorLinger_);
    monitorLinger_.reset();
  }
  if (!monitorAdapter_) return;
  const std::string adapterPath = *monitorAdapter_;
  forgetMonitor();
  if (!connection_ || !adapters_.contains(adapterPath)) return;
  try {
    auto& adapter = proxy(adapterPath);
    auto call = adapter.createMethodCall(kMonitorManagerInterface, "UnregisterMonitor");
    call << sdbus::ObjectPath(kMonitorApp);
    adapter.callMethod(
        call,
        [](sdbus::MethodReply&, const sdbus::Error* error) {
          if (error) Log::warning(kCategory, "UnregisterMonitor failed: {}", error->what());
        },
        timeoutMicros());
  } catch (const sdbus::Error& e) {
    Log::warning(kCategory, "cannot unregister the advertisement monitor: {}", e.what());
  }
}

// The monitor application on this connection, made once: an object manager and one
// AdvertisementMonitor1 of type or_patterns under it.
void SharedBus::exportMonitor() {
  if (monitorObject_) return;
  using Pattern = sdbus::Struct<std::uint8_t, std::uint8_t, std::vector<std::uint8_t>>;
  monitorApp_ = sdbus::createObject(*connection_, kMonitorApp);
  monitorApp_->addObjectManager();
  monitorObject_ = sdbus::createObject(*connection_, kMonitorApp + "/beacons");
  auto& o = *monitorObject_;
  o.registerMethod("Release").onInterface(kMonitorInterface).implementedAs([] {});
  o.registerMethod("Activate").onInterface(kMonitorInterface).implementedAs([] {});
  o.registerMethod("DeviceFound").onInterface(kMonitorInterface).implementedAs([](const sdbus::ObjectPath&) {});
  o.registerMethod("DeviceLost").onInterface(kMonitorInterface).implementedAs([](const sdbus::ObjectPath&) {});
  o.registerProperty("Type").onInterface(kMonitorInterface).withGetter([] { return std::string("or_patterns"); });
  // Every device above -127 dBm is found a second after it is first heard, and lost after a
  // minute unheard: one DeviceFound per device instead of one per advertisement.
  o.registerProperty("RSSIHighThreshold").onInterface(kMonitorInterface).withGetter([] { return std::int16_t{-127}; });
  o.registerProperty("RSSILowThreshold").onInterface(kMonitorInterface).withGetter([] { return std::int16_t{-127}; });
  o.registerProperty("RSSIHighTimeout").onInterface(kMonitorInterface).withGetter([] { return std::uint16_t{1}; });
  o.registerProperty("RSSILowTimeout").onInterface(kMonitorInterface).withGetter([] { return std::uint16_t{60}; });
  // Offloading controllers report every advertisement (0: no sampling).
  o.registerProperty("RSSISamplingPeriod").onInterface(kMonitorInterface).withGetter([] { return std::uint16_t{0}; });
  o.registerProperty("Patterns").onInterface(kMonitorInterface).withGetter([] {
    // (start, AD type, content): an iBeacon's manufacturer data, an Eddystone's service data.
    return std::vector<Pattern>{Pattern{std::uint8_t{0}, std::uint8_t{0xFF}, std::vector<std::uint8_t>{0x4C, 0x00, 0x02, 0x15}},
                                Pattern{std::uint8_t{0}, std::uint8_t{0x16}, std::vector<std::uint8_t>{0xAA, 0xFE}}};
  });
  o.finishRegistration();
}

}  // namespace velmora::platform::bluetooth::bluez
