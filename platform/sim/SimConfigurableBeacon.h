#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bluetooth/AdvertisementData.h"
#include "platform/core/Uuid.h"
#include "platform/core/Value.h"
#include "platform/sim/SimBeaconApplication.h"
#include "platform/sim/SimGattServer.h"
#include "platform/sim/SimLoginResponder.h"
#include "platform/sim/SimOtaSink.h"
#include "platform/sim/SimRadio.h"
#include "platform/sim/SimSettingsSink.h"

namespace velmora::platform::sim {

// A configurable beacon of the maker's kind on the simulated air, whole: it advertises its
// frames in turn, and a central that connects finds the maker's configuration service
// (Control, Water, Milk, Gravy and Indicator) answering as the beacon does:
//
// - the login: Water holds a passcode challenge (02 LL ...); only the answer its passcode
//   gives is taken, any other is refused with the verdict 00 02 (login()->setVerdict scripts
//   another verdict); without a passcode the scrambler challenge, whose every answer is taken;
// - status requests on Control are answered with the status block on Indicator;
// - settings: encrypted settings (under the key of the passcode, MD5 of its text, and under
//   the cloud's key when one is given), plain settings and version lines, each recorded by
//   settings() (encrypted().payloads(), plainPayloads(), lines());
// - firmware, when Options::firmware is given: the plain over-the-air update (Prepare OTA,
//   the image streamed to Gravy, Go DFU), after which the beacon goes quiet for its reboot,
//   installs the image when it is the one expected, and comes back advertising its frames
//   beside the maker's status frame (ota(); platform/sim/SimOtaSink.h says more).
//
// Made by SimPlatform::addConfigurableBeacon; the beacon advertises from then on until
// stopAdvertising() or until it is let go of, when the air forgets it. Every method may be
// called from any thread; the beacon's work runs on the radio's queue.
class SimConfigurableBeacon : public std::enable_shared_from_this<SimConfigurableBeacon> {
 public:
  // The frames a beacon can send (one every interval, in the order given, round and round).
  enum class Frame {
    // The standard iBeacon frame (company 4C 00): what location services range. As on a
    // phone, the SDK's scan does not see it.
    IBeacon,
    // The maker's own iBeacon frame (company 04 01, type 02): major, minor, firmware UID,
    // target speed, loudness, TX power, measured power, battery level and the last 9 bytes
    // of the proximity UUID. The SDK's scan sees it and so learns which peripheral the
    // beacon is, which it needs to connect (the SDK matches the UUID's tail against the
    // UUIDs of the regions it monitors and its default one).
    MakerIBeacon,
  };

  // Bits of the maker's feature mask, as a beacon's platform record carries it
  // ("featureBitmask"); the SDK chooses the kind of a cloud-prepared settings update by them.
  static constexpr std::uint32_t kFeatureLegacySettingsUpdate = 1u << 10;
  static constexpr std::uint32_t kFeatureAes128CmacSettingsUpdate = 1u << 12;
  static constexpr std::uint32_t kFeatureUnencryptedFirmwareUpdate = 1u << 14;

  // The firmware side: the image an update is to bring (the beacon installs what it receives
  // only when its SHA-1 is this image's), the 16-byte status it advertises once it is back
  // up, and how long its reboot keeps it silent.
  struct Firmware {
    Bytes image;
    Bytes statusAfterUpdate = Bytes(16, 0x5A);
    double rebootSeconds = 2;
  };

  struct Options {
    std::string proximityUuid;  // required: 32 hex digits, dashes anywhere
    int major = 1;
    int minor = 1;
    int measuredPower = -59;  // dBm at 1 m, in every frame
    int rssi = -60;           // as heard by the phone
    double intervalSeconds = 0.1;
    std::vector<Frame> frames{Frame::IBeacon, Frame::MakerIBeacon};
    // What the beacon's record says it can do (record()); the simulated beacon itself takes
    // every kind of settings whatever the bits.
    std::uint32_t featureBitmask = kFeatureAes128CmacSettingsUpdate;
    // Empty: the beacon is not in secure mode, and its login is the scrambler challenge any
    // central answers (as the firmware update's login, which carries no passcode, needs).
    std::string passcode = "123456";
    std::optional<Bytes> cloudKey = std::nullopt;  // the 16-byte key it shares with its cloud, if any
    std::uint32_t firmwareUID = 0x0A0B0C0D;
    int batteryLevel = 100;         // percent
    std::optional<Uuid> identifier = std::nullopt;  // the peripheral's; none: a fresh random one
    // With it the beacon takes firmware updates (give its record the firmware-update bit,
    // kFeatureUnencryptedFirmwareUpdate, for the SDK to offer one).
    std::optional<Firmware> firmware = std::nullopt;
  };

  // Use SimPlatform::addConfigurableBeacon. Throws std::invalid_argument for a proximity
  // UUID that is not 16 bytes of hex, major or minor outside 0..65535, no frames, a
  // non-positive interval, a cloud key that is not 16 bytes, or a firmware image that is
  // empty or a status after the update that is not 16 bytes.
  static std::shared_ptr<SimConfigurableBeacon> create(std::shared_ptr<SimRadio> radio, Options options);
  ~SimConfigurableBeacon();
  SimConfigurableBeacon(const SimConfigurableBeacon&) = delete;
  SimConfigurableBeacon& operator=(const SimConfigurableBeacon&) = delete;

  const Options& options() const { return options_; }
  const Uuid& identifier() const { return identifier_; }
  // "UUID:major:minor", the UUID in its canonical upper-case form, as the SDK keys the beacon.
  std::string iBeaconKey() const;
  // The beacon's platform record in the cloud's JSON form, with the given platform id and
  // site: "id", "proximityUUID", "major", "minor", "featureBitmask" (and "siteID" when given),
  // for example to load with KSMicroLocationManager::loadSites.
  Value record(std::string_view beaconID, std::string_view siteID = {}) const;
  // The advertisement of one frame.
  bluetooth::AdvertisementData advertisement(Frame frame) const;

  void setRssi(int rssi);
  // The beacon goes quiet (its GATT server stays: a central already connected keeps it).
  void stopAdvertising();

  const std::shared_ptr<SimGattServer>& server() const { return server_; }
  const std::shared_ptr<SimBeaconApplication>& application() const { return app_; }
  const std::shared_ptr<SimSettingsSink>& settings() const { return settings_; }
  const std::shared_ptr<SimLoginResponder>& login() const { return login_; }
  // The firmware side; none without Options::firmware.
  const std::shared_ptr<SimOtaSink>& ota() const { return ota_; }

 private:
  struct Token {};

 public:
  SimConfigurableBeacon(Token, std::shared_ptr<SimRadio> radio, Options options);

 private:
  void start();
  void sendNext(std::int64_t at);

  const std::weak_ptr<SimRadio> radio_;
  const Options options_;
  const Uuid identifier_;
  std::shared_ptr<SimGattServer> server_;
  std::shared_ptr<SimBeaconApplication> app_;
  std::shared_ptr<SimSettingsSink> settings_;
  std::shared_ptr<SimLoginResponder> login_;
  std::shared_ptr<SimOtaSink> ota_;
  std::vector<bluetooth::AdvertisementData> frames_;

  mutable std::mutex mutex_;
  int rssi_ = 0;
  bool advertising_ = true;
  std::size_t next_ = 0;
};

}  // namespace velmora::platform::sim
