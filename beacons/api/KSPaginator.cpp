/*
 * Pages through a list endpoint of KSApiClient, keeping page counters, counts and walk state under
 * one mutex. loadPage records the requested page and sends a GET with "page" and "perPage" added;
 * the reply goes to pageLoaded, which parses it with KSPageReplyFromObject, updates the state and
 * calls the success block outside the lock, while errors reach the failure block.
 * loadAllPagesForPath chains these calls, loading the next page from its success block while
 * walkContinues holds. Counters hold NSNotFound while unknown, and instances come only from
 * create, since replies reach the object through shared_from_this.
 */
#include "beacons/api/KSPaginator.h"

#include <utility>

#include "beacons/api/KSApiClient.h"
#include "platform/core/Log.h"

namespace velmora::kestrine {

namespace {

// Logs a question asked before its answer is known; the caller answers the neutral value.
void assertion(std::string_view message) { platform::reportProgrammingError(message); }

}  // namespace

// A null client falls back to the shared client; maximumWalkRecords_ is copied only when a client
// exists and otherwise keeps its declared value.
KSPaginator::KSPaginator(Token, std::shared_ptr<KSApiClient> client)
    : client_(client ? std::move(client) : KSApiClient::sharedApiClient()) {
  if (client_) maximumWalkRecords_ = client_->maximumWalkRecords();
}

std::shared_ptr<KSPaginator> KSPaginator::create(std::shared_ptr<KSApiClient> client) {
  return std::make_shared<KSPaginator>(Token{}, std::move(client));
}

std::shared_ptr<KSPaginator> KSPaginator::initWithPath(std::string path, platform::Value parameters,
                                                       std::uint64_t preferredPerPage,
                                                       std::shared_ptr<KSApiClient> client) {
  auto paginator = create(std::move(client));
  paginator->path_ = std::move(path);
  paginator->parameters_ = std::move(parameters);
  // This size is sent until the first paginated reply gives a positive perPage of its own, which
  // replaces it.
  paginator->perPage_ = preferredPerPage;
  // Path paginators start their counters at 0 rather than unknown.
  paginator->pageCount_ = 0;
  paginator->objectCount_ = 0;
  paginator->currentPage_ = 0;
  paginator->offset_ = 0;
  return paginator;
}

std::shared_ptr<KSPaginator> KSPaginator::loadAllPagesForPath(std::string path, platform::Value parameters,
                                                              WalkSuccess success, WalkFailure failure,
                                                              std::shared_ptr<KSApiClient> client) {
  auto paginator = initWithPath(std::move(path), std::move(parameters), kDefaultPerPage, std::move(client));
  // The caller's block runs before walkContinues is checked, so a cancel() inside it stops the
  // walk before the next request; each next page is requested only after the previous reply, so
  // pages load one at a time in order.
  paginator->setCompletionBlockWithSuccess(
      [success = std::move(success)](const std::shared_ptr<KSPaginator>& p, const platform::Value& items,
                                     std::uint64_t) {
        if (success) success(items, p);
        if (p->walkContinues()) p->loadNextPage();
      },
      [failure = std::move(failure)](const std::shared_ptr<KSPaginator>&, const platform::Error& error) {
        if (failure) failure(error);
      });
  paginator->loadPage(1);
  return paginator;
}

// The blocks are read under the lock when each reply arrives, so replacing them affects every
// reply still to come.
void KSPaginator::setCompletionBlockWithSuccess(SuccessBlock success, FailureBlock failure) {
  std::lock_guard lock(mutex_);
  success_ = std::move(success);
  failure_ = std::move(failure);
}

std::string KSPaginator::path() const {
  std::lock_guard lock(mutex_);
  return path_;
}
platform::Value KSPaginator::parameters() const {
  std::lock_guard lock(mutex_);
  return parameters_;
}
std::uint64_t KSPaginator::perPage() const {
  std::lock_guard lock(mutex_);
  return perPage_;
}
std::uint64_t KSPaginator::pageCount() const {
  std::lock_guard lock(mutex_);
  return pageCount_;
}
std::uint64_t KSPaginator::objectCount() const {
  std::lock_guard lock(mutex_);
  return objectCount_;
}
bool KSPaginator::hasLoadedPage() const {
  std::lock_guard lock(mutex_);
  return hasLoadedPage_;
}
std::optional<platform::Error> KSPaginator::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}
void KSPaginator::setError(std::optional<platform::Error> error) {
  std::lock_guard lock(mutex_);
  error_ = std::move(error);
}

