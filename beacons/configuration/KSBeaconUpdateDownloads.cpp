/*
 * Fetches firmware for a beacon from the cloud API: the OTA or HEX image into memory, or the HEX
 * image into a file in the app's documents folder. Each download builds its own session manager
 * from the API client's configuration and headers. It resolves a GET request from a path template
 * filled with the beacon ID and version. Results arrive on the client's completion queue,
 * including failures found before any request is made. The file download writes to a uniquely
 * named staging file beside its destination. It renames that file to the name from hexFileName
 * only after the session reports success, and removes it when the download or the move fails.
 */
#include "beacons/configuration/KSBeaconUpdateDownloads.h"

#include <atomic>
#include <system_error>
#include <unistd.h>
#include <utility>

#include <fmt/format.h>

#include "beacons/api/KSApiClient.h"
#include "beacons/api/KSApiPath.h"
#include "beacons/foundation/KSInstanceProvider.h"
#include "beacons/http/KSQueryStringPair.h"
#include "beacons/http/KSURLResolution.h"
#include "beacons/http/KSURLSessionManager.h"
#include "beacons/model/KSBeacon.h"
#include "platform/app/Application.h"
#include "platform/core/Log.h"
#include "platform/crypto/Base64.h"
#include "platform/dispatch/Queue.h"

namespace velmora::kestrine::beacon_updates {
namespace {

constexpr std::string_view kLog = "beacon-updates";

// Strips spaces, tabs, line breaks and both quote kinds from both ends; all-blank text gives an
// empty view. Example: ` "c.hex" ` gives `c.hex`. The result points into the input, so the input
// must outlive it.
std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n\"'";
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

// Returns the text between the index-th separator and the next one, counting from zero, or empty
// when there are too few separators. Example: field("attachment; filename=a.hex; size=3", ';', 1)
// gives " filename=a.hex".
std::string_view field(std::string_view text, char separator, std::size_t index) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < index; ++i) {
    const auto at = text.find(separator, start);
    if (at == std::string_view::npos) return {};
    start = at + 1;
  }
  const auto end = text.find(separator, start);
  return text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

// Counts every separator, so it is true whenever field index exists, even if that field is empty.
// Example: "attachment; filename" has one ';', so field 1 exists; but " filename" has no '=', so
// no name is taken from it.
bool hasField(std::string_view text, char separator, std::size_t index) {
  std::size_t count = 0;
  for (char c : text) count += c == separator;
  return count >= index;
}

// The session of one download: the client's configuration and its headers, its completion
// queue, and a plain-data response serializer (which refuses a status outside 200-299).
std::shared_ptr<KSURLSessionManager> downloadManager(const KSApiClient& client) {
  // Works on a copy, so the client's own session configuration stays as it was.
  platform::net::URLSessionConfiguration configuration = client.sessionConfiguration();
  // add replaces any header with exactly the same name, case included. So a serializer header
  // overrides one from the configuration, and the API version header, added last, overrides both.
  auto add = [&configuration](const std::string& name, const std::string& value) {
    std::erase_if(configuration.HTTPAdditionalHeaders, [&](const auto& h) { return h.first == name; });
    configuration.HTTPAdditionalHeaders.emplace_back(name, value);
  };
  for (const auto& [name, value] : client.requestSerializer()->HTTPRequestHeaders()) add(name, value);
  add(std::string(KSApiVersionHeader), std::string(KSApiVersion));
  auto manager = KSURLSessionManager::create(std::move(configuration));
  manager->setResponseSerializer(KSHTTPResponseSerializer::serializer());
  manager->setCompletionQueue(client.completionQueue());
  return manager;
}

std::shared_ptr<KSApiClient> clientOrShared(std::shared_ptr<KSApiClient> client) {
  // A null client means the shared API client.
  return client ? std::move(client) : KSApiClient::sharedApiClient();
}

// The absolute GET request of a firmware path, or the error to fail with.
std::optional<KSURLRequest> requestFor(const KSApiClient& client, const KSBeacon& beacon, const std::string& pathTemplate,
                                         const std::string& version, std::string query, platform::Error* error) {
  const auto beaconID = beacon.beaconID();
  // An absent or empty beacon ID fails here, before any request is built.
  if (!beaconID || beaconID->empty()) {
    *error = errorWithDescription("The beacon has no identifier to download firmware for");
    return std::nullopt;
  }
  // The template's two %@ take the beacon ID and then the version, and the query is appended as
  // given. Example: "beacons/%@/firmware/%@/ota" with "b-1", "2.0.0" and "?status=" gives
  // "beacons/b-1/firmware/2.0.0/ota?status=".
  const std::string path = KSApiPath(pathTemplate, {*beaconID, version}) + query;
  // Resolved against the client's base URL; a path that cannot be resolved fails with its text in
  // the description.
  auto absolute = KSResolveURL(path, client.baseURL());
  if (!absolute) {
    *error = errorWithDescription(fmt::format("The download path {} cannot be resolved", path));
    return std::nullopt;
  }
  KSURLRequest request;
  request.urlRequest.url = *absolute;
  request.urlRequest.method = "GET";
  // Not positive: the session's own time-out applies.
  request.urlRequest.timeoutSeconds = 0;
  return request;
}

void failLater(const KSApiClient& client, Failure failure, platform::Error error) {
  // Early failures are posted asynchronously to the completion queue, so they arrive on the same
  // queue as network results and never before the download function returns. A null failure
  // callback is skipped.
  client.completionQueue()->async([failure = std::move(failure), error = std::move(error)] {
    if (failure) failure(error);
  });
}

platform::Bytes bytesOf(const platform::Value& object) {
  // A body that is not bytes gives an empty buffer rather than a failure.
  if (const auto* bytes = object.bytes()) return *bytes;
  return {};
}

// A task that fetches the body of a firmware path into memory.
void fetch(const KSBeacon& beacon, const std::string& pathTemplate, const std::string& version,
           const std::optional<platform::Bytes>& status, DataResponseSuccess success, Failure failure,
           std::shared_ptr<KSApiClient> client) {
  client = clientOrShared(std::move(client));
  platform::Error error;
  // The status query is always present; with no status its value is empty.
  auto request = requestFor(*client, beacon, pathTemplate, version, "?status=" + escapedStatusQueryValue(status), &error);
  if (!request) return failLater(*client, std::move(failure), std::move(error));
  auto manager = downloadManager(*client);
  auto task = manager->dataTaskWithRequest(
      *request, [success = std::move(success), failure = std::move(failure)](
                    const std::optional<platform::net::HTTPURLResponse>& response, const platform::Value& object,
                    const std::optional<platform::Error>& failed) {
        if (failed) {
          // The network error is enriched with the response, when there is one, before it is
          // handed on.
          if (failure) failure(KSApiClientEnrichedError(*failed, response));
          return;
        }
        // A success without a response object hands on a default, empty response.
        if (success) success(bytesOf(object), response.value_or(platform::net::HTTPURLResponse{}));
      });
  // The session keeps its manager while the task runs and lets it go, with the session,
  // once the task completed.
  task->resume();
}

std::filesystem::path stagingPath(const std::filesystem::path& folder) {
  // The process ID and a process-wide atomic counter keep staging names apart between concurrent
  // downloads into the same folder. The leading dot makes the file hidden by the usual Unix
  // convention.
  static std::atomic<std::uint64_t> counter{0};
  return folder / fmt::format(".firmware-download-{}-{}", ::getpid(), counter.fetch_add(1));
}

}  // namespace

