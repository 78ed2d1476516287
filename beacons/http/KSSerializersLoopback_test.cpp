// Requests built by the serializers, sent by the URL session to a loopback server: the
// query and body reach the wire byte for byte as built, and the reply decodes.
#include <gtest/gtest.h>

#include <future>

#include "beacons/http/KSHTTPRequestSerializer.h"
#include "beacons/http/KSHTTPResponseSerializer.h"
#include "platform/core/Json.h"
#include "platform/net/URLSession.h"
#include "testing/LoopbackHttpServer.h"
#include "testing/ScopedNumericLocale.h"

namespace velmora::kestrine {
namespace {

struct Sent {
  std::optional<std::string> data;
  std::optional<platform::net::HTTPURLResponse> response;
  std::optional<platform::Error> error;
};

Sent send(platform::net::URLSession& session, const KSURLRequest& request) {
  auto promise = std::make_shared<std::promise<Sent>>();
  auto future = promise->get_future();
  session
      .dataTask(request.urlRequest,
                [promise](std::optional<std::string> data, std::optional<platform::net::HTTPURLResponse> response,
                          std::optional<platform::Error> error) {
                  promise->set_value({std::move(data), std::move(response), std::move(error)});
                })
      ->resume();
  return future.get();  // every task completes exactly once
}

TEST(KSSerializersLoopback, QueryAndJSONBodyReachTheServerAsBuilt) {
  velmora::testing::LoopbackHttpServer server;
  server.setDefaultReply({.status = 404, .body = R"({"error":"no such beacon","id":null})"});
  auto session = platform::net::URLSession::create();

  KSClientEnvironment env;
  env.preferredLanguages = {"de-DE", "en"};
  env.executableName = "ParkApp";
  env.shortVersion = "3.0";
  KSJSONRequestSerializer serializer(env);
  serializer.setValue("Bearer t0k", "Authorization");

  // Text after "?" that the caller escaped is sent as given; the parameters follow it.
  auto get = serializer.requestWithMethod(
      "GET", server.baseUrl() + "/api/beacons?modifiedAfter=2024-05-01%2012%3A30%3A00%20%2B0000",
      *platform::json::parse(R"({"b": 1, "a": {"y": [1, 2], "x": null}, "q": "caf\u00e9 \ud83d\ude97"})"));
  ASSERT_TRUE(get);
  const Sent reply = send(*session, *get);
  ASSERT_FALSE(reply.error);

  auto post = serializer.requestWithMethod("POST", server.baseUrl() + "/api/visits",
                                           *platform::json::parse(R"({"visits": [{"id": 1}]})"));
  ASSERT_TRUE(post);
  ASSERT_FALSE(send(*session, *post).error);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target,
            "/api/beacons?modifiedAfter=2024-05-01%2012%3A30%3A00%20%2B0000"
            "&a%5Bx%5D&a%5By%5D%5B%5D=1&a%5By%5D%5B%5D=2&b=1&q=caf%C3%A9%20%F0%9F%9A%97");
  EXPECT_EQ(requests[0].header("Accept-Language"), "de-DE;q=1, en;q=0.9");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer t0k");
  EXPECT_EQ(requests[0].body, "");
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].target, "/api/visits");
  EXPECT_EQ(requests[1].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[1].body, R"({"visits":[{"id":1}]})");

  // The 404's JSON body is decoded beside the status error, nulls kept.
  std::optional<platform::Error> error;
  const platform::Value object = KSJSONResponseSerializer().responseObjectForResponse(
      reply.response ? &*reply.response : nullptr, reply.data, &error);
  EXPECT_EQ(object, *platform::json::parse(R"({"error":"no such beacon","id":null})"));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, -1011);
  EXPECT_EQ(error->localizedDescription, "Request failed: not found (404)");
}

