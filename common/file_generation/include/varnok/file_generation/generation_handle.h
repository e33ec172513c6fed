// The handle of a running file generation: it cancels the generation when dropped early.
#pragma once

#include <memory>

namespace varnok::file_generation {

namespace internal {
class Generation;
}  // namespace internal

// Owns the right to cancel one file generation, and with it the generation's channel
// clone. cancel(), or destroying the handle, cancels the Store call in flight and releases
// the clone on the calling thread (so that the last reference to a channel is never
// dropped on one of gRPC's own threads). The generation's callback runs exactly once: when
// it has not run yet, cancel() runs it with CANCELLED "File generation cancelled" before
// returning. After completion both are harmless.
class GenerationHandle {
 public:
  GenerationHandle() = default;
  explicit GenerationHandle(std::shared_ptr<internal::Generation> generation);
  GenerationHandle(GenerationHandle&&) noexcept;
  // Cancels the generation held so far before taking the other one.
  GenerationHandle& operator=(GenerationHandle&& other) noexcept;
  GenerationHandle(const GenerationHandle&) = delete;
  GenerationHandle& operator=(const GenerationHandle&) = delete;
  ~GenerationHandle();

  void cancel();

 private:
  std::shared_ptr<internal::Generation> generation_;
};

}  // namespace varnok::file_generation
