// Decode and encode costs of the messages on every call's path, ours against libprotobuf's
// generated classes: run `wire_bench` and compare the Ours/Libprotobuf pairs.
#include <benchmark/benchmark.h>

#include <string>

#include "varnok/lambda/v1/lambda_service.pb.h"
#include "varnok/store/v1/file_info_ops.pb.h"
#include "varnok/store/v1/lambda_ops.pb.h"
#include "varnok/wire/lambda_v1.h"
#include "varnok/wire/store_v1.h"

namespace {

namespace pb = ::varnok::store::v1;
namespace lpb = ::varnok::lambda::v1;

// A RunLambda request as callers send it: a JSON event of about 1 KiB, and optional data.
std::string run_lambda_request_bytes(size_t data_size) {
  lpb::RunLambdaRequest request;
  request.set_lambda_id("8d5c1f3e-2a44-4c55-9a0e-3c1b9f0e7d21");
  // The opening is 10 bytes and each item 31, so the loop stops after 33 items at 1033 bytes, and
  // the closing brace makes 1034.
  std::string json = "{\"items\":[";
  while (json.size() < 1024) json += "{\"name\":\"sensor\",\"value\":21.5},";
  // The last character is the comma after the final item. Overwriting it with the bracket closes
  // the array and leaves valid JSON.
  json.back() = ']';
  json += "}";
  request.set_event_json(json);
  // With size 0 the setter is not called, so the field stays unset instead of being set to an
  // empty string.
  if (data_size > 0) request.set_event_data(std::string(data_size, '\x5A'));
  return request.SerializeAsString();
}

// A stored lambda record with a 4 KiB script and every kind of field filled.
std::string find_lambda_response_bytes() {
  pb::FindLambdaResponse response;
  pb::Lambda* lambda = response.mutable_lambda();
  lambda->set_id("8d5c1f3e-2a44-4c55-9a0e-3c1b9f0e7d21");
  lambda->set_name("Thermostat");
  lambda->set_trigger_type_id("http");
  // Comment lines pad the script until it has at least 4096 bytes. The closing lines are added
  // afterwards, so it ends slightly above 4 KiB and is still a complete Lua module.
  std::string script = "local M = {}\nfunction M.handler(event, context)\n";
  while (script.size() < 4096) script += "  -- keep the room at the set temperature\n";
  lambda->set_script(script + "  return event\nend\nreturn M\n");
  lambda->set_script_content_type("text/x-lua");
  lambda->set_description("Reads the sensor and switches the heater");
  lambda->set_owner_account_id("acc-42");
  // Only this timestamp has nanoseconds; updated_at has seconds alone, so both forms are in the
  // record.
  lambda->mutable_created_at()->set_seconds(1700000000);
  lambda->mutable_created_at()->set_nanos(123456789);
  lambda->set_created_by_account_id("acc-42");
  lambda->mutable_updated_at()->set_seconds(1710000000);
  lambda->set_updated_by_account_id("acc-43");
  // Two ids, so that the repeated field inside the nested message has more than one element.
  lambda->mutable_run_at()->mutable_devices()->add_device_ids("dev-1");
  lambda->mutable_run_at()->mutable_devices()->add_device_ids("dev-2");
  lambda->add_file_info_ids("file-1");
  lambda->add_file_info_ids("file-2");
  // Two modules with two map entries each give the decoders repeated messages that contain maps,
  // on top of the flat string fields.
  for (const char* name : {"lua-cjson", "penlight"}) {
    pb::LuaRocksModule* module = lambda->add_luarocks_modules();
    module->set_module(name);
    module->set_version("1.0.0");
    (*module->mutable_file_info_ids_by_module())["init"] = "file-3";
    (*module->mutable_file_info_ids_by_module())["util"] = "file-4";
  }
  return response.SerializeAsString();
}

// The argument is the size of the event data. The bytes are made before the loop by the same
// helper that the Libprotobuf twin uses, so both decoders read the same content and making it is
// not timed.
void BM_DecodeRunLambdaRequest_Ours(benchmark::State& state) {
  const std::string bytes = run_lambda_request_bytes(state.range(0));
  for (auto _ : state) {
    auto decoded = varnok::wire::lambda_v1::decode_run_lambda_request(bytes);
    benchmark::DoNotOptimize(decoded);
  }
  // Throughput is counted over the encoded size, so the runs with and without event data can be
  // compared per byte.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_DecodeRunLambdaRequest_Ours)->Arg(0)->Arg(4096);

void BM_DecodeRunLambdaRequest_Libprotobuf(benchmark::State& state) {
  const std::string bytes = run_lambda_request_bytes(state.range(0));
  for (auto _ : state) {
    // A new message per iteration, as the other side makes a new result each time. Parsing into
    // one reused message could keep its memory and would make the comparison uneven.
    lpb::RunLambdaRequest request;
    benchmark::DoNotOptimize(request.ParseFromString(bytes));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_DecodeRunLambdaRequest_Libprotobuf)->Arg(0)->Arg(4096);

void BM_EncodeRunLambdaResponse_Ours(benchmark::State& state) {
  // The libprotobuf bytes are decoded once, outside the timing, to get the event fields that the
  // response sends back.
  auto request =
      *varnok::wire::lambda_v1::decode_run_lambda_request(run_lambda_request_bytes(4096));
  // The last member stays empty, matching the twin below, which sets only the event JSON and the
  // event data.
  const varnok::wire::lambda_v1::RunLambdaResponse response{request.event_json, request.event_data,
                                                            std::nullopt};
  for (auto _ : state) {
    std::string bytes = varnok::wire::lambda_v1::encode_run_lambda_response(response);
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_EncodeRunLambdaResponse_Ours);

void BM_EncodeRunLambdaResponse_Libprotobuf(benchmark::State& state) {
  lpb::RunLambdaRequest request;
  // Starts from the same request bytes as the benchmark above, so both encoders write the same
  // JSON and the same 4096 bytes of data.
  request.ParseFromString(run_lambda_request_bytes(4096));
  lpb::RunLambdaResponse response;
  response.set_event_json(request.event_json());
  response.set_event_data(request.event_data());
  for (auto _ : state) {
    // Gives a fresh string in each iteration, so allocating the output is part of the cost, as it
    // is for our encoder.
    std::string bytes = response.SerializeAsString();
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_EncodeRunLambdaResponse_Libprotobuf);

// Covers the heavier record with its nested messages, repeated fields and maps, where the request
// above consists mostly of a few long strings.
void BM_DecodeFindLambdaResponse_Ours(benchmark::State& state) {
  const std::string bytes = find_lambda_response_bytes();
  for (auto _ : state) {
    auto decoded = varnok::wire::store_v1::decode_find_lambda_response(bytes);
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_DecodeFindLambdaResponse_Ours);

void BM_DecodeFindLambdaResponse_Libprotobuf(benchmark::State& state) {
  const std::string bytes = find_lambda_response_bytes();
  for (auto _ : state) {
    // Constructed and destroyed within the iteration, so building and freeing the nested objects
    // is timed along with the parse.
    pb::FindLambdaResponse response;
    benchmark::DoNotOptimize(response.ParseFromString(bytes));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_DecodeFindLambdaResponse_Libprotobuf);

void BM_EncodeFindLambdaResponse_Ours(benchmark::State& state) {
  // Fills our own struct by decoding the libprotobuf fixture, so the record does not have to be
  // written out a second time. The loop then times encoding alone.
  const auto response =
      *varnok::wire::store_v1::decode_find_lambda_response(find_lambda_response_bytes());
  for (auto _ : state) {
    std::string bytes = varnok::wire::store_v1::encode(response);
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_EncodeFindLambdaResponse_Ours);

void BM_EncodeFindLambdaResponse_Libprotobuf(benchmark::State& state) {
  pb::FindLambdaResponse response;
  // Parsed from the same fixture as in the benchmark above, so both encoders start from equal
  // records.
  response.ParseFromString(find_lambda_response_bytes());
  for (auto _ : state) {
    std::string bytes = response.SerializeAsString();
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_EncodeFindLambdaResponse_Libprotobuf);

void BM_EncodeFindFileInfosRequest_Ours(benchmark::State& state) {
  // A small message: a file name, a 16-byte hash and a length of 2048, with the third member left
  // empty. At this size fixed costs per message weigh more than copying bytes.
  const varnok::wire::store_v1::FindFileInfosRequest request{
      varnok::wire::store_v1::FileInfoFilter{"report.txt", std::string(16, '\x11'), {}, 2048u}};
  for (auto _ : state) {
    std::string bytes = varnok::wire::store_v1::encode(request);
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_EncodeFindFileInfosRequest_Ours);

void BM_EncodeFindFileInfosRequest_Libprotobuf(benchmark::State& state) {
  pb::FindFileInfosRequest request;
  // These three setters must keep the same values as the filter above, or the pair would no longer
  // encode the same request.
  request.mutable_filter()->set_filename("report.txt");
  request.mutable_filter()->set_hash(std::string(16, '\x11'));
  request.mutable_filter()->set_length(2048);
  for (auto _ : state) {
    std::string bytes = request.SerializeAsString();
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_EncodeFindFileInfosRequest_Libprotobuf);

}  // namespace
