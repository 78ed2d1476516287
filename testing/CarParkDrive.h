#pragma once

// The seeded car-park drive of the installed simulation, under the names the tree's tests use.
#include "parking/sim/SimCarParkDrive.h"

namespace velmora::testing {

using CarParkDrive = velmora::SimCarParkDrive;
using DriveNoise = velmora::SimDriveNoise;

}  // namespace velmora::testing
