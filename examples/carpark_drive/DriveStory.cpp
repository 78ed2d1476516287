/*
 * Tells a parking drive as it happens, as timestamped text lines or as JSON lines, and keeps
 * running totals for a summary. Story owns the output and a mutex; every telling method locks it,
 * then updates the optional plot, prints one line and bumps its figures. StoryDelegate turns lane
 * detection's reports into Story lines and drops repeats and the echoes of a reset. StoryLookups
 * wraps the default parking lookups and tells each call until detach(). The free functions read
 * and check a car-park file, set up the parking SDK against the built-in fake or a real server,
 * and report a gate followed by a status query.
 */
#include "examples/carpark_drive/DriveStory.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "examples/carpark_drive/DrivePlot.h"
#include "parking/carpark_api/CarParkAPI.h"
#include "parking/config/VelmoraSDKConfig.h"
#include "parking/service/RecordCodec.h"
#include "parking/user_api/UserAPI.h"
#include "platform/core/Json.h"

using namespace velmora;

namespace carparkdrive {

namespace {

// Each test compares exact strings, so a differently worded 404 message, or a 404 on any other
// path, is counted as a failed call.
bool isExpectedMiss(std::string_view path, const std::string& result, const std::string& answer) {
  // A beacon that belongs to no car park (a shop's, a neighbour's) is looked up like any
  // other, and the service answers 404: that is the answer, not a fault.
  return path == CarParkAPI::kDetailPath && result != "Success" && answer == "Http Status failed: 404";
}


// Keeps the text before the first ':' ("U:1:2" gives "U"); an id with no ':' comes back whole,
// because find gives npos and substr then takes everything.
std::string uuidOf(const std::string& beaconId) { return beaconId.substr(0, beaconId.find(':')); }

}  // namespace

// The whole file, or nothing with *why saying what stood in the way (a directory, a missing
// file, a read error).
std::optional<std::string> readFile(const std::string& path, std::string* why, std::size_t maxBytes) {
  // Every failure is reported through *why, so callers must pass a non-null why.
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    *why = std::strerror(errno);
    return std::nullopt;
  }
  std::string text;
  char buffer[65536];
  std::size_t n = 0;
  bool tooLong = false;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) {
    // text.size() never passes maxBytes, so the subtraction cannot wrap. A read is kept only if it
    // fits in the room left: with maxBytes 100, a 100-byte file is accepted (100 > 100 is false),
    // while a 101-byte one stops here on its first read.
    if (n > maxBytes - text.size()) {
      tooLong = true;
      break;
    }
    text.append(buffer, n);
  }
  // The tooLong break leaves the stream in the middle of a read with no error set, so ferror is
  // only asked when the loop ran to its end.
  const bool failed = !tooLong && std::ferror(f) != 0;
  // errno is saved before fclose, which can overwrite it.
  const int readErrno = errno;
  std::fclose(f);
  if (tooLong) {
    *why = fmt::format("more than {} bytes", maxBytes);
    return std::nullopt;
  }
  if (failed) {
    *why = std::strerror(readErrno);
    return std::nullopt;
  }
  return text;
}

std::string laneName(const std::shared_ptr<LaneModel>& lane) {
  // "?" stands for a lane that is present but has no id.
  if (!lane) return "none";
  auto id = lane->laneId();
  return id ? std::to_string(*id) : "?";
}

// --- Story ---------------------------------------------------------------------------------

Story::Story(std::FILE* out, bool json, std::function<double()> clock, DrivePlot* plot)
    : out_(out), json_(json), clock_(std::move(clock)), plot_(plot) {}

void Story::carPark(std::int64_t id, const std::string& name) {
  // Every public method holds this lock for its whole body, so the plot update, the printed line
  // and the figures change together; say and emit rely on the lock already being held.
  std::lock_guard lock(mutex_);
  if (plot_) plot_->carPark(clock_(), id, name);
  if (json_) {
    emit("carPark", {{"carParkId", platform::Value(id)}, {"name", platform::Value(name)}});
  } else {
    say(fmt::format("car park      {} ({})", name, id));
  }
  // Counted on every report, including a repeat of the same car park.
  ++figures_.carParkChanges;
}

void Story::closestLane(const std::shared_ptr<LaneModel>& lane) {
  std::lock_guard lock(mutex_);
  // The plot gets an empty id both for no lane and for a lane without an id.
  if (plot_) plot_->closestLane(clock_(), lane ? lane->laneId() : std::nullopt);
  if (json_) {
    auto id = lane ? lane->laneId() : std::nullopt;
    emit("closestLane", {{"laneId", id ? platform::Value(*id) : platform::Value(platform::null)}});
  } else {
    say(lane ? fmt::format("closest lane  {} ({} dBm)", laneName(lane), lane->rssi()) : "closest lane  none");
  }
  ++figures_.closestChanges;
}

