/*
 * Updates the firmware of beacons that take a header-plus-body image. startDownloads fetches the
 * HEX reply, splits it at the Firmware-Header-Length value, and checks both parts before asking
 * for future settings. writeFirmwareSequence then hands the header chunks, the Prepare OTA opcode
 * and the record stream to the base class as one sequence, and afterReboot waits for the beacon's
 * new status. Download results pass through onQueue, so they touch the operation on its own queue.
 */
#include "beacons/configuration/KSBeaconFirmwareEncryptedUpdateOperation.h"

#include <charconv>

#include <fmt/format.h>

#include "beacons/configuration/KSBeaconUpdateDownloads.h"
#include "beacons/configuration/KSStreamDataCommand.h"
#include "beacons/model/KSBeacon.h"

namespace velmora::kestrine {
namespace {

using platform::Bytes;
using platform::Error;

constexpr float kMinDelayMilliseconds = 5;
constexpr float kMaxDelayMilliseconds = 30;
// Each stream write is one record: two number bytes and sixteen body bytes.
constexpr std::uint64_t kRecordSize = 18;

}  // namespace

std::shared_ptr<KSBeaconFirmwareEncryptedUpdateOperation> KSBeaconFirmwareEncryptedUpdateOperation::initWithBeacon(
    std::shared_ptr<KSBeacon> beacon, std::optional<platform::Uuid> peripheralIdentifier,
    std::optional<std::string> targetFwVersion, std::shared_ptr<KSApiClient> client) {
  return std::make_shared<KSBeaconFirmwareEncryptedUpdateOperation>(
      Token{}, std::move(beacon), std::move(peripheralIdentifier), std::move(targetFwVersion), std::move(client));
}

std::shared_ptr<KSBeaconOperation> KSBeaconFirmwareEncryptedUpdateOperation::makeDuplicate() const {
  // The copy keeps the target version and the client but drops the peripheral identifier.
  return initWithBeacon(beacon(), std::nullopt, targetFwVersion_, client_);
}

std::optional<std::size_t> KSBeaconFirmwareEncryptedUpdateOperation::headerLength(
    const std::optional<std::string>& field, std::size_t replyLength) {
  // Without a header field, the whole reply is the body.
  if (!field) return 0;
  const std::string& text = *field;
  // A number of at most 19 digits always fits in 64 bits, so from_chars cannot overflow here.
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // For a 100-byte reply, "32" gives 32 and "100" gives 100 with an empty body, while "101", "-1",
  // " 32" and "3.2" give nullopt.
  if (value > replyLength) return std::nullopt;
  return static_cast<std::size_t>(value);
}

Bytes KSBeaconFirmwareEncryptedUpdateOperation::records(const Bytes& body) {
  Bytes out;
  // Each started 16-byte piece adds two number bytes. A 20-byte body gives the records 00 00 + 16
  // bytes and 00 01 + 4 bytes, 24 bytes in all.
  out.reserve(body.size() + 2 * ((body.size() + 15) / 16));
  for (std::size_t at = 0, k = 0; at < body.size(); at += 16, ++k) {
    out.push_back(static_cast<std::uint8_t>(k >> 8));
    out.push_back(static_cast<std::uint8_t>(k & 0xFF));
    out.insert(out.end(), body.begin() + static_cast<std::ptrdiff_t>(at),
               body.begin() + static_cast<std::ptrdiff_t>(std::min(body.size(), at + 16)));
  }
  return out;
}

void KSBeaconFirmwareEncryptedUpdateOperation::startDownloads(const std::string&) {
  // Without a target version, the download asks for "latest".
  const std::string version = targetFwVersion_.value_or("latest");
  // The download callbacks hold a strong reference, which keeps the operation alive until the
  // reply arrives.
  auto self = std::static_pointer_cast<KSBeaconFirmwareEncryptedUpdateOperation>(me());
  beacon_updates::downloadHEXVersion(
      *beacon(), version, status_,
      [self, version](const Bytes& reply, const platform::net::HTTPURLResponse& response) {
        self->onQueue([reply, response, version](KSBeaconFirmwareUpdateOperation& base) {
          auto& op = static_cast<KSBeaconFirmwareEncryptedUpdateOperation&>(base);
          const auto field = response.headerValue("Firmware-Header-Length");
          const auto length = headerLength(field, reply.size());
          // A bad header length is recorded as the download error, and keep-alive status writes
          // stop.
          if (!length) {
            op.downloadError_ =
                op.errorWithDescription(fmt::format("Invalid Firmware-Header-Length {}", field.value_or("(null)")));
            return op.stopWritingKeepAliveStatus();
          }
          op.header_.assign(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(*length));
          op.hex_.assign(reply.begin() + static_cast<std::ptrdiff_t>(*length), reply.end());
          if (op.hex_.empty()) {
            op.downloadError_ = op.errorWithDescription(std::string(KSFirmwareImageEmptyMessage));
            return op.stopWritingKeepAliveStatus();
          }
          // Chunk and record numbers would wrap: never write such an image.
          if (op.header_.size() > KSFirmwareHeaderMaxLength || op.hex_.size() > KSFirmwareBodyMaxLength) {
            op.downloadError_ = op.errorWithDescription("Firmware image too large");
            return op.stopWritingKeepAliveStatus();
          }
          // Only a checked image moves on to fetching the future settings for the same version.
          op.reportStatus("Downloading Settings");
          op.requestFutureSettings(version);
        });
      },
      [self](const Error& error) {
        self->onQueue([error](KSBeaconFirmwareUpdateOperation& base) {
          auto& op = static_cast<KSBeaconFirmwareEncryptedUpdateOperation&>(base);
          op.downloadError_ = error;
          op.stopWritingKeepAliveStatus();
        });
      },
      client_);
}

void KSBeaconFirmwareEncryptedUpdateOperation::writeFirmwareSequence() {
  reportStatus("Write FW Header");
  std::shared_ptr<KSPeripheralCommand> header;
  // An empty header sends no header write, so header stays null for runWriteSequence.
  if (!header_.empty()) header = controlWrite(numberedChunks(0x1F, header_), 18);
  auto prepare = controlWrite(Bytes{0x1B}, 20, notify_);
  auto stream = KSStreamDataCommand::create(peripheral(), scheduler(), queue(), currentService(), gravy_,
                                            records(hex_), kMinDelayMilliseconds, kMaxDelayMilliseconds, notify_);
  // The chunk size equals kRecordSize, so each write carries exactly one record.
  stream->setChunkSize(kRecordSize);
  // An empty header has nothing to write: Prepare OTA follows at once.
  if (!header) reportStatus("Prepare OTA");
  runWriteSequence(header, prepare, stream);
}

void KSBeaconFirmwareEncryptedUpdateOperation::afterReboot() {
  reportStatus("Waiting For Status");
  // Only what the beacon advertises after its reboot counts.
  beacon()->removeAllAdData();
  startStatusPoll();
}

}  // namespace velmora::kestrine
