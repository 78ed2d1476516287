/*
 * Builds the API operations the SDK queues, and the factories that configure them. The base
 * operation carries the operation type, the client and the beacon or site identifiers.
 * Single-request operations create a data task in doOperation, store it, resume it, and end from
 * the task's callbacks. Paging operations hand the walk of a list to the paginator and finish once
 * no further page is coming. Callbacks hold the operation only weakly and call the delegate before
 * finish, so the delegate handles each result before the operation ends. The POST form asks its
 * delegate first for a range and then for the records in it, and keeps both for the delegate to
 * match against the outcome.
 */
#include "beacons/api/KSApiOperation.h"

#include <utility>

#include "beacons/api/KSApiClient.h"
#include "beacons/api/KSApiPath.h"
#include "beacons/api/KSPaginator.h"
#include "beacons/foundation/KSConstants.h"
#include "beacons/foundation/KSStringify.h"
#include "platform/core/Log.h"
#include "platform/core/AsciiText.h"

namespace velmora::kestrine {

// --- base -----------------------------------------------------------------------------------

std::shared_ptr<KSApiClient> KSApiOperation::client() const {
  // Falls back to the shared client when none was set; the manager's add sets its own client
  // before queueing.
  return client_ ? client_ : KSApiClient::sharedApiClient();
}

std::shared_ptr<KSApiOperationDelegate> KSApiOperation::apiDelegate() const {
  // Yields null when there is no delegate or it is not an API delegate, so every callback below
  // checks the result before calling it.
  return std::dynamic_pointer_cast<KSApiOperationDelegate>(delegate());
}

// --- one request ----------------------------------------------------------------------------

std::shared_ptr<KSApiDataTask> KSSessionDataTaskOperation::sessionDataTask() const {
  // cancel reads the task through this getter while doOperation writes it, so both sides take
  // taskMutex_.
  std::lock_guard lock(taskMutex_);
  return sessionDataTask_;
}

// The task is stored under the lock before it is resumed, so a cancel arriving once the operation
// is executing finds it and can cancel it.
bool KSSessionDataTaskOperation::doOperation() {
  auto task = createSessionDataTask();
  {
    std::lock_guard lock(taskMutex_);
    sessionDataTask_ = task;
  }
  if (!task) return false;
  task->resume();
  return true;
}

void KSSessionDataTaskOperation::cancel() {
  // The operation's lock is held across the isExecuting test, so the choice between cancelling the
  // task and cancelling directly is made on one consistent state.
  std::lock_guard guard(lock());
  if (isExecuting()) {
    // The task fails with a cancellation, which reaches the delegate and finishes us.
    if (auto task = sessionDataTask()) task->cancel();
    return;
  }
  // Not executing yet means no task has been resumed, so the operation is cancelled on its own.
  cancelWithoutLocking();
}

void KSSessionDataTaskOperation::cancelOperation() {
  // Does nothing before doOperation has stored a task, or when createSessionDataTask declined to
  // make one.
  if (auto task = sessionDataTask()) task->cancel();
}

std::shared_ptr<KSApiDataTask> KSGETSessionDataTaskOperation::createSessionDataTask() {
  // A weak pointer, so a pending task does not keep a released operation alive; if the operation
  // is gone, the callback does nothing and finish is never called.
  std::weak_ptr<KSGETSessionDataTaskOperation> weak = self<KSGETSessionDataTaskOperation>();
  return client()->dataTaskWithHTTPMethod(
      "GET", path_, parameters_,
      [weak](const KSApiClient::Task&, const platform::Value& json) {
        auto op = weak.lock();
        if (!op) return;
        // The delegate gets the JSON before finish, so its handling of the result comes before the
        // operation is reported finished.
        if (auto delegate = op->apiDelegate()) delegate->operationDidLoadJSON(op, json);
        op->finish();
      },
      [weak](const KSApiClient::Task&, const platform::Error& error) {
        auto op = weak.lock();
        if (!op) return;
        if (auto delegate = op->apiDelegate()) delegate->operationDidFailWithError(op, error);
        op->finish();
      });
}

bool KSPOSTSessionDataTaskOperation::succeeded() const {
  std::lock_guard lock(mutex_);
  return succeeded_;
}
KSApiPostables KSPOSTSessionDataTaskOperation::objects() const {
  std::lock_guard lock(mutex_);
  return objects_;
}
KSRange KSPOSTSessionDataTaskOperation::rangeForObjects() const {
  std::lock_guard lock(mutex_);
  return rangeForObjects_;
}
std::shared_ptr<KSPOSTSessionDataTaskOperationDelegate> KSPOSTSessionDataTaskOperation::postDelegate() const {
  return std::dynamic_pointer_cast<KSPOSTSessionDataTaskOperationDelegate>(delegate());
}

std::shared_ptr<KSApiDataTask> KSPOSTSessionDataTaskOperation::createSessionDataTask() {
  // Without a POST delegate no batch can be chosen, so no task is made.
  auto delegate = postDelegate();
  if (!delegate) return nullptr;
  auto me = self<KSPOSTSessionDataTaskOperation>();
  // The range is stored before its length is checked, so rangeForObjects reports it even when
  // nothing is sent. With the manager as delegate the location is 0, for example {0, 3} when the
  // first three pending records share a batch.
  const KSRange range = delegate->operationNeedsRange(me);
  {
    std::lock_guard lock(mutex_);
    rangeForObjects_ = range;
  }
  if (range.length == 0) return nullptr;
  auto objects = delegate->operationObjectsForRange(me, range);
  // A nullopt or empty list from the delegate also means no request.
  if (!objects || objects->empty()) return nullptr;
  platform::Array dictionaries;
  dictionaries.reserve(objects->size());
  // A null record becomes an empty Value, so positions in the body still line up with objects_.
  for (const auto& object : *objects) dictionaries.push_back(object ? object->toDictionary() : platform::Value());
  {
    std::lock_guard lock(mutex_);
    // objects_ is set only when a request will follow, while rangeForObjects_ was set even for an
    // empty range.
    objects_ = *objects;
  }
  platform::Value body;
  // The body is one key, the resource path as given, holding the list, for example
  // {"beaconVisits": [...]}. The request path is the lowercased name, "beaconvisits".
  body.set(resourcePath_, platform::Value(std::move(dictionaries)));
  const std::string lowerPath = platform::asciiLowercased(resourcePath_);

  std::weak_ptr<KSPOSTSessionDataTaskOperation> weak = me;
  auto task = client()->dataTaskWithHTTPMethod(
      "POST", lowerPath, body,
      [weak](const KSApiClient::Task&, const platform::Value&) {
        auto op = weak.lock();
        if (!op) return;
        {
          std::lock_guard lock(op->mutex_);
          // succeeded_ is set before the delegate is told and before finish, so anything reading
          // succeeded() when the operation finishes sees true.
          op->succeeded_ = true;
        }
        if (auto d = op->postDelegate()) d->operationDidSucceed(op);
        op->finish();
      },
      [weak](const KSApiClient::Task&, const platform::Error& error) {
        auto op = weak.lock();
        if (!op) return;
        // Failures go through apiDelegate rather than postDelegate, and succeeded_ stays false.
        if (auto d = op->apiDelegate()) d->operationDidFailWithError(op, error);
        op->finish();
      });
  // The delegate hears this after the task is built and before doOperation resumes it.
  delegate->operationWillStart(me);
  return task;
}

// --- paging ---------------------------------------------------------------------------------

std::shared_ptr<KSPaginator> KSPaginatorOperation::paginator() const {
  std::lock_guard lock(mutex_);
  return paginator_;
}

std::shared_ptr<KSPaginatorOperationDelegate> KSPaginatorOperation::paginatorDelegate() const {
  return std::dynamic_pointer_cast<KSPaginatorOperationDelegate>(delegate());
}

bool KSPaginatorOperation::doOperation() {
  std::weak_ptr<KSPaginatorOperation> weak = self<KSPaginatorOperation>();
  auto paginator = KSPaginator::loadAllPagesForPath(
      resourcePath_, parameters_,
      [weak](const platform::Value& items, const std::shared_ptr<KSPaginator>& paginator) {
        auto op = weak.lock();
        if (!op) return;
        if (auto d = op->paginatorDelegate()) d->operationPaginatorDidLoadJSON(op, paginator, items);
        // Each page goes to the delegate first; the operation finishes only on the page after
        // which the paginator reports no further page.
        if (!paginator->walkContinues()) op->finish();
      },
      [weak](const platform::Error& error) {
        auto op = weak.lock();
        if (!op) return;
        if (auto d = op->apiDelegate()) d->operationDidFailWithError(op, error);
        op->finish();
      },
      client());
  // Stored under mutex_ because cancel and cancelOperation read it through paginator(), which
  // takes the same lock.
  std::lock_guard lock(mutex_);
  paginator_ = std::move(paginator);
  return true;
}

void KSPaginatorOperation::cancel() {
  std::lock_guard guard(lock());
  if (isExecuting()) {
    // The page on its way still completes and is handed on; no page after it is asked for,
    // and that page finishes us (or its failure does).
    if (auto p = paginator()) p->cancel();
    return;
  }
  cancelWithoutLocking();
}

void KSPaginatorOperation::cancelOperation() {
  if (auto p = paginator()) p->cancel();
}

// --- factories ------------------------------------------------------------------------------

namespace {

bool required(bool present, std::string_view name) { return platform::precondition(present, name); }

template <class Op, class Delegate>
std::shared_ptr<Op> make(std::int32_t type, const std::shared_ptr<Delegate>& delegate) {
  // Type and delegate are set before the operation is returned for its caller to configure and
  // queue.
  auto op = std::make_shared<Op>();
  op->setOperationType(type);
  op->setDelegate(delegate);
  return op;
}

platform::Value modifiedAfterParameters(const std::optional<platform::Date>& modifiedAfter) {
  // With no date the parameters are an empty dictionary, never a null value.
  platform::Value parameters = platform::Dict{};
  if (modifiedAfter) parameters.set("modifiedAfter", *modifiedAfter);
  return parameters;
}

}  // namespace

std::shared_ptr<KSPaginatorOperation> KSApiOperation::operationForSyncAllBeaconsForAppModifiedAfter(
    std::optional<platform::Date> modifiedAfter, const std::shared_ptr<KSPaginatorOperationDelegate>& delegate) {
  if (!required(delegate != nullptr, "delegate")) return nullptr;
  auto op = make<KSPaginatorOperation>(KSApiOperationTypeSyncAllBeaconsForApp, delegate);
  op->setResourcePath("beacons");
  op->setParameters(modifiedAfterParameters(modifiedAfter));
  op->setModifiedAfter(modifiedAfter);
  return op;
}

std::shared_ptr<KSPaginatorOperation> KSApiOperation::operationForSyncBeaconsInSiteWithSiteID(
    const std::optional<std::string>& siteID, std::optional<platform::Date> modifiedAfter,
    const std::shared_ptr<KSPaginatorOperationDelegate>& delegate) {
  if (!required(siteID.has_value(), "siteID") || !required(delegate != nullptr, "delegate")) return nullptr;
  auto op = make<KSPaginatorOperation>(KSApiOperationTypeSyncBeaconsInSiteWithSiteID, delegate);
  op->setResourcePath(KSApiPath("sites/%@/beacons", {*siteID}));
  op->setParameters(modifiedAfterParameters(modifiedAfter));
  op->setModifiedAfter(modifiedAfter);
  op->setSiteID(siteID);
  return op;
}

std::shared_ptr<KSPaginatorOperation> KSApiOperation::operationForSyncBeaconsNearbyBeaconWithIdentifier(
    const std::optional<std::string>& identifier, std::int64_t identifierType,
    const std::shared_ptr<KSPaginatorOperationDelegate>& delegate) {
  if (!required(identifier.has_value(), "identifier") || !required(delegate != nullptr, "delegate")) return nullptr;
  auto op = make<KSPaginatorOperation>(KSApiOperationTypeSyncBeaconsNearbyBeaconWithIdentifier, delegate);
  // An iBeacon key is split at every colon, and empty pieces are kept. "u:1:2" gives
  // ["u","1","2"], "u::2" gives ["u","","2"], and "u:1" gives two pieces and is refused.
  if (identifierType == KSBeaconIdentifierTypeIBeaconKey) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
      auto colon = identifier->find(':', start);
      // The last piece uses npos as its length, so it takes the rest of the string.
      parts.push_back(identifier->substr(start, colon == std::string::npos ? std::string::npos : colon - start));
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
    // On refusal the operation already built is dropped and the caller gets nullptr.
    if (!required(parts.size() == 3, "identifier is proximityUUID:major:minor")) return nullptr;
    op->setResourcePath("beacons/nearby");
    op->setParameters(platform::Value::makeDict({{"proximityUUID", parts[0]}, {"major", parts[1]}, {"minor", parts[2]}}));
  } else {
    // Every other identifier type goes into the path itself rather than the parameters.
    op->setResourcePath(KSApiPath("beacons/%@/nearby", {*identifier}));
  }
  op->setBeaconIdentifierType(identifierType);
  op->setBeaconIdentifierString(identifier);
  return op;
}

