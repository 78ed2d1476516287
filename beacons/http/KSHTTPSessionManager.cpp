/*
 * Turns a verb call into a session task on top of KSURLSessionManager. Each verb resolves its URL
 * string against the base URL stored at construction and asks the current request serializer for a
 * request. When the request cannot be built, the failure block is posted with no task. Otherwise a
 * task is made whose completion hands that task to the caller's success or failure block. The
 * public verbs resume the task before returning it, while dataTaskWithHTTPMethod leaves it
 * suspended; the serializer pointer is read and replaced under a mutex.
 */
#include "beacons/http/KSHTTPSessionManager.h"

#include <fmt/format.h>

#include <utility>

#include "beacons/http/KSURLResolution.h"
#include "platform/core/Log.h"

namespace velmora::kestrine {

namespace {

// Whether the serializer filled its error out-argument.
bool reportsError(const platform::Error& error) {
  // Counts the Error as filled when any one of domain, code or description is set, so a serializer
  // that writes only a code is still caught.
  return !error.domain.empty() || error.code != 0 || !error.localizedDescription.empty();
}

}  // namespace

std::shared_ptr<KSHTTPSessionManager> KSHTTPSessionManager::manager() { return create(); }

// Builds with new because the constructors are protected and std::make_shared cannot reach them.
std::shared_ptr<KSHTTPSessionManager> KSHTTPSessionManager::create(
    std::optional<std::string> baseURL, std::optional<platform::net::URLSessionConfiguration> configuration) {
  return std::shared_ptr<KSHTTPSessionManager>(new KSHTTPSessionManager(std::move(baseURL), std::move(configuration)));
}

KSHTTPSessionManager::KSHTTPSessionManager(std::optional<std::string> baseURL,
                                               std::optional<platform::net::URLSessionConfiguration> configuration)
    : KSHTTPSessionManager(std::move(baseURL), std::move(configuration), nullptr) {}

KSHTTPSessionManager::KSHTTPSessionManager(std::optional<std::string> baseURL,
                                               std::optional<platform::net::URLSessionConfiguration> configuration,
                                               std::shared_ptr<platform::dispatch::Scheduler> scheduler)
    : KSURLSessionManager(std::move(configuration), std::move(scheduler)),
      requestSerializer_(KSHTTPRequestSerializer::serializer()) {
  // The base is normalized once, here: a base ending in "/api" is stored as "/api/", so "beacons"
  // later resolves to "/api/beacons" instead of replacing "api". A text the normalizer rejects
  // leaves baseURL_ empty.
  if (baseURL) baseURL_ = KSNormalizedBaseURL(*baseURL);
}

std::shared_ptr<KSHTTPRequestSerializer> KSHTTPSessionManager::requestSerializer() const {
  // Hands out a copy of the shared pointer taken under the lock, so the caller keeps a live
  // serializer even if another thread swaps it right after.
  std::lock_guard lock(serializerMutex_);
  return requestSerializer_;
}

void KSHTTPSessionManager::setRequestSerializer(std::shared_ptr<KSHTTPRequestSerializer> serializer) {
  // A null serializer returns before the lock, leaving the current one in place, so the verbs call
  // requestSerializer()-> without a null check.
  if (!platform::precondition(serializer != nullptr, "requestSerializer")) return;
  std::lock_guard lock(serializerMutex_);
  requestSerializer_ = std::move(serializer);
}

std::optional<std::string> KSHTTPSessionManager::fullURL(std::string_view URLString) const {
  // Yields nullopt when the string cannot be resolved, such as a relative string with no base URL;
  // callers then pass the raw string to the serializer.
  return KSResolveURL(URLString, baseURL_);
}

void KSHTTPSessionManager::failWithoutTask(Failure failure, platform::Error error) const {
  // Without a failure block nothing is posted at all.
  if (!failure) return;
  // Posted rather than called inline, so the verb has already returned nullptr when the failure
  // runs; running inside the completion group lets waiters on that group cover these failures too.
  effectiveCompletionGroup()->async(effectiveCompletionQueue(), [failure = std::move(failure), error = std::move(error)] {
    failure(nullptr, error);
  });
}

KSURLSessionManager::TaskPtr KSHTTPSessionManager::dataTaskWithHTTPMethod(
    std::string_view method, std::string_view URLString, const platform::Value& parameters, ProgressBlock uploadProgress,
    ProgressBlock downloadProgress, Success success, Failure failure) {
  // A URL that does not resolve goes to the serializer as given, which refuses it.
  const auto url = fullURL(URLString);
  platform::Error error;
  // The serializer is read once under its lock, so a concurrent setter cannot change which
  // serializer builds this request.
  auto request = requestSerializer()->requestWithMethod(method, url ? *url : std::string(URLString), parameters, &error);
  // A body the serializer could not encode comes back as a request without body and an
  // error: that request is never sent.
  if (!request || reportsError(error)) {
    failWithoutTask(std::move(failure), std::move(error));
    return nullptr;
  }
  // The completion reports the task it belongs to; the slot is filled once the task exists.
  auto slot = std::make_shared<TaskPtr>();
  // dataTaskWithRequest is virtual, so a subclass override sees every task this method makes, and
  // through it every non-multipart verb.
  auto task = dataTaskWithRequest(
      *request, std::move(uploadProgress), std::move(downloadProgress),
      [slot, success = std::move(success), failure = std::move(failure)](
          const std::optional<platform::net::HTTPURLResponse>&, const platform::Value& responseObject,
          const std::optional<platform::Error>& error) {
        // An error always wins: success runs only when the completion carries no error, and each
        // block is checked for emptiness first.
        if (error) {
          if (failure) failure(*slot, *error);
        } else if (success) {
          success(*slot, responseObject);
        }
      });
  *slot = task;
  return task;
}

namespace {

// Passes a null task through untouched, so a verb whose request could not be built still returns
// nullptr.
KSURLSessionManager::TaskPtr resumed(KSURLSessionManager::TaskPtr task) {
  if (task) task->resume();
  return task;
}

}  // namespace

KSURLSessionManager::TaskPtr KSHTTPSessionManager::GET(std::string_view URLString, const platform::Value& parameters,
                                                           Success success, Failure failure) {
  return GET(URLString, parameters, ProgressBlock(), std::move(success), std::move(failure));
}

KSURLSessionManager::TaskPtr KSHTTPSessionManager::GET(std::string_view URLString, const platform::Value& parameters,
                                                           ProgressBlock downloadProgress, Success success,
                                                           Failure failure) {
  // GET reports download progress only; its upload-progress slot is empty.
  return resumed(dataTaskWithHTTPMethod("GET", URLString, parameters, nullptr, std::move(downloadProgress),
                                        std::move(success), std::move(failure)));
}

KSURLSessionManager::TaskPtr KSHTTPSessionManager::HEAD(std::string_view URLString, const platform::Value& parameters,
                                                            HeadSuccess success, Failure failure) {
  Success dropObject;
  // An empty HeadSuccess leaves dropObject empty, so the completion skips success instead of
  // invoking an empty std::function, which would throw std::bad_function_call.
  if (success) dropObject = [success = std::move(success)](const TaskPtr& task, const platform::Value&) { success(task); };
  return resumed(dataTaskWithHTTPMethod("HEAD", URLString, parameters, nullptr, nullptr, std::move(dropObject),
                                        std::move(failure)));
}

KSURLSessionManager::TaskPtr KSHTTPSessionManager::POST(std::string_view URLString, const platform::Value& parameters,
                                                            Success success, Failure failure) {
  return POST(URLString, parameters, ProgressBlock(), std::move(success), std::move(failure));
}

KSURLSessionManager::TaskPtr KSHTTPSessionManager::POST(std::string_view URLString, const platform::Value& parameters,
                                                            ProgressBlock uploadProgress, Success success,
                                                            Failure failure) {
  // A plain POST reports upload progress only and goes through the same factory as the other
  // verbs.
  return resumed(dataTaskWithHTTPMethod("POST", URLString, parameters, std::move(uploadProgress), nullptr,
                                        std::move(success), std::move(failure)));
}

KSURLSessionManager::TaskPtr KSHTTPSessionManager::POST(std::string_view URLString, const platform::Value& parameters,
                                                            ConstructingBodyBlock block, Success success,
                                                            Failure failure) {
  return POST(URLString, parameters, std::move(block), ProgressBlock(), std::move(success), std::move(failure));
}

KSURLSessionManager::TaskPtr KSHTTPSessionManager::POST(std::string_view URLString, const platform::Value& parameters,
                                                            ConstructingBodyBlock block, ProgressBlock uploadProgress,
                                                            Success success, Failure failure) {
  // The multipart path bypasses dataTaskWithHTTPMethod, so it repeats that method's URL fallback
  // and failure handling itself.
  const auto url = fullURL(URLString);
  platform::Error error;
  // An empty block still yields a multipart request, with the parameters as its only fields.
  const auto noParts = [](KSMultipartFormData&) {};
  auto request = block ? requestSerializer()->multipartFormRequestWithMethod("POST", url ? *url : std::string(URLString),
                                                                             parameters, block, &error)
                       : requestSerializer()->multipartFormRequestWithMethod("POST", url ? *url : std::string(URLString),
                                                                             parameters, noParts, &error);
  if (!request || reportsError(error)) {
    failWithoutTask(std::move(failure), std::move(error));
    return nullptr;
  }
  auto slot = std::make_shared<TaskPtr>();
  // An upload task from a streamed request, reporting upload progress only.
  auto task = uploadTaskWithStreamedRequest(
      *request, std::move(uploadProgress),
      [slot, success = std::move(success), failure = std::move(failure)](
          const std::optional<platform::net::HTTPURLResponse>&, const platform::Value& responseObject,
          const std::optional<platform::Error>& error) {
        if (error) {
          if (failure) failure(*slot, *error);
        } else if (success) {
          success(*slot, responseObject);
        }
      });
  *slot = task;
  return resumed(task);
}

KSURLSessionManager::TaskPtr KSHTTPSessionManager::PUT(std::string_view URLString, const platform::Value& parameters,
                                                           Success success, Failure failure) {
  // PUT, PATCH and DELETE take no progress blocks.
  return resumed(
      dataTaskWithHTTPMethod("PUT", URLString, parameters, nullptr, nullptr, std::move(success), std::move(failure)));
}

KSURLSessionManager::TaskPtr KSHTTPSessionManager::PATCH(std::string_view URLString, const platform::Value& parameters,
                                                             Success success, Failure failure) {
  return resumed(
      dataTaskWithHTTPMethod("PATCH", URLString, parameters, nullptr, nullptr, std::move(success), std::move(failure)));
}

KSURLSessionManager::TaskPtr KSHTTPSessionManager::DELETE(std::string_view URLString,
                                                              const platform::Value& parameters, Success success,
                                                              Failure failure) {
  return resumed(
      dataTaskWithHTTPMethod("DELETE", URLString, parameters, nullptr, nullptr, std::move(success), std::move(failure)));
}

std::string KSHTTPSessionManager::description() const {
  // A manager without base URL prints "(null)"; this manager and its session print as pointer
  // addresses.
  return fmt::format("<KSHTTPSessionManager: {}, baseURL: {}, session: {}, operationQueue: {}>",
                     static_cast<const void*>(this), baseURL_.value_or("(null)"),
                     static_cast<const void*>(madeSession().get()), operationQueue()->label());
}

std::shared_ptr<KSHTTPSessionManager> KSHTTPSessionManager::copy() const {
  // baseURL_ is already normalized, and normalizing again changes nothing: a path ending in "/"
  // gets no second one.
  auto other = create(baseURL_, sessionConfiguration());
  // Each setting is copied rather than shared, so later changes to one manager's serializers or
  // policy leave the other's alone.
  other->setRequestSerializer(requestSerializer()->copy());
  other->setResponseSerializer(responseSerializer()->copy());
  other->setSecurityPolicy(securityPolicy()->copy());
  return other;
}

}  // namespace velmora::kestrine
