// Chooses the log settings from the command line and keeps the libraries'
// own loggers off standard error.
#pragma once

#include <string_view>

#include "lambda_server/app_opts.h"
#include "varnok/logging/log.h"

namespace varnok::lambda_server {

// Target of the start-up records and prefix of every record the service writes, apart from
// the scripts' own print records (target common::lua_preload, made only under LAMBDA_PRINT=1).
inline constexpr std::string_view kLogTarget = "varnok_lambda_server";

// The level comes from the flags alone (trace wins over debug); filter
// settings inherited from the environment play no part.
log::Options logger_options(const AppOpts& opts, bool stderr_is_terminal);

// Drops everything grpc-core and libprotobuf would log. Must run before any
// gRPC object is made, so that no library line ever reaches standard error.
void silence_library_loggers();

}  // namespace varnok::lambda_server
