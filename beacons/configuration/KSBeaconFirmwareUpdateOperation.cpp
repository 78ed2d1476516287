/*
 * Runs a beacon firmware update as a chain of asynchronous steps on the configuration queue. Once
 * connected it logs in, finds the Indicator, Control and Gravy characteristics and asks for the
 * status block with a 0x1D write. That status goes into the cloud requests for the firmware
 * record, the image and the future settings, which run while a keep-alive loop holds the link;
 * stopping that loop is what calls downloadsDone. The write sequence then links the Control writes
 * and the Gravy stream through completion blocks up to Go DFU. After that, either a one-second
 * poll for the advertised status or the beacon's latest cloud record leads to a cloud confirmation
 * and a record refresh. Cloud replies come back through onQueue, callbacks hold the operation
 * weakly or through me(), and the status timer is the state shared across threads, guarded by
 * timerMutex_.
 */
#include "beacons/configuration/KSBeaconFirmwareUpdateOperation.h"

#include <utility>

#include <fmt/format.h>

#include "beacons/api/KSApiClient.h"
#include "beacons/api/KSApiPath.h"
#include "beacons/api/KSRecordApi.h"
#include "beacons/configuration/KSBeaconConfigurationCloud.h"
#include "beacons/configuration/KSBeaconUpdateDownloads.h"
#include "beacons/configuration/KSCharacteristicDataCommands.h"
#include "beacons/configuration/KSEncryptedSettingsBlob.h"
#include "beacons/configuration/KSGattIdentifiers.h"
#include "beacons/configuration/KSStreamDataCommand.h"
#include "beacons/foundation/KSInstanceProvider.h"
#include "beacons/model/KSAdDataConstants.h"
#include "beacons/model/KSBeacon.h"
#include "beacons/ranging/KSApiServiceAdapters.h"
#include "platform/core/BytesDescription.h"
#include "platform/core/Log.h"
#include "platform/crypto/Base64.h"
#include "platform/crypto/Digest.h"

