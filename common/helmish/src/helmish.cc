// One render: a fresh engine with the function set, one parse, one execution.
#include "varnok/helmish/helmish.h"

#include "absl/status/status.h"
#include "varnok/gotemplate/engine.h"
#include "varnok/gotemplate/sprig.h"

namespace varnok::helmish {

absl::StatusOr<std::string> generate(std::string_view template_text,
                                     const gotemplate::Value& value) {
  gotemplate::Engine engine;
  for (auto& function : gotemplate::sprig_functions()) {
    engine.add_function(std::move(function.name), std::move(function.signature),
                        std::move(function.fn));
  }
  engine.add_function("quote", quote);
  if (absl::Status parsed = engine.parse(template_text); !parsed.ok()) {
    return absl::InvalidArgumentError(parsed.message());
  }
  absl::StatusOr<std::string> output = engine.execute(value);
  if (!output.ok()) return absl::InternalError(output.status().message());
  return output;
}

}  // namespace varnok::helmish
