#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "platform/bluetooth/Central.h"

namespace velmora::platform::bluetooth::bluez {

// Where a BlueZ central finds the Bluetooth service and which adapter it uses.
struct BluezOptions {
  // A D-Bus address ("unix:path=/run/dbus/system_bus_socket"); nullopt: the system bus.
  std::optional<std::string> busAddress;
  // An adapter by name ("hci1"); nullopt: the first powered one the service lists, kept
  // while it is there and powered (see below).
  std::optional<std::string> adapter;
  // The longest a request to the service may stay unanswered before it counts as failed.
  std::chrono::milliseconds callTimeout{10'000};
  // The first wait before a request the service failed or did not answer (listing its
  // objects, starting discovery), or a bus connection that could not be made or failed, is
  // made again; each further wait doubles, up to 30 s.
  std::chrono::milliseconds retryDelay{500};
  // How long the advertisement monitor (where the service offers them) stays registered
  // once no central scans: over the scan cycle's pauses, each scan then starts with the
  // controller's duplicate filter off.
  std::chrono::milliseconds monitorLinger{15'000};
  // The service was not on the bus a moment ago: the central is Unsupported from the start
  // (and tells so at once) until the service appears.
  bool serviceAbsent = false;
};

// Makes centrals on the host's Bluetooth service (BlueZ, over D-Bus). The centrals of a
// process on one bus (with the same adapter and timings) share one bus connection, served
// by one thread: each signal of the service is received and read once for all of them. The
// connection and its thread end when the last of those centrals is released; what a central
// tells its delegate arrives on the queue given to the maker.
//
// - State: PoweredOn / PoweredOff follow the adapter's Powered property, live; no adapter
//   (or no service on the bus, or no bus) is Unsupported, a bus that refuses this user (its
//   connection, or the adapter's methods) is Unauthorized. The first state is posted once
//   the service has answered; a service that is on the bus but slow to list its objects is
//   asked again after a back-off, given longer each time, and nothing is told meanwhile. A
//   bus connection that fails (the bus daemon restarted) makes the centrals Unsupported; it
//   is made again after the retry back-off and the service is followed as after a restart.
//   A central whose bus thread or descriptor the system refused tells Unknown at once and
//   asks for them again, after 20 ms doubling to 5 s, on the SDK scheduler's timer; it goes on
//   as any central once it has them (a central released meanwhile stops asking).
// - Adapter: without one named, the first powered adapter listed; it stays in use while it
//   is there and powered (one plugged in later does not take over). When it goes away, or
//   powers off while another is powered, the central moves: its discovery on the old one is
//   stopped and the devices of its links asked to disconnect (where the adapter is still
//   listed), the links end with gatt::kConnectionLost, the old devices are gone and those of
//   the new adapter have new identifiers; a scan goes on on the new adapter.
// - Scanning asks the adapter for low-energy discovery with duplicate reports and the
//   service UUIDs of the filter; every advertisement (a device appearing, or a change of
//   its signal strength or advertised content) that passes the filter is reported, without
//   allowDuplicates only the first of each device per scan. Each advertisement carries
//   what that frame carried (a beacon that sends several kinds of frame from one address is
//   heard one frame at a time; the filter is applied to each frame), with the device's
//   latest name and transmit power. Unlike a phone, iBeacon frames are reported as they
//   are. The service keeps one discovery session per client (the
//   process's shared connection): it is on while any of the centrals scans, with the
//   services of their filters (none when one of them scans for every advertisement; each
//   central applies its own filter), started and stopped once each; a start waits for a
//   stop still under way, and a start the service fails or leaves unanswered is made again
//   after a back-off while a scan is wanted. Where the adapter offers advertisement
//   monitors (bluetoothd with experimental features, -E), one is registered while the
//   discovery is on: the kernel then turns the controller's duplicate filter off, so a
//   beacon is heard at its advertising rate rather than once per scan (see the README).
// - Devices: a peripheral object is made for a device when it is first reported. When the
//   service removes the device (it ages temporary devices out), the peripheral is forgotten
//   (retrievePeripherals no longer finds it) unless it has a link or an attempt, or the
//   host holds it; then it is forgotten once released, and a device that comes back while
//   it is held comes back as the same object.
// - A device's identifier is derived from the adapter's and the device's addresses, so one
//   device keeps one identifier across centrals and runs.
// - Connections: connect() asks the device to connect and reports it connected once the
//   service has resolved its GATT services (within the call timeout; otherwise a failed
//   connect with gatt::kConnectionFailed). A link that drops, a device that goes away and
//   an adapter that powers off end with gatt::kConnectionLost. Releasing the central asks
//   the devices of its links and attempts to disconnect, without waiting for the service
//   and without telling its delegate.
// - GATT: the device's GATT services and characteristics (their flags as property bits)
//   answer discovery; reads, writes ("request" with response, "command" without) and
//   notifications go to the service's characteristic objects. Every request is answered
//   exactly once: by the service's reply (its errors as attribute-protocol codes), by the
//   call timeout (gatt::kTimedOut) or by the end of the link; writes without response
//   are not answered. A notification is a change of the characteristic's value while
//   notifications are on; the value the service announces for a read of a central of this
//   process is that read's answer, not a notification. Descriptors are not shown.
CentralMaker bluezCentralMaker(BluezOptions options = {});

// True when the bus (the system bus by default) is reachable and the Bluetooth service is
// on it, or the bus starts it on demand. Blocks for at most the options' call timeout.
bool bluezServiceAvailable(const BluezOptions& options = {});

// True when the bus (the system bus by default) can be reached, with or without the
// Bluetooth service on it.
bool bluezBusReachable(const BluezOptions& options = {});

}  // namespace velmora::platform::bluetooth::bluez
