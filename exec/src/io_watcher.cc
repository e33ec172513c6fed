// The watcher thread: epoll for descriptors, one timerfd for the earliest deadline,
// an eventfd to stop.
#include "varnok/exec/io_watcher.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <utility>

namespace varnok::exec {
namespace {

constexpr uint64_t kWakeTag = 0;
constexpr uint64_t kTimerTag = UINT64_MAX;

uint32_t epoll_events(short events) {
  uint32_t mask = 0;
  if (events & (POLLIN | POLLPRI)) mask |= EPOLLIN | EPOLLPRI;
  if (events & POLLOUT) mask |= EPOLLOUT;
  return mask;
}

timespec to_timespec(IoWatcher::Clock::time_point due) {
  auto since = due.time_since_epoch();
  if (since < IoWatcher::Clock::duration::zero()) since = {};
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds);
  return timespec{static_cast<time_t>(seconds.count()), static_cast<long>(nanos.count())};
}

}  // namespace

IoWatcher::IoWatcher() {
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  // steady_clock is CLOCK_MONOTONIC on Linux, so deadlines convert as they are.
  timer_fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epoll_fd_ < 0 || timer_fd_ < 0 || wake_fd_ < 0) std::abort();
  epoll_event wake{.events = EPOLLIN, .data = {.u64 = kWakeTag}};
  epoll_event timer{.events = EPOLLIN, .data = {.u64 = kTimerTag}};
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &wake) != 0 ||
      epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, timer_fd_, &timer) != 0) {
    std::abort();
  }
  thread_ = std::thread([this] { run(); });
}

IoWatcher::~IoWatcher() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
  thread_.join();
  close(wake_fd_);
  close(timer_fd_);
  close(epoll_fd_);
}

IoWatcher::WatchId IoWatcher::watch(const std::vector<pollfd>& fds,
                                    std::optional<Clock::time_point> deadline, Done done) {
  std::unique_lock lock(mutex_);
  const WatchId id = next_id_++;
  Watch& entry = watches_[id];
  entry.done = std::move(done);
  entry.deadline = deadline;
  // epoll takes each descriptor once: a descriptor asked for reading and writing
  // (socket.select with one socket in both sets) is one registration.
  std::map<int, uint32_t> merged;
  for (const pollfd& wanted : fds) merged[wanted.fd] |= epoll_events(wanted.events);
  bool ready_now = false;
  for (const auto& [fd, mask] : merged) {
    epoll_event event{.events = mask, .data = {.u64 = id}};
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event) == 0) {
      entry.fds.push_back(fd);
    } else {
      // EPERM: a regular file, always ready. EBADF and others: the caller's
      // own call reports them once it tries.
      ready_now = true;
    }
  }
  if (ready_now) {
    Watch ended = std::move(entry);
    remove_locked(id, ended);
    lock.unlock();
    ended.done(Outcome::kReady);
    return id;
  }
  if (deadline) {
    deadlines_.emplace(std::make_pair(*deadline, id), true);
    arm_timer_locked();
  }
  return id;
}

bool IoWatcher::cancel(WatchId id) {
  std::unique_lock lock(mutex_);
  auto found = watches_.find(id);
  if (found == watches_.end()) {
    callback_ended_.wait(lock, [&] { return running_ != id; });
    return false;
  }
  remove_locked(id, found->second);
  return true;
}

// Under mutex_: forgets the watch and its registrations; `watch` may be the
// map's own entry or one moved out of it.
void IoWatcher::remove_locked(WatchId id, Watch& watch) {
  for (int fd : watch.fds) epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
  watch.fds.clear();
  if (watch.deadline) deadlines_.erase({*watch.deadline, id});
  watches_.erase(id);
}

void IoWatcher::arm_timer_locked() {
  itimerspec timer{};
  if (!deadlines_.empty()) {
    timer.it_value = to_timespec(deadlines_.begin()->first.first);
    // Zero would disarm: a deadline at the clock's origin has passed anyway.
    if (timer.it_value.tv_sec == 0 && timer.it_value.tv_nsec == 0) timer.it_value.tv_nsec = 1;
  }
  timerfd_settime(timer_fd_, TFD_TIMER_ABSTIME, &timer, nullptr);
}

void IoWatcher::complete(WatchId id, Outcome outcome) {
  Done done;
  {
    std::lock_guard lock(mutex_);
    auto found = watches_.find(id);
    if (found == watches_.end()) return;  // cancelled, or ended already in this round
    done = std::move(found->second.done);
    remove_locked(id, found->second);
    running_ = id;
  }
  done(outcome);
  {
    std::lock_guard lock(mutex_);
    running_ = 0;
  }
  callback_ended_.notify_all();
}

void IoWatcher::run() {
  constexpr int kBatch = 64;
  epoll_event events[kBatch];
  for (;;) {
    const int count = epoll_wait(epoll_fd_, events, kBatch, -1);
    if (count < 0) {
      if (errno == EINTR) continue;
      std::abort();
    }
    for (int i = 0; i < count; ++i) {
      const uint64_t tag = events[i].data.u64;
      if (tag == kWakeTag) {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
      } else if (tag == kTimerTag) {
        uint64_t expirations;
        (void)!read(timer_fd_, &expirations, sizeof expirations);
        std::vector<WatchId> due;
        {
          std::lock_guard lock(mutex_);
          const Clock::time_point now = Clock::now();
          for (auto it = deadlines_.begin(); it != deadlines_.end() && it->first.first <= now;
               ++it) {
            due.push_back(it->first.second);
          }
          arm_timer_locked();
        }
        for (WatchId id : due) complete(id, Outcome::kTimedOut);
      } else {
        complete(tag, Outcome::kReady);
      }
    }
  }
}

}  // namespace varnok::exec
