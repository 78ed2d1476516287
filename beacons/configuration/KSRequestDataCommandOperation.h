#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "beacons/configuration/KSRequestDataCommand.h"
#include "beacons/foundation/KSOperation.h"
#include "platform/bluetooth/Peripheral.h"
#include "platform/core/Error.h"
#include "platform/core/Value.h"
#include "platform/dispatch/Queue.h"

namespace velmora::kestrine {

class KSRequestDataCommandOperation;

// What a request-data operation tells its delegate (the operation's KSOperation delegate)
// besides the start, cancel and finish of the base: the reply, or the error, once per
// operation, on the queue of its command. Both are optional.
class KSRequestDataCommandOperationDelegate : public KSOperationDelegate {
 public:
  virtual void operationDidReceiveData(const std::shared_ptr<KSRequestDataCommandOperation>& /*operation*/,
                                       const platform::Bytes& /*data*/) {}
  virtual void operationDidFailWithError(const std::shared_ptr<KSRequestDataCommandOperation>& /*operation*/,
                                         const platform::Error& /*error*/) {}
};

// One request to the application on a connected beacon and its reply, as a queued operation:
// when its queue starts it, it runs a KSRequestDataCommand (the request written to Control,
// the reply gathered from Indicator) in the maker's service, tells its delegate the reply or
// the error, and finishes. Run one at a time on an operation queue, a list of these makes the
// exchanges of a data request or of a transport transfer, each after the previous one's reply.
//
// Threads: started on the operation thread; the command, its reply and the delegate's calls
// run on the configuration queue given. cancel() may be called from any thread, also while
// the operation runs: the command in flight is stopped and the delegate hears nothing after
// cancel() returns.
class KSRequestDataCommandOperation final : public KSOperation {
 public:
  static std::shared_ptr<KSRequestDataCommandOperation> create(
      std::shared_ptr<platform::bluetooth::Peripheral> peripheral, std::shared_ptr<platform::dispatch::Queue> queue,
      std::shared_ptr<platform::bluetooth::GattService> kestrineService, platform::Bytes requestData);

  const std::shared_ptr<platform::bluetooth::Peripheral>& peripheral() const { return peripheral_; }
  const std::shared_ptr<platform::bluetooth::GattService>& kestrineService() const { return service_; }
  const platform::Bytes& requestData() const { return request_; }
  // The reply, once received (read on the configuration queue, or after the delegate heard it).
  platform::Bytes responseData() const;
  // The command in flight, once started.
  std::shared_ptr<KSRequestDataCommand> command() const;

  void cancel() override;

 private:
  struct Token {};

 public:
  KSRequestDataCommandOperation(Token, std::shared_ptr<platform::bluetooth::Peripheral> peripheral,
                                std::shared_ptr<platform::dispatch::Queue> queue,
                                std::shared_ptr<platform::bluetooth::GattService> kestrineService,
                                platform::Bytes requestData)
      : peripheral_(std::move(peripheral)),
        queue_(std::move(queue)),
        service_(std::move(kestrineService)),
        request_(std::move(requestData)) {}

 protected:
  bool doOperation() override;

 private:
  void commandFinished(const std::shared_ptr<KSPeripheralCommand>& command, const std::optional<platform::Error>& error);

  const std::shared_ptr<platform::bluetooth::Peripheral> peripheral_;
  const std::shared_ptr<platform::dispatch::Queue> queue_;
  const std::shared_ptr<platform::bluetooth::GattService> service_;
  const platform::Bytes request_;

  mutable std::mutex mutex_;
  std::shared_ptr<KSRequestDataCommand> command_;
  platform::Bytes response_;
  bool cancelled_ = false;
};

}  // namespace velmora::kestrine
