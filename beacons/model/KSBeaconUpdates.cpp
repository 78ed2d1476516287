/*
 * Decides whether a beacon's firmware or settings should be updated and lists its feature bits in
 * readable form. Both availability statuses answer 0 when the beacon was not discovered or is not
 * synced, 1 when it is synced but has none of the matching update bits, and 2 when it has at least
 * one. The two should-update tests go on only at status 2; they then compare what the latest
 * Kestrine advertisement reports with the record's stored values, and a pending version settles
 * some cases. shouldUpdate is true when either test holds.
 */
#include "beacons/model/KSBeaconUpdates.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>
#include <utility>

#include "beacons/model/KSAdDataConstants.h"
#include "beacons/model/KSBeacon.h"
#include "platform/core/AsciiText.h"

namespace velmora::kestrine::beacon_updates {
namespace {

// Bit number to feature name; bit 11 has no entry and so never shows. Each name ends in a space,
// so joined names stay apart and the result ends with a space.
constexpr std::array<std::pair<int, std::string_view>, 16> kFeatureNames = {{
    {0, "KSFeatureTripleKey "},
    {1, "KSFeatureSecureMode "},
    {2, "KSFeatureiBeaconMode "},
    {3, "KSFeatureiBeaconPlusSecureMode "},
    {4, "KSFeatureUIDMode "},
    {5, "KSFeatureUrlMode "},
    {6, "KSFeatureNewbornMode "},
    {7, "KSFeatureTargetSpeedChangeable "},
    {8, "KSFeatureSettingsUpdateBLEFuture "},
    {9, "KSFeatureStatusSupported "},
    {10, "KSFeatureSettingsUpdateBLELegacy "},
    {12, "KSFeatureSettingsUpdateBLEAES128CMAC "},
    {13, "KSFeatureFirmwareUpdateBLELegacy "},
    {14, "KSFeatureFirmwareUpdateBLEUnencrypted "},
    {15, "KSFeatureFirmwareUpdateBLEAES128CMAC "},
    {16, "KSFeatureBLERequestSupported "},
}};

// A pending version counts only when one is present and not null.
bool hasPending(const KSBeacon& beacon) {
  const auto pending = beacon.pendingVersion();
  return !pending.isAbsent() && !pending.isNull();
}

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  return platform::equalsIgnoringAsciiCase(a, b);
}

// E.g. a discovered, synced beacon whose mask has none of the given bits gives 1; with any one of
// them it gives 2.
std::int64_t availability(const KSBeacon& beacon, std::uint32_t bits) {
  if (!beacon.wasDiscovered() || beacon.syncStatus() != KSSyncStatusSynced) return 0;
  return (beacon.featureBitmask() & bits) != 0 ? 2 : 1;
}

}  // namespace

std::int64_t firmwareUpdateAvailabilityStatus(const KSBeacon& beacon) {
  return availability(beacon, KSFeatureBitmaskLegacyBLEFirmwareUpdate | KSFeatureBitmaskUnencryptedBLEFirmwareUpdate |
                                  KSFeatureBitmaskAES128CMACBLEFirmwareUpdate);
}

// Trace: latest "A1" and advertised "a1" agree, ignoring case; then with recorded "B2" the answer
// is true with no pending version and false with one, and with recorded "A1" it is false.
bool shouldUpdateFirmware(const KSBeacon& beacon) {
  if (firmwareUpdateAvailabilityStatus(beacon) != 2) return false;
  const std::string latest = beacon.latestFirmwareUID().value_or("");
  // With no latest firmware UID known, or none advertised, there is nothing to compare, so no
  // update is due.
  if (latest.empty()) return false;
  const auto advertisedValue = beacon.objectFromLatestKestrineAdDataForKey(KSAdDataFirmwareUIDKey);
  const std::string advertised = advertisedValue.string() ? *advertisedValue.string() : "";
  if (advertised.empty()) return false;
  if (!equalIgnoringCase(latest, advertised)) return true;
  // The beacon runs the latest firmware: due only while the record lags behind.
  const std::string recorded = beacon.storedFirmwareUID().value_or("");
  const bool pending = hasPending(beacon);
  // The beacon runs the latest firmware but the record has none; it is due unless a pending
  // version already covers it.
  if (recorded.empty() && !pending) return true;
  if (equalIgnoringCase(latest, recorded)) return false;
  return !pending;
}

bool shouldUpdate(const KSBeacon& beacon) {
  return shouldUpdateSettingsCrowdSourced(beacon, false) || shouldUpdateFirmware(beacon);
}

std::int64_t settingsUpdateAvailabilityStatus(const KSBeacon& beacon) {
  if (!beacon.wasDiscovered() || beacon.syncStatus() != KSSyncStatusSynced) return 0;
  const std::uint32_t mask = beacon.featureBitmask();
  constexpr std::uint32_t kSettingsBits = KSFeatureBitmaskLegacyBLESettingsUpdate |
                                          KSFeatureBitmaskUnencryptedBLESettingsUpdate |
                                          KSFeatureBitmaskAES128CMACBLESettingsUpdate;
  return (mask & kSettingsBits) != 0 ? 2 : 1;
}

bool shouldUpdateSettingsCrowdSourced(const KSBeacon& beacon, bool) {
  if (settingsUpdateAvailabilityStatus(beacon) != 2) return false;
  // A pending version forces a settings update ahead of any version comparison.
  if (hasPending(beacon)) return true;
  // With no advertised settings version the answer is false; when the stored version is not an
  // integer, the empty optional differs from any advertised number, so the answer is true.
  const auto advertised = beacon.objectFromLatestKestrineAdDataForKey(KSAdDataSettingsVersionKey).toInt64();
  if (!advertised) return false;
  return advertised != beacon.version().toInt64();
}

std::string featureSupportDebug(std::uint32_t featureBitmask) {
  std::string out;
  // E.g. mask 0b101 (bits 0 and 2) gives "KSFeatureTripleKey KSFeatureiBeaconMode ".
  for (const auto& [bit, name] : kFeatureNames) {
    if (featureBitmask & (1u << bit)) out += name;
  }
  return out;
}

std::string featureSupportDebug(const KSBeacon& beacon) { return featureSupportDebug(beacon.featureBitmask()); }

}  // namespace velmora::kestrine::beacon_updates
