// The installed stand-in parking service as a host's tests use it: the SDK's own calls over
// the loopback interface, against the service as it signs in anybody or checks accounts and
// tokens.
#include "parking/sim/SimParkingService.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "parking/config/VelmoraSDKConfig.h"
#include "parking/service/RequestRunner.h"
#include "parking/user_api/UserAPI.h"
#include "platform/core/Json.h"
#include "testing/ConfigReset.h"

namespace velmora {
namespace {

constexpr std::int64_t kAda = 5001, kBo = 5002;

class SimParkingServiceTest : public ::testing::Test {
 protected:
  SimParkingService::Options accounts(std::optional<double> lifetime = std::nullopt) {
    SimParkingService::Options o;
    o.accounts = {{"ada@example.com", "correct horse", kAda}, {"bo@example.com", "battery staple", kBo}};
    o.tokenLifetimeSeconds = lifetime;
    o.clock = [this] { return now.load(); };
    return o;
  }
  void use(const SimParkingService& service) { VelmoraSDKConfig::setServerName(service.baseUrl()); }

  testing::ConfigReset config;
  // The service's clock, moved by the test.
  std::atomic<double> now{1000};
};

// Without options anybody signs in and any token is good: the demos and the tests written
// against it go on as they were.
TEST_F(SimParkingServiceTest, WithoutOptionsAnybodySignsInAndAnyTokenIsGood) {
  SimParkingService service;
  use(service);
  for (const auto& [email, password] : std::vector<std::pair<std::string, std::string>>{
           {std::string(SimParkingService::kEmail), "whatever"}, {"someone@else.org", ""}}) {
    const LoginResult login = UserAPI::login(email, password);
    EXPECT_EQ(login.result, "Success") << email;
    EXPECT_EQ(login.userId, SimParkingService::kUserId);
    EXPECT_EQ(login.authenticationToken, SimParkingService::kUserToken);
  }
  VelmoraSDKConfig::setUser(77, "not-a-token");
  EXPECT_EQ(UserAPI::status().result, "Success");
  const AuthTokenResult fresh = UserAPI::authToken(std::string("anyone@example.com"), std::nullopt);
  EXPECT_EQ(fresh.result, "Success");
  EXPECT_EQ(fresh.authenticationToken, SimParkingService::kUserToken);
}

TEST_F(SimParkingServiceTest, OnlyAnAccountsAddressWithItsPasswordSignsIn) {
  SimParkingService service(accounts());
  use(service);
  struct Case {
    std::string email, password;
    std::optional<std::int64_t> signsInAs;
  };
  for (const Case& c : std::vector<Case>{{"ada@example.com", "correct horse", kAda},
                                         {"Ada@Example.COM", "correct horse", kAda},
                                         {"bo@example.com", "battery staple", kBo},
                                         {"ada@example.com", "Correct horse", std::nullopt},
                                         {"ada@example.com", "", std::nullopt},
                                         {"ada@example.com", "battery staple", std::nullopt},
                                         {"nobody@example.com", "correct horse", std::nullopt},
                                         {"", "", std::nullopt}}) {
    const LoginResult login = UserAPI::login(c.email, c.password);
    if (c.signsInAs) {
      EXPECT_EQ(login.result, "Success") << c.email << " / " << c.password;
      EXPECT_EQ(login.userId, *c.signsInAs);
      EXPECT_FALSE(login.authenticationToken.empty());
    } else {
      EXPECT_EQ(login.result, "Failure") << c.email << " / " << c.password;
      EXPECT_EQ(login.message, "The e-mail address or password is not right");
      EXPECT_EQ(login.userId, -1);
      EXPECT_EQ(login.authenticationToken, "");
      EXPECT_FALSE(login.emailConfirmed);
    }
  }
  // Each sign-in has a token of its own.
  EXPECT_NE(UserAPI::login("ada@example.com", "correct horse").authenticationToken,
            UserAPI::login("ada@example.com", "correct horse").authenticationToken);

  // Nobody signed in, or somebody else's token: the call is refused.
  EXPECT_EQ(UserAPI::status().message, "Http Status failed: 401");
  const LoginResult bo = UserAPI::login("bo@example.com", "battery staple");
  VelmoraSDKConfig::setUser(kAda, bo.authenticationToken);
  const StatusResult wrongUser = UserAPI::status();
  EXPECT_EQ(wrongUser.result, "Failure");
  EXPECT_EQ(wrongUser.message, "Http Status failed: 401");
  VelmoraSDKConfig::setUser(kBo, bo.authenticationToken);
  EXPECT_EQ(UserAPI::status().result, "Success");
}

// A token runs out: the call gets 401, and the host asks authtoken for a fresh one, hands it
// to setUser and calls again.
TEST_F(SimParkingServiceTest, AnExpiredTokenGets401AndAFreshOneFromAuthTokenCarriesOn) {
  SimParkingService service(accounts(3600));
  use(service);
  const LoginResult login = UserAPI::login("ada@example.com", "correct horse");
  ASSERT_EQ(login.result, "Success");
  VelmoraSDKConfig::setUser(login.userId, login.authenticationToken);
  now = now + 3599;
  EXPECT_EQ(UserAPI::status().result, "Success");
  now = now + 1;
  const StatusResult expired = UserAPI::status();
  EXPECT_EQ(expired.result, "Failure");
  EXPECT_EQ(expired.message, "Http Status failed: 401");

  // By e-mail address, or by user id alone.
  const AuthTokenResult byEmail = UserAPI::authToken(std::string("ada@example.com"), std::nullopt);
  ASSERT_EQ(byEmail.result, "Success") << byEmail.message;
  EXPECT_EQ(byEmail.userId, kAda);
  EXPECT_NE(byEmail.authenticationToken, login.authenticationToken);
  VelmoraSDKConfig::setUser(byEmail.userId, byEmail.authenticationToken);
  EXPECT_EQ(UserAPI::status().result, "Success");
  const AuthTokenResult byId = UserAPI::authToken(std::nullopt, kBo);
  EXPECT_EQ(byId.result, "Success");
  EXPECT_EQ(byId.userId, kBo);

  // The fresh token runs out in its turn; the old one stays out.
  now = now + 3600;
  EXPECT_EQ(UserAPI::status().message, "Http Status failed: 401");
  VelmoraSDKConfig::setUser(kAda, login.authenticationToken);
  EXPECT_EQ(UserAPI::status().message, "Http Status failed: 401");

  for (const AuthTokenResult& refused : {UserAPI::authToken(std::string("nobody@example.com"), std::nullopt),
                                         UserAPI::authToken(std::nullopt, 999), UserAPI::authToken(std::nullopt, std::nullopt)}) {
    EXPECT_EQ(refused.result, "Failure");
    EXPECT_EQ(refused.message, "No account has that e-mail address or user id");
    EXPECT_EQ(refused.userId, -1);
  }
  EXPECT_EQ(service.count("/v4.0/user/authtoken"), 5u);
}

std::string canonical(const std::string& json) {
  auto value = platform::json::parse(json);
  return value ? platform::json::write(*value).value_or("") : "not JSON: " + json;
}

// The refusals the wire page shows are the stand-in's, body for body.
TEST_F(SimParkingServiceTest, TheWirePageShowsTheRefusalsAsTheyAre) {
  std::ifstream in(VELMORA_WIRE_DOC);
  std::stringstream text;
  text << in.rdbuf();
  const std::string page = text.str();
  const auto block = [&](const std::string& heading) {
    const auto at = page.find(heading);
    if (at == std::string::npos) return std::string("no '" + heading + "' on the page");
    const auto open = page.find("```json\n", at) + 8;
    return page.substr(open, page.find("```", open) - open);
  };
  SimParkingService service(accounts(3600), SimParkingService::Listen::None);
  const auto body = [](std::initializer_list<std::pair<const std::string, platform::Value>> fields) {
    return *platform::json::write(platform::Value::makeDict(fields));
  };
  const auto wrongPassword = service.answer("/v4.0/user/login", body({{"email", "ada@example.com"}, {"password", "x"}}));
  EXPECT_EQ(wrongPassword.status, 200);
  EXPECT_EQ(canonical(wrongPassword.body), canonical(block("A wrong e-mail address or password")));
  const auto noAccount = service.answer("/v4.0/user/authtoken", body({{"email", "nobody@example.com"}}));
  EXPECT_EQ(canonical(noAccount.body), canonical(block("An authtoken for no account")));
  const auto unknown = service.answer("/v4.0/user/status", body({{"userId", kAda}, {"userToken", "forged"}}));
  EXPECT_EQ(unknown.status, 401);
  EXPECT_EQ(canonical(unknown.body), canonical(block("A token the service did not issue")));
  const std::string token = *platform::json::parse(service.answer("/v4.0/user/login",
                                                                  body({{"email", "ada@example.com"},
                                                                        {"password", "correct horse"}}))
                                                       .body)
                                 ->operator[]("authenticationToken")
                                 .string();
  now = now + 3600;
  const auto expired = service.answer("/v4.0/user/status", body({{"userId", kAda}, {"userToken", token}}));
  EXPECT_EQ(expired.status, 401);
  EXPECT_EQ(canonical(expired.body), canonical(block("An expired token")));
}

std::string jsonBody(std::initializer_list<std::pair<const std::string, platform::Value>> fields) {
  return *platform::json::write(platform::Value::makeDict(fields));
}

std::string signIn(SimParkingService& service, const std::string& email, const std::string& password) {
  const auto reply = service.answer("/v4.0/user/login", jsonBody({{"email", email}, {"password", password}}));
  const auto parsed = platform::json::parse(reply.body);
  const std::string* token = parsed ? (*parsed)["authenticationToken"].string() : nullptr;
  return token ? *token : "";
}

// A kiosk signing a user in every ten seconds for a day, with tokens good for a minute: the
// service holds the tokens of the last minute, not of the day; the newest still answers, one
// that expired is refused.
TEST_F(SimParkingServiceTest, ExpiredTokensAreLetGoOf) {
  SimParkingService service(accounts(60), SimParkingService::Listen::None);
  std::string first, last;
  for (int i = 0; i < 8640; ++i) {
    now = now + 10;
    last = signIn(service, "ada@example.com", "correct horse");
    if (i == 0) first = last;
    ASSERT_LE(service.tokensHeld(), 7u) << "after " << i + 1 << " sign-ins";
  }
  EXPECT_EQ(service.answer("/v4.0/user/status", jsonBody({{"userId", kAda}, {"userToken", last}})).status, 200);
  EXPECT_EQ(service.answer("/v4.0/user/status", jsonBody({{"userId", kAda}, {"userToken", first}})).status, 401);
  // Expiring while held: told so by name, then let go of.
  now = now + 60;
  const auto expired = service.answer("/v4.0/user/status", jsonBody({{"userId", kAda}, {"userToken", last}}));
  EXPECT_EQ(expired.status, 401);
  EXPECT_NE(expired.body.find("expired"), std::string::npos) << expired.body;
  EXPECT_EQ(service.tokensHeld(), 0u);
}

// Each user's parking status is their own: Ada entering puts Ada in the car park, not Bo;
// Ada's exit leaves Bo's entry standing.
TEST_F(SimParkingServiceTest, EachUserHasAParkingStatusOfTheirOwn) {
  SimParkingService service(accounts(), SimParkingService::Listen::None);
  const std::string ada = signIn(service, "ada@example.com", "correct horse");
  const std::string bo = signIn(service, "bo@example.com", "battery staple");
  const auto inCarPark = [&](std::int64_t user, const std::string& token) {
    const auto reply = service.answer("/v4.0/user/status", jsonBody({{"userId", user}, {"userToken", token}}));
    EXPECT_EQ(reply.status, 200);
    const auto parsed = platform::json::parse(reply.body);
    return parsed && (*parsed)["inCarPark"].toBool().value_or(false);
  };
  const auto call = [&](const char* path, std::int64_t user, const std::string& token) {
    EXPECT_EQ(service.answer(path, jsonBody({{"userId", user}, {"userToken", token}, {"laneId", 101}})).status, 200);
  };
  call("/v4.0/carpark/enter", kAda, ada);
  EXPECT_TRUE(inCarPark(kAda, ada));
  EXPECT_FALSE(inCarPark(kBo, bo)) << "Bo was told Ada's status";
  EXPECT_FALSE(service.inCarPark(kBo));
  EXPECT_EQ(service.statusCarParkId(kAda), SimParkingService::kCarParkId);
  call("/v4.0/carpark/enter", kBo, bo);
  call("/v4.0/carpark/exit", kAda, ada);
  EXPECT_FALSE(inCarPark(kAda, ada));
  EXPECT_TRUE(inCarPark(kBo, bo));
  EXPECT_FALSE(service.inCarPark()) << "the user of the last parking call";
  EXPECT_TRUE(service.inCarPark(kBo));
}

[[noreturn]] void lastDescriptorChild() {
  const auto require = [](bool holds, const char* what) {
    if (holds) return;
    std::fprintf(stderr, "failed: %s\n", what);
    std::_Exit(1);
  };
  testing::ConfigReset config;
  SimParkingService service;
  VelmoraSDKConfig::setServerName(service.baseUrl());
  // Unanswered, a call would end at its time-out with a failure.
  runner::setRequestTimeoutSeconds(5);
  require(UserAPI::login(std::string(SimParkingService::kEmail), "pw").result == "Success", "a first call");

  rlimit saved{};
  getrlimit(RLIMIT_NOFILE, &saved);
  const int probe = ::dup(0);
  ::close(probe);
  rlimit one = saved;
  one.rlim_cur = static_cast<rlim_t>(probe) + 1;  // one descriptor left: the call's socket
  require(setrlimit(RLIMIT_NOFILE, &one) == 0, "limited");
  const LoginResult login = UserAPI::login(std::string(SimParkingService::kEmail), "pw");
  setrlimit(RLIMIT_NOFILE, &saved);
  if (login.result != "Success") std::fprintf(stderr, "the call said: %s\n", login.message.c_str());
  require(login.result == "Success", "the call that took the last descriptor was answered");
  require(UserAPI::login(std::string(SimParkingService::kEmail), "pw").result == "Success", "and the next");
  std::_Exit(0);
}

// A call that comes when the process has no descriptor left for the service to take it on
// is still taken and answered (the service keeps one in reserve), instead of being left
// unanswered while the service spins on a failing accept.
TEST(SimParkingServiceDeathTest, ACallThatTakesTheLastDescriptorIsStillAnswered) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(lastDescriptorChild(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velmora
