/*
 * Drives a KSApiClient against a local beacon cloud fake held by ApiTestWorld: each test starts a
 * call, drains the world's scheduler until an ApiOutcome has seen a callback, then compares the
 * fake's request log (method, raw target, decoded path, query, JSON body, headers) or the outcome
 * with what it expects. Path escaping through KSApiPath and KSApiEscapePathSegment is checked as
 * strings and again on the wire. Other tests cover the session deadline, error enrichment,
 * authorization forms, the task life cycle, and failures from faults, refused connections and
 * refused threads. The deadline is a static setting read when a client is made, so any test that
 * changes it restores it with setDeadlineSeconds(0).
 */
#include "beacons/api/KSApiClient.h"

#include <gtest/gtest.h>

#include "beacons/api/KSApiPath.h"
#include "beacons/http/KSHTTPRequestSerializer.h"
#include "platform/dispatch/VirtualScheduler.h"
#include "platform/net/URLError.h"
#include "testing/ApiTestSupport.h"
#include "testing/ThreadRefusal.h"

namespace velmora::kestrine {
namespace {

using platform::Value;
using velmora::testing::ApiOutcome;
using velmora::testing::ApiTestWorld;
using velmora::testing::BeaconCloudFake;

// Each row fills the template's one "%@" with one value. "/", "?", "#" and "%" in the value are
// percent-encoded, and a non-ASCII character is encoded byte by byte. The sub-delimiters and marks
// in the "apps" row pass unchanged. Text after the template's "?" is copied as written, whether it
// is an existing escape or a second "%@".
TEST(KSApiPath, EscapesEachValueAsOneSegmentAndLeavesTheCallersQueryAlone) {
  struct Row {
    std::string_view pathTemplate;
    std::string_view value;
    std::string expected;
  };
  const Row rows[] = {
      {"beacons/%@", "AB:CD:EF", "beacons/AB:CD:EF"},
      {"beacons/%@", "a/b?c#d", "beacons/a%2Fb%3Fc%23d"},
      {"beacons/%@", "100%", "beacons/100%25"},
      {"teams/%@/sites", "t\xC3\xA9 1", "teams/t%C3%A9%201/sites"},
      {"apps/%@", "!$&'()*+,;=@-._~", "apps/!$&'()*+,;=@-._~"},
      {"beacons/%@?version=latest%20x", "id", "beacons/id?version=latest%20x"},
      {"beacons/%@?q=%@", "id", "beacons/id?q=%@"},
  };
  // The value is streamed into the failure message, so a failing row names its input.
  for (const auto& row : rows) EXPECT_EQ(KSApiPath(row.pathTemplate, {row.value}), row.expected) << row.value;
  // Two placeholders take two values in order, each escaped as its own segment.
  EXPECT_EQ(KSApiPath("teams/%@/sites/%@", {"t/1", "s 2"}), "teams/t%2F1/sites/s%202");
}

// "." and ".." as identifiers would be resolved away with the segment before them: a team
// "." deleting "/api/teams/", a site ".." syncing the app-wide "/api/beacons". Their dots are
// escaped, so each stays the one segment it was put in, as the cloud reads it.
TEST(KSApiPath, DotSegmentsStayTheirOwnSegmentOnTheWire) {
  struct Row {
    std::string_view pathTemplate;
    std::string_view value;
    std::string escaped;
    std::string rawTarget;  // as the cloud receives it
    std::string path;       // as the cloud decodes it
  };
  const Row rows[] = {
      {"teams/%@", ".", "teams/%2E", "/api/teams/%2E", "/api/teams/."},
      {"sites/%@", "..", "sites/%2E%2E", "/api/sites/%2E%2E", "/api/sites/.."},
      {"sites/%@/beacons", "..", "sites/%2E%2E/beacons", "/api/sites/%2E%2E/beacons", "/api/sites/../beacons"},
      {"/apps/%@", "..", "/apps/%2E%2E", "/apps/%2E%2E", "/apps/.."},
      // Dots inside a longer segment name nothing and stay as they are.
      {"sites/%@", "...", "sites/...", "/api/sites/...", "/api/sites/..."},
      {"sites/%@", ".a.", "sites/.a.", "/api/sites/.a.", "/api/sites/.a."},
  };
  // One world serves every row. Clearing the log before each call keeps log[0] the request of that
  // row.
  ApiTestWorld world;
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.pathTemplate) + " " + std::string(row.value));
    const std::string path = KSApiPath(row.pathTemplate, {row.value});
    EXPECT_EQ(path, row.escaped);
    world.cloud.clearLog();
    ApiOutcome outcome;
    // The call passes an empty Value as its parameters, so the logged raw target is the path alone
    // and can be compared whole.
    world.client->dataTaskWithHTTPMethod("DELETE", path, Value(), outcome.success(), outcome.failure())->resume();
    // drainUntil's result is asserted, so a row whose call never completes stops there instead of
    // reading an empty log.
    ASSERT_TRUE(world.drainUntil([&] { return outcome.calls() > 0; }));
    auto log = world.cloud.log();
    ASSERT_EQ(log.size(), 1u);
    // rawTarget is what the fake received and path is its decoded form. For example,
    // "sites/%2E%2E/beacons" below the "/api/" base arrives as "/api/sites/%2E%2E/beacons" and
    // decodes to "/api/sites/../beacons", so the dots were not resolved away.
    EXPECT_EQ(log[0].rawTarget, row.rawTarget);
    EXPECT_EQ(log[0].path, row.path);
  }
}

