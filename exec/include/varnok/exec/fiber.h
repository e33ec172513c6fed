// A fiber: a function that runs on a stack of its own and can give its thread
// back in the middle (suspend), to be continued later (run again). A call's
// Lua code runs on one, so that any wait deep inside C code (a socket read in
// LuaSocket, a child process in os.execute) can park the call without holding
// the worker thread, and without the C code knowing.
//
// A fiber is continued on the thread that suspended it: code below a suspension
// point (glibc, LuaSocket, LuaJIT) may have cached the address of a thread-local
// such as errno, so a fiber never moves between threads.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace varnok::exec {

class WaitScope;

class Fiber {
 public:
  // A thread's default stack: the room a handler's C frames had on a worker
  // (LuaJIT's C calls, nested pcalls and coroutines, 1,000 nested templates,
  // whose guard keeps 256 KiB free). Address space only: pages are committed
  // when touched, and a stack's deep pages are given back when it is reused.
  static constexpr size_t kStackSize = size_t{8} << 20;

  // `waits`, when given, is what code on the fiber waits with
  // (WaitScope::current()); it must outlive the fiber.
  explicit Fiber(std::function<void()> body, WaitScope* waits = nullptr);
  // The body must have returned, or never started: a suspended fiber's frames
  // would be dropped without unwinding.
  ~Fiber();
  Fiber(const Fiber&) = delete;
  Fiber& operator=(const Fiber&) = delete;

  // Runs the body on the calling thread until it suspends or returns; true
  // once it has returned. Exceptions must not leave the body.
  bool run();
  bool finished() const { return finished_; }
  WaitScope* wait_scope() const { return waits_; }

  // The fiber running on this thread, or null on a thread's own stack.
  static Fiber* current();
  // From inside a fiber: returns from the run() that continued it. Returns
  // itself when the fiber is run again.
  static void suspend();

  // The lowest usable address of the stack the caller runs on, if it is a
  // fiber's; null on a thread's own stack.
  static const void* current_stack_low();

 private:
  struct Stack;
  struct SanitizerState;
  static void entry(void* self);
  void switch_in();
  void switch_out();

  std::function<void()> body_;
  WaitScope* waits_;
  std::unique_ptr<Stack> stack_;
  std::unique_ptr<SanitizerState> sanitizer_;
  void* fiber_sp_ = nullptr;   // saved stack pointer of the suspended fiber
  void* caller_sp_ = nullptr;  // saved stack pointer of run()'s caller
  Fiber* previous_ = nullptr;  // the fiber that ran this one (nested fibers)
  bool started_ = false;
  bool finished_ = false;
};

using FiberPtr = std::unique_ptr<Fiber>;

}  // namespace varnok::exec
