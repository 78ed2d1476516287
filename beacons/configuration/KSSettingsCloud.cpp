/*
 * Groups the beacon settings-update cloud requests on one API client and passes their outcomes to
 * success and failure callbacks. The constructor builds a record API and a login cloud on that
 * same client and ports. shared() keeps only a weak reference to the last instance and builds a
 * new one under a mutex when none is alive or the shared client has changed. Each call that needs
 * a beacon identifier first runs failWithoutID, which stops the request when the client or
 * identifier is missing. forceSyncBeaconRegions uses the injected callback first and the shared
 * region manager otherwise.
 */
#include "beacons/configuration/KSSettingsCloud.h"

#include <mutex>

#include "beacons/api/KSApiClient.h"
#include "beacons/api/KSApiPath.h"
#include "beacons/api/KSRecordApi.h"
#include "beacons/configuration/KSBeaconConfigurationCloud.h"
#include "beacons/configuration/KSEncryptedSettingsBlob.h"
#include "beacons/model/KSBeacon.h"
#include "beacons/model/KSModelServices.h"
#include "beacons/foundation/KSInstanceProvider.h"
#include "beacons/ranging/KSApiServiceAdapters.h"
#include "beacons/ranging/KSBeaconRegionManager.h"

namespace velmora::kestrine {

// records_ and login_ get the same client and ports as this object, so all three send through one
// client.
KSSettingsCloud::KSSettingsCloud(std::shared_ptr<KSApiClient> client, KSApiOperationManagerPorts ports,
                                 std::function<void()> regionSync)
    : client_(client),
      records_(std::make_shared<KSRecordApi>(client, ports)),
      login_(std::make_shared<KSBeaconConfigurationCloud>(client, ports)),
      regionSync_(std::move(regionSync)) {}

std::shared_ptr<KSSettingsCloud> KSSettingsCloud::shared() {
  // Guards `last`, so two threads calling at once cannot each build and store their own cloud.
  static std::mutex mutex;
  // Referred to, not kept: the cloud holds the registry's client (and through it the
  // scheduler), which must end when the host lets go of the registry. The operations that
  // use it hold it; one is made again when none does.
  static std::weak_ptr<KSSettingsCloud>& last = *new std::weak_ptr<KSSettingsCloud>();
  // Fetched before the lock and compared with the cached cloud's client, so a swapped shared
  // client forces a rebuild.
  auto client = KSApiClient::sharedApiClient();
  std::lock_guard lock(mutex);
  auto cloud = last.lock();
  // The record calls reach the registry's hub, so a refreshed beacon lands in its cache.
  if (!cloud || cloud->client() != client) {
    // The new cloud is held only by the caller and by `last` weakly; it lives as long as some
    // operation keeps the returned pointer.
    cloud = std::make_shared<KSSettingsCloud>(client, KSApiOperationManagerPortsForRegistry(KSInstanceProvider::sharedProvider()));
    last = cloud;
  }
  return cloud;
}

// For beaconID "b1" this gives "beacons/b1/versions/latest/settings?status=" followed by the
// escaped status. An absent status escapes to an empty string, so the path then ends at
// "?status=".
std::string KSSettingsCloud::latestSettingsPath(const std::string& beaconID, const platform::Bytes& status) {
  return KSApiPath("beacons/%@/versions/latest/settings", {beaconID}) + "?status=" +
         settings_blob::escapedStatusText(status);
}

// Returns true when the caller must return without sending. With no client, the missing-client
// failure is reported. With no beacon, or with an absent or empty identifier, the failure is
// posted to the completion queue.
bool KSSettingsCloud::failWithoutID(const std::shared_ptr<KSBeacon>& beacon, const Failure& failure) {
  if (!client_) {
    model_services::failForMissingApiClient(failure);
    return true;
  }
  const auto id = beacon ? beacon->beaconID() : std::nullopt;
  if (id && !id->empty()) return false;
  // Posted rather than called directly, so this failure arrives on the same queue and after the
  // same hop as a server reply. A null failure callback is skipped.
  client_->completionQueue()->async([failure] {
    if (failure) failure(beacon_api::errorWithDescription("The beacon has no identifier"));
  });
  return true;
}

void KSSettingsCloud::getLatestSettings(const std::shared_ptr<KSBeacon>& beacon, const platform::Bytes& status,
                                        std::function<void(const platform::Value&)> success, Failure failure) {
  // The dereference below is reached only after failWithoutID has confirmed a non-empty
  // identifier.
  if (failWithoutID(beacon, failure)) return;
  client_->GET(
      latestSettingsPath(*beacon->beaconID(), status), platform::Value(),
      [success](const KSApiClient::Task&, const platform::Value& reply) { success(reply); },
      [failure](const KSApiClient::Task&, const platform::Error& error) { failure(error); });
}

void KSSettingsCloud::confirmSettings(const std::shared_ptr<KSBeacon>& beacon, const platform::Bytes& result,
                                      std::function<void()> success, Failure failure) {
  if (failWithoutID(beacon, failure)) return;
  // The body is an empty dictionary, not an empty value.
  client_->PUT(
      KSBeaconConfigurationCloud::statusConfirmationPath(*beacon->beaconID(), result), platform::Value(platform::Dict{}),
      [success](const KSApiClient::Task&, const platform::Value&) { success(); },
      [failure](const KSApiClient::Task&, const platform::Error& error) { failure(error); });
}

void KSSettingsCloud::getLatestVersion(const std::shared_ptr<KSBeacon>& beacon,
                                       std::function<void(std::shared_ptr<KSBeaconVersion>)> success,
                                       Failure failure) {
  if (failWithoutID(beacon, failure)) return;
  records_->getLatestBeaconVersion(beacon, std::move(success), std::move(failure));
}

void KSSettingsCloud::confirmVersion(const std::shared_ptr<KSBeacon>& beacon, std::int64_t version,
                                     std::function<void()> success, Failure failure) {
  if (failWithoutID(beacon, failure)) return;
  // The reply body is dropped; success only learns that the PUT finished.
  records_->confirmBeaconVersion(
      beacon, version, [success](const auto&, const platform::Value&) { success(); },
      [failure](const auto&, const platform::Error& error) { failure(error); });
}

void KSSettingsCloud::refreshBeacon(const std::shared_ptr<KSBeacon>& beacon, std::function<void()> success,
                                    Failure failure) {
  // No identifier check here: the beacon goes straight to the record API.
  records_->refreshBeacon(beacon, std::move(success), std::move(failure));
}

void KSSettingsCloud::forceSyncBeaconRegions() {
  // An injected callback takes priority. Otherwise the shared manager runs the sync, and if there
  // is none, nothing happens.
  if (regionSync_) return regionSync_();
  if (auto regions = KSBeaconRegionManager::sharedManager()) regions->forceSyncBeaconRegions();
}

}  // namespace velmora::kestrine
