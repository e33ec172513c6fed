// The process entry of varnok-lambda-server: start-up, then serving until killed (or, with
// SHUTDOWN_GRACE, until a drain has ended).
#pragma once

namespace varnok::lambda_server {

// Returns the process exit status: 0 for --help and --version and after a
// drain, 1 for usage errors and every start-up failure.
int run_app(int argc, char** argv);

}  // namespace varnok::lambda_server
