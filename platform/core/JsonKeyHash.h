#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace velmora::platform::json {

// A hash of a key from its length and four of its bytes, for the small filters of keys seen
// that the JSON reader and the record encoder keep while they walk an object. Cheap rather
// than strong: a filter hit is always checked against the keys themselves.
inline std::uint32_t keyHash(std::string_view k) {
  const std::size_t n = k.size();
  if (n == 0) return 0;
  const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(k[i])); };
  const std::uint32_t h = (byte(0) | byte(n > 1 ? 1 : 0) << 8 | byte(n / 2) << 16 | byte(n - 1) << 24) ^
                          static_cast<std::uint32_t>(n * 0x9E3779B1u);
  return h * 0x85EBCA6Bu;
}

}  // namespace velmora::platform::json
