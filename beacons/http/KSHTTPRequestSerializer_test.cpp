#include "beacons/http/KSHTTPRequestSerializer.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <vector>

#include "beacons/http/KSQueryStringPair.h"
#include "platform/core/Json.h"
#include "platform/core/Log.h"
#include "platform/defaults/BinaryPropertyList.h"
#include "testing/ScopedNumericLocale.h"

namespace velmora::kestrine {
namespace {

using platform::Value;

KSClientEnvironment environment(std::vector<std::string> languages = {"en"}) {
  KSClientEnvironment env;
  env.preferredLanguages = std::move(languages);
  env.executableName = "ParkApp";
  env.shortVersion = "2.1";
  env.deviceModel = "x86_64";
  env.systemVersion = "6.1";
  env.screenScale = 2.0;
  return env;
}

Value parse(const char* json) { return *platform::json::parse(json); }

TEST(KSQueryString, GoldenQueryFlattensSortedWithBracketsAndBareNullKeys) {
  EXPECT_EQ(KSQueryStringFromParameters(parse(R"({"b": 1, "a": {"y": [1, 2], "x": null}})")),
            "a%5Bx%5D&a%5By%5D%5B%5D=1&a%5By%5D%5B%5D=2&b=1");
  EXPECT_EQ(KSQueryStringFromParameters(parse(R"({"tags": ["x", "y"]})")), "tags%5B%5D=x&tags%5B%5D=y");
  // Sorting is by bytes: upper case before lower case, "B" < "a" < "aa".
  EXPECT_EQ(KSQueryStringFromParameters(parse(R"({"aa": 3, "a": 2, "B": 1})")), "B=1&a=2&aa=3");
  EXPECT_EQ(KSQueryStringFromParameters(parse(R"({})")), "");
}

TEST(KSQueryString, EscapesEverythingButUnreservedSlashAndQuestionMark) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"", ""},
      {"AZaz09-._~/?", "AZaz09-._~/?"},
      {"a b", "a%20b"},
      {":#[]@", "%3A%23%5B%5D%40"},
      {"!$&'()*+,;=", "%21%24%26%27%28%29%2A%2B%2C%3B%3D"},
      {"%", "%25"},
      {"caf\xC3\xA9", "caf%C3%A9"},                      // é
      {"\xF0\x9F\x9A\x97", "%F0%9F%9A%97"},              // an emoji (four UTF-8 bytes)
      {"e\xCC\x81", "e%CC%81"},                          // e + combining acute stays whole
  };
  for (const Case& c : cases) EXPECT_EQ(KSPercentEscapedStringFromString(c.in), c.out) << c.in;

  // Longer than one escaping batch of the original algorithm: emoji across every boundary.
  std::string long_;
  std::string expected;
  for (int i = 0; i < 40; ++i) {
    long_ += "ab\xF0\x9F\x9A\x97";
    expected += "ab%F0%9F%9A%97";
  }
  EXPECT_EQ(KSPercentEscapedStringFromString(long_), expected);
}

TEST(KSQueryString, ValuesReadTheSameInEveryLocale) {
  velmora::testing::ScopedNumericLocale german(velmora::testing::kDecimalCommaLocale);
  ASSERT_TRUE(german.decimalComma()) << velmora::testing::kNoDecimalCommaLocale;
  platform::Dict d;
  d.emplace("lat", 52.520008);
  d.emplace("lon", -0.5);
  d.emplace("on", true);
  d.emplace("at", platform::Date::fromUnixSeconds(1714566600));  // 2024-05-01 12:30:00 UTC
  d.emplace("n", std::int64_t{-3});
  d.emplace("bytes", platform::Bytes{1, 2, 3, 4, 0xab});
  EXPECT_EQ(KSQueryStringFromParameters(Value(d)),
            "at=2024-05-01%2012%3A30%3A00%20%2B0000&bytes=%3C01020304%20ab%3E&lat=52.520008&lon=-0.5&n=-3&on=1");
}

