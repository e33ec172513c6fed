// The command line of varnok-lambda-server: three flags plus --help and --version.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace varnok::lambda_server {

inline constexpr std::string_view kProgramName = "varnok-lambda-server";
inline constexpr std::string_view kVersion = "2.2.7";

struct AppOpts {
  bool debug = false;
  bool systemd = false;
  bool trace = false;

  friend bool operator==(const AppOpts&, const AppOpts&) = default;
};

// Either the options to run with, or how the process ends right away
// (--help, --version, usage errors) with what it prints.
struct ParsedCommandLine {
  std::optional<AppOpts> opts;
  int exit_code = 0;
  std::string out;  // for standard output
  std::string err;  // for standard error
};

// `args` excludes the program name.
ParsedCommandLine parse_app_opts(std::span<const std::string_view> args);

}  // namespace varnok::lambda_server
