// Go's fmt package as templates use it: Sprint, Sprintln and Sprintf with the verbs, flags,
// widths, precisions and argument indexes of Go, and %v as the way every value prints.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "varnok/gotemplate/budget.h"
#include "varnok/gotemplate/value.h"

namespace varnok::gotemplate::fmt {

// The Go type a value has when handed to fmt: int, uint64, float64, string, bool,
// map[string]interface {}, []interface {}; "<nil>" for nil and no value.
std::string go_type_name(const Value& v);

// fmt.Sprint, fmt.Sprintln and fmt.Sprintf; nil and no value are Go's nil interface. Into
// `out`, which charges the text as it grows and counts its steps; once its budget has
// failed the print ends early, with what it had printed.
void sprint(TextBuilder& out, std::span<const Value> args);
void sprintln(TextBuilder& out, std::span<const Value> args);
void sprintf(TextBuilder& out, std::string_view format, std::span<const Value> args);
// The same as a string, neither stopped nor counted: for messages.
std::string sprint(std::span<const Value> args);
std::string sprintf(std::string_view format, std::span<const Value> args);

// %v of one value (fmt.Sprint(v)), into `out` or as a string.
void format_value(TextBuilder& out, const Value& v);
std::string format_value(const Value& v);

}  // namespace varnok::gotemplate::fmt
