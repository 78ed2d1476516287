/*
 * Holds helpers the model records share: cache-expiry tests and cache stamps measured on the model
 * clock, posting work to the platform main queue, logging page items that fail to import, and
 * finding the registered cloud API client or reporting that there is none. The clock, scheduler
 * and client are looked up again on every call, so a registration made later is seen by the next
 * call.
 */
#include "beacons/model/KSModelServices.h"

#include "beacons/foundation/KSCacher.h"
#include "beacons/foundation/KSInstanceProvider.h"
#include "beacons/model/KSModelClock.h"
#include "platform/core/Log.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Scheduler.h"

namespace velmora::kestrine::model_services {

bool hasCacheExpired(const std::optional<platform::Date>& cachedAt) {
  return cacher::hasCacheExpiredForObjectsCachedAt(cachedAt, *KSModelClock::clock());
}

bool hasCacheExpired(const cacher::CacheStamp& stamp) { return cacher::hasCacheExpired(stamp, *KSModelClock::clock()); }

cacher::CacheStamp cacheStamp(std::optional<platform::Date> cachedAt) {
  return cacher::CacheStamp::of(cachedAt, *KSModelClock::clock());
}

// When there is no instance provider, scheduler or main queue, the work runs synchronously on the
// caller's thread, so a handler may then run before postToMainQueue returns.
void postToMainQueue(std::function<void()> work) {
  auto provider = KSInstanceProvider::sharedProvider();
  if (provider && provider->platform().scheduler) {
    if (auto queue = provider->platform().scheduler->mainQueue()) {
      queue->async(std::move(work));
      return;
    }
  }
  work();
}

void logSkippedItem(std::string_view what, const platform::Error& error) {
  platform::Log::warning("model", "skipped a {} that does not import: {}", what, error.localizedDescription);
}

std::shared_ptr<KSApiClientPort> apiClientOrFail(const std::function<void(const platform::Error&)>& failure) {
  auto client = KSApiClientPort::shared();
  if (client) return client;
  // The failure is already scheduled here, so a caller that gets nullptr just returns without
  // calling failure itself.
  failForMissingApiClient(failure);
  return nullptr;
}

void failForMissingApiClient(const std::function<void(const platform::Error&)>& failure) {
  platform::Log::warning("model", "no cloud API client; the request is not sent");
  if (failure) {
    // The failure handler is copied into the posted block, and the error carries
    // kNoApiClientErrorDomain with code -1.
    postToMainQueue([failure] {
      failure(platform::Error(std::string(kNoApiClientErrorDomain), -1, "No cloud API client is configured."));
    });
  }
}

}  // namespace velmora::kestrine::model_services
