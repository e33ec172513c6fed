// Generation: runs the upload's steps back to back and reports once.
#include "generation.h"

#include <utility>

namespace varnok::file_generation {
namespace internal {

Generation::Generation(FileUpload upload, store::Callback<wire::store_v1::FileInfo> done)
    : upload_(std::move(upload)), done_(std::move(done)) {}

void Generation::step() {
  // The wake-up holds only a weak reference: a generation whose handle is gone has been
  // cancelled and reported already.
  std::optional<FileUpload::Outcome> outcome = upload_.poll([weak = weak_from_this()] {
    if (std::shared_ptr<Generation> self = weak.lock()) self->step();
  });
  if (outcome) finish(*std::move(outcome));
}

void Generation::cancel() {
  upload_.cancel();
  finish(absl::CancelledError("File generation cancelled"));
}

void Generation::finish(absl::StatusOr<wire::store_v1::FileInfo> outcome) {
  store::Callback<wire::store_v1::FileInfo> done;
  {
    std::lock_guard lock(mutex_);
    done = std::move(done_);
    done_ = nullptr;
  }
  if (done) done(std::move(outcome));
}

GenerationHandle start_generation(FileUpload upload,
                                  store::Callback<wire::store_v1::FileInfo> done) {
  auto generation = std::make_shared<Generation>(std::move(upload), std::move(done));
  generation->step();
  return GenerationHandle(std::move(generation));
}

}  // namespace internal

GenerationHandle::GenerationHandle(std::shared_ptr<internal::Generation> generation)
    : generation_(std::move(generation)) {}

GenerationHandle::GenerationHandle(GenerationHandle&&) noexcept = default;

GenerationHandle& GenerationHandle::operator=(GenerationHandle&& other) noexcept {
  if (this != &other) {
    cancel();
    generation_ = std::move(other.generation_);
  }
  return *this;
}

GenerationHandle::~GenerationHandle() { cancel(); }

void GenerationHandle::cancel() {
  if (generation_ != nullptr) generation_->cancel();
}

}  // namespace varnok::file_generation
