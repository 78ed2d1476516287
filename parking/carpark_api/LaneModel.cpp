/*
 * Builds lane models and hands out lane pointers whose owner is a LaneHandle, made with the
 * shared_ptr aliasing constructor. That handle owns the lane, one shared keeper of the linked car
 * park and, when given, the car park that handed the pointer out. Every field accessor reads or
 * writes one field under the lane's mutex through readLocked or writeLocked. setCarPark changes
 * both the weak link and the keeper, so every live handed-out pointer then owns the new car park.
 * toModel copies a LaneResult into a new lane with one beacon model per record beacon, and the
 * threshold getters fill nil values with the class defaults.
 */
#include "parking/carpark_api/LaneModel.h"

#include "parking/carpark_api/CarParkModel.h"
#include "parking/carpark_api/LaneBeaconModel.h"
#include "parking/carpark_api/LockedField.h"

namespace velmora {

using detail::readLocked;
using detail::writeLocked;

namespace {

// The owner behind a lane pointer handed out: the lane, the keeper of its linked car park and,
// for a pointer from CarParkModel::lanes(), the car park that handed it out.
struct LaneHandle {
  std::shared_ptr<LaneModel> lane;
  // Held as void because CarParkKeeper is private to LaneModel and cannot be named here; the
  // shared_ptr still destroys it as a CarParkKeeper.
  std::shared_ptr<void> keeper;
  std::shared_ptr<const CarParkModel> alsoKeep;
};

}  // namespace

// The inner owner from make_shared goes straight into handOut, so callers only ever get a
// handed-out pointer; carPark_ is still empty, so the new keeper holds nullptr.
std::shared_ptr<LaneModel> LaneModel::create() { return handOut(std::make_shared<LaneModel>(Token{})); }

LaneModel::~LaneModel() = default;

// While any handed-out pointer still holds the keeper, it is reused; otherwise a new one is made
// from the current weak link. For example, two calls while the first pointer lives share one
// keeper, so a later setCarPark changes what both of them own.
std::shared_ptr<LaneModel> LaneModel::handOut(std::shared_ptr<LaneModel> inner,
                                              std::shared_ptr<const CarParkModel> alsoKeep) {
  std::shared_ptr<CarParkKeeper> keeper;
  {
    // keeper_ is read, tested and replaced as one step; without the lock, two concurrent handOuts
    // could each make a keeper, and setCarPark would update only the one stored in keeper_.
    std::lock_guard lock(inner->mutex_);
    keeper = inner->keeper_.lock();
    if (!keeper) {
      // If the linked car park has already gone, lock() yields nullptr and the keeper holds
      // nothing, so carPark() returns nullptr.
      keeper = std::make_shared<CarParkKeeper>(CarParkKeeper{inner->carPark_.lock()});
      inner->keeper_ = keeper;
    }
  }
  // Taken before inner is moved into the handle, since inner is empty afterwards.
  LaneModel* raw = inner.get();
  auto handle = std::make_shared<LaneHandle>(LaneHandle{std::move(inner), std::move(keeper), std::move(alsoKeep)});
  // The result points at the lane but shares the handle's use count: the lane, keeper and alsoKeep
  // are released together when the last copy goes. Every call yields the same get().
  return std::shared_ptr<LaneModel>(std::move(handle), raw);
}

using OptInt = std::optional<std::int64_t>;

// Each accessor locks only for its own field, so two reads in a row can see a write made between
// them.
OptInt LaneModel::laneId() const { return readLocked(mutex_, laneId_); }
void LaneModel::setLaneId(OptInt v) { writeLocked(mutex_, laneId_, v); }
OptInt LaneModel::laneType() const { return readLocked(mutex_, laneType_); }
void LaneModel::setLaneType(OptInt v) { writeLocked(mutex_, laneType_, v); }
OptInt LaneModel::laneGroupId() const { return readLocked(mutex_, laneGroupId_); }
void LaneModel::setLaneGroupId(OptInt v) { writeLocked(mutex_, laneGroupId_, v); }
OptInt LaneModel::laneGroupDelay() const { return readLocked(mutex_, laneGroupDelay_); }
void LaneModel::setLaneGroupDelay(OptInt v) { writeLocked(mutex_, laneGroupDelay_, v); }
OptInt LaneModel::detectionType() const { return readLocked(mutex_, detectionType_); }
void LaneModel::setDetectionType(OptInt v) { writeLocked(mutex_, detectionType_, v); }
OptInt LaneModel::minRSSI() const { return readLocked(mutex_, minRSSI_); }
void LaneModel::setMinRSSI(OptInt v) { writeLocked(mutex_, minRSSI_, v); }
OptInt LaneModel::minDetectionSecs() const { return readLocked(mutex_, minDetectionSecs_); }
void LaneModel::setMinDetectionSecs(OptInt v) { writeLocked(mutex_, minDetectionSecs_, v); }
OptInt LaneModel::maxDetectionSecs() const { return readLocked(mutex_, maxDetectionSecs_); }
void LaneModel::setMaxDetectionSecs(OptInt v) { writeLocked(mutex_, maxDetectionSecs_, v); }
OptInt LaneModel::retrySecs() const { return readLocked(mutex_, retrySecs_); }
void LaneModel::setRetrySecs(OptInt v) { writeLocked(mutex_, retrySecs_, v); }
OptInt LaneModel::sortOrder() const { return readLocked(mutex_, sortOrder_); }
void LaneModel::setSortOrder(OptInt v) { writeLocked(mutex_, sortOrder_, v); }
std::string LaneModel::name() const { return readLocked(mutex_, name_); }
void LaneModel::setName(std::string v) { writeLocked(mutex_, name_, std::move(v)); }
std::string LaneModel::shortName() const { return readLocked(mutex_, shortName_); }
void LaneModel::setShortName(std::string v) { writeLocked(mutex_, shortName_, std::move(v)); }
OptInt LaneModel::beaconSensitivity() const { return readLocked(mutex_, beaconSensitivity_); }
void LaneModel::setBeaconSensitivity(OptInt v) { writeLocked(mutex_, beaconSensitivity_, v); }
OptInt LaneModel::laneSensitivity() const { return readLocked(mutex_, laneSensitivity_); }
void LaneModel::setLaneSensitivity(OptInt v) { writeLocked(mutex_, laneSensitivity_, v); }
// Returns a copy of the vector; the beacon objects themselves stay shared with the lane.
std::vector<std::shared_ptr<LaneBeaconModel>> LaneModel::laneBeacons() const {
  return readLocked(mutex_, laneBeacons_);
}
void LaneModel::setLaneBeacons(std::vector<std::shared_ptr<LaneBeaconModel>> v) {
  writeLocked(mutex_, laneBeacons_, std::move(v));
}
std::int64_t LaneModel::rssi() const { return readLocked(mutex_, rssi_); }
void LaneModel::setRssi(std::int64_t v) { writeLocked(mutex_, rssi_, v); }
// The weak link is only non-null while someone owns the car park, and live handed-out pointers do
// so through the keeper.
std::shared_ptr<CarParkModel> LaneModel::carPark() const { return readLocked(mutex_, carPark_).lock(); }
void LaneModel::setCarPark(const std::shared_ptr<CarParkModel>& v) {
  // previous starts as the new car park so the swap puts it into the keeper and moves the old one
  // out. With no live keeper, previous just drops its extra reference to v.
  std::shared_ptr<CarParkModel> previous = v;
  {
    std::lock_guard lock(mutex_);
    carPark_ = v;
    if (auto keeper = keeper_.lock()) keeper->carPark.swap(previous);
  }
  // The car park linked before may go here, never under the lane's lock: it owns lanes.
}
bool LaneModel::closest() const { return readLocked(mutex_, closest_); }
void LaneModel::setClosest(bool v) { writeLocked(mutex_, closest_, v); }

std::int64_t LaneModel::getMinRSSI() const { return minRSSI().value_or(kDefaultMinRSSI); }

std::int64_t LaneModel::getMinDetectionSecs() const {
  return minDetectionSecs().value_or(kDefaultMinDetectionSecs);
}

// Both nil gives 5; min 8 with max nil gives 8.
std::int64_t LaneModel::getMaxDetectionSecs() const {
  if (auto v = maxDetectionSecs()) return *v;
  return getMinDetectionSecs();
}

std::int64_t LaneModel::getRetrySecs() const { return retrySecs().value_or(kDefaultRetrySecs); }

// Each setter locks on its own, but no other thread can hold the lane yet, so none can see it half
// filled.
std::shared_ptr<LaneModel> toModel(const LaneResult& laneResult) {
  auto lane = LaneModel::create();
  lane->setLaneId(laneResult.laneId);
  lane->setLaneType(laneResult.laneType);
  lane->setDetectionType(laneResult.detectionType);
  lane->setMinRSSI(laneResult.minRSSI);
  lane->setMinDetectionSecs(laneResult.minDetectionSecs);
  lane->setMaxDetectionSecs(laneResult.maxDetectionSecs);
  lane->setSortOrder(laneResult.sortOrder);
  lane->setBeaconSensitivity(laneResult.beaconSensitivity);
  lane->setLaneSensitivity(laneResult.laneSensitivity);
  lane->setLaneGroupId(laneResult.laneGroupId);
  lane->setLaneGroupDelay(laneResult.laneGroupDelay);
  lane->setRetrySecs(laneResult.retrySecs);
  lane->setName(laneResult.name);
  lane->setShortName(laneResult.shortName);
  std::vector<std::shared_ptr<LaneBeaconModel>> beacons;
  beacons.reserve(laneResult.laneBeacons.size());
  // toModel on each lane-beacon record, keeping the record's order.
  for (const auto& b : laneResult.laneBeacons) beacons.push_back(toModel(b));
  lane->setLaneBeacons(std::move(beacons));
  return lane;
}

}  // namespace velmora
