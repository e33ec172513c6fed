// The once-only firing of a call's cancellation.
#include "varnok/exec/cancellation.h"

#include <utility>

namespace varnok::exec {

void Cancellation::cancel() {
  std::lock_guard lock(mutex_);
  if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
  // Taken out first: whatever the callback captured is released after it ran.
  std::function<void()> callback = std::move(callback_);
  callback_ = nullptr;
  if (callback) callback();
}

void Cancellation::on_cancel(std::function<void()> callback) {
  std::lock_guard lock(mutex_);
  if (cancelled_.load(std::memory_order_acquire)) {
    if (callback) callback();
    return;
  }
  callback_ = std::move(callback);
}

}  // namespace varnok::exec