platform::Error errorWithDescription(std::string description) {
  // Every error this module makes itself has the module's domain and code -1.
  return platform::Error(std::string(KSBeaconUpdatesErrorDomain), -1, std::move(description));
}

// No status gives an empty value. Otherwise the bytes are Base64 encoded with a line break every
// 64 characters and then percent-escaped, so a long status carries an escaped CR LF inside the
// query.
std::string escapedStatusQueryValue(const std::optional<platform::Bytes>& status) {
  if (!status) return "";
  return KSPercentEscapedStringFromString(
      platform::crypto::base64Encode(*status, platform::crypto::Base64Lines::Length64));
}

// Takes the text after the first '=' of the second ';'-separated part of Content-Disposition. It
// keeps only the last path component, trims blanks and quotes, and removes NUL bytes. When nothing
// usable remains it falls back to the version plus ".hex", and it always prefixes the model number
// and an underscore. Example: model "M" and "attachment; filename=../../x.hex" give "M_x.hex".
std::string hexFileName(const std::optional<std::string>& modelNumber, const std::optional<std::string>& contentDisposition,
                        const std::string& version) {
  std::string name;
  if (contentDisposition && hasField(*contentDisposition, ';', 1)) {
    const std::string_view part = field(*contentDisposition, ';', 1);
    // Only the first '=' splits, so "filename=a=b" yields "a".
    if (hasField(part, '=', 1)) name = std::string(trimmed(field(part, '=', 1)));
  }
  // Only the last path component: the file stays in the documents folder.
  if (const auto slash = name.find_last_of("/\\"); slash != std::string::npos) name = name.substr(slash + 1);
  name = std::string(trimmed(name));
  std::erase(name, '\0');
  // Example: "filename=/etc/" leaves nothing after the last slash, so version "1.2.0" gives
  // "1.2.0.hex".
  if (name.empty() || name == "." || name == "..") name = version + ".hex";
  // A missing model number is written as "(null)".
  std::string file = modelNumber.value_or("(null)") + "_" + name;
  // A model number is the cloud's text too: keep it from adding a folder.
  for (char& c : file) {
    if (c == '/' || c == '\\') c = '_';
  }
  return file;
}

