#pragma once

#include <string_view>

namespace velmora::kestrine {

// Option keys; each value equals its name. A host passes them to KestrineSDK::setOptions (or the
// configurator's setUserOptions) in a dictionary of platform::Value. A flag takes a boolean, a
// number (0 is off) or the strings "YES"/"NO" (and the other texts boolValue reads); a number of
// seconds takes any number. Each key below says its value's type and its default: the defaults are
// KSConfigurator::defaultOptions(), and a key with "no default" is absent there and its getter
// uses the value named. A value a getter cannot read counts as the default. The options fetched from the
// app's cloud record lie over the defaults and the host's own options lie over both.
// flag, default "NO": track the SDK's standard events by itself.
inline constexpr std::string_view KSOptionAutoTrackStandardEvents = "KSOptionAutoTrackStandardEvents";
// flag, default "NO": fetch and cache every beacon of the app from the cloud, refreshed every
// KSOptionCacheRefreshTimeIntervalInSeconds.
inline constexpr std::string_view KSOptionCacheAllBeaconsForApp = "KSOptionCacheAllBeaconsForApp";
// flag, default "NO": when a site is entered, fetch and cache every beacon of that site.
inline constexpr std::string_view KSOptionCacheAllBeaconsForSite = "KSOptionCacheAllBeaconsForSite";
// flag, default "NO": fetch and cache the sites near the device's position as it moves.
inline constexpr std::string_view KSOptionCacheSitesNearbyByLocation = "KSOptionCacheSitesNearbyByLocation";
// flag, default "YES": apply a ranged beacon's due settings update, prepared by the cloud, as the device passes it.
inline constexpr std::string_view KSOptionCrowdSourceBeaconUpdates = "KSOptionCrowdSourceBeaconUpdates";
// flag, default "YES": ask the cloud for the beacons around a beacon just heard.
inline constexpr std::string_view KSOptionDiscoverBeaconsNearby = "KSOptionDiscoverBeaconsNearby";
// string, default "com.kestrine": the identifier prefix of the regions the SDK monitors for itself.
inline constexpr std::string_view KSOptionTargetRegionPrefix = "KSOptionTargetRegionPrefix";
// flag, default "YES": use the beacon cloud. With it on the SDK ranges nothing until it has an app token; with
// it off the cloud sync, the local store, visit tracking, crowd-sourced updates and the sites-by-location cache
// are off (set KSOptionUseLocalStorage again after the start to keep the store).
inline constexpr std::string_view KSOptionUseApi = "KSOptionUseApi";
// flag, default "YES": at start, monitor every region the app's cloud record lists.
inline constexpr std::string_view KSOptionMonitorAllAvailableRegionsOnStartup =
    "KSOptionMonitorAllAvailableRegionsOnStartup";
// flag, default "YES": at start, monitor the default region (the SDK's own proximity UUID).
inline constexpr std::string_view KSOptionMonitorKestrineRegionOnStartup = "KSOptionMonitorKestrineRegionOnStartup";
// number of seconds, default 259200 (three days): how long the options fetched from the cloud stay in force.
inline constexpr std::string_view KSOptionRemoteConfigurationExpirationTimeIntervalInSeconds =
    "KSOptionRemoteConfigurationExpirationTimeIntervalInSeconds";
// number of seconds, default 86400 (a day): how often the options are fetched from the cloud.
inline constexpr std::string_view KSOptionRemoteConfigurationRefreshTimeIntervalInSeconds =
    "KSOptionRemoteConfigurationRefreshTimeIntervalInSeconds";
// flag, default "YES": keep scanning while the app is in the background, within the daily budget.
inline constexpr std::string_view KSOptionScanInBackground = "KSOptionScanInBackground";
// flag, default "NO": let the platform show its own warning when Bluetooth is off.
inline constexpr std::string_view KSOptionShowBluetoothPowerWarningMessage = "KSOptionShowBluetoothPowerWarningMessage";
// flag, default "YES": record visits (enter, stay, exit) of the beacons heard.
inline constexpr std::string_view KSOptionTrackBeaconVisits = "KSOptionTrackBeaconVisits";
// flag, default "YES": scan in a duty cycle rather than without pause.
inline constexpr std::string_view KSOptionUseEnergySaverScanStrategy = "KSOptionUseEnergySaverScanStrategy";
// flag, default "YES": keep beacons, sites, visits and events in the local SQLite store.
inline constexpr std::string_view KSOptionUseLocalStorage = "KSOptionUseLocalStorage";
// flag, default "NO": run (scan with the central alone) even when location services are not authorised.
inline constexpr std::string_view KSOptionRunWithoutLocationServicesAuthorization =
    "KSOptionRunWithoutLocationServicesAuthorization";
// string, no default: the beacon cloud's base URL; an http or https URL replaces KSApiBaseURL, anything else is
// ignored. Never taken from the cloud's own options.
inline constexpr std::string_view KSOptionApiBaseURL = "KSOptionApiBaseURL";
// number of seconds, no default (120 is used): the length of one background scanning session; at least 12.96.
inline constexpr std::string_view KSOptionBackgroundSessionTimeIntervalInSeconds =
    "KSOptionBackgroundSessionTimeIntervalInSeconds";
// number of seconds, no default (3600 is used): how often cached beacons are refreshed from the cloud; at least
// 300.
inline constexpr std::string_view KSOptionCacheRefreshTimeIntervalInSeconds = "KSOptionCacheRefreshTimeIntervalInSeconds";
// integer minutes, no default (60 is used): the daily budget of background scanning; a value above 1440 counts
// as 60.
inline constexpr std::string_view KSOptionMaximumDailyBackgroundUsageInMinutes =
    "KSOptionMaximumDailyBackgroundUsageInMinutes";

// The beacon platform's API base URL, used unless the host sets an http(s) one.
inline constexpr std::string_view KSApiBaseURL = "https://api.kestrine.example/v3/";

}  // namespace velmora::kestrine
