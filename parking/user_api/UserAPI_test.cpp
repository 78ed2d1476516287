/*
 * Exercises the user calls against a loopback HTTP server that records every request it gets. A
 * table runs each call in its convenience, blocking and asynchronous forms, then checks the POST
 * target, the headers and the set of body keys. Other tests cover how the server name joins the
 * path, which calls carry the signed-in user, the records built when a call fails, status dates
 * read in the device's zone, and asynchronous logins made while a child process refuses new
 * threads.
 */
#include "parking/user_api/UserAPI.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/core/Json.h"
#include "platform/dispatch/Scheduler.h"
#include "testing/CompletionRecorder.h"
#include "testing/ConfigReset.h"
#include "testing/LoopbackHttpServer.h"
#include "testing/ParkingServiceFake.h"
#include "testing/ParkingWire.h"
#include "testing/ScopedTimeZone.h"
#include "testing/ThreadRefusal.h"

namespace velmora {
namespace {

using platform::Value;
using testing::CompletionRecorder;
using testing::LoopbackHttpServer;
using Recorded = LoopbackHttpServer::RecordedRequest;
using Header = testing::WireHeader;
using testing::blockPlus;
using testing::body;
using testing::callHeaders;
using testing::kBlockKeys;
using testing::keys;
using testing::kJsonHeaders;
using testing::withUser;

// Runs an asynchronous form and gives the result field it reported ("<error>" for an error).
template <class Result>
std::string asyncResult(const std::function<void(Completion<Result>)>& start) {
  // The recorder's completion is handed to the asynchronous form, and first() gives the first
  // report it received.
  CompletionRecorder<Result> recorder;
  start(recorder.completion());
  const auto report = recorder.first();
  // An error report has no result, so the sentinel is returned instead of reading an empty
  // optional.
  if (!report.result) return "<error>";
  return report.result->result;
}

// The config member is declared before the server member, so it is built first and destroyed last.
class UserAPITest : public ::testing::Test {
 protected:
  UserAPITest() {
    // Every call in these tests goes to this loopback server's base URL.
    VelmoraSDKConfig::setServerName(server.baseUrl());
    // Tests that set no reply of their own see a 200 reply whose result is "Success".
    server.setDefaultReply({.status = 200, .body = R"({"result":"Success"})"});
  }

  // A failed expectation is recorded but the test goes on. With no requests, an empty Recorded is
  // returned instead of indexing an empty list. With more than one request, the last is returned.
  Recorded onlyRequest() {
    const auto all = server.requests();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? Recorded{} : all.back();
  }

