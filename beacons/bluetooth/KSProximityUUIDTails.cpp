#include "beacons/bluetooth/KSProximityUUIDTails.h"

#include <cstring>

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
  // Eight bytes at a time, each byte with its 0x20 bit set: two texts equal ignoring ASCII
  // case have equal folded bytes, so equal hashes (other bytes may collide, which is fine).
  constexpr std::uint64_t kFold = 0x2020202020202020ULL;
  const auto mix = [](std::uint64_t h, std::uint64_t word) {
    h = (h ^ word) * 0x9E3779B97F4A7C15ULL;
    return h ^ (h >> 29);
  };
  std::uint64_t h = 0x6A09E667F3BCC909ULL ^ text.size();
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    h = mix(h, word | kFold);
  }
  if (i < text.size()) {
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + i, text.size() - i);
    h = mix(h, word | (kFold >> (8 * (8 - (text.size() - i)))));
  }
  h ^= h >> 32;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return static_cast<std::size_t>(h);
}

bool KSProximityUUIDTails::CaseFoldEqual::operator()(std::string_view a, std::string_view b) const {
  if (a.size() != b.size()) return false;
  // The same text as stored is the common case; fold only when the bytes differ.
  return a == b || platform::equalsIgnoringAsciiCase(a, b);
}

}  // namespace velmora::kestrine
