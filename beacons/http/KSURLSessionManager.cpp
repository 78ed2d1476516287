/*
 * Puts a platform URL session behind a manager that is the session's delegate and gives each task
 * its own task delegate, kept in a map keyed by task identifier under lock_. Each session callback
 * looks up that delegate to update upload and download progress or collect the body, then calls
 * the matching optional block, all copied out of settingsMutex_. On completion the response
 * serializer runs on the concurrent processing queue, the completion handler runs on the
 * completion queue inside the completion group, and the notification is posted on the main queue.
 * The session is made lazily on first use and needs the manager to be owned by a shared_ptr, which
 * create() ensures. Resume and suspend notifications come from one process-wide observer, and each
 * manager keeps only tasks stamped with its own description.
 */
#include "beacons/http/KSURLSessionManager.h"

#include <fmt/format.h>

#include <filesystem>
#include <new>
#include <system_error>
#include <utility>

#include "beacons/http/KSMultipartBodyStream.h"
#include "beacons/http/KSNetworkingNotifications.h"
#include "beacons/http/KSCachePolicy.h"
#include "platform/core/Log.h"
#include "platform/dispatch/Scheduler.h"
#include "platform/net/URLError.h"

namespace velmora::kestrine {

namespace net = platform::net;

namespace {

// Shorthand for the default notification center that every post and observer in this file uses.
platform::NotificationCenter& center() { return platform::NotificationCenter::defaultCenter(); }

// Every task of the process announces its real resumes and suspends as raw notifications,
// with the URL session's task as object; managers pick out their own.
void installTaskStateNotifications() {
  // However many managers are built, the state-change observer is installed once per process; each
  // manager filters the raw notifications itself.
  static std::once_flag once;
  std::call_once(once, [] {
    net::URLSessionDataTask::setStateChangeObserver(
        [](const std::shared_ptr<net::URLSessionDataTask>& task, net::URLSessionDataTask::StateChange change) {
          // Only Resumed maps to the resume name; every other state change is posted as a suspend.
          const auto name = change == net::URLSessionDataTask::StateChange::Resumed
                                ? KSNSURLSessionTaskDidResumeNotification
                                : KSNSURLSessionTaskDidSuspendNotification;
          // The object is the raw URLSessionDataTask, and the managers' observers cast it back
          // with static_pointer_cast, so nothing else may be posted under these names.
          center().post(std::string(name), task);
        });
  });
}

// The configuration of a manager made without one: the platform's defaults with the SDK's
// shared URL cache.
net::URLSessionConfiguration defaultConfiguration() {
  net::URLSessionConfiguration configuration;
  // Every manager made without a configuration shares this one cache.
  configuration.urlCache = KSCachePolicy::sharedURLCache();
  return configuration;
}

// A response serializer as a user-info value.
struct ResponseSerializerBox : platform::Object {
  // Lets a serializer travel as a platform::Object inside a notification's user info.
  explicit ResponseSerializerBox(std::shared_ptr<KSHTTPResponseSerializer> s) : serializer(std::move(s)) {}
  std::shared_ptr<KSHTTPResponseSerializer> serializer;
};

// Wraps an error in a KSErrorBox so it can be stored as a user-info value.
platform::Value errorValue(const platform::Error& error) {
  return platform::Value(std::shared_ptr<platform::Object>(std::make_shared<KSErrorBox>(error)));
}

std::string pathFromFileURL(const std::string& fileURL) {
  constexpr std::string_view kFileScheme = "file://";
  // The longer prefix is tried first; the reverse order would leave "//" in front of the path.
  if (fileURL.rfind(kFileScheme, 0) == 0) return fileURL.substr(kFileScheme.size());
  if (fileURL.rfind("file:", 0) == 0) return fileURL.substr(5);
  return fileURL;
}

// A multipart body stream as the URL session reads it.
class MultipartBodySource final : public net::BodyStream {
 public:
  explicit MultipartBodySource(std::shared_ptr<KSInputStream> stream) : stream_(std::move(stream)) {}
  void open() override { stream_->open(); }
  void close() override { stream_->close(); }
  std::int64_t read(std::uint8_t* buffer, std::size_t maxLength) override {
    // Translates the paused sentinel between the two stream types; every other value passes
    // through unchanged.
    const std::int64_t n = stream_->read(buffer, maxLength);
    return n == KSInputStream::kPaused ? net::BodyStream::kPaused : n;
  }
  std::optional<platform::Error> streamError() const override { return stream_->streamError(); }
  std::chrono::microseconds resumeDelay() const override { return stream_->resumeDelay(); }
  // A multipart body can be built again from its parts; any other stream is read once.
  std::shared_ptr<net::BodyStream> copy() const override {
    // A nullptr copy tells the session that the stream cannot be rebuilt.
    auto multipart = std::dynamic_pointer_cast<KSMultipartBodyStream>(stream_);
    if (!multipart) return nullptr;
    return std::make_shared<MultipartBodySource>(multipart->copy());
  }

 private:
  std::shared_ptr<KSInputStream> stream_;
};

}  // namespace

// --- the task delegate ---------------------------------------------------------------

class KSURLSessionManagerTaskDelegate {
 public:
  using DownloadDestination = std::function<std::optional<std::string>(const std::string& location)>;

  // Totals stay unknown until setupProgressForTask reads the task's expected counts.
  KSURLSessionManagerTaskDelegate()
      : uploadProgress(Progress::create(Progress::kUnknownTotal)),
        downloadProgress(Progress::create(Progress::kUnknownTotal)) {}