bool KSPaginator::hasCurrentPage() const {
  std::lock_guard lock(mutex_);
  return currentPage_ != NSNotFound;
}
bool KSPaginator::hasOffset() const {
  std::lock_guard lock(mutex_);
  return offset_ != NSNotFound;
}
bool KSPaginator::hasPageCount() const {
  std::lock_guard lock(mutex_);
  return pageCount_ != NSNotFound;
}
bool KSPaginator::hasObjectCount() const {
  std::lock_guard lock(mutex_);
  return objectCount_ != NSNotFound;
}

std::uint64_t KSPaginator::currentPage() const {
  std::lock_guard lock(mutex_);
  if (currentPage_ == NSNotFound) {
    assertion("Current page has not been initialized.");
    return 0;
  }
  return currentPage_;
}

// With no stored offset, it is derived from the page: page 3 at 20 per page gives 40.
std::uint64_t KSPaginator::offset() const {
  std::lock_guard lock(mutex_);
  if (offset_ != NSNotFound) return offset_;
  if (currentPage_ != NSNotFound && currentPage_ > 0) return (currentPage_ - 1) * perPage_;
  return 0;
}

// A reply without pagination answers false without logging; otherwise page 2 of 3 gives true and
// page 3 of 3 gives false.
bool KSPaginator::hasNextPage() const {
  std::lock_guard lock(mutex_);
  if (lastReplyWithoutPagination_) return false;
  if (!hasLoadedPage_) {
    assertion("Cannot determine hasNextPage: paginator has not loaded a page.");
    return false;
  }
  if (pageCount_ == NSNotFound) {
    assertion("Cannot determine hasNextPage: page count is not known.");
    return false;
  }
  return currentPage_ < pageCount_;
}

bool KSPaginator::hasPreviousPage() const {
  std::lock_guard lock(mutex_);
  if (!hasLoadedPage_) {
    assertion("Cannot determine hasPreviousPage: paginator has not loaded a page.");
    return false;
  }
  return currentPage_ != NSNotFound && currentPage_ > 1;
}

bool KSPaginator::walkContinues() const {
  std::lock_guard lock(mutex_);
  // The server's page count alone does not bound a walk: an empty page ends it, and so do a
  // cancel and the record bound.
  return hasLoadedPage_ && !lastReplyWithoutPagination_ && !lastPageEmpty_ && !cancelled_ &&
         pageCount_ != NSNotFound && currentPage_ < pageCount_ && recordsLoaded_ < maximumWalkRecords_;
}

bool KSPaginator::walkComplete() const {
  std::lock_guard lock(mutex_);
  // A walk that reached its last page still counts as incomplete once cancelled.
  return reachedLastPage_ && !cancelled_;
}

std::uint64_t KSPaginator::recordsLoaded() const {
  std::lock_guard lock(mutex_);
  return recordsLoaded_;
}

// Only the flag is set; a request already sent still delivers its reply, and the success block
// still runs.
void KSPaginator::cancel() {
  std::lock_guard lock(mutex_);
  cancelled_ = true;
}

bool KSPaginator::isCancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

void KSPaginator::loadNextPage() {
  std::uint64_t page;
  {
    std::lock_guard lock(mutex_);
    // An unknown page starts the walk at 1, as does the 0 that path paginators start with.
    page = currentPage_ == NSNotFound ? 1 : currentPage_ + 1;
  }
  loadPage(page);
}

