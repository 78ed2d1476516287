#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velmora::platform::text {

// The rules of one zone as a compiled zone file (TZif, versions 1 to 4) holds them: the
// instants at which the local time type changes, the types, and the rule string that goes on
// from the last change. Files come from outside the process: parse() checks every count
// against the bytes there are before it reads, and refuses a file that breaks the format.
struct TzifFile {
  struct LocalTimeType {
    std::int32_t utcOffset = 0;  // seconds east of UTC
    bool isDst = false;
    std::string abbreviation;
  };
  struct Transition {
    std::int64_t at = 0;  // seconds on the file's count (see leapSeconds), UTC
    std::uint8_t type = 0;
  };
  // A file of the right/ folder counts every second that passed, leap seconds too: from
  // `occurs` on (on that count) the count runs `correction` seconds ahead of Unix time.
  struct LeapSecond {
    std::int64_t occurs = 0;
    std::int32_t correction = 0;
  };

  int version = 1;                      // 1 for a file of 32-bit times only
  std::vector<Transition> transitions;  // strictly ascending
  std::vector<LocalTimeType> types;     // at least one; types[0] holds before the first transition
  std::vector<LeapSecond> leapSeconds;  // ascending; empty in the usual files, whose count is Unix time
  std::string footer;                   // the rule after the last transition; empty when there is none

  // The Unix time of an instant on the file's count: leap seconds taken out.
  std::int64_t unixTimeOf(std::int64_t fileSeconds) const;

  // The file's rules, or nullopt with the reason in *why.
  static std::optional<TzifFile> parse(std::span<const std::uint8_t> bytes, std::string* why = nullptr);

  // The largest file read: every zone of the system's database is a small fraction of it.
  static constexpr std::size_t kMaxFileBytes = 1 << 20;
};

}  // namespace velmora::platform::text
