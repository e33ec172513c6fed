// Parsing LAMBDA_STATE_SNAPSHOTS.
#include "lambda_server/state_snapshots.h"

#include "lambda_server/switch_setting.h"

namespace varnok::lambda_server {
namespace {

// Both functions below pass this name and the same meanings, so text handed in and text from the
// environment are described alike. No default is passed: read_switch settles the unset case.
constexpr std::string_view kVariable = "LAMBDA_STATE_SNAPSHOTS";
constexpr SwitchMeaning kMeaning{.on = "states are restored from an image of the environment",
                                 .off = "every call builds its state"};

}  // namespace

absl::StatusOr<bool> parse_state_snapshots(std::string_view text) {
  return parse_switch(kVariable, text, kMeaning);
}

absl::StatusOr<bool> read_state_snapshots() { return read_switch(kVariable, kMeaning); }

}  // namespace varnok::lambda_server
