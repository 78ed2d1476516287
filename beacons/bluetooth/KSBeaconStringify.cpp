/*
 * Turns a KSBeacon's properties and the fields of its latest Kestrine advertisement into display
 * texts, each an optional string. Numeric properties and advertised fields both pass through
 * integerOf, which accepts only values that are, or truncate to, a signed 64-bit integer, before a
 * KSStringify formatter adds units such as minutes, milliseconds, percent or dBm. Object-valued
 * properties (target speed, loudness, battery status, map point, categories) give none when unset.
 * A few texts use a default rather than giving none: 0 for the loudness-based measured power, the
 * name for type 0 for the ad-data type, and the proximity name.
 */
#include "beacons/bluetooth/KSBeaconStringify.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "beacons/foundation/KSEnumUtilities.h"
#include "beacons/foundation/KSStringify.h"
#include "beacons/model/KSAdDataConstants.h"
#include "beacons/model/KSBatteryStatus.h"
#include "beacons/model/KSBeacon.h"
#include "beacons/model/KSBeaconLoudness.h"
#include "beacons/model/KSCategory.h"
#include "beacons/model/KSMapPoint.h"
#include "beacons/model/KSPoint.h"
#include "beacons/model/KSTargetSpeed.h"

namespace velmora::kestrine {

namespace {

// The integer reading of a number: integers as they are, a finite double that fits truncated
// toward zero. Anything else (absent, not a number, NaN, out of range) gives none, so a
// malformed field shows no text instead of a made-up one.
std::optional<std::int64_t> integerOf(const platform::Value& number) {
  // Integers are taken first, so a large int64 is never rounded through a double.
  if (auto i = number.toInt64()) return i;
  // toUInt64 succeeding after toInt64 failed means the value is above the signed maximum (e.g.
  // 2^64 - 1), which gives none instead of a wrapped negative number.
  if (number.toUInt64()) return std::nullopt;  // beyond the signed range
  if (auto d = number.toDouble()) {
    // The exclusive bounds keep the cast defined. NaN and infinities fail isfinite, and truncation
    // maps 2.9 to 2 and -2.9 to -2.
    constexpr double kLimit = 9223372036854775808.0;  // 2^63
    if (std::isfinite(*d) && *d > -kLimit && *d < kLimit) return static_cast<std::int64_t>(*d);
  }
  return std::nullopt;
}

// Reads the key from the beacon's latest Kestrine advertisement as KSBeacon reports it. A missing
// key or a non-integer value gives none.
std::optional<std::int64_t> adDataInteger(const KSBeacon& beacon, std::string_view key) {
  return integerOf(beacon.objectFromLatestKestrineAdDataForKey(key));
}

// Passes none through, so a missing advertised value gives no text.
std::optional<std::string> milliseconds(std::optional<std::int64_t> value) {
  if (!value) return std::nullopt;
  return KSStringify::stringWithMilliseconds(*value);
}

// Null entries in the category list print as "(null)", so joining never dereferences a null
// pointer.
std::string describe(const std::shared_ptr<KSCategory>& category) {
  return category ? category->description() : std::string("(null)");
}

}  // namespace

namespace beacon_kestrine_ad_data {

std::int64_t adDataTypeFromKestrineAdData(const KSBeacon& beacon) {
  // -1 marks no usable type: no Kestrine frame, no type key, or a value integerOf rejects.
  return adDataInteger(beacon, KSKestrineAdDataTypeKey).value_or(-1);
}

}  // namespace beacon_kestrine_ad_data

namespace beacon_stringify {

std::optional<std::string> privacyDurationString(const KSBeacon& beacon) {
  // The optional goes straight to the formatter, so a missing or non-integer duration yields none.
  return KSStringify::stringWithMinutes(integerOf(beacon.privacyDuration()));
}

std::optional<std::string> syncStatusString(const KSBeacon& beacon) {
  // Gives none only when the enum utility has no name for the status.
  auto name = KSEnumUtilities::stringForSyncStatus(beacon.syncStatus());
  if (!name) return std::nullopt;
  return std::string(*name);
}

std::optional<std::string> versionString(const KSBeacon& beacon) {
  return KSStringify::stringWithIntegerNumber(integerOf(beacon.version()));
}

std::optional<std::string> versionStringFromKestrineAdData(const KSBeacon& beacon) {
  return KSStringify::stringWithIntegerNumber(adDataInteger(beacon, KSAdDataSettingsVersionKey));
}

std::optional<std::string> pendingVersionString(const KSBeacon& beacon) {
  return KSStringify::stringWithIntegerNumber(integerOf(beacon.pendingVersion()));
}

std::optional<std::string> adDataTypeStringFromKestrineAdData(const KSBeacon& beacon) {
  const std::int64_t type = beacon_kestrine_ad_data::adDataTypeFromKestrineAdData(beacon);
  // The negative check catches the -1 marker, which shows type 0's name instead of none; any other
  // value is non-negative, so the cast to unsigned keeps it unchanged.
  if (type < 0) return std::string(KSEnumUtilities::stringForKestrineAdDataType(0));  // the fallback name
  return std::string(KSEnumUtilities::stringForKestrineAdDataType(static_cast<std::uint64_t>(type)));
}

std::optional<std::string> targetSpeedString(const KSBeacon& beacon) {
  auto speed = beacon.targetSpeed();
  // An unset target speed gives none; the advertised milliseconds are read separately below.
  if (!speed) return std::nullopt;
  return speed->displayName();
}

std::optional<std::string> targetSpeedInMillisecondsString(const KSBeacon& beacon) {
  auto speed = beacon.targetSpeed();
  if (!speed) return std::nullopt;
  return KSStringify::stringWithMilliseconds(speed->milliseconds());
}

std::optional<std::string> targetSpeedInMillisecondsStringFromKestrineAdData(const KSBeacon& beacon) {
  // Uses the advertised target speed field, not the record's target speed object, so the two can
  // differ.
  return milliseconds(adDataInteger(beacon, KSAdDataTargetSpeedInMillisecondsKey));
}

std::optional<std::string> beaconLoudnessString(const KSBeacon& beacon) {
  auto loudness = beacon.beaconLoudness();
  if (!loudness) return std::nullopt;
  return loudness->displayName();
}

std::optional<std::string> beaconLoudnessLevelString(const KSBeacon& beacon) {
  auto loudness = beacon.beaconLoudness();
  if (!loudness) return std::nullopt;
  // The level comes from the loudness object, while the function below reads the advertised level.
  return KSStringify::stringWithIntegerValue(loudness->level());
}

std::optional<std::string> beaconLoudnessLevelStringFromKestrineAdData(const KSBeacon& beacon) {
  return KSStringify::stringWithIntegerNumber(adDataInteger(beacon, KSAdDataBeaconLoudnessLevelKey));
}

std::optional<std::string> majorString(const KSBeacon& beacon) {
  // Major and minor come from whatever KSBeacon returns for its own properties, unlike the
  // FromKestrineAdData versions that read the frame field directly.
  return KSStringify::stringWithIntegerNumber(integerOf(beacon.major()));
}

std::optional<std::string> minorString(const KSBeacon& beacon) {
  return KSStringify::stringWithIntegerNumber(integerOf(beacon.minor()));
}

std::optional<std::string> majorStringFromKestrineAdData(const KSBeacon& beacon) {
  return KSStringify::stringWithIntegerNumber(adDataInteger(beacon, KSAdDataMajorKey));
}

std::optional<std::string> minorStringFromKestrineAdData(const KSBeacon& beacon) {
  return KSStringify::stringWithIntegerNumber(adDataInteger(beacon, KSAdDataMinorKey));
}

std::optional<std::string> batteryStatusString(const KSBeacon& beacon) {
  auto status = beacon.batteryStatus();
  if (!status) return std::nullopt;
  return status->displayName();
}

std::optional<std::string> batteryLevelStringFromKestrineAdData(const KSBeacon& beacon) {
  // The advertised battery level, formatted as a percentage.
  return KSStringify::stringWithPercentage(adDataInteger(beacon, KSAdDataBatteryLevelKey));
}

std::optional<std::string> lastKnownBatteryLevelString(const KSBeacon& beacon) {
  return KSStringify::stringWithPercentage(integerOf(beacon.lastKnownBatteryLevel()));
}

std::optional<std::string> txPowerLevelStringFromKestrineAdData(const KSBeacon& beacon) {
  return KSStringify::stringWithPower(adDataInteger(beacon, KSAdDataTxPowerLevelKey));
}

std::optional<std::string> measuredPowerAt1MeterString(const KSBeacon& beacon) {
  return KSStringify::stringWithPower(integerOf(beacon.measuredPowerAt1Meter()));
}

std::optional<std::string> measuredPowerAt1MeterStringFromKestrineAdData(const KSBeacon& beacon) {
  return KSStringify::stringWithPower(adDataInteger(beacon, KSAdDataMeasuredPowerAt1MeterKey));
}

std::optional<std::string> measuredPowerAt1MeterStringFromBeaconLoudness(const KSBeacon& beacon) {
  auto loudness = beacon.beaconLoudness();
  // A missing loudness object formats 0 instead of giving none.
  return KSStringify::stringWithPower(loudness ? loudness->measuredPowerAt1Meter() : 0);
}

std::optional<std::string> rssiString(const KSBeacon& beacon) {
  return KSStringify::stringWithPower(integerOf(beacon.rssi()));
}

std::optional<std::string> accuracyString(const KSBeacon& beacon) {
  // Accuracy is a distance passed to the formatter as it is, without integerOf.
  return KSStringify::stringWithDistance(beacon.accuracy());
}

std::optional<std::string> proximityString(const KSBeacon& beacon) {
  // Proximity always produces a name, even for a beacon that has none set.
  return std::string(KSEnumUtilities::stringForProximity(beacon.proximity(), false));
}

std::optional<std::string> mapPointString(const KSBeacon& beacon) {
  auto mapPoint = beacon.mapPoint();
  // Both the map point and its point are required; a missing map name alone only prints as
  // "(null)".
  if (!mapPoint || !mapPoint->point()) return std::nullopt;
  // "%f" with a point whatever the locale.
  return fmt::format("{} ({:f}, {:f})", mapPoint->mapName().value_or("(null)"), mapPoint->point()->x(),
                     mapPoint->point()->y());
}

std::optional<std::string> categoryCountString(const KSBeacon& beacon) {
  auto categories = beacon.categories();
  if (!categories) return std::nullopt;
  // A present but empty list counts as "0", not none.
  return KSStringify::stringWithIntegerValue(static_cast<std::int64_t>(categories->size()));
}

std::optional<std::string> categoriesJoinedByString(const KSBeacon& beacon, std::string_view separator) {
  auto categories = beacon.categories();
  if (!categories) return std::nullopt;
  std::string joined;
  // The separator goes only between items, so an empty list joins to "" and one item has no
  // separator.
  for (std::size_t i = 0; i < categories->size(); ++i) {
    if (i > 0) joined += separator;
    joined += describe((*categories)[i]);
  }
  return joined;
}

}  // namespace beacon_stringify

}  // namespace velmora::kestrine
