// One thread that runs short callbacks at their due times, to the precision
// of the system's condition variable wake-ups.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace varnok::exec {

class TimerQueue {
 public:
  using Clock = std::chrono::steady_clock;
  using TimerId = uint64_t;

  TimerQueue();
  // Drops the callbacks still pending, without running them, and joins the thread.
  ~TimerQueue();

  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  // Runs `callback` on the timer thread at `due` (at once when it has
  // passed). Callbacks run one after another, so each must be short and must
  // not block.
  TimerId schedule(Clock::time_point due, std::function<void()> callback);

  // Removes a pending callback. False when it has already run, is running or
  // was never scheduled. Safe to call from inside a callback.
  bool cancel(TimerId id);

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable changed_;
  // Ordered by due time, then by id so that equal times keep their order.
  std::map<std::pair<Clock::time_point, TimerId>, std::function<void()>> pending_;
  std::map<TimerId, Clock::time_point> due_by_id_;
  TimerId next_id_ = 1;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace varnok::exec
