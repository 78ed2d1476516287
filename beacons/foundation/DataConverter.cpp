/*
 * Decodes beacon byte fields into numbers, hex text, UUID strings and legacy model and firmware
 * labels. Each numeric reader reads only the leading bytes it needs, ignores any extra and returns
 * nothing when too few are given.
 */
#include "beacons/foundation/DataConverter.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "platform/core/Uuid.h"
#include "platform/crypto/Digest.h"
#include "platform/core/AsciiText.h"

namespace velmora::kestrine::data_converter {

std::string toHexStringReversed(Bytes data, bool reversed) {
  std::string hex = platform::crypto::lowercaseHex(data);
  if (!reversed) return hex;
  std::string out;
  out.reserve(hex.size());
  // Steps back two digits at a time, so byte order flips but each byte keeps its digit order:
  // "0a1b2c" becomes "2c1b0a".
  for (std::size_t i = hex.size(); i >= 2; i -= 2) out.append(hex, i - 2, 2);
  return out;
}

std::optional<std::string> toUUIDString(Bytes data) {
  if (data.size() < 16) return std::nullopt;
  platform::Uuid::Bytes bytes{};
  std::copy_n(data.begin(), 16, bytes.begin());
  return platform::Uuid(bytes).string();
}

std::optional<std::uint8_t> toNumberWithInt8(Bytes data) {
  if (data.empty()) return std::nullopt;
  return data[0];
}

std::optional<std::int8_t> toNumberWithTwosComplementOfInt8(Bytes data) {
  if (data.empty()) return std::nullopt;
  return static_cast<std::int8_t>(data[0]);
}

std::optional<std::int16_t> toNumberWithTwosComplementOfInt16(Bytes data) {
  if (data.size() < 2) return std::nullopt;
  // Little-endian, first byte low: {0xFE, 0xFF} gives 0xFFFE, read as -2.
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(data[0] | (data[1] << 8)));
}

std::optional<std::uint16_t> toNumberWithInt16(Bytes data) {
  if (data.size() < 2) return std::nullopt;
  // Big-endian, unlike the signed 16-bit reader: {0x01, 0x02} gives 258.
  return static_cast<std::uint16_t>((data[0] << 8) | data[1]);
}

std::optional<std::uint32_t> toNumberWithInt32(Bytes data) {
  if (data.size() < 4) return std::nullopt;
  return (std::uint32_t{data[0]} << 24) | (std::uint32_t{data[1]} << 16) | (std::uint32_t{data[2]} << 8) |
         std::uint32_t{data[3]};
}

std::string toLegacyModelNumber(Bytes data) {
  const std::string hex = platform::asciiUppercased(platform::crypto::lowercaseHex(data));
  const bool endsInLetter = hex.size() >= 2 && hex.back() >= 'A' && hex.back() <= 'F';
  std::string out;
  out.reserve(hex.size() + 3);
  out.append("KS");
  // One leading zero is dropped, then a letter at the end gets a dash before it: {0x01, 0x2A}
  // gives "012A", then "KS12A", then "KS12-A"; empty data gives "KS".
  out.append(hex, hex.size() >= 2 && hex[0] == '0' ? 1 : 0);
  if (endsInLetter) {
    const char last = out.back();
    out.back() = '-';
    out.push_back(last);
  }
  return out;
}

std::string toLegacyFirmwareVersion(Bytes data) {
  std::string hex = platform::crypto::lowercaseHex(data);
  if (hex.size() >= 2 && hex[0] == '0') hex.erase(0, 1);
  std::string out;
  // Dots go between digits: {0x01, 0x23} gives "0123", then "123", then "1.2.3".
  for (std::size_t i = 0; i < hex.size(); ++i) {
    out.push_back(hex[i]);
    if (i + 1 < hex.size()) out.push_back('.');
  }
  return out;
}

}  // namespace velmora::kestrine::data_converter
