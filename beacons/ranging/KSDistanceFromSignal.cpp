#include "beacons/ranging/KSDistanceFromSignal.h"

#include <cmath>

namespace velmora::kestrine {

float distanceFromSignal(std::int64_t rssi, std::int64_t measuredPowerAt1Meter) {
  // A volatile float is stored to memory as a float: the store rounds it, on every unit.
  volatile float exponent = (static_cast<float>(rssi) - static_cast<float>(measuredPowerAt1Meter)) / -20.0f;
  volatile float distance = static_cast<float>(std::pow(10.0, static_cast<double>(exponent)));
  return distance;
}

}  // namespace velmora::kestrine
