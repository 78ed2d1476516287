/*
 * Writes Eddystone slot data, and optionally a new passcode, to a beacon. prepareForConnection
 * checks the settings before connecting: the slot dictionary becomes sorted (slot number, data)
 * pairs, and the new passcode becomes a lock-state value. After connecting, a login command
 * discovers the slot characteristics. writeSlot then walks the slots one by one, each as a write
 * of the slot number followed by a write of its data, and writeNewPasscode finishes the job. Every
 * callback holds a weak reference and re-locks it through lockOp.
 */
#include "beacons/configuration/KSBeaconEddystoneConfigOperation.h"

#include <charconv>

#include "beacons/configuration/KSBeaconLoginEddystoneCommand.h"
#include "beacons/configuration/KSBeaconSettingsUpdateOfflineOperation.h"
#include "beacons/configuration/KSSettingsKeys.h"
#include "beacons/ranging/KSBeaconOperationFactory.h"
#include "platform/crypto/Aes.h"

namespace velmora::kestrine {

using platform::Bytes;
using platform::Error;

namespace {

// The cast assumes the weak reference came from this operation type; an expired reference yields
// null.
std::shared_ptr<KSBeaconEddystoneConfigOperation> lockOp(const std::weak_ptr<KSOperation>& weak) {
  return std::static_pointer_cast<KSBeaconEddystoneConfigOperation>(weak.lock());
}

}  // namespace

std::shared_ptr<KSBeaconEddystoneConfigOperation> KSBeaconEddystoneConfigOperation::initWithBeacon(
    std::shared_ptr<KSBeacon> beacon, std::optional<platform::Uuid> peripheralIdentifier, platform::Dict settingForKey) {
  return std::make_shared<KSBeaconEddystoneConfigOperation>(Token{}, std::move(beacon), std::move(peripheralIdentifier),
                                                            std::move(settingForKey));
}

std::shared_ptr<KSBeaconOperation> KSBeaconEddystoneConfigOperation::makeDuplicate() const {
  // The duplicate keeps the beacon and the settings but not the peripheral identifier.
  return initWithBeacon(beacon(), std::nullopt, settings_);
}

// Preparing and Connected each get ten seconds; other states use the base operation's timeouts.
double KSBeaconEddystoneConfigOperation::timeoutInSecondsForOperationState(std::int32_t state) const {
  switch (state) {
    case KSBeaconOperationStatePreparing:
    case KSBeaconOperationStateConnected: return 10;
    default: return KSBeaconOperation::timeoutInSecondsForOperationState(state);
  }
}

std::optional<KSBeaconEddystoneConfigOperation::Slots> KSBeaconEddystoneConfigOperation::slotsFromDictionary(
    const platform::Value& slots, std::string* badKey) {
  Slots out;
  // Having no slot dictionary at all is not an error: no slots are written.
  if (slots.isAbsent()) return out;
  const platform::Dict* dict = slots.dict();
  if (!dict) {
    if (badKey) *badKey = std::string(KSEddyConfigDataSlotDictionaryKey);
    return std::nullopt;
  }
  for (const auto& [key, value] : *dict) {
    unsigned number = 0;
    const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), number);
    // A key counts only if it is one to three decimal digits with nothing else: "7" and "007" give
    // slot 7, while "", "1000", "-1" and "7a" are rejected, as is "300" through the range check
    // below.
    const bool decimal = ec == std::errc() && end == key.data() + key.size() && !key.empty() && key.size() <= 3;
    if (!decimal || number > 255 || !value.bytes()) {
      if (badKey) *badKey = key;
      return std::nullopt;
    }
    // Keys such as "7" and "07" name the same slot; both pairs are kept, and the stable sort
    // leaves them in dictionary order.
    out.emplace_back(static_cast<std::uint8_t>(number), *value.bytes());
  }
  // The dictionary orders its keys as text ("10" before "2"): write in slot order.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

std::optional<Bytes> KSBeaconEddystoneConfigOperation::passcodeChangeValue(const Bytes& currentDigest,
                                                                          const Bytes& newDigest) {
  auto block = platform::crypto::aes128EcbEncrypt(currentDigest, newDigest);
  if (!block) return std::nullopt;
  // The value written is a 0x00 byte followed by the AES-128 ECB output made from the current and
  // new passcode data; if encryption fails there is no value.
  Bytes out{0x00};
  out.insert(out.end(), block->begin(), block->end());
  return out;
}