namespace velmora::kestrine {
namespace {

using platform::Bytes;
using platform::Error;
using platform::Value;

constexpr std::string_view kLog = "firmware-update";
// Gap between Gravy writes. A 4096-byte image is 256 writes of 16 bytes, so its first and last
// writes are 255 × 20 ms = 5.1 s apart.
constexpr float kStreamDelayMilliseconds = 20;
// Period of the repeating timer that looks for the beacon's advertised status after Go DFU.
constexpr double kStatusPollSeconds = 1.0;

// The status block as base64 broken into 64-column lines, sent as the future-settings request's
// status parameter; the firmware GET instead escapes status_ into its query.
std::string statusText(const Bytes& status) {
  return platform::crypto::base64Encode(status, platform::crypto::Base64Lines::Length64);
}

}  // namespace

// The Token argument can only be named by this class and its subclasses, so outside code gets
// instances through this factory as shared_ptrs, which weak_from_this and shared_from_this rely
// on.
std::shared_ptr<KSBeaconFirmwareUpdateOperation> KSBeaconFirmwareUpdateOperation::initWithBeacon(
    std::shared_ptr<KSBeacon> beacon, std::optional<platform::Uuid> peripheralIdentifier,
    std::optional<std::string> targetFwVersion, std::shared_ptr<KSApiClient> client) {
  return std::make_shared<KSBeaconFirmwareUpdateOperation>(Token{}, std::move(beacon), std::move(peripheralIdentifier),
                                                           std::move(targetFwVersion), std::move(client));
}

// client_ falls back to the shared client. records_ is built from client_, so client_ must be set
// first, which its declaration before records_ guarantees.
KSBeaconFirmwareUpdateOperation::KSBeaconFirmwareUpdateOperation(Token, std::shared_ptr<KSBeacon> beacon,
                                                                 std::optional<platform::Uuid> identifier,
                                                                 std::optional<std::string> targetFwVersion,
                                                                 std::shared_ptr<KSApiClient> client)
    : KSBeaconOperation(std::move(beacon), std::move(identifier)),
      targetFwVersion_(std::move(targetFwVersion)),
      client_(client ? std::move(client) : KSApiClient::sharedApiClient()),
      // The refresh after the update reaches the registry's hub, so the new record lands in
      // its cache.
      records_(std::make_shared<KSRecordApi>(client_,
                                             KSApiOperationManagerPortsForRegistry(KSInstanceProvider::sharedProvider()))) {}

// Stops a poll still scheduled when the operation goes away.
KSBeaconFirmwareUpdateOperation::~KSBeaconFirmwareUpdateOperation() { stopStatusTimer(); }

// A duplicate drops the peripheral identifier and keeps the target version and the client.
std::shared_ptr<KSBeaconOperation> KSBeaconFirmwareUpdateOperation::makeDuplicate() const {
  return initWithBeacon(beacon(), std::nullopt, targetFwVersion_, client_);
}

// Preparing gets 30 s, Connected 450 s without progress, and Disconnecting 60 s. The timeout test
// measures the wait for the status after Go DFU ending 60 s after Go DFU. Other states take the
// base class's value.
double KSBeaconFirmwareUpdateOperation::timeoutInSecondsForOperationState(std::int32_t state) const {
  switch (state) {
    case KSBeaconOperationStatePreparing: return 30;
    case KSBeaconOperationStateConnected: return KSFirmwareConnectedSilenceSeconds;
    case KSBeaconOperationStateDisconnecting: return 60;
    default: return KSBeaconOperation::timeoutInSecondsForOperationState(state);
  }
}

// Only Connected has a ceiling that holds however steady its progress: 450 + 65,536 × 0.030 =
// 2,416.08 s.
std::optional<double> KSBeaconFirmwareUpdateOperation::totalTimeoutInSecondsForOperationState(std::int32_t state) const {
  if (state == KSBeaconOperationStateConnected) return KSFirmwareConnectedTotalSeconds;
  return std::nullopt;
}

void KSBeaconFirmwareUpdateOperation::stopJob() {
  if (isOperationTerminated()) return;
  // The atomics are set on the configuration queue and read here without a lock.
  if (!goDFUWritten_.load()) return KSBeaconOperation::stopJob();
  // The confirmation under way answers.
  if (confirming_.load()) return;
  // fail also stops the status poll, so no later tick can start a confirmation for an update
  // already reported as unconfirmed.
  fail(errorWithDescription(std::string(KSFirmwareStoppedUnconfirmedMessage)));
}

// A key that is absent or not text gives nullopt. An empty string comes back as it is; callers
// that need a version check for emptiness themselves.
std::optional<std::string> KSBeaconFirmwareUpdateOperation::recordText(const Value& record, std::string_view key) {
  const Value& v = record[key];
  if (!v.string()) return std::nullopt;
  return *v.string();
}

// Only Int and UInt kinds count, so a text "512" reads as 0. value_or(0) covers a number that
// toUInt64 cannot convert.
std::uint64_t KSBeaconFirmwareUpdateOperation::recordFeatureBitmask(const Value& record) {
  const Value& v = record["featureBitmask"];
  if (v.kind() != Value::Kind::Int && v.kind() != Value::Kind::UInt) return 0;
  return v.toUInt64().value_or(0);
}

// Layout is 16 bytes of IV, then the bulk, then 16 bytes of MAC. For example, 65 bytes give IV
// 0–15, bulk 16–48 (33 bytes, three numbered chunks) and MAC 49–64.
std::optional<KSBeaconFirmwareUpdateOperation::FutureSettings> KSBeaconFirmwareUpdateOperation::cutFutureSettings(
    const Bytes& blob) {
  // The size < 33 test runs first so blob.size() - 32 cannot wrap. 33 is the least that leaves one
  // bulk byte, and 4096 is the most that one-byte chunk numbers can count.
  if (blob.size() < 33 || blob.size() - 32 > KSFirmwareFutureSettingsMaxBulk) return std::nullopt;
  FutureSettings out;
  out.iv.assign(blob.begin(), blob.begin() + 16);
  out.bulk.assign(blob.begin() + 16, blob.end() - 16);
  out.mac.assign(blob.end() - 16, blob.end());
  return out;
}

// Locked because the timer pointer is set by startStatusPoll and cleared by stopStatusTimer,
// possibly on different threads.
bool KSBeaconFirmwareUpdateOperation::isStatusTimerRunning() const {
  std::lock_guard lock(timerMutex_);
  return statusTimer_ != nullptr;
}

// Moves the timer out under the lock and invalidates it after releasing the lock, so invalidate
// never runs with timerMutex_ held. A second call finds nullptr and does nothing.
void KSBeaconFirmwareUpdateOperation::stopStatusTimer() {
  std::shared_ptr<KSGCDTimer> timer;
  {
    std::lock_guard lock(timerMutex_);
    timer = std::move(statusTimer_);
    statusTimer_ = nullptr;
  }
  if (timer) timer->invalidate();
}

// The poll stops before the error is reported, so a tick cannot begin a confirmation after the
// failure.
void KSBeaconFirmwareUpdateOperation::fail(const Error& error) {
  stopStatusTimer();
  failedWithError(error);
}

// A reply landing after the end is dropped here. noteProgress restarts the no-progress timer, so a
// cloud that is slow but answering does not trip the Connected budget.
void KSBeaconFirmwareUpdateOperation::onQueue(std::function<void(KSBeaconFirmwareUpdateOperation&)> work) {
  post([work = std::move(work)](KSBeaconOperation& op) {
    if (op.isOperationTerminated()) return;
    op.noteProgress();  // the cloud answered
    work(static_cast<KSBeaconFirmwareUpdateOperation&>(op));
  });
}

// A write to Control split into blockSize-byte pieces. When notify is given, the completed command
// exposes that characteristic, whose value holds the beacon's answer.
std::shared_ptr<KSPeripheralCommand> KSBeaconFirmwareUpdateOperation::controlWrite(Bytes bytes, std::int64_t blockSize,
                                                                                   Characteristic notify) {
  auto command =
      KSWriteCharacteristicDataCommand::create(peripheral(), queue(), currentService(), control_, std::move(bytes),
                                               std::move(notify));
  command->setWriteDataBlockSize(blockSize);
  return command;
}

// --- connected: status, downloads ---------------------------------------------------------

void KSBeaconFirmwareUpdateOperation::connected() {
  KSBeaconOperation::connected();
  std::weak_ptr<KSOperation> weak = weak_from_this();
  // The callback holds only a weak pointer, so discovery does not keep a dropped operation alive.
  kestrineLoginAndDiscoverCharacteristics(
      {KSCharacteristicUUIDStringIndicator, KSCharacteristicUUIDStringControl, KSCharacteristicUUIDStringGravy},
      [weak](const auto&) {
        auto self = std::static_pointer_cast<KSBeaconFirmwareUpdateOperation>(weak.lock());
        if (!self || self->isOperationTerminated()) return;
        auto& found = self->discoveredCharacteristics();
        self->notify_ = characteristicFor(found, KSCharacteristicUUIDStringIndicator);
        self->control_ = characteristicFor(found, KSCharacteristicUUIDStringControl);
        self->gravy_ = characteristicFor(found, KSCharacteristicUUIDStringGravy);
        // If any of the three is missing, the update ends before any cloud request is made.
        if (!self->notify_ || !self->control_ || !self->gravy_) {
          return self->fail(self->errorWithDescription(std::string(KSFirmwareUpdateMissingCharacteristicsMessage)));
        }
        self->reportStatus("Updating");
        // 0x1D asks for the status block. The answer is read from the command's notify
        // characteristic, or is empty when there is none.
        auto command = self->controlWrite(Bytes{0x1D}, 20, self->notify_);
        command->setCompletionBlock([weak](const std::shared_ptr<KSPeripheralCommand>& done,
                                           const std::optional<Error>& error) {
          auto me = std::static_pointer_cast<KSBeaconFirmwareUpdateOperation>(weak.lock());
          if (!me || me->isOperationTerminated()) return;
          if (error) return me->fail(*error);
          auto write = std::static_pointer_cast<KSWriteCharacteristicDataCommand>(done);
          me->statusReceived(write->notifyCharacteristic() ? write->notifyCharacteristic()->value() : Bytes{});
        });
        self->runCommand(command);
      });
}

void KSBeaconFirmwareUpdateOperation::statusReceived(const Bytes& status) {
  status_ = status;
  std::weak_ptr<KSOperation> weak = weak_from_this();
  // status_ feeds every later cloud request. The keep-alive loop runs while the downloads go on,
  // and each download path ends by stopping it; its callback is the only caller of downloadsDone
  // here, which then reads downloadError_ and settingsReady_.
  startWritingKeepAliveStatus(notify_, control_, [weak] {
    auto self = std::static_pointer_cast<KSBeaconFirmwareUpdateOperation>(weak.lock());
    if (self) self->downloadsDone();
  });
  reportStatus("Downloading OTA");
  const auto beaconID = beacon() ? beacon()->beaconID() : std::nullopt;
  // Without an id no request is sent. The error is recorded and the keep-alive stopped, so
  // downloadsDone fails with it.
  if (!beaconID || beaconID->empty()) {
    downloadError_ = errorWithDescription("The beacon has no identifier to ask its firmware for");
    stopWritingKeepAliveStatus();
    return;
  }
  startDownloads(*beaconID);
}

// A missing target version asks for "latest"; the status block is escaped into the query.
void KSBeaconFirmwareUpdateOperation::startDownloads(const std::string& beaconID) {
  const std::string path = KSApiPath("beacons/%@/firmware/%@", {beaconID, targetFwVersion_.value_or("latest")}) +
                           "?status=" + beacon_updates::escapedStatusQueryValue(status_);
  // me() keeps the operation alive across the cloud call until the reply reaches the queue, where
  // onQueue drops it if the operation has ended.
  auto keep = me();
  client_->GET(
      path, Value(platform::Dict{}),
      [keep](const KSApiClient::Task&, const Value& reply) {
        keep->onQueue([reply](KSBeaconFirmwareUpdateOperation& op) {
          const Value& firmware = reply["firmware"];
          // A reply without a dict "firmware" leaves an empty record, which then fails the version
          // check.
          op.fwDictionary_ = firmware.dict() ? firmware : Value(platform::Dict{});
          const auto version = recordText(op.fwDictionary_, "version");
          if (!version || version->empty()) {
            op.downloadError_ = op.errorWithDescription("The firmware record names no version");
            op.stopWritingKeepAliveStatus();
            return;
          }
          auto self = op.me();
          beacon_updates::downloadOTAVersion(
              *op.beacon(), *version, op.status_,
              [self](const Bytes& image) {
                self->onQueue([image](KSBeaconFirmwareUpdateOperation& me) {
                  me.otaData_ = image;
                  // An empty image is refused before any write, since Go DFU would follow with
                  // nothing streamed. Anything over 1 MiB is beyond the 65,536 writes of 16 bytes
                  // the limit allows.
                  if (image.empty() || image.size() > KSFirmwareImageMaxLength) {
                    me.downloadError_ = me.errorWithDescription(std::string(
                        image.empty() ? KSFirmwareImageEmptyMessage : KSFirmwareImageTooLargeMessage));
                    me.stopWritingKeepAliveStatus();
                    return;
                  }
                  // The base64 SHA-1 of the image is compared with the record's otaFileHash; a
                  // missing hash never matches.
                  const auto digest = platform::crypto::digest(platform::crypto::DigestAlgorithm::SHA1, image);
                  const std::string computed = platform::crypto::base64Encode(digest);
                  const auto expected = recordText(me.fwDictionary_, "otaFileHash");
                  platform::Log::info(kLog, "Digest is {} expected fw digest is {}", computed,
                                      expected.value_or("(null)"));
                  // A mismatch only records the error and the settings are still requested. If the
                  // settings request then fails, its error replaces this one, so downloadsDone
                  // reports whichever was written last.
                  if (computed != expected) {
                    me.downloadError_ = me.errorWithDescription(fmt::format(
                        "FW digest {} did not match expected {}", computed, expected.value_or("(null)")));
                  }
                  me.reportStatus("Downloading Settings");
                  // The version is known to be non-empty here; it was checked before the download.
                  me.requestFutureSettings(recordText(me.fwDictionary_, "version").value_or(""));
                });
              },
              [self](const Error& error) {
                self->onQueue([error](KSBeaconFirmwareUpdateOperation& me) {
                  me.downloadError_ = error;
                  me.stopWritingKeepAliveStatus();
                });
              },
              op.client_);
        });
      },
      [keep](const KSApiClient::Task&, const Error& error) {
        keep->onQueue([error](KSBeaconFirmwareUpdateOperation& op) {
          op.downloadError_ = error;
          op.stopWritingKeepAliveStatus();
        });
      });
}

void KSBeaconFirmwareUpdateOperation::requestFutureSettings(const std::string& version) {
  // The status travels as 64-column base64 in the query, next to the record's version.
  const Value parameters = Value::makeDict({{"firmwareVersion", version}, {"status", statusText(status_)}});
  auto keep = me();
  client_->GET(
      KSApiPath("beacons/%@/versions/latest/futuresettings", {beacon()->beaconID().value_or("")}), parameters,
      [keep](const KSApiClient::Task&, const Value& reply) {
        keep->onQueue([reply](KSBeaconFirmwareUpdateOperation& op) {
          const Value& settings = reply["settings"];
          // No settings means an update without future settings. Empty IV, bulk and MAC make
          // runWriteSequence go straight from Prepare OTA to the stream.
          if (settings.isAbsent() || settings.isNull()) {
            op.iv_.clear();
            op.bulk_.clear();
            op.mac_.clear();
          } else {
            // Text that is not decodable and a blob that cannot be cut fail with the same message;
            // describeBytes of a missing blob prints "(null)".
            const std::optional<Bytes> blob = settings_blob::decodeSettingsText(settings);
            auto cut = blob ? cutFutureSettings(*blob) : std::nullopt;
            if (!cut) {
              op.downloadError_ =
                  op.errorWithDescription(fmt::format("Settings Data is wrong length {}", platform::describeBytes(blob)));
            } else {
              op.iv_ = std::move(cut->iv);
              op.bulk_ = std::move(cut->bulk);
              op.mac_ = std::move(cut->mac);
              platform::Log::info(kLog, "vect data {} bulk data {} macData {}", platform::describeBytes(op.iv_),
                                  platform::describeBytes(op.bulk_), platform::describeBytes(op.mac_));
            }
          }
          // Set even when the blob was wrong; downloadError_ then decides the outcome in
          // downloadsDone.
          op.settingsReady_ = true;
          op.stopWritingKeepAliveStatus();
        });
      },
      [keep](const KSApiClient::Task&, const Error& error) {
        // The settings step's own error wins over a digest mismatch recorded before it.
        keep->onQueue([error](KSBeaconFirmwareUpdateOperation& op) {
          op.downloadError_ = error;
          op.stopWritingKeepAliveStatus();
        });
      });
}

void KSBeaconFirmwareUpdateOperation::downloadsDone() {
  if (isOperationTerminated()) return;
  // A recorded error ends the update before any sequence write. settingsReady_ still false means
  // the settings step never finished.
  if (downloadError_) return fail(*downloadError_);
  if (!settingsReady_) return fail(errorWithDescription(std::string(sequenceRequirementMessage())));
  writeFirmwareSequence();
}

// --- the write sequence -------------------------------------------------------------------

void KSBeaconFirmwareUpdateOperation::writeFirmwareSequence() {
  // No header here: the sequence starts at Prepare OTA (0x1B), and the image streams to Gravy with
  // 20 ms between writes.
  reportStatus("Prepare OTA");
  auto stream = KSStreamDataCommand::create(peripheral(), scheduler(), queue(), currentService(), gravy_, otaData_,
                                            kStreamDelayMilliseconds);
  runWriteSequence(nullptr, controlWrite(Bytes{0x1B}, 20), stream);
}

// Builds every command first, then hooks each completion to start the next, and only then runs the
// first command, so no completion can fire before its successor is set.
void KSBeaconFirmwareUpdateOperation::runWriteSequence(const std::shared_ptr<KSPeripheralCommand>& header,
                                                       const std::shared_ptr<KSPeripheralCommand>& prepare,
                                                       const std::shared_ptr<KSPeripheralCommand>& stream) {
  std::weak_ptr<KSOperation> weak = weak_from_this();
  auto prepareSettings = controlWrite(Bytes{0x1A, 0x00}, 20);
  // IV write: 0x15 followed by the 16 IV bytes, sent as one 17-byte block.
  Bytes ivBytes{0x15};
  ivBytes.insert(ivBytes.end(), iv_.begin(), iv_.end());
  auto ivWrite = controlWrite(std::move(ivBytes), 17);
  // Bulk as records of opcode 0x16, chunk number and up to 16 bytes. The 18-byte block size puts
  // each record in its own write.
  auto bulkWrite = controlWrite(numberedChunks(0x16, bulk_), 18);
  Bytes macBytes{0x17};
  macBytes.insert(macBytes.end(), mac_.begin(), mac_.end());
  // MAC write: 0x17 followed by the 16 MAC bytes, one 17-byte block.
  auto macWrite = controlWrite(std::move(macBytes), 17);
  // 0x03 is Go DFU, the last command of the sequence.
  auto goDFU = controlWrite(Bytes{0x03}, 20);

  // Each step: on success the status and the next command; on failure the command's error.
  auto chain = [weak](const std::shared_ptr<KSPeripheralCommand>& command,
                      std::function<void(KSBeaconFirmwareUpdateOperation&)> next) {
    // Each completion locks the weak pointer, does nothing once the operation has ended, fails on
    // an error and otherwise runs the next step.
    command->setCompletionBlock([weak, next = std::move(next)](const std::shared_ptr<KSPeripheralCommand>&,
                                                               const std::optional<Error>& error) {
      auto self = std::static_pointer_cast<KSBeaconFirmwareUpdateOperation>(weak.lock());
      if (!self || self->isOperationTerminated()) return;
      if (error) return self->fail(*error);
      next(*self);
    });
  };
  // Settings are written only when the bulk is non-empty; otherwise Prepare OTA leads straight to
  // the stream.
  const bool withSettings = !bulk_.empty();
  chain(prepare, [prepareSettings, stream, withSettings](KSBeaconFirmwareUpdateOperation& op) {
    if (withSettings) {
      op.reportStatus("Perpare Future Settings");
      op.runCommand(prepareSettings);
    } else {
      op.reportStatus("Firmware Write");
      op.runCommand(stream);
    }
  });
  chain(prepareSettings, [ivWrite](KSBeaconFirmwareUpdateOperation& op) {
    op.reportStatus("Init Vector");
    op.runCommand(ivWrite);
  });
  chain(ivWrite, [bulkWrite](KSBeaconFirmwareUpdateOperation& op) {
    op.reportStatus("Bulk Data");
    op.runCommand(bulkWrite);
  });
  chain(bulkWrite, [macWrite](KSBeaconFirmwareUpdateOperation& op) {
    op.reportStatus("Mac Write");
    op.runCommand(macWrite);
  });
  chain(macWrite, [stream](KSBeaconFirmwareUpdateOperation& op) {
    op.reportStatus("Firmware Write");
    op.runCommand(stream);
  });
  // Each stream progress counts as progress for the Connected timeout. This lets an image that
  // streams longer than 450 s finish, within the total ceiling.
  stream->setProgressBlock([weak](const std::shared_ptr<KSPeripheralCommand>&, float progress) {
    auto self = std::static_pointer_cast<KSBeaconFirmwareUpdateOperation>(weak.lock());
    if (!self || self->isOperationTerminated()) return;
    self->noteProgress();
    self->reportProgress(progress);
  });
  chain(stream, [goDFU](KSBeaconFirmwareUpdateOperation& op) {
    op.reportStatus("Go DFU");
    // Set before Go DFU is sent, so a stop from here on reports the update as unconfirmed instead
    // of taking the base class's stop.
    op.goDFUWritten_.store(true);
    op.runCommand(goDFU);
  });
  chain(goDFU, [](KSBeaconFirmwareUpdateOperation& op) {
    op.reportStatus("Waiting for Status");
    // afterReboot is called right after disconnect() is requested, not once a reboot is observed.
    op.disconnect();
    op.afterReboot();
  });
  // With no header, Prepare OTA is the first command. Otherwise the header write runs first and
  // its completion starts Prepare OTA.
  if (!header) return runCommand(prepare);
  chain(header, [prepare](KSBeaconFirmwareUpdateOperation& op) {
    op.reportStatus("Prepare OTA");
    op.runCommand(prepare);
  });
  runCommand(header);
}

Bytes KSBeaconFirmwareUpdateOperation::numberedChunks(std::uint8_t opcode, const Bytes& data) {
  Bytes out;
  // Each 16-byte piece is preceded by the opcode and a one-byte chunk number. For example, 33
  // bytes give records of 18, 18 and 3 bytes numbered 0, 1 and 2.
  for (std::size_t at = 0, chunk = 0; at < data.size(); at += 16, ++chunk) {
    out.push_back(opcode);
    out.push_back(static_cast<std::uint8_t>(chunk));
    out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
               data.begin() + static_cast<std::ptrdiff_t>(std::min(data.size(), at + 16)));
  }
  return out;
}

