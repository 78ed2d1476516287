/*
 * Runs one KSRequestDataCommand as a KSOperation. doOperation() builds the command from the
 * service and the Control and Indicator UUIDs, records it and executes it. commandFinished()
 * stores the reply, tells a request-data delegate, and finishes the operation. command_, response_
 * and cancelled_ are shared by the operation thread, the command queue and any thread calling
 * cancel(), so every access to them takes mutex_.
 */
#include "beacons/configuration/KSRequestDataCommandOperation.h"

#include "beacons/configuration/KSGattIdentifiers.h"

namespace velmora::kestrine {

std::shared_ptr<KSRequestDataCommandOperation> KSRequestDataCommandOperation::create(
    std::shared_ptr<platform::bluetooth::Peripheral> peripheral, std::shared_ptr<platform::dispatch::Queue> queue,
    std::shared_ptr<platform::bluetooth::GattService> kestrineService, platform::Bytes requestData) {
  // Token is private, so outside code reaches the public constructor only through create(), which
  // gives the shared ownership that weak_from_this() needs.
  return std::make_shared<KSRequestDataCommandOperation>(Token{}, std::move(peripheral), std::move(queue),
                                                         std::move(kestrineService), std::move(requestData));
}

platform::Bytes KSRequestDataCommandOperation::responseData() const {
  std::lock_guard lock(mutex_);
  return response_;
}

std::shared_ptr<KSRequestDataCommand> KSRequestDataCommandOperation::command() const {
  std::lock_guard lock(mutex_);
  return command_;
}

bool KSRequestDataCommandOperation::doOperation() {
  auto command = KSRequestDataCommand::create(peripheral_, queue_, service_, gattUUID(KSCharacteristicUUIDStringControl),
                                              gattUUID(KSCharacteristicUUIDStringIndicator), request_);
  // The command does not keep the operation alive; a reply that arrives after the operation is
  // gone is dropped.
  std::weak_ptr<KSOperation> weak = weak_from_this();
  command->setCompletionBlock(
      [weak](const std::shared_ptr<KSPeripheralCommand>& done, const std::optional<platform::Error>& error) {
        if (auto self = std::static_pointer_cast<KSRequestDataCommandOperation>(weak.lock())) {
          self->commandFinished(done, error);
        }
      });
  {
    // The check and the store share one lock with cancel(): either cancel() finds command_ and
    // cancels it, or this finds cancelled_ and never executes the command.
    std::lock_guard lock(mutex_);
    // Cancelled as it was being started: no request goes out.
    if (cancelled_) return false;
    command_ = command;
  }
  command->execute();
  return true;
}

void KSRequestDataCommandOperation::commandFinished(const std::shared_ptr<KSPeripheralCommand>& done,
                                                    const std::optional<platform::Error>& error) {
  platform::Bytes reply;
  {
    std::lock_guard lock(mutex_);
    // A report after cancel, or from a command that is not the current one, is ignored without
    // finishing.
    if (cancelled_ || done != command_) return;
    // On error response_ is left as it was, and the delegate hears only the error.
    if (!error) response_ = std::static_pointer_cast<KSRequestDataCommand>(done)->responseData();
    reply = response_;
  }
  auto self = std::static_pointer_cast<KSRequestDataCommandOperation>(shared_from_this());
  // A delegate that is not a KSRequestDataCommandOperationDelegate gets neither the reply nor the
  // error.
  if (auto delegate = std::dynamic_pointer_cast<KSRequestDataCommandOperationDelegate>(this->delegate())) {
    if (error) {
      delegate->operationDidFailWithError(self, *error);
    } else {
      delegate->operationDidReceiveData(self, reply);
    }
  }
  // finish() comes after the delegate call, so the delegate hears the reply before the operation
  // counts as finished.
  finish();
}

void KSRequestDataCommandOperation::cancel() {
  auto keep = weak_from_this().lock();
  std::shared_ptr<KSRequestDataCommand> command;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_) return;
    cancelled_ = true;
    command = command_;
  }
  // The command reports nothing once its cancel has returned.
  if (command) command->cancel();
  // An executing operation ends through finish() because its cancelled command will never report;
  // one not yet started goes through the base cancel.
  if (isExecuting()) {
    finish();
  } else {
    KSOperation::cancel();
  }
}

}  // namespace velmora::kestrine
