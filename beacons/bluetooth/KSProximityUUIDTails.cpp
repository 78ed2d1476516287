#include "beacons/bluetooth/KSProximityUUIDTails.h"

#include "beacons/bluetooth/AdData.h"
#include "platform/core/AsciiText.h"

namespace velmora::kestrine {

namespace {

int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

char foldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

KSProximityUUIDTails::KSProximityUUIDTails(std::vector<std::string> uuids) : uuids_(std::move(uuids)) {
  first_.reserve(uuids_.size() * std::size(kIndexedLengths));
  for (std::size_t index = 0; index < uuids_.size(); ++index) {
    const std::string& entry = uuids_[index];
    // Digits are the characters other than dashes; an entry with other than 32 never matches.
    std::size_t count = 0;
    for (char c : entry) count += c != '-';
    if (count != 32) continue;
    // The last 18 digits as nibble values, the last one last; -1 where a digit is not hex (a
    // tail's text is all hex, so no tail reaching that far can match this entry).
    int nibbles[18];
    std::size_t taken = 0;
    for (std::size_t i = entry.size(); i > 0 && taken < 18; --i) {
      if (entry[i - 1] == '-') continue;
      nibbles[17 - taken] = nibble(entry[i - 1]);
      ++taken;
    }
    for (std::size_t length : kIndexedLengths) {
      Key key;
      key.length = static_cast<std::uint8_t>(length);
      bool hex = true;
      for (std::size_t b = 0; b < length && hex; ++b) {
        // Byte b of the tail counted from its end.
        const int lo = nibbles[17 - 2 * b];
        const int hi = nibbles[16 - 2 * b];
        if (lo < 0 || hi < 0) {
          hex = false;
          break;
        }
        const auto byte = static_cast<std::uint64_t>(hi << 4 | lo);
        if (b < 8) {
          key.last8 |= byte << (8 * b);
        } else {
          key.ninth = static_cast<std::uint8_t>(byte);
        }
      }
      if (hex) first_.emplace(key, static_cast<std::uint32_t>(index));  // keeps the first entry
    }
  }
}

std::optional<std::string_view> KSProximityUUIDTails::match(std::span<const std::uint8_t> tail) const {
  if (tail.size() != 8 && tail.size() != 9) {
    return adData::proximityUUIDStringFromMfrData(tail, 0, tail.size(), uuids_);
  }
  Key key;
  key.length = static_cast<std::uint8_t>(tail.size());
  const std::size_t skip = tail.size() - 8;
  for (std::size_t i = 0; i < 8; ++i) key.last8 = key.last8 << 8 | tail[skip + i];
  if (skip) key.ninth = tail[0];
  auto it = first_.find(key);
  if (it == first_.end()) return std::nullopt;
  return std::string_view(uuids_[it->second]);
}

std::size_t KSProximityUUIDTails::KeyHash::operator()(const Key& k) const {
  std::uint64_t h = k.last8 ^ (static_cast<std::uint64_t>(k.ninth) << 56) ^ k.length;
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return static_cast<std::size_t>(h);
}

std::size_t KSProximityUUIDTails::CaseFoldHash::operator()(std::string_view text) const {
  std::uint64_t h = 1469598103934665603ULL;  // FNV-1a over the folded bytes
  for (char c : text) {
    h ^= static_cast<unsigned char>(foldAscii(c));
    h *= 1099511628211ULL;
  }
  return static_cast<std::size_t>(h);
}

bool KSProximityUUIDTails::CaseFoldEqual::operator()(std::string_view a, std::string_view b) const {
  return platform::equalsIgnoringAsciiCase(a, b);
}

}  // namespace velmora::kestrine
