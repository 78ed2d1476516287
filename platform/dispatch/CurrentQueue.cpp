#include "platform/dispatch/CurrentQueue.h"

#include <fmt/format.h>

#include "platform/core/Log.h"

namespace velmora::platform::dispatch {
namespace {

// The innermost scope of the thread, and the innermost one an Isolate hides (it and those
// outside it are not current). Plain pointers: no thread-local destructor, no allocation.
thread_local const CurrentQueue::Scope* tTop = nullptr;
thread_local const CurrentQueue::Scope* tBase = nullptr;

}  // namespace

CurrentQueue::Scope::Scope(const void* queue, bool exclusive) : queue_(queue), exclusive_(exclusive), outer_(tTop) {
  tTop = this;
}

CurrentQueue::Scope::~Scope() { tTop = outer_; }

CurrentQueue::Isolate::Isolate() : savedBase_(tBase) { tBase = tTop; }

CurrentQueue::Isolate::~Isolate() { tBase = savedBase_; }

bool CurrentQueue::contains(const void* queue) { return find(queue).has_value(); }

std::optional<bool> CurrentQueue::find(const void* queue) {
  const Scope* const base = tBase;
  std::optional<bool> result;
  for (const Scope* s = tTop; s != nullptr && s != base; s = s->outer_) {
    if (s->queue_ == queue) result = result.value_or(false) || s->exclusive_;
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
