#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "parking/sim/SimParkingService.h"
#include "testing/LoopbackHttpServer.h"

namespace velmora::testing {

// The installed stand-in parking service (parking/sim/SimParkingService.h: its data set,
// replies and status) on the tests' loopback server, whose recorded requests, scripted
// replies and faults the tests use through server(). A reply or handler a test sets on
// server() replaces the service's for that path.
class ParkingServiceFake {
 public:
  static constexpr std::int64_t kUserId = SimParkingService::kUserId;
  static constexpr std::string_view kUserToken = SimParkingService::kUserToken;
  static constexpr std::string_view kEmail = SimParkingService::kEmail;
  static constexpr std::int64_t kCarParkId = SimParkingService::kCarParkId;
  static constexpr std::string_view kBeaconUuid = SimParkingService::kBeaconUuid;
  static std::string entryBeaconId() { return SimParkingService::entryBeaconId(); }
  static std::string carParkDetailsJson() { return SimParkingService::carParkDetailsJson(); }

  ParkingServiceFake();

  std::string baseUrl() const { return server_.baseUrl(); }
  LoopbackHttpServer& server() { return server_; }

  bool addCarPark(const std::string& detailsJson) { return service_.addCarPark(detailsJson); }
  bool inCarPark() const { return service_.inCarPark(); }
  std::optional<std::int64_t> statusCarParkId() const { return service_.statusCarParkId(); }

 private:
  SimParkingService service_{SimParkingService::Listen::None};
  // Last member: its threads call the service until it has stopped.
  LoopbackHttpServer server_;
};

}  // namespace velmora::testing