// The cloud's sessions have a stated deadline instead of the platform's week; a session a
// caller tunes keeps the deadline it was given.
TEST(KSApiClient, SessionsHaveTheCloudsDeadline) {
  // Only the configuration of each client is read and nothing is sent, so the virtual scheduler is
  // enough.
  auto scheduler = std::make_shared<platform::dispatch::VirtualScheduler>();
  // A default configuration leaves the resource time-out at the platform's value, so create puts
  // the deadline in its place.
  EXPECT_EQ(KSApiClient::create("http://127.0.0.1:9/api/", scheduler)->sessionConfiguration().resourceTimeoutSeconds,
            KSApiClient::kDeadlineSeconds);
  // Setting only defaultTimeoutSeconds still leaves the resource time-out at its default, so the
  // deadline applies here too.
  EXPECT_EQ(KSApiClient::create("http://127.0.0.1:9/api/", scheduler, {.defaultTimeoutSeconds = 5})
                ->sessionConfiguration()
                .resourceTimeoutSeconds,
            KSApiClient::kDeadlineSeconds);
  // An explicit resource time-out of 30 is not the default and is kept.
  EXPECT_EQ(KSApiClient::create("http://127.0.0.1:9/api/", scheduler, {.resourceTimeoutSeconds = 30})
                ->sessionConfiguration()
                .resourceTimeoutSeconds,
            30);
  // The setter affects only clients made afterwards, so the next create gets 2.
  KSApiClient::setDeadlineSeconds(2);
  EXPECT_EQ(KSApiClient::create("http://127.0.0.1:9/api/", scheduler)->sessionConfiguration().resourceTimeoutSeconds, 2);
  // Zero is not positive, so it restores kDeadlineSeconds. Without this, every later client in the
  // run would keep the two-second deadline.
  KSApiClient::setDeadlineSeconds(0);
  EXPECT_EQ(KSApiClient::deadlineSeconds(), KSApiClient::kDeadlineSeconds);
}

