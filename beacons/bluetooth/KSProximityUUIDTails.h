#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velmora::kestrine {

// The known proximity UUIDs, indexed for the maker's frames, which carry only the last 8 or
// 9 bytes of their UUID. match() answers what the linear search of
// adData::proximityUUIDStringFromMfrData answers over the same list (the first entry, in list
// order, of exactly 32 digits whose last digits equal the bytes, any letter case), in one
// hash lookup for 8- and 9-byte tails whatever the number of UUIDs; other lengths fall back
// to that search. Immutable once made, so it can be shared between threads.
class KSProximityUUIDTails {
 public:
  KSProximityUUIDTails() = default;
  explicit KSProximityUUIDTails(std::vector<std::string> uuids);

  const std::vector<std::string>& uuids() const { return uuids_; }
  std::optional<std::string_view> match(std::span<const std::uint8_t> tail) const;

  // Hash and equality of texts that ignore ASCII letter case, for sets of UUID texts that
  // compare as equalsIgnoringAsciiCase does; both take string views for lookups.
  struct CaseFoldHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const;
  };
  struct CaseFoldEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const;
  };

 private:
  struct Key {
    std::uint64_t last8 = 0;  // the last 8 bytes, big-endian
    std::uint8_t ninth = 0;   // the byte before them, for 9-byte tails
    std::uint8_t length = 0;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const;
  };
  static constexpr std::size_t kIndexedLengths[] = {8, 9};

  std::vector<std::string> uuids_;
  std::unordered_map<Key, std::uint32_t, KeyHash> first_;  // tail -> index of its first entry
};

}  // namespace velmora::kestrine
