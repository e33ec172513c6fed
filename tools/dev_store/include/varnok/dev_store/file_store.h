// Files kept by the development Store: an in-memory index over a data directory
// whose every visible file and record was written completely (temp file, fsync, rename).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace varnok::dev_store {

struct StoredFile {
  std::string id;
  std::string filename;
  uint32_t size = 0;
  std::string md5;  // 16 raw bytes
  int64_t created_seconds = 0;
  int32_t created_nanos = 0;
};

// The conditions of a file look-up; an unset field (or empty `ids`) restricts nothing.
struct FileQuery {
  std::optional<std::string> filename;
  std::optional<std::string> md5;
  std::optional<uint32_t> length;
  std::vector<std::string> ids;
};

bool matches(const FileQuery& query, const StoredFile& file);

class FileStore;

// One file being received. Its bytes go to a temp file that nobody else sees; they become
// a stored file only through commit(). Destroying an uncommitted upload deletes the temp file.
class Upload {
 public:
  Upload(const Upload&) = delete;
  Upload& operator=(const Upload&) = delete;
  ~Upload();

  absl::Status append(std::string_view chunk);
  uint64_t size() const { return size_; }
  // Makes the received bytes a stored file named `filename`; the upload is spent afterwards.
  absl::StatusOr<StoredFile> commit(std::string filename);

 private:
  friend class FileStore;
  Upload(FileStore& store, std::string id, std::filesystem::path temp_path, int fd);
  void discard();

  FileStore& store_;
  std::string id_;
  std::filesystem::path temp_path_;
  int fd_;
  uint64_t size_ = 0;
  struct Md5;
  std::unique_ptr<Md5> md5_;
  bool failed_ = false;
};

class FileStore {
 public:
  // Loads the index from `data_dir` (which must exist); creates its sub-folders, removes
  // temp files and contents without a record left behind by an interrupted upload.
  static absl::StatusOr<std::unique_ptr<FileStore>> open(const std::filesystem::path& data_dir);

  // Matching files in the order they were stored.
  std::vector<StoredFile> find(const FileQuery& query) const;
  absl::StatusOr<std::unique_ptr<Upload>> begin_upload();
  size_t file_count() const;

 private:
  friend class Upload;
  explicit FileStore(std::filesystem::path data_dir);
  absl::Status load();
  absl::Status add(const StoredFile& file, const std::filesystem::path& content_temp);

  std::filesystem::path files_dir() const { return data_dir_ / "files"; }
  std::filesystem::path records_dir() const { return data_dir_ / "records"; }
  std::filesystem::path temp_dir() const { return data_dir_ / "tmp"; }

  const std::filesystem::path data_dir_;
  mutable std::mutex mutex_;
  std::vector<StoredFile> files_;  // guarded by mutex_, in the order stored
};

// Random identifier in the 8-4-4-4-12 hex form of a version-4 UUID.
std::string random_file_id();

}  // namespace varnok::dev_store
