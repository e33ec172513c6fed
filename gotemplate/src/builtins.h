// The functions every template has (Go's text/template built-ins): and, or, not, len, index,
// slice, print, printf, println, eq, ne, lt, le, gt, ge, html, js, urlquery, call.
#pragma once

#include <span>
#include <string_view>

#include "absl/status/statusor.h"
#include "functions.h"
#include "varnok/gotemplate/budget.h"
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
// The printers and escapers build their text under `budget` (charged as it grows, and given
// up once the budget has failed: any status then).
absl::StatusOr<Value> apply(Budget& budget, Id id, std::span<const Value> args);

// Whether the built-in's result is a new value that its caller charges once it has returned:
// slice, whose result is at most a copy of part of its argument. Others answer a scalar or a
// value they were given, or charged what they built.
bool charged_after(Id id);

// The escapers, into `out`.
void html_escape(std::string_view s, TextBuilder& out);
void js_escape(std::string_view s, TextBuilder& out);
void query_escape(std::string_view s, TextBuilder& out);

}  // namespace varnok::gotemplate::builtins
