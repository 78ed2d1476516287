#pragma once

#include <unicode/timezone.h>

#include <memory>
#include <string>
#include <string_view>

#include "platform/text/PosixTimeZoneRule.h"
#include "platform/text/TimeZoneImpl.h"
#include "platform/text/TzifFile.h"

namespace velmora::platform::text {

// The zones the operating system keeps: its compiled zone files and the process's own zone.
// Files are read once and kept until their identity (device, inode, size, modification time)
// changes; a file that breaks the format is refused with one log line, and the zone then
// comes from the calendar library's built-in data. Safe to call from any thread.
class SystemTimeZones {
 public:
  SystemTimeZones() = delete;

  // The zone of the system's file for this identifier ("Europe/Berlin"), or nullptr when
  // there is no such file or it is refused.
  static std::shared_ptr<const TimeZone::Impl> named(std::string_view identifier);
  // The process's zone now: TZ when set, else /etc/localtime; UTC when neither names a zone.
  static std::shared_ptr<const TimeZone::Impl> current();

  // The folder of the zone files: TZDIR when set, else /usr/share/zoneinfo.
  static std::string directory();

  // A zone of the calendar library with the file's rules, or nullptr with the reason in *why.
  static std::unique_ptr<icu::TimeZone> build(const TzifFile& file, std::string_view identifier,
                                              std::string* why = nullptr);
  static std::unique_ptr<icu::TimeZone> build(const PosixTimeZoneRule& rule, std::string_view identifier,
                                              std::string* why = nullptr);

  // Where the host's zone is read from when TZ is unset; tests point it at a file of their own.
  // An empty path restores /etc/localtime.
  static void setLocalTimePath(std::string path);
};

}  // namespace velmora::platform::text
