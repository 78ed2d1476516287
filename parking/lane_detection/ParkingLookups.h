#pragma once

#include <functional>
#include <memory>

#include "parking/carpark_api/DetailsRequest.h"
#include "parking/carpark_api/DetailsResult.h"
#include "parking/service/RequestRunner.h"
#include "parking/user_api/StatusRequest.h"
#include "parking/user_api/StatusResult.h"

namespace velmora {

// The two parking calls of lane detection: the user's parking status, which a ranging pass
// waits for when it holds none, and the car park of a beacon, which lane detection starts and
// does not wait for. Each blocking call blocks its caller and always returns a record; a
// failed call returns one whose result is not "Success".
class ParkingLookups : public std::enable_shared_from_this<ParkingLookups> {
 public:
  // How long a call is waited for before it counts as failed. A reply that comes later is
  // dropped.
  static constexpr double kGiveUpSeconds = 10.0;

  using DetailDone = std::function<void(DetailsResult)>;

  virtual ~ParkingLookups() = default;
  virtual StatusResult status(const StatusRequest& request) = 0;
  virtual DetailsResult detail(const DetailsRequest& request) = 0;
  // Starts a car-park lookup and returns at once; done runs once with the record, on any
  // thread. The default runs detail() on the shared scheduler's global queue, so a host's own
  // lookups that block hold a thread of the pool, never lane detection's queue.
  virtual void startDetail(const DetailsRequest& request, DetailDone done);
  // As startDetail; ended runs once, on any thread, when the call has ended at the parking
  // service's side: its reply or failure came, or the call was let go of. That may be after
  // done ran (a lookup given up while its call still waits). Lane detection counts a lookup
  // under way until then. The default runs ended right after done.
  virtual void startDetailCall(const DetailsRequest& request, DetailDone done, std::function<void()> ended);

  // What a car-park lookup's record says, as lane detection reads it:
  //  - CarPark: result "Success", the beacon's car park;
  //  - NoCarPark: the service's answer that the beacon is of no car park, a 404 (message
  //    "Http Status failed: 404", as the parking calls report it);
  //  - Failed: anything else (no answer in time, a transport error, another status, a reply
  //    that says "Failure"), a failure that may pass: the beacon is asked about again.
  // A ParkingLookups of the host's own reports a 404 with that message.
  enum class DetailAnswer { CarPark, NoCarPark, Failed };
  static DetailAnswer readDetail(const DetailsResult& result);

  // The default: the asynchronous UserAPI::status and CarParkAPI::detail, each waited for at
  // most kGiveUpSeconds on the shared scheduler's clock.
  static std::shared_ptr<ParkingLookups> makeDefault();
};

// Runs asynchronous parking calls and waits for each, giving up after
// ParkingLookups::kGiveUpSeconds. Given call starters (the parking APIs by default), so a
// caller can put a call that never answers in their place.
class WaitingParkingLookups final : public ParkingLookups {
 public:
  using StatusCall = std::function<void(const StatusRequest&, Completion<StatusResult>)>;
  using DetailCall = std::function<void(const DetailsRequest&, Completion<DetailsResult>)>;

  WaitingParkingLookups();
  WaitingParkingLookups(StatusCall statusCall, DetailCall detailCall);

  // A call that reports an error gives result "Failure" with the error's description; one
  // that does not answer in time gives "Failure" with kTimedOutMessage.
  StatusResult status(const StatusRequest& request) override;
  DetailsResult detail(const DetailsRequest& request) override;
  // Blocks no thread: done runs with the reply, or with the time-out's failure once
  // kGiveUpSeconds of the shared scheduler's uptime have passed, whichever comes first.
  void startDetail(const DetailsRequest& request, DetailDone done) override;
  // ended runs when the parking call completes, or when its completion is let go of uncalled.
  void startDetailCall(const DetailsRequest& request, DetailDone done, std::function<void()> ended) override;

  static constexpr std::string_view kTimedOutMessage = "The parking service did not answer in time.";

 private:
  StatusCall statusCall_;
  DetailCall detailCall_;
};

}  // namespace velmora
