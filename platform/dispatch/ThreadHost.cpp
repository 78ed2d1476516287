#include "platform/dispatch/ThreadHost.h"

#include <cstdlib>
#include <exception>
#include <list>

namespace velmora::platform::dispatch {

namespace {

// The threads whose scheduler ended on them (see ThreadHost::joinAll). Never destroyed: a
// thread may be handed over while the process exits.
class Leftovers {
 public:
  static Leftovers& instance() {
    static auto* leftovers = new Leftovers;
    return *leftovers;
  }

  // Registers the exit handler once, when the first host is made: it then runs before the
  // destructors of every static made before that host, whatever a handed-over thread still
  // uses. Registering it at the first hand-over instead would miss a hand-over that happens
  // while the process is already exiting.
  void arm() {
    std::lock_guard lock(mutex_);
    if (armed_) return;
    armed_ = true;
    std::atexit([] { instance().joinAll(); });
  }

  void add(std::thread thread, std::shared_ptr<std::atomic<bool>> ended) {
    std::vector<std::thread> done;
    {
      std::lock_guard lock(mutex_);
      for (auto it = threads_.begin(); it != threads_.end();) {
        if (it->ended->load()) {
          done.push_back(std::move(it->thread));
          it = threads_.erase(it);
        } else {
          ++it;
        }
      }
      threads_.push_back({std::move(thread), std::move(ended)});
    }
    for (std::thread& t : done) t.join();
  }

  // A thread joined here may itself end a scheduler on the way out and hand over another
  // thread, so this goes on until none is left.
  void joinAll() {
    for (;;) {
      std::list<Entry> threads;
      {
        std::lock_guard lock(mutex_);
        threads.swap(threads_);
      }
      if (threads.empty()) return;
      for (Entry& e : threads) {
        if (e.thread.get_id() == std::this_thread::get_id()) {
          e.thread.detach();  // the process exits from this very thread
        } else {
          e.thread.join();
        }
      }
    }
  }

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  std::mutex mutex_;
  std::list<Entry> threads_;
  bool armed_ = false;
};

// Hosts whose retrier was refused, and the running timer threads that ask again for them.
// Never destroyed, like Leftovers. Its lock is taken before a timer thread's own, never after.
class Stranded {
 public:
  static Stranded& instance() {
    static auto* stranded = new Stranded;
    return *stranded;
  }

  // Hosts are told apart by address, without locking their weak pointers here: the last
  // owner let go of in this lock would destroy its host, which removes itself under it.
  void add(const std::shared_ptr<ThreadHost>& host) {
    std::lock_guard lock(mutex_);
    std::erase_if(hosts_, [&](const auto& h) { return h.first == host.get() || h.second.expired(); });
    hosts_.emplace_back(host.get(), host);
    count_.store(hosts_.size());
    for (auto& [key, wake] : helpers_) wake();
  }

  void remove(const ThreadHost* host) {
    std::lock_guard lock(mutex_);
    std::erase_if(hosts_, [&](const auto& h) { return h.first == host || h.second.expired(); });
    count_.store(hosts_.size());
  }

  // The hosts still stranded; those made here are let go of by the caller, outside the lock.
  std::vector<std::shared_ptr<ThreadHost>> live() {
    std::vector<std::shared_ptr<ThreadHost>> out;
    std::lock_guard lock(mutex_);
    for (auto& h : hosts_) {
      if (auto host = h.second.lock()) out.push_back(std::move(host));
    }
    return out;
  }

  bool any() const { return count_.load() > 0; }

  void addHelper(const void* key, std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    helpers_.emplace_back(key, std::move(wake));
  }

