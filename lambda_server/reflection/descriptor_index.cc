// Descriptor pool of the compiled schemas and the lookups reflection needs.
#include "lambda_server/reflection/descriptor_index.h"

#include <google/protobuf/descriptor.pb.h>

#include <set>

#include "absl/strings/str_cat.h"

namespace varnok::lambda_server::reflection {
namespace {

namespace pb = google::protobuf;

// Turns a serialized descriptor set into two views of the same files: a descriptor pool that
// resolves names and imports, and a map from file name to that file's serialized bytes. build
// fills both, one file at a time, and reports the first error the pool raises for a file. A lookup
// then finds the file in the pool, by name or by symbol, and gathers the bytes of that file and
// its imports from the map.
class CollectErrors final : public pb::DescriptorPool::ErrorCollector {
 public:
  void AddError(const std::string& filename, const std::string& element_name,
                const pb::Message* /*descriptor*/, ErrorLocation /*location*/,
                const std::string& message) override {
    if (first_.empty()) first_ = absl::StrCat(filename, ": ", element_name, ": ", message);
  }
  const std::string& first() const { return first_; }

 private:
  std::string first_;
};

}  // namespace

absl::StatusOr<std::unique_ptr<DescriptorIndex>> DescriptorIndex::build(
    std::string_view descriptor_set) {
  pb::FileDescriptorSet set;
  if (!set.ParseFromArray(descriptor_set.data(), static_cast<int>(descriptor_set.size()))) {
    return absl::InternalError("the reflection descriptor set cannot be decoded");
  }
  std::unique_ptr<DescriptorIndex> index(new DescriptorIndex());
  // The order of the set matters: the pool resolves a file's imports while building it, so a file
  // placed before one it imports makes the build fail.
  for (const pb::FileDescriptorProto& file : set.file()) {
    CollectErrors errors;
    if (index->pool_.BuildFileCollectingErrors(file, &errors) == nullptr) {
      return absl::InternalError(
          absl::StrCat("the reflection descriptor set is not consistent: ", errors.first()));
    }
    index->serialized_files_[file.name()] = file.SerializeAsString();
  }
  return index;
}

// Walks the imports depth first with an explicit stack. If A imports B and C, and B also imports
// C, the result is A, B, C: the second C is popped but skipped.
std::vector<std::string> DescriptorIndex::with_dependencies(const pb::FileDescriptor* file) const {
  std::vector<std::string> result;
  std::set<std::string_view> seen;
  std::vector<const pb::FileDescriptor*> pending{file};
  while (!pending.empty()) {
    const pb::FileDescriptor* next = pending.back();
    pending.pop_back();
    // The views in seen point at names owned by the pool, so they outlast the walk.
    if (!seen.insert(next->name()).second) continue;
    // build gave every file in the pool an entry in the map, so the find has a result to
    // dereference.
    result.push_back(serialized_files_.find(next->name())->second);
    // Pushed in reverse, so that the first import is the next one popped.
    for (int i = next->dependency_count() - 1; i >= 0; --i) pending.push_back(next->dependency(i));
  }
  return result;
}

absl::StatusOr<std::vector<std::string>> DescriptorIndex::file_by_name(
    std::string_view name) const {
  const pb::FileDescriptor* file = pool_.FindFileByName(std::string(name));
  if (file == nullptr) return absl::NotFoundError("file '" + std::string(name) + "' not found");
  return with_dependencies(file);
}

// Tries one kind of symbol after another, since each needs its own pool lookup, and returns null
// when none matches.
const pb::FileDescriptor* DescriptorIndex::find_symbol(const std::string& symbol) const {
  if (const auto* message = pool_.FindMessageTypeByName(symbol)) return message->file();
  if (const auto* enum_type = pool_.FindEnumTypeByName(symbol)) return enum_type->file();
  if (const auto* service = pool_.FindServiceByName(symbol)) return service->file();
  if (const auto* method = pool_.FindMethodByName(symbol)) return method->file();
  if (const auto* field = pool_.FindFieldByName(symbol)) return field->file();
  if (const auto* value = pool_.FindEnumValueByName(symbol)) return value->file();
  // Enum values are also named under their enum ("pkg.Enum.VALUE").
  size_t dot = symbol.rfind('.');
  // Protobuf scopes an enum value beside its enum, so the pool knows RED of pkg.Color as
  // "pkg.RED". For "pkg.Color.RED" the text is split at the last dot, and RED is looked up inside
  // pkg.Color.
  if (dot != std::string::npos) {
    if (const auto* enum_type = pool_.FindEnumTypeByName(symbol.substr(0, dot))) {
      if (enum_type->FindValueByName(symbol.substr(dot + 1)) != nullptr) return enum_type->file();
    }
  }
  return nullptr;
}

absl::StatusOr<std::vector<std::string>> DescriptorIndex::file_containing_symbol(
    std::string_view symbol) const {
  const pb::FileDescriptor* file = find_symbol(std::string(symbol));
  if (file == nullptr) return absl::NotFoundError("symbol '" + std::string(symbol) + "' not found");
  return with_dependencies(file);
}

}  // namespace varnok::lambda_server::reflection
