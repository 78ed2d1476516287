/*
 * Tests the firmware downloads against a fake cloud. They check request targets and platform
 * headers, the escaped status query, and that response headers reach the HEX caller. They check
 * that a status outside 2xx fails every download and leaves no file, the derivation of hex file
 * names, and how the file lands in the documents folder. Further checks cover a whole image
 * through a URL cache and a restart, and the early failure without a beacon ID. DownloadWorld
 * supplies a client with headers set, a simulated app whose documents folder is a temporary
 * directory, and a beacon with an ID and a model number.
 */
#include "beacons/configuration/KSBeaconUpdateDownloads.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "beacons/foundation/KSConstants.h"
#include "beacons/http/KSCachePolicy.h"
#include "beacons/model/KSBeacon.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/sim/SimApp.h"
#include "testing/ApiTestSupport.h"
#include "testing/TempDir.h"

namespace velmora::kestrine {
namespace {

using platform::Bytes;
using velmora::testing::ApiTestWorld;
using velmora::testing::TempDir;

struct DownloadWorld {
  ApiTestWorld api;
  TempDir documents;
  platform::NotificationCenter center;
  // app's initializer uses api, center and documents, so those members must stay declared above
  // it.
  std::shared_ptr<platform::sim::SimApp> app = platform::sim::SimApp::create(api.scheduler, center, documents.path());
  std::shared_ptr<KSBeacon> beacon = std::make_shared<KSBeacon>();

  // The client's headers are set here so expectPlatformHeaders can check that each download
  // session carries them.
  DownloadWorld() {
    api.client->setAuthorizationHeaderWithAppToken("tok");
    api.client->setValueForHTTPHeaderField("install-1", std::string(KSInstallationIDHeader));
    api.client->setValueForHTTPHeaderField(std::string(KSSDKVersion), std::string(KSSDKVersionHeader));
    beacon->setBeaconID("b-1");
    beacon->setModelNumber("M");
  }

