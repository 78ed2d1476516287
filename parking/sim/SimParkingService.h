#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// A stand-in for the operator's parking service, for a host's tests and demos: an HTTP
// server on 127.0.0.1 (an ephemeral port) that answers every parking call of UserAPI,
// CarParkAPI and lane detection the way the service does (docs/parking-wire.md), over a
// small, believable data set:
//
// - one user (kEmail, any password), signed in as kUserId with kUserToken (unless Options
//   give accounts: see Sign-in below);
// - the car park "Harbour Street" (kCarParkId) with the entry lanes 101 "North entry" and
//   102 "South entry" and the exit lane 201 "Main exit", three beacons each: the beacons of
//   kBeaconUuid with major 100, 200 and 300 and minors 1 to 3 (entryBeaconId() is the first).
//
// Point the SDK at it with VelmoraSDKConfig::setServerName(service.baseUrl()). Car-park
// details answer "Harbour Street" for any beacon until addCarPark() is used; from then on the
// service holds a data set of car parks and answers a beacon with the car park that lists it
// on one of its lanes, or 404 when none does. Each user's status follows that user's calls (by
// the "userId" of the request's client-info block; kUserId for a request without one): out of
// any car park until an enter, then in the car park of the entered lane, out after an exit.
//
// Sign-in. By default anybody signs in: any e-mail address with any password is kUserId with
// kUserToken, and every call is answered whatever user id and token it carries. Options make
// it a service that checks (Options::accounts, tokenLifetimeSeconds): then only an account's
// e-mail address (letter case aside) with its password signs in, each sign-in issues a token
// of its own, and every call but login, authtoken, create and createuser must carry a token
// it issued to that user id, not yet expired, in its client-info block ("userId",
// "userToken": the values the "UserID" and "AuthenticationToken" headers carry). A token that
// has expired is dropped at the next sign-in or call (so the service holds the tokens of one
// lifetime, not of every sign-in); a call that still carries it is told it expired, or, once
// it was dropped, that the service does not know it: a 401 either way. Refusals
// are answered as the service answers them (docs/parking-wire.md):
//
// - login with an unknown e-mail address or a wrong password: 200, "result" "Failure" and a
//   message, "userId" -1 and an empty "authenticationToken";
// - a call with an expired or unknown token: 401 with a JSON body saying which (the SDK reads
//   no body but a 200's: its result says "Http Status failed: 401");
// - authtoken for an e-mail address (or, without one, a user id) of no account: 200, "Failure".
//
// A host whose call got a 401 asks authtoken for a fresh token (UserAPI::authToken with the
// user's e-mail address or id), hands it to VelmoraSDKConfig::setUser and calls again.
//
// Each connection carries one request. The server takes what a host's client sends within
// bounds, and a client that breaks them is answered with a status and closed, not waited for:
//
// - a request head (request line and headers) longer than kMaxHeadBytes: 431;
// - a body longer than kMaxBodyBytes by its Content-Length: 413, without reading it; a
//   Content-Length that is not a number, or a request line that is not one: 400;
// - a connection has Options::requestDeadlineSeconds (kRequestDeadlineSeconds, 10 s, by
//   default) from when it is taken to send its whole request and take its whole reply: a
//   request not whole by then is answered 408 and closed, a reply not taken by then is cut;
// - at most kMaxConnections connections are open at once; more wait in the listening
//   socket's queue until one closes;
// - when the process has had no descriptor to take a waiting connection with for a second,
//   and the server has none open that would give one back (the clients waiting hold the last
//   ones), the connections waiting are reset: their calls fail at once instead of waiting
//   for their time-outs, and the next ones are taken as usual.
//
// One thread serves all connections at once, without blocking on any, so a slow client holds
// up no other call.
//
// Requests are recorded: requests() gives the last kKeptRequests taken (fewer when those
// would hold more than kKeptRequestBytes of paths, headers and bodies); count() counts every
// request to a path the service answers since it started, and other paths among those kept.
//
// Thread-safe; the server answers on a thread of its own until the object is destroyed.
class SimParkingService {
 public:
  static constexpr std::int64_t kUserId = 4211;
  static constexpr std::string_view kUserToken = "tok-7f3a9c2e";
  static constexpr std::string_view kEmail = "sam.driver@example.com";
  static constexpr std::int64_t kCarParkId = 17;
  static constexpr std::string_view kBeaconUuid = "6A3F2C1E-8B4D-4E7A-9C2B-5D1E0F3A7B94";
  // The bounds of the server (above).
  static constexpr std::size_t kMaxHeadBytes = 16 * 1024;
  static constexpr std::size_t kMaxBodyBytes = 1024 * 1024;
  static constexpr double kRequestDeadlineSeconds = 10;
  static constexpr std::size_t kMaxConnections = 32;
  static constexpr std::size_t kKeptRequests = 1000;
  static constexpr std::size_t kKeptRequestBytes = 8 * 1024 * 1024;

