// A WebAssembly call in slices. wabt runs a thread a bounded number of instructions at a time in
// public (Thread::Run(int, ...)), but putting a call onto a thread of one's own is private to it:
// DefinedFunc::DoCall pushes the arguments and the frame, runs the thread to its end and pops the
// results. Those three members are reached here through explicit template instantiations, which
// may name private members (the access rules do not apply to their arguments); the names and
// signatures are those of wabt 1.0.32 (Debian 12), and a different wabt fails to compile here.
#include "sliced_run.h"

namespace varnok::wasmer {
namespace {

namespace interp = wabt::interp;

// `member(Tag{})` gives the member pointer that the instantiation below was made with.
template <class Tag, typename Tag::type kMember>
struct PrivateMember {
  friend typename Tag::type member(Tag) { return kMember; }
};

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

template struct PrivateMember<PushValues, &interp::Thread::PushValues>;
template struct PrivateMember<PushCall, &interp::Thread::PushCall>;
template struct PrivateMember<PopValues, &interp::Thread::PopValues>;

}  // namespace

RunEnd run_sliced(interp::Store& store, const interp::DefinedFunc& func,
                  const interp::Values& params, interp::Values& results, interp::Trap::Ptr* trap,
                  const SliceCheck& check) {
  interp::Thread thread(store);
  (thread.*member(PushValues{}))(func.type().params, params);
  interp::RunResult result = (thread.*member(PushCall{}))(func, trap);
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
  (thread.*member(PopValues{}))(func.type().results, &results);
  return RunEnd::kReturned;
}

}  // namespace varnok::wasmer