// A record dripped a byte at a time, each well within the idle time-out, fails with a
// time-out at the deadline; the next call, once the cloud answers normally, succeeds.
TEST(KSApiClient, ADripFedCallFailsAtTheDeadlineAndTheNextOneSucceeds) {
  // The deadline is lowered before ApiTestWorld makes its client, because it is read at create. It
  // is reset right after, so only this world's client has one second.
  KSApiClient::setDeadlineSeconds(1);
  ApiTestWorld world;
  KSApiClient::setDeadlineSeconds(0);
  world.cloud.putRecord("beacons/B1", "beacon", Value::makeDict({{"id", "B1"}, {"name", "Gate"}}));
  // times = 1 limits the trickle to the first GET. At one byte per 500 ms, the reply cannot finish
  // within the one-second deadline.
  world.cloud.setFault("GET", "beacons/B1",
                       BeaconCloudFake::Fault{.times = 1, .trickleBytes = 1,
                                              .trickleInterval = std::chrono::milliseconds(500)});
  ApiOutcome dripped;
  world.client->dataTaskWithHTTPMethod("GET", "beacons/B1", Value(), dripped.success(), dripped.failure())->resume();
  ASSERT_TRUE(world.drainUntil([&] { return dripped.calls() > 0; }));
  ASSERT_EQ(dripped.failures, 1);
  // The whole-call deadline produces kURLErrorTimedOut even though bytes were still arriving.
  EXPECT_EQ(dripped.error->code, platform::net::kURLErrorTimedOut);

  // The second call shows that the timed-out task left the client and session usable.
  ApiOutcome next;
  world.client->dataTaskWithHTTPMethod("GET", "beacons/B1", Value(), next.success(), next.failure())->resume();
  ASSERT_TRUE(world.drainUntil([&] { return next.calls() > 0; }));
  ASSERT_EQ(next.successes, 1);
  EXPECT_EQ(next.object["beacon"]["name"], Value("Gate"));
}

TEST(KSApiClientEnrichment, AddsStatusAndRetryAfterOnlyWhenAResponseCame) {
  // The Retry-After header's text is expected back as text, not parsed into a number.
  platform::net::HTTPURLResponse throttled{.statusCode = 503, .headers = {{"Retry-After", "120"}}};
  // The error already has a status entry of 1 and an unrelated "keep" entry. Enrichment must
  // replace the first with 503 and keep the second.
  platform::Error error("d", -1011, "bad", {{"keep", Value("me")}, {std::string(KSNetworkingTaskResponseStatusCodeKey), 1}});
  auto enriched = KSApiClientEnrichedError(error, throttled);
  EXPECT_EQ(enriched.domain, "d");
  EXPECT_EQ(enriched.code, -1011);
  EXPECT_EQ(enriched.userInfo.at("keep"), Value("me"));
  EXPECT_EQ(enriched.userInfo.at(std::string(KSNetworkingTaskResponseStatusCodeKey)), Value(503));
  EXPECT_EQ(enriched.userInfo.at(std::string(KSNetworkingTaskResponseRetryAfterKey)), Value("120"));

  // With no Retry-After header, the key gets the number 10.0. The user info then holds exactly the
  // two added keys.
  auto plain = KSApiClientEnrichedError(platform::Error("d", 1, "x"), platform::net::HTTPURLResponse{.statusCode = 500});
  EXPECT_EQ(plain.userInfo.size(), 2u);
  EXPECT_EQ(plain.userInfo.at(std::string(KSNetworkingTaskResponseRetryAfterKey)), Value(10.0));

  // Without a response the result equals the input, stale status entry included.
  EXPECT_EQ(KSApiClientEnrichedError(error, std::nullopt), error);
}

