// Stores a text as a named file in the Store, reusing an identical file already stored.
#pragma once

#include <grpcpp/channel.h>

#include <memory>
#include <string_view>

#include "varnok/file_generation/file_upload.h"
#include "varnok/file_generation/generation_handle.h"
#include "varnok/store_client/store_client.h"
#include "varnok/wire/store_v1.h"

namespace varnok::file_generation {

// Runs a FileUpload (file_upload.h) to its end, each step started as soon as the previous
// one has answered: the MD5 digest and byte length of `contents` first, then the query for
// files with exactly that name, digest and length; the first file listed is the result,
// unchanged, and nothing is uploaded. When none is listed, the whole contents go to the
// Store in a single StreamUploadedFile message and the record the Store answers with is
// the result.
//
// `done` runs exactly once, with the record or a status, on a gRPC thread (do no Lua work
// there; only when no MD5 digest can be computed does it run before this returns, and see
// GenerationHandle for cancellation): the Store client's statuses pass unchanged; an
// upload answered without a file record gives INTERNAL "Store answered the upload without
// a file record". The texts are copied; `channel` is held until the handle is dropped.
[[nodiscard]] GenerationHandle generate_file_from_contents(
    std::shared_ptr<grpc::Channel> channel, std::string_view filename, std::string_view contents,
    store::Callback<wire::store_v1::FileInfo> done);

}  // namespace varnok::file_generation