  void removeHelper(const void* key) {
    std::lock_guard lock(mutex_);
    std::erase_if(helpers_, [&](const auto& h) { return h.first == key; });
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<const ThreadHost*, std::weak_ptr<ThreadHost>>> hosts_;
  std::atomic<std::size_t> count_{0};
  std::vector<std::pair<const void*, std::function<void()>>> helpers_;
};

}  // namespace

ThreadHost::ThreadHost() { Leftovers::instance().arm(); }

void ThreadHost::strand(const std::shared_ptr<ThreadHost>& host) {
  {
    std::lock_guard lock(host->mutex_);
    if (host->closed_) return;
  }
  // Once: a retry refused again leaves it stranded, without waking the helpers anew.
  if (host->stranded_.exchange(true)) return;
  Stranded::instance().add(host);
}

void ThreadHost::unstrand() {
  if (!stranded_.exchange(false)) return;
  Stranded::instance().remove(this);
}

void ThreadHost::retryIfStranded() {
  if (stranded_.load()) retryRefused();
}

void ThreadHost::addHelper(const void* key, std::function<void()> wake) {
  Stranded::instance().addHelper(key, std::move(wake));
}

void ThreadHost::removeHelper(const void* key) { Stranded::instance().removeHelper(key); }

bool ThreadHost::anyStranded() { return Stranded::instance().any(); }

void ThreadHost::retryStranded() {
  for (auto& host : Stranded::instance().live()) host->retryRefused();
}

ThreadHost::~ThreadHost() { joinAll(); }

ThreadHost::Spawn ThreadHost::spawn(std::function<void()> body, const void* key, std::function<void()> retry) {
  std::vector<std::thread> reaped;
  // The body lives here until the thread has it, so that a refused one (and whatever its
  // captures keep alive) is let go of outside the lock.
  auto held = std::make_shared<std::function<void()>>(std::move(body));
  Spawn result = Spawn::Started;
  std::function<void()> waker;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return Spawn::Closed;
    for (std::uint64_t id : finished_) {
      auto it = threads_.find(id);
      if (it != threads_.end()) {
        reaped.push_back(std::move(it->second.thread));
        threads_.erase(it);
      }
    }
    finished_.clear();
    const std::uint64_t id = nextId_++;
    auto ended = std::make_shared<std::atomic<bool>>(false);
    try {
      std::thread thread([self = shared_from_this(), id, ended, held]() mutable {
        auto run = std::move(*held);
        held.reset();
        run();
        run = nullptr;
        self->finished(id);
        ended->store(true);
      });
      threads_.emplace(id, Thread{std::move(thread), std::move(ended)});
    } catch (const std::exception&) {
      // std::system_error (no thread: EAGAIN) or std::bad_alloc (no memory for its state).
      result = Spawn::Refused;
      if (retry) {
        retries_.insert_or_assign(key, std::move(retry));
        waker = retryWaker_;
      }
    }
  }
  // These threads have returned from their bodies; joining them only waits for the exit.
  for (std::thread& t : reaped) t.join();
  if (result == Spawn::Started) {
    held.reset();
    retryRefused();  // a thread could be made: so may those refused before
  } else {
    held.reset();
    retry = nullptr;
    if (waker) waker();
  }
  return result;
}

void ThreadHost::retryLater(const void* key, std::function<void()> retry) {
  std::function<void()> waker;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    retries_.insert_or_assign(key, std::move(retry));
    waker = retryWaker_;
  }
  if (waker) waker();
}

void ThreadHost::retryRefused() {
  std::map<const void*, std::function<void()>> retries;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    retries.swap(retries_);
  }
  for (auto& [key, retry] : retries) {
    if (retry) retry();
  }
}

bool ThreadHost::hasRefused() const {
  std::lock_guard lock(mutex_);
  return !retries_.empty();
}

void ThreadHost::setRetryWaker(std::function<void()> waker) {
  std::lock_guard lock(mutex_);
  retryWaker_ = std::move(waker);
}

void ThreadHost::finished(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  if (!closed_) finished_.push_back(id);
}

void ThreadHost::joinAll() {
  std::map<std::uint64_t, Thread> threads;
  std::map<const void*, std::function<void()>> retries;
  std::function<void()> waker;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    threads.swap(threads_);
    finished_.clear();
    retries.swap(retries_);
    waker.swap(retryWaker_);
  }
  retries.clear();  // their captures die outside the lock
  waker = nullptr;
  unstrand();
  for (auto& [id, t] : threads) {
    if (t.thread.get_id() == std::this_thread::get_id()) {
      Leftovers::instance().add(std::move(t.thread), std::move(t.ended));
    } else if (t.thread.joinable()) {
      t.thread.join();
    }
  }
}

}  // namespace velmora::platform::dispatch