  // Progress follows the task's counts; its cancel, pause and resume act on the task.
  void setupProgressForTask(const KSURLSessionManager::TaskPtr& task) {
    // The delegate holds the task strongly; the manager's map holds the delegate until completion
    // removes it.
    task_ = task;
    uploadProgress->setTotalUnitCount(task->countOfBytesExpectedToSend());
    downloadProgress->setTotalUnitCount(task->countOfBytesExpectedToReceive());
    // The handlers capture a weak pointer, so a Progress that a caller keeps does not keep the
    // task alive; once the task is gone, cancel, pause and resume do nothing.
    std::weak_ptr<KSURLSessionTask> weak = task;
    for (const auto& progress : {uploadProgress, downloadProgress}) {
      progress->setCancellable(true);
      progress->setPausable(true);
      progress->setCancellationHandler([weak] {
        if (auto t = weak.lock()) t->cancel();
      });
      progress->setPausingHandler([weak] {
        if (auto t = weak.lock()) t->suspend();
      });
      progress->setResumingHandler([weak] {
        if (auto t = weak.lock()) t->resume();
      });
    }
    // The observers capture this as a raw pointer, so they must be removed before the delegate
    // goes; the tokens are kept for cleanUpProgressForTask.
    uploadObserver_ = uploadProgress->addFractionObserver([this](const Progress& p) {
      if (uploadProgressBlock) uploadProgressBlock(p);
    });
    downloadObserver_ = downloadProgress->addFractionObserver([this](const Progress& p) {
      if (downloadProgressBlock) downloadProgressBlock(p);
    });
  }

  // The progress objects may outlive this delegate (a caller holds them): their observers,
  // which call into it, go with it.
  ~KSURLSessionManagerTaskDelegate() { cleanUpProgressForTask(); }

  void cleanUpProgressForTask() {
    // A zero token means no observer. Zeroing both afterwards makes a second call harmless:
    // removeDelegateForTask cleans up, and the destructor then calls this again.
    if (uploadObserver_) uploadProgress->removeFractionObserver(uploadObserver_);
    if (downloadObserver_) downloadProgress->removeFractionObserver(downloadObserver_);
    uploadObserver_ = downloadObserver_ = 0;
  }

  const KSURLSessionManager::TaskPtr& task() const { return task_; }

  void didReceiveResponse(const net::HTTPURLResponse& response) {
    // A new response starts over: any refusal and any body collected before it are dropped.
    hasResponse_ = true;
    memoryRefused_ = false;
    // Swapping with an empty string frees the capacity, which clear() would keep.
    std::string().swap(mutableData_);
    std::int64_t expected = Progress::kUnknownTotal;
    if (auto length = response.headerValue("Content-Length")) {
      // std::stoll takes leading digits, so "2048" gives a total of 2048 and "12x" gives 12; text
      // with no leading number throws and leaves the total unknown.
      try {
        expected = std::stoll(*length);
      } catch (...) {
        expected = Progress::kUnknownTotal;
      }
    }
    // The count restarts with the body, so completed never includes bytes from an earlier
    // response.
    received_ = 0;
    downloadProgress->setTotalUnitCount(expected);
  }

  // Collects a piece of the body; false when the memory for it was refused: the body
  // collected so far is let go and the caller stops the task, whose completion then says so.
  bool didReceiveData(const std::string& data) {
    // After one refusal every later piece is refused as well, until the next response resets the
    // flag.
    if (memoryRefused_) return false;
    try {
      // The append may throw bad_alloc once the collected body grows too large.
      mutableData_ += data;
    } catch (const std::bad_alloc&) {
      memoryRefused_ = true;
      // Frees what was collected, so the memory comes back while the task is being cancelled.
      std::string().swap(mutableData_);
      return false;
    }
    // The count is raised only for pieces that were kept.
    received_ += static_cast<std::int64_t>(data.size());
    downloadProgress->setCompletedUnitCount(received_);
    return true;
  }

  // The error the task's completion reports: memory refused for the body stands in for the
  // cancellation that stopped the task because of it.
  std::optional<platform::Error> completionError(const std::optional<platform::Error>& error) const {
    // The error passes unchanged when nothing was refused, or when it is a real failure other than
    // cancellation. Only a clean finish or the cancellation is replaced.
    if (!memoryRefused_ || (error && error->code != net::kURLErrorCancelled)) return error;
    // With no task or no original request, the error carries an empty URL.
    const auto request = task_ ? task_->originalRequest() : std::nullopt;
    platform::Error refused = net::makeURLError(net::kURLErrorDataLengthExceedsMaximum, request ? request->url() : "",
                                                "there was not enough memory for the reply");
    // The underlying error is a plain string value, not another error object.
    refused.userInfo.insert_or_assign(std::string(platform::kUnderlyingErrorKey),
                                      platform::Value(std::string("Cannot allocate memory")));
    return refused;
  }

  void didWriteData(std::int64_t totalWritten, std::int64_t totalExpected) {
    // A negative total means unknown; it keeps the total already set, for example from
    // Content-Length.
    if (totalExpected >= 0) downloadProgress->setTotalUnitCount(totalExpected);
    downloadProgress->setCompletedUnitCount(totalWritten);
  }

  void didSendBodyData(std::int64_t totalSent, std::int64_t totalExpected) {
    // The total is always overwritten here; the manager has already replaced an unknown total with
    // the request's Content-Length when it could.
    uploadProgress->setTotalUnitCount(totalExpected);
    uploadProgress->setCompletedUnitCount(totalSent);
  }

  // Moves the finished download where its destination says; a failed move is told by
  // notification only, and the completion still gets the destination.
  void didFinishDownloading(const std::string& location) {
    // Cleared first so a destination from an earlier call is never reported. Without a destination
    // block, or when the block returns none, the completion gets no file URL.
    downloadFileURL.reset();
    if (!downloadTaskDidFinishDownloading) return;
    auto destination = downloadTaskDidFinishDownloading(location);
    if (!destination) return;
    moveDownload(location, *destination);
  }

