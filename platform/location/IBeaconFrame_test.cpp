/*
 * Checks that IBeaconFrame::parse reads the UUID, the big-endian major and minor and the signed
 * measured power from a 25-byte manufacturer payload, ignores trailing bytes, and returns nullopt
 * for every payload that fails one of its checks.
 */
#include "platform/location/IBeaconFrame.h"

#include <gtest/gtest.h>

namespace velmora::platform::location {
namespace {

const Uuid kUuid = *Uuid::parse("E2C56DB5-DFFB-48D2-B060-D0F5A71096E0");

// Builds a payload of exactly 25 bytes (4 header bytes, 16 UUID bytes, 5 trailing bytes), the
// shortest one parse accepts, so removing one byte makes it too short.
Bytes frame(std::uint8_t companyLow, std::uint8_t companyHigh, std::uint8_t type, std::uint8_t length) {
  Bytes m{companyLow, companyHigh, type, length};
  m.insert(m.end(), kUuid.bytes().begin(), kUuid.bytes().end());
  // Major 0xAB,0xCD reads as 0xABCD, minor 0x00,0x07 as 7, and 0xC5 (197) taken as a signed byte
  // gives 197 - 256 = -59 dBm.
  m.insert(m.end(), {0xAB, 0xCD, 0x00, 0x07, 0xC5});
  return m;
}

TEST(IBeaconFrame, ReadsIdentityAndSignedMeasuredPower) {
  const auto parsed = IBeaconFrame::parse({.manufacturerData = frame(0x4C, 0x00, 0x02, 0x15)});
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->proximityUUID, kUuid);
  EXPECT_EQ(parsed->major, 0xABCD) << "big-endian, unlike the company identifier";
  EXPECT_EQ(parsed->minor, 7);
  EXPECT_EQ(parsed->measuredPower, -59);

  // A 26-byte payload must give a frame equal to the 25-byte one, which relies on the defaulted
  // operator== comparing every field.
  Bytes longer = frame(0x4C, 0x00, 0x02, 0x15);
  longer.push_back(0x00);
  EXPECT_EQ(IBeaconFrame::parse({.manufacturerData = longer}), parsed) << "a trailing byte is ignored";
}

TEST(IBeaconFrame, OtherFramesCarryNone) {
  Bytes shortFrame = frame(0x4C, 0x00, 0x02, 0x15);
  // Drops the measured-power byte, leaving 24 bytes, one under the minimum.
  shortFrame.pop_back();
  const struct {
    const char* name;
    std::optional<Bytes> data;
  } cases[] = {
      {"no manufacturer data", std::nullopt},
      {"empty", Bytes{}},
      {"company bytes in the wrong order", frame(0x00, 0x4C, 0x02, 0x15)},
      {"another maker", frame(0x59, 0x00, 0x02, 0x15)},
      {"another type of the same company", frame(0x4C, 0x00, 0x10, 0x15)},
      {"another length", frame(0x4C, 0x00, 0x02, 0x14)},
      {"one byte short", shortFrame},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(IBeaconFrame::parse({.manufacturerData = c.data}));
  }
  bluetooth::AdvertisementData eddystone;
  // A well-formed frame placed in service data instead of manufacturer data must still be
  // rejected.
  eddystone.serviceData.emplace_back(bluetooth::BluetoothUUID::from16(0xFEAA), frame(0x4C, 0x00, 0x02, 0x15));
  EXPECT_FALSE(IBeaconFrame::parse(eddystone)) << "only manufacturer data carries the frame";
}

}  // namespace
}  // namespace velmora::platform::location
