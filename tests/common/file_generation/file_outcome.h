// Catches the one callback of a file generation and lets the test wait for it.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <thread>

#include "absl/status/statusor.h"
#include "varnok/store_client/store_client.h"
#include "varnok/wire/store_v1.h"

namespace varnok::wire::store_v1 {
void PrintTo(const FileInfo& info, std::ostream* out);
}  // namespace varnok::wire::store_v1

namespace varnok::file_generation::testing {

class FileOutcome {
 public:
  FileOutcome();

  // The callback to hand to a generation; it records its result and how often it ran.
  store::Callback<wire::store_v1::FileInfo> callback();

  // The result, once the callback has run; nullopt after a 10-second wait without it.
  std::optional<absl::StatusOr<wire::store_v1::FileInfo>> wait() const;
  int runs() const;
  std::thread::id thread() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace varnok::file_generation::testing
