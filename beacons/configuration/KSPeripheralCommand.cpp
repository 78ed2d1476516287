/*
 * Implements the base of one GATT exchange with a beacon. execute() posts run() once onto the
 * command's serial queue. The peripheral's delegate events are copied and reposted there through
 * hop() as the on* hooks that subclasses override. finish() and finishWithError() end the exchange
 * by handing the stored completion callback the command and its error. The completion and progress
 * callbacks are shared with other threads under blocksMutex_; cancel() clears them at once, then
 * sets canceled_ and calls didCancel() in the queue's turn. Weak references keep queued work from
 * extending the command's life.
 */
#include "beacons/configuration/KSPeripheralCommand.h"

#include "platform/core/Log.h"

namespace velmora::kestrine {

using platform::Error;

KSPeripheralCommand::KSPeripheralCommand(std::shared_ptr<platform::bluetooth::Peripheral> peripheral,
                                         std::shared_ptr<platform::dispatch::Queue> queue)
    : peripheral_(std::move(peripheral)), queue_(std::move(queue)) {}

KSPeripheralCommand::~KSPeripheralCommand() {
  // While this object dies its weak references have expired: a delegate that no longer
  // resolves is this command (or another dead one), never a live successor.
  if (peripheral_ && !peripheral_->delegate()) peripheral_->setDelegate({});
}

void KSPeripheralCommand::setCompletionBlock(CompletionBlock block) {
  std::lock_guard lock(blocksMutex_);
  completion_ = std::move(block);
}

void KSPeripheralCommand::setCompletionBlockWithSuccess(SuccessBlock success, FailureBlock failure) {
  // Wraps the pair into one completion callback: an error goes only to failure and no error only
  // to success, so leaving either half empty makes that outcome silent.
  setCompletionBlock([success = std::move(success), failure = std::move(failure)](
                         const std::shared_ptr<KSPeripheralCommand>& command, const std::optional<Error>& error) {
    if (error) {
      if (failure) failure(command, *error);
    } else if (success) {
      success(command);
    }
  });
}

void KSPeripheralCommand::setProgressBlock(ProgressBlock block) {
  std::lock_guard lock(blocksMutex_);
  progress_ = std::move(block);
}

void KSPeripheralCommand::execute() {
  // A command released before the queue reaches this work is not kept alive by it and simply never
  // runs.
  std::weak_ptr<KSPeripheralCommand> weak = weak_from_this();
  queue_->async([weak] {
    auto self = weak.lock();
    // A command cancelled before its turn never starts its exchange.
    if (!self || self->started_ || self->canceled_) return;
    // started_ is set on the queue before run(), so any other execute() that reaches the queue
    // finds it and returns.
    self->started_ = true;
    self->run();
  });
}

void KSPeripheralCommand::cancel() {
  auto keep = weak_from_this().lock();  // a caller may drop its last reference in a callback
  // Whatever has not taken its callback yet never will.
  {
    // Clearing under the lock first means a finish() or reportProgress() on the queue that has not
    // yet copied its block finds none, even before the queued part below has run.
    std::lock_guard lock(blocksMutex_);
    completion_ = nullptr;
    progress_ = nullptr;
  }
  // The rest in the command's turn on its queue: a report or progress under way there runs
  // to its end before this returns, and none starts after it.
  auto cancelOnQueue = [this] {
    // canceled_ makes a repeated cancel() skip didCancel(), so a subclass cleans up once.
    if (canceled_) return;
    canceled_ = true;
    didCancel();
  };
  // On the queue's own thread a sync would wait for work that the current call is blocking, so
  // there the step runs inline.
  if (queue_->isCurrent()) {
    cancelOnQueue();
  } else {
    queue_->sync(cancelOnQueue);
  }
}

void KSPeripheralCommand::finish() {
  // The finished state guards the whole method, so willFinish() and the completion run at most
  // once; a later finishWithError() still overwrites error_ but reports nothing.
  if (state_ == kStateFinished) return;
  // willFinish() runs before state_ changes, so a subclass hook still sees the command as not
  // finished.
  willFinish();
  state_ = kStateFinished;
  CompletionBlock block;
  {
    std::lock_guard lock(blocksMutex_);
    // The block is moved out under the lock and called outside it, so a callback may set blocks or
    // call cancel() without blocking on blocksMutex_.
    block = std::move(completion_);
    completion_ = nullptr;
  }
  // shared_from_this() requires the command to be owned by a shared_ptr at this point; error_ is
  // empty on success.
  if (block) block(shared_from_this(), error_);
}

void KSPeripheralCommand::finishWithError(Error error) {
  error_ = std::move(error);
  finish();
}

std::shared_ptr<platform::bluetooth::GattCharacteristic> KSPeripheralCommand::retrieveCharacteristic(
    const platform::bluetooth::BluetoothUUID& uuid, const std::shared_ptr<platform::bluetooth::GattService>& service) {
  if (!service) return nullptr;
  const auto list = service->characteristics();
  // A service whose characteristic list is absent gives nullptr, the same as a missing match.
  if (!list) return nullptr;
  for (const auto& c : *list) {
    // Null entries are skipped; with duplicate UUIDs the earliest one in the list wins.
    if (c && c->uuid() == uuid) return c;
  }
  return nullptr;
}

void KSPeripheralCommand::becomeDelegate() {
  // Only a weak reference is registered, so the peripheral does not keep the command alive; the
  // destructor's check on an expired delegate relies on this.
  if (peripheral_) peripheral_->setDelegate(weak_from_this());
}

bool KSPeripheralCommand::checkPreconditions(bool hasService) {
  // The peripheral is checked before the service, so when both are missing the error names the
  // peripheral.
  const char* missing = !peripheral_ ? "Peripheral missing." : !hasService ? "Service missing." : nullptr;
  if (!missing) return true;
  platform::reportProgrammingError(missing);
  // Entering the executing state before failing keeps the state moving ready, executing, finished,
  // as a normal run does.
  beginExecuting();
  finishWithError(errorWithDescription(missing));
  return false;
}

Error KSPeripheralCommand::errorWithDescription(std::string description) const {
  // Every error built here has code -1 in the subclass's domain.
  return Error(std::string(errorDomain()), -1, std::move(description));
}

void KSPeripheralCommand::reportProgress(float progress) {
  ProgressBlock block;
  {
    std::lock_guard lock(blocksMutex_);
    // The block is copied rather than moved because progress may be reported many times, unlike
    // the one-shot completion.
    block = progress_;
  }
  if (block) block(shared_from_this(), progress);
}

template <class Handler>
void KSPeripheralCommand::hop(Handler handler) {
  std::weak_ptr<KSPeripheralCommand> weak = weak_from_this();
  queue_->async([weak, handler = std::move(handler)] {
    // Events that arrive after the command has been destroyed are dropped.
    if (auto self = weak.lock()) handler(*self);
  });
}

void KSPeripheralCommand::peripheralDidDiscoverServices(const std::shared_ptr<platform::bluetooth::Peripheral>&,
                                                        const std::optional<Error>& error) {
  hop([error](KSPeripheralCommand& self) { self.onDiscoverServices(error); });
}

void KSPeripheralCommand::peripheralDidDiscoverCharacteristics(const std::shared_ptr<platform::bluetooth::Peripheral>&,
                                                               const Service& service, const std::optional<Error>& error) {
  hop([service, error](KSPeripheralCommand& self) { self.onDiscoverCharacteristics(service, error); });
}

void KSPeripheralCommand::peripheralDidUpdateValue(const std::shared_ptr<platform::bluetooth::Peripheral>&,
                                                   const Characteristic& c, const std::optional<Error>& error) {
  // The value is read now, on the event's thread; a later notification may replace the
  // characteristic's value before the queue runs the hook.
  platform::Bytes value = c ? c->value() : platform::Bytes{};
  hop([c, value = std::move(value), error](KSPeripheralCommand& self) { self.onUpdateValue(c, value, error); });
}

void KSPeripheralCommand::peripheralDidWriteValue(const std::shared_ptr<platform::bluetooth::Peripheral>&,
                                                  const Characteristic& c, const std::optional<Error>& error) {
  hop([c, error](KSPeripheralCommand& self) { self.onWriteValue(c, error); });
}

void KSPeripheralCommand::peripheralDidUpdateNotificationState(const std::shared_ptr<platform::bluetooth::Peripheral>&,
                                                               const Characteristic& c,
                                                               const std::optional<Error>& error) {
  // The notifying state is likewise taken when the event comes, not when the queue gets to it.
  const bool notifying = c && c->isNotifying();
  hop([c, notifying, error](KSPeripheralCommand& self) { self.onUpdateNotificationState(c, notifying, error); });
}

}  // namespace velmora::kestrine
