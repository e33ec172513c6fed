// One thread that watches file descriptors (epoll) and deadlines (a timerfd)
// for waits that park instead of blocking: a parked socket read, a sleep, a
// child process (through its pidfd). Each watch ends once, with a short
// callback on the watcher thread.
#pragma once

#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

namespace varnok::exec {

class IoWatcher {
 public:
  using Clock = std::chrono::steady_clock;
  using WatchId = uint64_t;
  enum class Outcome { kReady, kTimedOut };
  using Done = std::function<void(Outcome)>;

  IoWatcher();
  // Drops the watches still pending without running them, and joins the thread.
  ~IoWatcher();
  IoWatcher(const IoWatcher&) = delete;
  IoWatcher& operator=(const IoWatcher&) = delete;

  // Calls `done` once, on the watcher thread: kReady as soon as one of `fds`
  // is ready for one of its `events` (POLLIN, POLLOUT; errors and hang-ups
  // count as ready), kTimedOut at `deadline` (never without one). A descriptor
  // epoll cannot watch (a regular file) is ready at once, and `done` runs on
  // the calling thread before watch() returns: a read or write on such a
  // descriptor does not wait either. `done` must be short and must not block.
  WatchId watch(const std::vector<pollfd>& fds, std::optional<Clock::time_point> deadline,
                Done done);

  // Removes a watch. False when its callback has run; when the callback is
  // running on the watcher thread, waits until it has returned, so that what
  // the callback refers to may be destroyed afterwards. Not from a callback.
  bool cancel(WatchId id);

 private:
  struct Watch {
    std::vector<int> fds;
    std::optional<Clock::time_point> deadline;
    Done done;
  };

  void run();
  void arm_timer_locked();
  void remove_locked(WatchId id, Watch& watch);
  void complete(WatchId id, Outcome outcome);

  int epoll_fd_ = -1;
  int timer_fd_ = -1;
  int wake_fd_ = -1;

  std::mutex mutex_;
  std::condition_variable callback_ended_;
  std::unordered_map<WatchId, Watch> watches_;
  std::map<std::pair<Clock::time_point, WatchId>, bool> deadlines_;
  WatchId next_id_ = 1;
  WatchId running_ = 0;  // the watch whose callback runs now
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace varnok::exec
