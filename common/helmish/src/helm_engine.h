// The engine set-up and status mapping that every render shares, cached or not.
#pragma once

#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "varnok/gotemplate/engine.h"
#include "varnok/gotemplate/value.h"

namespace varnok::helmish::internal {

// An engine with Go's built-ins, the 33 Sprig functions and `quote`, with `template_text`
// parsed into it. A parse error becomes INVALID_ARGUMENT with the engine's text.
absl::StatusOr<gotemplate::Engine> parse_helm_template(std::string_view template_text);

// Executes a parsed engine; an execution error becomes INTERNAL with the engine's text, a
// stopped one stays CANCELLED and one out of memory RESOURCE_EXHAUSTED.
absl::StatusOr<std::string> execute_helm_template(const gotemplate::Engine& engine,
                                                  const gotemplate::Value& value,
                                                  const gotemplate::StopCheck& should_stop,
                                                  gotemplate::MemoryLimit* memory);

}  // namespace varnok::helmish::internal
