#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/core/Date.h"

namespace velmora::kestrine {

// What the hub keeps of beacons its quiet sweep let go, each filed under every key it is known
// by (at most four: address, iBeacon key, Eddystone UID, peripheral): at most `capacity` of
// them, and none remembered longer ago than the last `capacity` rememberings; the longest
// forgotten go first.
//
// Built for a long run among passers-by, where the table fills and stays full: the slots are
// one block taken whole when the first beacon is remembered, so a full table holds no more
// than a filling one, and keys are filed as 128-bit digests (two unrelated 64-bit hashes, far
// past any chance of two keys meeting) rather than copies of their text. About 110 bytes a
// slot and 50 a key: a table of 4,096 beacons of two keys each holds about 0.85 MiB.
// Not thread-safe: the hub calls it under its cache lock.
class KSRememberedBeacons {
 public:
  struct Facts {
    std::optional<platform::Date> unauthorizedSyncedAt;
    std::optional<platform::Date> firstDiscoveredAt;
  };

  explicit KSRememberedBeacons(std::size_t capacity);

  // Remembers facts under keys (beyond the fourth, keys are ignored). What was remembered
  // before under any of these keys is older news of the same beacon and goes.
  void remember(std::span<const std::string> keys, const Facts& facts);
  // The facts remembered under the first of keys that has any, which are then forgotten.
  std::optional<Facts> take(std::span<const std::string> keys);
  // The facts remembered under key, to change in place; null when there are none.
  Facts* find(std::string_view key);
  // Forgets what is remembered under key.
  void forget(std::string_view key);
  void clear();

  std::size_t size() const { return live_; }
  std::size_t capacity() const { return capacity_; }

 private:
  struct Key {
    std::uint64_t first = 0;
    std::uint64_t second = 0;
    static Key of(std::string_view text) noexcept;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept { return static_cast<std::size_t>(k.first); }
  };
  struct Slot {
    std::array<Key, 4> keys{};
    std::uint8_t keyCount = 0;
    bool live = false;
    Facts facts;
  };

  void forgetSlot(std::uint32_t slot);
  std::optional<std::uint32_t> slotFor(std::string_view key) const;

  std::size_t capacity_;
  // A ring: slots [head_, head_ + used_) in order of remembering, some of them forgotten
  // since (not live); a new beacon goes after the last, the oldest making room when full.
  std::vector<Slot> slots_;
  std::size_t head_ = 0;
  std::size_t used_ = 0;
  std::size_t live_ = 0;
  std::unordered_map<Key, std::uint32_t, KeyHash> byKey_;
};

}  // namespace velmora::kestrine
