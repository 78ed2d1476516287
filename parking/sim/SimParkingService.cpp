#include "parking/sim/SimParkingService.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <stdexcept>
#include <thread>

#include "platform/core/Json.h"
#include "platform/net/ConnectionAcceptor.h"

namespace velmora {
namespace {

using platform::Value;

std::string beaconId(int major, int minor) {
  return fmt::format("{}:{}:{}", SimParkingService::kBeaconUuid, major, minor);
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

SimParkingService::Reply ok(const Value& body) { return {200, text(body)}; }

// A reply with "result" and "message", and the fields given.
Value success(std::string_view message, std::initializer_list<std::pair<const std::string, Value>> fields = {}) {
  Value body = Value::makeDict(fields);
  body.set("result", "Success");
  body.set("message", message);
  return body;
}

// Reads until the predicate holds or the peer goes quiet for two seconds.
template <class Done>
bool readUntil(int fd, std::string& data, Done done) {
  char buffer[4096];
  while (!done()) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) return false;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// The data set and the user's status.
struct SimParkingService::State {
  struct CarPark {
    std::int64_t carParkId = 0;
    std::string name;
    std::string body;
    std::vector<std::string> beaconIds;
    std::vector<std::int64_t> laneIds;
  };

  mutable std::mutex mutex;
  bool useDataSet = false;
  std::vector<CarPark> carParks;
  bool inCarPark = false;
  std::optional<std::int64_t> carParkId;
  std::string carParkName;
  std::vector<Request> requests;

  // Sign-in, when it is checked.
  struct Token {
    std::int64_t userId = 0;
    double issuedAt = 0;
  };
  bool checking = false;
  std::vector<Account> accounts;
  std::optional<double> tokenLifetime;
  std::function<double()> clock;
  std::map<std::string, Token, std::less<>> tokens;
  std::uint64_t tokensIssued = 0;
  std::int64_t nextUserId = 0;
};

// One listening socket on the loopback interface and the thread that answers it.
struct SimParkingService::Server {
  int listener = -1;
  int port = 0;
  std::atomic<bool> stopping{false};
  std::unique_ptr<platform::net::ConnectionAcceptor> acceptor;
  std::thread thread;

  ~Server() {
    stopping = true;
    if (thread.joinable()) thread.join();
    if (listener >= 0) ::close(listener);
  }
};

std::string SimParkingService::entryBeaconId() { return beaconId(100, 1); }

std::string SimParkingService::carParkDetailsJson() {
  return text(success("", {{"carParkId", kCarParkId},
                           {"carParkName", "Harbour Street"},
                           {"availableSpaces", 42},
                           {"homeCarPark", true},
                           {"lanes", lanes()}}));
}

SimParkingService::SimParkingService(Listen listen) : SimParkingService(Options{}, listen) {}

SimParkingService::SimParkingService(Options options, Listen listen) : state_(std::make_shared<State>()) {
  State& state = *state_;
  state.checking = !options.accounts.empty() || options.tokenLifetimeSeconds.has_value();
  state.accounts = std::move(options.accounts);
  state.tokenLifetime = options.tokenLifetimeSeconds;
  state.clock = options.clock ? std::move(options.clock) : [] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  };
  state.nextUserId = kUserId + 1;
  for (const Account& a : state.accounts) state.nextUserId = std::max(state.nextUserId, a.userId + 1);
  if (listen == Listen::None) return;
  server_ = std::make_unique<Server>();
  Server& server = *server_;
  server.listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (server.listener < 0) throw std::runtime_error("SimParkingService: no socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(server.listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(server.listener, 64) != 0) {
    throw std::runtime_error("SimParkingService: cannot listen on the loopback interface");
  }
  socklen_t length = sizeof address;
  ::getsockname(server.listener, reinterpret_cast<sockaddr*>(&address), &length);
  server.port = ntohs(address.sin_port);
  // Made now, while a descriptor is free for its reserve: a connection that comes when the
  // process has none left is still taken and answered.
  server.acceptor = std::make_unique<platform::net::ConnectionAcceptor>(server.listener, SOCK_CLOEXEC);
  server.thread = std::thread([this, &server] {
    while (!server.stopping) {
      pollfd p{server.listener, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const auto taken = server.acceptor->accept();
      if (taken.fd < 0) {
        // No descriptor to be had: wait (in the steps that watch for the end) before trying
        // again, instead of finding the listener readable at once and spinning.
        for (auto left = taken.retryAfter; left.count() > 0 && !server.stopping; left -= std::chrono::milliseconds(50)) {
          ::poll(nullptr, 0, static_cast<int>(std::min<std::int64_t>(left.count(), 50)));
        }
        continue;
      }
      serve(taken.fd);
      ::close(taken.fd);
    }
  });
}

SimParkingService::~SimParkingService() { server_.reset(); }

std::string SimParkingService::baseUrl() const {
  return server_ ? "http://127.0.0.1:" + std::to_string(server_->port) : std::string();
}

void SimParkingService::serve(int fd) {
  std::string data;
  if (!readUntil(fd, data, [&] { return data.find("\r\n\r\n") != std::string::npos; })) return;
  const std::size_t headEnd = data.find("\r\n\r\n");
  Request request;
  const std::size_t lineEnd = data.find("\r\n");
  const std::string requestLine = data.substr(0, lineEnd);
  const std::size_t sp1 = requestLine.find(' ');
  const std::size_t sp2 = requestLine.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return;
  request.method = requestLine.substr(0, sp1);
  const std::string target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
  request.path = target.substr(0, target.find('?'));
  std::size_t at = lineEnd + 2;
  while (at < headEnd) {
    const std::size_t end = data.find("\r\n", at);
    const std::string line = data.substr(at, end - at);
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      request.headers[lower(line.substr(0, colon))] = value;
    }
    at = end + 2;
  }
  std::size_t length = 0;
  if (auto it = request.headers.find("content-length"); it != request.headers.end()) {
    length = static_cast<std::size_t>(std::strtoul(it->second.c_str(), nullptr, 10));
  }
  if (!readUntil(fd, data, [&] { return data.size() >= headEnd + 4 + length; })) return;
  request.body = data.substr(headEnd + 4, length);
  {
    std::lock_guard lock(state_->mutex);
    state_->requests.push_back(request);
  }
  const Reply reply = answer(request.path, request.body);
  const char* reason = reply.status == 200 ? " OK" : reply.status == 401 ? " Unauthorized" : " Not Found";
  const std::string text = "HTTP/1.1 " + std::to_string(reply.status) + reason +
                           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(reply.body.size()) +
                           "\r\nConnection: close\r\n\r\n" + reply.body;
  std::size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

std::vector<SimParkingService::Request> SimParkingService::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::size_t SimParkingService::count(std::string_view path) const {
  std::lock_guard lock(state_->mutex);
  return static_cast<std::size_t>(std::count_if(state_->requests.begin(), state_->requests.end(),
                                                [&](const Request& r) { return r.path == path; }));
}

SimParkingService::Reply SimParkingService::answer(std::string_view path, const std::string& body) {
  const auto signedIn = [](std::string_view message, std::initializer_list<std::pair<const std::string, Value>> more = {}) {
    Value reply = success(message, more);
    reply.set("userId", kUserId);
    reply.set("authenticationToken", kUserToken);
    return reply;
  };
  if (auto checked = checkedAnswer(path, body)) return *checked;
  if (path == "/v4.0/user/login") return ok(signedIn("Welcome back", {{"emailConfirmed", true}}));
  if (path == "/v4.0/user/authtoken") return ok(signedIn(""));
  if (path == "/v4.0/user/create" || path == "/v4.0/user/createuser") return ok(signedIn("Account created"));
  if (path == "/v4.0/user/update") return ok(success("Details saved"));
  if (path == "/v4.0/user/detail") {
    return ok(success("", {{"accountType", "Casual"},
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
                           {"homeCarParkLongitude", 151.2093}}));
  }
  if (path == "/v4.0/user/status") return statusReply();
  if (path == "/v4.0/carpark/detail") return detailReply(body);
  if (path == "/v4.0/carpark/enter") {
    enterLane(body);
    return ok(success("Gate opening", {{"reservedBay", "B-14"}}));
  }
  if (path == "/v4.0/carpark/exit") {
    {
      std::lock_guard lock(state_->mutex);
      state_->inCarPark = false;
      state_->carParkId.reset();
      state_->carParkName.clear();
    }
    return ok(success("Safe travels",
                      {{"entryTime", "2026-12-09T08:16:02"}, {"secondsInCarPark", 5400}, {"amount", 12.5}}));
  }
  if (path == "/v4.0/carpark/notification") {
    return ok(success("", {{"shouldPopup", true},
                           {"noticeMessage",
                            Value::makeDict({{"title", "Approaching North entry"}, {"message", "Drive up to the gate"}})},
                           {"details", Value::makeArray()}}));
  }
  if (path == "/v4.0/carpark/beaconpayload") return ok(success("Payload stored"));
  return {404, ""};
}

std::optional<SimParkingService::Reply> SimParkingService::checkedAnswer(std::string_view path,
                                                                       const std::string& body) {
  State& state = *state_;
  if (!state.checking) return std::nullopt;
  const auto request = platform::json::parse(body);
  const auto field = [&](const char* key) -> std::string {
    const std::string* value = request ? (*request)[key].string() : nullptr;
    return value ? *value : std::string();
  };
  const auto number = [&](const char* key) { return request ? (*request)[key].toInt64() : std::nullopt; };
  std::lock_guard lock(state.mutex);
  const auto account = [&](const std::string& email) -> const Account* {
    for (const Account& a : state.accounts) {
      if (lower(a.email) == lower(email)) return &a;
    }
    return nullptr;
  };
  const auto issue = [&](std::int64_t userId) {
    std::string token = fmt::format("tok-{}-{}", userId, ++state.tokensIssued);
    state.tokens[token] = {userId, state.clock()};
    return token;
  };
  const auto signedIn = [&](std::int64_t userId, std::string_view message) {
    Value reply = success(message);
    reply.set("userId", userId);
    reply.set("authenticationToken", issue(userId));
    return reply;
  };
  const auto refused = [](std::string_view message) {
    return Value::makeDict({{"result", "Failure"}, {"message", message}, {"userId", -1}, {"authenticationToken", ""}});
  };

  if (path == "/v4.0/user/login") {
    if (state.accounts.empty()) {
      Value reply = signedIn(kUserId, "Welcome back");
      reply.set("emailConfirmed", true);
      return ok(reply);
    }
    const Account* a = account(field("email"));
    if (!a || a->password != field("password")) {
      Value reply = refused("The e-mail address or password is not right");
      reply.set("emailConfirmed", false);
      return ok(reply);
    }
    Value reply = signedIn(a->userId, "Welcome back");
    reply.set("emailConfirmed", true);
    return ok(reply);
  }
  if (path == "/v4.0/user/authtoken") {
    std::optional<std::int64_t> userId;
    if (state.accounts.empty()) {
      if (!field("email").empty() || number("userId") == kUserId) userId = kUserId;
    } else if (request && (*request)["email"].string()) {
      if (const Account* a = account(field("email"))) userId = a->userId;
    } else if (const auto id = number("userId")) {
      for (const Account& a : state.accounts) {
        if (a.userId == *id) userId = a.userId;
      }
    }
    if (!userId) return ok(refused("No account has that e-mail address or user id"));
    return ok(signedIn(*userId, ""));
  }
  if (path == "/v4.0/user/create" || path == "/v4.0/user/createuser") {
    const std::string email = field("email");
    if (state.accounts.empty()) return ok(signedIn(kUserId, "Account created"));
    if (email.empty() || account(email)) return ok(refused("An account with that e-mail address exists"));
    state.accounts.push_back({email, field("password"), state.nextUserId++});
    return ok(signedIn(state.accounts.back().userId, "Account created"));
  }
  const auto token = state.tokens.find(field("userToken"));
  if (token == state.tokens.end() || number("userId") != token->second.userId) {
    return Reply{401, text(Value::makeDict({{"result", "Failure"}, {"message", "Authentication token not valid"}}))};
  }
  if (state.tokenLifetime && state.clock() - token->second.issuedAt >= *state.tokenLifetime) {
    return Reply{401, text(Value::makeDict({{"result", "Failure"}, {"message", "Authentication token expired"}}))};
  }
  return std::nullopt;
}

SimParkingService::Reply SimParkingService::statusReply() const {
  bool in = false;
  std::optional<std::int64_t> id;
  std::string name;
  {
    std::lock_guard lock(state_->mutex);
    in = state_->inCarPark;
    id = state_->carParkId;
    name = state_->carParkName;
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

SimParkingService::Reply SimParkingService::detailReply(const std::string& requestBody) const {
  std::lock_guard lock(state_->mutex);
  if (!state_->useDataSet) return {200, carParkDetailsJson()};
  auto body = platform::json::parse(requestBody);
  if (!body) return {404, ""};
  const std::string* beaconID = (*body)["beaconID"].string();
  if (!beaconID) return {404, ""};
  for (const auto& carPark : state_->carParks) {
    for (const std::string& id : carPark.beaconIds) {
      if (id == *beaconID) return {200, carPark.body};
    }
  }
  return {404, ""};
}

void SimParkingService::enterLane(const std::string& requestBody) {
  std::optional<std::int64_t> laneId;
  if (auto body = platform::json::parse(requestBody)) laneId = (*body)["laneId"].toInt64();
  std::lock_guard lock(state_->mutex);
  state_->inCarPark = true;
  state_->carParkId = kCarParkId;
  state_->carParkName = "Harbour Street";
  for (const auto& carPark : state_->carParks) {
    for (std::int64_t id : carPark.laneIds) {
      if (laneId && id == *laneId) {
        state_->carParkId = carPark.carParkId;
        state_->carParkName = carPark.name;
      }
    }
  }
}

bool SimParkingService::addCarPark(const std::string& detailsJson) {
  auto body = platform::json::parse(detailsJson);
  if (!body || !body->dict()) return false;
  State::CarPark carPark;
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
  std::lock_guard lock(state_->mutex);
  state_->useDataSet = true;
  state_->carParks.push_back(std::move(carPark));
  return true;
}

bool SimParkingService::inCarPark() const {
  std::lock_guard lock(state_->mutex);
  return state_->inCarPark;
}

std::optional<std::int64_t> SimParkingService::statusCarParkId() const {
  std::lock_guard lock(state_->mutex);
  return state_->carParkId;
}

}  // namespace velmora
