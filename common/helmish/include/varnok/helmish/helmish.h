// Renders Helm-style templates: Go text/template syntax with the Sprig subset and `quote`,
// executed against a template value as the dot.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "varnok/gotemplate/engine.h"
#include "varnok/gotemplate/value.h"

namespace varnok::helmish {

// Renders `template_text` with `value` as the dot, using a fresh engine that has Go's
// built-ins, the 33 Sprig functions and `quote`. A template that does not parse gives
// INVALID_ARGUMENT with the parse error's text; a failed execution gives INTERNAL with the
// execution error's text (for an error raised by a function, that function's own text); an
// execution that `should_stop` ends gives CANCELLED, one that `memory` refuses
// RESOURCE_EXHAUSTED (gotemplate::Engine::execute).
absl::StatusOr<std::string> generate(std::string_view template_text, const gotemplate::Value& value,
                                     const gotemplate::StopCheck& should_stop = {},
                                     gotemplate::MemoryLimit* memory = nullptr);

// The `quote` template function: wraps its first argument in double quotes without escaping
// anything. A boolean or number is quoted as its text; a string already starting and ending
// with a double quote (and longer than one byte) is returned unchanged. Further arguments are
// ignored. Any other kind fails with "A literal arg is required requires exactly 1
// argument(s)"; no argument fails with "quote requires at least 1 argument(s)".
absl::StatusOr<gotemplate::Value> quote(std::span<const gotemplate::Value> args);

}  // namespace varnok::helmish
