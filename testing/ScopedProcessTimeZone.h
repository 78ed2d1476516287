#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace velmora::testing {

// Sets the process's TZ (and tzset()) for one scope, as a host that changes zone while it
// runs does, and puts the previous value, or its absence, back. nullopt unsets TZ.
class ScopedProcessTimeZone {
 public:
  explicit ScopedProcessTimeZone(const std::optional<std::string>& tz) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    set(tz);
  }
  ~ScopedProcessTimeZone() { apply(saved_); }
  ScopedProcessTimeZone(const ScopedProcessTimeZone&) = delete;
  ScopedProcessTimeZone& operator=(const ScopedProcessTimeZone&) = delete;

  void set(const std::optional<std::string>& tz) { apply(tz); }

 private:
  static void apply(const std::optional<std::string>& tz) {
    if (tz) {
      ::setenv("TZ", tz->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  std::optional<std::string> saved_;
};

}  // namespace velmora::testing
