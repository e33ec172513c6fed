// Making and removing a test's temporary directory.
#include "varnok/testing/temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <system_error>

namespace varnok::testing {

TempDir::TempDir() {
  // mkdtemp replaces the X characters in place, so it needs a writable string, and `pattern` then
  // holds the real name.
  std::string pattern = (std::filesystem::temp_directory_path() / "varnok-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "cannot make a temporary directory";
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload reports failure without throwing from the destructor.
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(const std::string& name, const std::string& contents) const {
  std::string file = path_ + "/" + name;
  // The temporary stream closes when the statement ends, so the contents are written out before
  // the path is returned.
  std::ofstream(file, std::ios::binary) << contents;
  return file;
}

}  // namespace varnok::testing
