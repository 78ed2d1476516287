/*
 * Tests the Eddystone definitions against fixed frames and URLs and one randomized round trip. The
 * fixed tests cover classification by first byte, UID parsing of 20-byte frames, URL encoding and
 * decoding edge cases, and the namespace filters by list and by set. The round trip also runs each
 * encoded URL through the full URL frame parser. It then checks that every scheme and expansion
 * code turned up at least once.
 */
#include "beacons/bluetooth/KSEddystoneDefinitions.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "beacons/bluetooth/AdData.h"

namespace velmora::kestrine {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(KSEddystoneDefinitions, FrameTypeByFirstByte) {
  // Once at least two bytes are present, the type byte alone decides the kind; 0x11 and 0x50 sit
  // next to known types yet give Unknown.
  const std::pair<Bytes, KSEddystoneFrameType> cases[] = {
      {{0x00, 0xEE}, KSEddystoneFrameTypeUID}, {{0x10, 0xEE}, KSEddystoneFrameTypeURL},
      {{0x20, 0x00}, KSEddystoneFrameTypeTLM}, {{0x30, 0xEE}, KSEddystoneFrameTypeEID},
      {{0x40, 0x00}, KSEddystoneFrameTypeUnparsed}, {{0x00}, KSEddystoneFrameTypeUnknown},
      {{}, KSEddystoneFrameTypeUnknown},       {{0x01, 0x00}, KSEddystoneFrameTypeUnknown},
      {{0x11, 0x00}, KSEddystoneFrameTypeUnknown}, {{0x50, 0x00}, KSEddystoneFrameTypeUnknown},
  };
  for (const auto& [frame, type] : cases) {
    // The "180F" entry comes first with data that would classify as URL, and the Eddystone UUID is
    // in lower case. So each case checks that only the entry matching "FEAA" in any case is read.
    const KSServiceDataEntry entries[] = {{"180F", Bytes{0x10, 0x00}}, {"feaa", frame}};
    EXPECT_EQ(KSEddystoneDefinitions::frameTypeForFrame(entries), type) << frame.size();
  }
  const KSServiceDataEntry noEddystone[] = {{"180F", Bytes{0x10, 0x00}}};
  EXPECT_EQ(KSEddystoneDefinitions::frameTypeForFrame(noEddystone), KSEddystoneFrameTypeUnknown);
}

TEST(KSEddystoneDefinitions, UIDIgnoresTheTrailingBytes) {
  // 20 bytes: type 0x00, tx power 0xEE, the 16 ID bytes, then two trailing bytes.
  Bytes a = {0x00, 0xEE, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 0x00, 0x00};
  Bytes b = a;
  b[18] = 0xAB;
  b[19] = 0xCD;
  // The records match although the trailing bytes differ, since UID parsing reads only the first
  // 18.
  EXPECT_EQ(adData::mutableAdDataDictionaryFromEddystoneUIDData(a), adData::mutableAdDataDictionaryFromEddystoneUIDData(b));
}

TEST(KSEddystoneDefinitions, EncodeEdgeCases) {
  struct Case {
    std::string url;
    std::optional<Bytes> bytes;
  };
  const Case cases[] = {
      {"https://www.example.org/x", Bytes{1, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 1, 'x'}},
      {"http://example.com", Bytes{2, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 7}},
      {"http://www.a.gov", Bytes{0, 'a', 13}},
      {"https://a.info/", Bytes{3, 'a', 4}},
      // ".com/" three times: its code takes the first, ".com" the second, the third stays text.
      {"http://a.com/b.com/c.com/", Bytes{2, 'a', 0, 'b', 7, '/', 'c', '.', 'c', 'o', 'm', '/'}},
      // Letter case of the scheme is significant.
      {"HTTP://example.com", std::nullopt},
      {"ftp://example.com", std::nullopt},
      {"mailto:someone@example.com", std::nullopt},
      {"", std::nullopt},
      // Bytes that would read back as expansions, or are not ASCII: nothing.
      {std::string("http://a\x01.com", 14), std::nullopt},
      {"http://caf\xC3\xA9.com", std::nullopt},
      {"http://a b.com", std::nullopt},
  };
  // std::nullopt equals only an empty optional, so a case expecting nothing fails if any bytes
  // come back.
  for (const auto& c : cases) EXPECT_EQ(KSEddystoneDefinitions::dataForNSURL(c.url), c.bytes) << c.url;
}

TEST(KSEddystoneDefinitions, DecodeEdgeCases) {
  // Scheme 2 with no encoded bytes gives the bare prefix.
  EXPECT_EQ(KSEddystoneDefinitions::decodeURL(2, {}), "http://");
  // Code 4 is past the four schemes, so no prefix is added.
  EXPECT_EQ(KSEddystoneDefinitions::decodeURL(4, Bytes{'a'}), "a");
  // Bytes 0 and 7 are ".com/" and ".com"; scheme 0xFF adds nothing.
  EXPECT_EQ(KSEddystoneDefinitions::decodeURL(0xFF, Bytes{0x00, 0x07}), ".com/.com");
  // 0x0E is the first byte past the expansion codes and is escaped, as are 0x1F and 0x7F through
  // 0xFF. '%' itself passes unchanged, so the text ends in a bare "%".
  EXPECT_EQ(KSEddystoneDefinitions::decodeURL(3, Bytes{'a', 0x0E, 0x1F, 0x7F, 0x80, 0xFF, '%'}), "https://a%0E%1F%7F%80%FF%");
}

// Generated URLs over the four schemes and every expansion code, in random order and
// multiplicity, with path text between them: encoding then decoding gives each back.
TEST(KSEddystoneDefinitions, EncodeThenDecodeGivesTheURLBack) {
  // A fixed seed keeps every run the same.
  std::mt19937 rng(20261210);
  const auto schemes = KSEddystoneDefinitions::URLSchemePrefixMap();
  const auto expansions = KSEddystoneDefinitions::URLDomainMap();
  ASSERT_EQ(schemes.size(), 4u);
  ASSERT_EQ(expansions.size(), 14u);
  // The alphabet is printable ASCII without a space, so dataForNSURL never refuses a generated
  // URL.
  const std::string_view alphabet = "abcxyz0189-_~./?=&%#:@!$'()*+,;";
  std::vector<bool> schemeUsed(4), codeUsed(14);
  for (int round = 0; round < 2000; ++round) {
    const std::size_t scheme = rng() % 4;
    std::string url(schemes[scheme]);
    url += "h";  // never a bare prefix that a longer scheme would claim
    const int parts = static_cast<int>(rng() % 6);
    for (int p = 0; p < parts; ++p) {
      const int textLength = static_cast<int>(rng() % 4);
      for (int i = 0; i < textLength; ++i) url += alphabet[rng() % alphabet.size()];
      // Codes come in random order and may repeat. A repeat past the first stays as text after
      // encoding, yet it still decodes to the same characters.
      url += expansions[rng() % expansions.size()];
    }
    const auto bytes = KSEddystoneDefinitions::dataForNSURL(url);
    ASSERT_TRUE(bytes) << url;
    // Bytes past index 0 that are below 14 are codes, since every alphabet and prefix character is
    // 0x21 or above.
    for (std::size_t i = 1; i < bytes->size(); ++i) {
      if ((*bytes)[i] < 14) codeUsed[(*bytes)[i]] = true;
    }
    schemeUsed[(*bytes)[0]] = true;
    const std::span<const std::uint8_t> rest(bytes->data() + 1, bytes->size() - 1);
    // decodeURL takes the scheme code and the remaining bytes separately, so the view skips byte
    // 0.
    ASSERT_EQ(KSEddystoneDefinitions::decodeURL((*bytes)[0], rest), url);
    // The whole frame too, through the parser.
    Bytes frame = {0x10, 0xEE};
    frame.insert(frame.end(), bytes->begin(), bytes->end());
    auto ad = adData::mutableAdDataDictionaryFromEddystoneURLData(frame);
    ASSERT_TRUE(ad);
    ASSERT_EQ(ad->text(KSAdDataField::EddystoneURLString), url);
  }
  // These checks show the rounds covered every scheme and every expansion code, not merely that no
  // round failed.
  for (bool used : schemeUsed) EXPECT_TRUE(used);
  for (bool used : codeUsed) EXPECT_TRUE(used);
}

TEST(KSEddystoneDefinitions, NamespaceFilter) {
  // The namespace bytes AA BB 03 through 0A give the text "aabb030405060708090a", which the second
  // cached entry matches.
  auto uid = adData::mutableAdDataDictionaryFromEddystoneUIDData(
      Bytes{0x00, 0xEE, 0xAA, 0xBB, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
  ASSERT_TRUE(uid);
  EXPECT_TRUE(eddyStoneAdData::isEddyStoneUIDAdData(*uid));
  const std::vector<std::string> cached = {"ffffffffffffffffffff", "aabb030405060708090a"};
  EXPECT_TRUE(eddyStoneAdData::isInCachedBeaconRegionNameSpaceArray(*uid, cached));
  EXPECT_FALSE(eddyStoneAdData::isInCachedBeaconRegionNameSpaceArray(*uid, {}));
  const std::vector<std::string> others = {"aabb030405060708090b"};
  // This entry differs only in its last digit.
  EXPECT_FALSE(eddyStoneAdData::isInCachedBeaconRegionNameSpaceArray(*uid, others));

  // A bare URL-kind record has no namespace text, so it is neither a UID record nor found in any
  // list.
  KSAdData url(KSAdDataKind::EddystoneURL);
  EXPECT_FALSE(eddyStoneAdData::isEddyStoneUIDAdData(url));
  EXPECT_FALSE(eddyStoneAdData::isInCachedBeaconRegionNameSpaceArray(url, cached));
}

// The set finds a namespace as the list does: whatever the case of its letters, only whole
// and equal texts, among many.
TEST(KSEddystoneDefinitions, NamespaceSetAnswersAsTheList) {
  auto uid = adData::mutableAdDataDictionaryFromEddystoneUIDData(
      Bytes{0x00, 0xEE, 0xAA, 0xBB, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
  ASSERT_TRUE(uid);
  // Kept only to print in the failure message below.
  const std::string frameNamespace(*uid->text(KSAdDataField::EddystoneUIDNameSpace));
  std::vector<std::string> many;
  // These are 1000 lowercase 20-digit hex texts of 0 to 999; all begin with zeros, so none equals
  // the frame's namespace.
  for (int i = 0; i < 1000; ++i) many.push_back(fmt::format("{:020x}", i));
  struct Row {
    const char* name;
    std::vector<std::string> cached;
    bool found;
  };
  // The prefix and longer rows check that only whole texts match; the set's equality compares
  // lengths first, and the list is expected to agree.
  const std::vector<Row> rows = {
      {"none cached", {}, false},
      {"lower case", {"aabb030405060708090a"}, true},
      {"upper case", {"AABB030405060708090A"}, true},
      {"mixed case", {"aAbB030405060708090A"}, true},
      {"one digit off", {"aabb030405060708090b"}, false},
      {"a prefix", {"aabb030405060708090"}, false},
      {"longer", {"aabb030405060708090a0"}, false},
      {"among many, not there", many, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The set is built per row so that list and set hold the same entries.
    const eddyStoneAdData::NameSpaceSet set(row.cached.begin(), row.cached.end());
    EXPECT_EQ(eddyStoneAdData::isInCachedBeaconRegionNameSpaceArray(*uid, row.cached), row.found);
    EXPECT_EQ(eddyStoneAdData::isInCachedBeaconRegionNameSpaceSet(*uid, set), row.found);
  }
  // An upper-case copy among the thousand, which the set must find through its case-folded hash
  // and equality.
  many.push_back("AABB030405060708090A");
  const eddyStoneAdData::NameSpaceSet set(many.begin(), many.end());
  EXPECT_TRUE(eddyStoneAdData::isInCachedBeaconRegionNameSpaceSet(*uid, set)) << frameNamespace;
  KSAdData url(KSAdDataKind::EddystoneURL);
  // A record without a namespace gives false even against a set that holds the frame's namespace.
  EXPECT_FALSE(eddyStoneAdData::isInCachedBeaconRegionNameSpaceSet(url, set));
}

}  // namespace
}  // namespace velmora::kestrine
