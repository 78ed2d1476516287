#pragma once

#include "platform/dispatch/Timeline.h"

namespace velmora::platform::sim {

// The clock work of a simulation: its items run on the simulation's own serial queue at
// their virtual time (see dispatch/Timeline.h).
using SimTimeline = dispatch::Timeline;

}  // namespace velmora::platform::sim
