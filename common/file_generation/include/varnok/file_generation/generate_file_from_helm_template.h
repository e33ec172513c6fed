// Renders a Helm-style template and stores the text as a named file in the Store.
#pragma once

#include <grpcpp/channel.h>

#include <memory>
#include <string_view>

#include "absl/status/statusor.h"
#include "varnok/file_generation/file_upload.h"
#include "varnok/file_generation/generation_handle.h"
#include "varnok/gotemplate/value.h"
#include "varnok/helmish/template_cache.h"
#include "varnok/store_client/store_client.h"
#include "varnok/wire/store_v1.h"

namespace varnok::file_generation {

// Renders `template_text` with `value` as the dot (helmish::generate, reusing the parse kept
// in `templates`) on the calling thread, then stores the output as generate_file_from_contents
// does. A template that fails to parse (INVALID_ARGUMENT) or to render (INTERNAL) causes no Store
// traffic: the channel is released and `done` runs with that status before this returns. Otherwise
// `done` runs once on a gRPC thread, as for generate_file_from_contents.
[[nodiscard]] GenerationHandle generate_file_from_helm_template(
    std::shared_ptr<grpc::Channel> channel, helmish::TemplateCache& templates,
    std::string_view filename, std::string_view template_text, const gotemplate::Value& value,
    store::Callback<wire::store_v1::FileInfo> done);

// The same in steps: renders now (a failure is the result, and the channel is released)
// and gives the FileUpload of the output, which sends nothing until polled. A render, or the
// digest of its output, that `should_stop` ends gives CANCELLED; a render that `memory`
// refuses RESOURCE_EXHAUSTED.
absl::StatusOr<FileUpload> prepare_file_from_helm_template(
    std::shared_ptr<grpc::Channel> channel, helmish::TemplateCache& templates,
    std::string_view filename, std::string_view template_text, const gotemplate::Value& value,
    const gotemplate::StopCheck& should_stop = {}, gotemplate::MemoryLimit* memory = nullptr);

}  // namespace varnok::file_generation
