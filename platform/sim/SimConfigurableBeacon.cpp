/*
 * Builds a simulated configurable beacon on a SimRadio. create validates the options, and the
 * constructor assembles a GATT server with one configuration service. On its characteristics it
 * layers the beacon application, the settings sink, the login responder and, when firmware is
 * given, an OTA sink. start then registers the server with the radio and begins a timer chain that
 * advertises the configured frames in turn every interval. The rotation index, the RSSI and the
 * advertising flag are shared between that chain and the setters under mutex_.
 */
#include "platform/sim/SimConfigurableBeacon.h"

#include <fmt/format.h>

#include <cctype>
#include <stdexcept>
#include <utility>

#include "platform/bluetooth/GattCharacteristic.h"
#include "platform/crypto/Digest.h"
#include "platform/sim/SimPlatform.h"
#include "platform/core/AsciiText.h"

namespace velmora::platform::sim {

namespace {

// The maker's configuration service and its characteristics.
constexpr std::string_view kService = "DDBFBA71-9C58-4B5F-BE23-E5FDEEF11EF4";
constexpr std::string_view kControl = "67A29537-CA4A-4536-ABEC-8B5C0A5B425B";
constexpr std::string_view kWater = "9993F233-AC1E-4139-84C2-62DB29EA081C";
constexpr std::string_view kMilk = "233E302C-8BD5-42C7-9868-2F8D67555051";
constexpr std::string_view kGravy = "FC2BFB4C-BC72-4382-8DFC-91FE7D05C335";
constexpr std::string_view kIndicator = "EB459771-C9D6-4841-8748-DF477740AC0B";

// The status block the beacon hands over (unlocked, no pending settings), and a passcode
// challenge of eight bytes.
const Bytes kStatusBlock{0xFB, 0xFF, 0xBF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                         0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
const Bytes kPasscodeWater{0x02, 0x08, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
const Bytes kScramblerWater{0x01, 0x04, 0xA0, 0x5C, 0x3E, 0x01};

// Loudness, target speed (ms) and TX power (dBm) the maker's frame reports.
constexpr int kLoudness = 5;
constexpr int kTargetSpeedMs = 1000;
constexpr int kTxPower = -12;

// Used only with the constant texts above, whose parse result is dereferenced without a check.
bluetooth::BluetoothUUID uuid(std::string_view text) { return *bluetooth::BluetoothUUID::parse(text); }

// Reads two hex digits per byte, high digit first, skipping dashes wherever they stand; for
// example "0A1b" gives 0x0A, 0x1B. Any other character, an odd digit count or a result other than
// 16 bytes throws invalid_argument.
Bytes uuidBytes(std::string_view text) {
  Bytes out;
  int high = -1;
  for (char c : text) {
    if (c == '-') continue;
    if (!isAsciiHexDigit(c)) {
      throw std::invalid_argument("a proximity UUID is hex digits and dashes");
    }
    const int v = isAsciiDigit(c) ? c - '0' : toAsciiLower(c) - 'a' + 10;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  if (out.size() != 16 || high >= 0) throw std::invalid_argument("a proximity UUID is 16 bytes");
  return out;
}

// The canonical text: upper-case hex in groups of 8-4-4-4-12.
std::string canonicalUuid(std::string_view text) {
  const Bytes bytes = uuidBytes(text);
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 digit groups, whatever dashes the
    // input had.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02X}", bytes[i]);
  }
  return out;
}

// Keeps the two's-complement byte of a negative value: -12 becomes 0xF4.
std::uint8_t signedByte(int v) { return static_cast<std::uint8_t>(static_cast<std::int8_t>(v)); }

}  // namespace

std::shared_ptr<SimConfigurableBeacon> SimConfigurableBeacon::create(std::shared_ptr<SimRadio> radio, Options options) {
  if (!radio) throw std::invalid_argument("a configurable beacon needs a radio");
  (void)uuidBytes(options.proximityUuid);
  if (options.major < 0 || options.major > 0xFFFF || options.minor < 0 || options.minor > 0xFFFF) {
    throw std::invalid_argument("major and minor are 0 to 65535");
  }
  if (options.frames.empty()) throw std::invalid_argument("a beacon sends at least one frame");
  // Written as a negation so that a NaN interval is rejected as well.
  if (!(options.intervalSeconds > 0)) throw std::invalid_argument("the advertising interval is above 0 s");
  if (options.cloudKey && options.cloudKey->size() != 16) throw std::invalid_argument("the cloud key is 16 bytes");
  if (options.firmware && options.firmware->image.empty()) throw std::invalid_argument("a firmware image has bytes");
  if (options.firmware && options.firmware->statusAfterUpdate.size() != 16) {
    throw std::invalid_argument("the status after an update is 16 bytes");
  }
  auto beacon = std::make_shared<SimConfigurableBeacon>(Token{}, std::move(radio), std::move(options));
  // start must run after make_shared, since the timer it schedules captures weak_from_this.
  beacon->start();
  return beacon;
}

SimConfigurableBeacon::SimConfigurableBeacon(Token, std::shared_ptr<SimRadio> radio, Options options)
    : radio_(radio), options_(std::move(options)), identifier_(options_.identifier.value_or(Uuid::random())) {
  using namespace bluetooth;
  server_ = SimGattServer::create(
      radio->timeline(), {{uuid(kService),
                           {{uuid(kControl), kPropertyWrite | kPropertyWriteWithoutResponse, {}},
                            {uuid(kWater), kPropertyRead, {}},
                            {uuid(kMilk), kPropertyWrite, {}},
                            {uuid(kGravy), kPropertyWriteWithoutResponse, {}},
                            {uuid(kIndicator), kPropertyRead | kPropertyNotify, {}}}}});
  app_ = SimBeaconApplication::install(server_, radio->timeline(), uuid(kControl), uuid(kIndicator));
  app_->setStatusBlock(kStatusBlock);
  settings_ = SimSettingsSink::install(app_, server_, radio->timeline(), uuid(kIndicator));
  std::vector<Bytes> keys;
  if (options_.cloudKey) keys.push_back(*options_.cloudKey);
  // The settings sink gets the cloud key first when there is one, then the MD5 digest of the
  // passcode, which is added even when the passcode is empty.
  keys.push_back(crypto::digest(crypto::DigestAlgorithm::MD5, options_.passcode));
  settings_->encrypted().setKeys(std::move(keys));
  login_ = SimLoginResponder::install(server_, {uuid(kWater), uuid(kMilk), uuid(kIndicator)});
  // An empty passcode picks the scrambler challenge; any other passcode picks the passcode
  // challenge.
  login_->setWater(options_.passcode.empty() ? kScramblerWater : kPasscodeWater);
  if (!options_.passcode.empty()) {
    // A beacon in secure mode takes only the answer its own passcode gives: the first 8
    // bytes of AES-128-ECB, under the passcode's digest, of the challenge's payload.
    login_->setMilkFunction([key = crypto::digest(crypto::DigestAlgorithm::MD5, options_.passcode)](const Bytes& water) {
      const Bytes passcodeKey(key.begin(), key.end());
      return SimLoginResponder::cloudAnswer(passcodeKey,
                                            water.size() > 2 ? Bytes(water.begin() + 2, water.end()) : Bytes{});
    });
  }
  // The login responder reports only the first four bytes of the status block.
  login_->setStatusBlock(Bytes(kStatusBlock.begin(), kStatusBlock.begin() + 4));
  for (auto frame : options_.frames) frames_.push_back(advertisement(frame));
  rssi_ = options_.rssi;
  if (options_.firmware) {
    ota_ = SimOtaSink::install(server_, radio, identifier_, {uuid(kControl), uuid(kIndicator), uuid(kGravy)});
    ota_->setExpectedDigest(crypto::digest(crypto::DigestAlgorithm::SHA1, options_.firmware->image));
    ota_->setStatusAfterReboot(options_.firmware->statusAfterUpdate);
    ota_->setRebootSeconds(options_.firmware->rebootSeconds);
    // The beacon's own frames go out from here; back from a reboot the sink adds the status
    // frame beside them.
    ota_->setAdvertisements({}, options_.intervalSeconds);
  }
}

SimConfigurableBeacon::~SimConfigurableBeacon() {
  // Removes the peripheral from the radio only if the radio still exists.
  if (auto radio = radio_.lock()) radio->forgetPeripheral(identifier_);
}

void SimConfigurableBeacon::start() {
  auto radio = radio_.lock();
  radio->setGattServer(identifier_, server_);
  // The first frame is scheduled for the current timeline time.
  sendNext(radio->timeline()->nowMicros());
}

void SimConfigurableBeacon::sendNext(std::int64_t at) {
  auto radio = radio_.lock();
  if (!radio) return;
  // Times are absolute: each firing schedules the next at its own time plus the interval, so the
  // frames keep to whole intervals from start. The weak pointer lets the beacon be destroyed,
  // after which the chain ends at its next firing.
  radio->timeline()->at(at, [weak = weak_from_this(), at] {
    auto self = weak.lock();
    if (!self) return;
    auto air = self->radio_.lock();
    if (!air) return;
    std::size_t index = 0;
    int rssi = 0;
    {
      std::lock_guard lock(self->mutex_);
      // Once advertising_ is false the chain ends here without rescheduling.
      if (!self->advertising_) return;
      // Quiet while it reboots into its new firmware; the same frames once it is back.
      if (self->ota_ && self->ota_->rebooting()) {
        self->sendNext(at + SimTimeline::toMicros(self->options_.intervalSeconds));
        return;
      }
      index = self->next_;
      // Wraps around the frame list; with two frames they alternate.
      self->next_ = (self->next_ + 1) % self->frames_.size();
      rssi = self->rssi_;
    }
    // Called outside the lock; frames_ is filled only in the constructor.
    air->advertise(self->identifier_, self->frames_[index], rssi);
    self->sendNext(at + SimTimeline::toMicros(self->options_.intervalSeconds));
  });
}

std::string SimConfigurableBeacon::iBeaconKey() const {
  // For example, major 1 and minor 2 give the canonical UUID followed by ":1:2".
  return fmt::format("{}:{}:{}", canonicalUuid(options_.proximityUuid), options_.major, options_.minor);
}

Value SimConfigurableBeacon::record(std::string_view beaconID, std::string_view siteID) const {
  auto record = Value::makeDict({{"id", Value(std::string(beaconID))},
                                 {"proximityUUID", Value(canonicalUuid(options_.proximityUuid))},
                                 {"major", Value(options_.major)},
                                 {"minor", Value(options_.minor)},
                                 {"featureBitmask", Value(static_cast<std::int64_t>(options_.featureBitmask))}});
  // The siteID key is left out entirely when the site is empty.
  if (!siteID.empty()) record.set("siteID", Value(std::string(siteID)));
  return record;
}

bluetooth::AdvertisementData SimConfigurableBeacon::advertisement(Frame frame) const {
  if (frame == Frame::IBeacon) {
    return SimPlatform::iBeaconAdvertisement(options_.proximityUuid, options_.major, options_.minor,
                                             options_.measuredPower);
  }
  const Bytes proximity = uuidBytes(options_.proximityUuid);
  const auto fw = options_.firmwareUID;
  // The payload starts with three fixed bytes. It continues with firmwareUID as four bytes, most
  // significant first, then major and minor as two big-endian bytes each, and target speed 1000 as
  // 0x03 0xE8. Last come loudness, TX power, measured power and battery level, one byte each.
  Bytes data{0x04, 0x01, 0x02,
             static_cast<std::uint8_t>(fw >> 24), static_cast<std::uint8_t>(fw >> 16),
             static_cast<std::uint8_t>(fw >> 8), static_cast<std::uint8_t>(fw),
             static_cast<std::uint8_t>(options_.major >> 8), static_cast<std::uint8_t>(options_.major),
             static_cast<std::uint8_t>(options_.minor >> 8), static_cast<std::uint8_t>(options_.minor),
             static_cast<std::uint8_t>(kTargetSpeedMs >> 8), static_cast<std::uint8_t>(kTargetSpeedMs & 0xFF),
             static_cast<std::uint8_t>(kLoudness), signedByte(kTxPower), signedByte(options_.measuredPower),
             static_cast<std::uint8_t>(options_.batteryLevel)};
  // Then the last 9 of the 16 proximity UUID bytes, for a 26-byte payload.
  data.insert(data.end(), proximity.begin() + 7, proximity.end());
  bluetooth::AdvertisementData ad;
  ad.manufacturerData = std::move(data);
  ad.connectable = true;
  return ad;
}

void SimConfigurableBeacon::setRssi(int rssi) {
  std::lock_guard lock(mutex_);
  // Takes effect from the next frame sent.
  rssi_ = rssi;
}

void SimConfigurableBeacon::stopAdvertising() {
  std::lock_guard lock(mutex_);
  // The pending timer fires once more and returns without rescheduling.
  advertising_ = false;
}

}  // namespace velmora::platform::sim