// Each row: one call as the SDK makes it, and what the cloud must see.
TEST(KSApiClient, RequestsReachTheCloudWithTheirPathQueryBodyAndThePlatformHeaders) {
  ApiTestWorld world;
  // The headers set once on the client are expected on every row's request below.
  world.client->setAuthorizationHeaderWithAppToken("tok");
  world.client->setValueForHTTPHeaderField("install-1", std::string(KSInstallationIDHeader));
  world.client->setValueForHTTPHeaderField(std::string(KSSDKVersion), std::string(KSSDKVersionHeader));

  struct Row {
    std::string method;
    std::string urlString;
    Value parameters;
    std::string path;
    std::map<std::string, std::string> query;
    Value body;
  };
  // A leading "/" drops the base's "/api" path. The pre-escaped "%3A" is logged decoded as ":".
  // GET parameters arrive as query strings, with the number 12 sent as "12". Only the POST row has
  // parameters to put in a JSON body.
  const Row rows[] = {
      {"GET", "/apps/tok", {}, "/apps/tok", {}, {}},
      {"GET", "/account/verifycredentials", {}, "/account/verifycredentials", {}, {}},
      {"GET", "beacons/AB%3ACD", Value::makeDict({{"version", 12}}), "/api/beacons/AB:CD", {{"version", "12"}}, {}},
      {"GET", "sites/nearby", Value::makeDict({{"latitude", "52.5"}, {"distance", "3219"}}), "/api/sites/nearby",
       {{"latitude", "52.5"}, {"distance", "3219"}}, {}},
      {"POST", "events", Value::makeDict({{"events", Value::makeArray({Value::makeDict({{"a", 1}})})}}), "/api/events",
       {}, Value::makeDict({{"events", Value::makeArray({Value::makeDict({{"a", 1}})})}})},
      {"PUT", "beacons/B1/versions/3/confirm", {}, "/api/beacons/B1/versions/3/confirm", {}, {}},
      {"DELETE", "sites/S1", {}, "/api/sites/S1", {}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.method + " " + row.urlString);
    world.cloud.clearLog();
    ApiOutcome outcome;
    auto task = world.client->dataTaskWithHTTPMethod(row.method, row.urlString, row.parameters, outcome.success(),
                                                     outcome.failure());
    ASSERT_TRUE(task);
    task->resume();
    ASSERT_TRUE(world.drainUntil([&] { return outcome.calls() > 0; }));
    auto log = world.cloud.log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, row.method);
    EXPECT_EQ(log[0].path, row.path);
    EXPECT_EQ(log[0].query, row.query);
    EXPECT_EQ(log[0].json, row.body);
    EXPECT_EQ(log[0].header("X-Api-Version"), "3");
    EXPECT_EQ(log[0].header("Authorization"), "Kestrine dG9r");
    EXPECT_EQ(log[0].header("X-KS-InstallationID"), "install-1");
    EXPECT_EQ(log[0].header("X-KS-SDKVersion"), "2.1.0");
  }
}

// Every route of the cloud fake, as the client writes it: an identifier with a blank and a
// slash stays one segment, a leading "/" leaves the base's path, GET and DELETE parameters
// travel in the query, the others in a JSON body, and the platform headers ride along.
TEST(KSApiClient, EveryCloudRouteIsReachedAsWritten) {
  ApiTestWorld world;
  world.client->setAuthorizationHeaderWithAppToken("tok");
  world.client->setValueForHTTPHeaderField("install-1", std::string(KSInstallationIDHeader));
  world.client->setValueForHTTPHeaderField(std::string(KSSDKVersion), std::string(KSSDKVersionHeader));
  for (const auto& route : BeaconCloudFake::routes()) {
    // Identifiers are numbered by their segment.
    std::string path = route.absolute ? "/" : "";
    std::string expectedPath = route.absolute ? "" : "/api";
    for (std::size_t i = 0; i < route.pattern.size(); ++i) {
      const bool wildcard = route.pattern[i] == "{}";
      // Each identifier holds a blank and a slash, e.g. "id 1/x" for segment 1, so it has to be
      // escaped to stay one segment. The expected path uses it raw because the fake logs decoded
      // paths.
      const std::string id = "id " + std::to_string(i) + "/x";
      if (i > 0) path += "/";
      path += wildcard ? KSApiEscapePathSegment(id) : route.pattern[i];
      expectedPath += "/" + (wildcard ? id : route.pattern[i]);
    }
    SCOPED_TRACE(route.method + " " + path);
    // Only GET and DELETE routes expect the parameters in the query. The blank in "v w" checks
    // that they are encoded and decoded back intact.
    const bool inQuery = route.method == "GET" || route.method == "DELETE";
    world.cloud.clearLog();
    ApiOutcome outcome;
    world.client->dataTaskWithHTTPMethod(route.method, path, Value::makeDict({{"k", "v w"}}), outcome.success(),
                                         outcome.failure())
        ->resume();
    ASSERT_TRUE(world.drainUntil([&] { return outcome.calls() > 0; }));
    auto log = world.cloud.log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, route.method);
    EXPECT_EQ(log[0].path, expectedPath);
    if (inQuery) {
      EXPECT_EQ(log[0].query, (std::map<std::string, std::string>{{"k", "v w"}}));
      // A query verb must send an empty body, not an empty JSON object.
      EXPECT_EQ(log[0].body, "");
    } else {
      EXPECT_TRUE(log[0].query.empty());
      EXPECT_EQ(log[0].json, Value::makeDict({{"k", "v w"}}));
      EXPECT_EQ(log[0].header("Content-Type"), "application/json");
    }
    EXPECT_EQ(log[0].header("X-Api-Version"), "3");
    EXPECT_EQ(log[0].header("Authorization"), "Kestrine dG9r");
    EXPECT_EQ(log[0].header("X-KS-InstallationID"), "install-1");
    EXPECT_EQ(log[0].header("X-KS-SDKVersion"), "2.1.0");
  }
}

