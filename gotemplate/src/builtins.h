// The functions every template has (Go's text/template built-ins): and, or, not, len, index,
// slice, print, printf, println, eq, ne, lt, le, gt, ge, html, js, urlquery, call.
#pragma once

#include <span>
#include <string_view>

#include "absl/status/statusor.h"
#include "functions.h"
#include "varnok/gotemplate/value.h"

namespace varnok::gotemplate::builtins {

enum class Id {
  kAnd,
  kOr,
  kNot,
  kLen,
  kIndex,
  kSlice,
  kPrint,
  kPrintf,
  kPrintln,
  kEq,
  kNe,
  kLt,
  kLe,
  kGt,
  kGe,
  kHtml,
  kJs,
  kUrlquery,
  kCall,
};

struct Builtin {
  std::string_view name;
  Id id;
  CallSignature signature;
};

const Builtin* find(std::string_view name);

// Go's truth: false, 0, "", empty map or array, nil and no value are false.
bool is_true(const Value& v);

// Applies a built-in other than and, or and call (which the executor evaluates itself) to
// evaluated arguments. A failure's message is Go's error text without "error calling NAME: ".
absl::StatusOr<Value> apply(Id id, std::span<const Value> args);

// Whether the built-in makes a new string or array (print, printf, println, the escapers and
// slice), as opposed to answering a scalar or a value it was given.
bool builds_value(Id id);

// The escapers, also used by tests.
std::string html_escape(std::string_view s);
std::string js_escape(std::string_view s);
std::string query_escape(std::string_view s);

}  // namespace varnok::gotemplate::builtins
