// The checks of a WebAssembly call's values against its signature: whether it can be called
// at all, the count, the kinds. They run before anything reaches wabt, whose asserts would
// abort the process. A failure is neutral; the engine and the Lua bindings each word it for
// their callers. No wabt type here: compiled as C++17 with the engine and included by both.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "engine.h"

namespace varnok::wasmer {

struct CallMismatch {
  enum class Reason {
    kUncallable,  // a kind of the signature has no numeric value (v128, references)
    kCount,       // `given` values where the signature lists `expected`
    kKind,        // value `position` (from 1) is `given_kind`, the signature lists `expected_kind`
  };
  Reason reason = Reason::kCount;
  size_t expected = 0;
  size_t given = 0;
  size_t position = 0;
  ValueKind expected_kind = ValueKind::kOther;
  ValueKind given_kind = ValueKind::kOther;
};

// Whether every kind of `signature` is numeric, so that a call can pass and take its values.
bool is_callable(const FuncSignature& signature);

// A call of `signature` with `count` arguments, before they are converted: numeric params
// (kUncallable), and as many arguments as params (kCount).
std::optional<CallMismatch> check_call(const FuncSignature& signature, size_t count);

// `given` values where `kinds` are listed (kCount).
std::optional<CallMismatch> check_count(const std::vector<ValueKind>& kinds, size_t given);

// `values` against `kinds`: the count, then each kind (kKind).
std::optional<CallMismatch> check_values(const std::vector<ValueKind>& kinds,
                                         const std::vector<WasmValue>& values);

// A whole call: check_call, numeric results (kUncallable), then the params' kinds.
std::optional<CallMismatch> check_arguments(const FuncSignature& signature,
                                            const std::vector<WasmValue>& args);

// Neutral text: "a kind is not i32, i64, f32 or f64", "2 values expected, got 1", "value 2
// must be i32, got i64".
std::string describe(const CallMismatch& mismatch);

}  // namespace varnok::wasmer
