#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "examples/carpark_drive/GateRule.h"

namespace carparkdrive {

// A drive drawn as an SVG picture, for an operator tuning a lane's minimum RSSI: each
// lane's signal over virtual time as the gate rule saw it (its readings as dots, its mean
// as a line) with the lane's minimum, the closest lane lane detection named, the lane the
// gate rule held as leading, the gate decisions and the car-park changes. Fed by the
// program as the drive goes, on its thread; written once at the end.
class DrivePlot {
 public:
  void look(double t, const std::vector<GateRule::LaneSignal>& lanes, std::optional<std::int64_t> leader);
  void closestLane(double t, std::optional<std::int64_t> laneId);
  void carPark(double t, std::int64_t id, const std::string& name);
  void gate(double t, const std::string& what, std::int64_t laneId, const std::string& result);

  // The whole picture as SVG text.
  std::string svg() const;

 private:
  struct Point {
    double t;
    std::optional<double> reading, signal;
  };
  struct Lane {
    std::int64_t type = 0;
    std::int64_t minRSSI = 0;
    std::vector<Point> points;
  };
  struct Mark {
    double t;
    std::string text;
  };
  std::map<std::int64_t, Lane> lanes_;
  std::vector<std::pair<double, std::optional<std::int64_t>>> closest_, leader_;
  std::vector<Mark> carParks_, gates_;
  double end_ = 0;
};

}  // namespace carparkdrive
