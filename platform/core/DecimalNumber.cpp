#include "platform/core/DecimalNumber.h"

#include <cstdint>
#include <limits>

namespace velmora::platform {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The power of ten of the first non-zero digit of a number from_chars matched (0 when every
// digit is zero). Only its sign matters: from_chars finds a number out of range only when it
// rounds to infinity (at 1.8e308 and above) or to zero (below about 2.5e-324).
std::int64_t leadingPowerOfTen(const char* p, const char* end) {
  constexpr std::int64_t kCap = std::int64_t{1} << 40;  // far beyond both limits; no overflow
  std::int64_t integerDigits = 0;
  std::int64_t leadingZeros = 0;  // zeros before the first non-zero digit, the point ignored
  bool seenNonZero = false;
  bool fraction = false;
  for (; p != end && (isDigit(*p) || *p == '.'); ++p) {
    if (*p == '.') {
      fraction = true;
      continue;
    }
    if (!fraction && integerDigits < kCap) ++integerDigits;
    if (seenNonZero) continue;
    if (*p == '0') {
      if (leadingZeros < kCap) ++leadingZeros;
    } else {
      seenNonZero = true;
    }
  }
  if (!seenNonZero) return 0;
  std::int64_t exponent = 0;
  if (p != end && (*p == 'e' || *p == 'E')) {
    ++p;
    const bool negative = p != end && *p == '-';
    if (p != end && (*p == '-' || *p == '+')) ++p;
    for (; p != end && isDigit(*p); ++p) {
      if (exponent < kCap) exponent = exponent * 10 + (*p - '0');
    }
    if (negative) exponent = -exponent;
  }
  return integerDigits - 1 - leadingZeros + exponent;
}

}  // namespace

std::from_chars_result readDecimalNumber(const char* first, const char* last, double& value) {
  double read = 0;
  const auto result = std::from_chars(first, last, read, std::chars_format::general);
  if (result.ec == std::errc()) {
    value = read;
  } else if (result.ec == std::errc::result_out_of_range) {
    const bool negative = *first == '-';
    const double magnitude =
        leadingPowerOfTen(first + (negative ? 1 : 0), result.ptr) >= 0 ? std::numeric_limits<double>::infinity() : 0.0;
    value = negative ? -magnitude : magnitude;
  }
  return result;
}

}  // namespace velmora::platform