  void moveDownload(const std::string& location, const std::string& destination) {
    // Set before the move, so the completion reports the destination even when the move fails.
    downloadFileURL = destination;
    const std::filesystem::path target = pathFromFileURL(destination);
    std::error_code ec;
    // The error_code overload reports failure in ec instead of throwing.
    std::filesystem::rename(location, target, ec);
    // A rename cannot cross file systems, so a copy is made instead, replacing any file already at
    // the target.
    if (ec == std::errc::cross_device_link) {
      // The temporary folder is on another file system: copy, so the download is not lost
      // when its temporary file is removed.
      ec.clear();
      std::filesystem::copy_file(location, target, std::filesystem::copy_options::overwrite_existing, ec);
    }
    // A failed move is reported only by this notification, which carries the system message and
    // the destination.
    if (ec) {
      platform::Dict info{{std::string(platform::kDebugDescriptionKey), platform::Value(ec.message())},
                          {std::string(platform::kFailingURLKey), platform::Value(destination)}};
      center().post(std::string(KSURLSessionDownloadTaskDidFailToMoveFileNotification),
                    std::static_pointer_cast<KSNetworkTask>(task_), std::move(info));
    }
  }

  // The task's one completion: serialize (unless it failed), then the completion handler on
  // the completion queue inside the completion group, then the notification.
  void didComplete(const std::shared_ptr<KSURLSessionManager>& manager, const std::optional<platform::Error>& error) {
    // The serializer is read at completion, not when the task was made, so a serializer set later
    // still applies to tasks already running.
    auto serializer = manager->responseSerializer();
    platform::Dict userInfo;
    userInfo.emplace(std::string(KSNetworkingTaskDidCompleteResponseSerializerKey),
                     platform::Value(std::shared_ptr<platform::Object>(std::make_shared<ResponseSerializerBox>(serializer))));
    std::optional<std::string> data;
    // Data is handed on only if a response arrived. Without one the serializer gets nullopt, not
    // an empty string.
    if (hasResponse_) data = std::move(mutableData_);
    // A moved-from string is left in an unspecified state; assigning a new one makes the member
    // empty again.
    mutableData_ = std::string();
    // A download reports its file path in place of the body data.
    if (downloadFileURL) {
      userInfo.emplace(std::string(KSNetworkingTaskDidCompleteAssetPathKey), platform::Value(*downloadFileURL));
    } else if (data) {
      userInfo.emplace(std::string(KSNetworkingTaskDidCompleteResponseDataKey),
                       platform::Value(platform::Bytes(data->begin(), data->end())));
    }
    // Everything is copied into locals because the manager removes this delegate right after this
    // call returns, and it may be destroyed before the queued blocks run.
    auto task = task_;
    auto response = task->response();
    auto queue = manager->effectiveCompletionQueue();
    auto group = manager->effectiveCompletionGroup();
    auto main = manager->scheduler_->mainQueue();
    auto handler = completionHandler;
    auto downloadHandler = downloadCompletionHandler;
    auto fileURL = downloadFileURL;

    // Both handlers are called when set, though each factory sets only one. The notification is
    // queued from inside the group's block, so it follows the handlers, but the group may finish
    // before the notification is posted.
    auto deliver = [task, response, handler, downloadHandler, fileURL, queue, group, main](
                       platform::Value object, std::optional<platform::Error> failure, platform::Dict info) {
      group->async(queue, [=, info = std::move(info)]() mutable {
        if (handler) handler(response, object, failure);
        if (downloadHandler) downloadHandler(response, fileURL, failure);
        main->async([task, info = std::move(info)]() mutable {
          center().post(std::string(KSNetworkingTaskDidCompleteNotification), std::static_pointer_cast<KSNetworkTask>(task),
                        std::move(info));
        });
      });
    };

    // A failed task skips serialization: the handler gets an absent object and the task's error.
    if (error) {
      userInfo.emplace(std::string(KSNetworkingTaskDidCompleteErrorKey), errorValue(*error));
      deliver(platform::Value(), error, std::move(userInfo));
      return;
    }
    // Serialization runs on the concurrent processing queue, off the serial delegate queue, so
    // slow decoding does not hold up other tasks' callbacks.
    manager->processingQueue_->async([serializer, response, data = std::move(data), fileURL, deliver,
                                      userInfo = std::move(userInfo)]() mutable {
      std::optional<platform::Error> serializationError;
      platform::Value object =
          serializer->responseObjectForResponse(response ? &*response : nullptr, data, &serializationError);
      // For a download the reported object becomes the destination, while any serialization error
      // is still passed on.
      if (fileURL) object = platform::Value(*fileURL);
      // An absent object leaves the serialized-response key out of the user info.
      if (!object.isAbsent()) userInfo.emplace(std::string(KSNetworkingTaskDidCompleteSerializedResponseKey), object);
      if (serializationError) {
        userInfo.emplace(std::string(KSNetworkingTaskDidCompleteErrorKey), errorValue(*serializationError));
      }
      deliver(std::move(object), std::move(serializationError), std::move(userInfo));
    });
  }

