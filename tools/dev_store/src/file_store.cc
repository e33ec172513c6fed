// Files kept by the development Store: index, crash-safe writes and the records on disk.
#include "varnok/dev_store/file_store.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>

#include "varnok/logging/log.h"

namespace varnok::dev_store {
namespace fs = std::filesystem;

namespace {

// Stores uploads as pairs on disk, a contents file and a JSON record, and answers look-ups from a
// list in memory. An upload writes to a temp file while hashing it; commit() syncs that file and
// hands it to FileStore::add(), which renames the contents into place, writes the record and only
// then extends the list. On start, load() rebuilds the list from the records and clears what
// unfinished uploads left. The mutex guards only the list, so disk work runs outside it.
constexpr std::string_view kLogTarget = "varnok_dev_store::file_store";
constexpr std::string_view kRecordSuffix = ".json";

absl::Status errno_status(std::string_view what, const fs::path& path, int error) {
  return absl::InternalError(std::string(what) + " " + path.string() + ": " + std::strerror(error));
}

// write() may take only part of the data, so the loop drops what was written and goes on with the
// rest; a call interrupted by a signal is repeated. On failure the file may hold part of `data`.
absl::Status write_all(int fd, std::string_view data, const fs::path& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_status("Failed to write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return absl::OkStatus();
}

// A rename is durable only once the directory holding the new name is synced.
absl::Status sync_directory(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno_status("Failed to open directory", dir, errno);
  int rc = ::fsync(fd);
  // Saved at once, since close() may change errno.
  int error = errno;
  ::close(fd);
  if (rc != 0) return errno_status("Failed to sync directory", dir, error);
  return absl::OkStatus();
}

absl::Status rename_durably(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return errno_status("Failed to rename", from, errno);
  return sync_directory(to.parent_path());
}

// The contents are synced before the rename, so the target name never leads to a half-written file
// after a crash. On failure the temp file is removed; if only the directory sync failed, the temp
// name is already gone and the target stays.
absl::Status write_file_durably(const fs::path& temp, const fs::path& target,
                                std::string_view contents) {
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errno_status("Failed to create", temp, errno);
  absl::Status status = write_all(fd, contents, temp);
  if (status.ok() && ::fsync(fd) != 0) status = errno_status("Failed to sync", temp, errno);
  ::close(fd);
  if (status.ok()) status = rename_durably(temp, target);
  if (!status.ok()) ::unlink(temp.c_str());
  return status;
}

std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (char c : bytes) {
    unsigned char byte = static_cast<unsigned char>(c);
    // High half first: 0xAF gives "af".
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 0x0f]);
  }
  return hex;
}

// Accepts both letter cases and refuses an odd length or any other character. "4f" gives 4 * 16 +
// 15 = 79.
std::optional<std::string> from_hex(std::string_view hex) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int high = digit(hex[i]);
    int low = digit(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<char>(high * 16 + low));
  }
  return bytes;
}