  void expectPlatformHeaders(const velmora::testing::BeaconCloudFake::LoggedRequest& r) {
    EXPECT_EQ(r.header("X-Api-Version"), "3");
    EXPECT_EQ(r.header("Authorization"), "Kestrine dG9r");
    EXPECT_EQ(r.header("X-KS-InstallationID"), "install-1");
    EXPECT_EQ(r.header("X-KS-SDKVersion"), "2.1.0");
  }
};

std::string readFile(const std::filesystem::path& path) {
  // Binary mode, so the bytes are compared exactly as written.
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(FirmwareDownloads, OTAImageComesWithTheEscapedStatusAndThePlatformHeaders) {
  DownloadWorld w;
  // The explicit length 8 keeps the leading zero byte, where a C string would end.
  w.api.cloud.putDownload("beacons/b-1/firmware/2.0.0/ota", std::string("\x00\x01\xFFimage", 8));
  struct Row {
    const char* name;
    std::optional<Bytes> status;
    std::string target;
  };
  // 20 bytes give 28 Base64 characters ending in one '='. In the target, '+' and '=' are escaped
  // but '/' is not.
  Bytes status{0xFB, 0xFF, 0xBF};
  status.resize(20, 0x00);
  // 49 bytes give 68 Base64 characters: 64 on the first line, then CR LF, then the last four,
  // whose two padding '=' are escaped as %3D.
  Bytes longStatus(49, 0x00);
  const Row rows[] = {
      {"short status", status, "/api/beacons/b-1/firmware/2.0.0/ota?status=%2B/%2B/AAAAAAAAAAAAAAAAAAAAAAA%3D"},
      {"no status", std::nullopt, "/api/beacons/b-1/firmware/2.0.0/ota?status="},
      {"status over two lines", longStatus,
       "/api/beacons/b-1/firmware/2.0.0/ota?status=" + std::string(64, 'A') + "%0D%0A" + std::string(2, 'A') + "%3D%3D"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Cleared for each row, so the log holds only that row's request.
    w.api.cloud.clearLog();
    std::optional<Bytes> got;
    bool onQueue = false;
    beacon_updates::downloadOTAVersion(
        *w.beacon, "2.0.0", row.status,
        [&](const Bytes& data) {
          // The success must run on the client's completion queue.
          onQueue = w.api.client->completionQueue()->isCurrent();
          got = data;
        },
        [](const platform::Error& e) { ADD_FAILURE() << e.localizedDescription; }, w.api.client);
    ASSERT_TRUE(w.api.drainUntil([&] { return got.has_value(); }));
    EXPECT_TRUE(onQueue);
    EXPECT_EQ(*got, (Bytes{0x00, 0x01, 0xFF, 'i', 'm', 'a', 'g', 'e'}));
    auto log = w.api.cloud.log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, "GET");
    EXPECT_EQ(log[0].rawTarget, row.target);
    w.expectPlatformHeaders(log[0]);
  }
}

// The fake cloud sets a custom header, which must reach the caller through the response handed to
// success.
TEST(FirmwareDownloads, HEXImageHandsOnTheResponseHeaders) {
  DownloadWorld w;
  w.api.cloud.putDownload("beacons/b-1/firmware/2.0.0/hex", "HEADERbody", {{"Firmware-Header-Length", "6"}});
  std::optional<std::string> headerLength;
  Bytes body;
  beacon_updates::downloadHEXVersion(
      *w.beacon, "2.0.0", Bytes{1, 2, 3},
      [&](const Bytes& data, const platform::net::HTTPURLResponse& response) {
        body = data;
        // value_or keeps headerLength set even when the header is absent, so the wait ends and the
        // comparison shows "missing".
        headerLength = response.headerValue("Firmware-Header-Length").value_or("missing");
      },
      [](const platform::Error& e) { ADD_FAILURE() << e.localizedDescription; }, w.api.client);
  ASSERT_TRUE(w.api.drainUntil([&] { return headerLength.has_value(); }));
  EXPECT_EQ(*headerLength, "6");
  EXPECT_EQ(std::string(body.begin(), body.end()), "HEADERbody");
  EXPECT_EQ(w.api.cloud.log().at(0).rawTarget, "/api/beacons/b-1/firmware/2.0.0/hex?status=AQID");
}

// An error page must never reach the beacon as firmware: every download fails on a status
// outside 200-299 and hands no body on.
TEST(FirmwareDownloads, AStatusOutside2xxFailsWithBadServerResponse) {
  DownloadWorld w;
  w.api.cloud.putDownload("beacons/b-1/firmware/2.0.0/ota", "image");
  w.api.cloud.putDownload("beacons/b-1/firmware/2.0.0/hex", "image", {{"Content-Disposition", "attachment; filename=a.hex"}});
  w.api.cloud.setFault("GET", "beacons/b-1/firmware/2.0.0/ota", {.status = 500});
  w.api.cloud.setFault("GET", "beacons/b-1/firmware/2.0.0/hex", {.status = 503});
  // The three run on sessions of their own: they may end in any order.
  std::map<std::string, platform::Error> errors;
  int successes = 0;
  // Each download gets its own failure callback, which files the error under its name, so each
  // status is checked against its own download.
  auto fail = [&](std::string name) { return [&, name](const platform::Error& e) { errors.emplace(name, e); }; };
  beacon_updates::downloadOTAVersion(*w.beacon, "2.0.0", std::nullopt, [&](const Bytes&) { ++successes; }, fail("ota"),
                                     w.api.client);
  beacon_updates::downloadHEXVersion(
      *w.beacon, "2.0.0", std::nullopt, [&](const Bytes&, const platform::net::HTTPURLResponse&) { ++successes; },
      fail("hex"), w.api.client);
  beacon_updates::downloadHexFileVersion(*w.beacon, "2.0.0", [&](const std::string&) { ++successes; }, fail("file"),
                                         w.api.client, w.app);
  ASSERT_TRUE(w.api.drainUntil([&] { return errors.size() + successes == 3; }));
  EXPECT_EQ(successes, 0);
  // The file download uses the hex path, so it sees 503.
  const std::map<std::string, std::int64_t> statuses = {{"ota", 500}, {"hex", 503}, {"file", 503}};
  ASSERT_EQ(errors.size(), 3u);
  for (const auto& [name, status] : statuses) {
    const auto& error = errors.at(name);
    // Each error carries the status in parentheses in its description and as a number in its user
    // info.
    EXPECT_EQ(error.code, -1011) << name;
    EXPECT_NE(error.localizedDescription.find(fmt::format("({})", status)), std::string::npos)
        << error.localizedDescription;
    EXPECT_EQ(error.userInfo.at(std::string(KSNetworkingTaskResponseStatusCodeKey)).toInt64(), status) << name;
  }
  // Nothing of the error page was left in the documents folder.
  EXPECT_TRUE(std::filesystem::is_empty(w.documents.path()));
}

TEST(FirmwareDownloads, HexFileNameFromContentDisposition) {
  struct Row {
    std::optional<std::string> header;
    std::string expected;
  };
  // Rows cover a missing header, a missing or empty filename, quotes and blanks, parent-folder and
  // backslash paths, a trailing slash, dot names, and a parameter after the filename.
  const Row rows[] = {
      {"attachment; filename=abc.hex", "M_abc.hex"},
      {std::nullopt, "M_1.2.0.hex"},
      {"attachment", "M_1.2.0.hex"},
      {"attachment; filename", "M_1.2.0.hex"},
      {"attachment; filename=", "M_1.2.0.hex"},
      {"attachment; filename=\"a b.hex\"", "M_a b.hex"},
      {"attachment; filename= \"c.hex\" ", "M_c.hex"},
      {"attachment; filename=../../x.hex", "M_x.hex"},
      {"attachment; filename=..\\..\\y.hex", "M_y.hex"},
      {"attachment; filename=/etc/", "M_1.2.0.hex"},
      {"attachment; filename=..", "M_1.2.0.hex"},
      {"attachment; filename=.", "M_1.2.0.hex"},
      {"attachment; filename=a.hex; size=3", "M_a.hex"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(beacon_updates::hexFileName("M", row.header, "1.2.0"), row.expected) << row.header.value_or("(none)");
  }
  // Slashes in the model number become '_', so "../M" yields a plain file name, not a folder.
  EXPECT_EQ(beacon_updates::hexFileName("../M", "attachment; filename=a.hex", "1"), ".._M_a.hex");
}

TEST(FirmwareDownloads, HexFileLandsInTheDocumentsFolderReplacingAnOlderOne) {
  DownloadWorld w;
  // An older file with the name the download will get, to check that it is replaced.
  const auto target = w.documents.path() / "M_x.hex";
  std::ofstream(target) << "older";
  w.api.cloud.putDownload("beacons/b-1/firmware/1.2.0/hex", ":10000000\n",
                          {{"Content-Disposition", "attachment; filename=../../x.hex"}});
  std::optional<std::string> path;
  beacon_updates::downloadHexFileVersion(
      *w.beacon, "1.2.0", [&](const std::string& p) { path = p; },
      [](const platform::Error& e) { ADD_FAILURE() << e.localizedDescription; }, w.api.client, w.app);
  ASSERT_TRUE(w.api.drainUntil([&] { return path.has_value(); }));
  EXPECT_EQ(std::filesystem::path(*path), target);
  EXPECT_EQ(readFile(target), ":10000000\n");
  // Only the file itself is left: no staging copy, nothing outside.
  std::size_t files = 0;
  // One entry only: the staging file was renamed, and "../../x.hex" landed inside the folder.
  for (const auto& entry : std::filesystem::directory_iterator(w.documents.path())) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 1u);
  auto log = w.api.cloud.log();
  ASSERT_EQ(log.size(), 1u);
  // File downloads send no status query.
  EXPECT_EQ(log[0].rawTarget, "/api/beacons/b-1/firmware/1.2.0/hex");
  w.expectPlatformHeaders(log[0]);
}

// With the SDK's URL cache in a real folder and an image the cloud marks fresh, the same
// download again, and again after a restart, lands the whole image in its file each time.
TEST(FirmwareDownloads, AHexFileTheCloudMarksFreshIsWholeAtEveryDownloadAndAfterARestart) {
  DownloadWorld w;
  TempDir cacheFolder;
  const std::string image = ":10000000\n:020000040000FA\n:00000001FF\n";
  w.api.cloud.putDownload("beacons/b-1/firmware/1.2.0/hex", image,
                          {{"Content-Disposition", "attachment; filename=x.hex"}, {"Cache-Control", "max-age=3600"}});
  // Builds a client whose URL cache lives in cacheFolder, so a later client reads entries an
  // earlier one wrote.
  const auto clientOverCache = [&] {
    return KSApiClient::create(w.api.cloud.baseUrl(), w.api.scheduler,
                               {.defaultTimeoutSeconds = 10,
                                .urlCache = KSCachePolicy::makeURLCache(cacheFolder.path(), w.api.scheduler->clock())});
  };
  auto client = clientOverCache();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    if (round == 2) client = clientOverCache();  // the app starts again: a new cache on the same folder
    std::optional<std::string> path;
    std::optional<platform::Error> error;
    beacon_updates::downloadHexFileVersion(
        *w.beacon, "1.2.0", [&](const std::string& p) { path = p; }, [&](const platform::Error& e) { error = e; },
        client, w.app);
    ASSERT_TRUE(w.api.drainUntil([&] { return path.has_value() || error.has_value(); }));
    ASSERT_FALSE(error) << error->localizedDescription;
    EXPECT_EQ(readFile(*path), image);
    // Removed so each round must write the file again rather than find the previous one.
    std::filesystem::remove(*path);
  }
}

TEST(FirmwareDownloads, ABeaconWithoutIdentifierFailsWithoutARequest) {
  DownloadWorld w;
  // Without an ID the download must fail before any request: the cloud log stays empty, and the
  // error has the module's domain and code -1.
  w.beacon->setBeaconID(std::nullopt);
  std::optional<platform::Error> error;
  beacon_updates::downloadOTAVersion(*w.beacon, "2.0.0", std::nullopt, [](const Bytes&) { ADD_FAILURE(); },
                                     [&](const platform::Error& e) { error = e; }, w.api.client);
  ASSERT_TRUE(w.api.drainUntil([&] { return error.has_value(); }));
  EXPECT_EQ(error->domain, "com.kestrine.KSBeacon+Updates");
  EXPECT_EQ(error->code, -1);
  EXPECT_TRUE(w.api.cloud.log().empty());
}

}  // namespace
}  // namespace velmora::kestrine