  std::shared_ptr<Progress> uploadProgress;
  std::shared_ptr<Progress> downloadProgress;
  // The destination the download was moved to, or an empty optional when it was not moved.
  std::optional<std::string> downloadFileURL;
  // Maps the temporary location to a destination; it is set only by downloadTaskWithRequest, and
  // only when the caller gave a destination.
  DownloadDestination downloadTaskDidFinishDownloading;
  KSURLSessionManager::ProgressBlock uploadProgressBlock;
  KSURLSessionManager::ProgressBlock downloadProgressBlock;
  // The factories set these public handler fields before setDelegate registers the delegate.
  KSURLSessionManager::CompletionHandler completionHandler;
  KSURLSessionManager::DownloadCompletionHandler downloadCompletionHandler;

 private:
  // Null until setupProgressForTask, which setDelegate calls once.
  KSURLSessionManager::TaskPtr task_;
  // Touched on the delegate queue only.
  std::string mutableData_;
  // Stays set from a failed append until the next response, and decides the error that
  // completionError reports.
  bool memoryRefused_ = false;
  // Without a response the completion hands the serializer no data at all.
  bool hasResponse_ = false;
  std::int64_t received_ = 0;
  // Fraction observer tokens; zero means none is registered.
  std::uint64_t uploadObserver_ = 0;
  std::uint64_t downloadObserver_ = 0;
};

// --- the manager -----------------------------------------------------------------------

struct KSURLSessionManager::Blocks {
  // Optional overrides; an empty function means the default behaviour applies. Callbacks read them
  // through blocks(), which returns a copy.
  SessionDidBecomeInvalidBlock sessionDidBecomeInvalid;
  SessionDidReceiveAuthenticationChallengeBlock sessionDidReceiveAuthenticationChallenge;
  TaskWillPerformHTTPRedirectionBlock taskWillPerformHTTPRedirection;
  TaskDidSendBodyDataBlock taskDidSendBodyData;
  TaskDidCompleteBlock taskDidComplete;
  DataTaskDidReceiveResponseBlock dataTaskDidReceiveResponse;
  DataTaskDidReceiveDataBlock dataTaskDidReceiveData;
  DataTaskWillCacheResponseBlock dataTaskWillCacheResponse;
  DownloadTaskDidFinishDownloadingBlock downloadTaskDidFinishDownloading;
  DownloadTaskDidWriteDataBlock downloadTaskDidWriteData;
};

std::shared_ptr<KSURLSessionManager> KSURLSessionManager::create(
    std::optional<net::URLSessionConfiguration> configuration) {
  // The manager must be owned by a shared_ptr, because session() and didCompleteWithError call
  // shared_from_this.
  return std::shared_ptr<KSURLSessionManager>(new KSURLSessionManager(std::move(configuration)));
}

// A null scheduler makes the delegating constructor use the shared one.
KSURLSessionManager::KSURLSessionManager(std::optional<net::URLSessionConfiguration> configuration)
    : KSURLSessionManager(std::move(configuration), nullptr) {}

KSURLSessionManager::KSURLSessionManager(std::optional<net::URLSessionConfiguration> configuration,
                                             std::shared_ptr<platform::dispatch::Scheduler> scheduler)
    : sessionConfiguration_(configuration ? std::move(*configuration) : defaultConfiguration()),
      scheduler_(scheduler ? std::move(scheduler) : platform::dispatch::Scheduler::shared()),
      blocks_(std::make_unique<Blocks>()) {
  // Must run before any task exists, so that resumes are announced.
  installTaskStateNotifications();
  // The session is given this serial queue for its delegate calls, so callbacks for a task never
  // overlap; the task delegate's body buffer relies on this.
  operationQueue_ = scheduler_->makeSerialQueue(std::string(KSURLSessionManagerDelegateQueueLabel));
  // Concurrent, so several responses can be serialized at once.
  processingQueue_ = scheduler_->makeConcurrentQueue(std::string(KSURLSessionManagerProcessingQueueLabel));
  // Used whenever no completion group has been set.
  defaultGroup_ = scheduler_->makeGroup();
  // This manager's address as text. wrap() stamps it on every task, and the resume and suspend
  // observers use it to tell this manager's tasks from others'.
  taskDescription_ = fmt::format("{}", static_cast<const void*>(this));
  responseSerializer_ = KSJSONResponseSerializer::serializer();
  securityPolicy_ = KSSecurityPolicy::defaultPolicy();
  // The trust evaluator runs on the session's I/O thread; the session is invalidated (and
  // its thread joined) before this manager's members go.
  sessionConfiguration_.serverTrustEvaluator = [this](const net::ServerTrust& trust, const std::string& host) {
    return evaluateServerTrust(trust, host);
  };
  // One observer per raw notification; the flag records whether that name means a resume.
  for (const auto& [name, resumed] : {std::pair{KSNSURLSessionTaskDidResumeNotification, true},
                                     std::pair{KSNSURLSessionTaskDidSuspendNotification, false}}) {
    // Other managers' tasks are told apart by their description before this manager is
    // touched: one of its own tasks changing state keeps it alive (a started task holds it).
    observers_.push_back(center().addObserver(
        std::string(name), nullptr, nullptr,
        [this, resumed = resumed, description = taskDescription_](const platform::Notification& n) {
          // A notification without an object carries no task and is ignored.
          if (!n.object) return;
          auto task = std::static_pointer_cast<net::URLSessionDataTask>(n.object);
          if (task->taskDescription() != description) return;
          // Still only a candidate: taskStateChanged checks that the task really belongs to one of
          // this manager's delegates.
          taskStateChanged(task, resumed);
        }));
  }
}

KSURLSessionManager::~KSURLSessionManager() {
  // The observers go first, so no notification can reach a manager that is being destroyed.
  for (const auto& token : observers_) center().removeObserver(token);
  // madeSession() does not create a session; session() would make one here, and shared_from_this
  // cannot work in a destructor.
  if (auto s = madeSession()) s->invalidateAndCancel();
}

std::shared_ptr<net::URLSession> KSURLSessionManager::session() const {
  // Made on first use. shared_from_this throws bad_weak_ptr when the manager is not owned by a
  // shared_ptr.
  std::call_once(sessionOnce_, [this] {
    auto self = std::const_pointer_cast<KSURLSessionManager>(shared_from_this());
    auto made = net::URLSession::create(sessionConfiguration_, self, operationQueue_);
    // The lock is held only for the store; the session is created outside it.
    std::lock_guard lock(settingsMutex_);
    session_ = std::move(made);
  });
  return madeSession();
}

std::shared_ptr<net::URLSession> KSURLSessionManager::madeSession() const {
  std::lock_guard lock(settingsMutex_);
  return session_;
}

std::shared_ptr<KSHTTPResponseSerializer> KSURLSessionManager::responseSerializer() const {
  std::lock_guard lock(settingsMutex_);
  return responseSerializer_;
}

void KSURLSessionManager::setResponseSerializer(std::shared_ptr<KSHTTPResponseSerializer> serializer) {
  // A null serializer fails the precondition and leaves the current one in place.
  if (!platform::precondition(serializer != nullptr, "responseSerializer")) return;
  std::lock_guard lock(settingsMutex_);
  responseSerializer_ = std::move(serializer);
}

std::shared_ptr<KSSecurityPolicy> KSURLSessionManager::securityPolicy() const {
  std::lock_guard lock(settingsMutex_);
  return securityPolicy_;
}

void KSURLSessionManager::setSecurityPolicy(std::shared_ptr<KSSecurityPolicy> policy) {
  std::lock_guard lock(settingsMutex_);
  // A null policy falls back to the default policy rather than leaving none.
  securityPolicy_ = policy ? std::move(policy) : KSSecurityPolicy::defaultPolicy();
}

std::shared_ptr<KSNetworkReachabilityManager> KSURLSessionManager::reachabilityManager() const {
  {
    std::lock_guard lock(settingsMutex_);
    // Once a manager has been taken or set, even a null one, it is returned as is.
    if (reachabilityManagerTaken_) return reachabilityManager_;
  }
  // The shared manager is fetched outside the lock. The second check makes a setter that ran in
  // the meantime win over it.
  auto shared = KSNetworkReachabilityManager::sharedManager();
  std::lock_guard lock(settingsMutex_);
  if (!reachabilityManagerTaken_) {
    reachabilityManager_ = std::move(shared);
    reachabilityManagerTaken_ = true;
  }
  return reachabilityManager_;
}

void KSURLSessionManager::setReachabilityManager(std::shared_ptr<KSNetworkReachabilityManager> manager) {
  std::lock_guard lock(settingsMutex_);
  reachabilityManager_ = std::move(manager);
  // Marked as taken, so a null set here stays null and is not replaced by the shared manager
  // later.
  reachabilityManagerTaken_ = true;
}

std::shared_ptr<platform::dispatch::Queue> KSURLSessionManager::completionQueue() const {
  std::lock_guard lock(settingsMutex_);
  return completionQueue_;
}

void KSURLSessionManager::setCompletionQueue(std::shared_ptr<platform::dispatch::Queue> queue) {
  std::lock_guard lock(settingsMutex_);
  completionQueue_ = std::move(queue);
}

std::shared_ptr<platform::dispatch::Group> KSURLSessionManager::completionGroup() const {
  std::lock_guard lock(settingsMutex_);
  return completionGroup_;
}

void KSURLSessionManager::setCompletionGroup(std::shared_ptr<platform::dispatch::Group> group) {
  std::lock_guard lock(settingsMutex_);
  completionGroup_ = std::move(group);
}

std::shared_ptr<platform::dispatch::Queue> KSURLSessionManager::effectiveCompletionQueue() const {
  auto queue = completionQueue();
  // With no completion queue set, completions go to the main queue.
  return queue ? queue : scheduler_->mainQueue();
}

std::shared_ptr<platform::dispatch::Group> KSURLSessionManager::effectiveCompletionGroup() const {
  auto group = completionGroup();
  // With no group set, completions join the manager's own group.
  return group ? group : defaultGroup_;
}

// Each setter replaces its block under settingsMutex_; an empty function turns that override off.
#define KS_BLOCK_SETTER(Name, field)                    \
  void KSURLSessionManager::set##Name(Name block) {    \
    std::lock_guard lock(settingsMutex_);                \
    blocks_->field = std::move(block);                   \
  }
