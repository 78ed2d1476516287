/*
 * Runs one beacon configuration job as a timed state machine. An operation is posted to its queue,
 * looks up its peripheral through the delegate, asks the delegate to connect, runs login,
 * discovery, write and stream commands, and then ends as succeeded, failed or canceled. Each timed
 * state arms a timer whose deadline moves forward whenever a command reports progress. Retries are
 * duplicates that share one job_ record, which holds the job-wide cancel flag, the latest attempt
 * and the identifier-update count. Callbacks are taken under mutex_ and called outside it, while
 * state changes are serialized by stateLock_.
 */
#include "beacons/configuration/KSBeaconOperation.h"

#include <algorithm>

#include "beacons/configuration/KSBeaconConfigurationCloud.h"
#include "beacons/configuration/KSBeaconLoginCommand.h"
#include "beacons/configuration/KSBeaconLoginEddystoneCommand.h"
#include "beacons/configuration/KSCharacteristicDataCommands.h"
#include "beacons/configuration/KSServiceDiscoveryCommands.h"
#include "beacons/configuration/KSStreamFileDataCommand.h"
#include "beacons/foundation/KSConstants.h"
#include "beacons/model/KSBeacon.h"
#include "beacons/model/KSBeaconMode.h"
#include "platform/core/Log.h"
#include "platform/crypto/Digest.h"