// Lanes are only printed: no figure is counted and the plot is not told.
void Story::lanes(const std::vector<std::int64_t>& ids) {
  std::lock_guard lock(mutex_);
  if (json_) {
    platform::Array a;
    for (auto id : ids) a.push_back(platform::Value(id));
    emit("lanes", {{"laneIds", platform::Value(std::move(a))}});
  } else {
    say(fmt::format("lanes         [{}]", fmt::join(ids, ", ")));
  }
}

void Story::reset() {
  std::lock_guard lock(mutex_);
  if (json_) {
    emit("reset", {});
  } else {
    say("reset         (lane detection starts over)");
  }
  ++figures_.resets;
}

void Story::call(std::string_view path, const std::string& result, platform::Dict ids, const std::string& subject,
                 const std::string& answer) {
  std::lock_guard lock(mutex_);
  // Every call is counted under its path, whatever the result, so calls[path] also includes the
  // expected 404s and the failures.
  ++figures_.calls[std::string(path)];
  if (isExpectedMiss(path, result, answer)) {
    ++figures_.beaconsOfNoCarPark;
  } else if (result != "Success") {
    ++figures_.failedCalls;
    // With answer "" and result "Timeout", lastFailure becomes "Timeout".
    figures_.lastFailure = answer.empty() ? result : answer;
  }
  if (json_) {
    // insert_or_assign replaces any "path" or "result" key the caller put into ids.
    ids.insert_or_assign("path", platform::Value(std::string(path)));
    ids.insert_or_assign("result", platform::Value(result));
    if (result != "Success" && !answer.empty()) ids.insert_or_assign("message", platform::Value(answer));
    emit("call", std::move(ids));
  } else {
    // For path "/v4.0/user/status", no subject, result "Success" and answer "in car park 7" this
    // prints "call          /v4.0/user/status -> Success: in car park 7".
    say(fmt::format("call          {}{} -> {}{}", path, subject.empty() ? "" : " " + subject, result,
                    answer.empty() ? "" : ": " + answer));
  }
}

void Story::note(const std::string& text) {
  std::lock_guard lock(mutex_);
  if (!json_) say(text);
}

void Story::event(std::string_view what, const std::string& text, platform::Dict fields) {
  std::lock_guard lock(mutex_);
  if (json_) {
    emit(what, std::move(fields));
  } else {
    // A 13-column label plus a space lines the text up with the fixed labels such as "car park
    // ".
    say(fmt::format("{:<13} {}", what, text));
  }
}

Story::Figures Story::figures() const {
  std::lock_guard lock(mutex_);
  // Returns a copy taken under the lock, so the caller sees totals from one consistent moment.
  return figures_;
}

// The time is printed in 7 columns to one decimal: 12.34 s shows as "[   12.3 s]".
void Story::say(const std::string& line) { fmt::print(out_, "[{:7.1f} s] {}\n", clock_(), line); }

void Story::emit(std::string_view event, platform::Dict fields) {
  // The time is rounded to milliseconds (12.34567 becomes 12.346). Both keys are set after the
  // caller's fields, so they replace any "t" or "event" the caller passed.
  fields.insert_or_assign("t", platform::Value(std::round(clock_() * 1000.0) / 1000.0));
  fields.insert_or_assign("event", platform::Value(std::string(event)));
  auto line = platform::json::write(platform::Value(std::move(fields)));
  // If writing fails, "{}" is printed so that each event still produces exactly one line.
  fmt::print(out_, "{}\n", line ? *line : "{}");
}

// --- StoryDelegate -------------------------------------------------------------------------

void StoryDelegate::beaconsChanged(const std::vector<std::shared_ptr<BeaconModel>>& beacons) {
  // The snapshot is stored before the empty check, so beacons() also reflects the empty list of a
  // reset.
  beacons_ = beacons;
  if (!beacons.empty()) return;
  // Lane detection reports an empty beacon list only when it resets (after a silence, or once
  // every beacon went unheard for its forgetting time). The reset's empty lanes and its
  // closest lane of none follow as reports of their own: the story is cleared here, so they
  // tell nothing new, and whatever comes after them is told as it comes.
  story_.reset();
  ++resets_;
  // With lastLanes_ empty, the reset's own empty lane report matches it in lanesChanged and is not
  // printed.
  lastLanes_.clear();
  // Clears closest_ without telling, so the reset's closest lane of none finds no change, and the
  // next real lane is told as a change from none.
  setClosest(nullptr, false);
}