KS_BLOCK_SETTER(SessionDidBecomeInvalidBlock, sessionDidBecomeInvalid)
KS_BLOCK_SETTER(SessionDidReceiveAuthenticationChallengeBlock, sessionDidReceiveAuthenticationChallenge)
KS_BLOCK_SETTER(TaskWillPerformHTTPRedirectionBlock, taskWillPerformHTTPRedirection)
KS_BLOCK_SETTER(TaskDidSendBodyDataBlock, taskDidSendBodyData)
KS_BLOCK_SETTER(TaskDidCompleteBlock, taskDidComplete)
KS_BLOCK_SETTER(DataTaskDidReceiveResponseBlock, dataTaskDidReceiveResponse)
KS_BLOCK_SETTER(DataTaskDidReceiveDataBlock, dataTaskDidReceiveData)
KS_BLOCK_SETTER(DataTaskWillCacheResponseBlock, dataTaskWillCacheResponse)
KS_BLOCK_SETTER(DownloadTaskDidFinishDownloadingBlock, downloadTaskDidFinishDownloading)
KS_BLOCK_SETTER(DownloadTaskDidWriteDataBlock, downloadTaskDidWriteData)
#undef KS_BLOCK_SETTER

KSURLSessionManager::Blocks KSURLSessionManager::blocks() const {
  // The whole set is copied under the lock, so callbacks run without the lock, and a setter called
  // meanwhile does not change a callback already running.
  std::lock_guard lock(settingsMutex_);
  return *blocks_;
}

