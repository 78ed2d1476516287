#include <mutex>

#include "beacons/model/KSApiClientPort.h"
#include "beacons/model/KSBeaconHubPort.h"
#include "beacons/model/KSLocalStoragePort.h"
#include "beacons/model/KSSiteCachePort.h"

namespace velmora::kestrine {
namespace {
// One port's registration: a host's own object is kept; one a registry made is only
// referred to, so the registry's objects (and the scheduler, the threads and the Bluetooth
// connections they hold) end when the host lets go of the registry.
template <class T>
struct Slot {
  std::shared_ptr<T> owned;
  std::weak_ptr<T> unowned;

  void set(std::shared_ptr<T> port) {
    owned = std::move(port);
    unowned.reset();
  }
  void setUnowned(std::weak_ptr<T> port) {
    owned.reset();
    unowned = std::move(port);
  }
  std::shared_ptr<T> get() const { return owned ? owned : unowned.lock(); }
};

// Never destroyed: what they hold stays until the process ends, so nothing the SDK holds is torn
// down among the statics at exit.
struct SharedPorts {
  std::mutex mutex;
  Slot<KSLocalStoragePort> store;
  Slot<KSBeaconHubPort> hub;
  Slot<KSApiClientPort> apiClient;
  Slot<KSSiteCachePort> sites;
};
SharedPorts& ports() {
  static SharedPorts& p = *new SharedPorts();
  return p;
}

// The object a registration replaces is let go of after the lock, so its destructor may
// reach the ports again.
template <class T>
void setOwned(Slot<T> SharedPorts::*slot, std::shared_ptr<T> port) {
  std::shared_ptr<T> previous;
  std::lock_guard lock(ports().mutex);
  previous = std::move((ports().*slot).owned);
  (ports().*slot).set(std::move(port));
}
template <class T>
void setUnowned(Slot<T> SharedPorts::*slot, std::weak_ptr<T> port) {
  std::shared_ptr<T> previous;
  std::lock_guard lock(ports().mutex);
  previous = std::move((ports().*slot).owned);
  (ports().*slot).setUnowned(std::move(port));
}
template <class T>
std::shared_ptr<T> get(Slot<T> SharedPorts::*slot) {
  std::lock_guard lock(ports().mutex);
  return (ports().*slot).get();
}
}  // namespace

void KSLocalStoragePort::setShared(std::shared_ptr<KSLocalStoragePort> store) {
  setOwned(&SharedPorts::store, std::move(store));
}
void KSLocalStoragePort::setSharedUnowned(std::weak_ptr<KSLocalStoragePort> store) {
  setUnowned(&SharedPorts::store, std::move(store));
}
std::shared_ptr<KSLocalStoragePort> KSLocalStoragePort::shared() { return get(&SharedPorts::store); }

void KSBeaconHubPort::setShared(std::shared_ptr<KSBeaconHubPort> hub) { setOwned(&SharedPorts::hub, std::move(hub)); }
void KSBeaconHubPort::setSharedUnowned(std::weak_ptr<KSBeaconHubPort> hub) {
  setUnowned(&SharedPorts::hub, std::move(hub));
}
std::shared_ptr<KSBeaconHubPort> KSBeaconHubPort::shared() { return get(&SharedPorts::hub); }

void KSApiClientPort::setShared(std::shared_ptr<KSApiClientPort> client) {
  setOwned(&SharedPorts::apiClient, std::move(client));
}
void KSApiClientPort::setSharedUnowned(std::weak_ptr<KSApiClientPort> client) {
  setUnowned(&SharedPorts::apiClient, std::move(client));
}
std::shared_ptr<KSApiClientPort> KSApiClientPort::shared() { return get(&SharedPorts::apiClient); }

void KSSiteCachePort::setShared(std::shared_ptr<KSSiteCachePort> sites) {
  setOwned(&SharedPorts::sites, std::move(sites));
}
void KSSiteCachePort::setSharedUnowned(std::weak_ptr<KSSiteCachePort> sites) {
  setUnowned(&SharedPorts::sites, std::move(sites));
}
std::shared_ptr<KSSiteCachePort> KSSiteCachePort::shared() { return get(&SharedPorts::sites); }

}  // namespace velmora::kestrine