TEST(KSHTTPRequestSerializer, AcceptLanguageAndUserAgent) {
  struct Case {
    std::vector<std::string> languages;
    std::string header;
  };
  const Case cases[] = {
      {{}, ""},
      {{"en"}, "en;q=1"},
      {{"de-DE", "en"}, "de-DE;q=1, en;q=0.9"},
      {{"a", "b", "c", "d", "e", "f", "g", "h"}, "a;q=1, b;q=0.9, c;q=0.8, d;q=0.7, e;q=0.6, f;q=0.5"},
  };
  for (const Case& c : cases) {
    KSHTTPRequestSerializer s(environment(c.languages));
    EXPECT_EQ(s.valueForHTTPHeaderField("Accept-Language"), c.header);
  }
  KSHTTPRequestSerializer plain(environment());
  EXPECT_EQ(plain.valueForHTTPHeaderField("User-Agent"), "ParkApp/2.1 (x86_64; iOS 6.1; Scale/2.00)");

  // Fallbacks to the bundle identifier and version; non-ASCII text is transliterated and
  // what has no Latin form is dropped.
  auto env = environment();
  env.executableName = "";
  env.bundleIdentifier = "Caf\xC3\xA9\xF0\x9F\x9A\x97";
  env.shortVersion = "";
  env.bundleVersion = "7";
  KSHTTPRequestSerializer accented(env);
  EXPECT_EQ(accented.valueForHTTPHeaderField("User-Agent"), "Cafe/7 (x86_64; iOS 6.1; Scale/2.00)");
}

TEST(KSHTTPRequestSerializer, ParametersGoIntoTheURLForURIMethodsAndTheBodyOtherwise) {
  struct Case {
    const char* name;
    const char* method;
    const char* url;
    Value parameters;
    const char* expectedURL;
    const char* expectedBody;
    std::optional<std::string> contentType;
  };
  const Value ab = parse(R"({"a": "x y", "b": 2})");
  const Value empty = parse("{}");
  const Case cases[] = {
      {"GET none", "GET", "http://h/p", Value(), "http://h/p", "", std::nullopt},
      {"GET empty", "GET", "http://h/p", empty, "http://h/p?", "", std::nullopt},
      {"GET empty with query", "GET", "http://h/p?q=1", empty, "http://h/p?q=1&", "", std::nullopt},
      {"GET", "GET", "http://h/p", ab, "http://h/p?a=x%20y&b=2", "", std::nullopt},
      {"GET with query", "GET", "http://h/p?q=%20", ab, "http://h/p?q=%20&a=x%20y&b=2", "", std::nullopt},
      {"GET with fragment", "GET", "http://h/p#top", ab, "http://h/p?a=x%20y&b=2#top", "", std::nullopt},
      {"HEAD", "HEAD", "http://h/p", ab, "http://h/p?a=x%20y&b=2", "", std::nullopt},
      {"lower-case delete", "delete", "http://h/p", ab, "http://h/p?a=x%20y&b=2", "", std::nullopt},
      {"POST form", "POST", "http://h/p", ab, "http://h/p", "a=x%20y&b=2", "application/x-www-form-urlencoded"},
      {"POST none", "POST", "http://h/p", Value(), "http://h/p", "", "application/x-www-form-urlencoded"},
      {"PUT", "PUT", "http://h/p", ab, "http://h/p", "a=x%20y&b=2", "application/x-www-form-urlencoded"},
  };
  KSHTTPRequestSerializer s(environment());
  for (const Case& c : cases) {
    platform::Error error;
    auto request = s.requestWithMethod(c.method, c.url, c.parameters, &error);
    ASSERT_TRUE(request) << c.name;
    EXPECT_EQ(request->url(), c.expectedURL) << c.name;
    EXPECT_EQ(request->HTTPMethod(), c.method) << c.name;
    EXPECT_EQ(request->HTTPBody(), c.expectedBody) << c.name;
    EXPECT_EQ(request->valueForHTTPHeaderField("Content-Type"), c.contentType) << c.name;
    EXPECT_EQ(request->valueForHTTPHeaderField("Accept-Language"), "en;q=1") << c.name;
  }
}

