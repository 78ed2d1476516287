#include "beacons/ranging/KSRememberedBeacons.h"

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

KSRememberedBeacons::KSRememberedBeacons(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

std::optional<std::uint32_t> KSRememberedBeacons::slotFor(std::string_view key) const {
  if (live_ == 0) return std::nullopt;
  const auto it = byKey_.find(Key::of(key));
  if (it == byKey_.end()) return std::nullopt;
  return it->second;
}

void KSRememberedBeacons::forgetSlot(std::uint32_t index) {
  Slot& slot = slots_[index];
  if (!slot.live) return;
  for (std::size_t i = 0; i < slot.keyCount; ++i) {
    const auto it = byKey_.find(slot.keys[i]);
    if (it != byKey_.end() && it->second == index) byKey_.erase(it);
  }
  slot = Slot{};
  --live_;
  // The oldest end of the ring moves past what is forgotten there.
  while (used_ > 0 && !slots_[head_].live) {
    head_ = (head_ + 1) % capacity_;
    --used_;
  }
}

void KSRememberedBeacons::remember(std::span<const std::string> keys, const Facts& facts) {
  Slot entry;
  for (const auto& key : keys) {
    if (entry.keyCount == entry.keys.size()) break;
    entry.keys[entry.keyCount++] = Key::of(key);
  }
  if (entry.keyCount == 0) return;
  if (slots_.empty()) {
    slots_.resize(capacity_);
    byKey_.reserve(2 * capacity_);
  }
  for (std::size_t i = 0; i < entry.keyCount; ++i) {
    if (const auto it = byKey_.find(entry.keys[i]); it != byKey_.end()) forgetSlot(it->second);
  }
  if (used_ == capacity_) forgetSlot(static_cast<std::uint32_t>(head_));
  const auto index = static_cast<std::uint32_t>((head_ + used_) % capacity_);
  entry.live = true;
  entry.facts = facts;
  slots_[index] = entry;
  ++used_;
  ++live_;
  for (std::size_t i = 0; i < entry.keyCount; ++i) byKey_[entry.keys[i]] = index;
}

std::optional<KSRememberedBeacons::Facts> KSRememberedBeacons::take(std::span<const std::string> keys) {
  for (const auto& key : keys) {
    if (const auto index = slotFor(key)) {
      Facts facts = slots_[*index].facts;
      forgetSlot(*index);
      return facts;
    }
  }
  return std::nullopt;
}

KSRememberedBeacons::Facts* KSRememberedBeacons::find(std::string_view key) {
  const auto index = slotFor(key);
  return index ? &slots_[*index].facts : nullptr;
}

void KSRememberedBeacons::forget(std::string_view key) {
  if (const auto index = slotFor(key)) forgetSlot(*index);
}

void KSRememberedBeacons::clear() {
  std::vector<Slot>().swap(slots_);
  std::unordered_map<Key, std::uint32_t, KeyHash>().swap(byKey_);
  head_ = used_ = live_ = 0;
}

}  // namespace velmora::kestrine