// A host that honours LANG runs in a decimal-comma locale: what reaches the server still
// writes every number with a point (a server reads "q=0,9" as a malformed weight and the
// language as refused).
TEST(KSSerializersLoopback, NumbersOnTheWireKeepTheirPointInADecimalCommaLocale) {
  // Set before any thread starts, as a host does at start; put back after they have ended.
  velmora::testing::ScopedNumericLocale german(velmora::testing::kDecimalCommaLocale);
  ASSERT_TRUE(german.decimalComma()) << velmora::testing::kNoDecimalCommaLocale;
  velmora::testing::LoopbackHttpServer server;
  server.setDefaultReply({.status = 200, .body = "{}"});
  auto session = platform::net::URLSession::create();

  KSClientEnvironment env;
  env.preferredLanguages = {"de-DE", "en", "fr", "it", "es", "nl", "pl"};
  env.executableName = "ParkApp";
  env.shortVersion = "3.0";
  env.screenScale = 2.5;
  KSJSONRequestSerializer serializer(env);
  const platform::Value parameters = platform::Value::makeDict({{"lat", 52.520008}, {"accuracy", 1.5}});
  auto get = serializer.requestWithMethod("GET", server.baseUrl() + "/api/sites/nearby", parameters);
  ASSERT_TRUE(get);
  ASSERT_FALSE(send(*session, *get).error);
  auto post = serializer.requestWithMethod("POST", server.baseUrl() + "/api/visits", parameters);
  ASSERT_TRUE(post);
  ASSERT_FALSE(send(*session, *post).error);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.header("Accept-Language"), "de-DE;q=1, en;q=0.9, fr;q=0.8, it;q=0.7, es;q=0.6, nl;q=0.5");
    EXPECT_NE(request.header("User-Agent").value_or("").find("Scale/2.50)"), std::string::npos)
        << request.header("User-Agent").value_or("");
  }
  EXPECT_EQ(requests[0].target, "/api/sites/nearby?accuracy=1.5&lat=52.520008");
  EXPECT_EQ(requests[1].body, R"({"accuracy":1.5,"lat":52.520008})");
}

// A server's binary property list that stores each distinct value once and refers to it
// from every place it appears (twenty references to one `true`), as writers commonly do.
std::string sharedReferencesPlist() {
  std::string objects[] = {
      std::string("\xD2\x01\x02\x03\x04", 5),                 // {1: 3, 2: 4}
      std::string("\x55") + "flags", std::string("\x54") + "gate",  // keys
      std::string("\xAF\x10\x14", 3) + std::string(20, '\x05'),   // twenty references to object 5
      std::string("\x51") + "N", std::string("\x09", 1),            // "N", true
  };
  std::string out = "bplist00";
  std::string table;
  for (const auto& o : objects) {
    table += static_cast<char>(out.size());
    out += o;
  }
  const std::size_t tableOffset = out.size();
  out += table;
  out += std::string(6, '\0') + '\x01' + '\x01';  // one-byte offsets and references
  for (std::uint64_t v : {std::uint64_t{std::size(objects)}, std::uint64_t{0}, std::uint64_t{tableOffset}}) {
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
  }
  return out;
}

TEST(KSSerializersLoopback, ABinaryPropertyListWithSharedReferencesDecodes) {
  velmora::testing::LoopbackHttpServer server;
  server.setDefaultReply({.status = 200, .body = sharedReferencesPlist(),
                          .headers = {{"Content-Type", "application/x-plist"}}});
  auto session = platform::net::URLSession::create();
  KSJSONRequestSerializer serializer{KSClientEnvironment{}};
  auto get = serializer.requestWithMethod("GET", server.baseUrl() + "/api/flags", platform::Value());
  ASSERT_TRUE(get);
  const Sent reply = send(*session, *get);
  ASSERT_FALSE(reply.error);

  std::optional<platform::Error> error;
  const platform::Value object = KSPropertyListResponseSerializer().responseObjectForResponse(
      reply.response ? &*reply.response : nullptr, reply.data, &error);
  EXPECT_FALSE(error) << error->localizedDescription;
  EXPECT_EQ(object, platform::Value::makeDict({{"flags", platform::Value(platform::Array(20, true))}, {"gate", "N"}}));
}

}  // namespace
}  // namespace velmora::kestrine
