// The file-keeping fake Store behind StoredFiles.
#include "stored_files.h"

#include <openssl/evp.h>

#include <algorithm>
#include <map>
#include <mutex>

namespace varnok::wire::store_v1 {

// Lives in the namespace of FileInfo because GoogleTest finds PrintTo by argument-dependent
// lookup.
void PrintTo(const FileInfo& info, std::ostream* out) {
  *out << "{id=\"" << info.id << "\", size=" << info.size << ", filename=\"" << info.filename
       << "\"";
  if (info.created_at) *out << ", created_at=" << info.created_at->seconds;
  *out << "}";
}

}  // namespace varnok::wire::store_v1

namespace varnok::testing {

// State shared by the two handlers and the StoredFiles object. Both containers are touched only
// with the mutex held, since a test may read them while the Store is serving a call.
struct StoredFiles::Files {
  mutable std::mutex mutex;
  std::vector<StoredFile> files;
  std::map<std::string, FakeAnswer> refusals;
};

namespace {

// Returns the raw 16 digest bytes, not hexadecimal text, so a filter's hash must hold raw bytes to
// match. Empty contents have a digest too.
std::string md5(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), length);
}

// Conditions are joined by "and", and one that is unset passes. With name "a" and length 3, a file
// "a" of 4 bytes is rejected by its length. A name that is set but empty still counts as a
// condition.
bool matches(const wire::store_v1::FileInfoFilter& filter, const StoredFile& file) {
  if (filter.filename && *filter.filename != file.info.filename) return false;
  if (filter.hash && *filter.hash != md5(file.contents)) return false;
  if (filter.length && *filter.length != file.contents.size()) return false;
  // The identifiers are alternatives: matching one is enough, and an empty list restricts nothing.
  if (!filter.ids.empty() &&
      std::find(filter.ids.begin(), filter.ids.end(), file.info.id) == filter.ids.end()) {
    return false;
  }
  return true;
}

FakeAnswer bad_request(std::string text) {
  return FakeAnswer::error(grpc::StatusCode::INVALID_ARGUMENT, std::move(text));
}

}  // namespace

StoredFiles::StoredFiles(FakeStore& store) : files_(std::make_shared<Files>()) {
  // The lambda owns a share of the state instead of capturing this, which keeps it valid after the
  // StoredFiles object is gone.
  store.set_handler(FakeStore::kFindFileInfos, [files = files_](const ReceivedCall& call) {
    if (call.messages.size() != 1) return bad_request("one query message expected");
    absl::StatusOr<wire::store_v1::FindFileInfosRequest> request =
        wire::store_v1::decode_find_file_infos_request(call.messages[0]);
    if (!request.ok()) return bad_request(std::string(request.status().message()));
    wire::store_v1::FindFileInfosResponse response;
    std::lock_guard lock(files->mutex);
    // Refusals come before matching, so they win even when the file is kept. A query that sets no
    // filename, for instance by hash alone, is never refused.
    if (request->filter && request->filter->filename) {
      auto refusal = files->refusals.find(*request->filter->filename);
      if (refusal != files->refusals.end()) return refusal->second;
    }
    for (const StoredFile& file : files->files) {
      // A request without a filter gets an empty one, which matches every kept file.
      if (matches(request->filter.value_or(wire::store_v1::FileInfoFilter{}), file)) {
        response.file_infos.push_back(file.info);
      }
    }
    return FakeAnswer::message(wire::store_v1::encode(response));
  });
  store.set_handler(FakeStore::kStreamUploadedFile, [files = files_](const ReceivedCall& call) {
    if (call.messages.size() != 1) return bad_request("one upload message expected");
    absl::StatusOr<wire::store_v1::StreamUploadedFileRequest> request =
        wire::store_v1::decode_stream_uploaded_file_request(call.messages[0]);
    if (!request.ok()) return bad_request(std::string(request.status().message()));
    if (!request->file_info) return bad_request("file_info missing");
    std::lock_guard lock(files->mutex);
    StoredFile file{.info = *request->file_info, .contents = request->chunk};
    // Files are never removed and the lock is held, so size plus one gives each upload a fresh
    // number: "file-1", then "file-2".
    file.info.id = "file-" + std::to_string(files->files.size() + 1);
    file.info.created_at = wire::store_v1::Timestamp{.seconds = 1700000000, .nanos = 0};
    // Kept after the identifier and time are set, so later queries return the same record as this
    // upload's answer.
    files->files.push_back(file);
    return FakeAnswer::message(
        wire::store_v1::encode(wire::store_v1::StreamUploadedFileResponse{.file_info = file.info}));
  });
}

// Refusing the same name again replaces the earlier answer. Uploads under that name are still
// accepted.
void StoredFiles::refuse(const std::string& filename, FakeAnswer answer) {
  std::lock_guard lock(files_->mutex);
  files_->refusals.insert_or_assign(filename, std::move(answer));
}

// Returns a copy made under the lock, so the caller can read it while further uploads extend the
// original.
std::vector<StoredFile> StoredFiles::files() const {
  std::lock_guard lock(files_->mutex);
  return files_->files;
}

}  // namespace varnok::testing