// Identifiers name files, so a record may only carry the form that random_file_id makes.
bool is_valid_id(std::string_view id) {
  // 32 hex digits and 4 dashes. Letters must be lower case, as to_hex() writes them, and neither
  // '/' nor '.' can pass.
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    char c = id[i];
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The member names and types must stay in step with decode_record(), which refuses a record that
// lacks one.
std::string encode_record(const StoredFile& file) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.StartObject();
  writer.Key("id");
  writer.String(file.id.data(), static_cast<rapidjson::SizeType>(file.id.size()));
  writer.Key("filename");
  writer.String(file.filename.data(), static_cast<rapidjson::SizeType>(file.filename.size()));
  writer.Key("size");
  writer.Uint(file.size);
  writer.Key("md5");
  // Raw digest bytes need not be valid UTF-8, so the record holds 32 hex digits instead.
  std::string md5_hex = to_hex(file.md5);
  writer.String(md5_hex.data(), static_cast<rapidjson::SizeType>(md5_hex.size()));
  writer.Key("created_seconds");
  writer.Int64(file.created_seconds);
  writer.Key("created_nanos");
  writer.Int(file.created_nanos);
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

// Members it does not know are ignored; a missing, mistyped or malformed one makes the whole
// record a data loss error.
absl::StatusOr<StoredFile> decode_record(std::string_view text) {
  rapidjson::Document doc;
  doc.Parse(text.data(), text.size());
  if (doc.HasParseError() || !doc.IsObject()) return absl::DataLossError("not a JSON object");
  auto string_member = [&](const char* name) -> std::optional<std::string> {
    auto it = doc.FindMember(name);
    if (it == doc.MemberEnd() || !it->value.IsString()) return std::nullopt;
    return std::string(it->value.GetString(), it->value.GetStringLength());
  };
  std::optional<std::string> id = string_member("id");
  std::optional<std::string> filename = string_member("filename");
  std::optional<std::string> md5_hex = string_member("md5");
  auto size = doc.FindMember("size");
  auto seconds = doc.FindMember("created_seconds");
  auto nanos = doc.FindMember("created_nanos");
  // Each type is tested before its getter is called, because RapidJSON's getters require the
  // matching type.
  if (!id || !filename || !md5_hex || size == doc.MemberEnd() || !size->value.IsUint() ||
      seconds == doc.MemberEnd() || !seconds->value.IsInt64() || nanos == doc.MemberEnd() ||
      !nanos->value.IsInt()) {
    return absl::DataLossError("missing or mistyped member");
  }
  StoredFile file;
  file.id = *id;
  file.filename = *filename;
  file.size = size->value.GetUint();
  file.created_seconds = seconds->value.GetInt64();
  file.created_nanos = nanos->value.GetInt();
  // Checked here because load() builds a path from the identifier.
  if (!is_valid_id(file.id)) return absl::DataLossError("malformed id");
  std::optional<std::string> md5 = from_hex(*md5_hex);
  if (!md5 || md5->size() != 16) return absl::DataLossError("malformed md5");
  file.md5 = *std::move(md5);
  return file;
}

absl::StatusOr<std::string> read_small_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return errno_status("Failed to open", path, errno);
  std::ostringstream out;
  // An empty file sets the fail bit of `out` only, so it comes back as an empty string, which
  // decode_record() then refuses.
  out << in.rdbuf();
  if (in.bad()) return errno_status("Failed to read", path, errno);
  return std::move(out).str();
}

}  // namespace

// A running digest fed with the chunks as they are written, so commit() need not read the file
// again. finish() ends the computation and may be called once.
struct Upload::Md5 {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Md5() { EVP_DigestInit_ex(ctx, EVP_md5(), nullptr); }
  ~Md5() { EVP_MD_CTX_free(ctx); }
  void update(std::string_view data) { EVP_DigestUpdate(ctx, data.data(), data.size()); }
  std::string finish() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx, digest, &length);
    return std::string(reinterpret_cast<const char*>(digest), length);
  }
};

// All conditions that are set must hold together. The digest is compared as 16 raw bytes, not as
// hex, and a filename set to an empty string matches only files with an empty name.
bool matches(const FileQuery& query, const StoredFile& file) {
  if (query.filename && *query.filename != file.filename) return false;
  if (query.md5 && *query.md5 != file.md5) return false;
  if (query.length && *query.length != file.size) return false;
  if (!query.ids.empty() &&
      std::find(query.ids.begin(), query.ids.end(), file.id) == query.ids.end()) {
    return false;
  }
  return true;
}

std::string random_file_id() {
  std::random_device device;
  std::string bytes(16, '\0');
  for (char& byte : bytes) byte = static_cast<char>(device() & 0xff);
  // The upper half of byte 6 becomes 4, so 0xAB turns into 0x4B and the third group starts with
  // '4'.
  bytes[6] = static_cast<char>((bytes[6] & 0x0f) | 0x40);  // version 4
  // The top two bits of byte 8 become 10, so 0xFF turns into 0xBF and the fourth group starts with
  // 8, 9, a or b.
  bytes[8] = static_cast<char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  std::string hex = to_hex(bytes);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

// ---------------------------------------------------------------------------------------------
// Upload

Upload::Upload(FileStore& store, std::string id, fs::path temp_path, int fd)
    : store_(store),
      id_(std::move(id)),
      temp_path_(std::move(temp_path)),
      fd_(fd),
      md5_(std::make_unique<Md5>()) {}

Upload::~Upload() { discard(); }

// May be called repeatedly: the descriptor and the path are reset once dealt with, so the
// destructor does nothing more after commit() has cleaned up.
void Upload::discard() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!temp_path_.empty()) {
    ::unlink(temp_path_.c_str());
    temp_path_.clear();
  }
}

