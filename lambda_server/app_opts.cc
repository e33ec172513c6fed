// Parses the command line with CLI11 and turns its outcomes into exit codes and texts.
#include "lambda_server/app_opts.h"

#include <CLI/CLI.hpp>
#include <array>
#include <vector>

#include "varnok/settings/command_line.h"

namespace varnok::lambda_server {
namespace {

// Shared by the checks here and by parse_command_line, so that both report usage errors in one
// form with one status.
constexpr settings::UsageErrors kUsageErrors = {.text = settings::UsageText::kErrorAndHelp,
                                                .exit_status = 1};

// Leaves `opts` empty, which tells run_app to print the texts and exit with this code instead of
// starting.
ParsedCommandLine ended(settings::CommandLineEnd end) {
  ParsedCommandLine result;
  result.exit_code = end.exit_status;
  result.out = std::move(end.out);
  result.err = std::move(end.err);
  return result;
}

ParsedCommandLine usage_error(const CLI::App& app, std::string_view message) {
  return ended(settings::usage_error(app, message, kUsageErrors));
}

// Our flags take no value; CLI11 would accept "--debug=true".
std::optional<std::string> flag_with_value(std::span<const std::string_view> args) {
  static constexpr std::array<std::string_view, 5> kFlags = {"--debug", "--trace", "--systemd",
                                                             "--help", "--version"};
  for (std::string_view arg : args) {
    // What follows "--" is positional, so "--debug=true" there is not a flag with a value.
    if (arg == "--") return std::nullopt;
    size_t equals = arg.find('=');
    if (!arg.starts_with("--") || equals == std::string_view::npos) continue;
    std::string_view name = arg.substr(0, equals);
    for (std::string_view flag : kFlags) {
      // The whole name must match: "--debug=true" is reported with the value 'true', while an
      // unknown "--debugger=1" is left to the parser.
      if (name == flag) {
        return "unexpected value '" + std::string(arg.substr(equals + 1)) + "' for '" +
               std::string(name) + "' found; no more were expected";
      }
    }
  }
  return std::nullopt;
}

}  // namespace

ParsedCommandLine parse_app_opts(std::span<const std::string_view> args) {
  CLI::App app{"", std::string(kProgramName)};
  AppOpts opts;
  struct Flag {
    const char* names;
    const char* long_name;
    bool* value;
  };
  // CLI11 writes through these pointers while parsing, so `opts` must stay in place until then.
  // The long name is for messages, whichever spelling was typed.
  const std::array<Flag, 3> flags = {{{"-d,--debug", "--debug", &opts.debug},
                                      {"-t,--trace", "--trace", &opts.trace},
                                      {"-s,--systemd", "--systemd", &opts.systemd}}};
  std::vector<CLI::Option*> options;
  for (const Flag& flag : flags) {
    // Kept in the order of `flags`, because the repeat check below pairs the two by index.
    options.push_back(app.add_flag(flag.names, *flag.value));
  }
  app.set_version_flag("-V,--version", std::string(kProgramName) + " " + std::string(kVersion));

  // Runs before the parser, so "--help --debug=true" is a usage error and shows no plain help.
  if (std::optional<std::string> message = flag_with_value(args)) {
    return usage_error(app, *message);
  }

  if (std::optional<settings::CommandLineEnd> end =
          settings::parse_command_line(app, args, kUsageErrors)) {
    return ended(*std::move(end));
  }

  for (size_t i = 0; i < flags.size(); ++i) {
    // Both spellings count towards one option: "-d --debug" gives 2 and is refused.
    if (options[i]->count() > 1) {
      return usage_error(app, "the argument '" + std::string(flags[i].long_name) +
                                  "' cannot be used multiple times");
    }
  }
  ParsedCommandLine result;
  // Copied only now, after parsing has filled it; a set `opts` is what lets run_app go on.
  result.opts = opts;
  return result;
}

}  // namespace varnok::lambda_server
