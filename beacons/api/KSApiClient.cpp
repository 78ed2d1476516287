/*
 * Builds the beacon-cloud API client on the HTTP session manager. The session configuration is
 * given the API version header and a shorter deadline. Requests are serialized as JSON, and
 * completions run on a serial queue made from the scheduler. Every data task passes through a
 * wrapper that adds the HTTP status and a Retry-After value to errors that came with a reply;
 * callers such as the account manager read them from userInfo. Port-style GET, POST and DELETE
 * overloads adapt plain reply and error blocks to the task-based ones. Page walks go through
 * KSPaginator, and a walk that stops short is reported as a failure after its last delivered page.
 */
#include "beacons/api/KSApiClient.h"

#include <atomic>
#include <utility>

#include <fmt/format.h>

#include "beacons/api/KSPaginator.h"
#include "beacons/foundation/KSBase64Utilities.h"
#include "beacons/foundation/KSInstanceProvider.h"
#include "beacons/http/KSCachePolicy.h"
#include "platform/core/Log.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Scheduler.h"

namespace velmora::kestrine {

namespace {
constexpr std::string_view kLog = "api";
}

// An error without a reply is returned as it is. Otherwise Retry-After holds the header's value
// when the reply has one, else the default interval, and the status code is added too; both keys
// overwrite any earlier values. For example, a 503 reply with no Retry-After header gives status
// 503 and the default interval.
platform::Error KSApiClientEnrichedError(const platform::Error& error,
                                         const std::optional<platform::net::HTTPURLResponse>& response) {
  if (!response) return error;
  platform::Error enriched = error;
  platform::Value retryAfter = KSApiRetryAfterDefaultTimeIntervalInSeconds;
  if (auto header = response->headerValue("Retry-After")) retryAfter = *header;
  enriched.userInfo.insert_or_assign(std::string(KSNetworkingTaskResponseRetryAfterKey), std::move(retryAfter));
  enriched.userInfo.insert_or_assign(std::string(KSNetworkingTaskResponseStatusCodeKey),
                                     static_cast<std::int64_t>(response->statusCode));
  return enriched;
}

// --- client ---------------------------------------------------------------------------------

namespace {

// This deadline is shared by every client in the process, and the atomic lets any thread set or
// read it. It is read only when a client is built, so a change affects clients built afterwards.
std::atomic<double> cloudDeadlineSeconds{KSApiClient::kDeadlineSeconds};

platform::net::URLSessionConfiguration withApiVersion(platform::net::URLSessionConfiguration configuration) {
  // Every task of the session carries the API version; a request naming the header itself wins.
  configuration.HTTPAdditionalHeaders.emplace_back(std::string(KSApiVersionHeader), std::string(KSApiVersion));
  // The platform's deadline is a week: a cloud that drips its reply would hold the call, and
  // the operation queue behind it, that long.
  if (configuration.resourceTimeoutSeconds == platform::net::URLSessionConfiguration{}.resourceTimeoutSeconds) {
    // Only a configuration that still has the platform's default deadline gets the client
    // deadline; a deadline the caller chose is kept.
    configuration.resourceTimeoutSeconds = KSApiClient::deadlineSeconds();
  }
  return configuration;
}

}  // namespace

void KSApiClient::setDeadlineSeconds(double seconds) {
  // Zero, negative and NaN values, which all fail the comparison, restore the built-in deadline.
  cloudDeadlineSeconds.store(seconds > 0 ? seconds : kDeadlineSeconds);
}

double KSApiClient::deadlineSeconds() { return cloudDeadlineSeconds.load(); }

std::uint64_t KSApiClient::maximumWalkRecords() const {
  const std::uint64_t records = maximumWalkRecords_.load();
  // Zero stands for the paginator's own maximum, so resetting to zero restores it.
  return records == 0 ? KSPaginator::kMaximumWalkRecords : records;
}

void KSApiClient::setMaximumWalkRecords(std::uint64_t records) { maximumWalkRecords_.store(records); }

std::shared_ptr<KSApiClient> KSApiClient::create(std::string baseURL,
                                                 std::shared_ptr<platform::dispatch::Scheduler> scheduler,
                                                 platform::net::URLSessionConfiguration configuration) {
  // Without a scheduler, the shared one is used. The client must be owned by a shared_ptr because
  // self() relies on shared_from_this.
  if (!scheduler) scheduler = platform::dispatch::Scheduler::shared();
  return std::shared_ptr<KSApiClient>(new KSApiClient(std::move(baseURL), std::move(scheduler), std::move(configuration)));
}

KSApiClient::KSApiClient(std::string baseURL, std::shared_ptr<platform::dispatch::Scheduler> scheduler,
                         platform::net::URLSessionConfiguration configuration)
    : KSHTTPSessionManager(std::move(baseURL), withApiVersion(std::move(configuration)), scheduler) {
  setRequestSerializer(KSJSONRequestSerializer::serializer());
  // The serial queue runs the reply blocks one at a time.
  setCompletionQueue(scheduler->makeSerialQueue(std::string(KSApiClientCompletionQueueLabel)));
}

KSApiClient::~KSApiClient() = default;

const platform::net::URLSessionConfiguration& KSApiClient::sessionConfiguration() const {
  return session()->configuration();
}

std::shared_ptr<KSApiClient> KSApiClient::self() {
  // Downcasts the base's shared_from_this to this client, so the pointer shares ownership with the
  // one create() returned.
  return std::static_pointer_cast<KSApiClient>(KSURLSessionManager::shared_from_this());
}

std::shared_ptr<KSApiClient> KSApiClient::sharedApiClient() {
  auto provider = KSInstanceProvider::sharedProvider();
  return provider->singleton<KSApiClient>(kSingletonName, [](KSInstanceProvider& p) {
    auto configurator = p.singleton<KSConfigurator>(KSConfigurator::kSingletonName, nullptr);
    // A registered configurator supplies the base URL; without one the built-in base URL is used.
    // The session shares KSCachePolicy's URL cache.
    std::string base = configurator ? configurator->apiBaseURL() : std::string(KSApiBaseURL);
    platform::net::URLSessionConfiguration configuration;
    configuration.urlCache = KSCachePolicy::sharedURLCache();
    auto client = KSApiClient::create(std::move(base), p.platform().scheduler, std::move(configuration));
    // The records reach the client through their port.
    KSApiClientPort::setSharedUnowned(client);
    return client;
  });
}

void KSApiClient::setAuthorizationHeaderWithAppToken(const std::string& token) {
  // The header is "Kestrine " followed by the Base64 of the token.
  requestSerializer()->setValue("Kestrine " + KSBase64Utilities::base64EncodedString(token), "Authorization");
}

void KSApiClient::setAuthorizationHeaderWithAppToken(const std::string& token, const std::string& userName,
                                                     const std::string& password) {
  // The token, user name and password are joined with colons before encoding; for example, "t",
  // "me" and "pw" encode "t:me:pw".
  const std::string credential = token + ":" + userName + ":" + password;
  requestSerializer()->setValue("Kestrine " + KSBase64Utilities::base64EncodedString(credential), "Authorization");
}

void KSApiClient::clearAuthorizationHeader() { requestSerializer()->clearAuthorizationHeader(); }

void KSApiClient::setValueForHTTPHeaderField(const std::string& value, const std::string& field) {
  requestSerializer()->setValue(value, field);
}

KSApiClient::Task KSApiClient::dataTaskWithHTTPMethod(std::string_view method, std::string_view URLString,
                                                      const platform::Value& parameters, SuccessBlock success,
                                                      FailureBlock failure) {
  auto task = dataTaskWithHTTPMethod(method, URLString, parameters, nullptr, nullptr, std::move(success),
                                     std::move(failure));
  // A task that could not be built comes back empty and is only logged; no request is sent, and
  // the blocks are not called here.
  if (!task) platform::Log::warning(kLog, "request {} {} not built", method, URLString);
  return task;
}

KSApiClient::Task KSApiClient::dataTaskWithRequest(const KSURLRequest& request, ProgressBlock uploadProgress,
                                                   ProgressBlock downloadProgress,
                                                   CompletionHandler completionHandler) {
  KSURLRequest sent = request;
  // A serializer without a time-out of its own leaves it to the session's default.
  if (!(requestSerializer()->timeoutInterval() > 0)) sent.urlRequest.timeoutSeconds = 0;
  return KSHTTPSessionManager::dataTaskWithRequest(
      sent, std::move(uploadProgress), std::move(downloadProgress),
      [handler = std::move(completionHandler)](const std::optional<platform::net::HTTPURLResponse>& response,
                                               const platform::Value& responseObject,
                                               const std::optional<platform::Error>& error) {
        // A reply that succeeded but decoded to nothing is only logged; the handler still receives
        // it.
        if (!error && responseObject.isAbsent() && response) {
          platform::Log::info(kLog, "reply {} with status {} decoded to nothing", response->url, response->statusCode);
        }
        if (!handler) return;
        // Only errors that came with a reply are enriched. Errors without one reach the handler
        // unchanged, with no status in userInfo.
        if (error && response) {
          handler(response, responseObject, KSApiClientEnrichedError(*error, response));
        } else {
          handler(response, responseObject, error);
        }
      });
}

namespace {
// The adapters drop the task argument and allow empty blocks, which makes the port calls
// fire-and-forget when no blocks are given.
KSApiClient::SuccessBlock portSuccess(KSApiClientPort::Success success) {
  return [success = std::move(success)](const KSApiClient::Task&, const platform::Value& reply) {
    if (success) success(reply);
  };
}
KSApiClient::FailureBlock portFailure(KSApiClientPort::Failure failure) {
  return [failure = std::move(failure)](const KSApiClient::Task&, const platform::Error& error) {
    if (failure) failure(error);
  };
}
}  // namespace

void KSApiClient::GET(std::string path, platform::Value parameters, PortSuccess success, PortFailure failure) {
  // The view refers to the path parameter, which lives until the inner GET returns.
  GET(std::string_view(path), parameters, portSuccess(std::move(success)), portFailure(std::move(failure)));
}
void KSApiClient::POST(std::string path, platform::Value parameters, PortSuccess success, PortFailure failure) {
  POST(std::string_view(path), parameters, portSuccess(std::move(success)), portFailure(std::move(failure)));
}
void KSApiClient::DELETE(std::string path, platform::Value parameters, PortSuccess success, PortFailure failure) {
  DELETE(std::string_view(path), parameters, portSuccess(std::move(success)), portFailure(std::move(failure)));
}

void KSApiClient::loadAllPagesForPath(std::string path, platform::Value parameters, PageSuccess success,
                                      PortFailure failure) {
  KSPaginator::loadAllPagesForPath(
      path, std::move(parameters),
      [success, failure](const platform::Value& items, const std::shared_ptr<KSPaginator>& paginator) {
        // The success block's flag is true both while the walk continues and when it was cut, so a
        // cut walk's last page is never presented as the list's end. For example, a walk that
        // stops after page 3 of 5 delivers page 3 with the flag set, then fails with "page 3 of
        // 5".
        const bool continues = paginator->walkContinues();
        // A walk that stopped short of the list's last page has pages it never asked for: its
        // last page is not the last of the list, and the walk ends as a failure.
        const bool cut = !continues && !paginator->walkComplete();
        // A page whose items are not an array is delivered as an empty array.
        const platform::Array* array = items.array();
        if (success) success(array ? *array : platform::Array{}, continues || cut);
        if (cut && failure) {
          failure(platform::Error(std::string(KSErrorDomain), -1,
                                  fmt::format("The list ended before its last page (page {} of {})",
                                              paginator->currentPage(), paginator->pageCount())));
        }
      },
      [failure](const platform::Error& error) {
        if (failure) failure(error);
      },
      self());
}

}  // namespace velmora::kestrine