void StoryDelegate::lanesChanged(const std::vector<std::shared_ptr<LaneModel>>& lanes) {
  std::vector<std::int64_t> ids;
  // A lane without an id is listed as 0.
  for (const auto& l : lanes) ids.push_back(l->laneId().value_or(0));
  // The comparison is element by element, order included, so [3, 5] after [5, 3] is told.
  if (ids == lastLanes_) return;
  lastLanes_ = ids;
  story_.lanes(ids);
}

// Only kept for lanes(); nothing is told.
void StoryDelegate::laneBeaconsChanged(const std::vector<std::shared_ptr<LaneModel>>& lanes) { lanes_ = lanes; }

void StoryDelegate::closestLaneChanged(const std::shared_ptr<LaneModel>& lane) { setClosest(lane, true); }

void StoryDelegate::setClosest(const std::shared_ptr<LaneModel>& lane, bool tell) {
  const auto id = lane ? lane->laneId() : std::nullopt;
  const auto was = closest_ ? closest_->laneId() : std::nullopt;
  // Changed when one side is null and the other is not, or when the ids differ. A new object for
  // the same lane id, such as one with fresh RSSI, is not told, and neither is a move between two
  // lanes that both lack an id.
  const bool changed = (lane != nullptr) != (closest_ != nullptr) || id != was;
  // Stored even when nothing changed, so closest_ always holds the latest object reported.
  closest_ = lane;
  if (!changed) return;
  if (tell) story_.closestLane(lane);
}

// --- StoryLookups --------------------------------------------------------------------------

StoryLookups::StoryLookups(Story& story) : story_(&story), inner_(ParkingLookups::makeDefault()) {}

StatusResult StoryLookups::status(const StatusRequest& request) {
  // The lookup runs outside the lock, so a slow call never holds up detach(); the lock only covers
  // the telling, so detach() waits for at most one line.
  StatusResult r = inner_->status(request);
  std::lock_guard lock(mutex_);
  if (story_) story_->call(kStatusPath, r.result, statusIds(r), "", statusText(r));
  return r;
}

DetailsResult StoryLookups::detail(const DetailsRequest& request) {
  DetailsResult r = inner_->detail(request);
  // A request without a beacon id is told with an empty string.
  platform::Dict ids{{"beaconID", platform::Value(request.beaconID.value_or(""))}};
  if (r.result == "Success") ids.insert_or_assign("carParkId", platform::Value(r.carParkId));
  std::lock_guard lock(mutex_);
  if (story_) {
    story_->call(CarParkAPI::kDetailPath, r.result, std::move(ids), request.beaconID.value_or(""),
                 r.result == "Success" ? fmt::format("{} ({})", r.carParkName, r.carParkId) : r.message);
  }
  return r;
}

void StoryLookups::detach() {
  std::lock_guard lock(mutex_);
  story_ = nullptr;
}

platform::Dict StoryLookups::statusIds(const StatusResult& s) {
  // A failed status has no ids; its message is carried by statusText instead.
  if (s.result != "Success") return {};
  platform::Dict ids{{"inCarPark", platform::Value(s.inCarPark)}};
  if (s.carParkId) ids.insert_or_assign("carParkId", platform::Value(*s.carParkId));
  return ids;
}

std::string StoryLookups::statusText(const StatusResult& s) {
  // Returns "" when the failed status has no message.
  if (s.result != "Success") return s.message.value_or("");
  return s.inCarPark ? fmt::format("in car park {}", s.carParkId ? std::to_string(*s.carParkId) : "?")
                     : "out of any car park";
}

// --- car parks and gates -------------------------------------------------------------------

std::optional<std::vector<DetailsResult>> loadCarParks(const std::string& file, std::string* error) {
  std::string why;
  // Reading stops at kLongestCarParkFile bytes, so an oversized or endless source is refused
  // before any parsing.
  auto text = readFile(file, &why, kLongestCarParkFile);
  if (!text) {
    *error = fmt::format("cannot read the car parks '{}': {}", file, why);
    return std::nullopt;
  }
  platform::Error parseError;
  auto value = platform::json::parse(*text, &parseError);
  if (!value) {
    *error = fmt::format("'{}' is not JSON: {}", file, parseError.localizedDescription);
    return std::nullopt;
  }
  const platform::Array* list = value->array();
  if (!list) {
    *error = fmt::format("'{}' is not a JSON array of car parks", file);
    return std::nullopt;
  }
  std::vector<DetailsResult> carParks;
  for (std::size_t i = 0; i < list->size(); ++i) {
    // Each element is written back to JSON and decoded by the record codec, so an entry must have
    // the same shape as a details reply from the service. Car parks are counted from 1 in errors.
    auto body = platform::json::write((*list)[i]);
    auto decoded = body ? decodeRecordJSON<DetailsResult>(*body, &parseError) : std::nullopt;
    if (!decoded) {
      *error = fmt::format("car park {} of '{}' is not a details reply: {}", i + 1, file,
                           parseError.localizedDescription);
      return std::nullopt;
    }
    // The first entry that fails these checks rejects the whole file; no partial list is returned.
    if (decoded->result != "Success" || decoded->carParkId == 0 || decoded->lanes.empty()) {
      *error = fmt::format("car park {} of '{}' needs \"result\":\"Success\", a carParkId and lanes", i + 1, file);
      return std::nullopt;
    }
    carParks.push_back(std::move(*decoded));
  }
  return carParks;
}

