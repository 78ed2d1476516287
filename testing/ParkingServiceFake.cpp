#include "testing/ParkingServiceFake.h"

namespace velmora::testing {

ParkingServiceFake::ParkingServiceFake() {
  const auto reply = [](const SimParkingService::Reply& r) {
    LoopbackHttpServer::Reply out;
    out.status = r.status;
    out.body = r.body;
    return out;
  };
  // Fixed replies where the service's answer never changes (a test's setReply replaces
  // them), handlers where it follows the calls.
  for (const char* path : {"/v4.0/user/login", "/v4.0/user/authtoken", "/v4.0/user/create", "/v4.0/user/createuser",
                           "/v4.0/user/update", "/v4.0/user/detail", "/v4.0/carpark/notification",
                           "/v4.0/carpark/beaconpayload"}) {
    server_.setReply(path, reply(service_.answer(path, "")));
  }
  for (const char* path : {"/v4.0/user/status", "/v4.0/carpark/detail", "/v4.0/carpark/enter", "/v4.0/carpark/exit"}) {
    server_.setHandler(path, [this, path, reply](const LoopbackHttpServer::RecordedRequest& request) {
      return reply(service_.answer(path, request.body));
    });
  }
}

}  // namespace velmora::testing
