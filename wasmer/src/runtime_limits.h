// Bounds on what one WebAssembly module may use, and how often a running call looks whether it
// was asked to stop; what can be bounded up front is.
#pragma once

#include <cstddef>
#include <cstdint>

namespace varnok::wasmer {

// Largest module binary accepted.
inline constexpr size_t kMaxModuleBytes = size_t{32} << 20;

// Pages (64 KiB each) one linear memory may reach: 64 MiB. Declared maxima above this, or no
// maximum, are lowered to it, so `memory.grow` past it fails the usual way (returns -1).
inline constexpr uint64_t kMaxMemoryPages = 1024;

// Elements one table may reach; larger maxima are lowered the same way.
inline constexpr uint64_t kMaxTableElements = uint64_t{1} << 20;

// wabt gives every call a thread with room for this many call frames; deeper recursion traps
// with "call stack exhausted". Fixed by the library, stated here for reference.
inline constexpr uint32_t kCallStackFrames = 64 * 1024 / 40;

// wabt's value stack grows without a bound, so a module is rejected when one activation of
// any of its functions could hold more values than this (estimated from its locals and
// instructions). With the call stack limit, a call's value stack stays under
// kCallStackFrames * kMaxFrameValues * 16 bytes (about 430 MB).
inline constexpr uint64_t kMaxFrameValues = 16384;

// Nested entries into WebAssembly per Lua state (a host function calling back into a module
// that calls a host function again, ...); each level costs native stack.
inline constexpr int kMaxNestedCalls = 32;

// Interpreter instructions a call runs between two looks at its stop request. Small enough that
// a stop lands well within a millisecond, large enough that the looks cost next to nothing (see
// bench/wasmer).
inline constexpr int kSliceInstructions = 10000;

}  // namespace varnok::wasmer
