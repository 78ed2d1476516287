/*
 * Implements CarParkModel's accessors. Each getter returns a copy of its field, and each setter
 * replaces it, under the object's one mutex via readLocked and writeLocked, so a reader never sees
 * a half-written string. The lane list alone carries ownership work: setLanes stores each lane's
 * inner owner, while lanes() passes each stored lane through LaneModel::handOut with this car
 * park.
 */
#include "parking/carpark_api/CarParkModel.h"

#include "parking/carpark_api/LaneModel.h"
#include "parking/carpark_api/LockedField.h"

namespace velmora {

using detail::readLocked;
using detail::writeLocked;

// Token is private, so create() is the only way in, and every car park is owned by a shared_ptr,
// which shared_from_this in lanes() needs.
std::shared_ptr<CarParkModel> CarParkModel::create() { return std::make_shared<CarParkModel>(Token{}); }

std::string CarParkModel::result() const { return readLocked(mutex_, result_); }
void CarParkModel::setResult(std::string v) { writeLocked(mutex_, result_, std::move(v)); }
std::string CarParkModel::message() const { return readLocked(mutex_, message_); }
void CarParkModel::setMessage(std::string v) { writeLocked(mutex_, message_, std::move(v)); }
std::int64_t CarParkModel::carParkId() const { return readLocked(mutex_, carParkId_); }
void CarParkModel::setCarParkId(std::int64_t v) { writeLocked(mutex_, carParkId_, v); }
std::string CarParkModel::carParkName() const { return readLocked(mutex_, carParkName_); }
void CarParkModel::setCarParkName(std::string v) { writeLocked(mutex_, carParkName_, std::move(v)); }
std::int64_t CarParkModel::availableSpaces() const { return readLocked(mutex_, availableSpaces_); }
void CarParkModel::setAvailableSpaces(std::int64_t v) { writeLocked(mutex_, availableSpaces_, v); }
bool CarParkModel::homeCarPark() const { return readLocked(mutex_, homeCarPark_); }
void CarParkModel::setHomeCarPark(bool v) { writeLocked(mutex_, homeCarPark_, v); }

// The list is copied under the lock, so handOut runs after the mutex is released.
std::vector<std::shared_ptr<LaneModel>> CarParkModel::lanes() const {
  const auto own = readLocked(mutex_, lanes_);
  const auto self = shared_from_this();
  std::vector<std::shared_ptr<LaneModel>> out;
  out.reserve(own.size());
  for (const auto& lane : own) out.push_back(LaneModel::handOut(lane, self));
  return out;
}

void CarParkModel::setLanes(const std::vector<std::shared_ptr<LaneModel>>& v) {
  std::vector<std::shared_ptr<LaneModel>> own;
  own.reserve(v.size());
  // shared_from_this() reaches the lane's inner owner, never a pointer handed out (which
  // holds car parks, this one among them, and would hold them from inside this car park).
  for (const auto& lane : v) {
    if (lane) own.push_back(lane->shared_from_this());
  }
  writeLocked(mutex_, lanes_, std::move(own));
}

}  // namespace velmora
