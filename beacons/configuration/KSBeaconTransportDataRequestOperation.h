#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "beacons/configuration/KSBeaconOperation.h"
#include "beacons/configuration/KSRequestDataCommandOperation.h"
#include "beacons/foundation/KSOperationQueue.h"
#include "beacons/configuration/KSTransportSession.h"

namespace velmora::kestrine {

// Sends a request of any length to the serial endpoint of the beacon's host board as transport
// packets, one request-data exchange each (a KSRequestDataCommandOperation on the operation's
// own queue, one at a time), then gathers the beacon's reply packets and joins their payloads
// (KSTransportSession has the protocol). Discovers the maker's service without logging in.
// Every state allows 60 s without progress; a retry sends the whole request again.
//
// A beacon that keeps answering cannot hold the job (and the jobs queued behind it) for ever:
// the reply is refused past KSTransportReplyMaxLength, and the connected phase lasts at most
// connectedTotalSeconds(request length) however steady its progress. Neither failure is
// retried: the beacon would do the same again.
class KSBeaconTransportDataRequestOperation final : public KSBeaconOperation,
                                                    public KSRequestDataCommandOperationDelegate {
 public:
  static constexpr double kTimeoutInSeconds = 60;
  // What the connected phase allows each exchange (one packet out, one back) at the slowest
  // steady pace, on top of the 60 s a silence may last.
  static constexpr double kSecondsPerExchange = 2;
  // The most the connected phase lasts for a request of this length: 60 s plus 2 s for every
  // exchange of the discovery, the request's packets and the largest reply (its 269 packets
  // and the closing ACK). A request of one packet: 604 s.
  static double connectedTotalSeconds(std::size_t requestLength);

  static std::shared_ptr<KSBeaconTransportDataRequestOperation> initWithBeacon(
      std::shared_ptr<KSBeacon> beacon, std::optional<platform::Uuid> peripheralIdentifier, platform::Bytes requestData);

  std::string_view className() const override { return "KSBeaconTransportDataRequestOperation"; }
  const platform::Bytes& requestData() const { return request_; }
  // Set on success.
  const platform::Bytes& responseData() const { return response_; }

  double timeoutInSecondsForOperationState(std::int32_t) const override { return kTimeoutInSeconds; }
  std::optional<double> totalTimeoutInSecondsForOperationState(std::int32_t state) const override;
  std::int64_t maxNumberOfRetries() const override { return 1; }
  bool shouldRetry() const override {
    return !didTimeoutWhenConnected() && !replyRefused_.load() && KSBeaconOperation::shouldRetry();
  }
  void connected() override;

  // --- the per-packet operations' delegate (on the configuration queue)
  bool operationShouldStart(const std::shared_ptr<KSOperation>& operation) override;
  void operationDidReceiveData(const std::shared_ptr<KSRequestDataCommandOperation>& operation,
                               const platform::Bytes& data) override;
  void operationDidFailWithError(const std::shared_ptr<KSRequestDataCommandOperation>& operation,
                                 const platform::Error& error) override;

 private:
  struct Token {};

 public:
  KSBeaconTransportDataRequestOperation(Token, std::shared_ptr<KSBeacon> beacon,
                                        std::optional<platform::Uuid> identifier, platform::Bytes request)
      : KSBeaconOperation(std::move(beacon), std::move(identifier)), request_(std::move(request)) {}

 private:
  std::shared_ptr<KSBeaconOperation> makeDuplicate() const override;
  void startTransfer();
  void answered(const platform::Bytes& answer);
  // Queues one packet's exchange behind those not yet answered.
  void send(platform::Bytes packet);
  // However the job ends, the exchanges not yet answered are cancelled; none is heard afterwards.
  void operationWillEnd() override { dropRequestDataQueue(); }
  void dropRequestDataQueue();

  const platform::Bytes request_;
  platform::Bytes response_;
  std::optional<KSTransportSession> session_;
  std::atomic<bool> replyRefused_{false};  // the beacon's reply passed its largest size
  mutable std::mutex queueMutex_;
  std::shared_ptr<KSOperationQueue> requestDataQueue_;  // guarded by queueMutex_
};

}  // namespace velmora::kestrine
