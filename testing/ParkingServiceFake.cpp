#include "testing/ParkingServiceFake.h"

#include <fmt/format.h>

#include "platform/core/Json.h"

namespace velmora::testing {
namespace {

using platform::Value;

std::string beaconId(int major, int minor) {
  return fmt::format("{}:{}:{}", ParkingServiceFake::kBeaconUuid, major, minor);
}

// One lane: id, type (1 entry, 2 exit), name and its three beacons.
Value lane(int laneId, int laneType, std::string_view name, std::string_view shortName, int major, int sortOrder) {
  Value beacons = Value::makeArray();
  for (int i = 0; i < 3; ++i) {
    beacons.append(Value::makeDict({{"laneBeaconId", laneId * 10 + i}, {"beaconId", beaconId(major, i + 1)}}));
  }
  return Value::makeDict({{"laneId", laneId},
                          {"laneType", laneType},
                          {"laneGroupId", 3},
                          {"laneGroupDelay", 5},
                          {"detectionType", 1},
                          {"minRSSI", -85},
                          {"minDetectionSecs", 2},
                          {"maxDetectionSecs", 30},
                          {"retrySecs", 10},
                          {"sortOrder", sortOrder},
                          {"name", name},
                          {"shortName", shortName},
                          {"beaconSensitivity", -90},
                          {"laneSensitivity", 4},
                          {"laneBeacons", std::move(beacons)}});
}

Value lanes() {
  return Value::makeArray({lane(101, 1, "North entry", "N-IN", 100, 1), lane(102, 1, "South entry", "S-IN", 200, 2),
                           lane(201, 2, "Main exit", "OUT", 300, 3)});
}

// Every reply body goes through the JSON writer, so whatever a car park is called, the body
// is JSON the client can read.
std::string text(const Value& body) {
  auto written = platform::json::write(body);
  return written ? *written : std::string();
}

LoopbackHttpServer::Reply ok(const Value& body) {
  LoopbackHttpServer::Reply r;
  r.status = 200;
  r.body = text(body);
  return r;
}

// A reply with "result" and "message", and the fields given.
Value success(std::string_view message, std::initializer_list<std::pair<const std::string, Value>> fields = {}) {
  Value body = Value::makeDict(fields);
  body.set("result", "Success");
  body.set("message", message);
  return body;
}

}  // namespace

std::string ParkingServiceFake::entryBeaconId() { return beaconId(100, 1); }

std::string ParkingServiceFake::carParkDetailsJson() {
  return text(success("", {{"carParkId", kCarParkId},
                           {"carParkName", "Harbour Street"},
                           {"availableSpaces", 42},
                           {"homeCarPark", true},
                           {"lanes", lanes()}}));
}

ParkingServiceFake::ParkingServiceFake() {
  const auto signedIn = [](std::string_view message, std::initializer_list<std::pair<const std::string, Value>> more = {}) {
    Value body = success(message, more);
    body.set("userId", kUserId);
    body.set("authenticationToken", kUserToken);
    return body;
  };
  server_.setReply("/v4.0/user/login", ok(signedIn("Welcome back", {{"emailConfirmed", true}})));
  server_.setReply("/v4.0/user/authtoken", ok(signedIn("")));
  server_.setReply("/v4.0/user/create", ok(signedIn("Account created")));
  server_.setReply("/v4.0/user/createuser", ok(signedIn("Account created")));
  server_.setReply("/v4.0/user/update", ok(success("Details saved")));
  server_.setReply("/v4.0/user/detail", ok(success("", {{"accountType", "Casual"},
                                                        {"email", kEmail},
                                                        {"firstName", "Sam"},
                                                        {"lastName", "Driver"},
                                                        {"phoneNo", "+61 400 000 000"},
                                                        {"homeCarParkId", kCarParkId},
                                                        {"homeCarParkName", "Harbour Street"},
                                                        {"groupZoneName", "Blue"},
                                                        {"groupZoneColourCode", "#1E5AA8"},
                                                        {"groupZoneCode", "B"},
                                                        {"homeCarParkLatitude", -33.8688},
                                                        {"homeCarParkLongitude", 151.2093}})));
  server_.setHandler("/v4.0/user/status", [this](const LoopbackHttpServer::RecordedRequest&) { return statusReply(); });
  server_.setHandler("/v4.0/carpark/detail",
                     [this](const LoopbackHttpServer::RecordedRequest& request) { return detailReply(request); });
  server_.setHandler("/v4.0/carpark/enter", [this](const LoopbackHttpServer::RecordedRequest& request) {
    enterLane(request);
    return ok(success("Gate opening", {{"reservedBay", "B-14"}}));
  });
  server_.setHandler("/v4.0/carpark/exit", [this](const LoopbackHttpServer::RecordedRequest&) {
    {
      std::lock_guard lock(mutex_);
      inCarPark_ = false;
      carParkId_.reset();
      carParkName_.clear();
    }
    return ok(success("Safe travels",
                      {{"entryTime", "2026-12-09T08:16:02"}, {"secondsInCarPark", 5400}, {"amount", 12.5}}));
  });
  server_.setReply(
      "/v4.0/carpark/notification",
      ok(success("", {{"shouldPopup", true},
                      {"noticeMessage",
                       Value::makeDict({{"title", "Approaching North entry"}, {"message", "Drive up to the gate"}})},
                      {"details", Value::makeArray()}})));
  server_.setReply("/v4.0/carpark/beaconpayload", ok(success("Payload stored")));
}

LoopbackHttpServer::Reply ParkingServiceFake::statusReply() const {
  bool in = false;
  std::optional<std::int64_t> id;
  std::string name;
  {
    std::lock_guard lock(mutex_);
    in = inCarPark_;
    id = carParkId_;
    name = carParkName_;
  }
  return ok(success("", {{"accountType", "Casual"},
                         {"emailConfirmed", true},
                         {"accessStatus", "Active"},
                         {"inCarPark", in},
                         {"isNested", false},
                         {"entryTime", Value(platform::Null{})},
                         {"serverTime", "2026-12-09T08:15:30.250"},
                         {"homeCarParkId", kCarParkId},
                         {"homeCarParkName", "Harbour Street"},
                         {"carParkId", id ? Value(*id) : Value(platform::Null{})},
                         {"carParkName", name},
                         {"casualAccess", true},
                         {"hasCard", false},
                         {"lanes", lanes()}}));
}

LoopbackHttpServer::Reply ParkingServiceFake::detailReply(const LoopbackHttpServer::RecordedRequest& request) const {
  std::lock_guard lock(mutex_);
  if (!useDataSet_) {
    LoopbackHttpServer::Reply r;
    r.status = 200;
    r.body = carParkDetailsJson();
    return r;
  }
  LoopbackHttpServer::Reply notFound;
  notFound.status = 404;
  auto body = platform::json::parse(request.body);
  if (!body) return notFound;
  const std::string* beaconID = (*body)["beaconID"].string();
  if (!beaconID) return notFound;
  for (const CarPark& carPark : carParks_) {
    for (const std::string& id : carPark.beaconIds) {
      if (id == *beaconID) {
        LoopbackHttpServer::Reply r;
        r.status = 200;
        r.body = carPark.body;
        return r;
      }
    }
  }
  return notFound;
}

void ParkingServiceFake::enterLane(const LoopbackHttpServer::RecordedRequest& request) {
  std::optional<std::int64_t> laneId;
  if (auto body = platform::json::parse(request.body)) laneId = (*body)["laneId"].toInt64();
  std::lock_guard lock(mutex_);
  inCarPark_ = true;
  carParkId_ = kCarParkId;
  carParkName_ = "Harbour Street";
  for (const CarPark& carPark : carParks_) {
    for (std::int64_t id : carPark.laneIds) {
      if (laneId && id == *laneId) {
        carParkId_ = carPark.carParkId;
        carParkName_ = carPark.name;
      }
    }
  }
}

bool ParkingServiceFake::addCarPark(const std::string& detailsJson) {
  auto body = platform::json::parse(detailsJson);
  if (!body || !body->dict()) return false;
  CarPark carPark;
  auto id = (*body)["carParkId"].toInt64();
  const std::string* name = (*body)["carParkName"].string();
  const platform::Array* lanes = (*body)["lanes"].array();
  if (!id || !name || !lanes) return false;
  carPark.carParkId = *id;
  carPark.name = *name;
  carPark.body = text(*body);
  for (const platform::Value& lane : *lanes) {
    if (auto laneId = lane["laneId"].toInt64()) carPark.laneIds.push_back(*laneId);
    if (const platform::Array* beacons = lane["laneBeacons"].array()) {
      for (const platform::Value& beacon : *beacons) {
        if (const std::string* beaconId = beacon["beaconId"].string()) carPark.beaconIds.push_back(*beaconId);
      }
    }
  }
  std::lock_guard lock(mutex_);
  useDataSet_ = true;
  carParks_.push_back(std::move(carPark));
  return true;
}

bool ParkingServiceFake::inCarPark() const {
  std::lock_guard lock(mutex_);
  return inCarPark_;
}

std::optional<std::int64_t> ParkingServiceFake::statusCarParkId() const {
  std::lock_guard lock(mutex_);
  return carParkId_;
}

}  // namespace velmora::testing
