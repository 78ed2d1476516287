#pragma once

// What the car-park programs (the simulated drive, and the watch on the host's Bluetooth)
// share besides the gate rule: the story they print, lane detection's delegate and parking
// lookups that tell it, the car parks of a --carpark file, and the report of a gate.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "parking/carpark_api/DetailsResult.h"
#include "parking/carpark_api/LaneModel.h"
#include "parking/lane_detection/BeaconModel.h"
#include "parking/lane_detection/BeaconService.h"
#include "parking/lane_detection/BeaconServiceDelegate.h"
#include "parking/lane_detection/ParkingLookups.h"
#include "parking/user_api/StatusResult.h"
#include "platform/core/Value.h"
#include "parking/sim/SimParkingService.h"

namespace carparkdrive {

class DrivePlot;

inline constexpr std::string_view kStatusPath = "/v4.0/user/status";

// "none", or the lane's id.
std::string laneName(const std::shared_ptr<velmora::LaneModel>& lane);

// Prints the story, as text ("[   12.3 s] what  ...") or as JSON lines, and keeps the figures
// of a summary. Each line is stamped with clock() (seconds since the story began). Safe to
// tell from several threads: each line is printed whole.
class Story {
 public:
  Story(std::FILE* out, bool json, std::function<double()> clock, DrivePlot* plot);

  void carPark(std::int64_t id, const std::string& name);
  void closestLane(const std::shared_ptr<velmora::LaneModel>& lane);
  void lanes(const std::vector<std::int64_t>& ids);
  void reset();
  // One parking call: its path, result, the ids it was about (JSON fields) and, for the
  // text, what it was about and what came back.
  void call(std::string_view path, const std::string& result, velmora::platform::Dict ids, const std::string& subject,
            const std::string& answer);
  // A line of text only (nothing in JSON).
  void note(const std::string& text);
  // A line in both forms: the text under `what`, and a JSON object {"event": what, fields...}.
  void event(std::string_view what, const std::string& text, velmora::platform::Dict fields);

  struct Figures {
    int carParkChanges = 0;
    int closestChanges = 0;
    int resets = 0;
    int failedCalls = 0;
    // What the last failed call answered (its message, else its result).
    std::string lastFailure;
    int beaconsOfNoCarPark = 0;
    std::map<std::string, int> calls;
  };
  Figures figures() const;

 private:
  void say(const std::string& line);
  void emit(std::string_view event, velmora::platform::Dict fields);

  std::FILE* out_;
  const bool json_;
  const std::function<double()> clock_;
  DrivePlot* const plot_;
  mutable std::mutex mutex_;
  Figures figures_;
};

// Lane detection's delegate: tells the story of its decisions (a reset, told by its empty beacon
// list, is one line; the empty reports that follow it tell nothing new), and keeps what the
// host's gate rule reads. Called on the service's
// work queue; read what it keeps on that queue too.
class StoryDelegate final : public velmora::BeaconServiceDelegate {
 public:
  explicit StoryDelegate(Story& story) : story_(story) {}

  void carParkNameChanged(const std::string& name) override { name_ = name; }
  void carParkIdChanged(std::int64_t id) override { story_.carPark(id, name_); }
  void beaconsChanged(const std::vector<std::shared_ptr<velmora::BeaconModel>>& beacons) override;
  void lanesChanged(const std::vector<std::shared_ptr<velmora::LaneModel>>& lanes) override;
  void laneBeaconsChanged(const std::vector<std::shared_ptr<velmora::LaneModel>>& lanes) override;
  void closestLaneChanged(const std::shared_ptr<velmora::LaneModel>& lane) override;

  // The lanes of interest with their signal, and the beacon snapshots, as last reported.
  const std::vector<std::shared_ptr<velmora::LaneModel>>& lanes() const { return lanes_; }
  const std::vector<std::shared_ptr<velmora::BeaconModel>>& beacons() const { return beacons_; }
  int resets() const { return resets_; }

 private:
  void setClosest(const std::shared_ptr<velmora::LaneModel>& lane, bool tell);

