/*
 * Runs one transport request over a connected beacon. After the base connected step and service
 * discovery, it builds a KSTransportSession from the request bytes and queues each of the
 * session's request packets as a KSRequestDataCommandOperation on a private queue that runs one at
 * a time. Every answer is fed back into the session, whose step decides whether to send a reply
 * packet, finish with the joined response, fail, or ignore the answer. The queue pointer is shared
 * by the transfer, the delegate callbacks and operationWillEnd, so it is read and cleared under
 * queueMutex_; once it is cleared, send drops every packet.
 */
#include "beacons/configuration/KSBeaconTransportDataRequestOperation.h"

#include <algorithm>

#include "platform/core/BytesDescription.h"
#include "platform/core/Log.h"

namespace velmora::kestrine {

namespace {
constexpr std::string_view kLog = "transport";
}

// Builds the operation inside a shared_ptr, which the weak_from_this and shared_from_this calls in
// connected and send need.
std::shared_ptr<KSBeaconTransportDataRequestOperation> KSBeaconTransportDataRequestOperation::initWithBeacon(
    std::shared_ptr<KSBeacon> beacon, std::optional<platform::Uuid> peripheralIdentifier, platform::Bytes requestData) {
  return std::make_shared<KSBeaconTransportDataRequestOperation>(Token{}, std::move(beacon),
                                                                 std::move(peripheralIdentifier), std::move(requestData));
}

// Counts exchanges by rounding up divisions by the packet payload length, then gives each exchange
// kSecondsPerExchange on top of kTimeoutInSeconds.
double KSBeaconTransportDataRequestOperation::connectedTotalSeconds(std::size_t requestLength) {
  constexpr std::size_t perPacket = KSTransportPacket::kMaxPayloadLength;
  // (n + p - 1) / p rounds up: with n = p it gives 1, and with n = p + 1 it gives 2. The max
  // counts an empty request as one packet.
  const std::size_t requestPackets = std::max<std::size_t>(1, (requestLength + perPacket - 1) / perPacket);
  const std::size_t replyExchanges = (KSTransportReplyMaxLength + perPacket - 1) / perPacket + 1;
  const std::size_t exchanges = 1 + requestPackets + replyExchanges;
  return kTimeoutInSeconds + kSecondsPerExchange * static_cast<double>(exchanges);
}

std::optional<double> KSBeaconTransportDataRequestOperation::totalTimeoutInSecondsForOperationState(
    std::int32_t state) const {
  // Only the connected phase makes progress; every other state ends 60 s after it began.
  if (state == KSBeaconOperationStateConnected) return connectedTotalSeconds(request_.size());
  return std::nullopt;
}

// The retry copy keeps the beacon and the request bytes but passes no peripheral identifier. Being
// a new object, it starts with no session, an empty response and the refusal flag unset.
std::shared_ptr<KSBeaconOperation> KSBeaconTransportDataRequestOperation::makeDuplicate() const {
  return initWithBeacon(beacon(), std::nullopt, request_);
}

// The discovery callback holds only a weak pointer, so it does not keep the operation alive. If
// the operation is gone when discovery succeeds, nothing is sent. The cast is needed because
// weak_from_this yields a KSOperation.
void KSBeaconTransportDataRequestOperation::connected() {
  KSBeaconOperation::connected();
  std::weak_ptr<KSOperation> weak = weak_from_this();
  discoverKestrineServiceWithSuccess([weak] {
    if (auto self = std::static_pointer_cast<KSBeaconTransportDataRequestOperation>(weak.lock())) self->startTransfer();
  });
}

void KSBeaconTransportDataRequestOperation::startTransfer() {
  // Discovery may succeed after the job timed out or was cancelled; nothing is started then.
  if (isOperationTerminated()) return;
  reportStatus(std::string(KSTransportRequestingDataStatus));
  // A new session each time the transfer starts, built from the same request bytes.
  session_.emplace(request_);
  auto requestQueue = KSOperationQueue::create("com.kestrine.transportRequestQueue", scheduler());
  requestQueue->setMaxConcurrentOperationCount(1);
  {
    // The queue is published before any packet is sent, since send reads it from here and drops
    // the packet if none is set.
    std::lock_guard lock(queueMutex_);
    requestDataQueue_ = requestQueue;
  }
  for (const auto& packet : session_->requestPackets()) {
    platform::Log::debug(kLog, "Transport Packet is {}", platform::describeBytes(packet));
    send(packet);
  }
}

void KSBeaconTransportDataRequestOperation::send(platform::Bytes packet) {
  std::shared_ptr<KSOperationQueue> requestQueue;
  {
    std::lock_guard lock(queueMutex_);
    requestQueue = requestDataQueue_;
  }
  if (!requestQueue) return;
  auto operation = KSRequestDataCommandOperation::create(peripheral(), queue(), currentService(), std::move(packet));
  // Each packet's operation reports back to this object as its delegate, through
  // operationDidReceiveData or operationDidFailWithError.
  operation->setDelegate(std::static_pointer_cast<KSBeaconTransportDataRequestOperation>(shared_from_this()));
  requestQueue->addOperation(operation);
}

// A queued exchange that has not begun is skipped once the job is terminated, so no packet goes
// out after a failure or time-out.
bool KSBeaconTransportDataRequestOperation::operationShouldStart(const std::shared_ptr<KSOperation>&) {
  return !isOperationTerminated();
}

void KSBeaconTransportDataRequestOperation::operationDidReceiveData(
    const std::shared_ptr<KSRequestDataCommandOperation>&, const platform::Bytes& data) {
  answered(data);
}

void KSBeaconTransportDataRequestOperation::operationDidFailWithError(
    const std::shared_ptr<KSRequestDataCommandOperation>&, const platform::Error& error) {
  if (isOperationTerminated()) return;
  // One failed exchange fails the whole job, so the packets still queued are cancelled before the
  // failure is reported.
  dropRequestDataQueue();
  failedWithError(error);
}

void KSBeaconTransportDataRequestOperation::answered(const platform::Bytes& answer) {
  // Answers that arrive before a session exists, or after the job ended, are dropped.
  if (isOperationTerminated() || !session_) return;
  noteProgress();
  auto step = session_->receive(answer);
  if (step.status) reportStatus(*step.status);
  using Outcome = KSTransportSession::Step::Outcome;
  switch (step.outcome) {
    // A Continue step may carry a reply packet, which is queued behind any exchanges still
    // waiting.
    case Outcome::Continue:
      if (step.reply) {
        platform::Log::debug(kLog, "Sending back {}", platform::describeBytes(*step.reply));
        send(std::move(*step.reply));
      }
      break;
    case Outcome::Succeeded:
      // The joined response is stored before succeeded is reported, so responseData is already set
      // when the success is seen.
      response_ = session_->responseData();
      dropRequestDataQueue();
      disconnect();
      succeeded();
      break;
    case Outcome::Failed:
      // Marking a too-large reply makes shouldRetry return false.
      if (step.failure == KSTransportReplyTooLargeError) replyRefused_.store(true);
      dropRequestDataQueue();
      disconnect();
      failedWithErrorDescription(step.failure);
      break;
    case Outcome::Ignored:
      break;
  }
}

void KSBeaconTransportDataRequestOperation::dropRequestDataQueue() {
  std::shared_ptr<KSOperationQueue> requestQueue;
  {
    std::lock_guard lock(queueMutex_);
    // The pointer is taken out under the lock and cancelled outside it, so nothing that
    // cancellation calls into, such as send, blocks on queueMutex_. A second call finds null and
    // does nothing.
    requestQueue = std::move(requestDataQueue_);
    requestDataQueue_ = nullptr;
  }
  if (requestQueue) requestQueue->cancelAllOperations();
}

}  // namespace velmora::kestrine
