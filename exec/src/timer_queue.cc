// The timer thread: sleeps until the earliest due time, then runs what is due.
#include "varnok/exec/timer_queue.h"

namespace varnok::exec {

TimerQueue::TimerQueue() : thread_([this] { run(); }) {}

TimerQueue::~TimerQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

TimerQueue::TimerId TimerQueue::schedule(Clock::time_point due, std::function<void()> callback) {
  TimerId id;
  bool earliest;
  {
    std::lock_guard lock(mutex_);
    id = next_id_++;
    auto [entry, inserted] = pending_.emplace(std::make_pair(due, id), std::move(callback));
    due_by_id_.emplace(id, due);
    earliest = entry == pending_.begin();
  }
  if (earliest) changed_.notify_all();
  return id;
}

bool TimerQueue::cancel(TimerId id) {
  std::lock_guard lock(mutex_);
  auto due = due_by_id_.find(id);
  if (due == due_by_id_.end()) return false;
  pending_.erase(std::make_pair(due->second, id));
  due_by_id_.erase(due);
  return true;
}

void TimerQueue::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (pending_.empty()) {
      changed_.wait(lock);
      continue;
    }
    auto first = pending_.begin();
    // A copy: wait_until reads the time again after waking, and a cancel()
    // meanwhile may have freed the entry it came from.
    const Clock::time_point due = first->first.first;
    if (due > Clock::now()) {
      changed_.wait_until(lock, due);
      continue;
    }
    std::function<void()> callback = std::move(first->second);
    due_by_id_.erase(first->first.second);
    pending_.erase(first);
    // Without the lock, so that the callback (and whatever its captures
    // release) may schedule or cancel.
    lock.unlock();
    callback();
    callback = nullptr;
    lock.lock();
  }
}

}  // namespace varnok::exec