void KSBeaconEddystoneConfigOperation::prepareForConnection() {
  setBeaconOperationState(KSBeaconOperationStatePreparing);
  if (isOperationTerminated()) return;  // cancelled on "Preparing"
  const auto passcode = currentPasscodeFromSettings(settings_);
  if (!passcode) return failedWithErrorDescription(std::string(KSEmptyPasscodeMessage));
  passcode_ = passcodeDataFromPasscodeString(*passcode);
  auto it = settings_.find(KSEddyConfigDataSlotDictionaryKey);
  std::string badKey;
  // An absent slot entry is passed as an empty value, so slotsFromDictionary returns no slots;
  // badKey receives the key to name on failure.
  auto slots = slotsFromDictionary(it == settings_.end() ? platform::Value() : it->second, &badKey);
  if (!slots) return failedWithErrorDescription("Invalid setting " + badKey);
  slots_ = std::move(*slots);
  lockStateValue_.reset();
  if (auto np = settings_.find(KSSettingsUpdateNewPasscodeKey); np != settings_.end()) {
    if (!np->second.string()) return failedWithErrorDescription("Invalid setting " + std::string(KSSettingsUpdateNewPasscodeKey));
    // An empty new passcode leaves the passcode unchanged, while a value that is not text fails
    // the job.
    if (!np->second.string()->empty()) {
      // If encryption fails, lockStateValue_ stays empty and the passcode is left as it is.
      lockStateValue_ = passcodeChangeValue(passcode_, passcodeDataFromPasscodeString(*np->second.string()));
    }
  }
  connect();
}

void KSBeaconEddystoneConfigOperation::connected() {
  KSBeaconOperation::connected();
  auto login = KSBeaconLoginEddystoneCommand::create(beacon(), peripheral(), queue(), passcode_);
  // The login also discovers the two slot characteristics that writeSlot needs.
  login->setCharacteristicsToDiscover(
      {gattUUID(ESCharacteristicUUIDStringRWADVSlot), gattUUID(ESCharacteristicUUIDStringActiveSlot)});
  std::weak_ptr<KSOperation> weak = weak_from_this();
  login->setCompletionBlock([weak](const std::shared_ptr<KSPeripheralCommand>& done, const std::optional<Error>& error) {
    auto self = lockOp(weak);
    if (!self || self->isOperationTerminated()) return;
    if (error) return self->failedWithError(*error);
    auto command = std::static_pointer_cast<KSBeaconLoginEddystoneCommand>(done);
    self->reportStatus("Updating");
    self->setCurrentService(command->eddyService());
    // Found characteristics are merged into the operation's map, overwriting entries with the same
    // key.
    for (const auto& [key, c] : command->discoveredCharacteristics()) self->discoveredCharacteristics()[key] = c;
    self->activeSlot_ = characteristicFor(self->discoveredCharacteristics(), ESCharacteristicUUIDStringActiveSlot);
    self->advSlot_ = characteristicFor(self->discoveredCharacteristics(), ESCharacteristicUUIDStringRWADVSlot);
    self->lockState_ = command->lockStateCharacteristic();
    // Slot writing starts at the lowest slot number.
    self->writeSlot(0);
  });
  runCommand(login);
}

void KSBeaconEddystoneConfigOperation::writeSlot(std::size_t index) {
  if (isOperationTerminated()) return;
  // Past the last slot, or when there are no slots at all, the passcode step follows.
  if (index >= slots_.size()) return writeNewPasscode();
  if (!activeSlot_ || !advSlot_) return failedWithErrorDescription("Eddystone slot characteristics missing.");
  std::weak_ptr<KSOperation> weak = weak_from_this();
  // The slot number goes first to the active-slot characteristic. Its data then goes to the
  // advertised-slot characteristic, and the next index starts only after that write completes.
  writeCharacteristicData(Bytes{slots_[index].first}, activeSlot_, currentService(), [weak, index](const auto&) {
    auto self = lockOp(weak);
    if (!self) return;
    self->writeCharacteristicData(self->slots_[index].second, self->advSlot_, self->currentService(),
                                  [weak, index](const auto&) {
                                    if (auto me = lockOp(weak)) me->writeSlot(index + 1);
                                  });
  });
}

void KSBeaconEddystoneConfigOperation::writeNewPasscode() {
  // With no new passcode, the job succeeds once all slots are written.
  if (!lockStateValue_) return succeeded();
  if (!lockState_) return failedWithErrorDescription("Eddystone Lockstate characteristic missing.");
  std::weak_ptr<KSOperation> weak = weak_from_this();
  writeCharacteristicData(*lockStateValue_, lockState_, currentService(), [weak](const auto&) {
    if (auto self = lockOp(weak)) self->succeeded();
  });
}

}  // namespace velmora::kestrine
