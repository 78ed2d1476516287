/*
 * Parses the bytes of a TZif zone file into a TzifFile, refusing any malformed file with a
 * one-line reason written through `why`. A Reader walks the bytes. readHeader and readData check
 * each header and data block, and parse chains them by version: version 1 has one 32-bit block and
 * nothing after it. Later versions skip that block, read a second header and a 64-bit block, then
 * a newline-framed footer. unixTimeOf then maps a time that counts leap seconds back to Unix time
 * using the parsed leap-second list.
 */
#include "platform/text/TzifFile.h"

#include <algorithm>
#include <iterator>
#include <string_view>

namespace velmora::platform::text {

namespace {

// A reader over the file's bytes that never reads past the end.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::size_t left() const { return bytes_.size() - pos_; }
  bool skip(std::uint64_t n) {
    if (n > left()) return false;
    pos_ += static_cast<std::size_t>(n);
    return true;
  }
  // take, u8, u32 and i64 do not check bounds, so callers must first confirm with left() that the
  // bytes exist: readHeader checks for 44 bytes and readData checks the whole block size.
  std::span<const std::uint8_t> take(std::size_t n) {
    const auto out = bytes_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  std::uint8_t u8() { return bytes_[pos_++]; }
  // Big-endian: the first byte read ends up most significant.
  std::uint32_t u32() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | bytes_[pos_++];
    return v;
  }
  std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
  std::int64_t i64() {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | bytes_[pos_++];
    return static_cast<std::int64_t>(v);
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// The six counts appear in the file in this order, each as a big-endian 32-bit value.
struct Header {
  int version = 1;
  std::uint32_t isutcnt = 0, isstdcnt = 0, leapcnt = 0, timecnt = 0, typecnt = 0, charcnt = 0;

  // The size of the data block that follows, with times of timeBytes each.
  std::uint64_t dataBytes(std::uint64_t timeBytes) const {
    // Computed in 64 bits so that counts near 2^32 cannot wrap. For example, 4 transitions, 2
    // types, 8 designation bytes and no leap seconds or indicators with 4-byte times give 4*4 + 4
    // + 2*6 + 8 = 40 bytes.
    return std::uint64_t{timecnt} * timeBytes + timecnt + std::uint64_t{typecnt} * 6 + charcnt +
           std::uint64_t{leapcnt} * (timeBytes + 4) + isstdcnt + isutcnt;
  }
};

// 4 magic bytes, 1 version byte, 15 unused bytes and six 4-byte counts.
constexpr std::size_t kHeaderBytes = 44;
// Leap seconds so far number a few dozen; a count of seconds far past that is a broken file.
constexpr std::int32_t kMaxLeapCorrection = 100'000;

// Always returns false, so a check can end with `return fail(...)`; a null `why` is allowed.
bool fail(std::string* why, std::string_view reason) {
  if (why) *why = reason;
  return false;
}

bool readHeader(Reader& in, Header& h, std::string* why) {
  if (in.left() < kHeaderBytes) return fail(why, "truncated header");
  const auto magic = in.take(4);
  if (!std::equal(magic.begin(), magic.end(), "TZif")) return fail(why, "not a zone file (no TZif magic)");
  const std::uint8_t version = in.u8();
  if (version == 0) {
    h.version = 1;
  } else if (version >= '2' && version <= '9') {
    h.version = version - '0';
  } else {
    return fail(why, "unknown version");
  }
  // Its result can be ignored because the 44-byte check above already covers these bytes.
  in.skip(15);
  h.isutcnt = in.u32();
  h.isstdcnt = in.u32();
  h.leapcnt = in.u32();
  h.timecnt = in.u32();
  h.typecnt = in.u32();
  h.charcnt = in.u32();
  // A transition names its type in a single byte, so at most 256 types can be named.
  if (h.typecnt == 0 || h.typecnt > 256) return fail(why, "type count out of range");
  if (h.charcnt == 0) return fail(why, "no designation characters");
  // Each indicator list is either absent or has exactly one entry per type.
  if ((h.isutcnt != 0 && h.isutcnt != h.typecnt) || (h.isstdcnt != 0 && h.isstdcnt != h.typecnt)) {
    return fail(why, "indicator count does not match the type count");
  }
  return true;
}

bool readData(Reader& in, const Header& h, int timeBytes, TzifFile& out, std::string* why) {
  // The whole block is checked once here, so none of the unchecked reads below can run past the
  // end.
  if (h.dataBytes(static_cast<std::uint64_t>(timeBytes)) > in.left()) return fail(why, "truncated data block");
  out.transitions.assign(h.timecnt, {});
  // 32-bit times are sign-extended, so times before 1970 stay negative.
  for (auto& t : out.transitions) t.at = timeBytes == 8 ? in.i64() : in.i32();
  for (auto& t : out.transitions) {
    t.type = in.u8();
    if (t.type >= h.typecnt) return fail(why, "transition names a type that does not exist");
  }
  // Equal neighbours are refused along with descending ones.
  for (std::size_t i = 1; i < out.transitions.size(); ++i) {
    if (out.transitions[i].at <= out.transitions[i - 1].at) return fail(why, "transition times not ascending");
  }
  struct Raw {
    std::int32_t utoff;
    std::uint8_t isdst;
    std::uint8_t desig;
  };
  std::vector<Raw> raw(h.typecnt);
  for (auto& r : raw) {
    r.utoff = in.i32();
    r.isdst = in.u8();
    r.desig = in.u8();
    // Offsets beyond a day either way are not the wall clock of any place.
    if (r.utoff <= -90000 || r.utoff >= 93600) return fail(why, "offset out of range");
    if (r.isdst > 1) return fail(why, "daylight-saving flag not 0 or 1");
    if (r.desig >= h.charcnt) return fail(why, "designation index out of range");
  }
  const auto chars = in.take(h.charcnt);
  // Because the table ends in a NUL and every index is below charcnt, each designation string
  // below stops inside the table.
  if (chars.back() != 0) return fail(why, "designations not terminated");
  out.types.clear();
  for (const Raw& r : raw) {
    const char* text = reinterpret_cast<const char*>(chars.data()) + r.desig;
    out.types.push_back({r.utoff, r.isdst != 0, std::string(text)});
  }
  // Leap seconds: occurrences ascending, each correction one second from the one before (the
  // first may stand for several, and the last may repeat the one before to mark when the
  // list expires).
  out.leapSeconds.assign(h.leapcnt, {});
  // The first entry skips the ordering and step checks. For corrections 26, 27, 27, the step of 1
  // passes, and the final step of 0 passes only because it is the last entry; a zero step anywhere
  // earlier is refused.
  for (std::size_t i = 0; i < out.leapSeconds.size(); ++i) {
    auto& leap = out.leapSeconds[i];
    leap.occurs = timeBytes == 8 ? in.i64() : in.i32();
    leap.correction = in.i32();
    if (leap.correction < -kMaxLeapCorrection || leap.correction > kMaxLeapCorrection) {
      return fail(why, "leap-second correction out of range");
    }
    if (i == 0) continue;
    const auto& before = out.leapSeconds[i - 1];
    if (leap.occurs <= before.occurs) return fail(why, "leap-second times not ascending");
    const std::int32_t step = leap.correction - before.correction;
    const bool expiry = step == 0 && i + 1 == out.leapSeconds.size();
    if (step != 1 && step != -1 && !expiry) return fail(why, "leap-second correction steps by more than one");
  }
  // The indicators are only range-checked and are not kept.
  for (std::uint32_t i = 0; i < h.isstdcnt; ++i) {
    if (in.u8() > 1) return fail(why, "standard/wall indicator not 0 or 1");
  }
  for (std::uint32_t i = 0; i < h.isutcnt; ++i) {
    if (in.u8() > 1) return fail(why, "UT/local indicator not 0 or 1");
  }
  return true;
}

}  // namespace

// upper_bound finds the first entry strictly after fileSeconds. With entries at 2017-01-01 + 25
// (correction 26) and 2020-07-01 + 26 (correction 27), the value 2020-03-29 01:00 + 26 falls
// between them and maps back to 2020-03-29 01:00. A time before the first entry is returned
// unchanged.
std::int64_t TzifFile::unixTimeOf(std::int64_t fileSeconds) const {
  // The correction of the last leap second at or before the instant.
  const auto after = std::upper_bound(leapSeconds.begin(), leapSeconds.end(), fileSeconds,
                                      [](std::int64_t t, const LeapSecond& leap) { return t < leap.occurs; });
  if (after == leapSeconds.begin()) return fileSeconds;
  return fileSeconds - std::prev(after)->correction;
}

// The size limit is checked before anything else is read.
std::optional<TzifFile> TzifFile::parse(std::span<const std::uint8_t> bytes, std::string* why) {
  if (bytes.size() > kMaxFileBytes) {
    fail(why, "file too large");
    return std::nullopt;
  }
  Reader in(bytes);
  Header first;
  if (!readHeader(in, first, why)) return std::nullopt;
  TzifFile out;
  out.version = first.version;
  // A version 1 file ends right after its only data block; it has no footer.
  if (first.version == 1) {
    if (!readData(in, first, 4, out, why)) return std::nullopt;
    if (in.left() != 0) {
      fail(why, "bytes after the data block");
      return std::nullopt;
    }
    return out;
  }
  // Version 2 and later: the 32-bit block is for old readers; the 64-bit one after it counts.
  if (first.dataBytes(4) > in.left() || !in.skip(first.dataBytes(4))) {
    fail(why, "truncated data block");
    return std::nullopt;
  }
  // The second header is checked by the same rules as the first and must carry the same version.
  Header second;
  if (!readHeader(in, second, why)) return std::nullopt;
  if (second.version != first.version) {
    fail(why, "the two headers differ in version");
    return std::nullopt;
  }
  if (!readData(in, second, 8, out, why)) return std::nullopt;
  // The footer: a newline, the rule string (which may be empty), a newline, and nothing after.
  if (in.left() < 2 || in.u8() != '\n') {
    fail(why, "missing footer");
    return std::nullopt;
  }
  const auto rest = in.take(in.left());
  // The first newline must be the last byte, so the rule cannot span lines, and "\n\n" yields an
  // empty footer.
  const auto end = std::find(rest.begin(), rest.end(), std::uint8_t{'\n'});
  if (end == rest.end() || end + 1 != rest.end()) {
    fail(why, "footer not a single line");
    return std::nullopt;
  }
  out.footer.assign(rest.begin(), end);
  if (out.footer.find('\0') != std::string::npos) {
    fail(why, "footer holds a NUL");
    return std::nullopt;
  }
  return out;
}

}  // namespace velmora::platform::text