std::string KSURLSessionManager::description() const {
  // Uses madeSession(), so printing never creates a session; before one exists it prints a null
  // pointer.
  return fmt::format("<KSURLSessionManager: {}, session: {}, operationQueue: {}>", static_cast<const void*>(this),
                     static_cast<const void*>(madeSession().get()), operationQueue_->label());
}

// --- tasks -------------------------------------------------------------------------------

KSURLSessionManager::TaskPtr KSURLSessionManager::wrap(const std::shared_ptr<net::URLSessionDataTask>& task,
                                                           const KSURLRequest& request) {
  // The stamp the resume and suspend observers filter on.
  task->setTaskDescription(taskDescription_);
  return std::make_shared<KSURLSessionTask>(task, request);
}

void KSURLSessionManager::setDelegate(const std::shared_ptr<KSURLSessionManagerTaskDelegate>& delegate,
                                        const TaskPtr& task) {
  // A null task or delegate fails its precondition and is not registered.
  if (!platform::precondition(task != nullptr, "task")) return;
  if (!platform::precondition(delegate != nullptr, "delegate")) return;
  std::lock_guard lock(lock_);
  // An identifier already in the map is replaced by the new delegate.
  mutableTaskDelegatesKeyedByTaskIdentifier_[task->taskIdentifier()] = delegate;
  // Done under lock_, so a lookup never finds a delegate whose progress is not set up yet.
  delegate->setupProgressForTask(task);
}

std::shared_ptr<KSURLSessionManagerTaskDelegate> KSURLSessionManager::delegateForTask(std::uint64_t identifier) const {
  std::lock_guard lock(lock_);
  auto it = mutableTaskDelegatesKeyedByTaskIdentifier_.find(identifier);
  return it == mutableTaskDelegatesKeyedByTaskIdentifier_.end() ? nullptr : it->second;
}

void KSURLSessionManager::removeDelegateForTask(std::uint64_t identifier) {
  // Declared outside the locked block so the delegate, if this was its last owner, is destroyed
  // after lock_ is released.
  std::shared_ptr<KSURLSessionManagerTaskDelegate> removed;
  {
    std::lock_guard lock(lock_);
    auto it = mutableTaskDelegatesKeyedByTaskIdentifier_.find(identifier);
    // An identifier that is not registered, for example after a second removal, does nothing.
    if (it == mutableTaskDelegatesKeyedByTaskIdentifier_.end()) return;
    removed = std::move(it->second);
    mutableTaskDelegatesKeyedByTaskIdentifier_.erase(it);
    // The fraction observers go now, because the delegate may outlive this call in queued
    // completion blocks.
    removed->cleanUpProgressForTask();
  }
}

KSURLSessionManager::TaskPtr KSURLSessionManager::dataTaskWithRequest(const KSURLRequest& request,
                                                                          CompletionHandler completionHandler) {
  // No progress blocks are given for this form.
  return dataTaskWithRequest(request, nullptr, nullptr, std::move(completionHandler));
}

KSURLSessionManager::TaskPtr KSURLSessionManager::dataTaskWithRequest(const KSURLRequest& request,
                                                                          ProgressBlock uploadProgress,
                                                                          ProgressBlock downloadProgress,
                                                                          CompletionHandler completionHandler) {
  // The first task made creates the session.
  auto task = wrap(session()->dataTask(request.urlRequest), request);
  auto delegate = std::make_shared<KSURLSessionManagerTaskDelegate>();
  delegate->completionHandler = std::move(completionHandler);
  delegate->uploadProgressBlock = std::move(uploadProgress);
  delegate->downloadProgressBlock = std::move(downloadProgress);
  setDelegate(delegate, task);
  return task;
}

KSURLSessionManager::TaskPtr KSURLSessionManager::uploadTaskWithRequest(const KSURLRequest& request,
                                                                            const std::string& fileURL,
                                                                            ProgressBlock uploadProgress,
                                                                            CompletionHandler completionHandler) {
  // A file URL is turned into a plain path before the session reads the file.
  auto task = wrap(session()->uploadTask(request.urlRequest, std::filesystem::path(pathFromFileURL(fileURL))), request);
  auto delegate = std::make_shared<KSURLSessionManagerTaskDelegate>();
  delegate->completionHandler = std::move(completionHandler);
  delegate->uploadProgressBlock = std::move(uploadProgress);
  setDelegate(delegate, task);
  return task;
}

KSURLSessionManager::TaskPtr KSURLSessionManager::uploadTaskWithRequestFromData(const KSURLRequest& request,
                                                                                    std::string bodyData,
                                                                                    ProgressBlock uploadProgress,
                                                                                    CompletionHandler completionHandler) {
  auto task = wrap(session()->uploadTask(request.urlRequest, std::move(bodyData)), request);
  auto delegate = std::make_shared<KSURLSessionManagerTaskDelegate>();
  delegate->completionHandler = std::move(completionHandler);
  delegate->uploadProgressBlock = std::move(uploadProgress);
  setDelegate(delegate, task);
  return task;
}

