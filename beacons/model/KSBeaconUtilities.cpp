#include "beacons/model/KSBeaconUtilities.h"

#include <charconv>
#include <cstring>

#include "platform/core/AsciiText.h"

namespace velmora::kestrine {

std::optional<std::string> KSBeaconUtilities::iBeaconKeyForProximityUUIDString(
    std::optional<std::string_view> proximityUUIDString, std::optional<std::uint16_t> major,
    std::optional<std::uint16_t> minor) {
  if (!proximityUUIDString || proximityUUIDString->empty() || !major || !minor) return std::nullopt;
  // A UUID's canonical text is its own text upper-cased, and any other text is upper-cased
  // too, so one pass makes the key whichever it is; no parse, no formatter.
  // Written into one buffer of the key's final length, then copied into the string once.
  const std::string_view uuid = *proximityUUIDString;
  char digits[16];
  char* end = std::to_chars(digits, digits + sizeof digits, *major).ptr;
  const std::size_t majorLength = static_cast<std::size_t>(end - digits);
  end = std::to_chars(end, digits + sizeof digits, *minor).ptr;
  const std::size_t minorLength = static_cast<std::size_t>(end - digits) - majorLength;
  std::string key(uuid.size() + 2 + majorLength + minorLength, ':');
  char* out = key.data();
  for (char c : uuid) *out++ = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  ++out;  // ':'
  std::memcpy(out, digits, majorLength);
  out += majorLength + 1;  // ':'
  std::memcpy(out, digits + majorLength, minorLength);
  return key;
}

bool KSBeaconUtilities::isDefaultKeepAliveMajor(std::optional<std::uint16_t> major, std::optional<std::uint16_t> minor,
                                                std::optional<std::string_view> proximityUUIDString) {
  return major == 0 && minor == 0 && proximityUUIDString &&
         platform::equalsIgnoringAsciiCase(*proximityUUIDString, KSProximityUUIDString);
}

}  // namespace velmora::kestrine
