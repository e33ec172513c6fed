// Loading a lambda's script as a module and finding its handler.
#include "lambda_server/v1/run_lambda/script.h"

#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "varnok/lua/chunk.h"
#include "varnok/lua/protected_call.h"
#include "varnok/lua/source_position.h"

namespace varnok::lambda_server::v1 {
namespace {

absl::Status conversion_error(lua_State* L, int index, std::string_view expected) {
  return absl::InternalError(std::string("error converting Lua ") + luaL_typename(L, index) +
                             " to " + std::string(expected));
}

// Runs the loaded chunk; leaves its first result (nil when none) on the stack.
absl::Status run_module_chunk(lua_State* L) {
  int base = lua_gettop(L) - 1;
  absl::StatusOr<int> results = lua::pcall_with_traceback(L, 0, LUA_MULTRET);
  if (!results.ok()) return results.status();
  if (*results == 0) lua_pushnil(L);
  lua_settop(L, base + 1);
  if (!lua_istable(L, -1)) return conversion_error(L, -1, "table");
  return absl::OkStatus();
}

int index_handler(lua_State* L) {
  lua_getfield(L, 1, "handler");
  return 1;
}

}  // namespace

absl::Status load_module(lua_State* L, const std::string& script) {
  absl::Status loaded = lua::load_script(L, script, lua::source_position());
  if (!loaded.ok()) return loaded;
  return run_module_chunk(L);
}

absl::Status locate_handler(lua_State* L) {
  lua_pushcfunction(L, index_handler);
  lua_insert(L, -2);
  absl::StatusOr<int> found = lua::pcall_with_traceback(L, 1, 1);
  if (!found.ok()) return found.status();
  if (!lua_isfunction(L, -1)) return conversion_error(L, -1, "function");
  return absl::OkStatus();
}

}  // namespace varnok::lambda_server::v1
