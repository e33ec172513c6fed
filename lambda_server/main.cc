// varnok-lambda-server: runs Lua lambdas on demand behind a gRPC service.
#include "lambda_server/app.h"
#include "lambda_server/process_end.h"

int main(int argc, char** argv) {
  varnok::lambda_server::end_process(varnok::lambda_server::run_app(argc, argv));
}