absl::Status Upload::append(std::string_view chunk) {
  if (fd_ < 0 || failed_) return absl::FailedPreconditionError("Upload is no longer open");
  absl::Status status = write_all(fd_, chunk, temp_path_);
  if (!status.ok()) {
    // Part of the chunk may already be in the file, while the digest and size leave it out. The
    // upload therefore refuses further appends and a commit.
    failed_ = true;
    return status;
  }
  md5_->update(chunk);
  size_ += chunk.size();
  return absl::OkStatus();
}

absl::StatusOr<StoredFile> Upload::commit(std::string filename) {
  if (fd_ < 0 || failed_) return absl::FailedPreconditionError("Upload is no longer open");
  // 4294967295 bytes still fit; one more is refused, as the cast below would wrap to 0.
  if (size_ > UINT32_MAX) {
    discard();
    return absl::OutOfRangeError("File of " + std::to_string(size_) +
                                 " bytes exceeds the 32-bit size of a file record");
  }
  // The bytes must be on disk before add() renames the file, or a crash could leave the final name
  // on incomplete contents.
  if (::fsync(fd_) != 0) {
    // Built before discard(), which clears the path and may change errno.
    absl::Status status = errno_status("Failed to sync", temp_path_, errno);
    discard();
    return status;
  }
  ::close(fd_);
  // Marks the upload as spent: a later append() or commit() is refused, and discard() does not
  // close the descriptor again.
  fd_ = -1;

  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now);
  StoredFile file;
  file.id = id_;
  file.filename = std::move(filename);
  file.size = static_cast<uint32_t>(size_);
  file.md5 = md5_->finish();
  file.created_seconds = seconds.count();
  // What remains after whole seconds: 12.345 s is stored as 12 and 345000000, which stays below a
  // billion and fits 32 bits.
  file.created_nanos = static_cast<int32_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now - seconds).count());

  absl::Status status = store_.add(file, temp_path_);
  discard();  // the temp file is gone after a successful add; after a failure it must go
  if (!status.ok()) return status;
  return file;
}

// ---------------------------------------------------------------------------------------------
// FileStore

FileStore::FileStore(fs::path data_dir) : data_dir_(std::move(data_dir)) {}

absl::StatusOr<std::unique_ptr<FileStore>> FileStore::open(const fs::path& data_dir) {
  std::error_code ec;
  if (!fs::is_directory(data_dir, ec)) {
    return absl::NotFoundError("Data directory does not exist: " + data_dir.string());
  }
  // The constructor is private, so std::make_unique cannot reach it.
  std::unique_ptr<FileStore> store(new FileStore(data_dir));
  // The index is complete before the caller gets the store; on failure the store is destroyed
  // here.
  absl::Status status = store->load();
  if (!status.ok()) return status;
  return store;
}

