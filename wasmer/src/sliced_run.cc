// A WebAssembly call in slices. wabt runs a thread a bounded number of instructions at a time in
// public (Thread::Run(int, ...)), but putting a call onto a thread of one's own is private to it:
// DefinedFunc::DoCall pushes the arguments and the frame, runs the thread to its end and pops the
// results. Those three members are reached through private_member.h.
#include "sliced_run.h"

#include "private_member.h"

namespace varnok::wasmer {

namespace interp = wabt::interp;

// The tags live beside PrivateMember, in whose namespace the friends it defines are.
namespace internal {

struct PushValues {
  using type = void (interp::Thread::*)(const interp::ValueTypes&, const interp::Values&);
  friend type member(PushValues);
};
struct PushCall {
  using type = interp::RunResult (interp::Thread::*)(const interp::DefinedFunc&,
                                                     interp::Trap::Ptr*);
  friend type member(PushCall);
};
struct PopValues {
  using type = void (interp::Thread::*)(const interp::ValueTypes&, interp::Values*);
  friend type member(PopValues);
};

}  // namespace internal

template struct internal::PrivateMember<internal::PushValues, &interp::Thread::PushValues>;
template struct internal::PrivateMember<internal::PushCall, &interp::Thread::PushCall>;
template struct internal::PrivateMember<internal::PopValues, &interp::Thread::PopValues>;

RunEnd run_sliced(interp::Store& store, const interp::DefinedFunc& func,
                  const interp::Values& params, interp::Values& results, interp::Trap::Ptr* trap,
                  const SliceCheck& check) {
  interp::Thread thread(store);
  (thread.*member(internal::PushValues{}))(func.type().params, params);
  interp::RunResult result = (thread.*member(internal::PushCall{}))(func, trap);
  while (result == interp::RunResult::Ok) {
    result = thread.Run(check.slice_instructions, trap);
    if (result == interp::RunResult::Ok && check.stop_requested(check.context)) {
      return RunEnd::kStopped;
    }
  }
  if (result == interp::RunResult::Exception) {
    // As wabt's own call reports an exception that nothing caught.
    *trap = interp::Trap::New(store, "uncaught exception");
    return RunEnd::kTrapped;
  }
  if (result == interp::RunResult::Trap) return RunEnd::kTrapped;
  (thread.*member(internal::PopValues{}))(func.type().results, &results);
  return RunEnd::kReturned;
}

}  // namespace varnok::wasmer
