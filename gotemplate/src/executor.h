// Runs parse trees against a value with the semantics of Go's text/template executor.
#pragma once

#include <string>

#include "absl/status/statusor.h"
#include "ast.h"
#include "functions.h"
#include "varnok/gotemplate/engine.h"
#include "varnok/gotemplate/value.h"

namespace varnok::gotemplate {

// The result of one parse: the text (error locations are computed from it) and its trees.
struct Program {
  std::string name;  // the top-level template's name
  std::string text;
  ast::TreeSet trees;
};

// Executes `program`'s top-level template with `dot` as its data. Fails with INTERNAL and Go's
// execution error text, or the own text of an error raised by a registered function; with
// CANCELLED once `should_stop` (if set) answers true; with RESOURCE_EXHAUSTED once `memory` (if
// set) refuses a charge (see Engine::execute).
absl::StatusOr<std::string> execute_program(const Program& program, const FunctionTable& functions,
                                            const Value& dot, const StopCheck& should_stop = {},
                                            MemoryLimit* memory = nullptr);

}  // namespace varnok::gotemplate
