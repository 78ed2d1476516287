#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace velmora::platform::dispatch {

// Owns every thread a ThreadScheduler starts, so that the scheduler can join them all when
// it is destroyed. Threads that end on their own (an idle worker) are joined by the next
// spawn, or at the end. Internal to the dispatch layer.
//
// The system may refuse a thread (a process or user limit on threads, a cgroup's task cap,
// no memory for a stack). A refused spawn starts nothing and says so; its owner keeps its
// work and names a retry, which the host calls once a thread may be had again: after a later
// spawn succeeds, and on the timer thread's back-off while any retry waits (the retry waker).
class ThreadHost : public std::enable_shared_from_this<ThreadHost> {
 public:
  enum class Spawn { Started, Refused, Closed };

  ThreadHost();
  ~ThreadHost();
  ThreadHost(const ThreadHost&) = delete;
  ThreadHost& operator=(const ThreadHost&) = delete;

  // Starts a thread running body. Closed, and starts nothing, after joinAll(). Refused when
  // the system would not make the thread: body is dropped (outside any lock of the host) and
  // `retry`, when given, is kept under `key` (one retry a key; a later one replaces it) for
  // retryRefused(). A retry runs without any lock of the host held, and may spawn again.
  Spawn spawn(std::function<void()> body, const void* key = nullptr, std::function<void()> retry = nullptr);
  // Keeps `retry` under `key` as a refused spawn would, and wakes the waker: for an owner
  // whose retry was called (and so forgotten) while its own spawn was still being refused.
  // Nothing after joinAll().
  void retryLater(const void* key, std::function<void()> retry);
  // Calls (and forgets) every retry that waits. Any thread.
  void retryRefused();
  bool hasRefused() const;
  // Called, on the thread of the refused spawn and without a lock of the host held, whenever
  // a retry is kept: the timer thread starts (or wakes) to poll retryRefused() with back-off.
  void setRetryWaker(std::function<void()> waker);
  // The host's own retrier (its scheduler's timer thread) was refused too, so nothing of the
  // scheduler is left to ask again: the timer threads of the process's other schedulers do,
  // with their back-off, and so does every post to any of this host's queues, until the
  // retrier starts and calls unstrand().
  static void strand(const std::shared_ptr<ThreadHost>& host);
  void unstrand();
  // A post to one of the host's queues: retries what was refused when the host is stranded.
  void retryIfStranded();
  // For a timer thread while it runs: `wake` makes it look at once (called under a lock of
  // the process's; it must not wait for anything that calls these). Removed before it ends.
  static void addHelper(const void* key, std::function<void()> wake);
  static void removeHelper(const void* key);
  // Whether any host of the process is stranded (no lock), and retries them all.
  static bool anyStranded();
  static void retryStranded();
  // Refuses new threads and joins every running one. The bodies must be on their way out
  // (their owners were told to stop). A call from one of the host's own threads (the
  // scheduler's last owner let go of it in work on that thread) cannot join that thread: it
  // is handed to the process, which joins it once it has ended (at another such hand-over)
  // and at the latest when the process exits, before the destructors of the statics made
  // before the first host (also when the hand-over itself comes while the process exits). So
  // it never runs on, unjoined, into the destructors of what it may still use.
  void joinAll();

 private:
  struct Thread {
    std::thread thread;
    // Set by the thread as the last thing its body does: joining it then does not wait.
    std::shared_ptr<std::atomic<bool>> ended;
  };
  void finished(std::uint64_t id);

  mutable std::mutex mutex_;
  std::map<std::uint64_t, Thread> threads_;
  std::map<const void*, std::function<void()>> retries_;
  std::function<void()> retryWaker_;
  std::vector<std::uint64_t> finished_;
  std::uint64_t nextId_ = 0;
  bool closed_ = false;
  std::atomic<bool> stranded_{false};
};

}  // namespace velmora::platform::dispatch
