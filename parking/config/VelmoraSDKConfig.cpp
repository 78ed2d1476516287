/*
 * Keeps the process-wide SDK settings in one Store that is made on first use, never destroyed and
 * guarded by one mutex. Each generated getter or setter copies one field under that lock through a
 * pointer-to-member template. snapshot copies every field under a single lock, and setUser writes
 * the id and token together.
 */
#include "parking/config/VelmoraSDKConfig.h"

#include <mutex>

namespace velmora {
namespace {

using Settings = VelmoraSDKConfig::Snapshot;

// Only serverName is set here; every other field keeps its Snapshot initializer, such as userId -1
// and empty strings.
Settings initialSettings() {
  Settings s;
  s.serverName = std::string(VelmoraSDKConfig::kDefaultServerName);
  return s;
}

// Made on first use (thread-safe static initialisation) and guarded by one mutex.
struct Store {
  std::mutex mutex;
  Settings settings = initialSettings();
};

Store& store() {
  // Allocated with new and never deleted, so calls made during static destruction at exit still
  // find a live store and mutex.
  static Store& s = *new Store();
  return s;
}

// The copy is made while the lock is held, so the caller never holds a reference into the shared
// settings.
template <class T>
T get(T Settings::*field) {
  Store& s = store();
  std::lock_guard lock(s.mutex);
  return s.settings.*field;
}

template <class T>
void set(T Settings::*field, T value) {
  Store& s = store();
  std::lock_guard lock(s.mutex);
  s.settings.*field = std::move(value);
}

}  // namespace

// Defines getName and setName for one Settings field; Name must match the declarations in the
// header.
#define VELMORA_SETTING(Name, field, Type)                                    \
  Type VelmoraSDKConfig::get##Name() { return get(&Settings::field); }       \
  void VelmoraSDKConfig::set##Name(Type v) { set(&Settings::field, std::move(v)); }

VELMORA_SETTING(AppId, appId, std::string)
VELMORA_SETTING(BeaconToken, beaconToken, std::string)
VELMORA_SETTING(ClientSecret, clientSecret, std::string)
VELMORA_SETTING(CurrentLatitude, currentLatitude, std::optional<double>)
VELMORA_SETTING(CurrentLongitude, currentLongitude, std::optional<double>)
VELMORA_SETTING(ServerName, serverName, std::string)
VELMORA_SETTING(TrustedCAFile, trustedCAFile, std::string)
VELMORA_SETTING(TrustedCAPath, trustedCAPath, std::string)
VELMORA_SETTING(UserId, userId, std::int64_t)
VELMORA_SETTING(UserToken, userToken, std::string)
VELMORA_SETTING(AppName, appName, std::string)
VELMORA_SETTING(AppPackageName, appPackageName, std::string)
VELMORA_SETTING(AppVersion, appVersion, std::string)
VELMORA_SETTING(AppBuild, appBuild, std::string)
VELMORA_SETTING(DeviceModel, deviceModel, std::string)
VELMORA_SETTING(DeviceManufacturer, deviceManufacturer, std::string)
VELMORA_SETTING(DeviceName, deviceName, std::string)
VELMORA_SETTING(DeviceVersion, deviceVersion, std::string)
VELMORA_SETTING(DevicePlatform, devicePlatform, std::string)
VELMORA_SETTING(DeviceIdiom, deviceIdiom, std::string)
VELMORA_SETTING(DeviceType, deviceType, std::string)
VELMORA_SETTING(BeaconLogLevel, beaconLogLevel, BeaconLogLevel)
VELMORA_SETTING(BeaconPayloadLogging, beaconPayloadLogging, bool)

#undef VELMORA_SETTING

VelmoraSDKConfig::Snapshot VelmoraSDKConfig::snapshot() {
  Store& s = store();
  std::lock_guard lock(s.mutex);
  return s.settings;
}

// Both writes happen under one lock, so snapshot() never pairs the new id with the old token.
void VelmoraSDKConfig::setUser(std::int64_t userId, std::string userToken) {
  Store& s = store();
  std::lock_guard lock(s.mutex);
  s.settings.userId = userId;
  s.settings.userToken = std::move(userToken);
}

// Goes through setUser, so signing out is one locked step as well.
void VelmoraSDKConfig::resetUser() { setUser(-1, std::string()); }

}  // namespace velmora