absl::Status FileStore::load() {
  std::error_code ec;
  for (const fs::path& dir : {files_dir(), records_dir(), temp_dir()}) {
    // A directory that already exists is no error.
    fs::create_directories(dir, ec);
    if (ec) {
      return absl::InternalError("Failed to create directory " + dir.string() + ": " +
                                 ec.message());
    }
  }
  // Whatever sits in tmp/ belongs to an upload that never finished.
  for (const auto& entry : fs::directory_iterator(temp_dir(), ec)) {
    fs::remove(entry.path(), ec);
  }

  std::vector<StoredFile> files;
  for (const auto& entry : fs::directory_iterator(records_dir(), ec)) {
    const fs::path& path = entry.path();
    if (path.extension() != kRecordSuffix) continue;
    absl::StatusOr<std::string> text = read_small_file(path);
    absl::StatusOr<StoredFile> file =
        text.ok() ? decode_record(*text) : absl::StatusOr<StoredFile>(text.status());
    // A bad record does not stop the start. It stays on disk, but its identifier is not listed, so
    // the sweep further down removes contents of that name.
    if (!file.ok()) {
      log::emit(log::Level::kWarn, kLogTarget, "Skipping unreadable file record",
                {{"path", path.string()}, {"e", std::string(file.status().message())}});
      continue;
    }
    // Separate from `ec`, which must keep the listing's own error for the check after the loop.
    std::error_code size_ec;
    uintmax_t content_size = fs::file_size(files_dir() / file->id, size_ec);
    // The size check catches truncated contents without hashing them again. Requiring the record's
    // file name to match its identifier keeps a copied record from listing one file twice.
    if (size_ec || content_size != file->size || path.stem() != file->id) {
      log::emit(log::Level::kWarn, kLogTarget, "Skipping file record without matching contents",
                {{"path", path.string()}});
      continue;
    }
    files.push_back(*std::move(file));
  }
  // Has to come before the sweep: with the records unlisted, `files` would be empty and all
  // contents would be deleted.
  if (ec) {
    return absl::InternalError("Failed to list " + records_dir().string() + ": " + ec.message());
  }

  // Contents are renamed into place before their record; a crash in between leaves contents
  // that no record names.
  for (const auto& entry : fs::directory_iterator(files_dir(), ec)) {
    std::string name = entry.path().filename().string();
    bool named = std::any_of(files.begin(), files.end(),
                             [&](const StoredFile& file) { return file.id == name; });
    if (!named) fs::remove(entry.path(), ec);
  }

  // Directory listings have no fixed order, so the creation time restores the order of storing,
  // and the identifier settles equal times.
  std::sort(files.begin(), files.end(), [](const StoredFile& a, const StoredFile& b) {
    return std::tie(a.created_seconds, a.created_nanos, a.id) <
           std::tie(b.created_seconds, b.created_nanos, b.id);
  });
  std::lock_guard lock(mutex_);
  files_ = std::move(files);
  return absl::OkStatus();
}

// Returns copies, which stay valid after the lock is released and the list grows.
std::vector<StoredFile> FileStore::find(const FileQuery& query) const {
  std::lock_guard lock(mutex_);
  std::vector<StoredFile> found;
  for (const StoredFile& file : files_) {
    if (matches(query, file)) found.push_back(file);
  }
  return found;
}

size_t FileStore::file_count() const {
  std::lock_guard lock(mutex_);
  return files_.size();
}

absl::StatusOr<std::unique_ptr<Upload>> FileStore::begin_upload() {
  std::string id = random_file_id();
  fs::path temp_path = temp_dir() / (id + ".content");
  // O_EXCL makes an identifier already in use here an error instead of overwriting another
  // upload's file.
  int fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return errno_status("Failed to create", temp_path, errno);
  // The upload keeps a reference to this store, so the store must outlive it.
  return std::unique_ptr<Upload>(new Upload(*this, std::move(id), std::move(temp_path), fd));
}

absl::Status FileStore::add(const StoredFile& file, const fs::path& content_temp) {
  // Contents first, record last: a file becomes part of the store only when its record lands.
  absl::Status status = rename_durably(content_temp, files_dir() / file.id);
  if (!status.ok()) return status;
  status = write_file_durably(temp_dir() / (file.id + ".record"),
                              records_dir() / (file.id + std::string(kRecordSuffix)),
                              encode_record(file));
  // Without a record the contents must not stay. If the record was renamed and only its sync
  // failed, load() later skips it because its contents are missing.
  if (!status.ok()) {
    ::unlink((files_dir() / file.id).c_str());
    return status;
  }
  // Taken only now, so look-ups never wait for the disk; files appear in the order in which their
  // adds reach this point.
  std::lock_guard lock(mutex_);
  files_.push_back(file);
  return absl::OkStatus();
}

}  // namespace varnok::dev_store