// --- after the reboot ---------------------------------------------------------------------

void KSBeaconFirmwareUpdateOperation::afterReboot() {
  // A record without bit 0x200 is confirmed through the beacon's latest cloud record. For example,
  // 0x2200 has the bit; 0x2000, 0x4000 and an absent mask do not.
  if ((recordFeatureBitmask(fwDictionary_) & KSFirmwareFeatureStatusSupported) == 0) {
    return confirmFirmwareUpdateLegacy();
  }
  reportStatus("Waiting For Status");
  // Only a status advertised after the reboot counts.
  beacon()->removeAdDataForAdDataTypeKey(KSAdDataTypeEncryptedStatusKey);
  startStatusPoll();
}

void KSBeaconFirmwareUpdateOperation::startStatusPoll() {
  // A repeating timer on the configuration queue, driven by the operation's scheduler.
  auto timer = KSGCDTimer::initWithDispatchQueue(queue(), KSGCDTimerDefaultLeeway, std::nullopt, scheduler());
  std::weak_ptr<KSOperation> weak = weak_from_this();
  timer->scheduleBlock(
      [weak] {
        if (auto self = std::static_pointer_cast<KSBeaconFirmwareUpdateOperation>(weak.lock())) self->checkStatus();
      },
      kStatusPollSeconds, true);
  {
    // Stored under the lock so that stopStatusTimer on another thread sees it.
    std::lock_guard lock(timerMutex_);
    statusTimer_ = std::move(timer);
  }
  // An ending on another thread (a host's cancel) may have come before the timer was kept.
  if (isOperationTerminated()) stopStatusTimer();
}

