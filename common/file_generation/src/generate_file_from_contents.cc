// generate_file_from_contents: a FileUpload run to its end.
#include "varnok/file_generation/generate_file_from_contents.h"

#include <string>
#include <utility>

#include "generation.h"

namespace varnok::file_generation {

GenerationHandle generate_file_from_contents(std::shared_ptr<grpc::Channel> channel,
                                             std::string_view filename, std::string_view contents,
                                             store::Callback<wire::store_v1::FileInfo> done) {
  return internal::start_generation(
      FileUpload(std::move(channel), std::string(filename), std::string(contents)),
      std::move(done));
}

}  // namespace varnok::file_generation