TEST(KSApiClient, AuthorizationForms) {
  ApiTestWorld world;
  // Reads the value straight from the request serializer, so no request has to be sent.
  auto header = [&] { return world.client->requestSerializer()->valueForHTTPHeaderField("Authorization"); };
  world.client->setAuthorizationHeaderWithAppToken("tok", "", "");
  EXPECT_EQ(header(), "Kestrine dG9rOjo=");  // "tok::"
  world.client->setAuthorizationHeaderWithAppToken("tok", "me", "pw");
  EXPECT_EQ(header(), "Kestrine dG9rOm1lOnB3");  // "tok:me:pw"
  world.client->clearAuthorizationHeader();
  // After clearing, the serializer has no Authorization header at all, not an empty one.
  EXPECT_EQ(header(), std::nullopt);
}

TEST(KSApiClient, ATaskIsSentOnlyOnceResumedAndCompletesOnTheCompletionQueue) {
  ApiTestWorld world;
  world.cloud.putRecord("beacons/B1", "beacon", Value::makeDict({{"id", "B1"}}));
  ApiOutcome outcome;
  bool onQueue = false;
  auto task = world.client->dataTaskWithHTTPMethod(
      "GET", "beacons/B1", {},
      [&](const KSApiClient::Task& t, const Value& v) {
        // isCurrent is read inside the block, the only place the completion queue can be current
        // for this call.
        onQueue = world.client->completionQueue()->isCurrent();
        outcome.success()(t, v);
      },
      outcome.failure());
  ASSERT_TRUE(task);
  // The factory hands back a suspended task. The drain before resume shows that nothing is sent
  // until resume.
  EXPECT_EQ(task->state(), KSURLSessionTaskStateSuspended);
  world.drain();
  EXPECT_TRUE(world.cloud.log().empty());
  task->resume();
  ASSERT_TRUE(world.drainUntil([&] { return outcome.calls() > 0; }));
  EXPECT_EQ(outcome.successes, 1);
  EXPECT_TRUE(onQueue);
  EXPECT_EQ(outcome.object["beacon"]["id"], Value("B1"));
}