namespace velmora::kestrine {

using platform::Error;

namespace {

constexpr std::string_view kLog = "kestrine.beaconOperation";

// True for the states numbered from Preparing through Disconnecting, and for Waiting. Only these
// states arm a timeout timer and can have their deadline extended.
bool isTimedState(std::int32_t state) {
  return (state >= KSBeaconOperationStatePreparing && state <= KSBeaconOperationStateDisconnecting) ||
         state == KSBeaconOperationStateWaiting;
}

}  // namespace

// Gives the text passed to the status callback on every state change; a value outside the known
// states yields "Not Defined".
std::string_view stringForBeaconOperationState(std::int32_t state) {
  switch (state) {
    case KSBeaconOperationStateUnknown: return "Unknown";
    case KSBeaconOperationStateScheduled: return "Scheduled";
    case KSBeaconOperationStatePreparing: return "Preparing";
    case KSBeaconOperationStateConnecting: return "Connecting";
    case KSBeaconOperationStateConnected: return "Connected";
    case KSBeaconOperationStateDisconnecting: return "Disconnecting";
    case KSBeaconOperationStateSucceeded: return "Succeeded";
    case KSBeaconOperationStateFailed: return "Failed";
    case KSBeaconOperationStateCanceled: return "Canceled";
    case KSBeaconOperationStateWaiting: return "Waiting";
    default: return "Not Defined";
  }
}

KSBeaconOperation::KSBeaconOperation(std::shared_ptr<KSBeacon> beacon, std::optional<platform::Uuid> peripheralIdentifier)
    : beacon_(std::move(beacon)), peripheralIdentifier_(std::move(peripheralIdentifier)) {}

// Stops a pending timer from firing after the operation is gone. The timer block holds only weak
// references, so the operation is never kept alive by it.
KSBeaconOperation::~KSBeaconOperation() {
  if (timer_) timer_->invalidate();
}

// Hands the scheduler this same object, viewed as a schedulable operation, not a copy.
std::shared_ptr<KSSchedulableBeaconOperation> KSBeaconOperation::operationToSchedule() {
  return std::static_pointer_cast<KSBeaconOperation>(shared_from_this());
}

std::optional<platform::Uuid> KSBeaconOperation::peripheralIdentifier() const {
  std::lock_guard lock(mutex_);
  return peripheralIdentifier_;
}

void KSBeaconOperation::setPeripheralIdentifier(std::optional<platform::Uuid> identifier) {
  std::lock_guard lock(mutex_);
  peripheralIdentifier_ = std::move(identifier);
}

KSBeaconOperation::Peripheral KSBeaconOperation::peripheral() const {
  std::lock_guard lock(mutex_);
  return peripheral_;
}

std::shared_ptr<KSPeripheralCommand> KSBeaconOperation::peripheralCommand() const {
  std::lock_guard lock(mutex_);
  return command_;
}

// A null queue has two effects: post() runs work inline, and startTimeoutTimerForOperationState
// arms no timer.
void KSBeaconOperation::setQueue(std::shared_ptr<platform::dispatch::Queue> queue,
                                 std::shared_ptr<platform::dispatch::Scheduler> scheduler) {
  queue_ = std::move(queue);
  scheduler_ = std::move(scheduler);
}

void KSBeaconOperation::setConfigurationCloud(std::shared_ptr<KSBeaconConfigurationCloud> cloud) {
  std::lock_guard lock(mutex_);
  cloud_ = std::move(cloud);
}

std::shared_ptr<KSBeaconConfigurationCloud> KSBeaconOperation::configurationCloud() const {
  std::lock_guard lock(mutex_);
  return cloud_;
}

// Returns null when no delegate is set or when the delegate is not a KSBeaconOperationDelegate, so
// every caller checks the result first.
std::shared_ptr<KSBeaconOperationDelegate> KSBeaconOperation::beaconDelegate() const {
  return std::dynamic_pointer_cast<KSBeaconOperationDelegate>(delegate());
}

// --- callbacks

void KSBeaconOperation::setBeaconOperationCompletionBlockWithSuccess(SuccessBlock success, FailureBlock failure) {
  // Folds the two callbacks into one completion. A present error goes to failure, and its absence
  // goes to success. Either callback may be empty, and then that outcome is silently dropped.
  setBeaconOperationCompletionBlock([success = std::move(success), failure = std::move(failure)](
                                        const std::shared_ptr<KSBeaconOperation>& operation,
                                        const std::optional<Error>& error) {
    if (error) {
      if (failure) failure(operation, *error);
    } else if (success) {
      success(operation);
    }
  });
}

void KSBeaconOperation::setBeaconOperationCompletionBlock(CompletionBlock block) {
  std::lock_guard lock(mutex_);
  completion_ = std::move(block);
}

void KSBeaconOperation::setBeaconOperationProgressBlock(ProgressBlock block) {
  std::lock_guard lock(mutex_);
  progress_ = std::move(block);
}

void KSBeaconOperation::setBeaconOperationStatusBlock(StatusBlock block) {
  std::lock_guard lock(mutex_);
  status_ = std::move(block);
}

bool KSBeaconOperation::hasCompletionBlock() const {
  std::lock_guard lock(mutex_);
  return completion_ != nullptr;
}

// The block is moved out under the lock, so one operation object reports completion at most once,
// even if two ending paths race. It is then called outside the lock.
void KSBeaconOperation::reportCompletion(const std::optional<Error>& error) {
  CompletionBlock block;
  {
    std::lock_guard lock(mutex_);
    block = std::move(completion_);
    completion_ = nullptr;
  }
  // A job the host cancelled reports nothing, whichever of its attempts gets here.
  if (block && !isJobCancelled()) block(self(), error);
}

// The block is copied and called outside mutex_, so a progress callback may call back into this
// operation without holding the lock.
void KSBeaconOperation::reportProgress(float progress) {
  ProgressBlock block;
  {
    std::lock_guard lock(mutex_);
    block = progress_;
  }
  if (block) block(self(), progress);
}

void KSBeaconOperation::reportStatus(const std::string& text) {
  StatusBlock block;
  {
    std::lock_guard lock(mutex_);
    block = status_;
  }
  if (block) block(self(), text);
}

// --- states and the timer

void KSBeaconOperation::setBeaconOperationState(std::int32_t state) {
  // The same thread takes stateLock_ again here after endAttempt, stopJob or cancelAttempt has
  // already taken it. This nesting relies on stateLock_ allowing re-entry.
  std::lock_guard guard(stateLock_);
  // A cancel is final: whatever step was under way when it came goes no further.
  if (beaconOperationState() == KSBeaconOperationStateCanceled && state != KSBeaconOperationStateCanceled) return;
  // The status callback runs while stateLock_ is still held, so a cancel from another thread waits
  // until the callback returns.
  state_.store(state, std::memory_order_release);
  reportStatus(std::string(stringForBeaconOperationState(state)));
  // The status callback may have ended the operation (a host that cancels on "Preparing"):
  // then no timer is left behind for a state it has already left.
  if (isTimedState(state) && beaconOperationState() == state) startTimeoutTimerForOperationState(state);
}

// Returns false if a terminal state was already reached, which lets each end path (succeed, fail,
// stop, cancel) run its cleanup only once. The terminal states are not timed, so setting one arms
// no timer; callers still invalidate the old timer themselves.
bool KSBeaconOperation::endAttempt(std::int32_t finalState) {
  std::lock_guard guard(stateLock_);
  // Under the state lock, so of a cancel from another thread and an end on the queue only
  // one takes effect.
  if (isOperationTerminated()) return false;
  rediscoverPeripheralIfConnected();
  setBeaconOperationState(finalState);
  return true;
}

double KSBeaconOperation::timeIntervalWaitingForNewPeripheralForMode(std::int64_t modeID) const {
  // The wait for a new peripheral is 5 seconds in the secure mode and 11 seconds otherwise; a
  // beacon with no mode counts as mode ID 0.
  return modeID == KSBeaconModeIDSecure ? 5 : 11;
}

// These are per-state silence limits in seconds. Progress resets the count, while
// totalTimeoutInSecondsForOperationState can cap the whole stay in a state.
double KSBeaconOperation::timeoutInSecondsForOperationState(std::int32_t state) const {
  switch (state) {
    case KSBeaconOperationStatePreparing: return 10;
    case KSBeaconOperationStateConnecting: return 5;
    case KSBeaconOperationStateConnected: return 10;
    case KSBeaconOperationStateDisconnecting: return 10;
    case KSBeaconOperationStateWaiting: {
      const auto mode = beacon_ ? beacon_->beaconMode() : nullptr;
      return timeIntervalWaitingForNewPeripheralForMode(mode ? mode->beaconModeID() : 0);
    }
    default: return 15;
  }
}

// Uses the injected scheduler's clock when there is one, so the timer and the deadline arithmetic
// in operationDidTimeout measure the same time base.
platform::Uptime KSBeaconOperation::uptimeNow() const {
  const auto& scheduler = scheduler_ ? scheduler_ : platform::dispatch::Scheduler::shared();
  return scheduler->clock()->uptimeNow();
}

// Called on every command success and stream progress; operationDidTimeout measures silence from
// this stamp.
void KSBeaconOperation::noteProgress() { lastProgressMicros_.store(uptimeNow().micros(), std::memory_order_relaxed); }

// Any older timer goes first, so only the current state is timed. Example: Connected gives 10
// seconds; with a cap of 8 the timer arms for 8, and with no cap for 10.
void KSBeaconOperation::startTimeoutTimerForOperationState(std::int32_t state) {
  invalidateTimer();
  if (!queue_) return;  // not given to a manager yet: nothing to time
  const std::int64_t now = uptimeNow().micros();
  stateStartedMicros_.store(now);
  lastProgressMicros_.store(now);
  double seconds = timeoutInSecondsForOperationState(state);
  if (const auto cap = totalTimeoutInSecondsForOperationState(state)) seconds = std::min(seconds, *cap);
  armTimer(seconds);
}

// The block captures the timer weakly and passes it back, so operationDidTimeout can tell a stale
// timer from the current one. The previous timer_ is invalidated when it is replaced.
void KSBeaconOperation::armTimer(double seconds) {
  auto timer = KSGCDTimer::initWithDispatchQueue(queue_, KSGCDTimerDefaultLeeway, std::nullopt, scheduler_);
  std::weak_ptr<KSOperation> weakSelf = weak_from_this();
  std::weak_ptr<KSGCDTimer> weakTimer = timer;
  timer->scheduleBlock(
      [weakSelf, weakTimer] {
        auto self = std::static_pointer_cast<KSBeaconOperation>(weakSelf.lock());
        auto timer = weakTimer.lock();
        if (self && timer) self->operationDidTimeout(timer);
      },
      seconds);
  std::lock_guard lock(mutex_);
  if (timer_) timer_->invalidate();
  timer_ = std::move(timer);
}

// The timer is taken out under the lock and invalidated outside it.
void KSBeaconOperation::invalidateTimer() {
  std::shared_ptr<KSGCDTimer> timer;
  {
    std::lock_guard lock(mutex_);
    timer = std::move(timer_);
    timer_ = nullptr;
  }
  if (timer) timer->invalidate();
}

void KSBeaconOperation::operationDidTimeout(const std::shared_ptr<KSGCDTimer>& timer) {
  {
    std::lock_guard lock(mutex_);
    if (timer_ != timer) return;  // replaced by the timer of a later state
  }
  // A timer that fires after the operation ended does nothing; the end paths may invalidate it
  // only after the state is already terminal.
  if (isOperationTerminated()) return;
  const std::int32_t state = beaconOperationState();
  if (isTimedState(state)) {
    // Progress since the timer was set moves the deadline to the end of the new silence,
    // never past the state's cap.
    const platform::Uptime now = uptimeNow();
    // Worked example for Connected (10 seconds, no cap). Progress came 7 seconds after the state
    // began, and the timer fires at 10 seconds. Then rest = 10 - 3 = 7, so the timer re-arms for 7
    // more seconds. With a cap of 12, the second bound is 12 - 10 = 2, so it re-arms for 2 seconds
    // instead.
    double rest = timeoutInSecondsForOperationState(state) -
                  now.secondsSince(platform::Uptime::fromMicros(lastProgressMicros_.load()));
    if (const auto cap = totalTimeoutInSecondsForOperationState(state)) {
      rest = std::min(rest, *cap - now.secondsSince(platform::Uptime::fromMicros(stateStartedMicros_.load())));
    }
    // (A deadline less than a millisecond away counts as reached: no timer for the crumbs.)
    if (rest > 1e-3) return armTimer(rest);
  }
  // Any state not re-armed above ends here as a timeout. The flag records that the link was up
  // when time ran out.
  if (state == KSBeaconOperationStateConnected) didTimeoutWhenConnected_.store(true);
  if (auto delegate = beaconDelegate()) delegate->operationDidTimeout(self());
  // This goes through the normal failure path, so endAttempt, the delegate's failure call and
  // finish all happen.
  failedWithErrorDescription(std::string(KSBeaconOperationTimeoutMessage));
}

// --- lifecycle

bool KSBeaconOperation::doOperation() {
  // Returns true at once; connecting starts later on the queue, or inline when no queue is set.
  post([](KSBeaconOperation& operation) {
    // Cancelled or replaced while it waited for its turn: it never connects.
    if (operation.isOperationTerminated()) return;
    operation.prepareForConnection();
  });
  return true;
}

// Without a queue the work runs synchronously on the caller's thread. With one, the work holds
// only a weak reference and is dropped if the operation is destroyed before its turn.
void KSBeaconOperation::post(std::function<void(KSBeaconOperation&)> work) {
  if (!queue_) {
    work(*this);
    return;
  }
  std::weak_ptr<KSOperation> weak = weak_from_this();
  queue_->async([weak, work = std::move(work)] {
    if (auto self = std::static_pointer_cast<KSBeaconOperation>(weak.lock())) work(*self);
  });
}

void KSBeaconOperation::prepareForConnection() {
  // Entering Preparing arms its 10-second timer, which then covers the peripheral lookup in
  // connect().
  setBeaconOperationState(KSBeaconOperationStatePreparing);
  connect();
}

void KSBeaconOperation::connect() {
  // Cancelled (or ended) before its connection was asked for: it never connects.
  if (isOperationTerminated()) return;
  auto delegate = beaconDelegate();
  // The peripheral is stored even when it is null, so peripheral() reflects the latest lookup. A
  // null result fails the attempt with the peripheral-nil message.
  Peripheral found = delegate ? delegate->operationPeripheralForIdentifier(self(), peripheralIdentifier()) : nullptr;
  {
    std::lock_guard lock(mutex_);
    peripheral_ = found;
  }
  if (!found) return failedWithErrorDescription(std::string(KSBeaconOperationPeripheralNilMessage));
  // Connecting has a 5-second limit; the connection result is expected to arrive through
  // connected() or a failure.
  setBeaconOperationState(KSBeaconOperationStateConnecting);
  // A cancel heard with "Connecting", or from another thread meanwhile.
  if (beaconOperationState() != KSBeaconOperationStateConnecting) return;
  delegate->operationNeedsCentralManagerToConnectPeripheral(self(), found);
}

void KSBeaconOperation::connected() {
  if (isOperationTerminated()) return;
  // Set before the state change, so any later end path triggers rediscovery of the peripheral.
  didConnect_.store(true);
  setBeaconOperationState(KSBeaconOperationStateConnected);
}

void KSBeaconOperation::disconnect() {
  if (isOperationTerminated()) return;
  setBeaconOperationState(KSBeaconOperationStateDisconnecting);
  // The delegate gets whichever peripheral connect() last stored.
  if (auto delegate = beaconDelegate()) delegate->operationCentralManagerCanDisconnectPeripheral(self(), peripheral());
}

void KSBeaconOperation::rediscoverPeripheralIfConnected() {
  // An operation that never connected keeps its identifier, and a retry of it reuses that
  // identifier (see duplicateForRetry).
  if (!didConnect_.load() || !beacon_) return;
  // The beacon is heard again under whatever identifier the platform gives it next; the
  // hub's cached record is reset too when the job runs on a copy of it.
  beacon_->needsToRediscoverPeripheral();
}

void KSBeaconOperation::cancelCommand() {
  // Only the most recent command given to runCommand is canceled.
  if (auto command = peripheralCommand()) command->cancel();
}

void KSBeaconOperation::succeeded() {
  // Unlike the failure paths, success reports completion through no direct call here; it reaches
  // the delegate only.
  if (!endAttempt(KSBeaconOperationStateSucceeded)) return;
  operationWillEnd();
  if (auto delegate = beaconDelegate()) delegate->operationDidSucceed(self());
  invalidateTimer();
  finish();
}

void KSBeaconOperation::failedWithError(const Error& error) {
  // This first check keeps a late failure from logging after the attempt has ended; endAttempt
  // below still decides under the lock.
  if (isOperationTerminated()) return;
  platform::Log::info(kLog, "{} failed: {}", className(), error.localizedDescription);
  if (!endAttempt(KSBeaconOperationStateFailed)) return;
  operationWillEnd();
  // Before the delegate: a wait the manager starts now keeps its timer.
  invalidateTimer();
  if (auto delegate = beaconDelegate()) delegate->operationDidFailWithError(self(), error);
  // The running command is canceled after the delegate has heard of the failure.
  cancelCommand();
  finish();
}

void KSBeaconOperation::failedWithErrorDescription(std::string description) {
  failedWithError(errorWithDescription(std::move(description)));
}

// The delegate is never told of the failure, so no retry follows. The completion block is reported
// directly with the given error.
void KSBeaconOperation::failedWithoutRetry(const Error& error) {
  if (!endAttempt(KSBeaconOperationStateFailed)) return;
  operationWillEnd();
  invalidateTimer();
  cancelCommand();
  reportCompletion(error);
  finish();
}

void KSBeaconOperation::stopJob() {
  // Holding a shared reference keeps the operation alive while the delegate lets go of it.
  auto keep = self();
  std::int32_t was = KSBeaconOperationStateUnknown;
  {
    std::lock_guard guard(stateLock_);
    was = beaconOperationState();
    // The earlier state is read under the same lock as the end, so it matches the state the stop
    // actually ended.
    if (!endAttempt(KSBeaconOperationStateFailed)) return;
  }
  operationWillEnd();
  invalidateTimer();
  cancelCommand();
  auto delegate = beaconDelegate();
  if (delegate && (was == KSBeaconOperationStateConnecting || was == KSBeaconOperationStateConnected ||
                   was == KSBeaconOperationStateDisconnecting)) {
    delegate->operationCentralManagerCanDisconnectPeripheral(keep, peripheral());
  }
  // Out of the manager's pending list: it waits for nothing now.
  if (delegate) delegate->operationDidCancel(keep);
  // This comes before job_->cancelled is set, because reportCompletion reports nothing once the
  // job is cancelled; the other order would swallow the stopped error.
  reportCompletion(errorWithDescription(std::string(KSBeaconOperationStoppedMessage)));
  // No retry or replacement made from it runs after the stop, nor reports.
  {
    std::lock_guard lock(job_->mutex);
    job_->cancelled = true;
  }
  finish();
}

// The counter lives in job_ and is shared by every retry of the job. Example: with a limit of 3,
// the first three calls return true and the fourth returns false.
bool KSBeaconOperation::takePeripheralIdentifierUpdate() {
  std::lock_guard lock(job_->mutex);
  if (job_->identifierUpdates >= KSBeaconOperationMaxPeripheralIdentifierUpdates) return false;
  ++job_->identifierUpdates;
  return true;
}

bool KSBeaconOperation::isJobCancelled() const {
  std::lock_guard lock(job_->mutex);
  return job_->cancelled;
}

// The job is marked cancelled first, so that from now on no attempt's reportCompletion calls its
// block.
void KSBeaconOperation::cancel() {
  auto keep = self();
  std::shared_ptr<KSBeaconOperation> latest;
  {
    std::lock_guard lock(job_->mutex);
    job_->cancelled = true;
    latest = std::static_pointer_cast<KSBeaconOperation>(job_->latest.lock());
  }
  // Ends this attempt, which is a no-op if it already ended, and then the newest retry if it is a
  // different object.
  cancelAttempt();
  // A retry made from this attempt (before or while the cancel ran) ends with it.
  if (latest && latest != keep) latest->cancelAttempt();
}

void KSBeaconOperation::cancelAttempt() {
  auto keep = self();
  std::int32_t was = KSBeaconOperationStateUnknown;
  {
    std::lock_guard guard(stateLock_);
    was = beaconOperationState();
    if (!endAttempt(KSBeaconOperationStateCanceled)) return;
  }
  operationWillEnd();
  {
    // The callbacks are cleared so a command finishing late cannot report progress, status or
    // completion for a canceled attempt.
    std::lock_guard lock(mutex_);
    completion_ = nullptr;
    progress_ = nullptr;
    status_ = nullptr;
  }
  invalidateTimer();
  cancelCommand();
  // A link that is up is given back, so the beacon is free for the next job.
  auto delegate = beaconDelegate();
  // So is a connection asked for and not yet made.
  if (was == KSBeaconOperationStateConnecting || was == KSBeaconOperationStateConnected ||
      was == KSBeaconOperationStateDisconnecting) {
    if (delegate) delegate->operationCentralManagerCanDisconnectPeripheral(keep, peripheral());
  }
  // The manager lets go of it (a waiting operation leaves its pending list).
  if (delegate) delegate->operationDidCancel(keep);
  finish();
}

void KSBeaconOperation::waitForPeripheralIdentifier() {
  // A canceled attempt or job never enters Waiting, because that would arm a fresh timer.
  if (beaconOperationState() == KSBeaconOperationStateCanceled || isJobCancelled()) return;
  // Once set, this flag makes shouldRetry false, and duplicates inherit it.
  didWaitForPeripheral_.store(true);
  setBeaconOperationState(KSBeaconOperationStateWaiting);
}

bool KSBeaconOperation::isOperationTerminated() const {
  const std::int32_t s = beaconOperationState();
  return s == KSBeaconOperationStateSucceeded || s == KSBeaconOperationStateFailed || s == KSBeaconOperationStateCanceled;
}

// True only before a connection is made: Unknown, Scheduled, Preparing, Connecting or Waiting.
// Connected, Disconnecting and the terminal states all give false.
bool KSBeaconOperation::shouldRetryOperationWithPeripheralIdentifierUpdate() const {
  const std::int32_t s = beaconOperationState();
  return s == KSBeaconOperationStateUnknown || s == KSBeaconOperationStateScheduled ||
         s == KSBeaconOperationStatePreparing || s == KSBeaconOperationStateConnecting ||
         s == KSBeaconOperationStateWaiting;
}

// Both the retry count and the waited flag are copied into each duplicate, so the limit holds
// across the whole chain of attempts.
bool KSBeaconOperation::shouldRetry() const { return retryCount() < maxNumberOfRetries() && !didWaitForPeripheral(); }

std::shared_ptr<KSBeaconOperation> KSBeaconOperation::duplicateForRetry() const {
  auto duplicate = makeDuplicate();
  // Sharing job_ ties the duplicate to this attempt's cancel flag and identifier-update count.
  // Recording it as latest lets cancel() reach it.
  duplicate->job_ = job_;
  {
    std::lock_guard lock(job_->mutex);
    job_->latest = duplicate;
  }
  // After a connection the beacon is rediscovered under a new identifier, so the duplicate starts
  // without the stale identifier.
  if (!didConnect()) duplicate->setPeripheralIdentifier(peripheralIdentifier());
  {
    // scoped_lock takes both mutexes without risk of a lock-order deadlock. Each duplicate gets
    // its own copies of the callbacks.
    std::scoped_lock lock(mutex_, duplicate->mutex_);
    duplicate->completion_ = completion_;
    duplicate->progress_ = progress_;
    duplicate->status_ = status_;
  }
  // The count is copied unchanged; nothing here increments it.
  duplicate->retryCount_.store(retryCount());
  duplicate->didWaitForPeripheral_.store(didWaitForPeripheral());
  duplicate->setQueue(queue_, scheduler_);
  duplicate->setConfigurationCloud(configurationCloud());
  return duplicate;
}

// --- steps

void KSBeaconOperation::runCommand(const std::shared_ptr<KSPeripheralCommand>& command) {
  {
    // command_ is stored before execute, so cancelCommand can reach a command that is still
    // running.
    std::lock_guard lock(mutex_);
    command_ = command;
  }
  command->execute();
}

void KSBeaconOperation::runDiscoveringCommand(
    const std::shared_ptr<KSPeripheralCommand>& command,
    std::function<void(KSBeaconOperation&, const std::shared_ptr<KSPeripheralCommand>&)> keep, CommandSuccess success) {
  std::weak_ptr<KSOperation> weak = weak_from_this();
  command->setCompletionBlock([weak, keep = std::move(keep), success = std::move(success)](
                                  const std::shared_ptr<KSPeripheralCommand>& done, const std::optional<Error>& error) {
    auto self = std::static_pointer_cast<KSBeaconOperation>(weak.lock());
    // Results that arrive after the operation is destroyed or has ended are ignored.
    if (!self || self->isOperationTerminated()) return;
    if (error) return self->failedWithError(*error);
    // A successful step counts as progress and pushes back the current state's timeout deadline.
    self->noteProgress();
    // keep stores the command's results into the operation before success runs, so success can use
    // currentService_ and discovered_.
    if (keep) keep(*self, done);
    if (success) success(done);
  });
  runCommand(command);
}

namespace {

// Each characteristic string is converted with gattUUID, keeping the input order.
std::vector<platform::bluetooth::BluetoothUUID> uuidsOf(const std::vector<std::string_view>& characteristics) {
  std::vector<platform::bluetooth::BluetoothUUID> uuids;
  uuids.reserve(characteristics.size());
  for (auto text : characteristics) uuids.push_back(gattUUID(text));
  return uuids;
}

// Entries found later overwrite earlier ones with the same key; the other keys are kept.
void merge(KSCharacteristicMap& into, const KSCharacteristicMap& found) {
  for (const auto& [key, c] : found) into[key] = c;
}

}  // namespace

void KSBeaconOperation::discoverKestrineServiceWithSuccess(std::function<void()> success) {
  auto command = KSDiscoverKestrineServiceCommand::create(peripheral(), queue_, {});
  runDiscoveringCommand(
      command,
      [](KSBeaconOperation& self, const std::shared_ptr<KSPeripheralCommand>& done) {
        auto discovery = std::static_pointer_cast<KSDiscoverKestrineServiceCommand>(done);
        self.currentService_ = discovery->kestrineService();
        // Discovered characteristics are optional for this command; when they are absent,
        // discovered_ is left unchanged.
        if (const auto& found = discovery->discoveredCharacteristics()) merge(self.discovered_, *found);
      },
      [success = std::move(success)](const auto&) {
        if (success) success();
      });
}

void KSBeaconOperation::kestrineLoginAndDiscoverCharacteristics(const std::vector<std::string_view>& characteristics,
                                                                CommandSuccess success) {
  // Forwards with no passcode.
  kestrineLogin(characteristics, std::nullopt, std::move(success));
}

void KSBeaconOperation::kestrineLoginAndDiscoverCharacteristics(const std::vector<std::string_view>& characteristics,
                                                                const platform::Bytes& passcode,
                                                                CommandSuccess success) {
  kestrineLogin(characteristics, passcode, std::move(success));
}

void KSBeaconOperation::kestrineLogin(const std::vector<std::string_view>& characteristics,
                                      std::optional<platform::Bytes> passcode, CommandSuccess success) {
  auto login = KSBeaconLoginCommand::create(beacon_, peripheral(), queue_, std::move(passcode));
  login->setCharacteristicsToDiscover(uuidsOf(characteristics));
  // Only the Kestrine login is given the configuration cloud, and only if one is set.
  if (auto cloud = configurationCloud()) login->setCloud(std::move(cloud));
  runDiscoveringCommand(
      login,
      [](KSBeaconOperation& self, const std::shared_ptr<KSPeripheralCommand>& done) {
        auto command = std::static_pointer_cast<KSBeaconLoginCommand>(done);
        self.currentService_ = command->kestrineService();
        merge(self.discovered_, command->discoveredCharacteristics());
      },
      std::move(success));
}

void KSBeaconOperation::eddystoneLoginAndDiscoverCharacteristics(const std::vector<std::string_view>& characteristics,
                                                                 const platform::Bytes& passcode,
                                                                 CommandSuccess success) {
  // Unlike the Kestrine login, this takes no cloud, and the service it keeps comes from
  // eddyService().
  auto login = KSBeaconLoginEddystoneCommand::create(beacon_, peripheral(), queue_, passcode);
  login->setCharacteristicsToDiscover(uuidsOf(characteristics));
  runDiscoveringCommand(
      login,
      [](KSBeaconOperation& self, const std::shared_ptr<KSPeripheralCommand>& done) {
        auto command = std::static_pointer_cast<KSBeaconLoginEddystoneCommand>(done);
        self.currentService_ = command->eddyService();
        merge(self.discovered_, command->discoveredCharacteristics());
      },
      std::move(success));
}

void KSBeaconOperation::writeCharacteristicData(platform::Bytes data, const Characteristic& characteristic,
                                                const Service& service,
                                                std::function<void(const std::shared_ptr<KSPeripheralCommand>&)> success) {
  auto command = KSWriteCharacteristicDataCommand::create(peripheral(), queue_, service, characteristic, std::move(data));
  // There are no results to keep; success receives the finished write command.
  runDiscoveringCommand(command, nullptr, std::move(success));
}

void KSBeaconOperation::writeOpcode(std::int32_t opcode, const std::optional<platform::Bytes>& data,
                                    const Characteristic& characteristic, std::function<void()> success) {
  // Only the low byte of the opcode is sent, followed by the optional data. Example: opcode 0x1234
  // with data {0x01} writes {0x34, 0x01}. The write goes to currentService_, so a login or
  // discovery must have set it first.
  platform::Bytes bytes{static_cast<std::uint8_t>(opcode & 0xFF)};
  if (data) bytes.insert(bytes.end(), data->begin(), data->end());
  writeCharacteristicData(std::move(bytes), characteristic, currentService_,
                          [success = std::move(success)](const auto&) {
                            if (success) success();
                          });
}

void KSBeaconOperation::streamFileAtPath(
    const std::string& path, const Characteristic& characteristic, const Service& service, float delayBetweenWrites,
    std::function<void(const std::shared_ptr<KSPeripheralCommand>&, float)> progress,
    std::function<void(const std::shared_ptr<KSPeripheralCommand>&)> success) {
  auto command =
      KSStreamFileDataCommand::create(peripheral(), scheduler_ ? scheduler_ : platform::dispatch::Scheduler::shared(),
                                      queue_, service, characteristic, path, delayBetweenWrites);
  std::weak_ptr<KSOperation> weak = weak_from_this();
  if (progress) {
    // Each progress report counts as activity, so a long stream does not time out while data keeps
    // flowing. Reports after the operation ends are dropped.
    command->setProgressBlock([weak, progress = std::move(progress)](const std::shared_ptr<KSPeripheralCommand>& done,
                                                                     float value) {
      auto self = std::static_pointer_cast<KSBeaconOperation>(weak.lock());
      if (!self || self->isOperationTerminated()) return;
      self->noteProgress();
      progress(done, value);
    });
  }
  runDiscoveringCommand(command, nullptr, std::move(success));
}

void KSBeaconOperation::streamFileAtPath(const std::string& path, const Characteristic& characteristic,
                                         std::function<void()> success, float delayBetweenWrites) {
  std::weak_ptr<KSOperation> weak = weak_from_this();
  streamFileAtPath(
      path, characteristic, currentService_, delayBetweenWrites,
      [weak](const auto&, float value) {
        // Forwards the stream's progress to the operation's progress block.
        if (auto self = std::static_pointer_cast<KSBeaconOperation>(weak.lock())) self->reportProgress(value);
      },
      [success = std::move(success)](const auto&) {
        if (success) success();
      });
}

void KSBeaconOperation::startWritingKeepAliveStatus(const Characteristic& status, const Characteristic& control,
                                                    std::function<void()> completion) {
  keepAliveRound(status, control, std::move(completion));
}

// Parameters are taken by value because each round's completion captures them to start the next
// round. The rounds run one after another until shouldStopWritingStatus_ is set, and then
// completion runs.
void KSBeaconOperation::keepAliveRound(Characteristic status, Characteristic control, std::function<void()> completion) {
  if (shouldStopWritingStatus_.load()) {
    if (completion) completion();
    return;
  }
  auto command = KSWriteCharacteristicDataCommand::create(peripheral(), queue_, currentService_, control,
                                                          platform::Bytes{0x1D}, status);
  std::weak_ptr<KSOperation> weak = weak_from_this();
  command->setCompletionBlock([weak, status, control, completion = std::move(completion)](
                                  const auto&, const std::optional<Error>& error) {
    auto self = std::static_pointer_cast<KSBeaconOperation>(weak.lock());
    // An error ends the loop by failing the operation; completion is then never called.
    if (!self || self->isOperationTerminated()) return;
    if (error) return self->failedWithError(*error);
    self->keepAliveRound(status, control, completion);
  });
  runCommand(command);
}

Error KSBeaconOperation::errorWithDescription(std::string description) const {
  // The error domain is "com.kestrine." followed by the class name, and the code is always -1.
  return Error("com.kestrine." + std::string(className()), -1, std::move(description));
}

platform::Bytes KSBeaconOperation::passcodeDataFromPasscodeString(std::string_view passcode) {
  // The passcode is the MD5 digest of the string's bytes, which is 16 bytes whatever the string's
  // length.
  const auto digest = platform::crypto::digest(platform::crypto::DigestAlgorithm::MD5, passcode);
  return platform::Bytes(digest.begin(), digest.end());
}

}  // namespace velmora::kestrine
