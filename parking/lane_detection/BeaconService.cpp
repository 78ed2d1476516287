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
// The place a beacon id is of: the id up to its last ':' (an iBeacon's proximity UUID and
// major), or the whole id.
std::string placeOf(const std::string& id) {
  const auto colon = id.rfind(':');
  return colon == std::string::npos ? id : id.substr(0, colon);
}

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
    s.placesInFlight_.clear();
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
  placesInFlight_.clear();
  lastReportIds_.clear();
  namedOrder_.clear();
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
  // A report names its beacons at one moment, so it would push out everything named before it;
  // of a report longer than the bound only the first kMaximumBeacons (the beacon SDK reports the
  // nearest first) are taken: the rest would be let go of in this very pass, and neither held
  // nor looked up. So every beacon of the last report is held once the pass is done, and the
  // lookups below, and those started as calls end, ask only about beacons that stay.
  const std::size_t taken = std::min(beaconModels.size(), kMaximumBeacons);
  // The lookups of unknown beacons go out and are not waited for.
  lastReportIds_.clear();
  lastReportIds_.reserve(taken);
  for (std::size_t i = 0; i < taken; ++i) lastReportIds_.push_back(beaconModels[i]->beaconID());
  startLookups(true);

  bool changed = false;
  const platform::Uptime reportedAt = now();
  for (std::size_t i = 0; i < taken; ++i) {
    const auto& snapshot = beaconModels[i];
    if (addOrUpdateBeacon(snapshot)) changed = true;
    const std::string& id = lastReportIds_[i];
    if (snapshot->rssi() < 0) lastHeardAt_.insert_or_assign(id, reportedAt);
    // Named now: the newest in the order of naming.
    auto [named, first] = lastNamedAt_.try_emplace(id);
    if (first) {
      named->second.order = namedOrder_.insert(namedOrder_.end(), id);
    } else {
      namedOrder_.splice(namedOrder_.end(), namedOrder_, named->second.order);
    }
    named->second.at = reportedAt;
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

void BeaconService::startLookups(bool inPass) {
  // An answer given at once, taken inside the loop below, leaves the refill to this loop.
  if (startingLookups_ || !signedIn() || callsUnderWay_->load() >= kMaxLookupsInFlight) return;
  startingLookups_ = true;
  struct Leave {
    bool& flag;
    ~Leave() { flag = false; }
  } leave{startingLookups_};
  const platform::Uptime current = now();
  // Whether the beacon needs a lookup: not answered, not under way, no lane beacon of a car
  // park held.
  const auto unknown = [&](const std::string& id) {
    return !_processedBeacons.count(id) && !lookupsInFlight_.count(id) && !laneByBeaconId_.count(id);
  };
  struct Waiting {
    platform::Uptime since;
    std::size_t index;
  };
  std::vector<Waiting> waiting;
  for (std::size_t i = 0; i < lastReportIds_.size(); ++i) {
    const std::string& id = lastReportIds_[i];
    if (!unknown(id)) continue;
    // A beacon starts waiting when first heard unknown; a failed lookup waits out its pause.
    const auto [wait, first] = lookupRetries_.try_emplace(id, LookupRetry{current, 0});
    if (current < wait->second.due) continue;
    waiting.push_back({wait->second.due, i});
  }
  std::stable_sort(waiting.begin(), waiting.end(), [](const Waiting& a, const Waiting& b) { return a.since < b.since; });
  for (const Waiting& w : waiting) {
    if (callsUnderWay_->load() >= kMaxLookupsInFlight) break;
    const std::string& id = lastReportIds_[w.index];
    // An answer taken meanwhile (one given at once) may have named this beacon's car park.
    if (!unknown(id)) continue;
    if (const auto place = placesInFlight_.find(placeOf(id));
        place != placesInFlight_.end() && current < place->second.since.adding(kPlaceWaitSeconds)) {
      continue;
    }
    lookUpCarPark(id, inPass);
  }
}

void BeaconService::laneStep() {
  if (auto lane = findCandidateLane()) {
    processLane(lane);
  } else {
    dropSilentLanes();
  }
}

void BeaconService::lookUpCarPark(const std::string& id, bool inPass) {
  DetailsRequest request;
  request.beaconID = id;
  request.carParkID = std::nullopt;
  lookupsInFlight_.insert(id);
  placesInFlight_.insert_or_assign(placeOf(id), PlaceLookup{id, now()});
  callsUnderWay_->fetch_add(1);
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
  // The call counts as under way until the parking service's side has ended it.
  auto ended = [calls = callsUnderWay_] { calls->fetch_sub(1); };
  lookups_->startDetailCall(request, [answer, weak = weak_from_this(), queue = workQueue_, epoch,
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
  }, std::move(ended));
  std::optional<DetailsResult> early;
  {
    std::lock_guard lock(answer->mutex);
    answer->returned = true;
    early = std::move(answer->early);
  }
  if (early) takeLookup(epoch, id, *early, inPass);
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
  if (const auto place = placesInFlight_.find(placeOf(id));
      place != placesInFlight_.end() && place->second.beaconId == id) {
    placesInFlight_.erase(place);
  }
  // Out of a pass, the beacons that wait take the place this lookup leaves.
  struct Refill {
    BeaconService& service;
    bool due;
    ~Refill() {
      if (due) service.startLookups(false);
    }
  } refill{*this, !inPass};
  // A beacon let go of while its lookup was under way: what the answer says is kept for
  // nothing in range.
  if (!inPass && !beaconsById_.count(id)) return;
  const ParkingLookups::DetailAnswer answer = ParkingLookups::readDetail(result);
  if (answer == ParkingLookups::DetailAnswer::Failed) {
    // Asked again at a report that names the beacon once the pause is over, the pause
    // doubling at each failure up to its bound.
    auto retry = lookupRetries_.try_emplace(id).first;
    retry->second.pause = retry->second.pause <= 0 ? kLookupRetryFirstSeconds
                                                   : std::min(2.0 * retry->second.pause, kLookupRetryMaxSeconds);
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
  HeldCarPark entry;
  entry.carPark = carPark;
  entry.carParkId = carPark->carParkId();
  entry.lanes = carPark->lanes();
  if (entry.lanes.empty()) return;
  const auto known = std::find_if(_carParks.begin(), _carParks.end(),
                                  [&](const HeldCarPark& p) { return p.carParkId == entry.carParkId; });
  if (known != _carParks.end()) {
    // A car park held: the answer of a beacon new to it (one swapped in, a lane added) says
    // what its lanes are now. The beacon keeps it in range.
    known->beaconIds.insert(id);
    if (refreshHeldCarPark(*known, entry.lanes) && !inPass && signedIn()) laneStep();
    return;
  }
  indexHeldCarPark(entry);
  entry.beaconIds.insert(id);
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
  std::unordered_set<std::string> gone;
  const platform::Uptime current = now();
  if (!nextForgetting_ || !(current < *nextForgetting_)) {
    nextForgetting_ = current.adding(60.0);
    const platform::Uptime heardSince = current.adding(-static_cast<double>(kForgetUnheardBeaconAfter));
    for (const std::string& id : namedOrder_) {
      if (!(lastNamedAt_.at(id).at < heardSince)) break;
      gone.insert(id);
    }
  }
  // Beyond the bound, the ones named longest ago.
  if (_beacons.size() - gone.size() > kMaximumBeacons) {
    std::size_t excess = _beacons.size() - gone.size() - kMaximumBeacons;
    for (auto it = namedOrder_.begin(); it != namedOrder_.end() && excess > 0; ++it) {
      if (gone.insert(*it).second) --excess;
    }
  }
  if (gone.empty()) return false;
  return letGoOfBeacons(gone);
}

bool BeaconService::letGoOfBeacons(const std::unordered_set<std::string>& gone) {
  const std::size_t before = _beacons.size();
  std::erase_if(_beacons, [&](const std::shared_ptr<BeaconModel>& b) { return gone.count(b->beaconID()) > 0; });
  for (const std::string& id : gone) {
    beaconsById_.erase(id);
    if (auto named = lastNamedAt_.find(id); named != lastNamedAt_.end()) {
      namedOrder_.erase(named->second.order);
      lastNamedAt_.erase(named);
    }
    lastHeardAt_.erase(id);
    _processedBeacons.erase(id);
    lookupRetries_.erase(id);
  }
  dropCarParksOutOfRange();
  return _beacons.size() != before;
}

void BeaconService::dropCarParksOutOfRange() {
  const auto outOfRange = [&](const HeldCarPark& held) {
    return std::none_of(held.beaconIds.begin(), held.beaconIds.end(),
                        [&](const std::string& id) { return beaconsById_.count(id) > 0; });
  };
  if (std::none_of(_carParks.begin(), _carParks.end(), outOfRange)) return;
  std::unordered_set<const LaneModel*> gone;
  for (const auto& held : _carParks) {
    if (!outOfRange(held)) continue;
    if (logsDetail()) {
      platform::Log::debug(kLogCategory, "Car park {} ({}) is out of range: let go of", held.carPark->carParkName(),
                           held.carParkId);
    }
    for (const auto& lane : held.lanes) gone.insert(lane.get());
  }
  std::erase_if(_carParks, outOfRange);
  indexLaneBeacons();
  // Its lanes leave the lanes of interest and the closest lane, told as a lane that no longer
  // ranks is told.
  const auto isGone = [&](const std::shared_ptr<LaneModel>& l) { return l && gone.count(l.get()) > 0; };
  const std::shared_ptr<LaneModel> closest = getClosestLane();
  const bool closestGone = isGone(closest);
  const std::size_t lanesBefore = _lanes.size();
  const std::size_t laneBeaconsBefore = _laneBeacons.size();
  std::erase_if(_lanes, isGone);
  std::erase_if(_laneBeacons, isGone);
  if (closestGone) {
    std::lock_guard lock(mutex_);
    _closestLane.reset();
  }
  if (_lanes.size() != lanesBefore) notify([&](BeaconServiceDelegate& d) { d.lanesChanged(_lanes); });
  if (closestGone) notify([&](BeaconServiceDelegate& d) { d.closestLaneChanged(nullptr); });
  if (_laneBeacons.size() != laneBeaconsBefore) {
    notify([&](BeaconServiceDelegate& d) { d.laneBeaconsChanged(_laneBeacons); });
  }
}

void BeaconService::indexLaneBeacons() {
  laneByBeaconId_.clear();
  for (const auto& held : _carParks) {
    for (const auto& lane : held.lanes) {
      for (const auto& laneBeacon : lane->laneBeacons()) laneByBeaconId_.emplace(laneBeacon->beaconId(), lane);
    }
  }
}

void BeaconService::indexHeldCarPark(HeldCarPark& held) {
  held.laneIds.clear();
  for (const auto& lane : held.lanes) {
    if (const auto id = lane->laneId()) held.laneIds.insert(*id);
    for (const auto& laneBeacon : lane->laneBeacons()) held.beaconIds.insert(laneBeacon->beaconId());
  }
  held.acceptableTypes.reset();
  held.acceptable.clear();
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
