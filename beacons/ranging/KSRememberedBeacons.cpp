/*
 * Keeps remembered beacon facts in a fixed ring of slots, with an open-addressed index that maps
 * 128-bit key digests to slots. remember digests up to four distinct keys and forgets any slot
 * already holding one of them. It then evicts from the ring's head while the ring is full or the
 * index would pass two entries a slot, and appends the new slot at the tail. take, find and forget
 * reach a slot through slotFor, which probes the index. forgetSlot unindexes a slot's keys and
 * moves the head past dead slots. Both blocks are allocated by the first remember that has a key,
 * and clear releases them.
 */
#include "beacons/ranging/KSRememberedBeacons.h"

#include <algorithm>
#include <functional>

namespace velmora::kestrine {

KSRememberedBeacons::Key KSRememberedBeacons::Key::of(std::string_view text) noexcept {
  // The library's string hash, and FNV-1a: unrelated, so together they make 128 bits.
  std::uint64_t fnv = 14695981039346656037ull;
  for (const char c : text) {
    fnv ^= static_cast<unsigned char>(c);
    fnv *= 1099511628211ull;
  }
  return {static_cast<std::uint64_t>(std::hash<std::string_view>{}(text)), fnv};
}

// A capacity of 0 becomes 1, so the ring's modulo never divides by zero.
KSRememberedBeacons::KSRememberedBeacons(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

void KSRememberedBeacons::allocate() {
  slots_.resize(capacity_);
  std::size_t size = 8;  // room for one beacon's four keys however small the table
  while (size < 4 * capacity_) size *= 2;
  // Capacity 3 doubles 8 to 16, the first power of two at least 12; capacity 4,096 gives 16,384.
  // Masking by size - 1 relies on the power of two.
  index_.resize(size);
}

std::optional<std::size_t> KSRememberedBeacons::indexOf(const Key& key) const {
  // Before allocate the index is empty, so this guard also keeps the mask from wrapping below
  // zero.
  if (indexed_ == 0) return std::nullopt;
  const std::size_t mask = index_.size() - 1;
  // Linear probing from the home position key.first & mask. remember keeps at most max(2 ×
  // capacity, 4) entries in at least max(4 × capacity, 8), so an empty entry always ends the
  // search.
  for (std::size_t i = static_cast<std::size_t>(key.first) & mask;; i = (i + 1) & mask) {
    const IndexEntry& entry = index_[i];
    if (entry.slotPlusOne == 0) return std::nullopt;
    if (entry.first != key.first) continue;
    const Slot& slot = slots_[entry.slotPlusOne - 1];
    if (std::find(slot.keys.begin(), slot.keys.begin() + slot.keyCount, key) != slot.keys.begin() + slot.keyCount) {
      return i;
    }
  }
}

std::optional<std::uint32_t> KSRememberedBeacons::slotFor(const Key& key) const {
  const auto i = indexOf(key);
  if (!i) return std::nullopt;
  return index_[*i].slotPlusOne - 1;
}

// Takes the first empty entry without looking for the key; remember first forgets every slot
// already holding a new key, so no key is filed twice.
void KSRememberedBeacons::index(const Key& key, std::uint32_t slot) {
  const std::size_t mask = index_.size() - 1;
  std::size_t i = static_cast<std::size_t>(key.first) & mask;
  while (index_[i].slotPlusOne != 0) i = (i + 1) & mask;
  index_[i] = {key.first, slot + 1};
  ++indexed_;
}

void KSRememberedBeacons::unindex(const Key& key, std::uint32_t slot) {
  const std::size_t mask = index_.size() - 1;
  std::size_t hole = static_cast<std::size_t>(key.first) & mask;
  while (index_[hole].slotPlusOne != 0 && !(index_[hole].first == key.first && index_[hole].slotPlusOne == slot + 1)) {
    hole = (hole + 1) & mask;
  }
  if (index_[hole].slotPlusOne == 0) return;
  // Entries after the hole that probed past it move back into it, so no search stops short.
  for (std::size_t next = (hole + 1) & mask; index_[next].slotPlusOne != 0; next = (next + 1) & mask) {
    const std::size_t home = static_cast<std::size_t>(index_[next].first) & mask;
    // An entry may stay only if its home lies cyclically in (hole, next]. With mask 7, hole 2 and
    // next 3, home 3 stays and home 1 moves into 2; the second branch is that range wrapping past
    // the end.
    const bool homeInGap = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
    if (homeInGap) continue;
    index_[hole] = index_[next];
    hole = next;
  }
  index_[hole] = {};
  --indexed_;
}

void KSRememberedBeacons::forgetSlot(std::uint32_t index) {
  Slot& slot = slots_[index];
  if (!slot.live) return;
  for (std::size_t i = 0; i < slot.keyCount; ++i) unindex(slot.keys[i], index);
  slot = Slot{};
  --live_;
  // The oldest end of the ring moves past what is forgotten there.
  while (used_ > 0 && !slots_[head_].live) {
    // A slot forgotten mid-ring stays counted in used_ until the head reaches it; only then does
    // its room return.
    head_ = (head_ + 1) % capacity_;
    --used_;
  }
}

void KSRememberedBeacons::remember(std::span<const std::string> keys, const Facts& facts) {
  Slot entry;
  for (const auto& key : keys) {
    if (entry.keyCount == entry.keys.size()) break;
    const Key digest = Key::of(key);
    if (std::find(entry.keys.begin(), entry.keys.begin() + entry.keyCount, digest) == entry.keys.begin() + entry.keyCount) {
      entry.keys[entry.keyCount++] = digest;
    }
  }
  if (entry.keyCount == 0) return;
  if (slots_.empty()) allocate();
  for (std::size_t i = 0; i < entry.keyCount; ++i) {
    // A match is forgotten whole, with all its other keys, before eviction, so the replaced beacon
    // frees its own room.
    if (const auto slot = slotFor(entry.keys[i])) forgetSlot(*slot);
  }
  // Capacity 2 holding two 2-key beacons (4 entries) and a new 4-key beacon: 4 + 4 > 4 evicts
  // both. At used_ 0 the index is empty and the loop stops.
  while (used_ > 0 && (used_ == capacity_ || indexed_ + entry.keyCount > 2 * capacity_)) {
    forgetSlot(static_cast<std::uint32_t>(head_));
  }
  const auto index = static_cast<std::uint32_t>((head_ + used_) % capacity_);
  entry.live = true;
  entry.facts = facts;
  slots_[index] = entry;
  ++used_;
  ++live_;
  for (std::size_t i = 0; i < entry.keyCount; ++i) this->index(entry.keys[i], index);
}

std::optional<KSRememberedBeacons::Facts> KSRememberedBeacons::take(std::span<const std::string> keys) {
  if (live_ == 0) return std::nullopt;
  for (const auto& key : keys) {
    if (const auto slot = slotFor(Key::of(key))) {
      Facts facts = slots_[*slot].facts;
      forgetSlot(*slot);
      return facts;
    }
  }
  return std::nullopt;
}

KSRememberedBeacons::Facts* KSRememberedBeacons::find(std::string_view key) {
  if (live_ == 0) return nullptr;
  const auto slot = slotFor(Key::of(key));
  return slot ? &slots_[*slot].facts : nullptr;
}

void KSRememberedBeacons::forget(std::string_view key) {
  if (live_ == 0) return;
  if (const auto slot = slotFor(Key::of(key))) forgetSlot(*slot);
}

void KSRememberedBeacons::clear() {
  // Swapping with empty vectors releases both blocks; the next remember allocates them again
  // because slots_ is empty.
  std::vector<Slot>().swap(slots_);
  std::vector<IndexEntry>().swap(index_);
  head_ = used_ = live_ = indexed_ = 0;
}

}  // namespace velmora::kestrine
