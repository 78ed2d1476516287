/*
 * Logs a phone into a beacon over GATT by challenge and answer. A chain of child peripheral
 * commands discovers the Indicator, Water and Milk characteristics and may read the Indicator as a
 * status block. It then reads the Water challenge, works out the Milk answer, writes it and reads
 * the beacon's verdict. runStep runs each step, keeps the running child in current_ so a cancel
 * reaches it, and resumes the chain only while this command is alive, not cancelled and not
 * finished. planForWater decides how a Water value is answered, and handleWater carries that plan
 * out: it scrambles, encrypts with the passcode, or asks the configuration cloud, posting status
 * blocks without waiting.
 */
#include "beacons/configuration/KSBeaconLoginCommand.h"

#include <algorithm>

#include "beacons/bluetooth/SecureDescrambling.h"
#include "beacons/configuration/KSBeaconConfigurationCloud.h"
#include "beacons/configuration/KSCharacteristicDataCommands.h"
#include "beacons/configuration/KSServiceDiscoveryCommands.h"
#include "platform/crypto/Aes.h"
#include "platform/crypto/Base64.h"

namespace velmora::kestrine {

using platform::Bytes;
using platform::Error;

namespace {

// Water lengths 4 and 8 are recognized by size alone, before any header check; any other length
// from 5 to 18 must carry a two-byte header of type, then payload length.
constexpr std::size_t kLegacyWaterLength = 4;
constexpr std::size_t kPasscodeWaterLength = 8;
constexpr std::size_t kMinHeadedLength = 5;
constexpr std::size_t kMaxHeadedLength = 18;
// The passcode is used directly as an AES-128 key, hence 16 bytes.
constexpr std::size_t kPasscodeLength = 16;
// The beacon judges each write to Milk as one answer, and a write carries at most this many
// bytes (the write command cuts longer data into blocks of this size).
constexpr std::size_t kMaxMilkLength = 20;

}  // namespace

// Built only behind a shared_ptr because runStep and the cloud path take weak_from_this(), which
// needs shared ownership to yield a usable weak reference.
std::shared_ptr<KSBeaconLoginCommand> KSBeaconLoginCommand::create(
    std::shared_ptr<KSBeacon> beacon, std::shared_ptr<platform::bluetooth::Peripheral> peripheral,
    std::shared_ptr<platform::dispatch::Queue> queue, std::optional<Bytes> passcode) {
  return std::shared_ptr<KSBeaconLoginCommand>(
      new KSBeaconLoginCommand(std::move(beacon), std::move(peripheral), std::move(queue), std::move(passcode)));
}

// The system random source supplies the two filler bytes of every scrambler answer.
KSBeaconLoginCommand::KSBeaconLoginCommand(std::shared_ptr<KSBeacon> beacon,
                                           std::shared_ptr<platform::bluetooth::Peripheral> peripheral,
                                           std::shared_ptr<platform::dispatch::Queue> queue,
                                           std::optional<Bytes> passcode)
    : KSPeripheralCommand(std::move(peripheral), std::move(queue)),
      beacon_(std::move(beacon)),
      passcode_(std::move(passcode)),
      random_(platform::crypto::RandomSource::system()) {}

// One-argument errors use kErrorDomain with code -1; the two-argument overload below uses
// kClassErrorDomain with the caller's code, which is how refusals carrying
// KSBeaconLoginRefusedCode are told apart from other failures.
Error KSBeaconLoginCommand::errorWithDescription(std::string_view description) {
  return Error(std::string(kErrorDomain), -1, std::string(description));
}

Error KSBeaconLoginCommand::errorWithDescription(std::string_view description, std::int64_t code) {
  return Error(std::string(kClassErrorDomain), code, std::string(description));
}

// Reads bytes 1 and 2 of the value as a little-endian 16-bit word, counting missing bytes as zero,
// and transforms it with turn_water_into_milk. The answer is four bytes: a random byte, the result
// low byte first, then another random byte. Legacy water 00 34 12 00 gives the word 0x1234; a type
// 1 payload AA BB CC gives 0xCCBB; the four-zero fallback gives 0.
Bytes KSBeaconLoginCommand::scramblerMilk(const Bytes& value, platform::crypto::RandomSource& random) {
  const std::uint16_t low = value.size() > 1 ? value[1] : 0;
  const std::uint16_t high = value.size() > 2 ? value[2] : 0;
  const std::uint16_t milk = turn_water_into_milk(static_cast<std::uint16_t>(low | (high << 8)));
  // Two separate one-byte draws; the test fixture fixes them, which makes the written answer
  // predictable there.
  const Bytes first = random.bytes(1);
  const Bytes last = random.bytes(1);
  return {first[0], static_cast<std::uint8_t>(milk & 0xFF), static_cast<std::uint8_t>(milk >> 8), last[0]};
}

// Copies at most the first 8 bytes of the value into a zeroed AES block, encrypts it with AES-128
// in ECB mode keyed by the passcode, and keeps the first 8 bytes of ciphertext. A 5-byte type 2
// payload is followed by 11 zero bytes in the block. A passcode of any other length, or a failed
// encryption, yields nullopt.
std::optional<Bytes> KSBeaconLoginCommand::passcodeMilk(const Bytes& value, const Bytes& passcode) {
  if (passcode.size() != kPasscodeLength) return std::nullopt;
  Bytes block(platform::crypto::kAesBlockSize, 0);
  std::copy_n(value.begin(), std::min<std::size_t>(value.size(), 8), block.begin());
  auto encrypted = platform::crypto::aes128EcbEncrypt(passcode, block);
  if (!encrypted) return std::nullopt;
  encrypted->resize(8);
  return encrypted;
}

// Looked up on first use and cached for the rest of this command.
std::shared_ptr<KSBeaconConfigurationCloud> KSBeaconLoginCommand::cloud() {
  if (!cloud_) cloud_ = KSBeaconConfigurationCloud::shared();
  return cloud_;
}

// The child goes into current_ before it starts, so didCancel can forward a cancel while it runs.
// Its completion holds only a weak reference, so the child kept in current_ does not keep this
// command alive. Results arriving after this command was cancelled or finished are dropped. The
// completion is installed before execute() in case the child completes at once.
void KSBeaconLoginCommand::runStep(
    std::shared_ptr<KSPeripheralCommand> command,
    std::function<void(KSBeaconLoginCommand&, const std::shared_ptr<KSPeripheralCommand>&, const OptionalError&)>
        next) {
  current_ = command;
  std::weak_ptr<KSPeripheralCommand> weak = weak_from_this();
  command->setCompletionBlock([weak, next = std::move(next)](const std::shared_ptr<KSPeripheralCommand>& done,
                                                               const OptionalError& error) {
    auto self = std::static_pointer_cast<KSBeaconLoginCommand>(weak.lock());
    if (!self || self->canceled() || self->state() == kStateFinished) return;
    next(*self, done, error);
  });
  command->execute();
}

// Only the running child is cancelled; a pending cloud reply is dropped instead by the guard in
// the cloud path.
void KSBeaconLoginCommand::didCancel() {
  if (current_) current_->cancel();
}

// Discovery always asks for Indicator, Water and Milk, plus any extra characteristics queued in
// characteristicsToDiscover_; a discovery error ends the login with that error unchanged.
void KSBeaconLoginCommand::run() {
  if (!checkPreconditions(true)) return;
  beginExecuting();
  std::vector<platform::bluetooth::BluetoothUUID> uuids = {gattUUID(KSCharacteristicUUIDStringIndicator),
                                                           gattUUID(KSCharacteristicUUIDStringWater),
                                                           gattUUID(KSCharacteristicUUIDStringMilk)};
  uuids.insert(uuids.end(), characteristicsToDiscover_.begin(), characteristicsToDiscover_.end());
  runStep(KSDiscoverKestrineServiceCommand::create(peripheral(), queue(), std::move(uuids)),
          [](KSBeaconLoginCommand& self, const std::shared_ptr<KSPeripheralCommand>& done, const OptionalError& error) {
            if (error) return self.finishWithError(*error);
            self.discovered(done);
          });
}

// Only Water and Milk are required here. With an Indicator and no passcode, the Indicator is read
// first and its value, or empty bytes if the read returned none, becomes the status block.
// Otherwise the status is nullopt, which later rules out a cloud answer.
void KSBeaconLoginCommand::discovered(const std::shared_ptr<KSPeripheralCommand>& command) {
  auto discovery = std::static_pointer_cast<KSDiscoverKestrineServiceCommand>(command);
  discovered_ = discovery->discoveredCharacteristics().value_or(KSCharacteristicMap{});
  kestrineService_ = discovery->kestrineService();
  indicate_ = characteristicFor(discovered_, KSCharacteristicUUIDStringIndicator);
  milk_ = characteristicFor(discovered_, KSCharacteristicUUIDStringMilk);
  water_ = characteristicFor(discovered_, KSCharacteristicUUIDStringWater);
  if (!water_ || !milk_) {
    return finishWithError(errorWithDescription("KSBeaconAuthLoginCommand Requires Indicate, Water and Milk Characteristics"));
  }
  if (indicate_ && !passcode_) {
    runStep(KSReadCharacteristicDataCommand::create(peripheral(), queue(), kestrineService_, indicate_),
            [](KSBeaconLoginCommand& self, const std::shared_ptr<KSPeripheralCommand>& done, const OptionalError& error) {
              if (error) return self.finishWithError(*error);
              auto read = std::static_pointer_cast<KSReadCharacteristicDataCommand>(done);
              self.readWater(read->characteristicData().value_or(Bytes{}));
            });
    return;
  }
  readWater(std::nullopt);
}

// The status is captured by value in the completion so it survives until handleWater, which needs
// it both for the status post and for a cloud request.
void KSBeaconLoginCommand::readWater(std::optional<Bytes> status) {
  runStep(KSReadCharacteristicDataCommand::create(peripheral(), queue(), kestrineService_, water_),
          [status = std::move(status)](KSBeaconLoginCommand& self, const std::shared_ptr<KSPeripheralCommand>& done,
                                       const OptionalError& error) {
            if (error) return self.finishWithError(*error);
            auto read = std::static_pointer_cast<KSReadCharacteristicDataCommand>(done);
            self.handleWater(read->characteristicData().value_or(Bytes{}), status);
          });
}

// Classifies by size first, then by header. Lengths 4 (legacy scrambler) and 8 (passcode) use the
// whole value. Lengths below 5 or above 18 fall back to a scrambler over four zero bytes.
// Otherwise byte 1 must equal the length minus 2: 01 04 AA BB CC has length 5, needs 3, so it is
// Invalid. Byte 0 picks the answer; only the headed and fallback scrambler answers post the
// status.
KSBeaconLoginCommand::WaterPlan KSBeaconLoginCommand::planForWater(const Bytes& water) {
  using Answer = WaterPlan::Answer;
  const std::size_t n = water.size();
  if (n == kLegacyWaterLength) return {Answer::LegacyScrambler, water, false, {}};
  if (n == kPasscodeWaterLength) return {Answer::Passcode, water, false, {}};
  if (n < kMinHeadedLength || n > kMaxHeadedLength) return {Answer::Scrambler, Bytes(4, 0), true, {}};
  if (water[1] != n - 2) return {Answer::Invalid, {}, false, "Water length does not match length in header"};
  Bytes payload(water.begin() + 2, water.end());
  switch (water[0]) {
    // Type 0 scrambles the whole value, header included, so for 00 03 AA BB CC the word is 0xAA03
    // rather than the payload's 0xCCBB.
    case 0: return {Answer::Scrambler, water, true, {}};
    case 1:
    case 4: return {Answer::Scrambler, std::move(payload), true, {}};
    case 2: return {Answer::Passcode, std::move(payload), false, {}};
    case 3: return {Answer::Cloud, std::move(payload), false, {}};
    default: return {Answer::Invalid, {}, false, "Security type not recognized or not valid"};
  }
}

// Computes the answer for a Water value without any I/O, following the same plan as handleWater;
// cloud and invalid water yield nullopt, as does passcode water when no passcode is given.
std::optional<Bytes> KSBeaconLoginCommand::milkForWater(const Bytes& water, const std::optional<Bytes>& passcode,
                                                        platform::crypto::RandomSource& random) {
  using Answer = WaterPlan::Answer;
  const WaterPlan plan = planForWater(water);
  switch (plan.answer) {
    case Answer::LegacyScrambler:
    case Answer::Scrambler: return scramblerMilk(plan.input, random);
    case Answer::Passcode: return passcode ? passcodeMilk(plan.input, *passcode) : std::nullopt;
    case Answer::Cloud:
    case Answer::Invalid: return std::nullopt;
  }
  return std::nullopt;
}

// The status post goes out before the answer and nothing waits for it. Legacy scrambler writes
// expect no verdict; every other written answer does. A cloud answer needs a status block, so type
// 3 water read without one, because a passcode was given or there is no Indicator, fails as an
// unrecognized type.
void KSBeaconLoginCommand::handleWater(const Bytes& water, const std::optional<Bytes>& status) {
  using Answer = WaterPlan::Answer;
  const WaterPlan plan = planForWater(water);
  if (plan.postsStatus) postStatusToApi(status);
  switch (plan.answer) {
    case Answer::LegacyScrambler: return writeMilkForWaterData(plan.input, true);
    case Answer::Scrambler: return writeMilkForWaterData(plan.input, false);
    case Answer::Passcode: return writeMilkForPasscodeWaterData(plan.input);
    case Answer::Cloud:
      if (status) return writeMilkForWaterData(plan.input, *status);
      return finishWithError(errorWithDescription("Security type not recognized or not valid"));
    case Answer::Invalid: return finishWithError(errorWithDescription(plan.error));
  }
}

// The legacy flag only decides whether a verdict is read after the write; both kinds are scrambled
// the same way.
void KSBeaconLoginCommand::writeMilkForWaterData(const Bytes& value, bool legacy) {
  writeMilk(scramblerMilk(value, *random_), !legacy);
}

// A missing or wrongly sized passcode is reported with KSBeaconLoginRefusedCode, like a refused
// login; an encryption failure gets the generic code -1.
void KSBeaconLoginCommand::writeMilkForPasscodeWaterData(const Bytes& value) {
  if (!passcode_ || passcode_->size() != kPasscodeLength) {
    return finishWithError(errorWithDescription("KSBeaconAuthLoginCommand Passcode Required", KSBeaconLoginRefusedCode));
  }
  auto milk = passcodeMilk(value, *passcode_);
  if (!milk) return finishWithError(errorWithDescription("KSBeaconAuthLoginCommand Encryption Failed"));
  writeMilk(std::move(*milk), true);
}

// Asks the cloud for the answer, sending the beacon, the water payload and the status block.
// Success and failure callbacks both hop back to this command's queue through onQueue, so command
// state is touched only there. A valid answer is written and its verdict read like a locally
// computed one.
void KSBeaconLoginCommand::writeMilkForWaterData(const Bytes& payload, const Bytes& status) {
  if (!beacon_) return finishWithError(errorWithDescription("KSBeaconAuthLoginCommand Beacon Missing"));
  std::weak_ptr<KSPeripheralCommand> weak = weak_from_this();
  auto queue = this->queue();
  // The cloud answers on its own queue; the reply is taken on the command's, and dropped
  // once the command has finished or was cancelled.
  auto onQueue = [weak, queue](std::function<void(KSBeaconLoginCommand&)> work) {
    queue->async([weak, work = std::move(work)] {
      auto self = std::static_pointer_cast<KSBeaconLoginCommand>(weak.lock());
      if (!self || self->canceled() || self->state() == kStateFinished) return;
      work(*self);
    });
  };
  cloud()->getMilk(
      *beacon_, payload, status,
      [onQueue](const platform::Value& reply) {
        onQueue([reply](KSBeaconLoginCommand& self) {
          std::optional<Bytes> milk;
          // A missing key or a non-string value leaves the pointer null; text that fails to decode
          // leaves milk empty.
          if (const std::string* text = reply["milk"].string()) milk = platform::crypto::base64Decode(*text);
          // An empty answer would write nothing and read a stale verdict; a longer one would
          // reach the beacon as several answers. Either way there is no answer to give.
          if (!milk || milk->empty() || milk->size() > kMaxMilkLength) {
            return self.finishWithError(errorWithDescription("KSBeaconAuthLoginCommand Milk Missing"));
          }
          self.writeMilk(std::move(*milk), true);
        });
      },
      [onQueue](const Error& error) { onQueue([error](KSBeaconLoginCommand& self) { self.finishWithError(error); }); });
}

// Sends nothing for a missing or empty status or without a beacon; no result comes back here, so
// the post cannot affect the login.
void KSBeaconLoginCommand::postStatusToApi(const std::optional<Bytes>& status) {
  if (!status || status->empty() || !beacon_) return;
  cloud()->postStatus(beacon_, *status);
}

// When a verdict is wanted, the Indicator is handed to the write command, and once the write
// completes the Indicator's current value is taken as the verdict. Without a verdict the login
// finishes as soon as the write succeeds. Wanting a verdict with no Indicator yields empty bytes,
// reported as an unrecognized response.
void KSBeaconLoginCommand::writeMilk(Bytes milk, bool withVerdict) {
  auto write = KSWriteCharacteristicDataCommand::create(peripheral(), queue(), kestrineService_, milk_, std::move(milk),
                                                        withVerdict ? indicate_ : nullptr);
  runStep(write, [withVerdict](KSBeaconLoginCommand& self, const std::shared_ptr<KSPeripheralCommand>&,
                               const OptionalError& error) {
    if (error) return self.finishWithError(*error);
    if (!withVerdict) return self.finish();
    self.handleWriteMilkResponse(self.indicate_ ? self.indicate_->value() : Bytes{});
  });
}

// Reads the first two bytes as a big-endian code and ignores the rest, so 00 03 FF gives 3. Codes
// 1 and 3 succeed; 2 is a refusal with KSBeaconLoginRefusedCode; anything else is unrecognized,
// though loginResult_ still keeps it, so 03 00 leaves 0x0300. Values shorter than two bytes leave
// loginResult_ untouched.
void KSBeaconLoginCommand::handleWriteMilkResponse(const Bytes& value) {
  if (value.size() < 2) return finishWithError(errorWithDescription("KSBeaconAuthLoginCommand Unrecognized Response"));
  loginResult_ = static_cast<std::uint16_t>((value[0] << 8) | value[1]);
  switch (loginResult_) {
    case 1:
    case 3:
      return finish();
    case 2:
      return finishWithError(errorWithDescription("KSBeaconAuthLoginCommand Failed Login", KSBeaconLoginRefusedCode));
    default:
      return finishWithError(errorWithDescription("KSBeaconAuthLoginCommand Unrecognized Response"));
  }
}

}  // namespace velmora::kestrine
