// The system's compiled zone files and POSIX zone rules (TZ, the files' footers) are read from
// outside the process. Either is refused, or it gives a zone whose offsets and transitions can
// be asked for anywhere in the date range without a crash or a hang. Input starting with 'P'
// is a rule, anything else a file.
#include <unicode/basictz.h>
#include <unicode/tztrans.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "platform/text/PosixTimeZoneRule.h"
#include "platform/text/SystemTimeZones.h"
#include "platform/text/TzifFile.h"

namespace {

using velmora::platform::text::PosixTimeZoneRule;
using velmora::platform::text::SystemTimeZones;
using velmora::platform::text::TzifFile;

void exercise(const icu::TimeZone& zone) {
  for (double millis : {-1e16, -2208988800000.0, 0.0, 1e12, 1751371200000.0, 4102444800000.0, 1e16}) {
    std::int32_t raw = 0;
    std::int32_t dst = 0;
    UErrorCode status = U_ZERO_ERROR;
    zone.getOffset(millis, false, raw, dst, status);
    // No offset a file or rule may give reaches two days.
    if (U_SUCCESS(status) && (raw + dst <= -2 * 86'400'000 || raw + dst >= 2 * 86'400'000)) std::abort();
    status = U_ZERO_ERROR;
    zone.getOffset(millis, true, raw, dst, status);
  }
  const auto* basic = dynamic_cast<const icu::BasicTimeZone*>(&zone);
  if (!basic) return;
  icu::TimeZoneTransition transition;
  UDate cursor = -1e16;
  for (int i = 0; i < 64 && basic->getNextTransition(cursor, false, transition); ++i) {
    if (transition.getTime() <= cursor) std::abort();  // transitions must move forward
    cursor = transition.getTime();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 0 && data[0] == 'P') {
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    if (const auto rule = PosixTimeZoneRule::parse(text)) {
      if (const auto zone = SystemTimeZones::build(*rule, "Fuzz/Rule")) exercise(*zone);
    }
    return 0;
  }
  if (const auto file = TzifFile::parse(std::span(data, size))) {
    if (file->types.empty()) std::abort();
    for (const auto& t : file->transitions) {
      if (t.type >= file->types.size()) std::abort();
    }
    if (const auto zone = SystemTimeZones::build(*file, "Fuzz/Zone")) exercise(*zone);
  }
  return 0;
}