  testing::ConfigReset config;
  LoopbackHttpServer server;
};

// Each call is made three times, once in each form, and all three requests are checked against the
// same expected path, headers and keys.
TEST_F(UserAPITest, EachCallPostsItsPathHeadersAndBodyInEveryForm) {
  struct Case {
    const char* name;
    std::string path;
    bool userHeaders;
    std::set<std::string> bodyKeys;
    std::function<std::string()> convenience;  // returns the result field
    std::function<std::string()> blocking;
    std::function<std::string()> async;
  };
  // Only createuser and authtoken send no user headers. The authtoken body holds just appId and
  // clientSecret.
  const std::vector<Case> cases = {
      {"create", "/v4.0/user/create", true,
       blockPlus({"email", "firstname", "lastname", "phoneNo", "password", "facebookAccessToken", "appleIdAccessToken"}),
       [] { return UserAPI::create("e", "f", "l", "p", "pw", "fb", "ap").result; },
       [] { return UserAPI::create(UserRequest()).result; },
       [] { return asyncResult<UserResult>([](auto done) { UserAPI::create(UserRequest(), done); }); }},
      {"createuser", "/v4.0/user/createuser", false, blockPlus({"email", "firstname", "lastname", "phoneNo"}),
       [] { return UserAPI::createUser("e", "f", "l", "p").result; },
       [] { return UserAPI::createUser(CreateUserRequest()).result; },
       [] { return asyncResult<CreateUserResult>([](auto done) { UserAPI::createUser(CreateUserRequest(), done); }); }},
      {"detail", "/v4.0/user/detail", true, kBlockKeys, [] { return UserAPI::detail().result; },
       [] { return UserAPI::detail(DetailRequest()).result; },
       [] { return asyncResult<DetailResult>([](auto done) { UserAPI::detail(DetailRequest(), done); }); }},
      {"update", "/v4.0/user/update", true, blockPlus({"email", "firstName", "lastName", "phoneNo"}),
       [] { return UserAPI::update("e", "F", "L", "p").result; },
       [] { return UserAPI::update(UpdateRequest()).result; },
       [] { return asyncResult<UpdateResult>([](auto done) { UserAPI::update(UpdateRequest(), done); }); }},
      {"login", "/v4.0/user/login", true, blockPlus({"email", "password"}),
       [] { return UserAPI::login("user", "pw").result; }, [] { return UserAPI::login(LoginRequest()).result; },
       [] { return asyncResult<LoginResult>([](auto done) { UserAPI::login(LoginRequest(), done); }); }},
      {"authtoken", "/v4.0/user/authtoken", false, {"appId", "clientSecret"},
       [] { return UserAPI::authToken(std::nullopt, std::nullopt).result; },
       [] { return UserAPI::authToken(AuthTokenRequest()).result; },
       [] { return asyncResult<AuthTokenResult>([](auto done) { UserAPI::authToken(AuthTokenRequest(), done); }); }},
      {"status", "/v4.0/user/status", true, kBlockKeys, [] { return UserAPI::status().result; },
       [] { return UserAPI::status(StatusRequest()).result; },
       [] { return asyncResult<StatusResult>([](auto done) { UserAPI::status(StatusRequest(), done); }); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server keeps every request across the cases, so the count before each case marks where
    // its own three requests begin.
    const std::size_t before = server.requests().size();
    EXPECT_EQ(c.convenience(), "Success");
    EXPECT_EQ(c.blocking(), "Success");
    EXPECT_EQ(c.async(), "Success");
    const auto all = server.requests();
    // An ASSERT leaves the whole test, which stops the remaining cases from being indexed past the
    // end of the list.
    ASSERT_EQ(all.size(), before + 3);
    for (std::size_t i = before; i < all.size(); ++i) {
      const Recorded& r = all[i];
      EXPECT_EQ(r.method, "POST");
      EXPECT_EQ(r.target, c.path);
      // Signed out: the user headers say so with -1 and an empty token.
      EXPECT_EQ(callHeaders(r), c.userHeaders ? withUser("-1", "") : kJsonHeaders);
      // Keys are compared as sets, so key order in the JSON does not matter, but any missing or
      // extra key fails.
      EXPECT_EQ(keys(body(r)), c.bodyKeys) << r.body;
    }
  }
}

TEST_F(UserAPITest, ServerNameAndPathJoinWithExactlyOneSlash) {
  // With a tail of "", "/" or "//", the target must still be "/v4.0/user/login": no doubled slash
  // and no missing one.
  for (const char* tail : {"", "/", "//"}) {
    VelmoraSDKConfig::setServerName(server.baseUrl() + tail);
    const std::size_t before = server.requests().size();
    UserAPI::login("user", "pw");
    const auto all = server.requests();
    ASSERT_EQ(all.size(), before + 1) << tail;
    EXPECT_EQ(all.back().target, "/v4.0/user/login") << "server name ending in '" << tail << "'";
  }
}

// This is not a fixture test, so it makes its own ConfigReset before pointing the server name at
// the fake with a trailing slash.
TEST(ServerNameSlash, TheParkingFakeAnswersAServerNameWithATrailingSlash) {
  testing::ConfigReset config;
  testing::ParkingServiceFake fake;
  VelmoraSDKConfig::setServerName(fake.baseUrl() + "/");
  const LoginResult login = UserAPI::login(std::string(testing::ParkingServiceFake::kEmail), "password");
  EXPECT_EQ(login.result, "Success") << login.message;
  const auto requests = fake.server().requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().method + " " + requests.back().target, "POST /v4.0/user/login");
}

TEST_F(UserAPITest, SignedInUserGoesInTheHeadersOfTheCallsThatSendThem) {
  // Once this is set, the status request's headers carry user 42 and its token.
  VelmoraSDKConfig::setUser(42, "token-42");
  UserAPI::status();
  EXPECT_EQ(callHeaders(server.requests().at(0)), withUser("42", "token-42"));

  // createuser and authtoken never send them, whatever their requests hold.
  CreateUserRequest createUser;
  // A default-built CreateUserRequest takes the signed-in id, as the assertion shows. Its body
  // still holds userId and userToken, yet its headers are only the JSON ones.
  ASSERT_EQ(createUser.userId, 42);
  UserAPI::createUser(createUser);
  const Recorded created = server.requests().at(1);
  EXPECT_EQ(callHeaders(created), kJsonHeaders);
  EXPECT_EQ(body(created)["userId"], Value(std::int64_t{42}));
  EXPECT_EQ(body(created)["userToken"], Value("token-42"));

  // authToken sends plain JSON headers even when it is given an id.
  UserAPI::authToken(std::optional<std::string>("e@x"), std::optional<std::int64_t>(42));
  EXPECT_EQ(callHeaders(server.requests().at(2)), kJsonHeaders);
}

TEST_F(UserAPITest, RequestWhoseUserFieldsWereClearedSendsNoUserHeaders) {
  VelmoraSDKConfig::setUser(42, "token-42");
  DetailRequest request;
  // Clearing both optional fields drops the user headers and the body keys. This shows the headers
  // follow the request's own fields, not the signed-in config.
  request.userId.reset();
  request.userToken.reset();
  UserAPI::detail(request);
  const Recorded r = onlyRequest();
  EXPECT_EQ(callHeaders(r), kJsonHeaders);
  EXPECT_TRUE(body(r)["userId"].isAbsent());
  EXPECT_TRUE(body(r)["userToken"].isAbsent());
}

TEST_F(UserAPITest, ConvenienceFormsPutTheirArgumentsInTheBody) {
  VelmoraSDKConfig::setAppId("app");
  VelmoraSDKConfig::setClientSecret("secret");
  VelmoraSDKConfig::setUser(42, "token-42");

  // The first call passes nullopt for both arguments and the second passes values. The second
  // request adds email and userId, and -3 shows a negative id is sent as given.
  UserAPI::authToken(std::nullopt, std::nullopt);
  UserAPI::authToken(std::optional<std::string>("a@b.c"), std::optional<std::int64_t>(-3));
  UserAPI::login("user@example.com", "pw");
  // The empty Apple token is kept in the body as an empty string, not dropped, as the check on
  // appleIdAccessToken shows.
  UserAPI::create("e", "f", "l", "p", "pw", "fb", "");
  UserAPI::createUser("e2", "f2", "l2", "p2");
  UserAPI::update("e3", "F3", "L3", "p3");

  const auto all = server.requests();
  ASSERT_EQ(all.size(), 6u);
  // The auth-token body is the credentials alone, never the signed-in user by itself.
  EXPECT_EQ(body(all[0]), platform::json::parse(R"({"appId":"app","clientSecret":"secret"})"));
  EXPECT_EQ(body(all[1]),
            platform::json::parse(R"({"appId":"app","clientSecret":"secret","userId":-3,"email":"a@b.c"})"));

  const Value login = body(all[2]);
  EXPECT_EQ(login["email"], Value("user@example.com"));
  EXPECT_EQ(login["password"], Value("pw"));
  // The login body also carries the signed-in user id and the configured appId.
  EXPECT_EQ(login["userId"], Value(std::int64_t{42}));
  EXPECT_EQ(login["appId"], Value("app"));

  const Value create = body(all[3]);
  for (auto [key, value] : std::vector<std::pair<const char*, const char*>>{
           {"email", "e"}, {"firstname", "f"}, {"lastname", "l"}, {"phoneNo", "p"}, {"password", "pw"},
           {"facebookAccessToken", "fb"}, {"appleIdAccessToken", ""}}) {
    EXPECT_EQ(create[key], Value(value)) << key;
  }
  const Value createUser = body(all[4]);
  for (auto [key, value] : std::vector<std::pair<const char*, const char*>>{
           {"email", "e2"}, {"firstname", "f2"}, {"lastname", "l2"}, {"phoneNo", "p2"}}) {
    EXPECT_EQ(createUser[key], Value(value)) << key;
  }
  const Value update = body(all[5]);
  // update spells its keys firstName and lastName, while create and createuser use firstname and
  // lastname.
  for (auto [key, value] : std::vector<std::pair<const char*, const char*>>{
           {"email", "e3"}, {"firstName", "F3"}, {"lastName", "L3"}, {"phoneNo", "p3"}}) {
    EXPECT_EQ(update[key], Value(value)) << key;
  }
}

TEST_F(UserAPITest, AsynchronousLoginConvenienceFormReportsTheDecodedRecord) {
  // The reply carries userId 5 and token "t". The report is expected to hold that decoded record
  // and no error.
  server.setDefaultReply({.status = 200, .body = R"({"result":"Success","userId":5,"authenticationToken":"t"})"});
  CompletionRecorder<LoginResult> recorder;
  UserAPI::login("user", "pw", recorder.completion());
  const auto report = recorder.first();
  ASSERT_TRUE(report.result);
  EXPECT_FALSE(report.error);
  EXPECT_EQ(report.result->userId, 5);
  EXPECT_EQ(report.result->authenticationToken, "t");
  EXPECT_EQ(body(onlyRequest())["email"], Value("user"));
}

TEST_F(UserAPITest, FailureRecordsStartFromEachResultsInitialValues) {
  // The 401 reply's body claims Success and userId 9, but that body is not used.
  server.setDefaultReply({.status = 401, .body = R"({"result":"Success","userId":9})"});
  const StatusResult status = UserAPI::status();
  // The status code alone turns the record into "Failure", and the message names the status.
  EXPECT_EQ(status.result, "Failure");
  EXPECT_EQ(status.message, "Http Status failed: 401");
  EXPECT_FALSE(status.inCarPark);
  EXPECT_TRUE(status.lanes.empty());

  const AuthTokenResult token = UserAPI::authToken(std::nullopt, std::nullopt);
  EXPECT_EQ(token.result, "Failure");
  EXPECT_EQ(token.message, "Http Status failed: 401");
  // The auth-token record starts with userId -1 and an empty token, and a failure keeps those
  // starting values.
  EXPECT_EQ(token.userId, -1);
  EXPECT_EQ(token.authenticationToken, "");

  // A reply that does not decode leaves the starting record, marked "Failure".
  server.setDefaultReply({.status = 200, .body = "not json"});
  const AuthTokenResult undecoded = UserAPI::authToken(std::nullopt, std::nullopt);
  EXPECT_EQ(undecoded.result, "Failure");
  // The message is the platform's generic read-failure text, not a parse detail.
  EXPECT_EQ(undecoded.message, "The data couldn\u2019t be read because it isn\u2019t in the correct format.");
  EXPECT_EQ(undecoded.userId, -1);
  const DetailResult detail = UserAPI::detail();
  EXPECT_EQ(detail.result, "Failure");
  // The detail record's homeCarParkId starts empty and stays empty on failure.
  EXPECT_FALSE(detail.homeCarParkId);
}

TEST_F(UserAPITest, StatusReplyDatesAreReadInTheDevicesZone) {
  // With the zone at UTC+9, the wall time of an entryTime without an offset is read as Tokyo time.
  testing::ScopedTimeZone zone("Asia/Tokyo");  // UTC+9
  server.setDefaultReply({.status = 200,
                          .body = R"({"result":"Success","inCarPark":true,"carParkId":12,)"
                                  R"("entryTime":"2021-03-04T05:06:07","entryTimeUTC":"2021-03-04T05:06:07.890+0000",)"
                                  R"("serverTime":null,"lanes":[{"laneId":3,"laneType":5}]})"});
  const StatusResult status = UserAPI::status();
  EXPECT_EQ(status.result, "Success");
  EXPECT_TRUE(status.inCarPark);
  EXPECT_EQ(status.carParkId, 12);
  // Worked example: 1614834367 s minus 9 × 3600 = 32400 s gives the UTC instant.
  EXPECT_EQ(status.entryTime, platform::Date::fromUnixMicros((1614834367LL - 9 * 3600) * 1'000'000));
  // The +0000 offset ignores the zone: the same seconds plus 890 ms make 1614834367890000 µs.
  EXPECT_EQ(status.entryTimeUTC, platform::Date::fromUnixMicros(1614834367890000));
  // A null serverTime decodes to no date and does not fail the reply.
  EXPECT_FALSE(status.serverTime);
  ASSERT_EQ(status.lanes.size(), 1u);
  EXPECT_EQ(status.lanes[0].laneType, 5);

  // A date no format reads fails the whole reply.
  server.setDefaultReply({.status = 200, .body = R"({"result":"Success","entryTime":"2021-03-04"})"});
  CompletionRecorder<StatusResult> recorder;
  UserAPI::status(StatusRequest(), recorder.completion());
  const auto report = recorder.first();
  // The asynchronous form reports the decode error itself, with its description.
  ASSERT_TRUE(report.error);
  EXPECT_EQ(report.error->debugDescription(), "Cannot decode date string 2021-03-04");
  // The blocking form gives back a "Failure" record for the same reply.
  EXPECT_EQ(UserAPI::status().result, "Failure");
}

// An asynchronous login while the system refuses threads (a child process under a lowered
// limit): the call returns, its completion reports an error once a thread can run it, nothing
// reached the service, and the next login after threads are back succeeds. The service and
// the settings are made in the child: the test process forks with one thread only.
TEST(UserAPIThreads, AnAsynchronousLoginWhileThreadsAreRefusedReportsAnErrorAndTheNextOneSucceeds) {
  // The lambda runs in a child process and returns an empty string on success, or text describing
  // the first failed check.
  const auto outcome = velmora::testing::runRefusingThreads([]() -> std::string {
    testing::ConfigReset config;
    LoopbackHttpServer server;
    VelmoraSDKConfig::setServerName(server.baseUrl());
    server.setDefaultReply({.status = 200, .body = R"({"result":"Success","userId":5,"authenticationToken":"t"})"});
    CompletionRecorder<LoginResult> refused;
    CompletionRecorder<LoginResult> later;
    {
      velmora::testing::RefuseThreads refuse;
      UserAPI::login(LoginRequest(), refused.completion());
    }
    // This call comes after the block, once threads are back.
    UserAPI::login(LoginRequest(), later.completion());
    const auto first = refused.first();
    if (!first.error || first.result) return "the login while threads were refused did not report an error";
    const auto next = later.first();
    if (next.error || !next.result || next.result->userId != 5) return "the login after threads were back failed";
    // A count of exactly one shows the refused login never reached the server.
    if (server.requests().size() != 1) return "not only the login after threads were back reached the service";
    return {};
  });
  // The test is skipped when the child could not run, or when the system did not enforce the
  // limit.
  if (!outcome.ran) GTEST_SKIP() << outcome.notRun;
  if (!outcome.enforced) GTEST_SKIP() << "threads cannot be refused here";
  EXPECT_EQ(outcome.failure, "");
}

// The same refusal with no call after it: nothing posts again, so the timer thread, which runs
// from the scheduler's start, asks for the refused threads with back-off, and the completion
// comes once threads are back (within seconds, not never). The SDK runs already (its
// scheduler is made) when the limit bites.
TEST(UserAPIThreads, ALoginRefusedItsThreadsCompletesOnceThreadsAreBackWithNoFurtherCall) {
  const auto outcome = velmora::testing::runRefusingThreads([]() -> std::string {
    testing::ConfigReset config;
    LoopbackHttpServer server;
    VelmoraSDKConfig::setServerName(server.baseUrl());
    server.setDefaultReply({.status = 200, .body = R"({"result":"Success","userId":5,"authenticationToken":"t"})"});
    // This call makes the shared scheduler before the refusal, so it already runs when the limit
    // bites.
    platform::dispatch::Scheduler::shared();
    CompletionRecorder<LoginResult> refused;
    {
      velmora::testing::RefuseThreads refuse;
      UserAPI::login(LoginRequest(), refused.completion());
    }
    // The test waits up to 15 seconds for one report. No further call is made to prompt it.
    if (!refused.waitFor(1, std::chrono::seconds(15))) return "no completion 15 s after threads were back";
    return {};
  });
  if (!outcome.ran) GTEST_SKIP() << outcome.notRun;
  if (!outcome.enforced) GTEST_SKIP() << "threads cannot be refused here";
  EXPECT_EQ(outcome.failure, "");
}

}  // namespace
}  // namespace velmora