void KSBeaconFirmwareUpdateOperation::checkStatus() {
  // The ending stopped the poll already; a tick queued just before it does nothing.
  if (isOperationTerminated()) return stopStatusTimer();
  static constexpr std::string_view kTypes[] = {KSAdDataTypeEncryptedStatusKey};
  // Reads the newest ad data of the status type. Nothing stored yet, or empty bytes, keeps the
  // poll going.
  const Value status = beacon()->objectFromLatestAdDataForKey(KSAdDataEncryptedStatusKey, kTypes);
  const Bytes* bytes = status.bytes();
  if (!bytes || bytes->empty()) return;
  // The poll stops before the confirmation so a second tick cannot confirm again.
  stopStatusTimer();
  confirmWithEncryptedStatusData(*bytes);
}

void KSBeaconFirmwareUpdateOperation::confirmWithEncryptedStatusData(const Bytes& status) {
  // From here on, stopJob leaves the answer to this request.
  confirming_.store(true);
  reportStatus("Confirming");
  auto keep = me();
  client_->PUT(
      KSBeaconConfigurationCloud::statusConfirmationPath(beacon()->beaconID().value_or(""), status),
      Value(platform::Dict{}),
      [keep](const KSApiClient::Task&, const Value&) {
        keep->onQueue([](KSBeaconFirmwareUpdateOperation& op) { op.refreshAndSucceed(); });
      },
      [keep](const KSApiClient::Task&, const Error& error) {
        keep->onQueue([error](KSBeaconFirmwareUpdateOperation& op) { op.fail(error); });
      });
}

