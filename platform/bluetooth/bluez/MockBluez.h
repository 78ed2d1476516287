#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

namespace velmora::platform::bluetooth::bluez::testing {

// A private message bus (its own dbus-daemon, on a socket in a fresh temporary folder)
// with the mock Bluetooth service of python3-dbusmock on it, and a connection of the
// test's own to drive the mock. Nothing touches the machine's buses. Everything waits on
// events with a bound; a bound that passes fails the wait, never the process.
class MockBluez {
 public:
  struct Options {
    bool startService = true;
    // The bus refuses this process's requests to list the service's objects (as the
    // system bus does for a user without the right to use Bluetooth).
    bool denyObjectListing = false;
    // The bus refuses this process's calls of the adapters' methods (org.bluez.Adapter1),
    // while their objects can still be read.
    bool denyAdapterCalls = false;
  };
  static constexpr std::chrono::seconds kBound{20};

  explicit MockBluez(Options options);
  MockBluez() : MockBluez(Options{}) {}
  ~MockBluez();
  MockBluez(const MockBluez&) = delete;
  MockBluez& operator=(const MockBluez&) = delete;

  const std::string& address() const { return address_; }

  // Starts (stops) the mock service and returns once its name is (no longer) on the bus.
  void startService();
  void stopService();

  // The mock's own calls. Adapters are named "hci0".."hci9"; the template gives hciN the
  // address 0N:0N+1:...; devices get the RSSI -79 and their alias as name.
  std::string addAdapter(const std::string& name, const std::string& systemName = "host");
  void removeAdapter(const std::string& name);
  std::string addDevice(const std::string& adapter, const std::string& address, const std::string& alias);
  // Through the adapter's RemoveDevice (the service announces the removal).
  void removeDevice(const std::string& adapterPath, const std::string& devicePath);
  // Emits PropertiesChanged from the object, as the service does when it hears a device
  // (the mock's own property update cannot carry dictionaries such as ManufacturerData).
  void updateProperties(const std::string& path, const std::string& interface,
                        const std::map<std::string, sdbus::Variant>& properties,
                        const std::vector<std::string>& invalidated = {});
  // One advertising frame of the device, heard by its adapter while some client discovers:
  // the device's properties change as the service changes them for such a frame, and the
  // changes are told in one PropertiesChanged (nothing when nothing changed, or when no
  // client's discovery filter takes the frame).
  struct Frame {
    std::int16_t rssi = -60;
    std::optional<std::int16_t> txPower;
    std::string name;  // empty: none
    std::vector<std::string> uuids;
    std::map<std::uint16_t, std::vector<std::uint8_t>> manufacturerData;
    std::map<std::string, std::vector<std::uint8_t>> serviceData;
  };
  void advertise(const std::string& devicePath, const Frame& frame);
  // Changes the adapter's Powered property and emits the change; powered off, the
  // adapter's discovery list is emptied, as the service does.
  void setPowered(const std::string& adapterPath, bool powered);

  // Discovery, kept per client as the service keeps it (see mock_bluez_gatt.py).
  // The next count object listings are answered that much later.
  void delayListing(std::chrono::milliseconds delay, unsigned count = 1);
  // How the next StartDiscovery calls answer: "" as usual, an error name, or "no-reply".
  void scriptDiscovery(const std::string& adapterPath, const std::vector<std::string>& outcomes);
  // StopDiscovery of the last client is answered that much later (InProgress meanwhile).
  void delayStop(const std::string& adapterPath, std::chrono::milliseconds delay);
  // The unique names on the adapter's discovery list.
  std::vector<std::string> discoveryClients(const std::string& adapterPath);
  // Devices with new random addresses appear at the rate, are heard every `every` during
  // `heard`, and are removed `age` after they were last heard; 0 a second: no more.
  void passersBy(const std::string& adapterPath, unsigned perSecond, std::chrono::milliseconds heard,
                 std::chrono::milliseconds every, std::chrono::milliseconds age);
  // How many passers-by appeared, and how many are still there.
  std::pair<unsigned, unsigned> passersByCount();

