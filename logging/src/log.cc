// Line format, filter and the process-wide sink of the logger.
#include "varnok/logging/log.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <memory>
#include <vector>

namespace varnok::log {
namespace {

// Formats log records as text and hands them to one process-wide sink. install publishes a Logger
// through an atomic pointer; emit loads that pointer, drops the record if enabled refuses it, and
// otherwise passes the result of format_line to the writer or to standard error. A published
// Logger is only read, so emit takes no lock.
struct Logger {
  Options options;
  LineWriter writer;
};

// Set once at start-up; the old logger is kept alive so that a late reader
// never sees freed memory.
std::atomic<Logger*> installed_logger{nullptr};

std::vector<std::unique_ptr<Logger>>& retired_loggers() {
  static std::vector<std::unique_ptr<Logger>> loggers;
  return loggers;
}

std::string_view level_color(Level level) {
  switch (level) {
    case Level::kError:
      return "\x1b[31m";
    case Level::kWarn:
      return "\x1b[33m";
    case Level::kInfo:
      return "\x1b[32m";
    case Level::kDebug:
      return "\x1b[34m";
    case Level::kTrace:
      return "\x1b[36m";
  }
  return "";
}

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

// Indents what follows a line break, so "a\nb" becomes "a\n    b" and a continuation cannot be
// mistaken for a new record.
void append_message(std::string& line, std::string_view message) {
  for (char c : message) {
    line.push_back(c);
    if (c == '\n') line.append("    ");
  }
}

void write_stderr(std::string_view line) {
  // One write call per record keeps lines whole between threads.
  const char* data = line.data();
  size_t left = line.size();
  // write may accept only part of the data: if 60 of 100 bytes go out, the next pass sends the
  // remaining 40.
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, data, left);
    // Stopping on zero as well as on an error keeps the loop from spinning without progress; the
    // rest of the line is dropped.
    if (n <= 0) return;
    data += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

Level max_level_for(VerbosityFlags flags) {
  if (flags.trace) return Level::kTrace;
  return flags.debug ? Level::kDebug : Level::kInfo;
}

// Each name is padded to five characters so that targets line up.
std::string_view level_name(Level level) {
  switch (level) {
    case Level::kError:
      return "ERROR";
    case Level::kWarn:
      return "WARN ";
    case Level::kInfo:
      return "INFO ";
    case Level::kDebug:
      return "DEBUG";
    case Level::kTrace:
      return "TRACE";
  }
  return "?????";
}

std::string format_timestamp(std::chrono::system_clock::time_point now) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  // The reentrant variant fills a local tm, since several threads may format at once.
  gmtime_r(&seconds, &utc);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buffer;
}

// Without color a record reads `[2024-05-01T12:00:00Z INFO  a::b] hello e=x`.
std::string format_line(const Record& record, const Options& options,
                        std::chrono::system_clock::time_point now) {
  std::string line;
  line.reserve(64 + record.message.size());
  if (options.color) line.append(kDim);
  line.push_back('[');
  if (options.color) line.append(kReset);
  if (options.timestamps) {
    line.append(format_timestamp(now));
    line.push_back(' ');
  }
  if (options.color) line.append(level_color(record.level));
  line.append(level_name(record.level));
  if (options.color) line.append(kReset);
  line.push_back(' ');
  line.append(record.target);
  if (options.color) line.append(kDim);
  line.push_back(']');
  if (options.color) line.append(kReset);
  line.push_back(' ');
  append_message(line, record.message);
  for (const Field& field : record.fields) {
    line.push_back(' ');
    line.append(field.key);
    line.push_back('=');
    line.append(field.value);
  }
  line.push_back('\n');
  return line;
}

void install(Options options, LineWriter writer) {
  auto logger = std::make_unique<Logger>(Logger{std::move(options), std::move(writer)});
  installed_logger.store(logger.get(), std::memory_order_release);
  // Moving the unique_ptr or growing the vector leaves the Logger at its address, so the published
  // pointer stays valid.
  retired_loggers().push_back(std::move(logger));
}

bool enabled(Level level, std::string_view target) {
  const Logger* logger = installed_logger.load(std::memory_order_acquire);
  if (logger == nullptr || level > logger->options.max_level) return false;
  if (target.starts_with(logger->options.target_prefix)) return true;
  const std::vector<std::string>& further = logger->options.further_target_prefixes;
  return std::any_of(further.begin(), further.end(),
                     [&](const std::string& prefix) { return target.starts_with(prefix); });
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
  if (!enabled(level, target)) return;
  // Needs no null check: enabled has just seen a logger, and the pointer never returns to null.
  const Logger* logger = installed_logger.load(std::memory_order_acquire);
  Record record{level, target, message, std::span<const Field>(fields.begin(), fields.size())};
  std::string line = format_line(record, logger->options, std::chrono::system_clock::now());
  if (logger->writer) {
    // The writer runs on the logging thread without a lock, and its view ends with this call.
    logger->writer(line);
  } else {
    write_stderr(line);
  }
}

}  // namespace varnok::log
