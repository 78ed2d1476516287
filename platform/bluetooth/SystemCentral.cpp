/*
 * Makes centrals for the host's Bluetooth: with the BlueZ backend built in, each call of the
 * returned maker checks the bus at that moment and, if it is reachable, makes a BlueZ central told
 * whether the service is already there; without the backend, makers give unsupported centrals and
 * both probes answer false.
 */
#include "platform/bluetooth/SystemCentral.h"

#ifdef VELMORA_HAVE_BLUEZ
#include "platform/bluetooth/bluez/BluezCentral.h"
#endif

namespace velmora::platform::bluetooth {

// Nullopt for both means the system bus and the first adapter the service lists.
CentralMaker systemCentralMaker() { return systemCentralMaker(std::nullopt, std::nullopt); }

CentralMaker systemCentralMaker(std::optional<std::string> busAddress, std::optional<std::string> adapter) {
#ifdef VELMORA_HAVE_BLUEZ
  return CentralMaker([busAddress, adapter](std::weak_ptr<CentralDelegate> delegate,
                                            std::shared_ptr<dispatch::Queue> queue, CentralOptions options) {
    // The service may start after the host (or restart): whenever the bus is there, the
    // central is one on it, unsupported until the service appears.
    if (!systemBusReachable(busAddress)) return unsupportedCentralMaker()(std::move(delegate), std::move(queue), options);
    bluez::BluezOptions bluez{.busAddress = busAddress, .adapter = adapter};
    // Probed per central made, so a central reports Unsupported at once when the service is
    // missing.
    bluez.serviceAbsent = !systemBluetoothServiceAvailable(busAddress);
    return bluez::bluezCentralMaker(bluez)(std::move(delegate), std::move(queue), options);
  });
#else
  (void)busAddress;
  (void)adapter;
  return unsupportedCentralMaker();
#endif
}

bool systemBusReachable(const std::optional<std::string>& busAddress) {
#ifdef VELMORA_HAVE_BLUEZ
  bluez::BluezOptions probe;
  probe.busAddress = busAddress;
  return bluez::bluezBusReachable(probe);
#else
  (void)busAddress;
  return false;
#endif
}

bool systemBluetoothServiceAvailable(const std::optional<std::string>& busAddress) {
#ifdef VELMORA_HAVE_BLUEZ
  bluez::BluezOptions probe;
  probe.busAddress = busAddress;
  // Caps the probe's wait, so making a central blocks for at most a few seconds.
  probe.callTimeout = std::chrono::seconds(3);
  return bluez::bluezServiceAvailable(probe);
#else
  (void)busAddress;
  return false;
#endif
}

}  // namespace velmora::platform::bluetooth
