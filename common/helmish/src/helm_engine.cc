// Builds the Helm-style engine for one template text and runs it.
#include "helm_engine.h"

#include <utility>

#include "absl/status/status.h"
#include "varnok/gotemplate/sprig.h"
#include "varnok/helmish/helmish.h"

namespace varnok::helmish::internal {

// Renders in two halves: one builds an engine, adds the functions and parses the text into it, the
// other runs a parsed engine against a value. The second takes the engine as const, so one parse
// can serve many renders. Each half replaces the status code of an engine error and keeps its
// message.
absl::StatusOr<gotemplate::Engine> parse_helm_template(std::string_view template_text) {
  gotemplate::Engine engine;
  for (auto& function : gotemplate::sprig_functions()) {
    engine.add_function(std::move(function.name), std::move(function.signature),
                        std::move(function.fn));
  }
  engine.add_function("quote", quote);
  if (absl::Status parsed = engine.parse(template_text); !parsed.ok()) {
    return absl::InvalidArgumentError(parsed.message());
  }
  return engine;
}

absl::StatusOr<std::string> execute_helm_template(const gotemplate::Engine& engine,
                                                  const gotemplate::Value& value,
                                                  const gotemplate::StopCheck& should_stop,
                                                  gotemplate::MemoryLimit* memory) {
  absl::StatusOr<std::string> output = engine.execute(value, should_stop, memory);
  // Cancellation and exhausted memory pass through unchanged, so a caller can tell them from a
  // fault in the template.
  if (output.ok() || absl::IsCancelled(output.status()) ||
      absl::IsResourceExhausted(output.status())) {
    return output;
  }
  return absl::InternalError(output.status().message());
}

}  // namespace varnok::helmish::internal
