#include "parking/lane_detection/BeaconService.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "parking/carpark_api/CarParkModel.h"
#include "parking/carpark_api/DetailsRequest.h"
#include "parking/carpark_api/LaneBeaconModel.h"
#include "parking/carpark_api/LaneModel.h"
#include "parking/config/VelmoraSDKConfig.h"
#include "parking/lane_detection/KestrineBeaconSDK.h"
#include "parking/user_api/StatusRequest.h"
#include "platform/core/Log.h"
#include "platform/dispatch/Scheduler.h"

namespace velmora {

using platform::dispatch::Scheduler;

namespace {

constexpr std::string_view kLogCategory = "BeaconService";

bool logsAboveNone() { return VelmoraSDKConfig::getBeaconLogLevel() != BeaconLogLevel::none; }
// Detail lines (a repeated failure, each pause) only at the higher log levels.
bool logsDetail() { return VelmoraSDKConfig::getBeaconLogLevel() >= BeaconLogLevel::med; }
// The message the parking calls give a 401.
bool refused(const std::string& message) { return message == runner::statusFailureMessage(401); }
bool signedIn() { return VelmoraSDKConfig::getUserId() >= 1; }

}  // namespace

// ---- construction and lifetime ----

BeaconService::BeaconService(Token, std::shared_ptr<BeaconSDKPort> sdk, std::shared_ptr<ParkingLookups> lookups)
    : sdk_(sdk ? std::move(sdk) : std::make_shared<KestrineBeaconSDK>()),
      lookups_(lookups ? std::move(lookups) : ParkingLookups::makeDefault()),
      workQueue_(Scheduler::shared()->makeSerialQueue("com.velmora.beaconService")),
      deliveryQueue_(Scheduler::shared()->makeSerialQueue("com.velmora.beaconService.delivery")) {
  const platform::Uptime start = now();
  _lastBeaconRead = start;
  _lastCarParkChange = start.adding(-2.0 * kBeaconResetInterval);
  _lastLaneChange = _lastCarParkChange;
  _beaconManager = sdk_->makeBeaconManager();
}

std::shared_ptr<BeaconService> BeaconService::create(std::shared_ptr<BeaconSDKPort> sdk,
                                                     std::shared_ptr<ParkingLookups> lookups) {
  auto service = std::make_shared<BeaconService>(Token{}, std::move(sdk), std::move(lookups));
  service->startTimer();
  return service;
}

void BeaconService::startTimer() {
  timer_ = RepeatingTimer::create(static_cast<double>(kBeaconResetInterval), workQueue_);
  timer_->setEventHandler([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->runWork([&] { self->tick(); });
  });
  timer_->resume();
}

BeaconService::~BeaconService() {
  // The timer's teardown silences and cancels its source; the manager stops calling a
  // listener that is detached here (and holds it only weakly anyway).
  timer_.reset();
  if (_beaconManager) _beaconManager->setDelegate({});
}

std::shared_ptr<BeaconServiceDelegate> BeaconService::delegate() const {
  std::lock_guard lock(mutex_);
  return delegate_;
}

void BeaconService::setDelegate(const std::shared_ptr<BeaconServiceDelegate>& delegate) {
  std::shared_ptr<BeaconServiceDelegate> previous = delegate;
  {
    std::lock_guard lock(mutex_);
    delegate_.swap(previous);
  }
  // The old delegate may go here: never under the lock (its destructor may call back).
}

void BeaconService::onWorkQueue(std::function<void(BeaconService&)> work) {
  if (workQueue_->isCurrent()) {
    if (inWork_) {
      // From inside a delegate call: the running work still reads the lists.
      deferred_.push_back(std::move(work));
      return;
    }
    // The host may let its last reference go inside a delegate call of this very work.
    auto self = shared_from_this();
    runWork([&] { work(*self); });
    return;
  }
  workQueue_->async([weak = weak_from_this(), work = std::move(work)] {
    if (auto self = weak.lock()) self->runWork([&] { work(*self); });
  });
}

void BeaconService::runWork(const std::function<void()>& work) {
  if (inWork_) {
    work();
    return;
  }
  struct Leave {
    bool& inWork;
    ~Leave() { inWork = false; }
  } leave{inWork_};
  inWork_ = true;
  work();
  // Each deferred setter may defer more (its reset calls the delegate): all run here, in the order
  // called.
  while (!deferred_.empty()) {
    auto next = std::move(deferred_.front());
    deferred_.pop_front();
    next(*this);
  }
}

platform::Uptime BeaconService::now() const { return Scheduler::shared()->clock()->uptimeNow(); }

std::int64_t BeaconService::wholeSecondsSince(platform::Uptime then) const {
  // Integer division truncates toward zero.
  return now().microsecondsSince(then) / 1'000'000;
}

// ---- the beacon SDK ----

void BeaconService::initService() {
  auto adapter = std::make_shared<BeaconManagerDelegateImp>(weak_from_this());
  {
    std::lock_guard lock(mutex_);
    _beaconManagerDelegate = adapter;
  }
  _beaconManager->setQueue(deliveryQueue_);
  _beaconManager->setDelegate(adapter);
  platform::Dict options;
  options.emplace(std::string(BeaconSDKPort::kOptionCacheAllBeaconsForApp), platform::Value(true));
  options.emplace(std::string(BeaconSDKPort::kOptionDiscoverBeaconsNearby), platform::Value(true));
  options.emplace(std::string(BeaconSDKPort::kOptionMaximumDailyBackgroundUsageInMinutes),
                  platform::Value(std::int64_t{1440}));
  options.emplace(std::string(BeaconSDKPort::kOptionBackgroundSessionTimeIntervalInSeconds),
                  platform::Value(std::int64_t{10800}));
  sdk_->setOptions(options);
}

void BeaconService::startBeaconSDK(std::function<void(const BeaconServiceResult&)> completionBlock) {
  {
    std::lock_guard lock(mutex_);
    stopped_ = false;
    stopResetDue_ = false;
  }
  // The SDK's completion holds only what it needs: the port and the block, not the service.
  std::shared_ptr<BeaconSDKPort> sdk = sdk_;
  sdk_->startRunning(VelmoraSDKConfig::getBeaconToken(), [sdk, completionBlock = std::move(completionBlock)](int) {
    BeaconServiceResult result;
    if (logsAboveNone()) {
      const int token = sdk->appTokenVerificationStatus();
      // With its cloud API off on purpose the SDK verifies no token: that is the host's
      // choice, not a bad token, so it is said as such.
      if (!sdk->isUsingApi()) {
        if (logsDetail()) platform::Log::debug(kLogCategory, "Beacon SDK runs without its cloud API");
        // Without the cloud no region of the app's is loaded: only the SDK's default region is
        // ranged unless the host monitors its beacons' own.
        if (!sdk->monitorsHostRegions()) platform::Log::warning(kLogCategory, "{}", kOnlyDefaultRegionWarning);
      } else if (token == BeaconSDKPort::kTokenNone || token == BeaconSDKPort::kTokenInvalid) {
        platform::Log::info(kLogCategory, "Beacon token is invalid");
      }
      if (!sdk->isLocationAuthorized()) platform::Log::info(kLogCategory, "Request location use from user");
      if (!sdk->isNetworkReachable()) platform::Log::info(kLogCategory, "Network is not reachable");
      if (!sdk->isBluetoothEnabled()) platform::Log::info(kLogCategory, "Bluetooth is not enabled");
    }
    platform::Log::info(kLogCategory, "BeaconService: startService finished");
    if (completionBlock) completionBlock(result);
  });
}

void BeaconService::startService(std::function<void(const BeaconServiceResult&)> completionBlock) {
  noUserLogged_ = false;
  startBeaconSDK(std::move(completionBlock));
}

void BeaconService::stopService(std::function<void(const BeaconServiceResult&)> completionBlock) {
  BeaconServiceResult result;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    stopResetDue_ = true;
  }
  // The lookups under way are let go of (on the work queue, where they are kept); stopping
  // waits for none of them.
  onWorkQueue([](BeaconService& s) {
    ++s.lookupEpoch_;
    s.lookupsInFlight_.clear();
  });
  sdk_->stopRunning();
  const int status = sdk_->status();
  if (status != BeaconSDKPort::kStatusStopped) {
    result.success = false;
    result.message = fmt::format("{}{}", kStopFailedMessage, status);
  }
  if (completionBlock) completionBlock(result);
}

