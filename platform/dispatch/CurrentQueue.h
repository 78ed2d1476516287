#pragma once

#include <optional>
#include <string_view>

namespace velmora::platform::dispatch {

// The queues the calling thread is running work of, innermost first. A worker marks its
// queue while it runs an item; a sync marks the target queue on top of the caller's, so
// inside `a.sync(b.sync(...))` both a and b are current. Queues are identified by the
// address of their shared state. Internal to the dispatch layer.
//
// The marks are a chain through the scopes on the thread's own stack; the thread keeps only
// two plain pointers. Nothing of it is destroyed when the thread's thread-local objects are:
// a thread that calls exit() destroys those before the exit handlers run, and a handler may
// still sync onto a queue (the store's save at exit) or run inside an item of one.
class CurrentQueue {
 public:
  // Marks the queue current for the lifetime of the scope: exclusively (a serial queue's item
  // or a barrier) or side by side with other items of the same queue.
  class Scope {
   public:
    Scope(const void* queue, bool exclusive);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    friend class CurrentQueue;
    const void* queue_;
    bool exclusive_;
    const Scope* outer_;
  };

  // Hides the thread's current queues for the lifetime of the scope. The virtual scheduler
  // runs work posted to other queues while a blocking wait pumps; that work does not run
  // "on" the queues of the waiting frames, so they must not look current inside it.
  class Isolate {
   public:
    Isolate();
    ~Isolate();
    Isolate(const Isolate&) = delete;
    Isolate& operator=(const Isolate&) = delete;

   private:
    const Scope* savedBase_;
  };

  static bool contains(const void* queue);
  // nullopt when the queue is not current; otherwise whether any of its entries is exclusive.
  static std::optional<bool> find(const void* queue);

  // What a sync onto a queue must do given the calling thread's current queues.
  enum class SyncPlan {
    Wait,      // the queue is not current here: wait for its turn as usual
    Reenter,   // a non-exclusive sync onto a concurrent queue the thread already runs side by side on: run at once
    Deadlock,  // the sync could never start: report it and run inline
  };
  static SyncPlan planSync(const void* queue, bool exclusive);

  // Reports the sync that would deadlock as a programming error.
  static void reportDeadlock(std::string_view label);
};

}  // namespace velmora::platform::dispatch
