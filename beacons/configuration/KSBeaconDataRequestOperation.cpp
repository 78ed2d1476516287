/*
 * Sends each stored request to the beacon over one connection and collects the replies into
 * responses_. prepareForConnection rejects an empty list. connected discovers the service, and
 * startRequests then builds a serial queue of command operations that report back through the
 * delegate methods here. Each reply advances progress; the last one drops the queue, disconnects
 * and succeeds, while a failure drops the queue and fails the job. queueMutex_ guards only the
 * queue pointer, which is set while requests are outstanding and cleared once the job is decided.
 */
#include "beacons/configuration/KSBeaconDataRequestOperation.h"

#include <fmt/format.h>

namespace velmora::kestrine {

std::shared_ptr<KSBeaconDataRequestOperation> KSBeaconDataRequestOperation::initWithBeacon(
    std::shared_ptr<KSBeacon> beacon, std::optional<platform::Uuid> peripheralIdentifier,
    std::vector<platform::Bytes> requestDataArray) {
  return std::make_shared<KSBeaconDataRequestOperation>(Token{}, std::move(beacon), std::move(peripheralIdentifier),
                                                        std::move(requestDataArray));
}

// A duplicate carries the same beacon and requests but no peripheral identifier.
std::shared_ptr<KSBeaconOperation> KSBeaconDataRequestOperation::makeDuplicate() const {
  return initWithBeacon(beacon(), std::nullopt, requests_);
}

void KSBeaconDataRequestOperation::prepareForConnection() {
  // With nothing to ask there is nothing to connect for: the job fails before any traffic.
  if (requests_.empty()) {
    setBeaconOperationState(KSBeaconOperationStatePreparing);
    return failedWithoutRetry(errorWithDescription(std::string(KSBeaconDataRequestEmptyListMessage)));
  }
  KSBeaconOperation::prepareForConnection();
}

void KSBeaconDataRequestOperation::connected() {
  KSBeaconOperation::connected();
  // The discovery callback holds only a weak reference, so it neither keeps a finished operation
  // alive nor runs on a destroyed one.
  std::weak_ptr<KSOperation> weak = weak_from_this();
  discoverKestrineServiceWithSuccess([weak] {
    if (auto self = std::static_pointer_cast<KSBeaconDataRequestOperation>(weak.lock())) self->startRequests();
  });
}

void KSBeaconDataRequestOperation::startRequests() {
  // Discovery may finish after the job was cancelled; in that case no queue is made.
  if (isOperationTerminated()) return;
  reportStatus(std::string(KSBeaconDataRequestRequestingStatus));
  // Replies are gathered afresh on each start, with one slot reserved per request.
  responses_.clear();
  responses_.reserve(requests_.size());
  auto requestQueue = KSOperationQueue::create("com.kestrine.requestDataQueue", scheduler());
  // Running one operation at a time keeps the requests in list order, so responses_[i] answers
  // requests_[i].
  requestQueue->setMaxConcurrentOperationCount(1);
  {
    std::lock_guard lock(queueMutex_);
    requestDataQueue_ = requestQueue;
  }
  const std::shared_ptr<KSOperationDelegate> delegate =
      std::static_pointer_cast<KSBeaconDataRequestOperation>(shared_from_this());
  for (const auto& request : requests_) {
    auto operation = KSRequestDataCommandOperation::create(peripheral(), queue(), currentService(), request);
    operation->setDelegate(delegate);
    requestQueue->addOperation(operation);
  }
}

std::shared_ptr<KSOperationQueue> KSBeaconDataRequestOperation::requestDataQueue() const {
  std::lock_guard lock(queueMutex_);
  return requestDataQueue_;
}

bool KSBeaconDataRequestOperation::operationShouldStart(const std::shared_ptr<KSOperation>&) {
  // A request whose job has ended is not sent.
  return !isOperationTerminated();
}

void KSBeaconDataRequestOperation::operationDidReceiveData(const std::shared_ptr<KSRequestDataCommandOperation>&,
                                                           const platform::Bytes& reply) {
  // Once dropRequestDataQueue has cleared the queue, a late reply from a cancelled request is
  // ignored.
  if (isOperationTerminated() || !requestDataQueue()) return;
  noteProgress();
  responses_.push_back(reply);
  const auto count = responses_.size();
  const auto total = requests_.size();
  reportStatus(fmt::format("Received data from {} of {} requests.", count, total));
  // Progress is replies over requests: the second of four replies reports 0.5. total is never zero
  // here, because an empty list fails in prepareForConnection before any request is made.
  reportProgress(static_cast<float>(count) / static_cast<float>(total));
  if (count == total) {
    dropRequestDataQueue();
    disconnect();
    succeeded();
  }
}

void KSBeaconDataRequestOperation::operationDidFailWithError(const std::shared_ptr<KSRequestDataCommandOperation>&,
                                                             const platform::Error& error) {
  if (isOperationTerminated() || !requestDataQueue()) return;
  dropRequestDataQueue();
  failedWithError(error);
}

void KSBeaconDataRequestOperation::dropRequestDataQueue() {
  std::shared_ptr<KSOperationQueue> requestQueue;
  {
    std::lock_guard lock(queueMutex_);
    // The queue is taken out under the lock and cancelled after the lock is released, so nothing
    // the cancellation triggers can wait on the lock held here. A second call finds null and does
    // nothing.
    requestQueue = std::move(requestDataQueue_);
    requestDataQueue_ = nullptr;
  }
  if (requestQueue) requestQueue->cancelAllOperations();
}

}  // namespace velmora::kestrine