void BeaconService::BeaconManagerDelegateImp::didRangeBeacons(const std::vector<RangedBeacon>& beacons) {
  auto service = _beaconService.lock();
  if (!service) return;
  if (VelmoraSDKConfig::getBeaconLogLevel() >= BeaconLogLevel::high) {
    std::fputs(fmt::format("didRangeBeacons: {}\n", beacons.size()).c_str(), stdout);
  }
  std::vector<std::shared_ptr<BeaconModel>> models;
  models.reserve(beacons.size());
  for (const RangedBeacon& beacon : beacons) {
    if (auto model = BeaconModel::toModel(beacon)) models.push_back(std::move(model));
  }
  service->updateRangedBeacons(std::move(models));
}

// ---- host setters and getters ----

void BeaconService::reset(bool) {
  onWorkQueue([](BeaconService& s) { s.resetOnQueue(); });
}

void BeaconService::setTimerEnabled(bool enabled) {
  onWorkQueue([enabled](BeaconService& s) {
    std::lock_guard lock(s.mutex_);
    s._timerEnabled = enabled;
  });
}

void BeaconService::onBackground() {
  onWorkQueue([](BeaconService& s) {
    {
      std::lock_guard lock(s.mutex_);
      s._inBackground = true;
    }
    s.resetOnQueue();
  });
}