void downloadOTAVersion(const KSBeacon& beacon, const std::string& version, const std::optional<platform::Bytes>& status,
                        DataSuccess success, Failure failure, std::shared_ptr<KSApiClient> client) {
  fetch(
      beacon, "beacons/%@/firmware/%@/ota", version, status,
      [success = std::move(success)](const platform::Bytes& data, const platform::net::HTTPURLResponse&) {
        // The OTA caller gets only the bytes; the response is dropped.
        if (success) success(data);
      },
      std::move(failure), std::move(client));
}

void downloadHEXVersion(const KSBeacon& beacon, const std::string& version, const std::optional<platform::Bytes>& status,
                        DataResponseSuccess success, Failure failure, std::shared_ptr<KSApiClient> client) {
  // The HEX caller also gets the response, so it can read its headers.
  fetch(beacon, "beacons/%@/firmware/%@/hex", version, status, std::move(success), std::move(failure),
        std::move(client));
}

// Unlike the in-memory downloads, this sends no status query. A null client or app falls back to
// the shared ones. Without an app or a documents folder it fails on the completion queue before
// any request is made.
void downloadHexFileVersion(const KSBeacon& beacon, const std::string& version, FileSuccess success, Failure failure,
                            std::shared_ptr<KSApiClient> client, std::shared_ptr<platform::app::Application> app) {
  client = clientOrShared(std::move(client));
  if (!app) app = KSInstanceProvider::sharedProvider()->platform().app;
  platform::Error error;
  auto request = requestFor(*client, beacon, "beacons/%@/firmware/%@/hex", version, "", &error);
  if (!request) return failLater(*client, std::move(failure), std::move(error));
  if (!app) return failLater(*client, std::move(failure), errorWithDescription("No documents folder to download to"));

  const std::filesystem::path folder = app->documentsDirectory();
  if (folder.empty()) return failLater(*client, std::move(failure), errorWithDescription("No documents folder to download to"));
  std::error_code made;
  std::filesystem::create_directories(folder, made);  // the first write into the documents folder
  const std::filesystem::path staging = stagingPath(folder);
  // The model number is read now and copied into the completion, which runs later and holds no
  // reference to the beacon.
  const auto modelNumber = beacon.modelNumber();
  auto manager = downloadManager(*client);
  // The body lands beside its destination first; only a reply the serializer accepted is
  // given the name the cloud chose.
  auto task = manager->downloadTaskWithRequest(
      *request, nullptr,
      [staging](const std::string&, const std::optional<platform::net::HTTPURLResponse>&) -> std::optional<std::string> {
        // Whatever name or response the session suggests, the body always goes to the staging
        // path.
        return staging.string();
      },
      [folder, staging, modelNumber, version, success = std::move(success), failure = std::move(failure)](
          const std::optional<platform::net::HTTPURLResponse>& response, const std::optional<std::string>&,
          const std::optional<platform::Error>& failed) {
        std::error_code ec;
        if (failed) {
          std::filesystem::remove(staging, ec);
          if (failure) failure(KSApiClientEnrichedError(*failed, response));
          return;
        }
        // A missing header leaves hexFileName to fall back to the version name.
        const auto header = response ? response->headerValue("Content-Disposition") : std::nullopt;
        platform::Log::info(kLog, "filenameHeader {}", header.value_or("(null)"));
        const std::filesystem::path destination = folder / hexFileName(modelNumber, header, version);
        // File errors carry the destination path, not the staging one.
        auto fileError = [&](const std::error_code& code) {
          return platform::Error("NSCocoaErrorDomain", code.value(), code.message(),
                                 {{"NSFilePath", platform::Value(destination.string())}});
        };
        // A reported success with no staging file still fails, as no such file.
        if (!std::filesystem::exists(staging, ec)) {
          if (failure) failure(fileError(std::make_error_code(std::errc::no_such_file_or_directory)));
          return;
        }
        // An older file with the same name is removed first. remove returns false without setting
        // ec when the file is already gone, so only a real removal error fails, and then the new
        // body is discarded too.
        if (std::filesystem::exists(destination, ec) && !std::filesystem::remove(destination, ec) && ec) {
          std::filesystem::remove(staging, ec);
          if (failure) failure(fileError(ec));
          return;
        }
        // Staging and destination share a folder, so the rename only changes the name.
        std::filesystem::rename(staging, destination, ec);
        if (ec) {
          std::error_code ignored;
          std::filesystem::remove(staging, ignored);
          if (failure) failure(fileError(ec));
          return;
        }
        if (success) success(destination.string());
      });
  task->resume();
}

}  // namespace velmora::kestrine::beacon_updates
