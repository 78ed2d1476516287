#include "platform/bluetooth/SystemCentral.h"

#ifdef VELMORA_HAVE_BLUEZ
#include "platform/bluetooth/bluez/BluezCentral.h"
#endif

namespace velmora::platform::bluetooth {

CentralMaker systemCentralMaker() { return systemCentralMaker(std::nullopt, std::nullopt); }

CentralMaker systemCentralMaker(std::optional<std::string> busAddress, std::optional<std::string> adapter) {
#ifdef VELMORA_HAVE_BLUEZ
  return CentralMaker([busAddress, adapter](std::weak_ptr<CentralDelegate> delegate,
                                            std::shared_ptr<dispatch::Queue> queue, CentralOptions options) {
    const CentralMaker maker = systemBluetoothServiceAvailable(busAddress)
                                   ? bluez::bluezCentralMaker({.busAddress = busAddress, .adapter = adapter})
                                   : unsupportedCentralMaker();
    return maker(std::move(delegate), std::move(queue), options);
  });
#else
  (void)busAddress;
  (void)adapter;
  return unsupportedCentralMaker();
#endif
}

bool systemBluetoothServiceAvailable(const std::optional<std::string>& busAddress) {
#ifdef VELMORA_HAVE_BLUEZ
  bluez::BluezOptions probe;
  probe.busAddress = busAddress;
  probe.callTimeout = std::chrono::seconds(3);
  return bluez::bluezServiceAvailable(probe);
#else
  (void)busAddress;
  return false;
#endif
}

}  // namespace velmora::platform::bluetooth
