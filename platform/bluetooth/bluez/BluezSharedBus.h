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
#include <utility>
#include <vector>

#include "platform/core/Clock.h"

#include <sdbus-c++/IConnection.h>
#include <sdbus-c++/IObject.h>
#include <sdbus-c++/IProxy.h>
#include <sdbus-c++/Message.h>

#include "platform/bluetooth/BluetoothUUID.h"
#include "platform/bluetooth/Central.h"
#include "platform/bluetooth/bluez/BluezCentral.h"
#include "platform/bluetooth/bluez/BluezNames.h"
#include "platform/bluetooth/bluez/BusClient.h"
#include "platform/bluetooth/bluez/BusLoop.h"
#include "platform/bluetooth/bluez/DeviceRecord.h"
#include "platform/bluetooth/bluez/GattObject.h"
#include "platform/core/Error.h"
#include "platform/core/Uuid.h"

namespace velmora::platform::bluetooth::bluez {

// A connection to the bus of the options.
std::unique_ptr<sdbus::IConnection> openBus(const BluezOptions& options);

// What the service has said of one adapter.
struct AdapterInfo {
  std::string address;
  bool powered = false;
  bool discovering = false;  // some client's discovery is on
  bool monitors = false;     // it offers advertisement monitors (bluetoothd -E)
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
  static std::shared_ptr<SharedBus> forOptions(const BluezOptions& options);

  // Any thread.
  // False (the work dropped) once the loop has stopped, or when it could not be made.
  bool post(std::function<void()> work) { return loop_.post(std::move(work)); }
  bool isLoopThread() const { return loop_.isLoopThread(); }
  // The system refused the loop its thread or descriptor: the bus serves nobody until
  // reviveLoop() has them.
  bool loopFailed() const { return loop_.failed(); }
  // Asks again for a failed loop's thread and descriptor, and connects once it has them;
  // true when the loop runs (at once when it ran already).
  bool reviveLoop();

  // --- loop thread ----------------------------------------------------------------------

  void attach(BusClient* client);
  void detach(BusClient* client);

  BusLoop& loop() { return loop_; }
  bool connected() const { return connection_ != nullptr; }

  sdbus::IProxy& proxy(const std::string& path);
  std::uint64_t timeoutMicros(unsigned attempt = 0) const;

  // The devices and GATT objects of the adapter in use.
  const DeviceRecord* device(const std::string& path) const;
  const DeviceRecord* recordOf(const Uuid& id) const;
  const std::map<std::string, GattObject>& gatt() const { return gatt_; }

  // The reads of the centrals of this connection, whose values the service also announces.
  void readStarted(const std::string& path);
  void readAnswered(const std::string& path, const std::vector<std::uint8_t>* value);

  void disconnectDevice(const std::string& path);
  void applyScan();

  // Notification sessions. The service keeps one per bus client (this connection) and
  // characteristic, so the centrals of this connection share it: the first user's start
  // starts it and the last user's stop ends it; the requests between are answered here. A
  // user that asks while a start is under way waits for the service's answer, and a refusal
  // reaches every user that waited on it (the next request starts anew). Each answer is
  // called once, on the loop thread, unless its user left the device first
  // (leaveNotifications): the user answers its own requests then.
  using NotifyAnswer = std::function<void(const std::optional<Error>&)>;
  void startNotify(const std::string& path, const BusClient* user, NotifyAnswer answer);
  void stopNotify(const std::string& path, const BusClient* user, NotifyAnswer answer);
  // The user's link to the device ended (device empty: it leaves the bus): its notifications
  // on the device's characteristics end, and sessions it alone used are stopped.
  void leaveNotifications(const BusClient* user, const std::string& device);

 private:
  // The connection and the service (BluezSharedBus.cpp).
  void open();
  void connectionFailed();
  void reconnectLater();
  void dropConnection();
  void report(CentralState state);
  void query(unsigned attempt = 0);
  std::chrono::milliseconds backoff(unsigned attempt) const;
  void forgetService(bool reportNow = true);
  void onOwnerChanged(sdbus::Message& m);
  bool fromService(const sdbus::Message& m) const { return !owner_.empty() && m.getSender() == owner_; }
  void onObjectManagerSignal(sdbus::Message& m);
  void added(const std::string& path, const Interfaces& interfaces, bool live);
  void removed(const std::string& path, const std::vector<std::string>& interfaces);
  void onPropertiesChanged(sdbus::Message& m);
  CentralState computedState() const;
  void updateState() { report(computedState()); }

  // The adapters (BluezSharedBus.cpp).
  static void applyAdapter(AdapterInfo& info, const Properties& properties);
  void chooseAdapter();
  void leaveAdapter(const std::string& path);
  void adapterRefused();

