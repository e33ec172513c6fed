// Protected calls with a traceback-appending message handler.
#include "varnok/lua/protected_call.h"

#include <string>

#include "absl/status/status.h"
#include "memory_account.h"
#include "registry.h"
#include "varnok/lua/error_object.h"

namespace varnok::lua {
namespace {

// Calls the `__tostring` metamethod of the value at `index` in protected mode
// and appends its result to `text`. False when there is none or it fails.
bool append_tostring_metamethod(lua_State* L, int index, std::string& text) {
  if (!luaL_getmetafield(L, index, "__tostring")) return false;
  lua_pushvalue(L, index);
  if (lua_pcall(L, 1, 1, 0) != 0 || lua_type(L, -1) != LUA_TSTRING) {
    lua_pop(L, 1);
    return false;
  }
  size_t length = 0;
  const char* data = lua_tolstring(L, -1, &length);
  text.append(data, length);
  lua_pop(L, 1);
  return true;
}

int traceback_message_handler(lua_State* L) {
  if (const std::string* text = error_object_text(L, 1)) {
    lua_pushlstring(L, text->data(), text->size());
    return 1;
  }
  std::string text = error_value_text(L, 1);
  luaL_traceback(L, L, nullptr, 1);
  size_t length = 0;
  const char* traceback = lua_tolstring(L, -1, &length);
  text.append("\n").append(traceback, length);
  lua_pushlstring(L, text.data(), text.size());
  return 1;
}

}  // namespace

std::string error_value_text(lua_State* L, int index) {
  index = internal::absolute_index(L, index);
  if (const std::string* text = error_object_text(L, index)) return *text;
  std::string text;
  if (append_tostring_metamethod(L, index, text)) return text;
  switch (lua_type(L, index)) {
    case LUA_TNIL:
      return "nil";
    case LUA_TBOOLEAN:
      return lua_toboolean(L, index) ? "true" : "false";
    case LUA_TSTRING:
    case LUA_TNUMBER: {
      lua_pushvalue(L, index);
      size_t length = 0;
      const char* data = lua_tolstring(L, -1, &length);
      text.assign(data, length);
      lua_pop(L, 1);
      return text;
    }
    default:
      lua_pushfstring(L, "%s: %p", luaL_typename(L, index), lua_topointer(L, index));
      text = lua_tostring(L, -1);
      lua_pop(L, 1);
      return text;
  }
}

absl::StatusOr<int> pcall_with_traceback(lua_State* L, int nargs, int nresults) {
  const int function = lua_gettop(L) - nargs;
  lua_pushcfunction(L, traceback_message_handler);
  lua_insert(L, function);
  int status;
  {
    internal::ScriptMemoryScope script(L);
    status = lua_pcall(L, nargs, nresults, function);
  }
  lua_remove(L, function);
  if (status != 0) {
    // The handler made a string; a memory error or an error in the handler
    // itself leaves a value of its own.
    std::string text = error_value_text(L, -1);
    lua_pop(L, 1);
    return absl::InternalError(std::move(text));
  }
  return lua_gettop(L) - function + 1;
}

}  // namespace varnok::lua