std::set<std::string> laneBeaconUUIDs(const std::vector<DetailsResult>& carParks) {
  std::set<std::string> uuids;
  for (const auto& c : carParks) {
    for (const auto& lane : c.lanes) {
      // The set removes duplicates, so a UUID shared by many lane beacons appears once.
      for (const auto& b : lane.laneBeacons) uuids.insert(uuidOf(b.beaconId));
    }
  }
  return uuids;
}

std::optional<ParkingConnection> connectParking(const std::vector<DetailsResult>& carParks,
                                                const std::optional<std::string>& server,
                                                const std::optional<std::string>& user,
                                                const std::optional<std::string>& password, const AppIdentity& app,
                                                Story& story, std::string* error) {
  ParkingConnection connection;
  // A given server wins; only without one is the fake started and loaded with every car park, and
  // a car park the fake refuses stops the setup.
  if (server) {
    connection.server = *server;
  } else {
    connection.fake = std::make_unique<velmora::SimParkingService>();
    for (const auto& c : carParks) {
      if (!connection.fake->addCarPark(*encodeRecordJSON(c))) {
        *error = fmt::format("car park {} could not be served", c.carParkId);
        return std::nullopt;
      }
    }
    connection.server = connection.fake->baseUrl();
  }
  // The SDK settings are process-wide and are set in both cases; the fake's URL stands in as the
  // server name.
  VelmoraSDKConfig::setServerName(connection.server);
  VelmoraSDKConfig::setAppId(app.appId);
  VelmoraSDKConfig::setClientSecret("demo-secret");
  VelmoraSDKConfig::setAppName(app.name);
  VelmoraSDKConfig::setAppPackageName(app.packageName);
  VelmoraSDKConfig::setAppVersion("1.0");
  VelmoraSDKConfig::setAppBuild("1");
  VelmoraSDKConfig::setDeviceModel("Linux");
  VelmoraSDKConfig::setDevicePlatform("Linux");
  // With the fake, its fixed user and token are used directly, so no sign-in call is made or told.
  if (connection.fake) {
    VelmoraSDKConfig::setUser(velmora::SimParkingService::kUserId,
                              std::string(velmora::SimParkingService::kUserToken));
    return connection;
  }
  // A missing user or password is sent as an empty string.
  const LoginResult login = UserAPI::login(user.value_or(""), password.value_or(""));
  // The sign-in is told before its result is checked, so a failed sign-in also appears in the
  // story.
  story.call("/v4.0/user/login", login.result, {}, user.value_or(""), login.message);
  if (login.result != "Success") {
    *error = fmt::format("cannot sign in at {}: {}", connection.server, login.message);
    return std::nullopt;
  }
  VelmoraSDKConfig::setUser(login.userId, login.authenticationToken);
  return connection;
}

bool reportGate(std::int64_t laneId, bool* inCarPark, BeaconService& service, Story& story, DrivePlot* plot,
                double now) {
  // The direction comes from the current state: in the car park means this gate is an exit.
  const bool exit = *inCarPark;
  std::string result, message;
  if (exit) {
    const ExitResult r = CarParkAPI::exit(laneId, laneId);
    result = r.result;
    message = r.message;
  } else {
    const EnterResult r = CarParkAPI::enter(laneId, laneId);
    result = r.result;
    message = r.message;
  }
  // The plot records the gate before the story tells it.
  if (plot) plot->gate(now, exit ? "exit" : "enter", laneId, result);
  story.call(exit ? CarParkAPI::kExitPath : CarParkAPI::kEnterPath, result, {{"laneId", platform::Value(laneId)}},
             fmt::format("lane {}", laneId), message);
  // After a failed gate call, no status is asked and *inCarPark stays as it was.
  if (result != "Success") return false;
  const StatusResult status = UserAPI::status();
  story.call(kStatusPath, status.result, StoryLookups::statusIds(status), "", StoryLookups::statusText(status));
  *inCarPark = status.result == "Success" ? status.inCarPark : !*inCarPark;
  // Lane detection is only given a status that succeeded.
  if (status.result == "Success") service.setUserStatus(status);
  return true;
}

}  // namespace carparkdrive
