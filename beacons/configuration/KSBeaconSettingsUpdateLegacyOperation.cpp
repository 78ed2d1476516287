/*
 * Rewrites a legacy beacon's settings from the version record the cloud holds for it.
 * prepareForConnection fetches the latest version, stores it in beaconVersion_ and checks that its
 * proximity UUID can form a line before connecting. connected logs in, finds the control
 * characteristic and writes three lines built from that version, each only after the previous
 * write completes. confirmUpdateWithVersion then disconnects, confirms the version number with the
 * cloud, refreshes the beacon and succeeds. Cloud callbacks hold the operation weakly and hand
 * results back through post, where the inner steps re-check termination.
 */
#include "beacons/configuration/KSBeaconSettingsUpdateLegacyOperation.h"

#include "beacons/configuration/KSLegacySettingsLines.h"
#include "beacons/configuration/KSSettingsCloud.h"
#include "beacons/model/KSBeacon.h"
#include "beacons/model/KSBeaconVersion.h"

namespace velmora::kestrine {

using platform::Bytes;
using platform::Error;

namespace {

// The cast assumes the weak pointer was taken from a KSBeaconSettingsUpdateLegacyOperation, which
// holds for every call in this file.
std::shared_ptr<KSBeaconSettingsUpdateLegacyOperation> lockOp(const std::weak_ptr<KSOperation>& weak) {
  return std::static_pointer_cast<KSBeaconSettingsUpdateLegacyOperation>(weak.lock());
}

}  // namespace

std::shared_ptr<KSBeaconSettingsUpdateLegacyOperation> KSBeaconSettingsUpdateLegacyOperation::initWithBeacon(
    std::shared_ptr<KSBeacon> beacon, std::optional<platform::Uuid> peripheralIdentifier) {
  return std::make_shared<KSBeaconSettingsUpdateLegacyOperation>(Token{}, std::move(beacon),
                                                                 std::move(peripheralIdentifier));
}

std::shared_ptr<KSBeaconOperation> KSBeaconSettingsUpdateLegacyOperation::makeDuplicate() const {
  // The copy keeps an injected cloud but not beaconVersion_, because prepareForConnection fetches
  // the version again on each attempt.
  auto copy = initWithBeacon(beacon(), std::nullopt);
  copy->cloud_ = cloud_;
  return copy;
}

std::shared_ptr<KSSettingsCloud> KSBeaconSettingsUpdateLegacyOperation::cloud() const {
  // An injected cloud wins; without one the shared instance is used.
  return cloud_ ? cloud_ : KSSettingsCloud::shared();
}

double KSBeaconSettingsUpdateLegacyOperation::timeoutInSecondsForOperationState(std::int32_t state) const {
  switch (state) {
    // Preparing waits on the cloud's latest-version fetch, and Disconnecting gets 60 seconds;
    // every other state keeps the base limit.
    case KSBeaconOperationStatePreparing: return 30;
    case KSBeaconOperationStateDisconnecting: return 60;
    default: return KSBeaconOperation::timeoutInSecondsForOperationState(state);
  }
}

void KSBeaconSettingsUpdateLegacyOperation::prepareForConnection() {
  setBeaconOperationState(KSBeaconOperationStatePreparing);
  if (isOperationTerminated()) return;  // cancelled on "Preparing"
  std::weak_ptr<KSOperation> weak = weak_from_this();
  cloud()->getLatestVersion(
      beacon(),
      [weak](std::shared_ptr<KSBeaconVersion> version) {
        if (auto self = lockOp(weak)) {
          self->post([version](KSBeaconOperation& op) {
            if (op.isOperationTerminated()) return;
            auto& me = static_cast<KSBeaconSettingsUpdateLegacyOperation&>(op);
            me.beaconVersion_ = version;
            // A UUID that is no UUID would write a line of the wrong length: refuse it here.
            if (!legacy_settings::versionLine2(version->proximityUUIDString())) {
              return me.failedWithErrorDescription("Invalid proximity UUID string");
            }
            me.connect();
          });
        }
      },
      [weak](const Error& error) {
        if (auto self = lockOp(weak)) self->post([error](KSBeaconOperation& op) { op.failedWithError(error); });
      });
}

void KSBeaconSettingsUpdateLegacyOperation::connected() {
  KSBeaconOperation::connected();
  std::weak_ptr<KSOperation> weak = weak_from_this();
  kestrineLoginAndDiscoverCharacteristics(
      {KSCharacteristicUUIDStringMajor, KSCharacteristicUUIDStringMinor, KSCharacteristicUUIDStringControl,
       KSCharacteristicUUIDStringBeaconLoudness, KSCharacteristicUUIDStringMeasuredPower,
       KSCharacteristicUUIDStringProximityUUIDString, KSCharacteristicUUIDStringTargetSpeed,
       KSCharacteristicUUIDStringVersion},
      [weak](const auto&) {
        auto self = lockOp(weak);
        if (!self) return;
        // Of the eight characteristics discovered, only the control characteristic is used
        // directly here.
        self->control_ = characteristicFor(self->discoveredCharacteristics(), KSCharacteristicUUIDStringControl);
        if (!self->control_) return self->failedWithErrorDescription("Control characteristic missing.");
        self->reportStatus("Updating");
        // beaconVersion_ was set in prepareForConnection before connect, so it is present here.
        const auto& version = *self->beaconVersion_;
        const Bytes line1 = legacy_settings::versionLine1(version);
        const Bytes line2 = *legacy_settings::versionLine2(version.proximityUUIDString());
        const Bytes line3 = legacy_settings::versionLine3(version);
        // A version record without a number is confirmed as 0.
        const std::int64_t number = version.version().value_or(0);
        // The first byte of each line is its opcode and the rest is its data: a line {0x0A, 0x01,
        // 0x02} is written as opcode 0x0A with data {0x01, 0x02}.
        auto data = [](const Bytes& line) { return Bytes(line.begin() + 1, line.end()); };
        // The lines are written strictly in order, each from the completion of the previous write,
        // and the confirmation starts only after the third.
        self->writeOpcode(line1[0], data(line1), self->control_, [weak, line2, line3, number, data] {
          auto me = lockOp(weak);
          if (!me) return;
          me->writeOpcode(line2[0], data(line2), me->control_, [weak, line3, number, data] {
            auto me2 = lockOp(weak);
            if (!me2) return;
            me2->writeOpcode(line3[0], data(line3), me2->control_, [weak, number] {
              if (auto me3 = lockOp(weak)) me3->confirmUpdateWithVersion(number);
            });
          });
        });
      });
}

void KSBeaconSettingsUpdateLegacyOperation::confirmUpdateWithVersion(std::int64_t version) {
  // The beacon is marked for rediscovery before the link drops, since its advertisement changes
  // after the update.
  if (beacon()) beacon()->needsToRediscoverPeripheral();
  disconnect();
  std::weak_ptr<KSOperation> weak = weak_from_this();
  // The cloud is captured strongly so the confirm and refresh calls can finish even if the
  // operation is released.
  auto cloud = this->cloud();
  cloud->confirmVersion(
      beacon(), version,
      [weak, cloud] {
        // Region sync is forced on both the success and the failure path of the confirm, before
        // the operation is checked for existence.
        cloud->forceSyncBeaconRegions();
        auto self = lockOp(weak);
        if (!self) return;
        self->post([weak, cloud](KSBeaconOperation& op) {
          if (op.isOperationTerminated()) return;
          // The beacon is refreshed from the cloud only after the confirm succeeds; "Done" and
          // success follow the refresh.
          cloud->refreshBeacon(
              op.beacon(),
              [weak] {
                if (auto me = lockOp(weak)) {
                  me->post([](KSBeaconOperation& o) {
                    if (o.isOperationTerminated()) return;
                    o.reportStatus("Done");
                    o.succeeded();
                  });
                }
              },
              [weak](const Error& error) {
                if (auto me = lockOp(weak)) me->post([error](KSBeaconOperation& o) { o.failedWithError(error); });
              });
        });
      },
      [weak, cloud](const Error& error) {
        cloud->forceSyncBeaconRegions();
        if (auto self = lockOp(weak)) self->post([error](KSBeaconOperation& o) { o.failedWithError(error); });
      });
}

}  // namespace velmora::kestrine