  // GATT (the template extension in mock_bluez_gatt.py). A GATT device's Connect and
  // Disconnect change its Connected property, and with resolve its ServicesResolved one.
  void makeGattDevice(const std::string& devicePath, bool resolve = true);
  std::string addGattService(const std::string& devicePath, const std::string& name, const std::string& uuid,
                             bool primary = true);
  // mtu 0: the characteristic has no MTU property.
  std::string addGattCharacteristic(const std::string& servicePath, const std::string& name, const std::string& uuid,
                                    const std::vector<std::string>& flags, const std::vector<std::uint8_t>& value = {},
                                    std::uint16_t mtu = 0);
  std::string addGattDescriptor(const std::string& characteristicPath, const std::string& name, const std::string& uuid);
  // How the characteristic's method answers from now on: "" as usual, an error name to fail
  // with it, "att:0x0d" to fail as the service's GATT client reports that attribute-protocol
  // error, "drop-link" to report the device disconnected first, "remove-device" to remove
  // the device first, "notify:0506" to have that notification come first; steps separated by
  // ';' run in order. A read tells the value read as a Value change just before its reply,
  // as the service does.
  void behave(const std::string& characteristicPath, const std::string& method, const std::string& how);
  // From now on the characteristic's requests are answered by another connection on the
  // bus (a MockGattBridge), not by the mock.
  void bridgeCharacteristic(const std::string& characteristicPath);
  // A notification: the characteristic's Value changes (heard while the device is connected
  // and some client's notify session on it is on).
  void notify(const std::string& characteristicPath, const std::vector<std::uint8_t>& value);
  // How the device answers the characteristic's next registrations for notifications, one
  // outcome each: after `delay`, accepted ("") or refused ("att:0x03", or an error name).
  struct NotifyOutcome {
    std::chrono::milliseconds delay{0};
    std::string how;
  };
  void scriptNotify(const std::string& characteristicPath, const std::vector<NotifyOutcome>& outcomes);
  // The service's GATT cache setting: "always" (the default), "yes" (paired devices only) or
  // "no". A device's database that is not kept is cleared at each disconnection: its objects
  // and their notify sessions go, and the objects come back at the next connection.
  void gattCache(const std::string& mode);
  // The link to a GATT device goes away (as when it moves out of range).
  void dropLink(const std::string& devicePath);
  void setPaired(const std::string& devicePath, bool paired);

  // A controller that filters duplicates by address, under the discovery as Linux 6.1 and
  // bluetoothd 5.66 run it (see mock_bluez_gatt.py); strictQuirk: its driver tells the
  // kernel (which then restarts a filtered discovery's scan 200 ms after a result).
  void controller(const std::string& adapterPath, bool strictQuirk);
  // A frame of the device at `at` on the frames' own clock, reported when the controller and
  // the kernel pass it on (every frame, without controller()); true when it was.
  bool advertise(const std::string& devicePath, const std::string& address,
                 const std::map<std::string, sdbus::Variant>& properties, std::chrono::milliseconds at);
  // Per device address: the frames sent with advertise(), and those reported.
  std::map<std::string, std::pair<unsigned, unsigned>> controllerCounts(const std::string& adapterPath);
  // The adapter offers advertisement monitors (bluetoothd -E); how many are registered.
  void experimental(const std::string& adapterPath);
  // While held, RegisterMonitor is not answered (the application is not read back); released,
  // the held calls are answered.
  void holdMonitorReads(const std::string& adapterPath, bool hold);
  // The adapter stops offering monitors: the manager interface goes, with its monitors.
  void dropMonitorManager(const std::string& adapterPath);
  unsigned monitorCount(const std::string& adapterPath);
  // How many times the adapter's advertisement monitors were called, by method
  // ("DeviceFound", "DeviceLost"); only frames sent through the controller are offered.
  std::map<std::string, unsigned> monitorCalls(const std::string& adapterPath);

  // The bus daemon and the service end, and a new daemon starts on the same address with
  // a new service (without adapters): a bus that restarts under its clients.
  void restartDaemon();

  // The mock service's template copied into a folder of its own that `reader` can read, and
  // named (VELMORA_BLUEZ_MOCK_TEMPLATE) as the template of the services started while it
  // lives: for a test whose child gives up root for a user that cannot read the tree the
  // tests were built from. Made before the child is; not for use while other threads run.
  class ReadableTemplate {
   public:
    ReadableTemplate(uid_t reader, gid_t group);
    ~ReadableTemplate();
    ReadableTemplate(const ReadableTemplate&) = delete;
    ReadableTemplate& operator=(const ReadableTemplate&) = delete;

   private:
    std::filesystem::path folder_;
    std::optional<std::string> previous_;
  };

  // Freezes (thaws) the mock service: while frozen it answers nothing. Nothing but resume()
  // may be asked of the mock meanwhile.
  void pause();
  void resume();

  // The arguments of each call of that method the mock logged on that object.
  std::vector<std::vector<sdbus::Variant>> methodCalls(const std::string& path, const std::string& method);

  // The unique names connected to the bus (the daemon's own excluded).
  std::vector<std::string> uniqueNames();

  // Waits for a signal that matches the rule (D-Bus match syntax), installed when the
  // watch is made: make it before the action whose signal it waits for.
  class SignalWatch {
   public:
    SignalWatch(const std::string& address, const std::string& rule);
    ~SignalWatch();
    // True once a matching signal has come (counting every one since the watch began).
    bool waitFor(std::size_t count = 1, std::chrono::milliseconds bound = kBound);

   private:
    std::unique_ptr<sdbus::IConnection> connection_;
    sdbus::Slot match_;
    std::size_t seen_ = 0;
  };
  std::unique_ptr<SignalWatch> watch(const std::string& rule) const {
    return std::make_unique<SignalWatch>(address_, rule);
  }

 private:
  void waitForServiceOwner(bool present);
  void startDaemon();
  void endAll();
  sdbus::IProxy& proxy(const std::string& path);

  Options options_;
  std::filesystem::path folder_;
  pid_t daemon_ = -1;
  pid_t service_ = -1;
  std::string address_;
  std::unique_ptr<sdbus::IConnection> driver_;
  std::map<std::string, std::unique_ptr<sdbus::IProxy>> proxies_;
};

}  // namespace velmora::platform::bluetooth::bluez::testing