  Story& story_;
  std::string name_;
  std::vector<std::int64_t> lastLanes_;
  std::shared_ptr<velmora::LaneModel> closest_;
  std::vector<std::shared_ptr<velmora::LaneModel>> lanes_;
  std::vector<std::shared_ptr<velmora::BeaconModel>> beacons_;
  int resets_ = 0;
};

// The parking calls of lane detection, told in the story as they are made.
//
// Lane detection does not wait for a lookup under way when it is stopped or released: the
// lookup runs on to its end on a thread of the scheduler's pool, and this object lives as long
// as that. The story may not: its owner calls detach() before the story goes, and a call that
// ends afterwards tells nothing.
class StoryLookups final : public velmora::ParkingLookups {
 public:
  explicit StoryLookups(Story& story);
  velmora::StatusResult status(const velmora::StatusRequest& request) override;
  velmora::DetailsResult detail(const velmora::DetailsRequest& request) override;

  // From now on no call is told; returns once none is being told.
  void detach();

  static velmora::platform::Dict statusIds(const velmora::StatusResult& s);
  static std::string statusText(const velmora::StatusResult& s);

 private:
  std::mutex mutex_;
  Story* story_;  // nullptr once detached
  std::shared_ptr<velmora::ParkingLookups> inner_;
};

// Detaches the lookups from their story when it goes: declared after the story, it goes first.
class StoryLookupsDetacher {
 public:
  explicit StoryLookupsDetacher(std::shared_ptr<StoryLookups> lookups) : lookups_(std::move(lookups)) {}
  ~StoryLookupsDetacher() { lookups_->detach(); }
  StoryLookupsDetacher(const StoryLookupsDetacher&) = delete;
  StoryLookupsDetacher& operator=(const StoryLookupsDetacher&) = delete;

 private:
  std::shared_ptr<StoryLookups> lookups_;
};

// The whole file, or nothing with *why saying what stood in the way (a directory, a missing
// file, a read error, more than maxBytes: reading stops there, so a device or a pipe that
// never ends is refused too).
std::optional<std::string> readFile(const std::string& path, std::string* why, std::size_t maxBytes);

// The most a car-park file may hold: 8 MiB, the largest reply the URL session takes, which is
// room for some 90 000 lane beacons (a lane beacon takes some 90 bytes of JSON) where lane
// detection holds 4096 at a time.
inline constexpr std::size_t kLongestCarParkFile = 8 * 1024 * 1024;

// The car parks of a JSON file: an array of car-park details replies, each with
// "result":"Success", a carParkId and lanes. Nothing, with *error saying what is wrong in
// one line, when the file cannot be read, holds more than kLongestCarParkFile bytes or is
// not that.
std::optional<std::vector<velmora::DetailsResult>> loadCarParks(const std::string& file, std::string* error);

// The proximity UUIDs of the car parks' lane beacons.
std::set<std::string> laneBeaconUUIDs(const std::vector<velmora::DetailsResult>& carParks);

// The parking service the program talks to: the built-in fake serving the car parks, or a
// real one at a URL.
struct ParkingConnection {
  std::unique_ptr<velmora::SimParkingService> fake;
  std::string server;
};

// Who the program is to the parking service.
struct AppIdentity {
  std::string appId, name, packageName;
};

// Configures the parking SDK for the app and signs the user in: with no server, on a fake
// parking service (started here) that serves the car parks, as its user; else at the server,
// with the user and password (the sign-in told in the story). Nothing, with *error saying
// why in one line, when the fake cannot serve a car park or the sign-in fails.
std::optional<ParkingConnection> connectParking(const std::vector<velmora::DetailsResult>& carParks,
                                                const std::optional<std::string>& server,
                                                const std::optional<std::string>& user,
                                                const std::optional<std::string>& password, const AppIdentity& app,
                                                Story& story, std::string* error);

// Reports the gate the rule named at lane laneId: exit while *inCarPark, else enter; then
// asks the user's status, hands it to lane detection and sets *inCarPark from it. Tells
// each call in the story (and the plot, when there is one). Whether the gate call
// succeeded. Blocking: on the host's thread, never on the service's work queue.
bool reportGate(std::int64_t laneId, bool* inCarPark, velmora::BeaconService& service, Story& story, DrivePlot* plot,
                double now);

}  // namespace carparkdrive
