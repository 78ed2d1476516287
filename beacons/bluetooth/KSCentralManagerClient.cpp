/*
 * Runs the beacon layer's single Bluetooth central and turns its callbacks into beacon discoveries
 * and connection events. Scans start and stop under the scan manager's lock. Each advertisement is
 * parsed against a snapshot of known proximity UUIDs: cached region UUIDs, the built-in one and
 * UUIDs learnt from earlier frames. Eddystone UID frames from namespaces no cached region has are
 * dropped, and per-peripheral discovery counts are stamped before the record goes to the delegate,
 * through the processor chain when one is installed. Three mutexes split the state: centralMutex_
 * guards the central, mutex_ guards the discovery tables, and processorsMutex_ guards the
 * copy-on-write chain.
 */
#include "beacons/bluetooth/KSCentralManagerClient.h"

#include <algorithm>

#include "beacons/bluetooth/AdData.h"
#include "beacons/bluetooth/KSEddystoneDefinitions.h"
#include "beacons/bluetooth/KSScanManager.h"
#include "beacons/foundation/KSConfigurator.h"
#include "beacons/foundation/KSDefinitionsInternal.h"
#include "beacons/foundation/KSInstanceProvider.h"
#include "beacons/model/KSBeaconUtilities.h"
#include "platform/core/Clock.h"
#include "platform/core/AsciiText.h"
#include "platform/dispatch/Scheduler.h"
#include "platform/notify/NotificationCenter.h"

