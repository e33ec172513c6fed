// A fake Store that keeps the files uploaded to it and answers queries by its filter, so
// that tests can watch deduplication work across calls.
#pragma once

#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "varnok/testing/fake_store.h"
#include "varnok/wire/store_v1.h"

namespace varnok::wire::store_v1 {
// A record as the failure messages of the tests show it.
void PrintTo(const FileInfo& info, std::ostream* out);
}  // namespace varnok::wire::store_v1

namespace varnok::testing {

struct StoredFile {
  wire::store_v1::FileInfo info;
  std::string contents;
};

// Installs FindFileInfos and StreamUploadedFile handlers on `store`: a query lists every
// kept file that matches each condition set in its filter (name, MD5 digest of the
// contents, length, ids); an upload of one message keeps the file under the identifier
// "file-<n>" (n counting from 1) and answers its record. The handlers share the kept files
// with this object, which may go before the store.
class StoredFiles {
 public:
  explicit StoredFiles(varnok::testing::FakeStore& store);

  std::vector<StoredFile> files() const;
  // From now on, a query for `filename` is answered with `answer` instead.
  void refuse(const std::string& filename, varnok::testing::FakeAnswer answer);

  struct Files;

 private:
  std::shared_ptr<Files> files_;
};

}  // namespace varnok::testing
