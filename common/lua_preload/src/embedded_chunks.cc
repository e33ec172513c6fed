// Compiles the embedded Lua sources once so that each call only loads bytecode.
#include "embedded_chunks.h"

#include <lua.hpp>
#include <memory>

#include "varnok/lua/source_position.h"

namespace varnok::embedded {
// Turns eight Lua source texts into bytecode for the whole process. The first call of
// embedded_chunks runs compile_all, which passes each text through compile_to_bytecode and stores
// the result in its EmbeddedChunks field; the first failure ends the run with that status. Later
// callers get the same object.
std::string_view socket_setup_lua();
std::string_view periphery_setup_lua();
std::string_view luasocket_headers_lua();
std::string_view luasocket_ltn12_lua();
std::string_view luasocket_url_lua();
std::string_view luasocket_socket_lua();
std::string_view luasocket_http_lua();
std::string_view inspect_lua();
}  // namespace varnok::embedded

namespace varnok::lua_preload {
namespace {

// lua_dump may call this several times with one piece each, so pieces are appended; returning 0
// tells it to go on.
int append_bytecode(lua_State*, const void* data, size_t size, void* out) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(data), size);
  return 0;
}

absl::StatusOr<EmbeddedChunks> compile_all() {
  EmbeddedChunks chunks;
  struct Item {
    // Points into the local `chunks`, so the items must not outlive it.
    std::string* out;
    std::string source;
    std::string name;
  };
  const Item items[] = {
      {&chunks.socket_setup, std::string(embedded::socket_setup_lua()), lua::source_position()},
      {&chunks.periphery_setup, std::string(embedded::periphery_setup_lua()),
       lua::source_position()},
      {&chunks.socket_headers, std::string(embedded::luasocket_headers_lua()),
       lua::source_position()},
      {&chunks.ltn12, std::string(embedded::luasocket_ltn12_lua()), lua::source_position()},
      {&chunks.socket_url, std::string(embedded::luasocket_url_lua()), lua::source_position()},
      {&chunks.socket, std::string(embedded::luasocket_socket_lua()), lua::source_position()},
      {&chunks.socket_http, std::string(embedded::luasocket_http_lua()), lua::source_position()},
      {&chunks.inspect, std::string(embedded::inspect_lua()), lua::source_position()},
  };
  for (const Item& item : items) {
    absl::StatusOr<std::string> bytecode = compile_to_bytecode(item.source, item.name);
    if (!bytecode.ok()) return bytecode.status();
    *item.out = *std::move(bytecode);
  }
  return chunks;
}

}  // namespace

absl::StatusOr<std::string> compile_to_bytecode(std::string_view source,
                                                const std::string& chunk_name) {
  std::unique_ptr<lua_State, decltype(&lua_close)> state(luaL_newstate(), &lua_close);
  if (!state) return absl::ResourceExhaustedError("cannot create a Lua state");
  lua_State* L = state.get();
  if (luaL_loadbuffer(L, source.data(), source.size(), chunk_name.c_str()) != 0) {
    // The message belongs to the Lua state, so it is copied into the status before `state` closes
    // on return.
    return absl::InternalError(lua_tostring(L, -1));
  }
  std::string bytecode;
  if (lua_dump(L, append_bytecode, &bytecode) != 0) {
    return absl::InternalError("cannot dump bytecode of " + chunk_name);
  }
  return bytecode;
}

const absl::StatusOr<EmbeddedChunks>& embedded_chunks() {
  // A local static is initialised once even when threads race here. A failure is kept as well and
  // is not retried. The object's address stays fixed, which matters because lazy chunks hold raw
  // pointers to its strings.
  static const absl::StatusOr<EmbeddedChunks> chunks = compile_all();
  return chunks;
}

}  // namespace varnok::lua_preload