std::shared_ptr<KSPaginatorOperation> KSApiOperation::operationForSyncAllSitesForAppModifiedAfter(
    std::optional<platform::Date> modifiedAfter, const std::shared_ptr<KSPaginatorOperationDelegate>& delegate) {
  if (!required(delegate != nullptr, "delegate")) return nullptr;
  auto op = make<KSPaginatorOperation>(KSApiOperationTypeSyncAllSitesForApp, delegate);
  op->setResourcePath("sites");
  op->setParameters(modifiedAfterParameters(modifiedAfter));
  op->setModifiedAfter(modifiedAfter);
  return op;
}

std::shared_ptr<KSPaginatorOperation> KSApiOperation::operationForSyncSitesNearbyLocation(
    const std::optional<platform::location::Location>& location,
    const std::shared_ptr<KSPaginatorOperationDelegate>& delegate) {
  if (!required(location.has_value(), "location") || !required(delegate != nullptr, "delegate")) return nullptr;
  auto op = make<KSPaginatorOperation>(KSApiOperationTypeSyncSitesNearbyLocation, delegate);
  op->setResourcePath("sites/nearby");
  op->setParameters(platform::Value::makeDict(
      {{"latitude", number_stringify::coordinateString(location->latitude)},
       {"longitude", number_stringify::coordinateString(location->longitude)},
       {"distance", std::to_string(static_cast<long>(KSDistanceFromSiteInMeters))}}));
  op->setLocation(location);
  return op;
}