void BeaconService::onForeground() {
  onWorkQueue([](BeaconService& s) {
    {
      std::lock_guard lock(s.mutex_);
      s._inBackground = false;
    }
    s.resetOnQueue();
    const int status = s.sdk_->status();
    if (status == BeaconSDKPort::kStatusStopped || status == BeaconSDKPort::kStatusNotConfigured ||
        status == BeaconSDKPort::kStatusRunningWithErrors) {
      s.startBeaconSDK([](const BeaconServiceResult&) { platform::Log::info(kLogCategory, "BeaconService restarted"); });
    }
  });
}

void BeaconService::setUserStatus(StatusResult userStatus) {
  onWorkQueue([userStatus = std::move(userStatus)](BeaconService& s) mutable {
    {
      std::lock_guard lock(s.mutex_);
      s._userStatus = std::move(userStatus);
    }
    s.resetOnQueue();
  });
}

std::shared_ptr<LaneModel> BeaconService::getClosestLane() const {
  std::lock_guard lock(mutex_);
  return _closestLane;
}

std::string BeaconService::getCarParkName() const {
  std::lock_guard lock(mutex_);
  return _carParkName;
}

std::int64_t BeaconService::getCarParkId() const {
  std::lock_guard lock(mutex_);
  return _carParkID;
}

std::vector<std::int64_t> BeaconService::getAcceptableLaneTypes() {
  const std::optional<StatusResult> status = getUserStatus();
  if (!status) return {};
  if (!status->inCarPark) return {1, 7};
  if (!status->isNested) return {2, 4, 3};
  return {5, 3};
}

std::optional<StatusResult> BeaconService::getUserStatus() {
  if (!signedIn()) {
    std::lock_guard lock(mutex_);
    _userStatus.reset();
    return std::nullopt;
  }
  {
    std::lock_guard lock(mutex_);
    if (_userStatus) return _userStatus;
  }
  StatusResult fetched = lookups_->status(StatusRequest());
  if (const std::string message = fetched.message.value_or(""); refused(message)) {
    noteRefusal("status call", message);
  } else if (fetched.result == "Success") {
    refusalLogged_ = false;
  }
  std::lock_guard lock(mutex_);
  if (fetched.result == "Success") {
    _userStatus = std::move(fetched);
  } else {
    _userStatus.reset();
  }
  return _userStatus;
}