void KSPaginator::loadPreviousPage() {
  std::uint64_t page;
  {
    std::lock_guard lock(mutex_);
    page = currentPage_ == NSNotFound || currentPage_ <= 1 ? 1 : currentPage_ - 1;
  }
  loadPage(page);
}

void KSPaginator::loadPage(std::uint64_t page) {
  platform::Value query;
  std::string path;
  {
    std::lock_guard lock(mutex_);
    // Set when the request is made, so currentPage reports the requested page even if the request
    // fails.
    currentPage_ = page;
    path = path_;
    query = parameters_.dict() ? parameters_ : platform::Value(platform::Dict{});
    // These keys override any caller parameters of the same names; parameters that are not a
    // dictionary are replaced by an empty one.
    query.set("page", page);
    query.set("perPage", perPage_);
  }
  // Capturing self keeps the paginator alive until the request completes.
  auto self = shared_from_this();
  client_->GET(
      std::string_view(path), query,
      [self, page](const KSApiClient::Task&, const platform::Value& reply) { self->pageLoaded(page, reply); },
      [self](const KSApiClient::Task&, const platform::Error& error) {
        // The block is copied under the lock and called without it, so it can call back into the
        // paginator's locking methods.
        FailureBlock failure;
        {
          std::lock_guard lock(self->mutex_);
          failure = self->failure_;
        }
        if (failure) failure(self, error);
      });
}

// The items are the value of any key other than "pagination"; with several such keys the last one
// visited wins. Missing counts read as 0, and a missing or zero perPage leaves it unset.
KSPageReply KSPageReplyFromObject(const platform::Value& reply) {
  KSPageReply out;
  if (const platform::Dict* dict = reply.dict()) {
    for (const auto& [key, value] : *dict) {
      if (key != "pagination") out.items = value;
    }
  }
  const platform::Value& pagination = reply["pagination"];
  if (pagination.dict()) {
    out.hasPagination = true;
    out.pageCount = pagination["pageCount"].toUInt64().value_or(0);
    out.objectCount = pagination["objectCount"].toUInt64().value_or(0);
    if (auto perPage = pagination["perPage"].toUInt64(); perPage && *perPage > 0) out.perPage = *perPage;
  }
  return out;
}

void KSPaginator::pageLoaded(std::uint64_t page, const platform::Value& reply) {
  KSPageReply read = KSPageReplyFromObject(reply);
  SuccessBlock success;
  std::uint64_t current;
  {
    std::lock_guard lock(mutex_);
    // A reply without "pagination" is a whole list only when it answers the first page; later
    // in a walk it ends the walk short of the page count the first reply gave.
    const bool firstReply = !hasLoadedPage_ && !lastReplyWithoutPagination_;
    if (!read.hasPagination) {
      pageCount_ = 0;
      currentPage_ = 0;
      lastReplyWithoutPagination_ = true;
      reachedLastPage_ = firstReply && page == 1;
    } else {
      lastReplyWithoutPagination_ = false;
      // Only the first paginated reply sets the counts; later pages' counts are ignored. With a
      // page count of 3, page 3 sets reachedLastPage_.
      if (!hasLoadedPage_) {
        pageCount_ = read.pageCount;
        objectCount_ = read.objectCount;
        if (read.perPage) perPage_ = *read.perPage;
        hasLoadedPage_ = true;
      }
      reachedLastPage_ = page >= pageCount_;
    }
    const platform::Array* list = read.items.array();
    // Items that are not an array count as an empty page and end a walk.
    lastPageEmpty_ = !list || list->empty();
    if (list) recordsLoaded_ += list->size();
    // After a reply without pagination this is 0, not the requested page.
    current = currentPage_;
    success = success_;
  }
  // Called outside the lock, so the block may call loadNextPage, as loadAllPagesForPath does.
  if (success) success(shared_from_this(), read.items, current);
}

}  // namespace velmora::kestrine