std::shared_ptr<KSPaginatorOperation> KSApiOperation::operationForSyncBeaconRegionsWithAppToken(
    const std::optional<std::string>& appToken, const std::shared_ptr<KSPaginatorOperationDelegate>& delegate) {
  if (!required(appToken.has_value(), "appToken") || !required(delegate != nullptr, "delegate")) return nullptr;
  auto op = make<KSPaginatorOperation>(KSApiOperationTypeSyncBeaconRegionsWithAppToken, delegate);
  // The app token appears only in the path; nothing about it is kept on the operation.
  op->setResourcePath(KSApiPath("apps/%@/beaconRegions", {*appToken}));
  return op;
}

std::shared_ptr<KSGETSessionDataTaskOperation> KSApiOperation::operationForSyncBeaconWithIdentifier(
    const std::optional<std::string>& identifier, std::int64_t identifierType,
    const std::shared_ptr<KSApiOperationDelegate>& delegate) {
  if (!required(identifier.has_value(), "identifier") || !required(delegate != nullptr, "delegate")) return nullptr;
  auto op = make<KSGETSessionDataTaskOperation>(KSApiOperationTypeSyncBeaconWithIdentifier, delegate);
  // GET operations get a path but no parameters, so parameters_ keeps its default Value.
  op->setPath(KSApiPath("beacons/%@", {*identifier}));
  op->setBeaconIdentifierType(identifierType);
  op->setBeaconIdentifierString(identifier);
  return op;
}

