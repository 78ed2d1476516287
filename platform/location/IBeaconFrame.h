#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>

#include "platform/bluetooth/AdvertisementData.h"
#include "platform/core/Uuid.h"

namespace velmora::platform::location {

// The identity and calibration an iBeacon advertises: manufacturer data of company 0x004C
// (4C 00, least significant byte first), type 0x02, length 0x15, then the proximity UUID,
// major and minor (big-endian) and the measured power at 1 m (signed dBm).
struct IBeaconFrame {
  Uuid proximityUUID;
  std::uint16_t major = 0;
  std::uint16_t minor = 0;
  int measuredPower = 0;

  // The frame an advertisement carries, or nullopt when it carries none (other makers,
  // other types, a payload too short). Bytes after the 21 of the frame are ignored.
  static std::optional<IBeaconFrame> parse(const bluetooth::AdvertisementData& advertisement) {
    if (!advertisement.manufacturerData) return std::nullopt;
    const Bytes& m = *advertisement.manufacturerData;
    if (m.size() < 25 || m[0] != 0x4C || m[1] != 0x00 || m[2] != 0x02 || m[3] != 0x15) return std::nullopt;
    Uuid::Bytes uuid{};
    std::copy(m.begin() + 4, m.begin() + 20, uuid.begin());
    IBeaconFrame frame;
    frame.proximityUUID = Uuid(uuid);
    frame.major = static_cast<std::uint16_t>(m[20] << 8 | m[21]);
    frame.minor = static_cast<std::uint16_t>(m[22] << 8 | m[23]);
    frame.measuredPower = static_cast<std::int8_t>(m[24]);
    return frame;
  }

  friend bool operator==(const IBeaconFrame&, const IBeaconFrame&) = default;
};

}  // namespace velmora::platform::location