namespace velmora::kestrine {

namespace bt = platform::bluetooth;

// The only way to build a client: start() calls shared_from_this(), which fails inside the
// constructor, so construction and start are two steps on an already shared object.
std::shared_ptr<KSCentralManagerClient> KSCentralManagerClient::initWithDelegate(
    std::shared_ptr<KSInstanceProvider> provider, Ports ports) {
  std::shared_ptr<KSCentralManagerClient> client(new KSCentralManagerClient(std::move(provider), std::move(ports)));
  client->start();
  return client;
}

KSCentralManagerClient::KSCentralManagerClient(std::shared_ptr<KSInstanceProvider> provider, Ports ports)
    : platform_(provider->platform()), ports_(std::move(ports)) {
  if (platform_.scheduler) clock_ = platform_.scheduler->clock();
  configurator_ = KSConfigurator::sharedConfigurator(*provider);
  // With no operation manager in the ports, the base class is used, whose methods all do nothing.
  operations_ = ports_.operations ? ports_.operations : std::make_shared<KSBeaconOperationManaging>();
}

void KSCentralManagerClient::start() {
  const auto& platform = platform_;
  auto scheduler = platform.scheduler ? platform.scheduler : platform::dispatch::Scheduler::shared();
  // The scan manager gets a weak reference, so the client's own scanManager_ does not form an
  // ownership cycle with it.
  scanManager_ = KSScanManager::initWithCentralManagerClient(
      weak_from_this(), {scheduler, platform.notificationCenter, platform.app, configurator_, ports_.session});
  // Falls back to the unsupported maker both when no maker is given and when the given function is
  // empty.
  bt::CentralMaker maker = platform.centralMaker && *platform.centralMaker ? *platform.centralMaker
                                                                           : bt::unsupportedCentralMaker();
  bt::CentralOptions options;
  options.showPowerAlert = configurator_ && configurator_->showBluetoothPowerWarningMessage();
  std::shared_ptr<bt::CentralDelegate> self = shared_from_this();
  // The central is made outside centralMutex_ because its first state callback may already run on
  // another thread; until the store below, loadCentral() returns null.
  auto made = maker(self, scheduler->globalQueue(), options);
  {
    std::lock_guard lock(centralMutex_);
    central_ = std::move(made);
  }
  // Told only after central_ is stored, so the operation manager never sees a started client
  // without a central.
  operations_->setCentralManagerClient(weak_from_this());
}

KSCentralManagerClient::~KSCentralManagerClient() {
  auto central = loadCentral();
  // Stopping is only asked of a powered-on central; in any other state there is no scan to stop.
  if (central && central->state() == bt::CentralState::PoweredOn) central->stopScan();
}

platform::Date KSCentralManagerClient::now() const {
  if (clock_) return clock_->now();
  // Without a scheduler in the bundle the shared scheduler is looked up on every call rather than
  // cached.
  return platform::dispatch::Scheduler::shared()->clock()->now();
}

platform::Uptime KSCentralManagerClient::uptimeNow() const {
  if (clock_) return clock_->uptimeNow();
  return platform::dispatch::Scheduler::shared()->clock()->uptimeNow();
}

bool KSCentralManagerClient::isAppInBackground() const {
  return KSDefinitionsInternal::isAppInBackground(platform_.app.get());
}

bool KSCentralManagerClient::scanInBackground() const {
  // With no configurator, background scanning is allowed.
  return configurator_ ? configurator_->scanInBackground() : true;
}

const bt::BluetoothUUID& KSCentralManagerClient::kestrineServiceUUIDShort() {
  // Heap-allocated and never freed, so the reference stays valid even while other statics are
  // being destroyed at exit.
  static const bt::BluetoothUUID& uuid =
      *new bt::BluetoothUUID(*bt::BluetoothUUID::parse(KSServiceUUIDStringKestrineShort));
  return uuid;
}

const bt::BluetoothUUID& KSCentralManagerClient::kestrineServiceUUIDLong() {
  static const bt::BluetoothUUID& uuid =
      *new bt::BluetoothUUID(*bt::BluetoothUUID::parse(KSServiceUUIDStringKestrineLongReverse));
  return uuid;
}

platform::Error KSCentralManagerClient::errorWithDescription(std::string description) {
  platform::Error error;
  error.domain = std::string(KSCentralManagerClientErrorDomain);
  // Every error from this client carries code -1; only the description tells them apart.
  error.code = -1;
  error.localizedDescription = std::move(description);
  return error;
}

// --- scanning

bool KSCentralManagerClient::isCentralManagerPoweredOn() const {
  auto central = loadCentral();
  return central && central->state() == bt::CentralState::PoweredOn;
}

bool KSCentralManagerClient::isScanningEnabled() const {
  std::lock_guard guard(scanManager_->lock());
  return scanningEnabled_;
}

bool KSCentralManagerClient::shouldScanForPeripherals() {
  auto delegate = ports_.delegate.lock();
  return delegate && delegate->centralManagerClientShouldScanForPeripherals(*this);
}

void KSCentralManagerClient::scanForPeripherals() {
  std::lock_guard guard(scanManager_->lock());
  // A no-op while the radio is off or a scan already runs, so repeated calls do not restart the
  // scan.
  if (!isCentralManagerPoweredOn() || scanningEnabled_) return;
  const bool background = isAppInBackground();
  // The option is read live: once the host turns background scanning off, none starts.
  if (background && !scanInBackground()) return;
  {
    std::lock_guard lock(mutex_);
    // Stale discovery metadata is cleared at every scan start, not only on the periodic prune.
    pruneMetadataLocked(uptimeNow());
  }
  std::vector<bt::BluetoothUUID> filter;
  // In the background only the short service UUID is scanned for; in the foreground the empty
  // filter scans for everything.
  if (background) filter.push_back(kestrineServiceUUIDShort());
  bt::ScanOptions options;
  // Duplicates are reported so each repeated frame updates the per-peripheral discovery counts.
  options.allowDuplicates = true;
  loadCentral()->scanForPeripherals(std::move(filter), options);
  scanningEnabled_ = true;
  scanManager_->startedScanForPeripherals();
}

void KSCentralManagerClient::stopScan() {
  bool wasScanning = false;
  {
    std::lock_guard guard(scanManager_->lock());
    wasScanning = scanningEnabled_;
    // The central is told to stop only when powered on, but the flag and the scan manager are
    // reset in every case.
    if (isCentralManagerPoweredOn()) loadCentral()->stopScan();
    scanningEnabled_ = false;
    scanManager_->stoppedScan();
  }
  // The notification is posted after the scan manager's lock is released, and only when a scan was
  // actually running.
  if (wasScanning) {
    if (const auto& center = platform_.notificationCenter) {
      center->post(std::string(KSCentralManagerClientDidStopScan), shared_from_this());
    }
  }
}

void KSCentralManagerClient::applicationDidEnterBackground() { scanManager_->applicationDidEnterBackground(); }
void KSCentralManagerClient::applicationDidBecomeActive() { scanManager_->applicationDidBecomeActive(); }

// --- connections

std::shared_ptr<bt::Peripheral> KSCentralManagerClient::retrievePeripheralWithIdentifier(const platform::Uuid& id) {
  auto central = loadCentral();
  if (!central) return nullptr;
  auto found = central->retrievePeripherals({id});
  return found.empty() ? nullptr : found.front();
}

void KSCentralManagerClient::connectPeripheral(const std::shared_ptr<bt::Peripheral>& peripheral) {
  if (!peripheral) return;
  // The scan manager learns of the connection before the central starts it.
  scanManager_->connectingToPeripheral(peripheral->identifier().string());
  loadCentral()->connect(peripheral);
}

void KSCentralManagerClient::cancelPeripheralConnection(const std::shared_ptr<bt::Peripheral>& peripheral) {
  if (!peripheral) return;
  loadCentral()->cancelPeripheralConnection(peripheral);
  scanManager_->disconnectedFromPeripheral(peripheral->identifier().string());
}

void KSCentralManagerClient::scheduleBeaconOperation(const std::shared_ptr<KSSchedulableBeaconOperation>& operation) {
  operations_->scheduleBeaconOperation(operation);
}

void KSCentralManagerClient::didUpdatePeripheralIdentifierForBeacon(const std::shared_ptr<KSBeacon>& beacon) {
  operations_->didUpdatePeripheralIdentifierForBeacon(beacon);
}

void KSCentralManagerClient::centralDidConnectPeripheral(const std::shared_ptr<bt::Peripheral>& peripheral) {
  operations_->centralManagerDidConnectPeripheral(peripheral);
}

void KSCentralManagerClient::centralDidFailToConnectPeripheral(const std::shared_ptr<bt::Peripheral>& peripheral,
                                                               const std::optional<platform::Error>& error) {
  // A failed connection is reported to the scan manager the same way as a disconnect.
  if (peripheral) scanManager_->disconnectedFromPeripheral(peripheral->identifier().string());
  operations_->centralManagerDidFailToConnectPeripheral(peripheral, error);
}

void KSCentralManagerClient::centralDidDisconnectPeripheral(const std::shared_ptr<bt::Peripheral>& peripheral,
                                                            const std::optional<platform::Error>& error) {
  if (peripheral) scanManager_->disconnectedFromPeripheral(peripheral->identifier().string());
  operations_->centralManagerDidDisconnectPeripheral(peripheral, error);
}

void KSCentralManagerClient::centralDidUpdateState(bt::CentralState state) {
  // The scan manager sees the new state first, then the delegate, then notification observers.
  scanManager_->centralManagerUpdatedState(state);
  if (auto delegate = ports_.delegate.lock()) delegate->centralManagerClientDidUpdateState(*this);
  if (const auto& center = platform_.notificationCenter) {
    center->post(std::string(KSNotificationBluetoothStateDidChange));
  }
}

// --- discovery

void KSCentralManagerClient::rebuildKnownLocked() {
  // A fresh Known is built each time, so a reader still holding the old snapshot keeps a
  // consistent set. UUIDs keep the order regions, built-in, learnt, skipping empties and any text
  // the set already holds.
  auto known = std::make_shared<Known>();
  std::vector<std::string> uuids;
  UUIDTextSet seen;
  auto add = [&](std::string_view uuid) {
    if (!uuid.empty() && seen.emplace(uuid).second) uuids.emplace_back(uuid);
  };
  for (const auto& uuid : regionUUIDs_) add(uuid);
  add(KSProximityUUIDString);
  for (const auto& uuid : learnt_) add(uuid);
  known->proximityUUIDs = KSProximityUUIDTails(std::move(uuids));
  for (const auto& ns : regionNamespaces_) {
    if (!ns.empty()) known->namespaces.insert(ns);
  }
  known_ = std::move(known);
}

std::shared_ptr<const KSCentralManagerClient::Known> KSCentralManagerClient::knownLocked(platform::Uptime at) {
  // Example: a poll at 10.0 s makes calls at 10.4 s reuse known_, while a call at 11.0 s polls
  // again and rebuilds only if changeCount() moved.
  const bool due = !regionsAskedAt_ || at.secondsSince(*regionsAskedAt_) >= kRegionSourcePollIntervalInSeconds;
  if (due || !known_) {
    regionsAskedAt_ = at;
    const std::uint64_t count = ports_.regions ? ports_.regions->changeCount() : 0;
    // regionChangeCount_ starts empty, so the first poll always reads the lists. Without a region
    // source the count stays 0 and the lists stay as they are.
    if (!known_ || regionChangeCount_ != count) {
      regionChangeCount_ = count;
      if (ports_.regions) {
        regionUUIDs_ = ports_.regions->cachedProximityUUIDStrings();
        regionNamespaces_ = ports_.regions->cachedNamespaceIDs();
      }
      rebuildKnownLocked();
    }
  }
  return known_;
}

std::vector<std::string> KSCentralManagerClient::knownProximityUUIDStrings() {
  std::lock_guard lock(mutex_);
  return knownLocked(uptimeNow())->proximityUUIDs.uuids();
}

bool KSCentralManagerClient::isDropped(const KSAdData& adData, const Known& known) {
  // Only Eddystone UID frames can be dropped; every other kind passes.
  if (!eddyStoneAdData::isEddyStoneUIDAdData(adData)) return false;
  return !eddyStoneAdData::isInCachedBeaconRegionNameSpaceSet(adData, known.namespaces);
}

bool KSCentralManagerClient::isInCachedBeaconRegionNameSpaces(const KSAdData& adData) {
  std::shared_ptr<const Known> known;
  {
    std::lock_guard lock(mutex_);
    // The snapshot is taken under the lock and tested outside it.
    known = knownLocked(uptimeNow());
  }
  return isDropped(adData, *known);
}

void KSCentralManagerClient::pruneMetadataLocked(platform::Uptime at) {
  metadataPrunedAt_ = at;
  // Entries unheard for 3600 s or more go first.
  std::erase_if(metadata_, [&](const auto& entry) {
    return at.secondsSince(entry.second.lastHeard) >= kMetadataRetentionInSeconds;
  });
  if (metadata_.size() <= kMaximumPeripheralMetadata) return;
  std::vector<std::pair<platform::Uptime, platform::Uuid>> byAge;
  byAge.reserve(metadata_.size());
  for (const auto& [key, record] : metadata_) byAge.emplace_back(record.lastHeard, key);
  const std::size_t excess = metadata_.size() - kMaximumPeripheralMetadata;
  // Example: 8200 left gives excess 8; nth_element at index 7 moves the 8 least recently heard
  // into positions 0 to 7, which are erased. Equal times are ordered by peripheral identifier.
  std::nth_element(byAge.begin(), byAge.begin() + static_cast<std::ptrdiff_t>(excess - 1), byAge.end());
  for (std::size_t i = 0; i < excess; ++i) metadata_.erase(byAge[i].second);
}

void KSCentralManagerClient::pruneMetadataIfDueLocked(platform::Uptime at) {
  const bool due = !metadataPrunedAt_ || at.secondsSince(*metadataPrunedAt_) >= kMetadataPruneIntervalInSeconds;
  // Pruning runs every 60 s, or sooner once the table passes 8192 + 1024 = 9216 entries.
  if (due || metadata_.size() > kMaximumPeripheralMetadata + kMaximumPeripheralMetadata / 8) pruneMetadataLocked(at);
}

std::size_t KSCentralManagerClient::peripheralMetadataCount() const {
  std::lock_guard lock(mutex_);
  return metadata_.size();
}

std::size_t KSCentralManagerClient::learntProximityUUIDCount() const {
  std::lock_guard lock(mutex_);
  return learnt_.size();
}

void KSCentralManagerClient::clearMetaDataForPeripheralUUID(const std::optional<platform::Uuid>& peripheral) {
  // An absent identifier is ignored.
  if (!peripheral) return;
  std::lock_guard lock(mutex_);
  auto it = metadata_.find(*peripheral);
  if (it != metadata_.end()) metadata_.erase(it);
}

void KSCentralManagerClient::centralDidDiscoverPeripheral(const std::shared_ptr<bt::Peripheral>& peripheral,
                                                          const bt::AdvertisementData& advertisement, int rssi) {
  if (!peripheral) return;
  const platform::Date at = now();
  const platform::Uptime heard = uptimeNow();
  std::shared_ptr<const Known> known;
  {
    std::lock_guard lock(mutex_);
    // Pruning and the Known snapshot happen under one short lock; parsing below runs without it.
    known = knownLocked(heard);
    pruneMetadataIfDueLocked(heard);
  }

  // The parser reads service data by UUID text.
  std::vector<std::string> serviceUUIDTexts;
  std::vector<KSServiceDataEntry> serviceData;
  serviceUUIDTexts.reserve(advertisement.serviceData.size());
  serviceData.reserve(advertisement.serviceData.size());
  for (const auto& [uuid, bytes] : advertisement.serviceData) serviceUUIDTexts.push_back(uuid.string());
  for (std::size_t i = 0; i < advertisement.serviceData.size(); ++i) {
    const auto& bytes = advertisement.serviceData[i].second;
    serviceData.push_back({serviceUUIDTexts[i], std::span<const std::uint8_t>(bytes.data(), bytes.size())});
  }
  KSAdvertisement input;
  if (advertisement.manufacturerData) {
    // The spans point into the advertisement's own bytes, which outlive the parse.
    input.manufacturerData =
        std::span<const std::uint8_t>(advertisement.manufacturerData->data(), advertisement.manufacturerData->size());
  }
  input.serviceData = serviceData;

  std::optional<KSAdData> adData = adData::mutableAdDataWithProximityUUIDTails(input, known->proximityUUIDs);
  // A frame the parser does not recognise ends here, leaving no metadata behind.
  if (!adData) return;
  if (isDropped(*adData, *known)) return;

  {
    std::lock_guard lock(mutex_);
    if (auto uuid = adData->text(KSAdDataField::ProximityUUIDString); uuid && !uuid->empty()) {
      // Learnt even while a cached region also has it: the region may go, the UUID stays.
      // The text learnt or found last is compared first: a run of one beacon's frames needs
      // no hashing.
      if (*uuid != lastLearnt_) {
        if (!learntSet_.contains(*uuid)) {
          learnt_.emplace_back(*uuid);
          learntSet_.emplace(*uuid);
          // A flood of random UUIDs must not grow memory nor every tail match.
          while (learnt_.size() > kMaximumLearntProximityUUIDs) {
            learntSet_.erase(learnt_.front());
            learnt_.pop_front();
          }
          // Rebuilt at once, so the next advertisement's parse already matches the new UUID.
          rebuildKnownLocked();
        }
        lastLearnt_.assign(*uuid);  // in the set now: the newest is never the one dropped
      }
    }
    // The first frame from a peripheral creates its record here.
    auto& record = metadata_[peripheral->identifier()];
    record.lastHeard = heard;
    // Example: the first frame of a kind sets both dates to now and a count of 1; the third keeps
    // the first date and gives a count of 3.
    auto found = record.byType.try_emplace(adData->kind(), Metadata{0, at, at}).first;
    found->second.count += 1;
    found->second.timestamp = at;
    adData->setInteger(KSAdDataField::DiscoveredCount, found->second.count);
    adData->setDate(KSAdDataField::FirstDiscoveredAt, found->second.firstDiscoveredAt);
    adData->setDate(KSAdDataField::Timestamp, found->second.timestamp);
  }
  if (auto name = peripheral->name(); name && !name->empty()) adData->setText(KSAdDataField::LocalName, *name);

  // The dictionary form is made only for plug-ins to work on; without one the record goes on
  // as it is.
  auto delegate = ports_.delegate.lock();
  // Paired with the release store in add and remove: seeing false means the typed record goes
  // straight to the delegate, with the shared scan ID.
  if (!hasProcessors_.load(std::memory_order_acquire)) {
    if (delegate) {
      delegate->centralManagerClientDidDiscoverAdData(*this, peripheral->identifier(), std::move(*adData), rssi,
                                                      scanManager_->sharedScanID());
    }
    return;
  }
  std::shared_ptr<const Processors> chain;
  {
    std::lock_guard lock(processorsMutex_);
    chain = processors_;
  }
  // The chain runs on a snapshot, so processors added or removed meanwhile affect only later
  // advertisements.
  platform::Value processed = runProcessors(*chain, adData->toDictionary());
  // Processors still run when no delegate is left; only the hand-off is skipped.
  if (!delegate) return;
  delegate->centralManagerClientDidDiscoverPeripheral(*this, peripheral->identifier(), processed, rssi,
                                                      scanManager_->scanID());
}

// --- processors

void KSCentralManagerClient::addAdDataProcessor(const std::shared_ptr<KSPluginAdDataProcessable>& processor) {
  if (!processor) return;
  std::lock_guard lock(processorsMutex_);
  // Copy-on-write: the old chain stays intact for any call still running it. Adding the same
  // processor twice makes it run twice.
  auto next = std::make_shared<Processors>(*processors_);
  next->push_back(processor);
  processors_ = std::move(next);
  hasProcessors_.store(true, std::memory_order_release);
}

void KSCentralManagerClient::removeAdDataProcessor(const std::shared_ptr<KSPluginAdDataProcessable>& processor) {
  if (!processor) return;
  std::lock_guard lock(processorsMutex_);
  auto next = std::make_shared<Processors>(*processors_);
  // Removes every entry equal to this pointer.
  std::erase(*next, processor);
  hasProcessors_.store(!next->empty(), std::memory_order_release);
  processors_ = std::move(next);
}

std::size_t KSCentralManagerClient::countOfAdDataProcessor() const {
  std::lock_guard lock(processorsMutex_);
  return processors_->size();
}

platform::Value KSCentralManagerClient::processAdDataWithAllAdDataProcessors(platform::Value adData) const {
  std::shared_ptr<const Processors> chain;
  {
    std::lock_guard lock(processorsMutex_);
    chain = processors_;
  }
  return runProcessors(*chain, std::move(adData));
}

// Processors run in the order added; the first to return true ends the chain, and the dictionary
// as changed so far is returned.
platform::Value KSCentralManagerClient::runProcessors(const Processors& chain, platform::Value adData) {
  // The input is already this call's own copy; with no processor nothing is copied.
  for (const auto& processor : chain) {
    if (processor->processAdData(adData)) break;
  }
  return adData;
}

}  // namespace velmora::kestrine
