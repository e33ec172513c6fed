// Log settings from the flags; sinks that discard the libraries' log output.
#include "lambda_server/logger_setup.h"

#include <google/protobuf/stubs/logging.h>
#include <grpc/support/log.h>

#include <string>

#include "varnok/lua_preload/lua_preload.h"

namespace varnok::lambda_server {
namespace {

void drop_grpc_log(gpr_log_func_args* /*args*/) {}

void drop_protobuf_log(google::protobuf::LogLevel /*level*/, const char* /*filename*/, int /*line*/,
                       const std::string& /*message*/) {}

}  // namespace

log::Options logger_options(const AppOpts& opts, bool stderr_is_terminal) {
  log::Options options;
  options.max_level = log::max_level_for({.debug = opts.debug, .trace = opts.trace});
  options.target_prefix = std::string(kLogTarget);
  // The scripts' print records, which preload makes only under LAMBDA_PRINT=1.
  options.further_target_prefixes = {std::string(lua_preload::kLogTarget)};
  options.timestamps = !opts.systemd;
  options.color = stderr_is_terminal;
  return options;
}

void silence_library_loggers() {
  gpr_set_log_function(drop_grpc_log);
  google::protobuf::SetLogHandler(drop_protobuf_log);
}

}  // namespace varnok::lambda_server
