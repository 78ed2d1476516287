/*
 * Sends beacon configuration requests through an API client. getMilk asks for a beacon's milk,
 * given its water and status. postStatus confirms a status with a PUT and then refreshes the
 * beacon through the record API. shared hands out one instance per shared API client and replaces
 * it when that client changes.
 */
#include "beacons/configuration/KSBeaconConfigurationCloud.h"

#include <mutex>

#include "beacons/api/KSApiClient.h"
#include "beacons/api/KSApiPath.h"
#include "beacons/api/KSRecordApi.h"
#include "beacons/foundation/KSInstanceProvider.h"
#include "beacons/http/KSQueryStringPair.h"
#include "beacons/model/KSBeacon.h"
#include "beacons/model/KSModelServices.h"
#include "beacons/ranging/KSApiServiceAdapters.h"
#include "platform/crypto/Base64.h"

namespace velmora::kestrine {

namespace {

// Treats an absent identifier and an empty one alike, returning null for both.
const std::string* idOf(const std::optional<std::string>& id) { return id && !id->empty() ? &*id : nullptr; }

}  // namespace

KSBeaconConfigurationCloud::KSBeaconConfigurationCloud(std::shared_ptr<KSApiClient> client,
                                                       KSApiOperationManagerPorts ports)
    : client_(std::move(client)), records_(std::make_shared<KSRecordApi>(client_, std::move(ports))) {}

std::shared_ptr<KSBeaconConfigurationCloud> KSBeaconConfigurationCloud::shared() {
  static std::mutex mutex;
  // Referred to, not kept (see KSSettingsCloud::shared): the registry's client must end
  // with the registry.
  static std::weak_ptr<KSBeaconConfigurationCloud>& last = *new std::weak_ptr<KSBeaconConfigurationCloud>();
  auto client = KSApiClient::sharedApiClient();
  std::lock_guard lock(mutex);
  auto cloud = last.lock();
  // The registry may have been reset (a new SDK start): follow its client.
  // Its record calls reach the registry's hub (a status post refreshes the beacon there).
  if (!cloud || cloud->client() != client) {
    cloud = std::make_shared<KSBeaconConfigurationCloud>(
        client, KSApiOperationManagerPortsForRegistry(KSInstanceProvider::sharedProvider()));
    last = cloud;
  }
  return cloud;
}

std::string KSBeaconConfigurationCloud::statusConfirmationPath(const std::string& beaconID,
                                                               const platform::Bytes& status) {
  // The status goes in the query as the cloud decodes it: "+", "=" and the CR LF between
  // lines escaped, "/" kept.
  const std::string text = platform::crypto::base64Encode(status, platform::crypto::Base64Lines::Length64);
  return KSApiPath("beacons/%@/versions/confirm", {beaconID}) + "?status=" + KSPercentEscapedStringFromString(text);
}

void KSBeaconConfigurationCloud::getMilk(const KSBeacon& beacon, const platform::Bytes& water,
                                         const platform::Bytes& status, Success success, Failure failure) {
  if (!client_) return model_services::failForMissingApiClient(failure);
  const auto beaconID = beacon.beaconID();
  // A missing or empty identifier fails asynchronously on the client's completion queue with code
  // -1.
  if (!idOf(beaconID)) {
    platform::Error error(std::string(KSBeaconApiErrorDomain), -1, "The beacon has no identifier to ask its milk for");
    client_->completionQueue()->async([failure, error] {
      if (failure) failure(error);
    });
    return;
  }
  // Both byte buffers are sent as Base64 text in the parameters.
  const platform::Value parameters = platform::Value::makeDict(
      {{"water", platform::crypto::base64Encode(water)}, {"status", platform::crypto::base64Encode(status)}});
  client_->GET(
      KSApiPath("beacons/%@/milk", {*beaconID}), parameters,
      [success](const KSApiClient::Task&, const platform::Value& reply) {
        if (success) success(reply);
      },
      [failure](const KSApiClient::Task&, const platform::Error& error) {
        if (failure) failure(error);
      });
}

void KSBeaconConfigurationCloud::postStatus(const std::shared_ptr<KSBeacon>& beacon, const platform::Bytes& status) {
  // With a missing beacon, client or identifier, nothing is sent and no callback runs.
  if (!beacon || !client_) return;
  const auto beaconID = beacon->beaconID();
  if (!idOf(beaconID)) return;
  // The record API is captured by value, so the refresh can still run after this cloud is
  // replaced; the beacon is kept alive until the reply.
  auto records = records_;
  client_->PUT(
      statusConfirmationPath(*beaconID, status), platform::Value(platform::Dict{}),
      [records, beacon](const KSApiClient::Task&, const platform::Value&) {
        // Only a successful confirmation refreshes the beacon; the outcome of the refresh and any
        // PUT failure are ignored.
        records->refreshBeacon(beacon, [] {}, [](const platform::Error&) {});
      },
      [](const KSApiClient::Task&, const platform::Error&) {});
}

}  // namespace velmora::kestrine
