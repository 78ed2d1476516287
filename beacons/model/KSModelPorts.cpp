#include <mutex>

#include "beacons/model/KSApiClientPort.h"
#include "beacons/model/KSBeaconHubPort.h"
#include "beacons/model/KSLocalStoragePort.h"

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
};
SharedPorts& ports() {
  static SharedPorts& p = *new SharedPorts();
  return p;
}
}  // namespace

void KSLocalStoragePort::setShared(std::shared_ptr<KSLocalStoragePort> store) {
  std::shared_ptr<KSLocalStoragePort> previous;  // released after the lock
  std::lock_guard lock(ports().mutex);
  previous = ports().store.owned;
  ports().store.set(std::move(store));
}
void KSLocalStoragePort::setSharedUnowned(std::weak_ptr<KSLocalStoragePort> store) {
  std::shared_ptr<KSLocalStoragePort> previous;  // released after the lock
  std::lock_guard lock(ports().mutex);
  previous = ports().store.owned;
  ports().store.setUnowned(std::move(store));
}
std::shared_ptr<KSLocalStoragePort> KSLocalStoragePort::shared() {
  std::lock_guard lock(ports().mutex);
  return ports().store.get();
}
void KSBeaconHubPort::setShared(std::shared_ptr<KSBeaconHubPort> hub) {
  std::shared_ptr<KSBeaconHubPort> previous;  // released after the lock
  std::lock_guard lock(ports().mutex);
  previous = ports().hub.owned;
  ports().hub.set(std::move(hub));
}
void KSBeaconHubPort::setSharedUnowned(std::weak_ptr<KSBeaconHubPort> hub) {
  std::shared_ptr<KSBeaconHubPort> previous;  // released after the lock
  std::lock_guard lock(ports().mutex);
  previous = ports().hub.owned;
  ports().hub.setUnowned(std::move(hub));
}
std::shared_ptr<KSBeaconHubPort> KSBeaconHubPort::shared() {
  std::lock_guard lock(ports().mutex);
  return ports().hub.get();
}
void KSApiClientPort::setShared(std::shared_ptr<KSApiClientPort> client) {
  std::shared_ptr<KSApiClientPort> previous;  // released after the lock
  std::lock_guard lock(ports().mutex);
  previous = ports().apiClient.owned;
  ports().apiClient.set(std::move(client));
}
void KSApiClientPort::setSharedUnowned(std::weak_ptr<KSApiClientPort> client) {
  std::shared_ptr<KSApiClientPort> previous;  // released after the lock
  std::lock_guard lock(ports().mutex);
  previous = ports().apiClient.owned;
  ports().apiClient.setUnowned(std::move(client));
}
std::shared_ptr<KSApiClientPort> KSApiClientPort::shared() {
  std::lock_guard lock(ports().mutex);
  return ports().apiClient.get();
}

}  // namespace velmora::kestrine
