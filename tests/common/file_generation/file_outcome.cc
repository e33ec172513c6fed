// FileOutcome: a result slot with a condition variable.
#include "file_outcome.h"

#include <chrono>

namespace varnok::wire::store_v1 {

// Carries a result from the callback's thread to the test's thread. The callback stores it under
// the mutex and then wakes wait(). Callback and FileOutcome co-own the slot, so a callback that
// runs after the FileOutcome is destroyed still has somewhere to write.
void PrintTo(const FileInfo& info, std::ostream* out) {
  *out << "{id=\"" << info.id << "\", size=" << info.size << ", filename=\"" << info.filename
       << "\"";
  if (info.created_at) *out << ", created_at=" << info.created_at->seconds;
  *out << "}";
}

}  // namespace varnok::wire::store_v1

namespace varnok::file_generation::testing {

struct FileOutcome::Shared {
  mutable std::mutex mutex;
  mutable std::condition_variable ran;
  std::optional<absl::StatusOr<wire::store_v1::FileInfo>> result;
  int runs = 0;
  std::thread::id thread;
};

FileOutcome::FileOutcome() : shared_(std::make_shared<Shared>()) {}

store::Callback<wire::store_v1::FileInfo> FileOutcome::callback() {
  return [shared = shared_](absl::StatusOr<wire::store_v1::FileInfo> result) {
    {
      std::lock_guard lock(shared->mutex);
      // A second run replaces the first result; only the run count reveals it.
      shared->result = std::move(result);
      ++shared->runs;
      shared->thread = std::this_thread::get_id();
    }
    shared->ran.notify_all();
  };
}

std::optional<absl::StatusOr<wire::store_v1::FileInfo>> FileOutcome::wait() const {
  std::unique_lock lock(shared_->mutex);
  // Testing `runs` lets a callback that ran before the wait end it at once, and keeps a spurious
  // wake-up from doing so.
  shared_->ran.wait_for(lock, std::chrono::seconds(10), [&] { return shared_->runs > 0; });
  return shared_->result;
}

int FileOutcome::runs() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->runs;
}

std::thread::id FileOutcome::thread() const {
  std::lock_guard lock(shared_->mutex);
  // Equals a default-constructed id, matching no running thread, until the callback has run.
  return shared_->thread;
}

}  // namespace varnok::file_generation::testing
