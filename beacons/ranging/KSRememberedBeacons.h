#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Date.h"

namespace velmora::kestrine {

// What the hub keeps of beacons its quiet sweep let go, each filed under every key it is known
// by (at most four: address, iBeacon key, Eddystone UID, peripheral): at most `capacity` of
// them, and none remembered longer ago than the last `capacity` rememberings; the longest
// forgotten go first.
//
// Built for a long run among passers-by, where the table fills and stays full: its slots and
// its key index are two blocks taken whole when the first beacon is remembered (about 0.7 MiB
// for 4,096), so a full table holds no more than a filling one, and no remembering allocates.
// Keys are filed as 128-bit digests (two unrelated 64-bit hashes, far past any chance of two
// keys meeting) rather than copies of their text. The index holds at most two keys a slot on
// average; beacons known by more keys make the oldest go sooner.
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
  struct Slot {
    std::array<Key, 4> keys{};
    std::uint8_t keyCount = 0;
    bool live = false;
    Facts facts;
  };
  // An open-addressed index entry: a key's first half and its slot plus one (0: empty). The
  // slot's own keys confirm a match.
  struct IndexEntry {
    std::uint64_t first = 0;
    std::uint32_t slotPlusOne = 0;
  };

  void allocate();
  void forgetSlot(std::uint32_t slot);
  std::optional<std::uint32_t> slotFor(const Key& key) const;
  std::optional<std::size_t> indexOf(const Key& key) const;
  void index(const Key& key, std::uint32_t slot);
  void unindex(const Key& key, std::uint32_t slot);

  std::size_t capacity_;
  // A ring: slots [head_, head_ + used_) in order of remembering, some of them forgotten
  // since (not live); a new beacon goes after the last, the oldest making room when full.
  std::vector<Slot> slots_;
  std::size_t head_ = 0;
  std::size_t used_ = 0;
  std::size_t live_ = 0;
  std::vector<IndexEntry> index_;  // a power of two, at least four entries a slot
  std::size_t indexed_ = 0;
};

}  // namespace velmora::kestrine
