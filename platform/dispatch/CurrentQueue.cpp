#include "platform/dispatch/CurrentQueue.h"

#include <fmt/format.h>

#include "platform/core/Log.h"

namespace velmora::platform::dispatch {
namespace {

// The thread's entries; those below base belong to frames an Isolate hides. Hiding moves
// the base instead of the entries, so running an item allocates nothing once the stack has
// grown to the thread's deepest nesting. One thread-local object: each call looks it up once.
struct ThreadState {
  std::vector<CurrentQueue::Entry> stack;
  std::size_t base = 0;
};
thread_local ThreadState tState;

}  // namespace

CurrentQueue::Scope::Scope(const void* queue, bool exclusive) : state_(&tState) {
  static_cast<ThreadState*>(state_)->stack.push_back(Entry{queue, exclusive});
}

CurrentQueue::Scope::~Scope() { static_cast<ThreadState*>(state_)->stack.pop_back(); }

CurrentQueue::IsolatedScope::IsolatedScope(const void* queue, bool exclusive) : state_(&tState) {
  ThreadState& t = *static_cast<ThreadState*>(state_);
  savedBase_ = t.base;
  t.base = t.stack.size();
  t.stack.push_back(Entry{queue, exclusive});
}

CurrentQueue::IsolatedScope::~IsolatedScope() {
  ThreadState& t = *static_cast<ThreadState*>(state_);
  t.stack.pop_back();
  t.base = savedBase_;
}

CurrentQueue::Isolate::Isolate() {
  ThreadState& t = tState;
  savedBase_ = t.base;
  t.base = t.stack.size();
}

CurrentQueue::Isolate::~Isolate() { tState.base = savedBase_; }

bool CurrentQueue::contains(const void* queue) { return find(queue).has_value(); }

std::optional<bool> CurrentQueue::find(const void* queue) {
  const ThreadState& t = tState;
  std::optional<bool> result;
  for (std::size_t i = t.base; i < t.stack.size(); ++i) {
    const Entry& e = t.stack[i];
    if (e.queue == queue) result = result.value_or(false) || e.exclusive;
  }
  return result;
}

CurrentQueue::SyncPlan CurrentQueue::planSync(const void* queue, bool exclusive) {
  const std::optional<bool> current = find(queue);
  if (!current) return SyncPlan::Wait;
  // Entering exclusively needs every running item of the queue to finish, including the
  // caller's; entering beside an exclusive item needs that item to finish. Either waits on
  // the caller itself.
  if (exclusive || *current) return SyncPlan::Deadlock;
  return SyncPlan::Reenter;
}

void CurrentQueue::reportDeadlock(std::string_view label) {
  reportProgrammingError(fmt::format(
      "sync onto queue '{}' from work that the queue is waiting on would deadlock; running the work inline",
      label));
}

}  // namespace velmora::platform::dispatch
