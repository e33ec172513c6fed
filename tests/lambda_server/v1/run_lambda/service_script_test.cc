// Whole calls through the service binary: the forms a lambda script may take,
// and the ways loading it and finding its handler fail.
#include <gtest/gtest.h>

#include <lua.hpp>
#include <regex>
#include <string>
#include <vector>

#include "service_fixture.h"
#include "varnok/lua/state.h"

namespace varnok::testing {
namespace {

const std::string kChunk = R"(\[string "lambda_server/v1/run_lambda/script\.cc:[0-9]+:[0-9]+"\])";

int append_bytes(lua_State*, const void* data, size_t size, void* out) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(data), size);
  return 0;
}

// LuaJIT bytecode of `source`, compiled in a state of its own.
std::string bytecode(const std::string& source, bool strip) {
  lua::State state(luaL_newstate());
  lua_State* L = state.get();
  luaL_openlibs(L);
  if (luaL_loadbuffer(L, source.data(), source.size(), "=precompiled") != 0) {
    ADD_FAILURE() << lua_tostring(L, -1);
    return "";
  }
  if (strip) {
    // string.dump(f, true) strips debug information.
    lua_getglobal(L, "string");
    lua_getfield(L, -1, "dump");
    lua_pushvalue(L, -3);
    lua_pushboolean(L, 1);
    lua_call(L, 2, 1);
    size_t size = 0;
    const char* data = lua_tolstring(L, -1, &size);
    return std::string(data, size);
  }
  std::string out;
  lua_dump(L, append_bytes, &out);
  EXPECT_TRUE(out.starts_with("\x1bLJ"));
  return out;
}

struct ScriptCase {
  std::string name;
  std::string script;
  // The answer when it works.
  std::optional<std::string> event_json = std::nullopt;
  // Otherwise the failure: a pattern its start matches, and the record.
  grpc::StatusCode code = grpc::StatusCode::OK;
  std::string message_pattern = "";
  std::string record = "";
};

ScriptCase works(std::string name, std::string script, std::string event_json) {
  return {std::move(name), std::move(script), std::move(event_json)};
}

ScriptCase fails_loading(std::string name, std::string script, std::string pattern) {
  return {std::move(name),    std::move(script),
          std::nullopt,       grpc::StatusCode::INTERNAL,
          std::move(pattern), "Failed loading Lambda Lua module"};
}

ScriptCase fails_locating(std::string name, std::string script, std::string pattern) {
  return {std::move(name),    std::move(script),
          std::nullopt,       grpc::StatusCode::INTERNAL,
          std::move(pattern), "Failed locating a handler function in the Lua module"};
}

class ScriptFormTest : public PipelineServiceTest,
                       public ::testing::WithParamInterface<ScriptCase> {};

TEST_P(ScriptFormTest, LoadsOrFailsAsItShould) {
  const ScriptCase& c = GetParam();
  const std::string id = "script-" + c.name;
  store().add_script(id, c.script);
  LogWatch log(process());
  RawReply reply = service().run(request_for(id, std::nullopt));
  if (c.event_json.has_value()) {
    ASSERT_TRUE(reply.status.ok()) << reply.status.error_message();
    EXPECT_EQ(reply.messages, std::vector<std::string>{response_bytes(c.event_json)});
    return;
  }
  EXPECT_EQ(reply.status.error_code(), c.code) << reply.status.error_message();
  EXPECT_TRUE(std::regex_search(reply.status.error_message(), std::regex("^" + c.message_pattern)))
      << reply.status.error_message() << "\ndoes not begin with the pattern\n"
      << c.message_pattern;
  std::string record = pipeline_record(log::Level::kWarn, c.record, reply.status.error_message());
  EXPECT_TRUE(log.wait_for(record).has_value()) << record << "\n" << process().stderr_text();
}

// The Store sends the script as a protobuf string, so only bytecode that is
// valid UTF-8 arrives at all. This module's is: without nested function
// prototypes its dump has no byte above 0x7F.
const char kModuleSource[] = "return {handler = loadstring('return {form = \"bytecode\"}')}";

INSTANTIATE_TEST_SUITE_P(
    Scripts, ScriptFormTest,
    ::testing::Values(
        // A single expression needs no `return`...
        works("expression", "{handler = function(e) return {form = 'expression'} end}",
              R"({"form":"expression"})"),
        works("expression_after_comment",
              "-- the module\n{handler = function(e) return {form = 'commented'} end}",
              R"({"form":"commented"})"),
        // ...and works the same with it.
        works("expression_with_return",
              "return {handler = function(e) return {form = 'expression'} end}",
              R"({"form":"expression"})"),
        works("block_with_return",
              "local m = {}\nfunction m.handler(event) return {form = 'block'} end\nreturn m",
              R"({"form":"block"})"),
        works("extra_results_ignored", "return {handler = function() return {n = 1} end}, 2, 3",
              R"({"n":1})"),
        works("bytecode", bytecode(kModuleSource, false), R"({"form":"bytecode"})"),
        works("stripped_bytecode", bytecode(kModuleSource, true), R"({"form":"bytecode"})"),
        // Ordinary indexing: __index takes part.
        works("handler_through_index",
              "setmetatable({}, {__index = {handler = function() return {form = 'index'} end}})",
              R"({"form":"index"})"),
        // A host function is a function: type(event, context) is "table".
        works("host_function_handler", "{handler = type}", "\"table\""),

        // Neither form compiles: the error is the block's.
        fails_loading("does_not_compile", "{handler = function() end",
                      kChunk + ":1: unexpected symbol near '\\{'$"),
        fails_loading("raises_while_loading", "local t = {}\nerror('at load')\nreturn t",
                      kChunk + ":2: at load\nstack traceback:\n"),
        fails_loading("defines_globals_only", "function handler() return {} end",
                      "error converting Lua nil to table$"),
        fails_loading("empty_script", "", "error converting Lua nil to table$"),
        fails_loading("returns_a_number", "42", "error converting Lua number to table$"),
        fails_loading("returns_a_function", "function() end",
                      "error converting Lua function to table$"),
        fails_loading("bad_bytecode", std::string("\x1bLJ\x02garbage"),
                      "lambda_server/v1/run_lambda/script\\.cc:[0-9]+:[0-9]+: cannot "
                      "load incompatible "
                      "bytecode$"),

        fails_locating("no_handler", "{}", "error converting Lua nil to function$"),
        fails_locating("handler_is_a_string", "{handler = 'handler'}",
                       "error converting Lua string to function$"),
        // Callable is not enough.
        fails_locating("handler_is_a_callable_table",
                       "{handler = setmetatable({}, {__call = function() return {} end})}",
                       "error converting Lua table to function$"),
        fails_locating("handler_lookup_raises",
                       "setmetatable({}, {__index = function(t, k)\n error('no ' .. k)\nend})",
                       kChunk + ":2: no handler\nstack traceback:\n")),
    CaseName());

}  // namespace
}  // namespace varnok::testing