  // The discovery session and the advertisement monitor (BluezSharedBus.cpp).
  void started(std::uint64_t epoch, const sdbus::Error* error);
  void stopped(std::uint64_t epoch, const sdbus::Error* error);
  void retryDiscovery();
  void discoveryEnded();
  bool scanWanted() const;
  void startDiscovery(std::uint64_t epoch);
  void registerMonitor();
  void monitorAnswered(std::uint64_t generation, const sdbus::Error* error);
  void lingerMonitor();
  void unregisterMonitor();
  // The monitor is no longer counted on (gone, or being unregistered): answers still due no
  // longer count, and a discovery waiting for its registration starts now.
  void forgetMonitor();
  void exportMonitor();

  // The devices and what is heard of them (BluezDiscovery.cpp).
  void addDevice(const std::string& path, const Properties& properties, bool live);
  void placeDevice(std::unique_ptr<DeviceRecord> record, bool live, bool advertised);
  void heard(const DeviceRecord& record);
  void endTurn();
  void handOver(BootClock::time_point now);

  // Characteristic values (BluezGatt.cpp).
  void valueChanged(const std::string& path, const std::vector<std::uint8_t>& bytes);

  const BluezOptions options_;

  // The loop thread's own.
  std::optional<std::uint64_t> reconnect_;
  unsigned reconnectAttempt_ = 0;
  std::vector<BusClient*> clients_;
  bool heardThisTurn_ = false;
  BootClock::time_point lastHandOver_;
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
  // Devices listed before the adapter was (their records, not their properties: a listing
  // of thousands of devices is read one object at a time and keeps only what is read).
  std::vector<std::unique_ptr<DeviceRecord>> pendingDevices_;
  std::unordered_map<std::string, std::unique_ptr<DeviceRecord>> devices_;
  // The same records by identifier, for the requests that name a peripheral (two paths of one
  // address would share an identifier). devices_ changes only through these helpers.
  std::unordered_multimap<Uuid, const DeviceRecord*, UuidHash> byIdentifier_;
  const DeviceRecord& keepDevice(std::unique_ptr<DeviceRecord> record);
  void unindexDevice(const DeviceRecord& record);
  void eraseDevice(std::unordered_map<std::string, std::unique_ptr<DeviceRecord>>::iterator device);
  void clearDevices();
  std::map<std::string, GattObject> gatt_;
  // Reads under way by characteristic, and the Value change held back meanwhile.
  struct ReadWatch {
    unsigned pending = 0;
    std::optional<std::vector<std::uint8_t>> held;
  };
  std::map<std::string, ReadWatch> reads_;
  // The process's notification session of each characteristic, as far as the service has
  // answered. The service ends a session itself when the characteristic's object goes (and
  // at a disconnection it clears the device's objects, with the GATT cache off).
  struct NotifySession {
    bool on = false;          // the service took the start
    std::uint64_t start = 0;  // the start under way, 0 when none
    std::set<const BusClient*> users;
    std::vector<std::pair<const BusClient*, NotifyAnswer>> waiting;  // answered with the start
    std::vector<std::pair<const BusClient*, std::function<void()>>> after;  // requests behind the start
  };
  std::map<std::string, NotifySession> notify_;
  std::uint64_t lastNotifyStart_ = 0;
  void notifyStarted(const std::string& path, std::uint64_t start, const sdbus::Error* error);
  void callStopNotify(const std::string& path, NotifyAnswer answer);
  // The service's objects at or under the path went: their sessions with them.
  void notifySessionsGone(const std::string& path, bool under);
  // The process's discovery session on the adapter, as far as the service has answered.
  enum class Session { None, Starting, On, Stopping };
  Session session_ = Session::None;
  std::vector<BluetoothUUID> sessionFilter_;
  std::uint64_t discoveryEpoch_ = 0;  // answers of an earlier epoch no longer count
  std::optional<std::uint64_t> discoveryRetry_;
  unsigned discoveryAttempt_ = 0;
  bool stopUnanswered_ = false;  // a StopDiscovery ran out of time: it may still be under way
  bool adapterDenied_ = false;   // the bus refused a call of the adapter's methods
  // The advertisement monitor: exported on this connection, registered (or being
  // registered) on that adapter. A discovery starts once RegisterMonitor is answered; the
  // monitor stays over the scan cycle's pauses and goes after the options' linger without
  // a scan.
  std::unique_ptr<sdbus::IObject> monitorApp_;
  std::unique_ptr<sdbus::IObject> monitorObject_;
  std::optional<std::string> monitorAdapter_;
  bool monitorRegistering_ = false;
  std::uint64_t monitorGeneration_ = 0;  // answers of an earlier registration no longer count
  bool startAfterMonitor_ = false;       // StartDiscovery waits for RegisterMonitor's answer
  std::optional<std::uint64_t> monitorLinger_;

  std::mutex revive_;  // one reviveLoop() at a time
  BusLoop loop_;  // last: its thread starts when everything above exists
};

}  // namespace velmora::platform::bluetooth::bluez
