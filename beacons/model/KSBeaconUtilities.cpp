#include "beacons/model/KSBeaconUtilities.h"

#include <charconv>

#include "platform/core/AsciiText.h"

namespace velmora::kestrine {

std::optional<std::string> KSBeaconUtilities::iBeaconKeyForProximityUUIDString(
    std::optional<std::string_view> proximityUUIDString, std::optional<std::uint16_t> major,
    std::optional<std::uint16_t> minor) {
  if (!proximityUUIDString || proximityUUIDString->empty() || !major || !minor) return std::nullopt;
  // A UUID's canonical text is its own text upper-cased, and any other text is upper-cased
  // too, so one pass makes the key whichever it is; no parse, no formatter.
  const std::string_view uuid = *proximityUUIDString;
  std::string key;
  key.reserve(uuid.size() + 12);
  for (char c : uuid) key.push_back((c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c);
  char digits[16];
  const auto append = [&](std::uint16_t n) {
    key.push_back(':');
    const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    key.append(digits, end);
  };
  append(*major);
  append(*minor);
  return key;
}

bool KSBeaconUtilities::isDefaultKeepAliveMajor(std::optional<std::uint16_t> major, std::optional<std::uint16_t> minor,
                                                std::optional<std::string_view> proximityUUIDString) {
  return major == 0 && minor == 0 && proximityUUIDString &&
         platform::equalsIgnoringAsciiCase(*proximityUUIDString, KSProximityUUIDString);
}

}  // namespace velmora::kestrine
