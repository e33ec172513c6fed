// The one check of a call's values against its signature, as the engine and the bindings
// both run it: which problem it finds first, and its neutral text.
#include "call_check.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace varnok::wasmer {
namespace {

// Signatures and values made by hand go through check_call, check_arguments and check_values, with
// no module loaded. A CheckCase is put to the first two: check_call is told only how many
// arguments there are, while check_arguments sees the values, so a case can pass one and fail the
// other. text_of makes both outcomes comparable as text, and the last test reads the fields of a
// mismatch directly.
const FuncSignature kAdd{{ValueKind::kI32, ValueKind::kI32}, {ValueKind::kI32}};
// v128 is a kind the check refuses. Having it as a parameter here and as a result below shows when
// each side of a signature is examined.
const FuncSignature kWideParam{{ValueKind::kV128}, {ValueKind::kI32}};
const FuncSignature kWideResult{{ValueKind::kI32}, {ValueKind::kV128}};

struct CheckCase {
  // This becomes part of the GoogleTest test name, so it may hold only letters, digits and
  // underscores and must be unique in the table.
  std::string name;
  FuncSignature signature;
  std::vector<WasmValue> args;
  std::string call;       // what check_call says of args.size() ("" when it passes)
  std::string arguments;  // what check_arguments says ("" when it passes)
};

void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

std::string text_of(const std::optional<CallMismatch>& mismatch) {
  return mismatch ? describe(*mismatch) : "";
}

class CallCheckTest : public ::testing::TestWithParam<CheckCase> {};

TEST_P(CallCheckTest, FindsTheFirstProblem) {
  const CheckCase& c = GetParam();
  EXPECT_EQ(text_of(check_call(c.signature, c.args.size())), c.call);
  EXPECT_EQ(text_of(check_arguments(c.signature, c.args)), c.arguments);
}

// WideParam passes no values where one is due and still gets the message about the kind, so
// parameter kinds are examined before the count. WideResultWrongCount shows the reverse for
// results: the count is named first. WrongKind passes check_call because two values were given,
// and fails only once the kinds are compared.
INSTANTIATE_TEST_SUITE_P(
    Calls, CallCheckTest,
    ::testing::Values(
        CheckCase{"Right", kAdd, {WasmValue::of_i32(1), WasmValue::of_i32(2)}, "", ""},
        CheckCase{"TooFew",
                  kAdd,
                  {WasmValue::of_i32(1)},
                  "2 values expected, got 1",
                  "2 values expected, got 1"},
        CheckCase{"TooMany",
                  kAdd,
                  {WasmValue::of_i32(1), WasmValue::of_i32(2), WasmValue::of_i32(3)},
                  "2 values expected, got 3",
                  "2 values expected, got 3"},
        CheckCase{"WrongKind",
                  kAdd,
                  {WasmValue::of_i32(1), WasmValue::of_i64(2)},
                  "",
                  "value 2 must be i32, got i64"},
        CheckCase{"WideParam",
                  kWideParam,
                  {},
                  "a kind is not i32, i64, f32 or f64",
                  "a kind is not i32, i64, f32 or f64"},
        // The results are looked at only by the whole check, after the count.
        CheckCase{"WideResult",
                  kWideResult,
                  {WasmValue::of_i32(1)},
                  "",
                  "a kind is not i32, i64, f32 or f64"},
        CheckCase{"WideResultWrongCount",
                  kWideResult,
                  {},
                  "1 values expected, got 0",
                  "1 values expected, got 0"}),
    [](const ::testing::TestParamInfo<CheckCase>& info) { return info.param.name; });

TEST(CheckValues, ChecksTheCountThenEachKind) {
  const std::vector<ValueKind> kinds{ValueKind::kI64, ValueKind::kF32};
  // An empty optional means that the values fit.
  EXPECT_FALSE(check_values(kinds, {WasmValue::of_i64(1), WasmValue::of_f32(2)}));
  const std::optional<CallMismatch> count = check_values(kinds, {WasmValue::of_i64(1)});
  ASSERT_TRUE(count);
  EXPECT_EQ(count->reason, CallMismatch::Reason::kCount);
  EXPECT_EQ(count->expected, 2u);
  EXPECT_EQ(count->given, 1u);
  // The count is right this time, so the check goes on to the kinds. An f64 is not accepted for an
  // f32, although both are floating point.
  const std::optional<CallMismatch> kind =
      check_values(kinds, {WasmValue::of_i64(1), WasmValue::of_f64(2)});
  ASSERT_TRUE(kind);
  EXPECT_EQ(kind->reason, CallMismatch::Reason::kKind);
  // Positions count from 1, so the second value is 2.
  EXPECT_EQ(kind->position, 2u);
  EXPECT_EQ(kind->expected_kind, ValueKind::kF32);
  EXPECT_EQ(kind->given_kind, ValueKind::kF64);
}

}  // namespace
}  // namespace varnok::wasmer
