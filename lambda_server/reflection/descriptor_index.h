// The schema files that reflection serves, looked up by file name or symbol.
#pragma once

#include <google/protobuf/descriptor.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"

namespace varnok::lambda_server::reflection {

class DescriptorIndex {
 public:
  // Builds the index from a serialized FileDescriptorSet whose files come
  // after their imports (as protoc writes them). Fails (INTERNAL) when the set
  // cannot be decoded or its files do not fit together.
  static absl::StatusOr<std::unique_ptr<DescriptorIndex>> build(std::string_view descriptor_set);

  // The serialized FileDescriptorProto of the named file, followed by those of
  // everything it imports (each once). NOT_FOUND "file '<name>' not found".
  absl::StatusOr<std::vector<std::string>> file_by_name(std::string_view name) const;

  // The same for the file that declares `symbol`: a message, enum, service,
  // method, field or enum value, fully qualified without a leading dot.
  // NOT_FOUND "symbol '<name>' not found".
  absl::StatusOr<std::vector<std::string>> file_containing_symbol(std::string_view symbol) const;

 private:
  DescriptorIndex() = default;
  const google::protobuf::FileDescriptor* find_symbol(const std::string& symbol) const;
  std::vector<std::string> with_dependencies(const google::protobuf::FileDescriptor* file) const;

  google::protobuf::DescriptorPool pool_;
  std::map<std::string, std::string, std::less<>> serialized_files_;
};

}  // namespace varnok::lambda_server::reflection
