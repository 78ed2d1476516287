/*
 * Checks Uuid against its text form. parse accepts either case, while string and canonical give
 * upper case. Malformed lengths, characters and separators are refused. Random values carry the
 * version and variant marks and round-trip through parse, and ordering agrees with both byte order
 * and text order.
 */
#include "platform/core/Uuid.h"

#include <gtest/gtest.h>

#include <set>

namespace velmora::platform {
namespace {

TEST(UuidTest, TextIsCanonicalUpperCase) {
  auto u = Uuid::parse("e2c56db5-dffb-48d2-b060-d0f5a71096e0");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->string(), "E2C56DB5-DFFB-48D2-B060-D0F5A71096E0");
  // canonical accepts mixed case within a single UUID.
  EXPECT_EQ(Uuid::canonical("E2C56DB5-dffb-48D2-B060-d0f5a71096E0"), "E2C56DB5-DFFB-48D2-B060-D0F5A71096E0");
  EXPECT_EQ(Uuid().string(), "00000000-0000-0000-0000-000000000000");
}

TEST(UuidTest, RejectsMalformedText) {
  // Covers empty text, missing dashes, one digit short, a trailing extra, a non-hex digit, a wrong
  // separator, and braces; the braced text is 37 characters long, so it fails on length alone.
  const char* cases[] = {"", "E2C56DB5DFFB48D2B060D0F5A71096E0", "E2C56DB5-DFFB-48D2-B060-D0F5A71096E",
                         "E2C56DB5-DFFB-48D2-B060-D0F5A71096E0-", "G2C56DB5-DFFB-48D2-B060-D0F5A71096E0",
                         "E2C56DB5+DFFB-48D2-B060-D0F5A71096E0", "{E2C56DB5-DFFB-48D2-B060-D0F5A71096E}"};
  for (const char* c : cases) EXPECT_FALSE(Uuid::parse(c)) << c;
}

TEST(UuidTest, RandomIsVersion4AndUnique) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const Uuid u = Uuid::random();
    const std::string s = u.string();
    EXPECT_EQ(s[14], '4');
    EXPECT_TRUE(s[19] == '8' || s[19] == '9' || s[19] == 'A' || s[19] == 'B');
    EXPECT_EQ(Uuid::parse(s), u);
    seen.insert(s);
  }
  // Any repeated value from the random source would leave the set smaller than 1000.
  EXPECT_EQ(seen.size(), 1000u);
}

// Ordered maps and the text form must agree: a Uuid sorts as its bytes (and its text) do,
// whichever byte differs and whatever its high bit.
TEST(UuidTest, OrdersAsItsBytesAndText) {
  // Neighbours differ across a byte's high bit (7F then 80) and across the boundary between the
  // two 8-byte halves, which is where a signed or wrongly ordered word comparison would show.
  const char* sorted[] = {
      "00000000-0000-0000-0000-000000000000", "00000000-0000-0000-0000-000000000001",
      "00000000-0000-0000-0000-00000000007F", "00000000-0000-0000-0000-000000000080",
      "00000000-0000-0000-00FF-FFFFFFFFFFFF", "00000000-0000-0001-0000-000000000000",
      "00000000-0000-0080-0000-000000000000", "00000000-0000-00FF-0000-000000000000",
      "7FFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF", "80000000-0000-0000-0000-000000000000",
      "E2C56DB5-DFFB-48D2-B060-D0F5A71096E0", "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF",
  };
  for (std::size_t i = 0; i < std::size(sorted); ++i) {
    for (std::size_t j = 0; j < std::size(sorted); ++j) {
      const auto a = *Uuid::parse(sorted[i]), b = *Uuid::parse(sorted[j]);
      EXPECT_EQ(a < b, i < j) << sorted[i] << " vs " << sorted[j];
      EXPECT_EQ(a == b, i == j) << sorted[i] << " vs " << sorted[j];
      EXPECT_EQ((a <=> b) == 0, a.bytes() == b.bytes());
      EXPECT_EQ(a < b, a.bytes() < b.bytes());
      // Upper-case hex with dashes at fixed places sorts as the bytes do, because the digits 0-9
      // come before A-F in ASCII.
      EXPECT_EQ(a < b, a.string() < b.string());
    }
  }
}

}  // namespace
}  // namespace velmora::platform
