// Process-wide structured logger: level- and target-filtered records written
// to standard error as one line each.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace varnok::log {

// Ordered from most to least severe, so `level <= max_level` admits a record.
enum class Level { kError = 1, kWarn, kInfo, kDebug, kTrace };

// The most verbose level admitted under the --debug and --trace flags that every program
// offers: trace wins over debug, info without either.
struct VerbosityFlags {
  bool debug = false;
  bool trace = false;
};
Level max_level_for(VerbosityFlags flags);

struct Field {
  std::string_view key;
  std::string value;
};

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
};

struct Options {
  Level max_level = Level::kInfo;
  // Only records whose target begins with this prefix, or with one of the further prefixes,
  // are written; each program names its own, and the empty default admits every target.
  std::string target_prefix;
  std::vector<std::string> further_target_prefixes;
  bool timestamps = true;  // false under systemd, which stamps lines itself
  bool color = false;
};

using LineWriter = std::function<void(std::string_view line)>;

// One line (with its trailing newline) as the logger writes it.
std::string format_line(const Record& record, const Options& options,
                        std::chrono::system_clock::time_point now);

// RFC 3339 UTC with whole seconds and the "Z" suffix.
std::string format_timestamp(std::chrono::system_clock::time_point now);

// Installs the process-wide logger once, before other threads log. Lines go
// to `writer` when given (tests), else to standard error. A second call
// replaces the first; it must not race with logging.
void install(Options options, LineWriter writer = {});

bool enabled(Level level, std::string_view target);

// Writes one record if the installed filter admits it; before `install`
// every record is dropped.
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});

std::string_view level_name(Level level);

}  // namespace varnok::log
