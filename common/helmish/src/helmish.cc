// One render: a fresh engine with the function set, one parse, one execution.
#include "varnok/helmish/helmish.h"

#include "helm_engine.h"

namespace varnok::helmish {

absl::StatusOr<std::string> generate(std::string_view template_text, const gotemplate::Value& value,
                                     const gotemplate::StopCheck& should_stop,
                                     gotemplate::MemoryLimit* memory) {
  absl::StatusOr<gotemplate::Engine> engine = internal::parse_helm_template(template_text);
  if (!engine.ok()) return engine.status();
  return internal::execute_helm_template(*engine, value, should_stop, memory);
}

}  // namespace varnok::helmish
