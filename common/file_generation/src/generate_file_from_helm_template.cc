// generate_file_from_helm_template: render first, so that a failing template sends nothing.
#include "varnok/file_generation/generate_file_from_helm_template.h"

#include <string>
#include <utility>

#include "generation.h"
#include "varnok/helmish/helmish.h"

namespace varnok::file_generation {

GenerationHandle generate_file_from_helm_template(std::shared_ptr<grpc::Channel> channel,
                                                  std::string_view filename,
                                                  std::string_view template_text,
                                                  const gotemplate::Value& value,
                                                  store::Callback<store_v1::FileInfo> done) {
  absl::StatusOr<std::string> rendered = helmish::generate(template_text, value);
  if (!rendered.ok()) {
    channel.reset();
    done(rendered.status());
    return GenerationHandle();
  }
  return internal::start_generation(std::move(channel), std::string(filename), *std::move(rendered),
                                    std::move(done));
}

}  // namespace varnok::file_generation