void BeaconService::setCarParkName(std::string name) {
  {
    std::lock_guard lock(mutex_);
    _carParkName = name;
  }
  notify([&](BeaconServiceDelegate& d) { d.carParkNameChanged(name); });
}

// ---- reset and tick ----

void BeaconService::resetOnQueue(bool quiet) {
  const bool hadBeacons = !_beacons.empty();
  const bool hadLanes = !_lanes.empty();
  const bool hadLaneBeacons = !_laneBeacons.empty();
  const bool hadClosest = getClosestLane() != nullptr;
  ++lookupEpoch_;
  lookupsInFlight_.clear();
  _beacons.clear();
  _carParks.clear();
  _lanes.clear();
  _laneBeacons.clear();
  _processedBeacons.clear();
  lookupRetries_.clear();
  beaconsById_.clear();
  lastNamedAt_.clear();
  lastHeardAt_.clear();
  laneByBeaconId_.clear();
  _lastCarParkChange = now().adding(-2.0 * kBeaconResetInterval);
  _lastLaneChange = _lastCarParkChange;
  {
    std::lock_guard lock(mutex_);
    _closestLane.reset();
  }
  if (!quiet || hadBeacons) notify([&](BeaconServiceDelegate& d) { d.beaconsChanged(_beacons); });
  if (!quiet || hadLanes) notify([&](BeaconServiceDelegate& d) { d.lanesChanged(_lanes); });
  if (!quiet || hadLaneBeacons) notify([&](BeaconServiceDelegate& d) { d.laneBeaconsChanged(_laneBeacons); });
  if (!quiet || hadClosest) notify([&](BeaconServiceDelegate& d) { d.closestLaneChanged(nullptr); });
}

void BeaconService::tick() {
  bool due = false;
  bool quiet = false;
  {
    std::lock_guard lock(mutex_);
    if (!_timerEnabled || _inBackground) return;
    // Stopped: one reset once the reports fall silent, then rest until started again.
    if (stopped_ && !stopResetDue_) return;
    // A pass that is running or queued holds the busy flag: no reset under it.
    due = wholeSecondsSince(_lastBeaconRead) > kBeaconResetInterval && _enableBeaconDetection;
    if (due && stopped_) {
      stopResetDue_ = false;
      quiet = true;
    }
  }
  if (due) resetOnQueue(quiet);
}

// ---- ranging ----

void BeaconService::updateRangedBeacons(std::vector<std::shared_ptr<BeaconModel>> beaconModels) {
  std::erase(beaconModels, nullptr);
  {
    std::lock_guard lock(mutex_);
    _lastBeaconRead = now();
    if (!_enableBeaconDetection) return;
    _enableBeaconDetection = false;
  }
  workQueue_->async([weak = weak_from_this(), models = std::move(beaconModels)] {
    if (auto self = weak.lock()) self->runWork([&] { self->runPass(models); });
  });
}

void BeaconService::runPass(const std::vector<std::shared_ptr<BeaconModel>>& beaconModels) {
  if (!signedIn()) {
    if (!noUserLogged_.exchange(true)) {
      platform::Log::warning(kLogCategory, "WARNING: No user logged in - don't scan for beacons");
    }
  } else {
    noUserLogged_ = false;
    // Fills the status cache for the lane step.
    (void)getUserStatus();
    processRangedBeacons(beaconModels);
  }
  std::lock_guard lock(mutex_);
  _enableBeaconDetection = true;
}

