/*
 * Simulates a beacon's over-the-air update receiver on a SimGattServer. install() hooks writes to
 * the control and gravy characteristics and the indicator's notify switch, each handler holding
 * the sink only weakly. Control writes carry opcodes for preparing an update, header chunks,
 * future-settings parts checked by a settings sink, single-byte legacy steps, and GoDFU, which
 * schedules a reboot. Gravy writes carry the image, either appended raw or as numbered 16-byte
 * records, and scripted drops make the sink ask for a rewind by notification. All state sits under
 * mutex_, and notifications, radio calls and the chained handler run after the lock is released.
 */
#include "platform/sim/SimOtaSink.h"

#include <algorithm>

#include "platform/bluetooth/Peripheral.h"
#include "platform/crypto/Digest.h"
#include "platform/sim/SimRadio.h"

namespace velmora::platform::sim {
namespace {

constexpr std::uint8_t kGoDFU = 0x03;
constexpr std::uint8_t kPrepareFutureSettings = 0x1A;
constexpr std::uint8_t kPrepareOTA = 0x1B;
constexpr std::uint8_t kHeaderChunk = 0x1F;
constexpr std::uint8_t kInitVector = 0x15;
constexpr std::uint8_t kBulk = 0x16;
constexpr std::uint8_t kMac = 0x17;
// Record k's payload lands at byte offset k * 16.
constexpr std::size_t kRecordPayload = 16;
// Seconds between acknowledging GoDFU and the reboot.
constexpr double kLinkDropAfterGoDFU = 0.1;

}  // namespace

std::shared_ptr<SimOtaSink> SimOtaSink::install(std::shared_ptr<SimGattServer> server, std::shared_ptr<SimRadio> radio,
                                                Uuid peripheral, Characteristics characteristics, Format format) {
  auto sink = std::make_shared<SimOtaSink>(Token{}, server, std::move(radio), peripheral, characteristics, format);
  // The control handler already installed is chained, so it still sees every control write after
  // the sink.
  sink->previousControl_ = server->writeHandler(characteristics.control);
  std::weak_ptr<SimOtaSink> weak = sink;
  // Weak captures keep the server's handlers from keeping the sink alive; once it is gone writes
  // do nothing here.
  server->setWriteHandler(characteristics.control, [weak](SimGattServer&, const Bytes& value) {
    if (auto self = weak.lock()) self->controlWritten(value);
  });
  server->setWriteHandler(characteristics.gravy, [weak](SimGattServer&, const Bytes& value) {
    if (auto self = weak.lock()) self->gravyWritten(value);
  });
  server->setNotifySwitchHandler(characteristics.indicator, [weak](SimGattServer&, bool on) {
    // Only switching notifications off is acted on.
    if (auto self = weak.lock(); self && !on) self->indicatorSwitchingOff();
  });
  return sink;
}

// The timeline is taken from the radio, so radio must not be null.
SimOtaSink::SimOtaSink(Token, std::shared_ptr<SimGattServer> server, std::shared_ptr<SimRadio> radio, Uuid peripheral,
                       Characteristics characteristics, Format format)
    : server_(server),
      radio_(radio),
      timeline_(radio->timeline()),
      peripheral_(peripheral),
      uuids_(std::move(characteristics)),
      format_(format) {}

void SimOtaSink::setExpectedDigest(Bytes sha1) {
  std::lock_guard lock(mutex_);
  expectedDigest_ = std::move(sha1);
}
void SimOtaSink::setExpectedImageLength(std::size_t length) {
  std::lock_guard lock(mutex_);
  expectedLength_ = length;
}
void SimOtaSink::setStatusAfterReboot(Bytes status16) {
  // Padding or truncating to 16 bytes keeps the status frame built at reboot at 19 bytes.
  status16.resize(16, 0);
  std::lock_guard lock(mutex_);
  status_ = std::move(status16);
}
void SimOtaSink::setRebootSeconds(double seconds) {
  std::lock_guard lock(mutex_);
  rebootSeconds_ = seconds;
}
void SimOtaSink::setAdvertisements(std::vector<bluetooth::AdvertisementData> frames, double intervalSeconds) {
  std::lock_guard lock(mutex_);
  frames_ = std::move(frames);
  advertisingInterval_ = intervalSeconds;
}
void SimOtaSink::startAdvertising() {
  std::uint64_t generation;
  {
    std::lock_guard lock(mutex_);
    // A second call while advertising would start a second tick chain, so it returns.
    if (advertising_) return;
    advertising_ = true;
    // The new generation invalidates ticks still scheduled from an earlier chain.
    generation = ++advertisingGeneration_;
  }
  // Called after the lock is released because advertiseTick takes the lock itself.
  advertiseTick(generation, 0);
}
void SimOtaSink::dropRecordOnce(std::uint16_t record) {
  std::lock_guard lock(mutex_);
  // The record is erased when first seen, so it is dropped only once.
  dropRecords_.insert(record);
}
void SimOtaSink::alignmentErrorAfterRecord(std::uint16_t record) { notifyAfterRecord(record, Bytes{0x01, 0x03}); }
void SimOtaSink::notifyAfterRecord(std::uint16_t record, Bytes value) {
  std::lock_guard lock(mutex_);
  // A later call for the same record replaces the earlier value; the value is sent once, after
  // that record is accepted.
  notifyAfter_[record] = std::move(value);
}
void SimOtaSink::setFutureSettingsKeys(std::vector<Bytes> keys) { settingsSink_.setKeys(std::move(keys)); }
void SimOtaSink::dropLinkAfterGravyWrite(std::size_t n, std::optional<Error> error) {
  std::lock_guard lock(mutex_);
  // n counts gravy writes since install; with n = 3 the link drops right after the third write,
  // once.
  dropLink_ = std::make_pair(n, std::move(error));
}

std::vector<SimOtaSink::GravyWrite> SimOtaSink::gravyWrites() const {
  std::lock_guard lock(mutex_);
  return gravy_;
}
Bytes SimOtaSink::receivedImage() const {
  std::lock_guard lock(mutex_);
  return image_;
}
Bytes SimOtaSink::header() const {
  std::lock_guard lock(mutex_);
  return header_;
}
// The settings come back as IV, bulk chunks and MAC joined in that order.
Bytes SimOtaSink::futureSettings() const {
  std::lock_guard lock(mutex_);
  Bytes all = iv_;
  all.insert(all.end(), bulk_.begin(), bulk_.end());
  all.insert(all.end(), mac_.begin(), mac_.end());
  return all;
}
bool SimOtaSink::futureSettingsNumbered() const {
  std::lock_guard lock(mutex_);
  return settingsNumbered_;
}
std::optional<Bytes> SimOtaSink::futureSettingsAnswer() const {
  std::lock_guard lock(mutex_);
  return settingsAnswer_;
}
std::vector<Bytes> SimOtaSink::futureSettingsPayloads() const { return settingsSink_.payloads(); }
bool SimOtaSink::legacySequenceInOrder() const {
  std::lock_guard lock(mutex_);
  // True only for exactly these four single-byte steps in this order, with no repeats.
  return legacy_ == std::vector<std::uint8_t>{0x04, 0x00, 0x01, 0x02};
}
int SimOtaSink::prepareCount() const {
  std::lock_guard lock(mutex_);
  return prepares_;
}
bool SimOtaSink::rebooting() const {
  std::lock_guard lock(mutex_);
  return rebooting_;
}

int SimOtaSink::rebootCount() const {
  std::lock_guard lock(mutex_);
  return reboots_;
}
std::optional<Bytes> SimOtaSink::installedImage() const {
  std::lock_guard lock(mutex_);
  return installed_;
}
std::vector<std::uint16_t> SimOtaSink::rewindsSent() const {
  std::lock_guard lock(mutex_);
  return rewinds_;
}

void SimOtaSink::controlWritten(const Bytes& value) {
  // What must happen outside the lock is gathered here and acted on after the lock is released.
  SimGattServer::WriteHandler previous;
  std::optional<Bytes> notification;
  bool goDFU = false;
  {
    std::lock_guard lock(mutex_);
    previous = previousControl_;
    // Empty writes and writes during a reboot change nothing here but still reach the chained
    // handler.
    if (!value.empty() && !rebooting_) {
      const std::uint8_t op = value[0];
      // A new prepare discards any received image and rewind state but leaves the header, which
      // was sent before it.
      if (op == kPrepareOTA && value.size() == 1) {
        ++prepares_;
        image_.clear();
        records_.clear();
        nextRecord_ = 0;
        rewindPending_ = false;
        streaming_ = false;
        // Only the records format acknowledges the prepare.
        if (format_ == Format::Records) notification = Bytes{kPrepareOTA, 0x00};
      } else if (op == kHeaderChunk && value.size() >= 2) {
        // Chunk 0 starts a new header; the header goes before Prepare OTA.
        if (value[1] == 0) {
          header_.clear();
          nextHeaderChunk_ = 0;
        }
        // Chunks out of sequence are ignored: after 0 and 1, a repeated 1 is skipped and 2 is
        // appended.
        if (value[1] == nextHeaderChunk_) {
          header_.insert(header_.end(), value.begin() + 2, value.end());
          ++nextHeaderChunk_;
        }
      } else if (op == kPrepareFutureSettings && value == Bytes{kPrepareFutureSettings, 0x00}) {
        iv_.clear();
        bulk_.clear();
        mac_.clear();
        settingsNumbered_ = true;
        nextBulkChunk_ = 0;
        settingsOpen_ = true;
        settingsAnswer_.reset();
      } else if (settingsOpen_ && (op == kInitVector || op == kBulk || op == kMac)) {
        if (op == kInitVector) {
          iv_.assign(value.begin() + 1, value.end());
        } else if (op == kBulk && value.size() >= 2) {
          // With chunks 0, 1, 3 the 3 arrives where 2 was expected and numbering is marked broken;
          // counting then goes on from 3.
          if (value[1] != nextBulkChunk_) settingsNumbered_ = false;
          nextBulkChunk_ = value[1] + 1;
          bulk_.insert(bulk_.end(), value.begin() + 2, value.end());
        } else if (op == kMac) {
          mac_.assign(value.begin() + 1, value.end());
          settingsOpen_ = false;
        }
        // The settings sink checks numbering, length and CMAC as it does for settings; its
        // answer comes at the MAC.
        if (auto answer = settingsSink_.written(value)) settingsAnswer_ = std::move(*answer);
      } else if (value.size() == 1 && (op == 0x04 || op == 0x00 || op == 0x01 || op == 0x02)) {
        legacy_.push_back(op);
      } else if (op == kGoDFU && value.size() == 1) {
        goDFU = true;
        rebooting_ = true;
      }
    }
  }
  // The chained handler gets the server only if it still exists.
  if (previous) {
    if (auto server = server_.lock()) previous(*server, value);
  }
  if (notification) notify(std::move(*notification));
  if (!goDFU) return;
  // The write is acknowledged first; then the beacon goes away to reboot.
  std::weak_ptr<SimOtaSink> weak = weak_from_this();
  timeline_->after(kLinkDropAfterGoDFU, [weak] {
    if (auto self = weak.lock()) self->reboot();
  });
}

void SimOtaSink::gravyWritten(const Bytes& value) {
  std::optional<Bytes> notification;
  std::optional<std::optional<Error>> dropLink;
  {
    std::lock_guard lock(mutex_);
    // Every gravy write is logged with its time, including ones the sink ignores.
    gravy_.push_back({timeline_->nowMicros(), value});
    if (dropLink_ && gravy_.size() == dropLink_->first) {
      dropLink = dropLink_->second;
      dropLink_.reset();
    }
    // Raw data is only appended; whether it is whole is judged by the SHA-1 digest at reboot.
    if (format_ == Format::Raw) {
      image_.insert(image_.end(), value.begin(), value.end());
    } else if (value.size() >= 2) {
      streaming_ = true;
      // The first two bytes are the record number, high byte first.
      const std::uint16_t k = static_cast<std::uint16_t>((value[0] << 8) | value[1]);
      // While a rewind is pending, every record but the one asked for is ignored, and only the
      // first of them sends the rewind notification.
      if (rewindPending_ && k != rewindTo_) {
        // Records after a lost one are ignored; the first of them tells the beacon's loss.
        if (!rewindNotified_) {
          rewindNotified_ = true;
          notification = Bytes{0x01, 0x01, static_cast<std::uint8_t>(rewindTo_ >> 8),
                               static_cast<std::uint8_t>(rewindTo_ & 0xFF)};
        }
      } else if (!rewindPending_ && dropRecords_.erase(k) > 0) {
        rewindPending_ = true;
        rewindNotified_ = false;
        rewindTo_ = k;
        rewinds_.push_back(k);
      } else if (k == nextRecord_) {
        rewindPending_ = false;
        const std::size_t offset = static_cast<std::size_t>(k) * kRecordPayload;
        const std::size_t payload = value.size() - 2;
        // The image grows to fit, so a short last record leaves it at the exact length.
        if (image_.size() < offset + payload) image_.resize(offset + payload);
        std::copy(value.begin() + 2, value.end(), image_.begin() + static_cast<std::ptrdiff_t>(offset));
        if (records_.size() <= k) records_.resize(k + 1u, false);
        records_[k] = true;
        nextRecord_ = static_cast<std::uint32_t>(k) + 1;
        // A scripted notification is sent once, after the record it was set for.
        if (auto scripted = notifyAfter_.find(k); scripted != notifyAfter_.end()) {
          notification = std::move(scripted->second);
          notifyAfter_.erase(scripted);
        }
      }
    }
  }
  if (notification) notify(std::move(*notification));
  if (dropLink) {
    // The link drops outside the lock with the scripted error, or none.
    if (auto radio = radio_.lock()) radio->dropConnections(peripheral_, *dropLink);
  }
}

void SimOtaSink::indicatorSwitchingOff() {
  std::optional<Bytes> notification;
  {
    std::lock_guard lock(mutex_);
    // Only the records format asks here, and only when the image length is known and no reboot is
    // under way.
    if (format_ != Format::Records || rebooting_ || expectedLength_ == 0) return;
    // Rounded up: a 40-byte image needs (40 + 15) / 16 = 3 records.
    const std::size_t count = (expectedLength_ + kRecordPayload - 1) / kRecordPayload;
    // Nothing is asked when no record has arrived or every record is in.
    if (!streaming_ || nextRecord_ >= count) return;
    if (rewindPending_ && rewindNotified_) return;  // told already: the records are on their way
    // The stream ends short of the image (its last records were lost): the beacon asks again
    // from the first record it lacks before it stops notifying.
    if (!rewindPending_) {
      rewindPending_ = true;
      rewindTo_ = static_cast<std::uint16_t>(nextRecord_);
      rewinds_.push_back(rewindTo_);
    }
    rewindNotified_ = true;
    notification = Bytes{0x01, 0x01, static_cast<std::uint8_t>(rewindTo_ >> 8), static_cast<std::uint8_t>(rewindTo_ & 0xFF)};
  }
  // Every early return comes before this, so the notification is always set here.
  notify(std::move(*notification));
}

void SimOtaSink::notify(Bytes value) {
  if (auto server = server_.lock()) server->notify(uuids_.indicator, std::move(value));
}

// Called with mutex_ held. In the raw format an empty expected digest never counts as whole.
bool SimOtaSink::wholeLocked() const {
  if (format_ == Format::Raw) {
    return !expectedDigest_.empty() && crypto::digest(crypto::DigestAlgorithm::SHA1, image_) == expectedDigest_;
  }
  // In the records format the length must match exactly and each of the first count records must
  // have arrived.
  if (expectedLength_ == 0 || image_.size() != expectedLength_) return false;
  const std::size_t count = (expectedLength_ + kRecordPayload - 1) / kRecordPayload;
  if (records_.size() < count) return false;
  return std::all_of(records_.begin(), records_.begin() + static_cast<std::ptrdiff_t>(count), [](bool b) { return b; });
}

void SimOtaSink::reboot() {
  double silence;
  {
    std::lock_guard lock(mutex_);
    ++reboots_;
    silence = rebootSeconds_;
    // Clearing advertising_ lets the startAdvertising call after the silence begin a new chain.
    ++advertisingGeneration_;  // silent until back up
    advertising_ = false;
  }
  if (auto radio = radio_.lock()) {
    // Every connection to this peripheral is dropped with a connection-lost error.
    radio->dropConnections(peripheral_,
                           bluetooth::gatt::makeError(bluetooth::gatt::kConnectionLost, "The link went away."));
  }
  std::weak_ptr<SimOtaSink> weak = weak_from_this();
  timeline_->after(silence, [weak] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lock(self->mutex_);
      self->rebooting_ = false;
      // A partial image leaves any earlier installed image in place.
      if (self->wholeLocked()) self->installed_ = self->image_;
      // Back up: the status frame goes out beside the beacon's own frames.
      bluetooth::AdvertisementData status;
      // The prefix plus 16 status bytes makes 19, which is what the erase below matches, so only
      // one status frame is ever kept.
      Bytes mfr{0x04, 0x01, 0x09};
      mfr.insert(mfr.end(), self->status_.begin(), self->status_.end());
      status.manufacturerData = std::move(mfr);
      std::erase_if(self->frames_, [](const bluetooth::AdvertisementData& f) {
        return f.manufacturerData && f.manufacturerData->size() == 19 && (*f.manufacturerData)[0] == 0x04 &&
               (*f.manufacturerData)[1] == 0x01 && (*f.manufacturerData)[2] == 0x09;
      });
      self->frames_.push_back(std::move(status));
    }
    // Called after the lock is released; advertising_ is false since the reboot, so a new chain
    // starts.
    self->startAdvertising();
  });
}

void SimOtaSink::advertiseTick(std::uint64_t generation, std::size_t index) {
  std::optional<bluetooth::AdvertisementData> frame;
  double interval;
  {
    std::lock_guard lock(mutex_);
    if (generation != advertisingGeneration_) return;
    // Frames are sent in turn by index modulo their count; with none the ticks go on but send
    // nothing.
    if (!frames_.empty()) frame = frames_[index % frames_.size()];
    interval = advertisingInterval_;
  }
  if (frame) {
    // Every frame goes out at a fixed rssi of -60.
    if (auto radio = radio_.lock()) radio->advertise(peripheral_, *frame, -60);
  }
  std::weak_ptr<SimOtaSink> weak = weak_from_this();
  // The tick schedules itself with the next index and stops once the generation changes.
  timeline_->after(interval, [weak, generation, index] {
    if (auto self = weak.lock()) self->advertiseTick(generation, index + 1);
  });
}

}  // namespace velmora::platform::sim
