#pragma once

#include <cstdint>

namespace velmora::kestrine {

// The distance in metres that a signal strength stands for, from the power a beacon
// measures at one metre: 10 ^ ((rssi - measuredPower) / -20), the quotient taken in single
// precision and the power in double, the result a float.
//
// Every step is rounded to its own type as written, whatever the processor keeps in its
// registers: on a 32-bit x86 build whose floating point runs on the x87 unit, a quotient
// kept at extended precision reaches the power unrounded and about half of all pairs of
// values give a float one step off. This file needs only the C++ library, so a test can
// build it under that unit's arithmetic on any x86 machine.
float distanceFromSignal(std::int64_t rssi, std::int64_t measuredPowerAt1Meter);

}  // namespace velmora::kestrine