  // The first beacon of the first entry lane, "UUID:major:minor".
  static std::string entryBeaconId();
  // The car-park details reply body of "Harbour Street" (also nested in the status reply).
  static std::string carParkDetailsJson();

  struct Request {
    std::string method;
    std::string path;  // without the query
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
  };
  struct Reply {
    int status = 200;
    std::string body;
  };

  // Loopback: answers on a port of 127.0.0.1 from now on. None: no server; the host hands
  // the requests its own server takes to answer().
  enum class Listen { Loopback, None };

  struct Account {
    std::string email;
    std::string password;
    std::int64_t userId = 0;
  };
  struct Options {
    // The accounts that sign in. None (and no token lifetime): anybody signs in, as above.
    // With a token lifetime alone, any e-mail address and password sign in as kUserId.
    std::vector<Account> accounts;
    // How long a token is good for from when it is issued; none: for as long as the service
    // runs.
    std::optional<double> tokenLifetimeSeconds;
    // The clock a token's age is read by, in seconds (a host's virtual clock, say); none:
    // std::chrono::steady_clock.
    std::function<double()> clock;
    // How long a connection has, from when it is taken, to send its request and take the
    // reply (in real time); at most a day.
    double requestDeadlineSeconds = kRequestDeadlineSeconds;
  };

  // Starts serving (with Listen::Loopback); throws std::runtime_error when no loopback port
  // can be had.
  explicit SimParkingService(Listen listen = Listen::Loopback);
  explicit SimParkingService(Options options, Listen listen = Listen::Loopback);
  ~SimParkingService();
  SimParkingService(const SimParkingService&) = delete;
  SimParkingService& operator=(const SimParkingService&) = delete;

  // "http://127.0.0.1:<port>", the server name to give the SDK (empty without a server).
  std::string baseUrl() const;

  // Adds a car park to the data set: a details reply body ("carParkId", "carParkName" and
  // "lanes" with their "laneBeacons"). Returns false, adding nothing, when the body is not
  // such an object.
  bool addCarPark(const std::string& detailsJson);

  // The status the service now reports to the user of the last enter or exit call (kUserId
  // before any), and to a given user.
  bool inCarPark() const;
  std::optional<std::int64_t> statusCarParkId() const;
  bool inCarPark(std::int64_t userId) const;
  std::optional<std::int64_t> statusCarParkId(std::int64_t userId) const;
  // The sign-in tokens the service holds (with accounts or a token lifetime).
  std::size_t tokensHeld() const;

  // The last requests the server took (at most kKeptRequests), oldest first.
  std::vector<Request> requests() const;
  // The requests to `path` the server took: all of them for a path the service answers
  // (answer()), those still kept for any other.
  std::size_t count(std::string_view path) const;

  // The reply to a POST of `body` at `path` (for a host that serves the wire itself, and for
  // a server of the host's own that wants these answers); 404 for a path the service lacks.
  Reply answer(std::string_view path, const std::string& body);

 private:
  struct State;
  struct Server;
  struct Connection;
  void serveConnections();
  // Reads what a connection has sent and, once its request is whole, answers it.
  void readFrom(Connection& connection);
  void take(Request request);
  // With accounts or a token lifetime: the reply to a sign-in call, or a refusal of a call
  // whose token does not hold; none for a call to answer as usual.
  std::optional<Reply> checkedAnswer(std::string_view path, const std::string& body);
  Reply statusReply(const std::string& requestBody) const;
  // The "userId" of a request body; kUserId when it has none.
  static std::int64_t requestUser(const std::string& body);
  Reply detailReply(const std::string& requestBody) const;
  void enterLane(const std::string& requestBody);

  std::shared_ptr<State> state_;
  // Last: its thread uses the state until it has stopped.
  std::unique_ptr<Server> server_;
};

}  // namespace velmora
