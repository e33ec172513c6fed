// Lambdas of the development Store, read from ID.lua files.
#include "varnok/dev_store/lambda_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "varnok/text/utf8.h"

namespace varnok::dev_store {
namespace {

// The identifier as a log or error text can show it: control bytes escaped.
std::string printable(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (char c : text) {
    // Plain char may be signed, and a byte such as 0xc3 would then be negative. Unsigned, it
    // compares and shifts as 0 to 255.
    unsigned char byte = static_cast<unsigned char>(c);
    // Backslash and quote are escaped too, so an escape in the output cannot be confused with text
    // of the id. A newline (0x0a) becomes \x0a, while bytes from 0x80 up pass through, which keeps
    // UTF-8 letters readable.
    if (byte < 0x20 || byte == 0x7f || c == '\\' || c == '"') {
      out += "\\x";
      out.push_back(kDigits[byte >> 4]);
      out.push_back(kDigits[byte & 0x0f]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

// An accepted id is a single path component, so read_script stays with names directly inside its
// directory. The ".." test matches anywhere, so "a..b" is refused as well. A NUL byte would cut
// the path short at c_str().
absl::Status validate_lambda_id(std::string_view id) {
  if (id.empty()) return absl::InvalidArgumentError("Lambda id is empty");
  if (id.find('/') != std::string_view::npos || id.find("..") != std::string_view::npos ||
      id.find('\0') != std::string_view::npos) {
    return absl::InvalidArgumentError(
        "Lambda id \"" + printable(id) +
        "\" is refused: it must not contain '/', \"..\" or a NUL byte");
  }
  return absl::OkStatus();
}

absl::StatusOr<std::string> LambdaDirectory::read_script(std::string_view id) const {
  if (absl::Status status = validate_lambda_id(id); !status.ok()) return status;
  std::filesystem::path path = dir_ / (std::string(id) + ".lua");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Kept at once, because building the message below can overwrite errno.
    int error = errno;
    if (error == ENOENT || error == ENOTDIR) {
      return absl::NotFoundError("Lambda not found: " + printable(id) + " (no file " +
                                 path.string() + ")");
    }
    return absl::InternalError("Failed to open " + path.string() + ": " + std::strerror(error));
  }
  struct stat info;
  // Opening a directory read-only succeeds, so one named ID.lua is caught here. Testing the
  // descriptor rather than the path examines the very file that will be read.
  if (::fstat(fd, &info) == 0 && !S_ISREG(info.st_mode)) {
    ::close(fd);
    return absl::NotFoundError("Lambda not found: " + printable(id) + " (" + path.string() +
                               " is not a regular file)");
  }
  std::string script;
  char buffer[64 * 1024];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close(), which may set errno itself.
      int error = errno;
      ::close(fd);
      return absl::InternalError("Failed to read " + path.string() + ": " + std::strerror(error));
    }
    if (n == 0) break;
    script.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  // Checked on the whole script, since a multi-byte character can straddle two reads.
  if (!text::is_valid_utf8(script)) {
    return absl::FailedPreconditionError("Lambda file " + path.string() + " is not UTF-8 text");
  }
  return script;
}

}  // namespace varnok::dev_store
