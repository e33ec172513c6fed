// Running a WebAssembly function on wabt's interpreter a bounded number of instructions at a
// time, asking between two slices whether to go on. Included only by the C++17 engine files.
#pragma once

#include <wabt/interp/interp.h>

namespace varnok::wasmer {

enum class RunEnd { kReturned, kTrapped, kStopped };

// Asked between two slices; true ends the run with RunEnd::kStopped.
struct SliceCheck {
  bool (*stop_requested)(void* context);
  void* context;
  int slice_instructions;
};

// Calls `func` with `params` on a fresh interpreter thread, `check.slice_instructions` at a time.
// On kReturned `results` holds the results, on kTrapped `trap` says why; a stopped run leaves
// the thread (and with it the call's frames) behind, and the instance stays usable.
RunEnd run_sliced(wabt::interp::Store& store, const wabt::interp::DefinedFunc& func,
                  const wabt::interp::Values& params, wabt::interp::Values& results,
                  wabt::interp::Trap::Ptr* trap, const SliceCheck& check);

}  // namespace varnok::wasmer