void BeaconService::processRangedBeacons(const std::vector<std::shared_ptr<BeaconModel>>& beaconModels) {
  // The lookups of unknown beacons go out and are not waited for.
  for (const auto& snapshot : beaconModels) {
    if (lookupsInFlight_.size() >= kMaxLookupsInFlight) break;
    const std::string id = snapshot->beaconID();
    if (_processedBeacons.count(id) || lookupsInFlight_.count(id)) continue;
    // A lane beacon of a car park already held needs no lookup.
    if (laneByBeaconId_.count(id)) continue;
    if (!signedIn()) continue;
    // A failed lookup waits out its pause.
    if (auto retry = lookupRetries_.find(id); retry != lookupRetries_.end() && now() < retry->second.due) continue;
    lookUpCarPark(id);
  }

  bool changed = false;
  const platform::Uptime reportedAt = now();
  for (const auto& snapshot : beaconModels) {
    if (addOrUpdateBeacon(snapshot)) changed = true;
    std::string id = snapshot->beaconID();
    if (snapshot->rssi() < 0) lastHeardAt_.insert_or_assign(id, reportedAt);
    lastNamedAt_.insert_or_assign(std::move(id), reportedAt);
  }
  if (forgetUnheardBeacons()) {
    if (_beacons.empty()) {
      // Every beacon went quiet long ago: a silence, told as the silence reset tells it.
      resetOnQueue();
      return;
    }
    changed = true;
  }
  laneStep();
  if (changed) notify([&](BeaconServiceDelegate& d) { d.beaconsChanged(_beacons); });
}

void BeaconService::laneStep() {
  if (auto lane = findCandidateLane()) {
    processLane(lane);
  } else {
    dropSilentLanes();
  }
}

void BeaconService::lookUpCarPark(const std::string& id) {
  DetailsRequest request;
  request.beaconID = id;
  request.carParkID = std::nullopt;
  lookupsInFlight_.insert(id);
  // An answer given before startDetail returns (lookups answered from memory) is taken in this
  // pass, as a lookup that was waited for; a later one is posted to the work queue, holding the
  // service weakly: one that comes after the service went is dropped.
  struct Answer {
    std::mutex mutex;
    bool returned = false;
    std::optional<DetailsResult> early;
  };
  auto answer = std::make_shared<Answer>();
  const std::uint64_t epoch = lookupEpoch_;
  lookups_->startDetail(request, [answer, weak = weak_from_this(), queue = workQueue_, epoch,
                                  id](DetailsResult result) {
    {
      std::lock_guard lock(answer->mutex);
      if (!answer->returned) {
        answer->early = std::move(result);
        return;
      }
    }
    queue->async([weak, epoch, id, result = std::move(result)] {
      if (auto self = weak.lock()) self->runWork([&] { self->takeLookup(epoch, id, result, false); });
    });
  });
  std::optional<DetailsResult> early;
  {
    std::lock_guard lock(answer->mutex);
    answer->returned = true;
    early = std::move(answer->early);
  }
  if (early) takeLookup(epoch, id, *early, true);
}

void BeaconService::noteRefusal(std::string_view call, const std::string& message) {
  if (!logsAboveNone() || refusalLogged_.exchange(true)) return;
  platform::Log::error(kLogCategory,
                       "The parking service refused the {} ({}): the user's token has expired or was revoked. Lane "
                       "detection finds no new car park and no lane until VelmoraSDKConfig::setUser is given a fresh "
                       "token (UserAPI::authToken)",
                       call, message);
}