KSURLSessionManager::TaskPtr KSURLSessionManager::uploadTaskWithStreamedRequest(const KSURLRequest& request,
                                                                                    ProgressBlock uploadProgress,
                                                                                    CompletionHandler completionHandler) {
  net::URLSession::UploadBody body = request.urlRequest.body;
  // A body stream, when there is one, takes the place of the request's body.
  if (request.HTTPBodyStream) body = std::shared_ptr<net::BodyStream>(std::make_shared<MultipartBodySource>(request.HTTPBodyStream));
  auto task = wrap(session()->uploadTask(request.urlRequest, std::move(body)), request);
  auto delegate = std::make_shared<KSURLSessionManagerTaskDelegate>();
  delegate->completionHandler = std::move(completionHandler);
  delegate->uploadProgressBlock = std::move(uploadProgress);
  setDelegate(delegate, task);
  return task;
}

KSURLSessionManager::TaskPtr KSURLSessionManager::downloadTaskWithRequest(const KSURLRequest& request,
                                                                              ProgressBlock downloadProgress,
                                                                              DestinationBlock destination,
                                                                              DownloadCompletionHandler completionHandler) {
  auto task = wrap(session()->downloadTask(request.urlRequest), request);
  auto delegate = std::make_shared<KSURLSessionManagerTaskDelegate>();
  delegate->downloadCompletionHandler = std::move(completionHandler);
  delegate->downloadProgressBlock = std::move(downloadProgress);
  // Without a destination block the download is not moved by this delegate.
  if (destination) {
    std::weak_ptr<KSURLSessionTask> weak = task;
    delegate->downloadTaskDidFinishDownloading = [destination = std::move(destination),
                                                  weak](const std::string& location) -> std::optional<std::string> {
      // If the task is already gone, the destination gets no response.
      auto t = weak.lock();
      return destination(location, t ? t->response() : std::nullopt);
    };
  }
  setDelegate(delegate, task);
  return task;
}

std::shared_ptr<Progress> KSURLSessionManager::uploadProgressForTask(const TaskPtr& task) const {
  if (!task) return nullptr;
  auto delegate = delegateForTask(task->taskIdentifier());
  // Gives nothing when the identifier maps to another task object, so one with a matching
  // identifier does not get this delegate's progress.
  return delegate && delegate->task() == task ? delegate->uploadProgress : nullptr;
}

std::shared_ptr<Progress> KSURLSessionManager::downloadProgressForTask(const TaskPtr& task) const {
  if (!task) return nullptr;
  auto delegate = delegateForTask(task->taskIdentifier());
  return delegate && delegate->task() == task ? delegate->downloadProgress : nullptr;
}

std::vector<KSURLSessionManager::TaskPtr> KSURLSessionManager::tasksOfKind(
    std::optional<KSURLSessionTask::Kind> kind) const {
  std::vector<TaskPtr> out;
  // Asking for tasks never creates a session; before the first task the list is empty.
  auto session = madeSession();
  if (!session) return out;
  for (const auto& task : session->tasks()) {
    if (kind && task->kind() != *kind) continue;
    // Only tasks that still have a delegate are listed, so tasks that completed are left out.
    if (auto delegate = delegateForTask(task->taskIdentifier())) out.push_back(delegate->task());
  }
  return out;
}

std::vector<KSURLSessionManager::TaskPtr> KSURLSessionManager::tasks() const { return tasksOfKind(std::nullopt); }
std::vector<KSURLSessionManager::TaskPtr> KSURLSessionManager::dataTasks() const {
  return tasksOfKind(KSURLSessionTask::Kind::Data);
}
std::vector<KSURLSessionManager::TaskPtr> KSURLSessionManager::uploadTasks() const {
  return tasksOfKind(KSURLSessionTask::Kind::Upload);
}
std::vector<KSURLSessionManager::TaskPtr> KSURLSessionManager::downloadTasks() const {
  return tasksOfKind(KSURLSessionTask::Kind::Download);
}

void KSURLSessionManager::invalidateSessionCancelingTasks(bool cancelPendingTasks) {
  // session() makes a session if none exists yet.
  auto session = this->session();
  // Invalidation is queued on the main queue, so this returns before the session is invalidated.
  scheduler_->mainQueue()->async([session, cancelPendingTasks] {
    if (cancelPendingTasks) {
      session->invalidateAndCancel();
    } else {
      session->finishTasksAndInvalidate();
    }
  });
}

void KSURLSessionManager::taskStateChanged(const std::shared_ptr<net::URLSessionDataTask>& task, bool resumed) {
  auto delegate = delegateForTask(task->taskIdentifier());
  // The delegate must wrap exactly this session task and not just one with the same identifier.
  if (!delegate || delegate->task()->sessionTask() != task) return;
  auto object = std::static_pointer_cast<KSNetworkTask>(delegate->task());
  const auto name = resumed ? KSNetworkingTaskDidResumeNotification : KSNetworkingTaskDidSuspendNotification;
  // Observers get the wrapping task, not the raw one, and are notified on the main queue.
  scheduler_->mainQueue()->async([object, name] { center().post(std::string(name), object); });
}

bool KSURLSessionManager::evaluateServerTrust(const net::ServerTrust& trust, const std::string& host) const {
  // An override takes the place of the security policy entirely.
  auto override = blocks().sessionDidReceiveAuthenticationChallenge;
  KSURLSessionAuthChallengeDisposition disposition;
  if (override) {
    disposition = override(KSServerTrustChallenge{trust, host});
  } else {
    // Without an override the policy's yes or no maps to using the credential or rejecting the
    // protection space.
    disposition = securityPolicy()->evaluateServerTrust(trust, host) ? KSURLSessionAuthChallengeUseCredential
                                                                     : KSURLSessionAuthChallengeRejectProtectionSpace;
  }
  switch (disposition) {
    case KSURLSessionAuthChallengeUseCredential: return true;
    case KSURLSessionAuthChallengePerformDefaultHandling: {
      // Evaluated on a copy bound to the host, so the caller's trust is left unchanged.
      net::ServerTrust check = trust;
      check.policyHost = host;
      const auto result = check.evaluate();
      // Unspecified and Proceed are the only results accepted.
      return result == net::TrustResult::Unspecified || result == net::TrustResult::Proceed;
    }
    // Every other disposition rejects the server.
    default: return false;
  }
}