// Confirms the record's version under the id of the beacon's latest cloud record; it is used when
// the firmware does not advertise a status.
void KSBeaconFirmwareUpdateOperation::confirmFirmwareUpdateLegacy() {
  confirming_.store(true);
  reportStatus("Confirming");
  auto keep = me();
  const std::string version = recordText(fwDictionary_, "version").value_or("");
  auto client = client_;
  // Both the success and the failure of the lookup come back through onQueue.
  records_->getLatestBeacon(
      beacon(),
      [keep, client, version](std::shared_ptr<KSBeacon> latest) {
        // Sent even when the operation has ended meanwhile: the beacon runs the new firmware.
        std::string id = latest ? latest->beaconID().value_or("") : "";
        // A latest record without an id confirms under the beacon's own.
        if (id.empty()) id = keep->beacon()->beaconID().value_or("");
        client->PUT(
            KSApiPath("beacons/%@/firmware/%@/confirm", {id, version}), Value(),
            [keep](const KSApiClient::Task&, const Value&) {
              keep->onQueue([](KSBeaconFirmwareUpdateOperation& op) { op.refreshAndSucceed(); });
            },
            [keep](const KSApiClient::Task&, const Error& error) {
              keep->onQueue([error](KSBeaconFirmwareUpdateOperation& op) { op.fail(error); });
            });
      },
      [keep](const Error& error) {
        keep->onQueue([error](KSBeaconFirmwareUpdateOperation& op) { op.fail(error); });
      });
}

// Refreshes the beacon's record and reports success only after that. A failed refresh fails the
// update even though the confirmation went through.
void KSBeaconFirmwareUpdateOperation::refreshAndSucceed() {
  auto keep = me();
  records_->refreshBeacon(
      beacon(),
      [keep] {
        keep->onQueue([](KSBeaconFirmwareUpdateOperation& op) {
          op.stopStatusTimer();
          op.succeeded();
        });
      },
      [keep](const Error& error) {
        keep->onQueue([error](KSBeaconFirmwareUpdateOperation& op) { op.fail(error); });
      });
}

}  // namespace velmora::kestrine
