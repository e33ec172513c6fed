// How a program ends when CLI11 stops its command line early: --help and --version print to
// standard output and exit 0; a usage error is worded and given an exit status as the program
// documents. The service and the tools all parse through here.
#pragma once

#include <CLI/CLI.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace varnok::settings {

// The exit status and what to print, for a program that ends without running.
struct CommandLineEnd {
  int exit_status = 0;
  std::string out;  // for standard output
  std::string err;  // for standard error
};

// How a program words a usage error.
enum class UsageText {
  kCli11,            // CLI11's own text: the error, then "Run with --help for more information."
  kProgramAndError,  // "PROGRAM: the error"
  kErrorAndHelp,     // "error: the error", a blank line, then the help text
};

struct UsageErrors {
  UsageText text = UsageText::kCli11;
  // Nothing: CLI11's exit code for the error.
  std::optional<int> exit_status;
};

// Parses `argc`/`argv` (CLI11 names an unnamed app after argv[0]). Nothing when the program
// goes on; otherwise how it ends.
std::optional<CommandLineEnd> parse_command_line(CLI::App& app, int argc, const char* const* argv,
                                                 const UsageErrors& usage);
// The same for arguments without the program name.
std::optional<CommandLineEnd> parse_command_line(CLI::App& app,
                                                 std::span<const std::string_view> args,
                                                 const UsageErrors& usage);

// A usage error that the program finds itself, worded as CLI11's are.
CommandLineEnd usage_error(const CLI::App& app, std::string_view message, const UsageErrors& usage);

// Prints `end` to standard output and standard error; returns its exit status.
int finish(const CommandLineEnd& end);

}  // namespace varnok::settings
