// A host program that uses the parking SDK as an operator's app would: it configures the
// SDK, signs a user in, reads the account and parking status, looks up the car park of a
// beacon, reports a lane entry and exit, sends a lane notification and a beacon payload,
// and prints each call with its decoded result.
//
// By default it runs against a fake parking service on a loopback port, with a small data
// set and its own test account; `--server URL` points it at a real service instead, where
// only `--user`/`--password` sign in (the fake's account is never sent there). Run with
// `--help` for the options.
#include <fmt/format.h>

#include <charconv>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <memory>
#include <optional>
#include <string>

#include "parking/carpark_api/CarParkAPI.h"
#include "parking/carpark_api/CarParkModel.h"
#include "parking/carpark_api/LaneModel.h"
#include "parking/config/VelmoraSDKConfig.h"
#include "parking/service/RequestRunner.h"
#include "parking/user_api/UserAPI.h"
#include "parking/sim/SimParkingService.h"

using namespace velmora;

namespace {

// Counts calls whose result was anything but "Success"; the closing summary and the exit status
// read it, so every sent call's result must go through report.
int gFailures = 0;

// Prints one aligned row per call: "ok" only when the result is exactly "Success", otherwise the
// result text, or "(empty)" when there is none. The message is quoted, and left out when empty.
void report(const std::string& call, const std::string& result, const std::string& message) {
  const bool ok = result == "Success";
  if (!ok) ++gFailures;
  fmt::print("{:<34} {:<8} {}\n", call, ok ? "ok" : result.empty() ? "(empty)" : result,
             message.empty() ? "" : fmt::format("\"{}\"", message));
}

// An indented row under the call above it, for one decoded field of that call's result.
void detail(const char* label, const std::string& value) { fmt::print("    {:<22} {}\n", label, value); }

// An absent date prints as "-" so each row still shows a value.
std::string dateText(const std::optional<platform::Date>& d) { return d ? d->iso8601() : "-"; }

void printUsage(std::FILE* to, const char* self) {
  fmt::print(to,
             "usage: {} [options]\n"
             "\n"
             "Runs each parking call once and prints its result. Without --server the calls go to a\n"
             "fake parking service started on a loopback port, signed in with its test account.\n"
             "\n"
             "options:\n"
             "  --server URL         a real parking service (scheme and host, e.g. https://parking.example.com)\n"
             "  --user EMAIL         the account to sign in with (with --server: needed to sign in)\n"
             "  --password PASSWORD  that account's password\n"
             "  --beacon ID          the beacon whose car park is looked up (UUID:major:minor)\n"
             "  --timeout SECONDS    how long a request may go without any bytes moving (default 60)\n"
             "  --help               this text\n",
             self);
}

// A bad argument: one line on standard error, exit status 1.
int usageError(const char* self, const std::string& why) {
  // Its return value lets main exit directly from inside the argument loop.
  fmt::print(stderr, "{}: {} (--help lists the options)\n", self, why);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // The user's locale, as an app honouring LANG takes it; the SDK's numbers stay locale-free.
  std::setlocale(LC_ALL, "");
  // Line by line, so a run that is killed keeps what it printed so far.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  std::optional<std::string> server;
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::optional<double> timeout;
  std::string beacon = velmora::SimParkingService::entryBeaconId();
  // Options are read left to right and a repeated option keeps its last value; --help counts only
  // if it comes before any error, so "--bogus --help" exits with the unknown-option error.
  for (int i = 1; i < argc; ++i) {
    const std::string_view option = argv[i];
    if (option == "--help" || option == "-h") {
      printUsage(stdout, argv[0]);
      return 0;
    }
    const bool known = option == "--server" || option == "--user" || option == "--password" ||
                       option == "--beacon" || option == "--timeout";
    if (!known) return usageError(argv[0], fmt::format("unknown option '{}'", option));
    // Each known option takes the next argument as its value, even one starting with "--", so
    // "--user --password" sets user to the text "--password".
    if (i + 1 >= argc) return usageError(argv[0], fmt::format("option '{}' needs a value", option));
    const std::string value = argv[++i];
    if (option == "--server") {
      server = value;
    } else if (option == "--user") {
      user = value;
    } else if (option == "--password") {
      password = value;
    } else if (option == "--beacon") {
      beacon = value;
    } else {
      double seconds = 0;
      // from_chars must use up the whole text and the number must be above 0; "1.5s" fails because
      // end stops at "s", and the negated comparison also rejects NaN, which would pass a plain
      // seconds <= 0 test.
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
      if (ec != std::errc() || end != value.data() + value.size() || !(seconds > 0)) {
        return usageError(argv[0], fmt::format("--timeout needs a number of seconds above 0, not '{}'", value));
      }
      timeout = seconds;
    }
  }

  std::unique_ptr<velmora::SimParkingService> fake;
  // The fake is made only without --server, and the unique_ptr keeps it alive until main returns,
  // so it outlives every call below.
  if (!server) {
    fake = std::make_unique<velmora::SimParkingService>();
    server = fake->baseUrl();
    // The fake's own test account, used only with the fake.
    if (!user) user = std::string(velmora::SimParkingService::kEmail);
    if (!password) password = "correct horse";
  }
  // The timeout is set only when given; otherwise the runner keeps its own default.
  if (timeout) runner::setRequestTimeoutSeconds(*timeout);
  fmt::print("Parking service: {}{}\n\n", *server, fake ? " (local fake)" : "");

  // All configuration is set before the first SDK call, because the calls below are made with no
  // server or app arguments of their own.
  VelmoraSDKConfig::setServerName(*server);
  VelmoraSDKConfig::setAppId("demo-app");
  VelmoraSDKConfig::setClientSecret("demo-secret");
  VelmoraSDKConfig::setAppName("Parking demo");
  VelmoraSDKConfig::setAppPackageName("com.example.parkingdemo");
  VelmoraSDKConfig::setAppVersion("1.0");
  VelmoraSDKConfig::setAppBuild("1");
  VelmoraSDKConfig::setDeviceModel("Linux");
  VelmoraSDKConfig::setDeviceManufacturer("Generic");
  VelmoraSDKConfig::setDeviceName("demo-host");
  VelmoraSDKConfig::setDeviceVersion("1");
  VelmoraSDKConfig::setDevicePlatform("Linux");
  VelmoraSDKConfig::setDeviceIdiom("desktop");
  VelmoraSDKConfig::setDeviceType("kiosk");
  VelmoraSDKConfig::setCurrentLatitude(-33.8688);
  VelmoraSDKConfig::setCurrentLongitude(151.2093);

  bool signedIn = false;
  // With --server but no --user or --password, sign-in is skipped and signedIn stays false, which
  // forces exit status 1 at the end.
  if (!user || !password) {
    fmt::print("{:<34} {:<8} {}\n", "user/login", "skipped", "no --user and --password given for this server");
  } else {
    const LoginResult login = UserAPI::login(*user, *password);
    report("user/login", login.result, login.message);
    signedIn = login.result == "Success";
    if (signedIn) {
      detail("userId", std::to_string(login.userId));
      detail("emailConfirmed", login.emailConfirmed ? "yes" : "no");
      // After a successful sign-in, the user id and token go into the shared config; the later
      // user calls are made with no user argument.
      VelmoraSDKConfig::setUser(login.userId, login.authenticationToken);
    } else {
      detail("why", login.message.empty() ? "the service refused the sign-in" : login.message);
    }
  }
  // The account, status, lane and notification calls act for a signed-in user; without one
  // they are skipped rather than sent with no user.
  const auto skipped = [&](const std::string& call) {
    // Returns true when the call must be skipped, after printing its row; callers run the call
    // only on false. A skipped call is not added to gFailures.
    if (signedIn) return false;
    fmt::print("{:<34} {:<8} {}\n", call, "skipped", "needs a signed-in user");
    return true;
  };

  if (!skipped("user/detail")) {
    const DetailResult account = UserAPI::detail();
    report("user/detail", account.result, account.message);
    // These fields print even when report showed a failure, so a failed call still shows whatever
    // its result struct holds.
    detail("name", account.firstName + " " + account.lastName);
    detail("email", account.email);
    detail("home car park", account.homeCarParkName);
  }

  if (!skipped("user/status")) {
    const StatusResult status = UserAPI::status();
    report("user/status", status.result, status.message.value_or(""));
    detail("accessStatus", status.accessStatus);
    detail("inCarPark", status.inCarPark ? "yes" : "no");
    detail("serverTime", dateText(status.serverTime));
  }

  // The car park lookup runs whether or not a user is signed in; if it fails, both lanes stay 0.
  const DetailsResult details = CarParkAPI::detail(beacon, std::nullopt);
  report("carpark/detail", details.result, details.message);
  std::int64_t entryLane = 0, exitLane = 0;
  if (details.result == "Success") {
    const auto carPark = DetailsResult::toModel(details);
    detail("car park", fmt::format("{} (id {}), {} spaces free", carPark->carParkName(), carPark->carParkId(),
                                   carPark->availableSpaces()));
    // The first lane of type 1 becomes the entry lane and the first of type 2 the exit lane. A
    // lane with no id counts as 0. Because 0 also means none found yet, a later lane of the same
    // type can still take its place.
    for (const auto& lane : carPark->lanes()) {
      const auto type = lane->laneType().value_or(0);
      if (type == 1 && entryLane == 0) entryLane = lane->laneId().value_or(0);
      if (type == 2 && exitLane == 0) exitLane = lane->laneId().value_or(0);
      detail("lane", fmt::format("{} {} (type {}, {} beacons)", lane->laneId().value_or(0), lane->name(), type,
                                 lane->laneBeacons().size()));
    }
  }

  // If no entry lane was found, the enter call still runs, with lane 0.
  if (!skipped(fmt::format("carpark/enter lane {}", entryLane))) {
    // The same lane id is passed as both arguments.
    const EnterResult enter = CarParkAPI::enter(entryLane, entryLane);
    report(fmt::format("carpark/enter lane {}", entryLane), enter.result, enter.message);
    detail("reservedBay", enter.reservedBay);
  }

  if (!skipped(fmt::format("carpark/exit lane {}", exitLane))) {
    const ExitResult exitResult = CarParkAPI::exit(exitLane, exitLane);
    report(fmt::format("carpark/exit lane {}", exitLane), exitResult.result, exitResult.message);
    detail("entryTime", dateText(exitResult.entryTime));
    detail("secondsInCarPark", exitResult.secondsInCarPark ? std::to_string(*exitResult.secondsInCarPark) : "-");
    detail("amount", exitResult.amount ? fmt::format("{:.2f}", *exitResult.amount) : "-");
  }

  if (!skipped("carpark/notification")) {
    NoticeBeaconRequest noticeBeacon;
    noticeBeacon.beaconId = beacon;
    noticeBeacon.rssi = -61;
    // One beacon reading is sent, wrapped in a one-element vector.
    const NoticeResult notice = CarParkAPI::notification(std::vector<NoticeBeaconRequest>{noticeBeacon});
    report("carpark/notification", notice.result, notice.message);
    // The popup's title and text print only when the service asks for a popup.
    detail("popup", notice.shouldPopup ? notice.noticeMessage.title + ": " + notice.noticeMessage.message : "no");
  }

  // The beacon payload is sent with or without a signed-in user. Its car park id is taken from the
  // lookup result even when that lookup failed. Its lane fields all use the chosen entry lane.
  BeaconPayloadRequest payload;
  payload.inCarPark = false;
  payload.carParkID = details.carParkId;
  payload.laneID = entryLane;
  payload.calculatedLaneID = entryLane;
  // Stamped from the system clock when the payload is built, just before sending.
  payload.timestampUTC = platform::Clock::system()->now();
  BeaconPayloadItem item;
  item.laneID = entryLane;
  item.closest = true;
  item.rssi = -61;
  BeaconPayloadDetail reading;
  reading.beaconID = beacon;
  reading.beaconName = "North entry 1";
  reading.rssi = -61;
  reading.rssiSmoothed = -63;
  reading.proximity = 1;
  reading.accuracy = 0.8;
  reading.measuredPowerAt1Meter = -59;
  item.details.push_back(reading);
  payload.items = std::vector<BeaconPayloadItem>{item};
  const BeaconPayloadResult uploaded = CarParkAPI::beaconPayload(payload);
  // Here result and message are optional; an absent one becomes empty text, so a missing result
  // reports as "(empty)" and counts as a failure.
  report("carpark/beaconpayload", uploaded.result.value_or(""), uploaded.message.value_or(""));

  // The skipped-calls note is added only when no user signed in, because only then were user calls
  // left out.
  fmt::print("\n{} call{} failed{}\n", gFailures, gFailures == 1 ? "" : "s",
             signedIn ? "" : "; calls that need a user were skipped");
  // Success needs no failed call and a signed-in user, so a run that skipped calls exits 1 even if
  // every call it sent succeeded.
  return gFailures == 0 && signedIn ? 0 : 1;
}
