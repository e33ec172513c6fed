// CLI11's early outcomes turned into exit statuses and texts, one way for every program.
#include "varnok/settings/command_line.h"

#include <iostream>
#include <sstream>
#include <vector>

namespace varnok::settings {
namespace {

// Help and version as CLI11 prints them; a usage error worded as `usage` says.
CommandLineEnd end_for(const CLI::App& app, const CLI::Error& error, const UsageErrors& usage) {
  std::ostringstream out;
  std::ostringstream cli11_err;
  // CLI11 writes into local streams here, so nothing reaches the terminal until finish() prints
  // the returned texts.
  const int cli11_status = app.exit(error, out, cli11_err);
  CommandLineEnd end;
  // Help and version requests are thrown as errors too, with status 0. Returning before the
  // override keeps `--help` at exit 0 even when usage.exit_status is 2.
  if (cli11_status == 0) {
    end.out = out.str();
    return end;
  }
  end.exit_status = usage.exit_status.value_or(cli11_status);
  switch (usage.text) {
    case UsageText::kCli11:
      end.err = cli11_err.str();
      break;
    case UsageText::kProgramAndError:
      end.err = app.get_name() + ": " + error.what() + "\n";
      break;
    case UsageText::kErrorAndHelp:
      end.err = "error: " + std::string(error.what()) + "\n\n" + app.help();
      break;
  }
  return end;
}

// Catches just CLI::ParseError, the base of CLI11's help, version and usage outcomes; other
// exceptions, such as a mistake in the option setup, pass through to the caller.
template <class Parse>
std::optional<CommandLineEnd> parse_with(CLI::App& app, const UsageErrors& usage, Parse parse) {
  try {
    parse();
  } catch (const CLI::ParseError& error) {
    return end_for(app, error, usage);
  }
  return std::nullopt;
}

}  // namespace

std::optional<CommandLineEnd> parse_command_line(CLI::App& app, int argc, const char* const* argv,
                                                 const UsageErrors& usage) {
  return parse_with(app, usage, [&] { app.parse(argc, argv); });
}

std::optional<CommandLineEnd> parse_command_line(CLI::App& app,
                                                 std::span<const std::string_view> args,
                                                 const UsageErrors& usage) {
  // CLI11 consumes its argument vector from the back.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  // {"--port", "80"} arrives here as {"80", "--port"}, so popping from the back yields the
  // original order.
  return parse_with(app, usage, [&] { app.parse(reversed); });
}

CommandLineEnd usage_error(const CLI::App& app, std::string_view message,
                           const UsageErrors& usage) {
  // The error is built but not thrown. Its nonzero code sends end_for() down the usage-error
  // branch and is the exit status when `usage` sets none.
  return end_for(app, CLI::ParseError(std::string(message), CLI::ExitCodes::ArgumentMismatch),
                 usage);
}

// Does not end the process: the caller must pass the returned status on.
int finish(const CommandLineEnd& end) {
  std::cout << end.out << std::flush;
  std::cerr << end.err << std::flush;
  return end.exit_status;
}

}  // namespace varnok::settings
