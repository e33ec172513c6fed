// Go's fmt package as templates use it: Sprint, Sprintln and Sprintf with the verbs, flags,
// widths, precisions and argument indexes of Go, and %v as the way every value prints.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "varnok/gotemplate/value.h"

namespace varnok::gotemplate::fmt {

// The Go type a value has when handed to fmt: int, uint64, float64, string, bool,
// map[string]interface {}, []interface {}; "<nil>" for nil and no value.
std::string go_type_name(const Value& v);

// fmt.Sprint, fmt.Sprintln and fmt.Sprintf; nil and no value are Go's nil interface.
std::string sprint(std::span<const Value> args);
std::string sprintln(std::span<const Value> args);
std::string sprintf(std::string_view format, std::span<const Value> args);

// %v of one value (fmt.Sprint(v)).
std::string format_value(const Value& v);

}  // namespace varnok::gotemplate::fmt
