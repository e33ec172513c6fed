// varnok-lambda-server: runs Lua lambdas on demand behind a gRPC service.
#include "lambda_server/app.h"

int main(int argc, char** argv) { return varnok::lambda_server::run_app(argc, argv); }
