// generate_file_from_helm_template: render first, so that a failing template sends nothing.
#include "varnok/file_generation/generate_file_from_helm_template.h"

#include <string>
#include <utility>

#include "generation.h"

namespace varnok::file_generation {

absl::StatusOr<FileUpload> prepare_file_from_helm_template(
    std::shared_ptr<grpc::Channel> channel, helmish::TemplateCache& templates,
    std::string_view filename, std::string_view template_text, const gotemplate::Value& value,
    const gotemplate::StopCheck& should_stop, gotemplate::MemoryLimit* memory) {
  absl::StatusOr<std::string> rendered =
      templates.generate(template_text, value, should_stop, memory);
  if (!rendered.ok()) return rendered.status();
  return FileUpload::unless_stopped(std::move(channel), std::string(filename), *std::move(rendered),
                                    should_stop);
}

GenerationHandle generate_file_from_helm_template(std::shared_ptr<grpc::Channel> channel,
                                                  helmish::TemplateCache& templates,
                                                  std::string_view filename,
                                                  std::string_view template_text,
                                                  const gotemplate::Value& value,
                                                  store::Callback<wire::store_v1::FileInfo> done) {
  absl::StatusOr<FileUpload> upload = prepare_file_from_helm_template(
      std::move(channel), templates, filename, template_text, value);
  if (!upload.ok()) {
    done(upload.status());
    return GenerationHandle();
  }
  return internal::start_generation(*std::move(upload), std::move(done));
}

}  // namespace varnok::file_generation