void BeaconService::takeLookup(std::uint64_t epoch, const std::string& id, const DetailsResult& result, bool inPass) {
  // Started before the last reset or stop: what it says belongs to a state that is gone.
  if (epoch != lookupEpoch_) return;
  lookupsInFlight_.erase(id);
  const ParkingLookups::DetailAnswer answer = ParkingLookups::readDetail(result);
  if (answer == ParkingLookups::DetailAnswer::Failed) {
    // Asked again at a report that names the beacon once the pause is over, the pause
    // doubling at each failure up to its bound.
    auto [retry, first] = lookupRetries_.try_emplace(id);
    retry->second.pause =
        first ? kLookupRetryFirstSeconds : std::min(2.0 * retry->second.pause, kLookupRetryMaxSeconds);
    retry->second.due = now().adding(retry->second.pause);
    if (refused(result.message)) noteRefusal(fmt::format("car-park lookup of beacon {}", id), result.message);
    if (!lookupFailureLogged_ && logsAboveNone()) {
      platform::Log::warning(kLogCategory,
                             "Car-park lookup of beacon {} failed ({}); it is asked again while the beacon is heard, "
                             "after {:g} s, then at most every {:g} s",
                             id, result.message, kLookupRetryFirstSeconds, kLookupRetryMaxSeconds);
    } else if (logsDetail()) {
      platform::Log::debug(kLogCategory, "Car-park lookup of beacon {} failed again ({}); next in {:g} s", id,
                           result.message, retry->second.pause);
    }
    lookupFailureLogged_ = true;
    return;
  }
  if (lookupFailureLogged_ && logsAboveNone()) {
    platform::Log::info(kLogCategory, "Car-park lookups are answered again (beacon {})", id);
  }
  lookupFailureLogged_ = false;
  refusalLogged_ = false;
  lookupRetries_.erase(id);
  _processedBeacons.insert(id);
  if (answer != ParkingLookups::DetailAnswer::CarPark) return;

  std::shared_ptr<CarParkModel> carPark = DetailsResult::toModel(result);
  HeldCarPark entry{carPark, carPark->carParkId(), carPark->lanes()};
  if (entry.lanes.empty()) return;
  const auto known = std::find_if(_carParks.begin(), _carParks.end(),
                                  [&](const HeldCarPark& p) { return p.carParkId == entry.carParkId; });
  if (known != _carParks.end()) {
    // A car park held: the answer of a beacon new to it (one swapped in, a lane added) says
    // what its lanes are now.
    if (refreshHeldCarPark(*known, entry.lanes) && !inPass && signedIn()) laneStep();
    return;
  }
  if (logsAboveNone()) {
    platform::Log::info(kLogCategory, "Found car park: {} ({})", carPark->carParkName(), entry.carParkId);
  }
  for (const auto& lane : entry.lanes) {
    lane->setCarPark(carPark);
    for (const auto& laneBeacon : lane->laneBeacons()) laneByBeaconId_.emplace(laneBeacon->beaconId(), lane);
  }
  _carParks.push_back(std::move(entry));
  // The beacons already heard may be its lanes': decided now, not at the next report (a pass
  // runs its own lane step). Not while signed out: a pass would not run either.
  if (!inPass && signedIn()) laneStep();
}

bool BeaconService::heardRecently(const std::string& beaconId) const {
  const auto it = lastHeardAt_.find(beaconId);
  return it != lastHeardAt_.end() && wholeSecondsSince(it->second) <= kLaneSilentAfter;
}

bool BeaconService::forgetUnheardBeacons() {
  const platform::Uptime current = now();
  if (nextForgetting_ && current < *nextForgetting_) return false;
  nextForgetting_ = current.adding(60.0);
  const platform::Uptime heardSince = current.adding(-static_cast<double>(kForgetUnheardBeaconAfter));
  const auto unheard = [&](const std::shared_ptr<BeaconModel>& b) {
    const auto it = lastNamedAt_.find(b->beaconID());
    return it != lastNamedAt_.end() && it->second < heardSince;
  };
  if (std::none_of(_beacons.begin(), _beacons.end(), unheard)) return false;
  std::erase_if(_beacons, [&](const std::shared_ptr<BeaconModel>& b) {
    if (!unheard(b)) return false;
    const std::string id = b->beaconID();
    beaconsById_.erase(id);
    lastNamedAt_.erase(id);
    lastHeardAt_.erase(id);
    _processedBeacons.erase(id);
    lookupRetries_.erase(id);
    return true;
  });
  return true;
}

bool BeaconService::addOrUpdateBeacon(const std::shared_ptr<BeaconModel>& beaconModel) {
  std::string id = beaconModel->beaconID();
  // Mostly a beacon seen before: found without making a node.
  if (auto it = beaconsById_.find(id); it != beaconsById_.end()) return it->second->update(*beaconModel);
  beaconsById_.emplace(std::move(id), beaconModel);
  _beacons.push_back(beaconModel);
  return true;
}

}  // namespace velmora
