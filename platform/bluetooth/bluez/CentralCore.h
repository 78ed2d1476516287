#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <sdbus-c++/Message.h>

#include "platform/bluetooth/AdvertisementData.h"
#include "platform/bluetooth/BluetoothUUID.h"
#include "platform/bluetooth/Central.h"
#include "platform/bluetooth/bluez/BluezCentral.h"
#include "platform/bluetooth/bluez/BluezPeripheral.h"
#include "platform/bluetooth/bluez/BluezSharedBus.h"
#include "platform/bluetooth/bluez/BusClient.h"
#include "platform/core/Uuid.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/TimerSource.h"

namespace velmora::platform::bluetooth::bluez {

// One central: a client of the shared bus. What the owner asks for is kept under the
// mutex; its links and requests are kept by the bus thread alone. Everything the bus
// thread runs for the central (posted work, timers, replies) is guarded: once the central
// has left the bus it runs no more, and the central stays alive while it runs.
class CentralCore final : public BusClient, public std::enable_shared_from_this<CentralCore> {
 public:
  CentralCore(BluezOptions options, const std::shared_ptr<SharedBus>& bus, std::weak_ptr<CentralDelegate> delegate,
              std::shared_ptr<dispatch::Queue> queue)
      : options_(std::move(options)), bus_(bus.get()), busRef_(bus), delegate_(std::move(delegate)),
        queue_(std::move(queue)) {}

  void start();
  void shutdown();
  CentralState state() const;

  // --- scanning and peripherals, from any thread (BluezDiscovery.cpp) -------------------

  void scan(std::vector<BluetoothUUID> services, ScanOptions options);
  void stopScan();
  bool isScanning() const;
  std::vector<std::shared_ptr<Peripheral>> retrieve(const std::vector<Uuid>& ids);

  // --- links, from any thread (BluezGatt.cpp) -------------------------------------------

  void connect(const std::shared_ptr<Peripheral>& peripheral);
  void cancel(const std::shared_ptr<Peripheral>& peripheral);

  // --- GATT requests, from any thread; answered on the central's queue (BluezGatt.cpp) ---

  void discoverServices(std::shared_ptr<BluezPeripheral> p, std::optional<std::vector<BluetoothUUID>> uuids);
  void discoverCharacteristics(std::shared_ptr<BluezPeripheral> p, std::shared_ptr<GattService> service,
                               std::string servicePath, std::optional<std::vector<BluetoothUUID>> uuids);
  void read(std::shared_ptr<BluezPeripheral> p, std::shared_ptr<GattCharacteristic> c, std::string path);
  void write(std::shared_ptr<BluezPeripheral> p, std::shared_ptr<GattCharacteristic> c, std::string path, Bytes value,
             WriteType type);
  void setNotify(std::shared_ptr<BluezPeripheral> p, std::shared_ptr<GattCharacteristic> c, std::string path, bool on);

  // --- what the bus tells (loop thread) -------------------------------------------------

  void busState(CentralState state) override;
  bool scanWish(std::vector<BluetoothUUID>& filter) const override;
  void deviceAppeared(const Uuid& id) override;
  void heard(const HeardAdvertisement& heard) override;
  void handOver() override;
  void flushHeard();
  void deviceChanged(const DeviceRecord& record, bool dropped) override;
  void deviceRemoved(const Uuid& id) override;
  void leavingAdapter(bool listed) override;
  void characteristicChanged(const std::string& path, const std::vector<std::uint8_t>& bytes) override;

 private:
  static void didDiscoverServices(PeripheralDelegate& d, const std::shared_ptr<Peripheral>& p,
                                  const std::optional<Error>& e);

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

  void leave();
  void disconnectLinkedDevices();
  bool current(const BluezPeripheral& p, std::uint64_t generation) const;
  Link* upLink(const Uuid& id);
  void beginConnect(const std::shared_ptr<BluezPeripheral>& p, std::uint64_t generation);
  void linkChanged(Link& link);
  void endLink(const Uuid& id, std::uint64_t generation, const Error& error);
  void dropLink(const Uuid& id, const Error& error);
  void dropAllLinks();
  // A request of the peripheral's link, answered once through complete (or by the end of
  // the link).
  std::uint64_t track(const Uuid& peripheral, Finish finish);
  void complete(std::uint64_t callId, const std::optional<Error>& error, sdbus::MethodReply* reply);
  void request(const std::shared_ptr<BluezPeripheral>& p, const std::string& path, const std::string& interface,
               const std::string& method, const std::function<void(sdbus::MethodCall&)>& arguments, bool writing,
               Finish finish, bool connecting = false);

  // --- any thread ---------------------------------------------------------------------

  // On the bus thread: the central goes on the bus (unless released first).
  void attachLater();
  // The bus was refused its loop: asked again after the wait (on the central's queue, by the
  // SDK scheduler's timer), and after twice the wait each further time it is refused.
  void retryLoopLater(std::chrono::milliseconds wait);
  void retryLoop(std::chrono::milliseconds wait);

  bool scanStillRunning(std::uint64_t generation) const;
  std::shared_ptr<BluezPeripheral> ownLocked(const std::shared_ptr<Peripheral>& peripheral) const;
  bool forgetIfReleasedLocked(const Uuid& id);
  void sweepLocked();
  void report(CentralState state);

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
  static constexpr std::size_t kLeastOrphansSwept = 64;
  std::size_t orphansAfterSweep_ = 0;  // what the last look at every orphan left
  bool released_ = false;                          // shutdown() began: no further retry of the loop
  std::shared_ptr<dispatch::TimerSource> retry_;  // the next retry of the bus loop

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

}  // namespace velmora::platform::bluetooth::bluez