TEST(KSApiClient, ARequestThatCannotBeBuiltFailsLaterWithNoTaskAndSendsNothing) {
  ApiTestWorld world;
  // Covers two build failures: an empty method with a valid path, and GET with an unparseable URL.
  // Both must give the serializer's domain and code -1000.
  for (std::string_view method : {"", "GET"}) {
    ApiOutcome outcome;
    std::string_view url = method.empty() ? "beacons" : "http://[bad";
    auto task = world.client->dataTaskWithHTTPMethod(method, url, {}, outcome.success(), outcome.failure());
    EXPECT_EQ(task, nullptr);
    // The failure block is posted to the completion queue, so it must not have run before the
    // drain.
    EXPECT_EQ(outcome.calls(), 0);  // never inside the call
    world.drain();
    ASSERT_EQ(outcome.failures, 1);
    EXPECT_TRUE(outcome.taskWasNull);
    EXPECT_EQ(outcome.error->domain, KSURLRequestSerializationErrorDomain);
    EXPECT_EQ(outcome.error->code, -1000);
  }
  EXPECT_TRUE(world.cloud.log().empty());
}

TEST(KSApiClient, FailuresCarryTheResponsesStatusAndRetryAfter) {
  ApiTestWorld world(2);
  // An empty "sites" list gives each row's fault a route to override.
  world.cloud.putList("sites", "sites", {});
  using Fault = BeaconCloudFake::Fault;
  struct Row {
    const char* name;
    int faultStatus;
    const char* faultRetryAfter;  // nullptr: no header
    Fault::Kind kind;
    std::optional<std::int64_t> status;
    Value retryAfter;
    std::optional<std::int64_t> code;  // nullopt: any
  };
  // Rows with an HTTP answer expect its status, plus its Retry-After or 10.0 when it has none.
  // Reset, truncation and stall give no response, so they expect no status and an empty
  // Retry-After, and only their URL error code is checked. A 200 whose body cannot be read still
  // fails, with status 200.
  const std::vector<Row> rows = {
      {"503 with Retry-After", 503, "120", Fault::Kind::None, 503, Value("120"), std::nullopt},
      {"500", 500, nullptr, Fault::Kind::None, 500, Value(10.0), std::nullopt},
      {"429 with a date", 429, "Wed, 21 Oct 2026 07:28:00 GMT", Fault::Kind::None, 429,
       Value("Wed, 21 Oct 2026 07:28:00 GMT"), std::nullopt},
      {"reset", 0, nullptr, Fault::Kind::Reset, std::nullopt, Value(), platform::net::kURLErrorNetworkConnectionLost},
      {"truncated", 0, nullptr, Fault::Kind::Truncate, std::nullopt, Value(),
       platform::net::kURLErrorNetworkConnectionLost},
      {"timeout", 0, nullptr, Fault::Kind::Stall, std::nullopt, Value(), platform::net::kURLErrorTimedOut},
      {"HTML on a 200", 0, nullptr, Fault::Kind::WrongContentType, 200, Value(10.0), -1016},
      {"garbage on a 200", 0, nullptr, Fault::Kind::Garbage, 200, Value(10.0), std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Fault fault;
    fault.status = row.faultStatus;
    if (row.faultRetryAfter) fault.retryAfter = row.faultRetryAfter;
    fault.kind = row.kind;
    world.cloud.setFault("GET", "sites", fault);
    ApiOutcome outcome;
    world.client->GET("sites", Value(), outcome.success(), outcome.failure());
    ASSERT_TRUE(world.drainUntil([&] { return outcome.calls() > 0; }));
    // The extra drain lets any second callback arrive, so the counts prove that exactly one block
    // ran.
    world.drain();
    ASSERT_EQ(outcome.failures, 1);
    EXPECT_EQ(outcome.successes, 0);
    EXPECT_EQ(outcome.status(), row.status);
    EXPECT_EQ(outcome.retryAfter(), row.retryAfter);
    if (row.code) {
      EXPECT_EQ(outcome.error->code, *row.code);
    }
  }
}

TEST(KSApiClient, ARefusedConnectionFailsWithoutStatus) {
  ApiTestWorld world;
  std::string base;
  {
    // The fake is destroyed when this block ends, and the test expects a later connection to its
    // base URL to be refused.
    BeaconCloudFake gone;
    base = gone.baseUrl();
  }
  // The new client uses the world's scheduler, so drainUntil drives its call.
  auto client = KSApiClient::create(base, world.scheduler);
  ApiOutcome outcome;
  client->GET("beacons", Value(), outcome.success(), outcome.failure());
  ASSERT_TRUE(world.drainUntil([&] { return outcome.calls() > 0; }));
  ASSERT_EQ(outcome.failures, 1);
  EXPECT_EQ(outcome.error->code, platform::net::kURLErrorCannotConnectToHost);
  // A refused connection gives no response, so no status entry is added.
  EXPECT_EQ(outcome.status(), std::nullopt);
}

// The client is a session manager: the manager's own verbs go through the same task factory,
// so their failures are enriched too, and its tasks show in the manager's snapshot.
TEST(KSApiClient, TheSessionManagersVerbsShareTheEnrichmentAndTheTaskSnapshot) {
  ApiTestWorld world;
  int failures = 0;
  std::optional<platform::Error> error;
  // HEAD is the session manager's own verb and resumes at once, so tasks() counts it before any
  // draining.
  auto task = world.client->HEAD(
      "no/such/route", Value(), [](const KSApiClient::Task&) {},
      [&](const KSApiClient::Task&, const platform::Error& e) {
        ++failures;
        error = e;
      });
  ASSERT_TRUE(task);
  EXPECT_EQ(world.client->tasks().size(), 1u);
  ASSERT_TRUE(world.drainUntil([&] { return failures > 0; }));
  ASSERT_TRUE(error);
  // The fake answers an unknown route with 404. The client's task factory adds that status, with
  // the default 10.0 as Retry-After.
  EXPECT_EQ(error->userInfo.at(std::string(KSNetworkingTaskResponseStatusCodeKey)), Value(404));
  EXPECT_EQ(error->userInfo.at(std::string(KSNetworkingTaskResponseRetryAfterKey)), Value(10.0));
  EXPECT_EQ(world.cloud.log().at(0).header("X-Api-Version"), "3");
  // The task is expected to leave the snapshot only after the remaining queued work has drained.
  world.drain();
  EXPECT_TRUE(world.client->tasks().empty());
}

// A cloud GET while the system refuses threads (a child process under a lowered limit): the
// failure block gets the error, nothing aborts; once threads are back the next GET succeeds.
TEST(KSApiClient, AGetWhileThreadsAreRefusedFailsWithAnErrorAndTheNextOneSucceeds) {
  // The body runs through runRefusingThreads and reports by returning an empty string, or a
  // message naming the step that went wrong, instead of asserting.
  const auto outcome = velmora::testing::runRefusingThreads([]() -> std::string {
    ApiTestWorld world;
    world.cloud.putRecord("beacons/B1", "beacon", Value::makeDict({{"id", "B1"}, {"name", "Gate"}}));
    ApiOutcome refused;
    {
      // Threads are refused only inside this block, so the second GET runs with threads available
      // again.
      velmora::testing::RefuseThreads refuse;
      world.client->dataTaskWithHTTPMethod("GET", "beacons/B1", Value(), refused.success(), refused.failure())
          ->resume();
      if (!world.drainUntil([&] { return refused.calls() > 0; })) return "the refused GET never completed";
    }
    if (refused.failures != 1 || !refused.error) return "the GET while threads were refused did not fail";
    ApiOutcome next;
    world.client->dataTaskWithHTTPMethod("GET", "beacons/B1", Value(), next.success(), next.failure())->resume();
    if (!world.drainUntil([&] { return next.calls() > 0; }) || next.successes != 1) {
      return "the GET after threads were back failed";
    }
    if (next.object["beacon"]["name"] != Value("Gate")) return "the GET after threads were back read the wrong record";
    return {};
  });
  // The test is skipped, not failed, when the child could not run or the thread limit was not
  // enforced here.
  if (!outcome.ran) GTEST_SKIP() << outcome.notRun;
  if (!outcome.enforced) GTEST_SKIP() << "threads cannot be refused here";
  EXPECT_EQ(outcome.failure, "");
}

}  // namespace
}  // namespace velmora::kestrine