TEST(KSHTTPRequestSerializer, JSONAndPropertyListBodies) {
  const Value params = parse(R"({"name": "caf\u00e9", "ids": [1, 2], "none": null})");
  KSJSONRequestSerializer json(environment());
  auto post = json.requestWithMethod("POST", "http://h/p", params);
  ASSERT_TRUE(post);
  EXPECT_EQ(post->HTTPBody(), R"({"ids":[1,2],"name":"café","none":null})");
  EXPECT_EQ(post->valueForHTTPHeaderField("Content-Type"), "application/json");

  auto bare = json.requestWithMethod("POST", "http://h/p", Value());
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->HTTPBody(), "");
  EXPECT_EQ(bare->valueForHTTPHeaderField("Content-Type"), std::nullopt);

  auto get = json.requestWithMethod("GET", "http://h/p", parse(R"({"q": "a&b"})"));
  ASSERT_TRUE(get);
  EXPECT_EQ(get->url(), "http://h/p?q=a%26b");
  EXPECT_EQ(get->HTTPBody(), "");

  // A value JSON cannot carry: the request comes back without body, with the error.
  platform::Error error;
  auto bad = json.requestWithMethod("POST", "http://h/p", Value(std::numeric_limits<double>::quiet_NaN()), &error);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->HTTPBody(), "");
  EXPECT_EQ(error.domain, platform::coding::kDomain);

  using Plist = platform::defaults::BinaryPropertyList;
  const Value plistParams = parse(R"({"name": "caf\u00e9", "ids": [1, 2]})");
  for (auto format : {Plist::Format::Xml, Plist::Format::Binary}) {
    auto plist = KSPropertyListRequestSerializer::serializerWithFormat(static_cast<std::uint64_t>(format), 0, environment());
    auto request = plist->requestWithMethod("PUT", "http://h/p", plistParams);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->valueForHTTPHeaderField("Content-Type"), "application/x-plist");
    EXPECT_EQ(request->HTTPBody().starts_with("bplist00"), format == Plist::Format::Binary);
    auto back = Plist::decodeValue(request->HTTPBody().data(), request->HTTPBody().size());
    EXPECT_EQ(back, plistParams);
  }
  // Null has no property-list form.
  platform::Error plistError;
  auto refused = KSPropertyListRequestSerializer::serializer(environment())
                     ->requestWithMethod("POST", "http://h/p", params, &plistError);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->HTTPBody(), "");
  EXPECT_EQ(plistError.domain, platform::coding::kDomain);
}

TEST(KSHTTPRequestSerializer, HeadersOfTheRequestWinAndDefaultHeadersAreEditable) {
  auto s = KSJSONRequestSerializer::serializer(environment());
  s->setValue("abc", "X-KS-InstallationID");
  s->setAuthorizationHeaderFieldWithUsername("user", "pässword");
  EXPECT_EQ(s->valueForHTTPHeaderField("authorization"), "Basic dXNlcjpww6Rzc3dvcmQ=");
  s->setValue("Bearer t", "Authorization");  // replaces in place, whatever the case
  EXPECT_EQ(s->valueForHTTPHeaderField("Authorization"), "Bearer t");

  KSURLRequest own;
  own.urlRequest.url = "http://h/p";
  own.urlRequest.method = "POST";
  own.setValue("text/plain", "content-type");
  own.setValue("mine", "x-ks-installationid");
  auto request = s->requestBySerializingRequest(own, parse(R"({"a": 1})"));
  ASSERT_TRUE(request);
  EXPECT_EQ(request->valueForHTTPHeaderField("Content-Type"), "text/plain");
  EXPECT_EQ(request->valueForHTTPHeaderField("X-KS-InstallationID"), "mine");
  EXPECT_EQ(request->valueForHTTPHeaderField("Authorization"), "Bearer t");

  s->clearAuthorizationHeader();
  s->setValue(std::nullopt, "X-KS-InstallationID");
  auto later = s->requestWithMethod("GET", "http://h/p", Value());
  ASSERT_TRUE(later);
  EXPECT_EQ(later->valueForHTTPHeaderField("Authorization"), std::nullopt);
  EXPECT_EQ(later->valueForHTTPHeaderField("X-KS-InstallationID"), std::nullopt);
  EXPECT_EQ(s->HTTPRequestHeaders().size(), 2u);  // Accept-Language, User-Agent
}

TEST(KSHTTPRequestSerializer, OnlyPropertiesThatWereSetReachTheRequest) {
  KSHTTPRequestSerializer s(environment());
  auto untouched = s.requestWithMethod("GET", "http://h/p", Value());
  ASSERT_TRUE(untouched);
  EXPECT_EQ(untouched->urlRequest.timeoutSeconds, platform::net::URLRequest{}.timeoutSeconds);
  EXPECT_FALSE(untouched->allowsCellularAccess);
  EXPECT_FALSE(untouched->cachePolicy);

  s.setTimeoutInterval(0);  // even the default value marks it set
  s.setAllowsCellularAccess(false);
  s.setCachePolicy(1);
  EXPECT_EQ(s.mutableObservedChangedKeyPaths(),
            (std::set<std::string>{"allowsCellularAccess", "cachePolicy", "timeoutInterval"}));
  auto set = s.requestWithMethod("GET", "http://h/p", Value());
  ASSERT_TRUE(set);
  EXPECT_EQ(set->urlRequest.timeoutSeconds, 0);
  EXPECT_EQ(set->allowsCellularAccess, false);
  EXPECT_EQ(set->cachePolicy, 1u);
  EXPECT_FALSE(set->HTTPShouldHandleCookies);
}

