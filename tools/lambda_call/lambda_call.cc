// varnok-lambda-call: runs a lambda through a running service and prints the returned event.
#include <grpcpp/grpcpp.h>

#include <CLI/CLI.hpp>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>

#include "varnok/lambda/v1/lambda_service.grpc.pb.h"

namespace {

namespace lambda_v1 = varnok::lambda::v1;

// Indexed by the numeric gRPC status code, so the order must stay that of grpc::StatusCode: 0 is
// OK, 5 is NOT_FOUND, 16 is UNAUTHENTICATED.
constexpr std::string_view kCodeNames[] = {
    "OK",        "CANCELLED",      "UNKNOWN",           "INVALID_ARGUMENT",   "DEADLINE_EXCEEDED",
    "NOT_FOUND", "ALREADY_EXISTS", "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION",
    "ABORTED",   "OUT_OF_RANGE",   "UNIMPLEMENTED",     "INTERNAL",           "UNAVAILABLE",
    "DATA_LOSS", "UNAUTHENTICATED"};

int report_failure(const grpc::Status& status) {
  // The cast to an unsigned type turns a negative code into a huge one, so the single comparison
  // below catches codes off either end of the table.
  auto code = static_cast<size_t>(status.error_code());
  std::string_view name = code < std::size(kCodeNames) ? kCodeNames[code] : "UNKNOWN";
  std::cerr << name << ": " << status.error_message() << "\n";
  return 1;
}

// Returns nullopt when the file cannot be opened. An empty file is not a failure: it gives an
// empty string.
std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Calls RunLambda on a varnok-lambda-server and prints the returned event JSON",
               "varnok-lambda-call"};
  std::string server = "127.0.0.1:3002";
  std::string lambda_id;
  // Optional, so that an event left off the command line stays distinct from an empty one; the
  // request field is set only when the argument was given.
  std::optional<std::string> event_json;
  std::string data_file;
  std::string data_out;
  bool noop = false;
  app.add_option("--server", server, "Service address HOST:PORT")->capture_default_str();
  app.add_option("--data-file", data_file, "Send this file's bytes as event data");
  app.add_option("--data-out", data_out, "Write the returned event data to this file");
  app.add_flag("--noop", noop, "Only check that the service answers");
  app.add_option("lambda_id", lambda_id, "Identifier of the lambda to run");
  app.add_option("event_json", event_json, "Event as JSON text");
  // On a parse error or --help this macro returns from main with CLI11's own exit code.
  CLI11_PARSE(app, argc, argv);

  auto stub =
      lambda_v1::Lambda::NewStub(grpc::CreateChannel(server, grpc::InsecureChannelCredentials()));

  // Handled before the identifier check, because --noop needs no lambda_id; for the same reason
  // that argument is not marked as required above.
  if (noop) {
    grpc::ClientContext context;
    lambda_v1::NoopResponse response;
    grpc::Status status = stub->Noop(&context, lambda_v1::NoopRequest(), &response);
    if (!status.ok()) return report_failure(status);
    std::cout << "ok\n";
    return 0;
  }
  if (lambda_id.empty()) {
    std::cerr << "A lambda identifier is required (or --noop).\n" << app.help();
    return 2;
  }

  lambda_v1::RunLambdaRequest request;
  request.set_lambda_id(lambda_id);
  if (event_json) request.set_event_json(*event_json);
  if (!data_file.empty()) {
    std::optional<std::string> data = read_file(data_file);
    if (!data) {
      std::cerr << "Cannot read " << data_file << "\n";
      return 2;
    }
    request.set_event_data(*data);
  }

  grpc::ClientContext context;
  lambda_v1::RunLambdaResponse response;
  grpc::Status status = stub->RunLambda(&context, request, &response);
  if (!status.ok()) return report_failure(status);

  if (response.has_event_json()) std::cout << response.event_json() << "\n";
  // With no event data in the response the file is not opened, so an existing file of that name
  // keeps its content.
  if (!data_out.empty() && response.has_event_data()) {
    std::ofstream out(data_out, std::ios::binary);
    out << response.event_data();
    if (!out) {
      std::cerr << "Cannot write " << data_out << "\n";
      return 2;
    }
  }
  return 0;
}
