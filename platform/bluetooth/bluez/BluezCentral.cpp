#include "platform/bluetooth/bluez/BluezCentral.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <set>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include <sdbus-c++/sdbus-c++.h>

#include "platform/bluetooth/bluez/BusLoop.h"
#include "platform/bluetooth/bluez/DeviceRecord.h"
#include "platform/bluetooth/bluez/PeripheralIdentifier.h"
#include "platform/core/Log.h"

namespace velmora::platform::bluetooth::bluez {

namespace {

constexpr std::string_view kCategory = "bluetooth.bluez";
// The longest wait before a failed request to the service is made again.
constexpr std::chrono::milliseconds kLongestBackoff{30'000};
// While advertisements stream in, a central hands what it heard to its queue at most this
// often: at once when it has not done so for this long, else once this long has passed
// since. One hop, and one wake-up of the queue's thread, for many advertisements.
constexpr std::chrono::milliseconds kHandOverInterval{10};
// Never destroyed: a bus thread of a central the host keeps to the end may still read them
// while the process's exit handlers run.
const std::string& kService = *new std::string("org.bluez");
const std::string& kAdapterInterface = *new std::string("org.bluez.Adapter1");
const std::string& kDeviceInterface = *new std::string("org.bluez.Device1");
const std::string& kObjectManagerInterface = *new std::string("org.freedesktop.DBus.ObjectManager");
const std::string& kGattServiceInterface = *new std::string("org.bluez.GattService1");
const std::string& kGattCharacteristicInterface = *new std::string("org.bluez.GattCharacteristic1");
const std::string& kGattDescriptorInterface = *new std::string("org.bluez.GattDescriptor1");
const std::string& kMonitorManagerInterface = *new std::string("org.bluez.AdvertisementMonitorManager1");
const std::string& kMonitorInterface = *new std::string("org.bluez.AdvertisementMonitor1");
// The advertisement monitor this process registers (an application: an object manager, with
// the monitor under it).
const std::string& kMonitorApp = *new std::string("/org/velmora/bluetooth/monitor");

using Properties = std::map<std::string, sdbus::Variant>;
using Interfaces = std::map<std::string, Properties>;
using ManagedObjects = std::map<sdbus::ObjectPath, Interfaces>;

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

Error notConnected() { return gatt::makeError(gatt::kNotConnected, "The peripheral is not connected."); }
Error connectionLost() { return gatt::makeError(gatt::kConnectionLost, "The connection was lost."); }

bool isTimeout(const std::string& errorName) {
  return errorName == "org.freedesktop.DBus.Error.NoReply" || errorName == "org.freedesktop.DBus.Error.Timeout";
}

// The error a GATT request failed with, as the seam's delegates expect it.
Error gattError(const sdbus::Error& e, bool writing) {
  const std::string& name = e.getName();
  const std::string text = e.getMessage().empty() ? name : e.getMessage() + " (" + name + ")";
  if (isTimeout(name)) return gatt::makeError(gatt::kTimedOut, "The peripheral did not answer in time.");
  if (name == "org.bluez.Error.NotConnected") return gatt::makeError(gatt::kNotConnected, text);
  if (name == "org.bluez.Error.NotPermitted") {
    return gatt::makeError(writing ? gatt::kWriteNotPermitted : gatt::kReadNotPermitted, text);
  }
  if (name == "org.bluez.Error.NotAuthorized") return gatt::makeError(gatt::kInsufficientAuthorization, text);
  if (name == "org.bluez.Error.NotSupported") return gatt::makeError(gatt::kRequestNotSupported, text);
  if (name == "org.bluez.Error.InvalidValueLength") return gatt::makeError(gatt::kInvalidAttributeValueLength, text);
  if (name == "org.bluez.Error.InvalidOffset") return gatt::makeError(gatt::kInvalidOffset, text);
  // The service's GATT client (gatt-client.c, create_gatt_dbus_error) sends these two
  // attribute errors under InvalidArguments, told apart by the message; its checks of a
  // request's own arguments use the name with another message.
  if (name == "org.bluez.Error.InvalidArguments" && e.getMessage() == "Invalid Length") {
    return gatt::makeError(gatt::kInvalidAttributeValueLength, text);
  }
  if (name == "org.bluez.Error.InvalidArguments" && e.getMessage() == "Invalid offset") {
    return gatt::makeError(gatt::kInvalidOffset, text);
  }
  return gatt::makeError(gatt::kUnlikelyError, text);
}

// One GATT object the service lists under a device: a service, a characteristic of one, or
// a descriptor of a characteristic (kept track of, but not shown: the seam has none).
struct GattObject {
  enum class Kind { Service, Characteristic, Descriptor };
  Kind kind = Kind::Service;
  BluetoothUUID uuid;
  std::string parent;  // the device, service or characteristic it belongs to
  bool primary = true;
  std::uint32_t properties = 0;
};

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

bool wanted(const std::optional<std::vector<BluetoothUUID>>& filter, const BluetoothUUID& uuid) {
  return !filter || std::find(filter->begin(), filter->end(), uuid) != filter->end();
}

bool isAccessDenied(const std::string& errorName) {
  return errorName == "org.freedesktop.DBus.Error.AccessDenied" || errorName == "System.Error.EACCES" ||
         errorName == "System.Error.EPERM";
}

class Core;

// A device as this central knows it. Its link state changes under the core's lock; its
// GATT objects (the seam's services and characteristics, each tied to the object path the
// service gave it) change on the central's queue, before the delegate hears of them.
class BluezPeripheral final : public Peripheral, public std::enable_shared_from_this<BluezPeripheral> {
 public:
  BluezPeripheral(Uuid id, std::weak_ptr<Core> core, std::shared_ptr<dispatch::Queue> queue)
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
  std::shared_ptr<Core> usableCore(bool known, Call call);

  const Uuid id_;
  const std::weak_ptr<Core> core_;
  const std::shared_ptr<dispatch::Queue> queue_;
  mutable std::mutex mutex_;
  std::optional<std::string> name_;
  std::weak_ptr<PeripheralDelegate> delegate_;
  std::optional<std::vector<std::shared_ptr<GattService>>> services_;
  std::map<std::string, std::shared_ptr<GattService>> servicesByPath_;
  std::map<std::string, std::shared_ptr<GattCharacteristic>> characteristicsByPath_;
};

struct AdapterInfo {
  std::string address;
  bool powered = false;
  bool discovering = false;  // some client's discovery is on
  bool monitors = false;     // it offers advertisement monitors (bluetoothd -E)
};

class SharedBus;

// One advertisement as the bus heard it, parsed at most once, when a central first wants it.
class HeardAdvertisement {
 public:
  explicit HeardAdvertisement(const DeviceRecord& record) : record_(record) {}
  const DeviceRecord& record() const { return record_; }
  int rssi() const { return record_.rssi().value_or(kRSSIUnavailable); }
  const std::shared_ptr<const AdvertisementData>& advertisement() const {
    if (!parsed_) parsed_ = std::make_shared<const AdvertisementData>(record_.advertisement());
    return parsed_;
  }
  const std::optional<std::string>& name() const {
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

// What the shared bus tells each central on it, on the bus thread.
class BusClient {
 public:
  virtual ~BusClient() = default;
  // The state of the service and the adapter: told at once to a central that joins once
  // the service has answered, and on each change.
  virtual void busState(CentralState state) = 0;
  // Whether the central scans, and with which services filter (empty: every advertisement).
  virtual bool scanWish(std::vector<BluetoothUUID>& filter) const = 0;
  // A device appeared on the bus (again).
  virtual void deviceAppeared(const Uuid& id) = 0;
  // An advertisement of a device, parsed once for every central.
  virtual void heard(const HeardAdvertisement& heard) = 0;
  // Time to hand what was heard to the central's queue.
  virtual void handOver() = 0;
  // Some property of the device changed; `dropped`: its link went down.
  virtual void deviceChanged(const DeviceRecord& record, bool dropped) = 0;
  virtual void deviceRemoved(const Uuid& id) = 0;
  // The bus stops using its adapter (it went away, or powered off while another is on):
  // the central's links on it end; `listed`: the adapter is still there to be asked to
  // disconnect them.
  virtual void leavingAdapter(bool listed) = 0;
  virtual void characteristicChanged(const std::string& path, const std::vector<std::uint8_t>& value) = 0;
};

// One bus connection, its thread and its subscriptions, shared by every central of the
// process on one bus with the same adapter and timings: each signal of the service is read
// and parsed once, and what it says is handed to the centrals. It keeps what the service
// has said (its adapters, devices and GATT objects) and the process's one discovery
// session, which is on while any central scans. Made on first use and kept alive by its
// centrals (the registry holds it weakly).
class SharedBus {
 public:
  explicit SharedBus(BluezOptions options) : options_(std::move(options)) {}
  ~SharedBus() {
    loop_.stop();
    dropConnection();
  }
  SharedBus(const SharedBus&) = delete;
  SharedBus& operator=(const SharedBus&) = delete;

  // The bus the options name, shared with the other centrals on it (a bus whose connection
  // failed connects again by itself).
  static std::shared_ptr<SharedBus> forOptions(const BluezOptions& options) {
    using Key = std::tuple<std::string, bool, std::string, std::int64_t, std::int64_t>;
    static std::mutex& mutex = *new std::mutex;
    static auto& registry = *new std::map<Key, std::weak_ptr<SharedBus>>;
    const Key key{options.busAddress.value_or(""), options.busAddress.has_value(), options.adapter.value_or(""),
                  options.callTimeout.count(), options.retryDelay.count()};
    std::lock_guard lock(mutex);
    std::erase_if(registry, [](const auto& entry) { return entry.second.expired(); });
    auto& slot = registry[key];
    if (auto bus = slot.lock()) return bus;
    auto bus = std::make_shared<SharedBus>(options);
    bus->loop_.post([raw = bus.get()] { raw->open(); });
    slot = bus;
    return bus;
  }

  // Any thread.
  void post(std::function<void()> work) { loop_.post(std::move(work)); }
  bool isLoopThread() const { return loop_.isLoopThread(); }

  // --- loop thread ----------------------------------------------------------------------

  void attach(BusClient* client) {
    clients_.push_back(client);
    if (reported_) client->busState(state_);
  }
  void detach(BusClient* client) {
    std::erase(clients_, client);
    applyScan();  // the last scan may have ended with it
  }

  BusLoop& loop() { return loop_; }
  bool connected() const { return connection_ != nullptr; }

  sdbus::IProxy& proxy(const std::string& path) {
    auto& slot = proxies_[path];
    if (!slot) slot = sdbus::createProxy(*connection_, kService, path);
    return *slot;
  }

  // The call timeout, doubled for each earlier attempt that ran out of it (at most 2^4 times).
  std::uint64_t timeoutMicros(unsigned attempt = 0) const {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(options_.callTimeout).count();
    return static_cast<std::uint64_t>(micros) << std::min(attempt, 4u);
  }

  const DeviceRecord* device(const std::string& path) const {
    auto it = devices_.find(path);
    return it == devices_.end() ? nullptr : it->second.get();
  }
  const DeviceRecord* recordOf(const Uuid& id) const {
    for (const auto& [path, record] : devices_) {
      if (record->identifier() == id) return record.get();
    }
    return nullptr;
  }
  const std::map<std::string, GattObject>& gatt() const { return gatt_; }

  // A central of this connection reads the characteristic. The service tells the value it
  // read as a change of the characteristic's Value just before it replies (gatt-client.c:
  // chrc_read_cb stores the value, write_characteristic_cb flushes the change, then
  // read_op_cb replies; concurrent reads of one characteristic share the one change), and
  // sends nothing between the two. So while a read is under way the latest change is held
  // back: a further change shows it was a notification (it is told then), and the read's
  // answer shows whether it was the read's value (dropped: the read answers it) or not
  // (told). A notification can thus be told late, never lost, and no read of a central of
  // this connection reaches a central as a notification.
  void readStarted(const std::string& path) { ++reads_[path].pending; }
  // The read's answer: the value read, or nullptr when it failed or will not be answered.
  void readAnswered(const std::string& path, const std::vector<std::uint8_t>* value) {
    auto it = reads_.find(path);
    if (it == reads_.end()) return;
    auto held = std::move(it->second.held);
    it->second.held.reset();
    if (--it->second.pending == 0) reads_.erase(it);
    if (held && !(value && *value == *held)) valueChanged(path, *held);
  }

  void disconnectDevice(const std::string& path) {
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

  // Brings the adapter's discovery in line with what the centrals ask for: on while any of
  // them scans, with the services of their filters (none when one of them wants every
  // advertisement; each central applies its own filter to what it hears). The service keeps
  // one discovery session per client: this bus starts its session once and stops it once,
  // and waits for each answer before asking again (a start while the service still stops
  // the session is refused with InProgress). A start the service failed or did not answer
  // is tried again after a back-off; a new filter is sent before (re)starting (the service
  // keeps the calls of one client in order).
  void applyScan() {
    if (!connection_ || !adapterPath_ || !adapters_[*adapterPath_].powered || adapterDenied_) return;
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
    auto& adapter = proxy(*adapterPath_);
    const std::uint64_t epoch = discoveryEpoch_;
    try {
      auto sendFilter = [&] {
        Properties discovery{{"Transport", sdbus::Variant(std::string("le"))},
                             {"DuplicateData", sdbus::Variant(true)}};
        if (!filter.empty()) {
          std::vector<std::string> uuids;
          for (const auto& u : filter) {
            std::string text = u.uuid().string();
            std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
            uuids.push_back(std::move(text));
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
        applyMonitor(true);
        auto startCall = adapter.createMethodCall(kAdapterInterface, "StartDiscovery");
        adapter.callMethod(
            startCall,
            [this, epoch](sdbus::MethodReply&, const sdbus::Error* error) { started(epoch, error); },
            timeoutMicros());
      } else if (wanted && session_ == Session::On && filter != sessionFilter_) {
        sendFilter();  // a new filter for the running session
      } else if (!wanted && session_ == Session::On) {
        session_ = Session::Stopping;
        applyMonitor(false);
        auto stopCall = adapter.createMethodCall(kAdapterInterface, "StopDiscovery");
        adapter.callMethod(
            stopCall,
            [this, epoch](sdbus::MethodReply&, const sdbus::Error* error) { stopped(epoch, error); },
            timeoutMicros());
      }
      if (!wanted && discoveryRetry_) {
        applyMonitor(false);
        loop_.cancel(*discoveryRetry_);
        discoveryRetry_.reset();
        discoveryAttempt_ = 0;
      }
    } catch (const sdbus::Error& e) {
      Log::warning(kCategory, "cannot change discovery: {}", e.what());
      if (session_ == Session::Starting) {
        session_ = Session::None;
        retryDiscovery();
      }
    }
  }

 private:
  // Connects to the bus and asks the service for its objects. A bus that cannot be reached
  // (or refuses this user) is tried again after a back-off, as is one whose connection fails
  // later (the bus daemon restarted): the centrals are Unsupported (Unauthorized) meanwhile
  // and follow the service again once connected, as after a restart of the service.
  void open() {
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
  void connectionFailed() {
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
  void reconnectLater() {
    if (reconnect_) return;
    reconnect_ = loop_.after(backoff(reconnectAttempt_++), [this] {
      reconnect_.reset();
      open();
    });
  }

  void dropConnection() {
    monitorObject_.reset();
    monitorApp_.reset();
    monitorAdapter_.reset();
    loop_.setConnection(nullptr);
    matches_.clear();
    proxies_.clear();
    connection_.reset();
  }

  // Records the state and tells the centrals when it changed (always the first time).
  void report(CentralState state) {
    if (reported_ && state == state_) return;
    reported_ = true;
    state_ = state;
    for (std::size_t i = 0; i < clients_.size(); ++i) clients_[i]->busState(state);
  }

  // Asks the service for everything it has; the answer replaces what was known. A service
  // that is busy (at boot it may take longer than the call timeout to list its objects) is
  // asked again after a back-off, each time granting it twice as long to answer, for as
  // long as it stays on the bus; meanwhile the state told stays what it was.
  void query(unsigned attempt = 0) {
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
            ManagedObjects objects;
            try {
              reply >> objects;
            } catch (const sdbus::Error& e) {
              Log::warning(kCategory, "unreadable object list: {}", e.what());
              forgetService();
              return;
            }
            accessDenied_ = false;
            forgetService(false);
            owner_ = reply.getSender();
            for (const auto& [path, interfaces] : objects) added(path, interfaces, false);
            chooseAdapter();
          },
          timeoutMicros(attempt));
    } catch (const sdbus::Error& e) {
      Log::warning(kCategory, "cannot ask the Bluetooth service: {}", e.what());
      forgetService();
    }
  }

  // The wait before the attempt after `attempt` failed: the options' retry delay, doubled
  // each time, at most kLongestBackoff.
  std::chrono::milliseconds backoff(unsigned attempt) const {
    auto wait = options_.retryDelay;
    for (unsigned i = 0; i < attempt && wait < kLongestBackoff; ++i) wait *= 2;
    return std::min(wait, kLongestBackoff);
  }

  // Everything the service said is gone (it left the bus, or never answered).
  void forgetService(bool reportNow = true) {
    adapters_.clear();
    devices_.clear();
    gatt_.clear();
    adapterPath_.reset();
    monitorAdapter_.reset();
    discoveryEnded();
    owner_.clear();
    if (reportNow) updateState();
  }

  void onOwnerChanged(sdbus::Message& m) {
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

  bool fromService(const sdbus::Message& m) const { return !owner_.empty() && m.getSender() == owner_; }

  void onObjectManagerSignal(sdbus::Message& m) {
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

  void added(const std::string& path, const Interfaces& interfaces, bool live) {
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
        if (path == adapterPath_ && (session_ == Session::Starting || session_ == Session::On)) applyMonitor(true);
      }
    }
    if (auto d = interfaces.find(kDeviceInterface); d != interfaces.end()) {
      if (!adapterPath_ && !live) {
        pendingDevices_.emplace_back(path, d->second);  // placed once the adapter is chosen
        return;
      }
      addDevice(path, d->second, live);
    }
  }

  void addDevice(const std::string& path, const Properties& properties, bool live) {
    if (!adapterPath_ || !path.starts_with(*adapterPath_ + "/")) return;
    auto address = properties.find("Address");
    if (address == properties.end() || !address->second.containsValueOfType<std::string>()) return;
    const Uuid id = peripheralIdentifier(adapters_[*adapterPath_].address, address->second.get<std::string>());
    auto record = std::make_unique<DeviceRecord>(path, id);
    for (std::size_t i = 0; i < clients_.size(); ++i) clients_[i]->deviceAppeared(id);
    const bool advertised = record->apply(properties);
    auto& slot = devices_[path];
    slot = std::move(record);
    // A device listed at start-up or cached from earlier is no advertisement; one that
    // appears with a signal strength has just been heard.
    if (live && advertised && slot->rssi()) heard(*slot);
  }

  void removed(const std::string& path, const std::vector<std::string>& interfaces) {
    for (const auto& interface : interfaces) {
      if (interface == kAdapterInterface) {
        adapters_.erase(path);
        chooseAdapter();  // the one in use is left (its links end, its devices go)
      } else if (interface == kDeviceInterface) {
        auto device = devices_.find(path);
        if (device == devices_.end()) continue;
        const Uuid id = device->second->identifier();
        devices_.erase(device);
        std::erase_if(gatt_, [&](const auto& entry) { return entry.first.starts_with(path + "/"); });
        for (std::size_t i = 0; i < clients_.size(); ++i) clients_[i]->deviceRemoved(id);
        std::erase_if(proxies_, [&](const auto& entry) {
          return entry.first == path || entry.first.starts_with(path + "/");
        });
      } else if (interface == kMonitorManagerInterface) {
        if (auto it = adapters_.find(path); it != adapters_.end()) it->second.monitors = false;
        if (monitorAdapter_ == path) monitorAdapter_.reset();
      } else if (interface == kGattServiceInterface || interface == kGattCharacteristicInterface ||
                 interface == kGattDescriptorInterface) {
        gatt_.erase(path);
      }
    }
  }

  static void applyAdapter(AdapterInfo& info, const Properties& properties) {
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
  void chooseAdapter() {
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
      devices_.clear();
      discoveryEnded();
    }
    if (adapterPath_) {
      auto pending = std::move(pendingDevices_);
      pendingDevices_.clear();
      for (const auto& [path, properties] : pending) addDevice(path, properties, false);
    }
    pendingDevices_.clear();
    // Discovery is brought in line before the state is told: a scan the owner starts on
    // hearing PoweredOn is then applied once, by its own request.
    if (adapterPath_ && adapters_[*adapterPath_].powered) applyScan();
    updateState();
  }

  void onPropertiesChanged(sdbus::Message& m) {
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

  void valueChanged(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    for (std::size_t i = 0; i < clients_.size(); ++i) clients_[i]->characteristicChanged(path, bytes);
  }

  // While this bus's discovery is on, an advertisement monitor is registered on the adapter
  // where the service offers them (bluetoothd 5.66 only with experimental features, -E): the
  // kernel then scans with the controller's duplicate filter off (hci_active_scan_sync) and
  // every advertisement of a beacon is heard, not one per scan. It is unregistered with the
  // discovery (a monitor also keeps the kernel's background scan on). The monitor's patterns
  // are the beacon frames' (iBeacon and Eddystone); during discovery every advertisement is
  // reported whatever they match.
  void applyMonitor(bool wanted) {
    if (!connection_ || !adapterPath_) return;
    const std::string adapterPath = wanted ? *adapterPath_ : monitorAdapter_.value_or("");
    if (wanted == monitorAdapter_.has_value() || (wanted && !adapters_[adapterPath].monitors)) return;
    try {
      if (wanted) exportMonitor();
      auto& adapter = proxy(adapterPath);
      auto call = adapter.createMethodCall(kMonitorManagerInterface, wanted ? "RegisterMonitor" : "UnregisterMonitor");
      call << sdbus::ObjectPath(kMonitorApp);
      adapter.callMethod(
          call,
          [wanted](sdbus::MethodReply&, const sdbus::Error* error) {
            if (error) Log::warning(kCategory, "{} failed: {}", wanted ? "RegisterMonitor" : "UnregisterMonitor", error->what());
          },
          timeoutMicros());
      if (wanted) {
        monitorAdapter_ = adapterPath;
      } else {
        monitorAdapter_.reset();
      }
    } catch (const sdbus::Error& e) {
      Log::warning(kCategory, "cannot change the advertisement monitor: {}", e.what());
    }
  }

  // The monitor application on this connection, made once: an object manager and one
  // AdvertisementMonitor1 of type or_patterns under it.
  void exportMonitor() {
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
    o.registerProperty("Patterns").onInterface(kMonitorInterface).withGetter([] {
      // (start, AD type, content): an iBeacon's manufacturer data, an Eddystone's service data.
      return std::vector<Pattern>{Pattern{std::uint8_t{0}, std::uint8_t{0xFF}, std::vector<std::uint8_t>{0x4C, 0x00, 0x02, 0x15}},
                                  Pattern{std::uint8_t{0}, std::uint8_t{0x16}, std::vector<std::uint8_t>{0xAA, 0xFE}}};
    });
    o.finishRegistration();
  }

  // Stops using the adapter: its discovery is stopped and the links on it are ended (the
  // devices asked to disconnect) while it is still listed, and its devices are gone for the
  // centrals. Nothing waits for the service's answers.
  void leaveAdapter(const std::string& path) {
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
    if (listed) applyMonitor(false);
    monitorAdapter_.reset();
    discoveryEnded();
    for (std::size_t i = 0; i < clients_.size(); ++i) clients_[i]->leavingAdapter(listed && connection_ != nullptr);
    std::vector<Uuid> gone;
    for (const auto& [devicePath, record] : devices_) gone.push_back(record->identifier());
    devices_.clear();
    const std::string under = path + "/";
    std::erase_if(gatt_, [&](const auto& entry) { return entry.first.starts_with(under); });
    for (const auto& id : gone) {
      for (std::size_t i = 0; i < clients_.size(); ++i) clients_[i]->deviceRemoved(id);
    }
  }

  // One advertisement of the device: parsed once, then offered to every central.
  void heard(const DeviceRecord& record) {
    if (clients_.empty()) return;
    const HeardAdvertisement heard(record);
    for (std::size_t i = 0; i < clients_.size(); ++i) clients_[i]->heard(heard);
    heardThisTurn_ = true;
  }

  // The messages of this turn of the loop have been read: what the centrals heard goes to
  // their queues now, or when the hand-over interval since the last one has passed.
  void endTurn() {
    if (!heardThisTurn_ || handOverTimer_) return;
    heardThisTurn_ = false;
    const auto now = std::chrono::steady_clock::now();
    const auto due = lastHandOver_ + kHandOverInterval;
    if (now >= due) {
      handOver(now);
      return;
    }
    handOverTimer_ = loop_.after(std::chrono::ceil<std::chrono::milliseconds>(due - now), [this] {
      handOverTimer_.reset();
      heardThisTurn_ = false;
      handOver(std::chrono::steady_clock::now());
    });
  }

  void handOver(std::chrono::steady_clock::time_point now) {
    lastHandOver_ = now;
    for (std::size_t i = 0; i < clients_.size(); ++i) clients_[i]->handOver();
  }

  CentralState computedState() const {
    if (!adapterPath_) return accessDenied_ ? CentralState::Unauthorized : CentralState::Unsupported;
    if (adapterDenied_) return CentralState::Unauthorized;
    auto it = adapters_.find(*adapterPath_);
    return it != adapters_.end() && it->second.powered ? CentralState::PoweredOn : CentralState::PoweredOff;
  }

  void updateState() { report(computedState()); }

  // StartDiscovery was answered (or ran out of time).
  void started(std::uint64_t epoch, const sdbus::Error* error) {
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
  void stopped(std::uint64_t epoch, const sdbus::Error* error) {
    if (epoch != discoveryEpoch_ || session_ != Session::Stopping) return;
    session_ = Session::None;
    stopUnanswered_ = false;
    if (error) {
      Log::info(kCategory, "StopDiscovery failed: {}", error->what());
      if (isTimeout(error->getName())) stopUnanswered_ = true;
    }
    applyScan();  // a central may have asked for a scan again meanwhile
  }

  void retryDiscovery() {
    if (discoveryRetry_) return;
    const auto wait = backoff(discoveryAttempt_++);
    discoveryRetry_ = loop_.after(wait, [this] {
      discoveryRetry_.reset();
      applyScan();
    });
  }

  // Discovery ends on the service's side (the adapter went off or away, or the service
  // left): the session is gone and answers still due no longer count.
  void discoveryEnded() {
    session_ = Session::None;
    stopUnanswered_ = false;
    ++discoveryEpoch_;
    if (discoveryRetry_) loop_.cancel(*discoveryRetry_);
    discoveryRetry_.reset();
    discoveryAttempt_ = 0;
  }

  // The bus policy refuses this user the adapter's methods: the centrals are unauthorized
  // until the service comes back.
  void adapterRefused() {
    if (adapterDenied_) return;
    adapterDenied_ = true;
    discoveryEnded();
    updateState();
  }

  const BluezOptions options_;

  // The loop thread's own.
  std::optional<std::uint64_t> reconnect_;
  unsigned reconnectAttempt_ = 0;
  std::vector<BusClient*> clients_;
  bool heardThisTurn_ = false;
  std::chrono::steady_clock::time_point lastHandOver_;
  std::optional<std::uint64_t> handOverTimer_;
  bool reported_ = false;
  CentralState state_ = CentralState::Unknown;
  std::unique_ptr<sdbus::IConnection> connection_;
  std::vector<sdbus::Slot> matches_;
  std::map<std::string, std::unique_ptr<sdbus::IProxy>> proxies_;
  std::uint64_t queryGeneration_ = 0;
  std::optional<std::uint64_t> queryRetry_;
  std::string owner_;
  bool accessDenied_ = false;
  std::map<std::string, AdapterInfo> adapters_;
  std::optional<std::string> adapterPath_;
  std::vector<std::pair<std::string, Properties>> pendingDevices_;
  std::unordered_map<std::string, std::unique_ptr<DeviceRecord>> devices_;
  std::map<std::string, GattObject> gatt_;
  // Reads under way by characteristic, and the Value change held back meanwhile.
  struct ReadWatch {
    unsigned pending = 0;
    std::optional<std::vector<std::uint8_t>> held;
  };
  std::map<std::string, ReadWatch> reads_;
  // The process's discovery session on the adapter, as far as the service has answered.
  enum class Session { None, Starting, On, Stopping };
  Session session_ = Session::None;
  std::vector<BluetoothUUID> sessionFilter_;
  std::uint64_t discoveryEpoch_ = 0;  // answers of an earlier epoch no longer count
  std::optional<std::uint64_t> discoveryRetry_;
  unsigned discoveryAttempt_ = 0;
  bool stopUnanswered_ = false;  // a StopDiscovery ran out of time: it may still be under way
  bool adapterDenied_ = false;   // the bus refused a call of the adapter's methods
  // The advertisement monitor: exported on this connection, registered on that adapter.
  std::unique_ptr<sdbus::IObject> monitorApp_;
  std::unique_ptr<sdbus::IObject> monitorObject_;
  std::optional<std::string> monitorAdapter_;

  BusLoop loop_;  // last: its thread starts when everything above exists
};

// One central: a client of the shared bus. What the owner asks for is kept under the
// mutex; its links and requests are kept by the bus thread alone. Everything the bus
// thread runs for the central (posted work, timers, replies) is guarded: once the central
// has left the bus it runs no more, and the central stays alive while it runs.
class Core final : public BusClient, public std::enable_shared_from_this<Core> {
 public:
  Core(BluezOptions options, const std::shared_ptr<SharedBus>& bus, std::weak_ptr<CentralDelegate> delegate,
       std::shared_ptr<dispatch::Queue> queue)
      : options_(std::move(options)), bus_(bus.get()), busRef_(bus), delegate_(std::move(delegate)),
        queue_(std::move(queue)) {}

  void start() {
    if (options_.serviceAbsent) {
      // Known before the bus is asked: told at once (nothing is linked or scanning yet).
      {
        std::lock_guard lock(mutex_);
        state_ = CentralState::Unsupported;
        reported_ = true;
      }
      post([](CentralDelegate& d) { d.centralDidUpdateState(CentralState::Unsupported); });
    }
    bus_->post([self = shared_from_this()] {
      if (self->left_) return;
      self->attached_ = true;
      self->bus_->attach(self.get());
    });
  }

  // The owner released the central: it leaves the bus (on the bus thread, between two
  // messages, so no callback of it is under way once this returns). The devices it
  // connected, or was connecting, are asked to disconnect rather than left up until the
  // service's idle timeout; no answer is awaited, so the releasing thread does not wait on
  // the service and nothing reaches the delegate. Requests still pending are never
  // answered (their delegates belong to a central that is gone).
  void shutdown() {
    {
      std::lock_guard lock(mutex_);
      scanning_ = false;
      ++generation_;
    }
    if (bus_->isLoopThread()) {
      leave();
    } else {
      auto done = std::make_shared<std::promise<void>>();
      auto left = done->get_future();
      bus_->post([this, done] {
        leave();
        done->set_value();
      });
      left.wait();  // also when the work was dropped (the loop had ended)
    }
    std::lock_guard lock(mutex_);
    for (auto& [id, p] : peripherals_) {
      p->state_ = PeripheralState::Disconnected;
      ++p->generation_;
    }
  }

  CentralState state() const {
    std::lock_guard lock(mutex_);
    return state_;
  }

  void scan(std::vector<BluetoothUUID> services, ScanOptions options) {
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

  void stopScan() {
    {
      std::lock_guard lock(mutex_);
      if (!scanning_) return;
      scanning_ = false;
      ++generation_;
    }
    onLoop([this] { bus_->applyScan(); });
  }

  bool isScanning() const {
    std::lock_guard lock(mutex_);
    return scanning_;
  }

  std::vector<std::shared_ptr<Peripheral>> retrieve(const std::vector<Uuid>& ids) {
    std::lock_guard lock(mutex_);
    sweepLocked();
    std::vector<std::shared_ptr<Peripheral>> out;
    for (const auto& id : ids) {
      auto it = peripherals_.find(id);
      if (it != peripherals_.end()) out.push_back(it->second);
    }
    return out;
  }

  void connect(const std::shared_ptr<Peripheral>& peripheral) {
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
  void cancel(const std::shared_ptr<Peripheral>& peripheral) {
    if (!peripheral) return;
    std::shared_ptr<BluezPeripheral> p;
    {
      std::lock_guard lock(mutex_);
      p = ownLocked(peripheral);
      if (!p || p->state_ == PeripheralState::Disconnected) return;
      p->state_ = PeripheralState::Disconnected;
      ++p->generation_;
    }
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

  // --- GATT requests, from any thread; answered on the central's queue -------------------

  void discoverServices(std::shared_ptr<BluezPeripheral> p, std::optional<std::vector<BluetoothUUID>> uuids) {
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

  void discoverCharacteristics(std::shared_ptr<BluezPeripheral> p, std::shared_ptr<GattService> service,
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

  void read(std::shared_ptr<BluezPeripheral> p, std::shared_ptr<GattCharacteristic> c, std::string path) {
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

  void write(std::shared_ptr<BluezPeripheral> p, std::shared_ptr<GattCharacteristic> c, std::string path, Bytes value,
             WriteType type) {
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

  void setNotify(std::shared_ptr<BluezPeripheral> p, std::shared_ptr<GattCharacteristic> c, std::string path, bool on) {
    onLoop([this, p, c, path, on] {
      request(
          p, path, kGattCharacteristicInterface, on ? "StartNotify" : "StopNotify", [](sdbus::MethodCall&) {}, false,
          [p, c, on](const std::optional<Error>& error, sdbus::MethodReply*) {
            p->post(
                [c, on, error](BluezPeripheral&) {
                  if (!error) c->setNotifying(on);
                  return true;
                },
                [c, error](PeripheralDelegate& d, const std::shared_ptr<Peripheral>& me) {
                  d.peripheralDidUpdateNotificationState(me, c, error);
                });
          });
    });
  }

  // --- what the bus tells (loop thread) -------------------------------------------------

  void busState(CentralState state) override { report(state); }

  bool scanWish(std::vector<BluetoothUUID>& filter) const override {
    std::lock_guard lock(mutex_);
    if (scanning_) filter = filter_;
    return scanning_;
  }

  void deviceAppeared(const Uuid& id) override {
    std::lock_guard lock(mutex_);
    orphans_.erase(id);  // on the bus again
  }

  // One advertisement of a device. What is heard goes to the delegate's queue in batches
  // (see kHandOverInterval), and before anything else the central tells afterwards.
  void heard(const HeardAdvertisement& heard) override {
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

  void handOver() override { flushHeard(); }

  void flushHeard() {
    if (heardBatch_.empty()) return;
    std::weak_ptr<Core> weak = weak_from_this();
    queue_->async([weak, batch = std::exchange(heardBatch_, {})] {
      auto self = weak.lock();
      if (!self) return;
      for (const auto& h : batch) {
        if (!self->scanStillRunning(h.generation)) continue;
        if (auto d = self->delegate_.lock()) d->centralDidDiscoverPeripheral(h.peripheral, *h.advertisement, h.rssi);
      }
    });
  }

  void deviceChanged(const DeviceRecord& record, bool dropped) override {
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

  // The service removed the device (temporary devices age out some 30 s after they were
  // last heard, and come back under a new object path): its link ends, and its peripheral
  // is forgotten unless someone outside this central holds it; such a peripheral is
  // forgotten once it is released, so a host that keeps it meets the same object again.
  void deviceRemoved(const Uuid& id) override {
    if (auto link = links_.find(id); link != links_.end()) {
      endLink(id, link->second.generation, gatt::makeError(gatt::kConnectionLost, "The device went away."));
    }
    std::lock_guard lock(mutex_);
    seen_.erase(id);
    if (peripherals_.contains(id)) orphans_.insert(id);
    sweepLocked();
  }

  // The bus leaves the adapter: each link or attempt on it ends as lost, its device first
  // asked to disconnect where the adapter is still there (a link left up would hold the
  // beacon until the service's idle timeout).
  void leavingAdapter(bool listed) override {
    std::vector<std::pair<Uuid, std::uint64_t>> live;
    for (const auto& [id, link] : links_) {
      if (listed) bus_->disconnectDevice(link.device);
      live.emplace_back(id, link.generation);
    }
    for (const auto& [id, generation] : live) endLink(id, generation, connectionLost());
  }

  void characteristicChanged(const std::string& path, const std::vector<std::uint8_t>& bytes) override {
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

 private:
  static void didDiscoverServices(PeripheralDelegate& d, const std::shared_ptr<Peripheral>& p,
                                  const std::optional<Error>& e) {
    d.peripheralDidDiscoverServices(p, e);
  }

  // One connection attempt or link (loop thread).
  struct Link {
    std::shared_ptr<BluezPeripheral> peripheral;
    std::uint64_t generation = 0;
    std::string device;    // the device's object path
    bool replied = false;  // the service answered Connect
    bool up = false;       // connected with its services resolved, and reported so
    std::optional<std::uint64_t> timer;
  };

  // A GATT request waiting for its answer (loop thread). Exactly one of the reply, the
  // call's timeout and the end of the link answers it; the others find it gone.
  using Finish = std::function<void(const std::optional<Error>&, sdbus::MethodReply*)>;
  struct PendingCall {
    Uuid peripheral;
    Finish finish;
  };

  // Work of this central for the bus thread: run only while the central is on the bus,
  // and with the central kept alive meanwhile.
  template <class F>
  auto guarded(F f) {
    return [weak = weak_from_this(), f = std::move(f)](auto&&... args) {
      auto self = weak.lock();
      if (self && self->attached_) f(std::forward<decltype(args)>(args)...);
    };
  }
  // From any thread: the work runs on the bus thread, guarded; dropped once the bus is gone.
  template <class F>
  void onLoop(F f) {
    if (auto bus = busRef_.lock()) bus->post(guarded(std::move(f)));
  }

  // --- on the loop thread -------------------------------------------------------------

  void leave() {
    left_ = true;
    if (!attached_) return;
    attached_ = false;
    disconnectLinkedDevices();
    for (auto& [id, link] : links_) {
      if (link.timer) bus_->loop().cancel(*link.timer);
    }
    links_.clear();
    calls_.clear();
    // Reads never to be answered now: a change the bus holds back for them is told to the
    // centrals still on it.
    for (const auto& path : std::exchange(readsUnderWay_, {})) bus_->readAnswered(path, nullptr);
    heardBatch_.clear();
    bus_->detach(this);
  }

  // On leaving: a Disconnect without a reply for every device of a link.
  void disconnectLinkedDevices() {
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

  bool current(const BluezPeripheral& p, std::uint64_t generation) const {
    std::lock_guard lock(mutex_);
    return p.generation_ == generation && p.state_ != PeripheralState::Disconnected;
  }

  Link* upLink(const Uuid& id) {
    auto it = links_.find(id);
    return it != links_.end() && it->second.up ? &it->second : nullptr;
  }

  void beginConnect(const std::shared_ptr<BluezPeripheral>& p, std::uint64_t generation) {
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
  void linkChanged(Link& link) {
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

  // Ends the attempt or link of that generation with the error: the central's delegate
  // hears of a failed connect or a disconnection, and pending requests get the error.
  void endLink(const Uuid& id, std::uint64_t generation, const Error& error) {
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
    std::shared_ptr<Peripheral> reported = p;
    if (was == PeripheralState::Connecting) {
      post([reported, error](CentralDelegate& d) { d.centralDidFailToConnectPeripheral(reported, error); });
    } else {
      post([reported, error](CentralDelegate& d) { d.centralDidDisconnectPeripheral(reported, error); });
    }
    dropLink(id, error);
  }

  // Forgets the link and answers its pending requests with the error.
  void dropLink(const Uuid& id, const Error& error) {
    if (auto it = links_.find(id); it != links_.end()) {
      if (it->second.timer) bus_->loop().cancel(*it->second.timer);
      links_.erase(it);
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
  void dropAllLinks() {
    std::vector<std::pair<Uuid, std::uint64_t>> live;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [id, p] : peripherals_) {
        if (p->state_ != PeripheralState::Disconnected) live.emplace_back(id, p->generation_);
      }
    }
    for (const auto& [id, generation] : live) endLink(id, generation, connectionLost());
  }

  // Calls the method on the object for the peripheral's link, once it is up (for Connect,
  // while it is being made); answered exactly once through finish: by the reply, the
  // call's timeout or the end of the link.
  void request(const std::shared_ptr<BluezPeripheral>& p, const std::string& path, const std::string& interface,
               const std::string& method, const std::function<void(sdbus::MethodCall&)>& arguments, bool writing,
               Finish finish, bool connecting = false) {
    const Uuid id = p->identifier();
    if (!connecting && !upLink(id)) {
      finish(notConnected(), nullptr);
      return;
    }
    const std::uint64_t callId = ++lastCall_;
    calls_.emplace(callId, PendingCall{id, std::move(finish)});
    auto complete = guarded([this, callId](const std::optional<Error>& error, sdbus::MethodReply* reply) {
      auto it = calls_.find(callId);
      if (it == calls_.end()) return;  // answered already
      auto done = std::move(it->second.finish);
      calls_.erase(it);
      done(error, reply);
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

  // --- any thread ---------------------------------------------------------------------

  bool scanStillRunning(std::uint64_t generation) const {
    std::lock_guard lock(mutex_);
    return scanning_ && generation_ == generation;
  }

  // The peripheral object when it is one of this central's.
  std::shared_ptr<BluezPeripheral> ownLocked(const std::shared_ptr<Peripheral>& peripheral) const {
    auto it = peripherals_.find(peripheral->identifier());
    if (it == peripherals_.end() || it->second.get() != peripheral.get()) return nullptr;
    return it->second;
  }

  // Drops the peripherals of removed devices that nobody holds any longer.
  void sweepLocked() {
    for (auto it = orphans_.begin(); it != orphans_.end();) {
      auto p = peripherals_.find(*it);
      if (p != peripherals_.end() && (p->second.use_count() > 1 || p->second->state_ != PeripheralState::Disconnected)) {
        ++it;
        continue;
      }
      if (p != peripherals_.end()) peripherals_.erase(p);
      it = orphans_.erase(it);
    }
  }

  // Records the state and tells the delegate when it changed (always the first time).
  // Any state but on ends the scan.
  void report(CentralState state) {
    {
      std::lock_guard lock(mutex_);
      if (reported_ && state == state_) return;
      reported_ = true;
      state_ = state;
      if (state != CentralState::PoweredOn) {
        scanning_ = false;
        ++generation_;
      }
    }
    post([state](CentralDelegate& d) { d.centralDidUpdateState(state); });
    if (state != CentralState::PoweredOn) dropAllLinks();
  }

  // What the delegate hears after the advertisements heard so far: those go first.
  template <class Call>
  void post(Call call) {
    if (bus_->isLoopThread()) flushHeard();
    std::weak_ptr<CentralDelegate> delegate = delegate_;
    queue_->async([delegate, call] {
      if (auto d = delegate.lock()) call(*d);
    });
  }

  const BluezOptions options_;
  // The bus outlives everything this central runs on the bus thread; from other threads it
  // is reached through busRef_ (gone once the last central on it is).
  SharedBus* const bus_;
  const std::weak_ptr<SharedBus> busRef_;
  const std::weak_ptr<CentralDelegate> delegate_;
  const std::shared_ptr<dispatch::Queue> queue_;

  mutable std::mutex mutex_;
  CentralState state_ = CentralState::Unknown;
  bool reported_ = false;
  bool scanning_ = false;
  std::uint64_t generation_ = 0;
  std::vector<BluetoothUUID> filter_;
  ScanOptions scanOptions_;
  std::unordered_set<Uuid, UuidHash> seen_;
  std::unordered_map<Uuid, std::shared_ptr<BluezPeripheral>, UuidHash> peripherals_;
  // Peripherals of devices the service removed, kept while someone holds them.
  std::set<Uuid> orphans_;

  // The loop thread's own.
  bool attached_ = false;  // on the bus: told what it says
  bool left_ = false;      // released: never on it again
  std::map<Uuid, Link> links_;
  std::map<std::uint64_t, PendingCall> calls_;
  std::uint64_t lastCall_ = 0;
  std::multiset<std::string> readsUnderWay_;  // the characteristics of this central's reads not yet answered
  // Advertisements heard in this turn of the loop, not yet handed to the delegate's queue.
  struct Heard {
    std::shared_ptr<BluezPeripheral> peripheral;
    std::shared_ptr<const AdvertisementData> advertisement;  // shared by the centrals
    int rssi = 0;
    std::uint64_t generation = 0;
  };
  std::vector<Heard> heardBatch_;
};

template <class Call>
std::shared_ptr<Core> BluezPeripheral::usableCore(bool known, Call call) {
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

class BluezCentral final : public Central {
 public:
  BluezCentral(std::shared_ptr<SharedBus> bus, std::shared_ptr<Core> core) : bus_(std::move(bus)), core_(std::move(core)) {}
  ~BluezCentral() override { core_->shutdown(); }

  CentralState state() const override { return core_->state(); }
  void scanForPeripherals(std::vector<BluetoothUUID> services, ScanOptions options) override {
    core_->scan(std::move(services), options);
  }
  void stopScan() override { core_->stopScan(); }
  bool isScanning() const override { return core_->isScanning(); }
  std::vector<std::shared_ptr<Peripheral>> retrievePeripherals(const std::vector<Uuid>& identifiers) override {
    return core_->retrieve(identifiers);
  }
  void connect(const std::shared_ptr<Peripheral>& peripheral) override { core_->connect(peripheral); }
  void cancelPeripheralConnection(const std::shared_ptr<Peripheral>& peripheral) override { core_->cancel(peripheral); }

 private:
  const std::shared_ptr<SharedBus> bus_;  // kept while the central is
  const std::shared_ptr<Core> core_;
};

}  // namespace

CentralMaker bluezCentralMaker(BluezOptions options) {
  return CentralMaker([options](std::weak_ptr<CentralDelegate> delegate, std::shared_ptr<dispatch::Queue> queue,
                                CentralOptions) -> std::shared_ptr<Central> {
    if (!queue) return nullptr;
    // The binding makes the messages of its variants on one process-wide connection it
    // creates on first use; made here, before any bus thread starts, every bus thread sees it
    // whole instead of two of them racing to make it.
    [[maybe_unused]] static const sdbus::Variant kFirstVariant{std::string()};
    auto bus = SharedBus::forOptions(options);
    auto core = std::make_shared<Core>(options, bus, std::move(delegate), std::move(queue));
    core->start();
    return std::make_shared<BluezCentral>(std::move(bus), std::move(core));
  });
}

bool bluezBusReachable(const BluezOptions& options) {
  try {
    auto connection = openBus(options);
    return true;
  } catch (const sdbus::Error& e) {
    Log::info(kCategory, "no bus: {}", e.what());
    return false;
  }
}

bool bluezServiceAvailable(const BluezOptions& options) {
  try {
    auto connection = openBus(options);
    auto bus = sdbus::createProxy(*connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    bool has = false;
    bus->callMethod("NameHasOwner")
        .onInterface("org.freedesktop.DBus")
        .withTimeout(options.callTimeout)
        .withArguments(kService)
        .storeResultsTo(has);
    if (has) return true;
    std::vector<std::string> activatable;
    bus->callMethod("ListActivatableNames")
        .onInterface("org.freedesktop.DBus")
        .withTimeout(options.callTimeout)
        .storeResultsTo(activatable);
    return std::find(activatable.begin(), activatable.end(), kService) != activatable.end();
  } catch (const sdbus::Error& e) {
    Log::info(kCategory, "no Bluetooth service on the bus: {}", e.what());
    return false;
  }
}

}  // namespace velmora::platform::bluetooth::bluez
