// How the engine sees callable functions: their argument types and the registered table.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "varnok/gotemplate/engine.h"
#include "varnok/gotemplate/value.h"

namespace varnok::gotemplate {

// Argument types; kValue is a reflect.Value parameter of a built-in, which receives a missing
// value as it is (where interface{} turns it into nil).
enum class ArgType { kAny, kString, kInt, kValue };

struct CallSignature {
  std::vector<ArgType> params;
  std::optional<ArgType> variadic;
};

struct RegisteredFunction {
  CallSignature signature;
  BudgetedFunction fn;
  // A function that knows no budget: what it returns is charged once it has returned.
  bool charged_after = false;
};

using FunctionTable = std::map<std::string, RegisteredFunction, std::less<>>;

}  // namespace varnok::gotemplate
