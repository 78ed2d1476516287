// Keeps docs/parking-wire.md true: every example body on that page is decoded by the record
// it names and written back by the same record's encoder. A request example must be exactly
// what the encoder writes; a reply example must decode with the call's date rule and name
// every key the record has, and none it does not.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "parking/carpark_api/BeaconPayloadRequest.h"
#include "parking/carpark_api/BeaconPayloadResult.h"
#include "parking/carpark_api/CarParkAPI.h"
#include "parking/carpark_api/DetailsRequest.h"
#include "parking/carpark_api/DetailsResult.h"
#include "parking/carpark_api/EnterRequest.h"
#include "parking/carpark_api/EnterResult.h"
#include "parking/carpark_api/ExitRequest.h"
#include "parking/carpark_api/ExitResult.h"
#include "parking/carpark_api/NoticeRequest.h"
#include "parking/carpark_api/NoticeResult.h"
#include "parking/service/ClientInfoBlock.h"
#include "parking/service/DateDecoding.h"
#include "parking/service/RecordCodec.h"
#include "parking/user_api/AuthTokenRequest.h"
#include "parking/user_api/AuthTokenResult.h"
#include "parking/user_api/CreateUserRequest.h"
#include "parking/user_api/CreateUserResult.h"
#include "parking/user_api/DetailRequest.h"
#include "parking/user_api/DetailResult.h"
#include "parking/user_api/LoginRequest.h"
#include "parking/user_api/LoginResult.h"
#include "parking/user_api/StatusRequest.h"
#include "parking/user_api/StatusResult.h"
#include "parking/user_api/UpdateRequest.h"
#include "parking/user_api/UpdateResult.h"
#include "parking/user_api/UserRequest.h"
#include "parking/user_api/UserResult.h"
#include "testing/ScopedTimeZone.h"

