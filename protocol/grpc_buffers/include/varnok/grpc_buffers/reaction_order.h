// The order gRPC keeps between a reactor's operations and its reactions, told to
// ThreadSanitizer. Debian's gRPC is not built with it, so the hand-off from the thread that
// starts an operation to the gRPC thread that reacts to it is invisible to it, and every
// field a reactor shares with its reactions would read as a race. Everything here compiles
// to nothing outside a ThreadSanitizer build.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define VARNOK_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VARNOK_THREAD_SANITIZER 1
#endif
#endif

#ifdef VARNOK_THREAD_SANITIZER
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif

namespace varnok::grpc_buffers {

// Before starting an operation on `reactor` (and before handing gRPC a new reactor, or
// anything else it calls back about, such as a slice it frees): what this thread did so far
// is seen by the reactions to come.
inline void publish_to_reactions([[maybe_unused]] const void* reactor) {
#ifdef VARNOK_THREAD_SANITIZER
  __tsan_release(const_cast<void*>(reactor));
#endif
}

// On entering a reaction of `reactor`: it sees everything published before it.
inline void adopt_published([[maybe_unused]] const void* reactor) {
#ifdef VARNOK_THREAD_SANITIZER
  __tsan_acquire(const_cast<void*>(reactor));
#endif
}

// Spans one reaction that leaves its reactor alive: it sees what was published before it,
// and what it did is published to the reactions after it (OnDone runs after every other
// reaction has returned). OnDone itself only adopts, since it frees the reactor.
class Reaction {
 public:
  explicit Reaction(const void* reactor) : reactor_(reactor) { adopt_published(reactor_); }
  ~Reaction() { publish_to_reactions(reactor_); }
  Reaction(const Reaction&) = delete;
  Reaction& operator=(const Reaction&) = delete;

 private:
  const void* reactor_;
};

}  // namespace varnok::grpc_buffers
