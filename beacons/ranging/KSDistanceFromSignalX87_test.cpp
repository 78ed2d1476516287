// Built with the x87 unit's arithmetic (-mfpmath=387), as a 32-bit x86 build computes: the
// distance must come out as on every other machine.
#include "beacons/ranging/KSDistanceFromSignal.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>

namespace velmora::kestrine {
namespace {

// The formula with nothing forcing the quotient to a float: under excess precision the
// compiler keeps it in an extended register.
float unroundedDistance(std::int64_t rssi, std::int64_t measuredPower) {
  const float exponent = (static_cast<float>(rssi) - static_cast<float>(measuredPower)) / -20.0f;
  return static_cast<float>(std::pow(10.0, static_cast<double>(exponent)));
}

struct Pair {
  std::int64_t rssi, measuredPower;
  std::uint32_t bits;  // the float's bits on a 64-bit build
};

// Pairs whose unrounded quotient gives another float.
constexpr Pair kPairs[] = {
    {-65, -59, 0x3fff64c2},   // 1.9952624 m
    {-100, -94, 0x3fff64c2}, {-94, -53, 0x42e06757}, {-87, -63, 0x417d953b}, {-80, -31, 0x438ceb4e},
    {-72, -60, 0x407ec9e2},  {-64, -88, 0x3d813855}, {-56, -29, 0x41b31903}, {-47, -95, 0x3b8273a5},
    {-39, -56, 0x3e10a4d2},  {-31, -10, 0x413385df}, {-15, -64, 0x3b6887cd}, {-8, -40, 0x3ccdc613},
};

TEST(RangerDistanceX87, TheQuotientIsRoundedToAFloatBeforeThePower) {
  int unroundedDiffers = 0;
  for (const auto& p : kPairs) {
    EXPECT_EQ(std::bit_cast<std::uint32_t>(distanceFromSignal(p.rssi, p.measuredPower)), p.bits)
        << p.rssi << " " << p.measuredPower;
    unroundedDiffers += std::bit_cast<std::uint32_t>(unroundedDistance(p.rssi, p.measuredPower)) != p.bits;
  }
  // Otherwise this build keeps no excess precision and shows nothing.
  if (unroundedDiffers == 0) GTEST_SKIP() << "this compiler keeps no excess precision here";
}

// Every pair of rssi -100...0 dBm and measured power -100...-1 dBm, as the 64-bit build
// gives them: the digest of their bits.
TEST(RangerDistanceX87, EveryPairGivesThe64BitFloat) {
  std::uint64_t digest = 1469598103934665603ull;  // FNV-1a over the floats' bytes, low byte first
  for (std::int64_t rssi = -100; rssi <= 0; ++rssi) {
    for (std::int64_t measuredPower = -100; measuredPower < 0; ++measuredPower) {
      const auto bits = std::bit_cast<std::uint32_t>(distanceFromSignal(rssi, measuredPower));
      for (int i = 0; i < 4; ++i) {
        digest ^= (bits >> (8 * i)) & 0xff;
        digest *= 1099511628211ull;
      }
    }
  }
  EXPECT_EQ(digest, 0x484fb36e37d388eeull);
}

}  // namespace
}  // namespace velmora::kestrine