namespace velmora {
namespace {

// One example from the page: the record name in its marker, the JSON text between the fences with
// each line's newline kept, and the marker's line number for failure messages.
struct Example {
  std::string record;
  std::string json;
  int line = 0;
};

// A missing or unreadable file gives an empty string, which the first test reports together with
// the path VELMORA_WIRE_DOC names.
std::string readPage() {
  std::ifstream in(VELMORA_WIRE_DOC);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Each example is a "<!-- wire: Record -->" line followed by a ```json block.
std::vector<Example> examples(const std::string& page) {
  // Lines that are not markers are skipped. After a marker, the very next line must open the
  // fence; every line up to the closing fence, or to the end of the page, becomes the body.
  std::vector<Example> out;
  std::istringstream in(page);
  std::string line;
  int number = 0;
  const std::regex marker(R"(^<!-- wire: (\w+) -->$)");
  std::smatch m;
  while (std::getline(in, line)) {
    ++number;
    if (!std::regex_match(line, m, marker)) continue;
    // `line` holds the marker's own line number, so a failure message points at the marker rather
    // than at the block.
    Example example{m[1].str(), {}, number};
    std::getline(in, line);
    ++number;
    EXPECT_EQ(line, "```json") << "line " << number << ": the example's block must follow its marker";
    while (std::getline(in, line) && line != "```") {
      ++number;
      example.json += line + "\n";
    }
    // Counts the closing fence, so `number` stays equal to the line last read.
    ++number;
    out.push_back(std::move(example));
  }
  return out;
}

// The 17 keys every request but the auth-token one starts with, as the page's first example
// shows them; "...," in a later request stands for them.
const char* const kBlockPlaceholder = "  ...,\n";

std::string withBlock(std::string json, const std::string& block) {
  // A body without the placeholder is returned as it is. The page's first example gets this path,
  // because it is the block itself.
  const auto at = json.find(kBlockPlaceholder);
  if (at == std::string::npos) return json;
  // The block's members without its braces, then a comma.
  auto open = block.find('{');
  auto close = block.rfind('}');
  std::string members = block.substr(open + 1, close - open - 1);
  while (!members.empty() && (members.back() == '\n' || members.back() == ' ')) members.pop_back();
  // `substr(1)` drops the newline that follows the block's opening brace. The members keep their
  // two-space indent, so they stand where the placeholder stood, and the added comma joins them to
  // the request's own keys.
  json.replace(at, std::string(kBlockPlaceholder).size(), members.substr(1) + ",\n");
  return json;
}

// Every key path of a JSON value ("lanes[].laneBeacons[].beaconId"), with the JSON kind
// found there.
void keyPaths(const platform::Value& v, const std::string& path, std::map<std::string, std::string>& out) {
  // Arrays add "[]" rather than an index, so every element's keys merge under one path. An array
  // of scalars adds only the array's own entry, since a scalar child records nothing.
  if (const auto* dict = v.dict()) {
    for (const auto& [k, child] : *dict) {
      const std::string p = path.empty() ? k : path + "." + k;
      // Numbers, booleans and null all count as "scalar". A key whose example value is null
      // therefore matches an encoder that writes a number there.
      out[p] = child.dict() ? "object" : child.array() ? "array" : child.string() ? "string" : "scalar";
      keyPaths(child, p, out);
    }
  } else if (const auto* array = v.array()) {
    for (const auto& child : *array) keyPaths(child, path + "[]", out);
  }
}

using Check = std::function<void(const std::string& json)>;

template <class R>
Check request() {
  // The page's JSON is parsed into a value, decoded as R and encoded again. The test passes only
  // if the re-encoded value equals the parsed example whole, values included.
  return [](const std::string& json) {
    platform::Error error;
    auto example = parseRecordText(json, &error);
    ASSERT_TRUE(example) << error.debugDescription();
    auto decoded = decodeRecord<R>(*example, &error);
    ASSERT_TRUE(decoded) << error.debugDescription();
    auto written = encodeRecord(*decoded, &error);
    ASSERT_TRUE(written) << error.debugDescription();
    EXPECT_EQ(*written, *example) << "the encoder writes " << *writeRecordText(*written, nullptr);
  };
}

template <class R>
Check reply(const DateRule* dates, std::set<std::string> dateKeys = {}) {
  // Replies are decoded from the raw text with the call's date rule, where `nullptr` means none.
  // Only key paths and their kinds are compared, never values.
  return [dates, dateKeys](const std::string& json) {
    platform::Error error;
    auto example = parseRecordText(json, &error);
    ASSERT_TRUE(example) << error.debugDescription();
    auto decoded = decodeRecordJSON<R>(json, &error, dates);
    ASSERT_TRUE(decoded) << error.debugDescription();
    auto written = encodeRecord(*decoded, &error);
    ASSERT_TRUE(written) << error.debugDescription();
    std::map<std::string, std::string> shown, kept;
    keyPaths(*example, "", shown);
    keyPaths(*written, "", kept);
    // A date key must be in the example and must be text there. It is then left out on both sides,
    // so the kind the encoder writes for a date is not compared.
    for (const auto& key : dateKeys) {
      ASSERT_TRUE(shown.count(key)) << key;
      EXPECT_EQ(shown[key], "string") << key << ": a reply date is text";
      shown.erase(key);
      kept.erase(key);
    }
    EXPECT_EQ(shown, kept) << "the record writes " << *writeRecordText(*written, nullptr);
  };
}

const std::map<std::string, Check>& checks() {
  // A function-local static, so it is built once, on first use. Each key must match a marker name
  // exactly; the first test fails on a marker with no entry here, and on an entry that no marker
  // names.
  static const std::map<std::string, Check> all = {
      {"DetailRequest", request<DetailRequest>()},
      {"LoginRequest", request<LoginRequest>()},
      {"LoginResult", reply<LoginResult>(nullptr)},
      {"UserRequest", request<UserRequest>()},
      {"UserResult", reply<UserResult>(nullptr)},
      {"CreateUserRequest", request<CreateUserRequest>()},
      {"CreateUserResult", reply<CreateUserResult>(nullptr)},
      {"AuthTokenRequest", request<AuthTokenRequest>()},
      {"AuthTokenResult", reply<AuthTokenResult>(nullptr)},
      {"DetailResult", reply<DetailResult>(nullptr)},
      {"UpdateRequest", request<UpdateRequest>()},
      {"UpdateResult", reply<UpdateResult>(nullptr)},
      {"StatusResult", reply<StatusResult>(&statusDateRule(), {"entryTime", "entryTimeUTC", "serverTime"})},
      {"DetailsRequest", request<DetailsRequest>()},
      {"DetailsResult", reply<DetailsResult>(nullptr)},
      {"EnterRequest", request<EnterRequest>()},
      {"EnterResult", reply<EnterResult>(nullptr)},
      {"ExitResult", reply<ExitResult>(&laneExitDateRule(), {"entryTime"})},
      {"NoticeRequest", request<NoticeRequest>()},
      {"NoticeResult", reply<NoticeResult>(nullptr)},
      {"BeaconPayloadRequest", request<BeaconPayloadRequest>()},
      {"BeaconPayloadResult", reply<BeaconPayloadResult>(nullptr)},
  };
  return all;
}

TEST(ParkingWirePage, EveryExampleIsWhatTheCodecWritesAndReads) {
  // The time zone is set to UTC for the length of this test, so the two date-rule replies decode
  // the same on every host.
  testing::ScopedTimeZone zone("UTC");
  const std::string page = readPage();
  ASSERT_FALSE(page.empty()) << VELMORA_WIRE_DOC;
  const auto all = examples(page);
  ASSERT_FALSE(all.empty());
  // The first example is the client-info block that `withBlock` pastes into every later request's
  // "...," line.
  ASSERT_EQ(all.front().record, "DetailRequest") << "the client-info block comes first";
  const std::string block = all.front().json;

  std::set<std::string> seen;
  for (const auto& example : all) {
    SCOPED_TRACE("example " + example.record + " at line " + std::to_string(example.line));
    auto check = checks().find(example.record);
    ASSERT_NE(check, checks().end()) << "no check for " << example.record;
    seen.insert(example.record);
    // Every example, the block included, goes through `withBlock`, so a request written with
    // "...," is checked with the block's keys in place.
    check->second(withBlock(example.json, block));
  }
  for (const auto& [name, check] : checks()) EXPECT_TRUE(seen.count(name)) << "the page has no example of " << name;
}

TEST(ParkingWirePage, NamesEveryPath) {
  const std::string page = readPage();
  for (std::string_view path : std::initializer_list<std::string_view>{"/v4.0/user/login", "/v4.0/user/create", "/v4.0/user/createuser", "/v4.0/user/authtoken",
                                "/v4.0/user/detail", "/v4.0/user/update", "/v4.0/user/status",
                                CarParkAPI::kDetailPath, CarParkAPI::kEnterPath, CarParkAPI::kExitPath,
                                CarParkAPI::kNotificationPath, CarParkAPI::kBeaconPayloadPath}) {
    // The path must follow a backtick, as it would at the start of inline code on the page. Text
    // that merely contains the path elsewhere does not count.
    EXPECT_NE(page.find("`" + std::string(path)), std::string::npos) << path;
  }
  // The message must appear with its double quotes, exactly as written here.
  EXPECT_NE(page.find("\"Http Status failed: \""), std::string::npos);
}

}  // namespace
}  // namespace velmora