TEST(KSHTTPRequestSerializer, InvalidArgumentsAndQueryBlockFailuresFailTheBuild) {
  KSHTTPRequestSerializer s(environment());
  struct Case {
    const char* method;
    const char* url;
    const char* condition;
  };
  const Case cases[] = {
      {"", "http://h/p", "method"},
      {"GET", "", "URLString"},
      {"GET", "not a url", "url"},
      {"GET", "/relative/path", "url"},
      {"GET", "http://h/a b", "url"},
  };
  for (const Case& c : cases) {
    platform::LogCapture capture;
    platform::Error error;
    EXPECT_FALSE(s.requestWithMethod(c.method, c.url, Value(), &error)) << c.url;
    EXPECT_EQ(error.domain, KSURLRequestSerializationErrorDomain);
    EXPECT_EQ(error.code, -1000);
    EXPECT_EQ(capture.count(std::string("Invalid parameter not satisfying: ") + c.condition), 1u) << c.url;
  }

  s.setQueryStringSerializationWithBlock(
      [](const KSURLRequest&, const Value&, std::optional<platform::Error>& error) -> std::string {
        error = platform::Error("test", 7, "no");
        return "ignored";
      });
  platform::Error error;
  EXPECT_FALSE(s.requestWithMethod("GET", "http://h/p", parse(R"({"a": 1})"), &error));
  EXPECT_EQ(error, platform::Error("test", 7, "no"));
  // Without parameters the block is not asked.
  EXPECT_TRUE(s.requestWithMethod("GET", "http://h/p", Value(), &error));

  s.setQueryStringSerializationWithBlock(
      [](const KSURLRequest&, const Value&, std::optional<platform::Error>&) { return std::string("custom=1"); });
  EXPECT_EQ(s.requestWithMethod("GET", "http://h/p", parse(R"({"a": 1})"))->url(), "http://h/p?custom=1");
  // A style other than 0 has no encoder: no query at all; style 0 clears the block.
  s.setQueryStringSerializationWithStyle(1);
  EXPECT_EQ(s.requestWithMethod("GET", "http://h/p", parse(R"({"a": 1})"))->url(), "http://h/p");
  s.setQueryStringSerializationWithStyle(0);
  EXPECT_EQ(s.requestWithMethod("GET", "http://h/p", parse(R"({"a": 1})"))->url(), "http://h/p?a=1");
}

TEST(KSHTTPRequestSerializer, CopyAndArchiveKeepHeadersAndOptionsButNotProperties) {
  auto s = KSJSONRequestSerializer::serializerWithWritingOptions(1, environment());
  s->setValue("t", "Authorization");
  s->setTimeoutInterval(5);
  s->setHTTPMethodsEncodingParametersInURI({"GET"});
  auto copy = s->copy();
  ASSERT_TRUE(dynamic_cast<KSJSONRequestSerializer*>(copy.get()));
  EXPECT_EQ(static_cast<KSJSONRequestSerializer&>(*copy).writingOptions(), 1u);
  EXPECT_EQ(copy->valueForHTTPHeaderField("Authorization"), "t");
  EXPECT_TRUE(copy->mutableObservedChangedKeyPaths().empty());
  EXPECT_EQ(copy->HTTPMethodsEncodingParametersInURI(), (std::set<std::string>{"GET", "HEAD", "DELETE"}));

  KSPropertyListRequestSerializer plist(environment());
  plist.setFormat(200);
  plist.setValue("v", "X-A");
  plist.setQueryStringSerializationWithStyle(3);
  KSPropertyListRequestSerializer restored(environment());
  restored.unarchive(plist.archive());
  EXPECT_EQ(restored.format(), 200u);
  EXPECT_EQ(restored.valueForHTTPHeaderField("X-A"), "v");
  EXPECT_EQ(restored.queryStringSerializationStyle(), 3u);
}

}  // namespace
}  // namespace velmora::kestrine
