#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "parking/service/LaneResult.h"

namespace velmora {

class CarParkModel;
class LaneBeaconModel;

// One lane of a car park in memory: the lane's values from the parking service, its lane
// beacons, the live signal strength and closest flag that lane detection writes, and the
// car park it belongs to.
//
// A reference object made by create(). Every field sits behind the object's own lock.
//
// Ownership: who holds what.
//  - A lane owns its lane beacons; a car park owns its lanes.
//  - A lane keeps its car park for as long as the host holds it: every lane pointer handed out
//    (by create(), by CarParkModel::lanes(), by lane detection, which takes its lanes from
//    lanes()) owns the car park linked with setCarPark, so carPark() keeps returning it after
//    every other holder has let go. A lane pointer taken from CarParkModel::lanes() also owns
//    the car park that handed it out.
//  - The link inside the lane object does not own the car park; the pointers handed out do.
//    So a car park that lists a lane linked back to it makes no cycle: once the last lane
//    pointer and the last car-park pointer are gone, both are freed.
//  - Each pointer handed out is an owner of its own: pointers from two calls point to the same
//    lane object (get() is equal). shared_from_this() answers the lane's inner owner, which
//    owns no car park: keep the pointer you were given, not one remade from the object.
class LaneModel : public std::enable_shared_from_this<LaneModel> {
  struct Token {
    explicit Token() = default;
  };

 public:
  // Fallbacks of the threshold getters when the lane record gave no value.
  static constexpr std::int64_t kDefaultMinRSSI = 0;
  static constexpr std::int64_t kDefaultMinDetectionSecs = 5;
  static constexpr std::int64_t kDefaultRetrySecs = 3;

  explicit LaneModel(Token) {}
  ~LaneModel();
  LaneModel(const LaneModel&) = delete;
  LaneModel& operator=(const LaneModel&) = delete;

  // A lane with laneId present as 0, every other optional value nil, empty names, no lane
  // beacons, rssi 0, no car park and closest false.
  static std::shared_ptr<LaneModel> create();

  std::optional<std::int64_t> laneId() const;
  void setLaneId(std::optional<std::int64_t> v);
  std::optional<std::int64_t> laneType() const;
  void setLaneType(std::optional<std::int64_t> v);
  std::optional<std::int64_t> laneGroupId() const;
  void setLaneGroupId(std::optional<std::int64_t> v);
  std::optional<std::int64_t> laneGroupDelay() const;
  void setLaneGroupDelay(std::optional<std::int64_t> v);
  std::optional<std::int64_t> detectionType() const;
  void setDetectionType(std::optional<std::int64_t> v);
  // The raw thresholds; lane detection reads them through the get... fallbacks below.
  std::optional<std::int64_t> minRSSI() const;
  void setMinRSSI(std::optional<std::int64_t> v);
  std::optional<std::int64_t> minDetectionSecs() const;
  void setMinDetectionSecs(std::optional<std::int64_t> v);
  std::optional<std::int64_t> maxDetectionSecs() const;
  void setMaxDetectionSecs(std::optional<std::int64_t> v);
  std::optional<std::int64_t> retrySecs() const;
  void setRetrySecs(std::optional<std::int64_t> v);
  std::optional<std::int64_t> sortOrder() const;
  void setSortOrder(std::optional<std::int64_t> v);
  std::string name() const;
  void setName(std::string v);
  std::string shortName() const;
  void setShortName(std::string v);
  std::optional<std::int64_t> beaconSensitivity() const;
  void setBeaconSensitivity(std::optional<std::int64_t> v);
  std::optional<std::int64_t> laneSensitivity() const;
  void setLaneSensitivity(std::optional<std::int64_t> v);
  std::vector<std::shared_ptr<LaneBeaconModel>> laneBeacons() const;
  void setLaneBeacons(std::vector<std::shared_ptr<LaneBeaconModel>> v);
  // The lane's current signal strength in dBm.
  std::int64_t rssi() const;
  void setRssi(std::int64_t v);
  // The car park this lane belongs to, or nullptr. Every lane pointer handed out keeps it
  // alive (see the class comment); linking another car park lets the old one go.
  std::shared_ptr<CarParkModel> carPark() const;
  void setCarPark(const std::shared_ptr<CarParkModel>& v);
  bool closest() const;
  void setClosest(bool v);

  // minRSSI, or 0 when nil. A present value is returned unchanged, 0 included.
  std::int64_t getMinRSSI() const;
  // minDetectionSecs, or 5 when nil.
  std::int64_t getMinDetectionSecs() const;
  // maxDetectionSecs, or else what getMinDetectionSecs() returns.
  std::int64_t getMaxDetectionSecs() const;
  // retrySecs, or 3 when nil.
  std::int64_t getRetrySecs() const;

 private:
  friend class CarParkModel;
  // What the lane pointers handed out hold besides the lane: the linked car park. One per lane
  // while any such pointer lives; the lane refers to it weakly.
  struct CarParkKeeper {
    std::shared_ptr<CarParkModel> carPark;
  };
  // A pointer to the lane (whose own owner is inner) that also holds the linked car park, and
  // alsoKeep when given.
  static std::shared_ptr<LaneModel> handOut(std::shared_ptr<LaneModel> inner,
                                            std::shared_ptr<const CarParkModel> alsoKeep = nullptr);

  mutable std::mutex mutex_;
  std::optional<std::int64_t> laneId_ = 0;
  std::optional<std::int64_t> laneType_;
  std::optional<std::int64_t> laneGroupId_;
  std::optional<std::int64_t> laneGroupDelay_;
  std::optional<std::int64_t> detectionType_;
  std::optional<std::int64_t> minRSSI_;
  std::optional<std::int64_t> minDetectionSecs_;
  std::optional<std::int64_t> maxDetectionSecs_;
  std::optional<std::int64_t> retrySecs_;
  std::optional<std::int64_t> sortOrder_;
  std::string name_;
  std::string shortName_;
  std::optional<std::int64_t> beaconSensitivity_;
  std::optional<std::int64_t> laneSensitivity_;
  std::vector<std::shared_ptr<LaneBeaconModel>> laneBeacons_;
  std::int64_t rssi_ = 0;
  std::weak_ptr<CarParkModel> carPark_;
  std::weak_ptr<CarParkKeeper> keeper_;
  bool closest_ = false;
};

// A new lane model from a lane record: the non-optional values arrive as present values (a 0
// stays a present 0, so the model's fallbacks do not apply to it), the optional ones as they
// are, and one new lane-beacon model per lane beacon, in order. No car park is linked.
std::shared_ptr<LaneModel> toModel(const LaneResult& laneResult);

}  // namespace velmora
