#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace velmora::platform::text {

// The device's current time zone: the zone in which dates without an offset are read
// (FixedDateFormat). Until set() chooses one it is the host's zone, followed as it changes
// (TimeZone::current); a test or a simulation sets another.
class DefaultTimeZone {
 public:
  DefaultTimeZone() = delete;

  // The zone's identifier, such as "Europe/London" or "Etc/UTC".
  static std::string identifier();
  // Makes the zone with this identifier the default. An identifier that names no known
  // zone changes nothing and returns false.
  static bool set(std::string_view identifier);

  // Keeps the default zone as it is when made, and makes it the default again when
  // destroyed: the zone set() chose, or else the host's zone, followed again.
  class Restorer {
   public:
    Restorer();
    ~Restorer();
    Restorer(const Restorer&) = delete;
    Restorer& operator=(const Restorer&) = delete;

   private:
    struct Saved;
    std::unique_ptr<Saved> saved_;
  };
};

}  // namespace velmora::platform::text
