// The checks of a WebAssembly call's values against its signature.
#include "call_check.h"

#include <algorithm>

#include "absl/strings/str_cat.h"

namespace varnok::wasmer {

namespace {

// An empty list passes, because all_of holds when there is nothing to test, so a signature without
// params and results counts as callable.
bool all_numeric(const std::vector<ValueKind>& kinds) {
  return std::all_of(kinds.begin(), kinds.end(), is_numeric);
}

CallMismatch uncallable() {
  CallMismatch mismatch;
  mismatch.reason = CallMismatch::Reason::kUncallable;
  return mismatch;
}

}  // namespace

bool is_callable(const FuncSignature& signature) {
  return all_numeric(signature.params) && all_numeric(signature.results);
}

// Looks at the params alone and leaves the results to check_arguments. A v128 param is reported as
// kUncallable even when the count is wrong as well.
std::optional<CallMismatch> check_call(const FuncSignature& signature, size_t count) {
  if (!all_numeric(signature.params)) return uncallable();
  return check_count(signature.params, count);
}

std::optional<CallMismatch> check_count(const std::vector<ValueKind>& kinds, size_t given) {
  if (given == kinds.size()) return std::nullopt;
  CallMismatch mismatch;
  mismatch.reason = CallMismatch::Reason::kCount;
  mismatch.expected = kinds.size();
  mismatch.given = given;
  return mismatch;
}

std::optional<CallMismatch> check_values(const std::vector<ValueKind>& kinds,
                                         const std::vector<WasmValue>& values) {
  // Equal sizes are what lets the loop below index `values` with the positions of `kinds`.
  if (std::optional<CallMismatch> count = check_count(kinds, values.size())) return count;
  for (size_t i = 0; i < kinds.size(); ++i) {
    if (values[i].kind == kinds[i]) continue;
    CallMismatch mismatch;
    mismatch.reason = CallMismatch::Reason::kKind;
    // Positions are told from 1, so a wrong kind at index 1 is reported as "value 2".
    mismatch.position = i + 1;
    mismatch.expected_kind = kinds[i];
    mismatch.given_kind = values[i].kind;
    return mismatch;
  }
  return std::nullopt;
}

std::optional<CallMismatch> check_arguments(const FuncSignature& signature,
                                            const std::vector<WasmValue>& args) {
  if (std::optional<CallMismatch> call = check_call(signature, args.size())) return call;
  // The results have no values to compare before the call has run, so a v128 result has to be
  // refused by its kind here.
  if (!all_numeric(signature.results)) return uncallable();
  return check_values(signature.params, args);
}

std::string describe(const CallMismatch& mismatch) {
  switch (mismatch.reason) {
    case CallMismatch::Reason::kUncallable:
      return "a kind is not i32, i64, f32 or f64";
    case CallMismatch::Reason::kCount:
      return absl::StrCat(mismatch.expected, " values expected, got ", mismatch.given);
    case CallMismatch::Reason::kKind:
      // The return after the switch words this case, and it also gives the function a result for a
      // value outside the enum.
      break;
  }
  return absl::StrCat("value ", mismatch.position, " must be ",
                      value_kind_name(mismatch.expected_kind), ", got ",
                      value_kind_name(mismatch.given_kind));
}

}  // namespace varnok::wasmer
