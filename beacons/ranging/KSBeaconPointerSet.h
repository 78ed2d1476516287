#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velmora::kestrine {

class KSBeacon;

// A set of beacon records by address, for the length of one ranging pass: open addressing in
// one array, so a pass over a thousand beacons makes one allocation instead of one a beacon.
class KSBeaconPointerSet {
 public:
  explicit KSBeaconPointerSet(std::size_t expected = 0) { reserve(expected); }

  // True when the record was added, false when it was there already.
  bool insert(const KSBeacon* beacon) {
    if (!beacon) {
      const bool added = !hasNull_;
      hasNull_ = true;
      return added;
    }
    if ((size_ + 1) * 2 > slots_.size()) reserve(size_ + 1);
    for (std::size_t i = home(beacon);; i = (i + 1) & (slots_.size() - 1)) {
      if (slots_[i] == beacon) return false;
      if (!slots_[i]) {
        slots_[i] = beacon;
        ++size_;
        return true;
      }
    }
  }

  bool contains(const KSBeacon* beacon) const {
    if (!beacon) return hasNull_;
    if (slots_.empty()) return false;
    for (std::size_t i = home(beacon);; i = (i + 1) & (slots_.size() - 1)) {
      if (slots_[i] == beacon) return true;
      if (!slots_[i]) return false;
    }
  }

 private:
  // Room for at least `count` records at no more than half full.
  void reserve(std::size_t count) {
    std::size_t capacity = 16;
    unsigned bits = 4;
    while (capacity < count * 2) {
      capacity *= 2;
      ++bits;
    }
    if (capacity <= slots_.size()) return;
    std::vector<const KSBeacon*> old(capacity, nullptr);
    old.swap(slots_);
    shift_ = 64U - bits;
    size_ = 0;
    for (const KSBeacon* beacon : old) {
      if (beacon) insert(beacon);
    }
  }

  std::size_t home(const KSBeacon* beacon) const {
    const auto address = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(beacon));
    return static_cast<std::size_t>((address * 0x9E3779B97F4A7C15ULL) >> shift_);
  }

  std::vector<const KSBeacon*> slots_;
  std::size_t size_ = 0;
  unsigned shift_ = 60;
  bool hasNull_ = false;
};

}  // namespace velmora::kestrine
