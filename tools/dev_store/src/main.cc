// varnok-dev-store: a Store for development that serves lambdas from a directory of ID.lua
// files and keeps uploaded files under a data directory.
#include <CLI/CLI.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "varnok/dev_store/file_store.h"
#include "varnok/dev_store/lambda_directory.h"
#include "varnok/dev_store/store_service.h"
#include "varnok/logging/log.h"
#include "varnok/settings/command_line.h"

namespace {

// Starts the development Store and keeps it running in the foreground. The command line is parsed
// into Flags, logging is set up from them, and run then opens the file store, builds the service
// and starts the gRPC server. Logging has to be installed before run, which reports its progress
// and failures through it. The process exits with 1 when parsing or a start-up step fails, and
// with 0 once the server's wait returns.
constexpr std::string_view kLogTarget = "varnok_dev_store";

struct Flags {
  std::string lambdas_dir;
  std::string data_dir;
  std::string host = "127.0.0.1";
  int port = 3001;
  bool debug = false;
  bool trace = false;
};

// Returns the exit status 1, so a failing step of run can log and leave in one statement.
int fail(std::string_view message, varnok::log::Field field) {
  varnok::log::emit(varnok::log::Level::kError, kLogTarget, message, {std::move(field)});
  return 1;
}

// The order of the locals matters: they are destroyed in reverse, so the server shuts down first,
// while the service and the file store its calls use still exist.
int run(const Flags& flags) {
  namespace dev = varnok::dev_store;
  std::error_code ec;
  // With an error code this overload does not throw. It gives false for a missing path, a plain
  // file and a path that cannot be examined, so all three end here.
  if (!std::filesystem::is_directory(flags.lambdas_dir, ec)) {
    return fail("Lambdas directory does not exist", {"path", flags.lambdas_dir});
  }
  absl::StatusOr<std::unique_ptr<dev::FileStore>> files = dev::FileStore::open(flags.data_dir);
  if (!files.ok())
    return fail("Failed to open the data directory", {"e", std::string(files.status().message())});
  varnok::log::emit(varnok::log::Level::kInfo, kLogTarget, "Loaded file index",
                    {{"files", std::to_string((*files)->file_count())},
                     {"data", flags.data_dir},
                     {"lambdas", flags.lambdas_dir}});

  dev::StoreService service(dev::LambdaDirectory(flags.lambdas_dir), **files);
  absl::StatusOr<std::unique_ptr<dev::StoreServer>> server =
      dev::StoreServer::start(service, flags.host, flags.port);
  if (!server.ok())
    return fail("Failed to start the server", {"e", std::string(server.status().message())});
  // The port comes from the server, not the flags, so that --port 0 logs the port really chosen.
  varnok::log::emit(varnok::log::Level::kInfo, kLogTarget,
                    "Listening on " + flags.host + ":" + std::to_string((*server)->port()));
  (*server)->wait();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Flags flags;
  CLI::App app{"Development Store: lambdas from ID.lua files, uploaded files kept on disk",
               "varnok-dev-store"};
  app.add_option("--lambdas", flags.lambdas_dir, "Directory holding one ID.lua file per lambda")
      ->required();
  app.add_option("--data", flags.data_dir, "Existing directory where uploaded files are kept")
      ->required();
  app.add_option("--port", flags.port, "Port to listen on; 0 picks a free one")
      ->check(CLI::Range(0, 65535))
      ->capture_default_str();
  app.add_option("--host", flags.host, "Address to bind")->capture_default_str();
  app.add_flag("-d,--debug", flags.debug, "Log debug records");
  app.add_flag("-t,--trace", flags.trace, "Log trace records");
  if (std::optional<varnok::settings::CommandLineEnd> end = varnok::settings::parse_command_line(
          app, argc, argv,
          {.text = varnok::settings::UsageText::kProgramAndError, .exit_status = 1})) {
    return varnok::settings::finish(*end);
  }

  varnok::log::Options options;
  options.target_prefix = std::string(kLogTarget);
  options.max_level = varnok::log::max_level_for({.debug = flags.debug, .trace = flags.trace});
  varnok::log::install(options);
  return run(flags);
}
