#include "platform/core/Uptime.h"

#include <cmath>
#include <limits>

namespace velmora::platform {

namespace {
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? INT64_MAX : INT64_MIN;
  return out;
}
}  // namespace

std::int64_t Uptime::microsecondsSince(Uptime earlier) const {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(micros_, earlier.micros_, &out)) return micros_ > earlier.micros_ ? INT64_MAX : INT64_MIN;
  return out;
}

double Uptime::secondsSince(Uptime earlier) const {
  if (micros_ == earlier.micros_) return 0;
  // Exact for every difference that fits: the subtraction is done in integers first.
  return static_cast<double>(microsecondsSince(earlier)) / 1e6;
}

Uptime Uptime::addingMicroseconds(std::int64_t micros) const { return Uptime(saturatingAdd(micros_, micros)); }

Uptime Uptime::adding(double seconds) const {
  if (std::isnan(seconds) || seconds == 0) return *this;
  const double micros = std::round(seconds * 1e6);
  // A move beyond the range (an infinity among them) reaches its end from any instant.
  if (micros >= 9.2e18) return distantFuture();
  if (micros <= -9.2e18) return distantPast();
  return Uptime(saturatingAdd(micros_, static_cast<std::int64_t>(micros)));
}

}  // namespace velmora::platform
