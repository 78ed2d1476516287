#include "parking/lane_detection/ParkingLookups.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "parking/carpark_api/CarParkAPI.h"
#include "parking/user_api/UserAPI.h"
#include "platform/dispatch/Scheduler.h"
#include "platform/dispatch/TimerSource.h"

namespace velmora {
namespace {

// Starts one call and waits for its completion or the give-up time. The box outlives the
// wait: a completion that comes after the give-up finds it abandoned and drops its record.
template <class Request, class Result, class Call>
Result waitFor(const Call& call, const Request& request) {
  struct Box {
    std::mutex mutex;
    bool abandoned = false;
    Result record;
  };
  auto box = std::make_shared<Box>();
  auto group = platform::dispatch::Scheduler::shared()->makeGroup();
  group->enter();
  call(request, [box, group](std::optional<Result> result, std::optional<platform::Error> error) {
    {
      std::lock_guard lock(box->mutex);
      if (box->abandoned) return;
      if (result) {
        box->record = std::move(*result);
      } else {
        runner::markFailure(box->record,
                            error ? std::optional<std::string>(error->localizedDescription) : std::nullopt);
      }
    }
    group->leave();
  });
  const bool answered = group->wait(ParkingLookups::kGiveUpSeconds);
  std::lock_guard lock(box->mutex);
  if (!answered) {
    box->abandoned = true;
    Result failure{};
    runner::markFailure(failure, std::string(WaitingParkingLookups::kTimedOutMessage));
    return failure;
  }
  return std::move(box->record);
}

// One asynchronous lookup: the first of the reply and the give-up timer decides; the other
// finds it done and does nothing. The timer holds the box weakly, the call's completion holds
// it strongly (a call that never completes keeps it until its session lets the completion go).
struct PendingDetail {
  std::mutex mutex;
  ParkingLookups::DetailDone done;
  std::shared_ptr<platform::dispatch::TimerSource> giveUp;

  // Takes the completion once; nullptr when the lookup is already decided. The reply lets go
  // of the timer; the timer's own firing leaves it to the box (it is not dropped inside its
  // handler).
  ParkingLookups::DetailDone take(bool byTimer) {
    std::shared_ptr<platform::dispatch::TimerSource> timer;
    ParkingLookups::DetailDone taken;
    {
      std::lock_guard lock(mutex);
      taken = std::move(done);
      done = nullptr;
      if (!byTimer) timer = std::move(giveUp);
    }
    if (timer) timer->cancel();
    return taken;
  }
};

}  // namespace

void ParkingLookups::startDetail(const DetailsRequest& request, DetailDone done) {
  // Held while the call runs; the service that asks holds its lookups shared.
  std::shared_ptr<ParkingLookups> self = weak_from_this().lock();
  platform::dispatch::Scheduler::shared()->globalQueue()->async(
      [self, raw = this, request, done = std::move(done)] {
        (void)self;
        done(raw->detail(request));
      });
}

void ParkingLookups::startDetailCall(const DetailsRequest& request, DetailDone done, std::function<void()> ended) {
  startDetail(request, [done = std::move(done), ended = std::move(ended)](DetailsResult result) {
    done(std::move(result));
    if (ended) ended();
  });
}

ParkingLookups::DetailAnswer ParkingLookups::readDetail(const DetailsResult& result) {
  if (result.result == "Success") return DetailAnswer::CarPark;
  if (result.message == runner::statusFailureMessage(404)) return DetailAnswer::NoCarPark;
  return DetailAnswer::Failed;
}

std::shared_ptr<ParkingLookups> ParkingLookups::makeDefault() { return std::make_shared<WaitingParkingLookups>(); }

WaitingParkingLookups::WaitingParkingLookups()
    : WaitingParkingLookups(
          [](const StatusRequest& r, Completion<StatusResult> c) { UserAPI::status(r, std::move(c)); },
          [](const DetailsRequest& r, Completion<DetailsResult> c) { CarParkAPI::detail(r, std::move(c)); }) {}

WaitingParkingLookups::WaitingParkingLookups(StatusCall statusCall, DetailCall detailCall)
    : statusCall_(std::move(statusCall)), detailCall_(std::move(detailCall)) {}

StatusResult WaitingParkingLookups::status(const StatusRequest& request) {
  return waitFor<StatusRequest, StatusResult>(statusCall_, request);
}

DetailsResult WaitingParkingLookups::detail(const DetailsRequest& request) {
  return waitFor<DetailsRequest, DetailsResult>(detailCall_, request);
}

void WaitingParkingLookups::startDetail(const DetailsRequest& request, DetailDone done) {
  startDetailCall(request, std::move(done), nullptr);
}

namespace {

// Runs `ended` once: when the call's completion runs, or when the last copy of it goes uncalled.
struct CallEnd {
  std::function<void()> ended;
  std::atomic<bool> ran{false};
  void run() {
    if (!ran.exchange(true) && ended) ended();
  }
  ~CallEnd() { run(); }
};

}  // namespace

void WaitingParkingLookups::startDetailCall(const DetailsRequest& request, DetailDone done,
                                            std::function<void()> ended) {
  auto callEnd = std::make_shared<CallEnd>();
  callEnd->ended = std::move(ended);
  auto pending = std::make_shared<PendingDetail>();
  pending->done = std::move(done);
  auto scheduler = platform::dispatch::Scheduler::shared();
  auto timer = scheduler->makeTimer(scheduler->globalQueue());
  timer->setEventHandler([weak = std::weak_ptr<PendingDetail>(pending)] {
    auto box = weak.lock();
    if (!box) return;
    if (auto finish = box->take(true)) {
      DetailsResult failure{};
      runner::markFailure(failure, std::string(kTimedOutMessage));
      finish(std::move(failure));
    }
  });
  timer->schedule(kGiveUpSeconds, 0);
  {
    std::lock_guard lock(pending->mutex);
    pending->giveUp = timer;
  }
  timer->resume();
  detailCall_(request, [pending, callEnd = std::move(callEnd)](std::optional<DetailsResult> result,
                                                                std::optional<platform::Error> error) {
    auto finish = pending->take(false);
    if (!finish) {
      callEnd->run();
      return;
    }
    DetailsResult record;
    if (result) {
      record = std::move(*result);
    } else {
      runner::markFailure(record, error ? std::optional<std::string>(error->localizedDescription) : std::nullopt);
    }
    finish(std::move(record));
    callEnd->run();
  });
}

}  // namespace velmora
