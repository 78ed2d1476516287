// The central as the host holds it: its core's life on the shared bus and its state, and the
// makers and probes of the public header.

#include "platform/bluetooth/bluez/BluezCentral.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <utility>

#include <sdbus-c++/sdbus-c++.h>

#include "platform/bluetooth/bluez/BluezSharedBus.h"
#include "platform/bluetooth/bluez/CentralCore.h"
#include "platform/core/Log.h"
#include "platform/dispatch/Scheduler.h"

namespace velmora::platform::bluetooth::bluez {

namespace {

// The first wait before a bus loop the system refused is asked for again, and the longest.
constexpr std::chrono::milliseconds kFirstLoopRetry{20};
constexpr std::chrono::milliseconds kLongestLoopRetry{5'000};

// The binding makes the messages of its variants on one process-wide connection it creates
// on first use; made before any bus thread starts, every bus thread sees it whole instead of
// two of them racing to make it. Made again at a later call when the system refused it a
// descriptor now (the bus loop then has none either).
void prepareBinding() {
  try {
    [[maybe_unused]] static const sdbus::Variant kFirstVariant{std::string()};
  } catch (const sdbus::Error& e) {
    Log::warning(kCategory, "no message connection of the binding: {}", e.what());
  }
}

}  // namespace

void CentralCore::start() {
  if (options_.serviceAbsent) {
    // Known before the bus is asked: told at once (nothing is linked or scanning yet).
    {
      std::lock_guard lock(mutex_);
      state_ = CentralState::Unsupported;
      reported_ = true;
    }
    post([](CentralDelegate& d) { d.centralDidUpdateState(CentralState::Unsupported); });
  }
  if (bus_->loopFailed()) {
    // The system refused the bus loop its thread or descriptor: that says nothing of
    // Bluetooth. The central tells Unknown at once (unless it told already), as a central
    // whose service has not answered yet is, and asks for the loop again until it has it;
    // then it goes on the bus as any other.
    bool tell = false;
    {
      std::lock_guard lock(mutex_);
      tell = !reported_;
      reported_ = true;
    }
    if (tell) post([](CentralDelegate& d) { d.centralDidUpdateState(CentralState::Unknown); });
    retryLoopLater(kFirstLoopRetry);
    return;
  }
  attachLater();
}

void CentralCore::attachLater() {
  bus_->post([self = shared_from_this()] {
    if (self->left_) return;
    self->attached_ = true;
    self->bus_->attach(self.get());
  });
}

void CentralCore::retryLoopLater(std::chrono::milliseconds wait) {
  std::lock_guard lock(mutex_);
  if (released_) return;
  if (!retry_) {
    retry_ = dispatch::Scheduler::shared()->makeTimer(queue_);
    retry_->resume();
  }
  retry_->setEventHandler([weak = weak_from_this(), wait] {
    if (auto self = weak.lock()) self->retryLoop(wait);
  });
  retry_->schedule(std::chrono::duration<double>(wait).count(), 0);
}

// On the central's queue. Under the mutex, so that a release either comes first (and no
// retry is made) or finds the central's attach posted before its own leave.
void CentralCore::retryLoop(std::chrono::milliseconds wait) {
  prepareBinding();
  {
    std::lock_guard lock(mutex_);
    if (released_) return;
    if (bus_->reviveLoop()) {
      retry_->cancel();
      retry_.reset();
      attachLater();
      return;
    }
  }
  retryLoopLater(std::min(wait * 2, kLongestLoopRetry));
}

// The owner released the central: it leaves the bus (on the bus thread, between two
// messages, so no callback of it is under way once this returns). The devices it
// connected, or was connecting, are asked to disconnect rather than left up until the
// service's idle timeout; no answer is awaited, so the releasing thread does not wait on
// the service and nothing reaches the delegate. Requests still pending are never
// answered (their delegates belong to a central that is gone).
void CentralCore::shutdown() {
  std::shared_ptr<dispatch::TimerSource> retry;
  {
    std::lock_guard lock(mutex_);
    released_ = true;
    retry = std::move(retry_);
    scanning_ = false;
    ++generation_;
  }
  if (retry) retry->cancel();
  if (bus_->isLoopThread()) {
    leave();
  } else {
    auto done = std::make_shared<std::promise<void>>();
    auto left = done->get_future();
    const bool posted = bus_->post([this, done] {
      leave();
      done->set_value();
    });
    if (posted) left.wait();  // also returns when the work was dropped (the loop ended)
  }
  std::lock_guard lock(mutex_);
  for (auto& [id, p] : peripherals_) {
    p->state_ = PeripheralState::Disconnected;
    ++p->generation_;
  }
}

CentralState CentralCore::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void CentralCore::busState(CentralState state) { report(state); }

void CentralCore::leave() {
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

// Records the state and tells the delegate when it changed (always the first time).
// Any state but on ends the scan.
void CentralCore::report(CentralState state) {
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

namespace {

class BluezCentral final : public Central {
 public:
  BluezCentral(std::shared_ptr<SharedBus> bus, std::shared_ptr<CentralCore> core)
      : bus_(std::move(bus)), core_(std::move(core)) {}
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
  const std::shared_ptr<CentralCore> core_;
};

}  // namespace

CentralMaker bluezCentralMaker(BluezOptions options) {
  return CentralMaker([options](std::weak_ptr<CentralDelegate> delegate, std::shared_ptr<dispatch::Queue> queue,
                                CentralOptions) -> std::shared_ptr<Central> {
    if (!queue) return nullptr;
    prepareBinding();
    auto bus = SharedBus::forOptions(options);
    auto core = std::make_shared<CentralCore>(options, bus, std::move(delegate), std::move(queue));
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
