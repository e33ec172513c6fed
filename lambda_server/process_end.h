// How the process of varnok-lambda-server ends once start-up or serving is over.
#pragma once

namespace varnok::lambda_server {

// Flushes the standard streams and ends the process with `status`, without the exit
// handlers: gRPC's threads may still be releasing what the run made (the OpenSSL context
// of a channel that failed its TLS handshake, for one), and OpenSSL's own clean-up at exit
// would tear the library down under them. Under AddressSanitizer the leak check that exit
// would have made runs first.
[[noreturn]] void end_process(int status);

}  // namespace varnok::lambda_server