// --- session delegate calls --------------------------------------------------------------

net::URLSessionResponseDisposition KSURLSessionManager::didReceiveResponse(net::URLSessionDataTask& task,
                                                                             const net::HTTPURLResponse& response) {
  auto delegate = delegateForTask(task.taskIdentifier());
  // A task without a delegate still gets Allow, and the block is not called for it.
  if (delegate) delegate->didReceiveResponse(response);
  if (auto block = blocks().dataTaskDidReceiveResponse; block && delegate) return block(delegate->task(), response);
  return net::URLSessionResponseDisposition::Allow;
}

void KSURLSessionManager::didReceiveData(net::URLSessionDataTask& task, const std::string& data) {
  auto delegate = delegateForTask(task.taskIdentifier());
  if (!delegate) return;
  // Memory for the body was refused: the task is cancelled, and completionError later turns that
  // cancellation into a data-length error.
  if (!delegate->didReceiveData(data)) {
    task.cancel();
    return;
  }
  // The block only sees pieces that were kept.
  if (auto block = blocks().dataTaskDidReceiveData) block(delegate->task(), data);
}

void KSURLSessionManager::didSendBodyData(net::URLSessionDataTask& task, std::int64_t bytesSent,
                                            std::int64_t totalSent, std::int64_t totalExpected) {
  auto delegate = delegateForTask(task.taskIdentifier());
  if (!delegate) return;
  // An unknown total is replaced by the request's Content-Length header when it parses; otherwise
  // it stays unknown.
  if (totalExpected == Progress::kUnknownTotal) {
    if (auto length = delegate->task()->originalRequest()->valueForHTTPHeaderField("Content-Length")) {
      try {
        totalExpected = std::stoll(*length);
      } catch (...) {
      }
    }
  }
  delegate->didSendBodyData(totalSent, totalExpected);
  if (auto block = blocks().taskDidSendBodyData) block(delegate->task(), bytesSent, totalSent, totalExpected);
}

void KSURLSessionManager::didWriteData(net::URLSessionDataTask& task, std::int64_t bytesWritten,
                                         std::int64_t totalWritten, std::int64_t totalExpected) {
  auto delegate = delegateForTask(task.taskIdentifier());
  if (!delegate) return;
  // The delegate is updated before the block, so the block sees current progress.
  delegate->didWriteData(totalWritten, totalExpected);
  if (auto block = blocks().downloadTaskDidWriteData) block(delegate->task(), bytesWritten, totalWritten, totalExpected);
}

void KSURLSessionManager::didFinishDownloadingToURL(net::URLSessionDataTask& task, const std::string& location) {
  auto delegate = delegateForTask(task.taskIdentifier());
  if (!delegate) return;
  // The manager-wide block goes first; a destination from it is used, and the task's own
  // destination block is skipped.
  if (auto block = blocks().downloadTaskDidFinishDownloading) {
    if (auto destination = block(delegate->task(), location)) {
      delegate->moveDownload(location, *destination);
      return;
    }
  }
  // Reached when the manager-wide block is not set or returns no destination.
  delegate->didFinishDownloading(location);
}

std::optional<net::URLRequest> KSURLSessionManager::willPerformHTTPRedirection(net::URLSessionDataTask& task,
                                                                                const net::HTTPURLResponse& response,
                                                                                net::URLRequest newRequest) {
  auto block = blocks().taskWillPerformHTTPRedirection;
  auto delegate = delegateForTask(task.taskIdentifier());
  // The block's result is what the session follows; an empty result is passed back as it is.
  if (block && delegate) return block(delegate->task(), response, newRequest);
  // Without a block, or for a task this manager does not know, the proposed request is followed.
  return newRequest;
}

// Without the override the proposed request is followed, so every redirect is answered here.
bool KSURLSessionManager::handlesRedirection() const { return true; }

std::optional<net::CachedURLResponse> KSURLSessionManager::willCacheResponse(net::URLSessionDataTask& task,
                                                                              net::CachedURLResponse proposed) {
  auto block = blocks().dataTaskWillCacheResponse;
  auto delegate = delegateForTask(task.taskIdentifier());
  if (block && delegate) return block(delegate->task(), proposed);
  // Without a block the proposed response is cached as it is.
  return proposed;
}

void KSURLSessionManager::didCompleteWithError(net::URLSessionDataTask& task, const std::optional<platform::Error>& error) {
  auto delegate = delegateForTask(task.taskIdentifier());
  // The error is mapped before use, so the handler, the notification and the block all see the
  // same one.
  const std::optional<platform::Error> reported = delegate ? delegate->completionError(error) : error;
  if (delegate) {
    // didComplete copies what it needs before the delegate is removed on the next line.
    delegate->didComplete(shared_from_this(), reported);
    removeDelegateForTask(task.taskIdentifier());
  }
  // The block runs here on the delegate queue, while the task's own handler has only been queued.
  if (auto block = blocks().taskDidComplete; block && delegate) block(delegate->task(), reported);
}

void KSURLSessionManager::didBecomeInvalidWithError(const std::optional<platform::Error>& error) {
  if (auto block = blocks().sessionDidBecomeInvalid) block(error);
  // The notification carries the made session, which is null if none was ever created.
  center().post(std::string(KSURLSessionDidInvalidateNotification), madeSession());
}

}  // namespace velmora::kestrine
