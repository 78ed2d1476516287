#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/Date.h"

namespace velmora::platform::text {

// A time zone: the offsets from UTC it has had and will have. Its rules come from the
// system's zone files (TZDIR, else /usr/share/zoneinfo), which the distribution keeps up to
// date; only a zone the system has no usable file for comes from the calendar library's
// built-in database. A value is a cheap, shareable handle; every member is safe to call from
// any number of threads at once.
class TimeZone {
 public:
  // The zone with this identifier ("Europe/Berlin", "GMT", "Etc/UTC"), or nullopt when
  // neither the system nor the calendar library knows such a zone.
  static std::optional<TimeZone> named(std::string_view identifier);
  // Greenwich Mean Time: offset 0 at every instant.
  static TimeZone gmt();
  // The device's zone at this moment: the one DefaultTimeZone::set chose, else the process's
  // own, from TZ (":Area/City", "Area/City", a file's path or a POSIX rule such as
  // "CET-1CEST,M3.5.0,M10.5.0/3") or, when TZ is unset, /etc/localtime. Each call looks
  // again, so a change of TZ or a replaced /etc/localtime is seen by the next call. Takes no
  // copy of the zone data: a snapshot shared with every other caller until the zone changes.
  static TimeZone current();

  std::string identifier() const;

  // Milliseconds to add to UTC to get this zone's wall clock at the instant.
  std::int32_t offsetMillisAt(Date instant) const;

  // What a wall time that never occurs (skipped when the clocks go forward) gives.
  enum class SkippedWallTime {
    Refused,       // nullopt
    MovedForward,  // read with the offset before the change, as lenient calendars read it:
                   // 01:30 in a gap from 01:00 to 02:00 is 02:30 after it
  };

  // The instant at which this zone's wall clock reads localMillis (milliseconds of a
  // wall-clock time on the Unix epoch, as if that time were UTC). A wall time that occurs
  // twice (the hour when the clocks go back) is read as the later one, in standard time; a
  // wall time that never occurs is read as `skipped` says.
  std::optional<Date> instantOfWallTime(std::int64_t localMillis,
                                        SkippedWallTime skipped = SkippedWallTime::Refused) const;

  friend bool operator==(const TimeZone& a, const TimeZone& b);

  struct Impl;  // the zone data, defined where the calendar library is

 private:
  friend class DefaultTimeZone;
  friend struct TimeZoneAccess;
  explicit TimeZone(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  // Makes this zone the process default: for current() and for the calendar library's own
  // default zone.
  void makeDefault() const;
  // The zone set by makeDefault(), if any; setting nullopt lets current() follow the
  // process's own zone again.
  static std::optional<TimeZone> chosenDefault();
  static void restoreChosenDefault(const std::optional<TimeZone>& zone);

  std::shared_ptr<const Impl> impl_;
};

}  // namespace velmora::platform::text
