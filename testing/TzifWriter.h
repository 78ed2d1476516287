/*
 * Serializes a TzifFile into bytes: the abbreviations are first merged into one table of NUL-ended
 * strings, then a header and data block is written with 4-byte times, and for versions above 1
 * written again with 8-byte times and followed by the footer between two newlines. Every integer
 * is big-endian.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/text/TzifFile.h"

namespace velmora::testing {

// Writes a zone's rules as a compiled zone file, for tests that read one. Version 1 writes
// the 32-bit block alone (and no footer); later versions write both blocks and the footer.
inline std::vector<std::uint8_t> writeTzif(const platform::text::TzifFile& zone) {
  std::vector<std::uint8_t> out;
  auto u8 = [&](std::uint8_t v) { out.push_back(v); };
  // Writes the low `bytes` bytes of v, most significant first; for example be(0x0102, 4) gives 00
  // 00 01 02, and a negative value cast to uint64 keeps its two's-complement low bytes.
  auto be = [&](std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  std::string chars;
  std::vector<std::uint8_t> designation;
  for (const auto& t : zone.types) {
    // Searching for the name with its NUL lets types share an entry; for example "EST", "EDT",
    // "EST" give chars "EST\0EDT\0" and indices 0, 4, 0.
    const auto at = chars.find(t.abbreviation + '\0');
    if (at != std::string::npos) {
      designation.push_back(static_cast<std::uint8_t>(at));
    } else {
      designation.push_back(static_cast<std::uint8_t>(chars.size()));
      chars += t.abbreviation;
      chars += '\0';
    }
  }
  auto block = [&](int timeBytes) {
    out.insert(out.end(), {'T', 'Z', 'i', 'f'});
    // Version 1 writes a zero byte here; later versions write an ASCII digit, so version 2 writes
    // '2'.
    u8(zone.version == 1 ? 0 : static_cast<std::uint8_t>('0' + zone.version));
    // Fifteen reserved zero bytes complete the header before the counts.
    out.insert(out.end(), 15, 0);
    // Both indicator counts are zero, so no indicator arrays follow the abbreviation table.
    be(0, 4);  // UT/local indicators
    be(0, 4);  // standard/wall indicators
    be(zone.leapSeconds.size(), 4);
    be(zone.transitions.size(), 4);
    be(zone.types.size(), 4);
    be(chars.size(), 4);
    // be narrows each time to timeBytes, so the 4-byte block keeps only the low 32 bits.
    for (const auto& t : zone.transitions) be(static_cast<std::uint64_t>(t.at), timeBytes);
    for (const auto& t : zone.transitions) u8(t.type);
    for (std::size_t i = 0; i < zone.types.size(); ++i) {
      be(static_cast<std::uint32_t>(zone.types[i].utcOffset), 4);
      u8(zone.types[i].isDst ? 1 : 0);
      u8(designation[i]);
    }
    out.insert(out.end(), chars.begin(), chars.end());
    for (const auto& leap : zone.leapSeconds) {
      be(static_cast<std::uint64_t>(leap.occurs), timeBytes);
      be(static_cast<std::uint32_t>(leap.correction), 4);
    }
  };
  block(4);
  if (zone.version == 1) return out;
  block(8);
  u8('\n');
  out.insert(out.end(), zone.footer.begin(), zone.footer.end());
  u8('\n');
  return out;
}

}  // namespace velmora::testing
