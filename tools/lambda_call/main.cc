// varnok-lambda-call: runs a lambda through a running service and prints the returned event.
#include <grpcpp/grpcpp.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

#include "call_input.h"
#include "exit_status.h"
#include "varnok/lambda/v1/lambda_service.grpc.pb.h"
#include "varnok/settings/command_line.h"

namespace {

namespace lambda_v1 = varnok::lambda::v1;
using varnok::lambda_call::ExitStatus;

// The position of a name is its numeric gRPC code, for example 4 for DEADLINE_EXCEEDED and 14 for
// UNAVAILABLE, so names cannot be reordered or left out.
constexpr std::string_view kCodeNames[] = {
    "OK",        "CANCELLED",      "UNKNOWN",           "INVALID_ARGUMENT",   "DEADLINE_EXCEEDED",
    "NOT_FOUND", "ALREADY_EXISTS", "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION",
    "ABORTED",   "OUT_OF_RANGE",   "UNIMPLEMENTED",     "INTERNAL",           "UNAVAILABLE",
    "DATA_LOSS", "UNAUTHENTICATED"};

// "CODE: message", the message's own lines (a Lua traceback) kept as lines.
int report_failure(const grpc::Status& status) {
  auto code = static_cast<size_t>(status.error_code());
  std::string_view name = code < std::size(kCodeNames) ? kCodeNames[code] : "UNKNOWN";
  std::string message = status.error_message();
  // One trailing newline is dropped because the output line adds its own: "boom\n" would otherwise
  // be followed by a blank line.
  if (!message.empty() && message.back() == '\n') message.pop_back();
  std::cerr << name << ": " << message << "\n";
  return varnok::lambda_call::exit_status_for(status.error_code());
}

// For failures found before any call is made. There is no gRPC code to derive an exit status from,
// so the caller passes one: kUsage for a bad timeout, kLocalFile for unreadable input.
int report_local(const absl::Status& status, ExitStatus exit_status) {
  std::cerr << status.message() << "\n";
  return exit_status;
}

struct Options {
  std::string server = "127.0.0.1:3002";
  std::string lambda_id;
  std::optional<std::string> event;
  std::string data_file;
  std::string data_out;
  // Kept as text here and parsed after the command line, so that a malformed duration is reported
  // through report_local with the usage status.
  std::optional<std::string> timeout;
  bool noop = false;
};

// A gRPC deadline is a point in time, not a duration, so 5s becomes now plus 5000 ms. It has to be
// set on the context before the call starts; without a timeout the context keeps no deadline.
void set_deadline(grpc::ClientContext& context, std::optional<std::chrono::milliseconds> timeout) {
  if (timeout) context.set_deadline(std::chrono::system_clock::now() + *timeout);
}

// --data-out as a shell redirection: the file is created or emptied before the call, so a
// path that cannot be written fails before anything runs, and after a successful call it
// holds exactly the returned data, nothing when none came back.
class DataOut {
 public:
  // False when the file cannot be opened for writing (errno tells why).
  bool open(const std::string& path) {
    path_ = path;
    if (path == "-") return true;
    file_.open(path, std::ios::binary | std::ios::trunc);
    return file_.is_open();
  }

  bool write(const std::string& bytes) {
    std::ostream& out = path_ == "-" ? std::cout : file_;
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (path_ != "-") file_.close();
    return static_cast<bool>(out);
  }

 private:
  std::string path_;
  std::ofstream file_;
};

// `error`: the errno value of the failure, 0 when the stream gave none.
int cannot_write(const std::string& path, int error) {
  std::cerr << "Cannot write " << path;
  if (error != 0) std::cerr << ": " << std::strerror(error);
  std::cerr << "\n";
  return ExitStatus::kLocalFile;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Calls RunLambda on a varnok-lambda-server and prints the returned event JSON",
               "varnok-lambda-call"};
  Options options;
  app.add_option("--server", options.server, "Service address HOST:PORT")->capture_default_str();
  app.add_option("--timeout", options.timeout, "Deadline of the call, e.g. 5s, 500ms, 2m");
  app.add_option("--data-file", options.data_file,
                 "Send this file's bytes as event data (-: stdin)");
  app.add_option("--data-out", options.data_out,
                 "Write the returned event data to this file (-: standard output, instead of "
                 "the event JSON); like a shell redirection, the file is created or emptied "
                 "before the call and left empty when no data comes back");
  app.add_flag("--noop", options.noop, "Only check that the service answers");
  app.add_option("lambda_id", options.lambda_id, "Identifier of the lambda to run");
  app.add_option("event_json", options.event, "Event as JSON text, @FILE or - (standard input)");
  app.footer(
      "Exit status: 0 success, 1 other gRPC failure, 2 usage, 3 local file, 4 service "
      "unreachable, 5 timeout, 6 request refused, 7 lambda failed.");
  if (std::optional<varnok::settings::CommandLineEnd> end = varnok::settings::parse_command_line(
          app, argc, argv,
          {.text = varnok::settings::UsageText::kCli11, .exit_status = ExitStatus::kUsage})) {
    return varnok::settings::finish(*end);
  }

  std::optional<std::chrono::milliseconds> timeout;
  if (options.timeout) {
    auto parsed = varnok::lambda_call::parse_timeout(*options.timeout);
    if (!parsed.ok()) return report_local(parsed.status(), ExitStatus::kUsage);
    timeout = *parsed;
  }
  auto stub = lambda_v1::Lambda::NewStub(
      grpc::CreateChannel(options.server, grpc::InsecureChannelCredentials()));

  if (options.noop) {
    grpc::ClientContext context;
    set_deadline(context, timeout);
    lambda_v1::NoopResponse response;
    grpc::Status status = stub->Noop(&context, lambda_v1::NoopRequest(), &response);
    if (!status.ok()) return report_failure(status);
    std::cout << "ok\n";
    return ExitStatus::kSuccess;
  }
  if (options.lambda_id.empty()) {
    std::cerr << "A lambda identifier is required (or --noop).\n" << app.help();
    return ExitStatus::kUsage;
  }
  if (options.event == "-" && options.data_file == "-") {
    std::cerr << "Only one of the event and --data-file can come from standard input.\n";
    return ExitStatus::kUsage;
  }

  lambda_v1::RunLambdaRequest request;
  request.set_lambda_id(options.lambda_id);
  if (options.event) {
    auto event = varnok::lambda_call::read_event_argument(*options.event);
    if (!event.ok()) return report_local(event.status(), ExitStatus::kLocalFile);
    request.set_event_json(*event);
  }
  if (!options.data_file.empty()) {
    auto data = varnok::lambda_call::read_input_file(options.data_file);
    if (!data.ok()) return report_local(data.status(), ExitStatus::kLocalFile);
    request.set_event_data(*data);
  }

  DataOut data_out;
  errno = 0;
  if (!options.data_out.empty() && !data_out.open(options.data_out)) {
    return cannot_write(options.data_out, errno);
  }

  grpc::ClientContext context;
  set_deadline(context, timeout);
  lambda_v1::RunLambdaResponse response;
  grpc::Status status = stub->RunLambda(&context, request, &response);
  if (!status.ok()) return report_failure(status);

  bool data_to_stdout = options.data_out == "-";
  if (response.has_event_json() && !data_to_stdout) std::cout << response.event_json() << "\n";
  errno = 0;
  if (!options.data_out.empty() && !data_out.write(response.event_data())) {
    return cannot_write(options.data_out, errno);
  }
  return ExitStatus::kSuccess;
}