std::shared_ptr<KSGETSessionDataTaskOperation> KSApiOperation::operationForSyncSiteWithSiteID(
    const std::optional<std::string>& siteID, const std::shared_ptr<KSApiOperationDelegate>& delegate) {
  if (!required(siteID.has_value(), "siteID") || !required(delegate != nullptr, "delegate")) return nullptr;
  auto op = make<KSGETSessionDataTaskOperation>(KSApiOperationTypeSyncSiteWithSiteID, delegate);
  op->setPath(KSApiPath("sites/%@", {*siteID}));
  op->setSiteID(siteID);
  return op;
}

std::shared_ptr<KSPOSTSessionDataTaskOperation> KSApiOperation::operationForPostBeaconVisitsWithDelegate(
    const std::shared_ptr<KSPOSTSessionDataTaskOperationDelegate>& delegate) {
  if (!required(delegate != nullptr, "delegate")) return nullptr;
  auto op = make<KSPOSTSessionDataTaskOperation>(KSApiOperationTypePostBeaconVisits, delegate);
  // Post factories set only the resource path; the range and records come from the delegate when
  // the task is created.
  op->setResourcePath("beaconVisits");
  return op;
}

std::shared_ptr<KSPOSTSessionDataTaskOperation> KSApiOperation::operationForPostEventsWithDelegate(
    const std::shared_ptr<KSPOSTSessionDataTaskOperationDelegate>& delegate) {
  if (!required(delegate != nullptr, "delegate")) return nullptr;
  auto op = make<KSPOSTSessionDataTaskOperation>(KSApiOperationTypePostEvents, delegate);
  op->setResourcePath("events");
  return op;
}

}  // namespace velmora::kestrine
